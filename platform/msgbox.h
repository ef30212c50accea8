// The message-box service. Code shows boxes through the installed service
// (ShowMessageBox); the program installs the real one, tests a scripted one
// that records what was shown and answers from a script.
//
// `style` is the platform's MB_* set (platform/winconst.h): buttons, icon,
// default button, modality. The answer is the button's ID* value.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/uiqueue.h"
#include "platform/winconst.h"

namespace plat {

class MessageBoxService {
 public:
  virtual ~MessageBoxService() = default;
  virtual int Show(const std::string& text, const std::string& caption, unsigned style,
                   WindowHandle owner) = 0;
};

// Installs `service` for the whole process (null: the console one) and
// answers the one it replaces.
std::shared_ptr<MessageBoxService> SetMessageBoxService(std::shared_ptr<MessageBoxService> service);
// The installed service; the console one until something else is installed.
std::shared_ptr<MessageBoxService> GetMessageBoxService();
// Shows a box through the installed service.
int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style,
                   WindowHandle owner = WindowHandle());

// The buttons of a style, in order, and the one pressed by default.
std::vector<int> MessageBoxButtons(unsigned style);
int MessageBoxDefaultButton(unsigned style);

// For tests: records every box and answers from a script, then with the
// default answer (IDOK unless changed). Thread-safe.
class ScriptedMessageBox : public MessageBoxService {
 public:
  struct Shown {
    std::string text, caption;
    unsigned style = 0;
    WindowHandle owner;
  };

  int Show(const std::string& text, const std::string& caption, unsigned style,
           WindowHandle owner) override;

  void Answer(int button);
  void SetDefaultAnswer(int button);
  std::vector<Shown> Boxes() const;
  size_t Count() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<int> script_;
  int default_ = IDOK;
  std::vector<Shown> shown_;
};

// Writes the box to stderr. When stdin is a terminal it asks which button
// (its first letter or its name; an empty line or end of input takes the
// default button); otherwise it answers the default button.
class ConsoleMessageBox : public MessageBoxService {
 public:
  int Show(const std::string& text, const std::string& caption, unsigned style,
           WindowHandle owner) override;
};

}  // namespace plat

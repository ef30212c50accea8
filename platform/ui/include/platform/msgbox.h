// The message-box service. Code shows boxes through the installed service
// (ShowMessageBox); the program installs the real one, tests a scripted one
// (platform/scripted_message_box.h).
//
// `style` is the platform's MB_* set (platform/winconst.h): buttons, icon,
// default button, modality. The answer is the button's ID* value.
#pragma once

#include <memory>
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
// Shows a box through the installed service. The text is cut to what a
// person reads (CutForDisplay, platform/text.h); the caption is shown whole.
int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style,
                   WindowHandle owner = WindowHandle());

// The buttons of a style, in order, and the one pressed by default.
std::vector<int> MessageBoxButtons(unsigned style);
int MessageBoxDefaultButton(unsigned style);

// Writes the box to stderr and answers the default button. Only a program
// that asks for an interactive one gets a prompt on a terminal's standard
// input (the button's first letter or its name; an empty line or end of
// input takes the default button).
class ConsoleMessageBox : public MessageBoxService {
 public:
  explicit ConsoleMessageBox(bool interactive = false) : interactive_(interactive) {}
  int Show(const std::string& text, const std::string& caption, unsigned style,
           WindowHandle owner) override;

 private:
  bool interactive_;
};

}  // namespace plat

// A message-box service for tests: records every box and answers from a
// script.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/msgbox.h"

namespace plat {

// Records every box and answers from a script, then with the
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

}  // namespace plat

/*
 * Hands out queued button codes first in, first out, and falls back to a default that is never
 * used up. One mutex covers the script, the default and the record of boxes, which Boxes returns
 * as a copy.
 */
#include "platform/scripted_message_box.h"

namespace plat {

int ScriptedMessageBox::Show(const std::string& text, const std::string& caption, unsigned style,
                             WindowHandle owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.push_back(Shown{text, caption, style, owner});
  if (script_.empty()) return default_;
  int answer = script_.front();
  script_.pop_front();
  return answer;
}

void ScriptedMessageBox::Answer(int button) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(button);
}

void ScriptedMessageBox::SetDefaultAnswer(int button) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = button;
}

std::vector<ScriptedMessageBox::Shown> ScriptedMessageBox::Boxes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

size_t ScriptedMessageBox::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_.size();
}

// The default answer survives a clear; only the record and the unused answers go.
void ScriptedMessageBox::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.clear();
  script_.clear();
}

}  // namespace plat

/*
 * Plays back queued answers in the order they were added, one for each Show, under a single mutex.
 * Choose queues a path and Cancel an empty optional; Requests returns a copy, so a test can
 * inspect it while other threads go on calling Show.
 */
#include "platform/scripted_file_dialog.h"

namespace plat {

bool ScriptedFileDialog::Show(const FileDialogRequest& request, std::string* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the script is consulted, so cancelled requests count too.
  requests_.push_back(request);
  if (script_.empty()) return false;
  std::optional<std::string> answer = script_.front();
  script_.pop_front();
  if (!answer) return false;
  if (path) *path = *answer;
  return true;
}

void ScriptedFileDialog::Choose(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.emplace_back(path);
}

void ScriptedFileDialog::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.emplace_back(std::nullopt);
}

std::vector<FileDialogRequest> ScriptedFileDialog::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t ScriptedFileDialog::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void ScriptedFileDialog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  script_.clear();
}

}  // namespace plat

// A file-dialog service for tests: records every request and answers from
// a script (a path, or cancel), then cancels. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/filedlg.h"

namespace plat {

class ScriptedFileDialog : public FileDialogService {
 public:
  bool Show(const FileDialogRequest& request, std::string* path) override;

  void Choose(const std::string& path);
  void Cancel();
  std::vector<FileDialogRequest> Requests() const;
  size_t Count() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> script_;
  std::vector<FileDialogRequest> requests_;
};

}  // namespace plat

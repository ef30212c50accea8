/*
 * Routes file dialog requests through one replaceable, process-wide service guarded by a mutex,
 * and splits filter strings into pairs. If no service is installed when one is asked for, a
 * fallback is put in place whose dialogs return false, so callers have an object to call.
 */
#include "platform/filedlg.h"

#include <mutex>

namespace plat {
namespace {

class CancellingFileDialog : public FileDialogService {
 public:
  bool Show(const FileDialogRequest&, std::string*) override { return false; }
  bool CanAsk() const override { return false; }
};

std::mutex g_mutex;
std::shared_ptr<FileDialogService>& Installed() {
  static std::shared_ptr<FileDialogService> s;
  return s;
}

}  // namespace

std::shared_ptr<FileDialogService> SetFileDialogService(std::shared_ptr<FileDialogService> service) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Null when nothing has been installed or requested yet; installing null brings the fallback
  // back at the next request.
  std::shared_ptr<FileDialogService> old = Installed();
  Installed() = std::move(service);
  return old;
}

std::shared_ptr<FileDialogService> GetFileDialogService() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!Installed()) Installed() = std::make_shared<CancellingFileDialog>();
  return Installed();
}

bool ShowFileDialog(const FileDialogRequest& request, std::string* path) {
  std::string chosen;
  // Without the lock: the dialog runs its own loop, which may ask for more.
  const bool ok = GetFileDialogService()->Show(request, &chosen) && !chosen.empty();
  if (path) *path = ok ? chosen : std::string();
  return ok;
}

bool FileDialogCanAsk() { return GetFileDialogService()->CanAsk(); }

// Both parts must be non-empty and closed by a bar: "A|*.a|B|*.b|" gives two pairs, but without
// the last bar only the first.
std::vector<std::pair<std::string, std::string>> ParseFileFilter(const std::string& filter) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < filter.size()) {
    const size_t bar = filter.find('|', at);
    if (bar == std::string::npos || bar == at) break;
    const size_t end = filter.find('|', bar + 1);
    if (end == std::string::npos || end == bar + 1) break;
    out.emplace_back(filter.substr(at, bar - at), filter.substr(bar + 1, end - bar - 1));
    at = end + 1;
  }
  return out;
}

}  // namespace plat

// The file-dialog service: the open and save-as dialogs. Code asks through
// the installed service (ShowFileDialog); a front end installs its own, tests
// a scripted one (platform/scripted_file_dialog.h). Without either, every
// dialog is cancelled: a program with no screen cannot ask for a name.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/uiqueue.h"

namespace plat {

// The dialog's options (OPENFILENAME flags).
constexpr unsigned OFN_OVERWRITEPROMPT = 0x0002;
constexpr unsigned OFN_HIDEREADONLY = 0x0004;
constexpr unsigned OFN_PATHMUSTEXIST = 0x0800;
constexpr unsigned OFN_FILEMUSTEXIST = 0x1000;

enum class FileDialogKind { kOpen, kSave };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::kOpen;
  // Empty: the front end's own title for the kind.
  std::string title;
  // Pairs of description and pattern, each followed by "|", the whole ended
  // by one more "|" ("Voice (*.vbk)|*.vbk||"); patterns are separated by ";".
  std::string filter;
  // The folder the dialog starts in; empty: the process's current one.
  std::string folder;
  // Added (after a dot) to a name typed without an extension.
  std::string defaultExtension;
  // The name the dialog offers at first.
  std::string initialName;
  unsigned flags = 0;
  WindowHandle owner;
};

class FileDialogService {
 public:
  virtual ~FileDialogService() = default;
  // True with the chosen full path; false when the user cancelled.
  virtual bool Show(const FileDialogRequest& request, std::string* path) = 0;
  // False when no one can ever answer (the dialog is always cancelled).
  virtual bool CanAsk() const { return true; }
};

// Installs `service` for the whole process (null: the one that cancels)
// and answers the one it replaces.
std::shared_ptr<FileDialogService> SetFileDialogService(std::shared_ptr<FileDialogService> service);
std::shared_ptr<FileDialogService> GetFileDialogService();
// Asks through the installed service; false (and *path empty) when
// cancelled.
bool ShowFileDialog(const FileDialogRequest& request, std::string* path);
// Whether the installed service has someone to answer it.
bool FileDialogCanAsk();

// The filter's pairs of description and pattern; a description without a
// pattern ends the list.
std::vector<std::pair<std::string, std::string>> ParseFileFilter(const std::string& filter);

}  // namespace plat

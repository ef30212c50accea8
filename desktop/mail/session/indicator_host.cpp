/*
 * Connects the mail indicator to the platform's window, resource and tray functions. A message to
 * the window runs through the lambda installed by CreateWindow to the stored handler, while icon
 * records go the other way, copied into tray entries and passed on. Icons depend on the language
 * module, so LoadLanguage has to succeed before LoadIcon can answer anything but 0.
 */
#include "indicator_host.h"
#include "platform/process_resources.h"

#include <sys/stat.h>

#include "mail/dialogs/about_splash_dlg.h"
#include "platform/tray.h"
#include "platform/uiqueue.h"

namespace {

plat::TrayEntry Entry(const mailimap::TrayIcon& icon) {
  plat::TrayEntry e;
  e.window = icon.window;
  e.id = icon.id;
  e.callbackMessage = icon.callbackMessage;
  e.icon = icon.icon;
  e.tip = icon.tip;
  return e;
}

}  // namespace

// The window's message lambda holds this object's address, so the window must not outlive it.
PlatformIndicatorHost::~PlatformIndicatorHost() {
  if (window_) DestroyWindow(window_);
}

bool PlatformIndicatorHost::LoadLanguage() {
  const plat::ResourceModule process = plat::ProcessResources();
  const std::string language = process ? process.Language() : std::string("en");
  language_ = plat::ResourceModule::Load("vqlang", language);
  return static_cast<bool>(language_);
}

void PlatformIndicatorHost::FreeLanguage() { language_ = plat::ResourceModule(); }

std::string PlatformIndicatorHost::LoadText(unsigned id) { return language_.String(id); }

// Nothing is read into memory: id 7 is answered as 7 when images/7.bmp in the language folder is a
// regular file, and as 0 otherwise.
uintptr_t PlatformIndicatorHost::LoadIcon(unsigned id) {
  if (!language_) return 0;
  struct stat st;
  const std::string path = language_.Folder() + "/images/" + std::to_string(id) + ".bmp";
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uintptr_t(id) : 0;
}

uint32_t PlatformIndicatorHost::CreateWindow(const char*) {
  plat::WindowHandle w = plat::CreateWindowHandle();
  if (!w) return 0;
  plat::SetWindowHandler(w, [this](const plat::Message& m) -> intptr_t {
    return handler_ && handler_(m.message, m.wParam, m.lParam) ? 1 : 0;
  });
  window_ = w.value();
  return window_;
}

void PlatformIndicatorHost::DestroyWindow(uint32_t window) {
  // A shell drops the icons of a window that is gone; so does our tray.
  plat::TrayDelete(window, mailimap::kMwiIconId);
  plat::DestroyWindowHandle(plat::WindowHandle::FromValue(window));
  // Forgetting the window here keeps the destructor from destroying it a second time.
  if (window == window_) window_ = 0;
}

bool PlatformIndicatorHost::AddIcon(const mailimap::TrayIcon& icon) { return plat::TrayAdd(Entry(icon)); }

bool PlatformIndicatorHost::ModifyIcon(const mailimap::TrayIcon& icon) {
  return plat::TrayModify(Entry(icon));
}

bool PlatformIndicatorHost::DeleteIcon(uint32_t window, unsigned id) { return plat::TrayDelete(window, id); }

void PlatformIndicatorHost::ShowAbout(unsigned templateId) {
  CAboutSplashDlg about(0, templateId, plat::WindowHandle());
  about.DoModal();
}

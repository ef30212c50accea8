// The message-waiting indicator on this platform: the hidden window is a
// window handle of the UI queue whose messages go to the indicator, texts
// come from the language library, an icon is the number of an image the
// library ships, and the notification area is the process's tray list
// (platform/tray.h).
#pragma once

#include <cstdint>
#include <functional>

#include "mail/imap/mwi.h"
#include "platform/process_resources.h"

class PlatformIndicatorHost : public mailimap::IndicatorHost {
 public:
  // Gets the messages of the window (answers true when handled).
  using Handler = std::function<bool(unsigned message, uintptr_t wParam, intptr_t lParam)>;
  explicit PlatformIndicatorHost(Handler handler) : handler_(std::move(handler)) {}
  ~PlatformIndicatorHost() override;

  bool LoadLanguage() override;
  void FreeLanguage() override;
  std::string LoadText(unsigned id) override;
  uintptr_t LoadIcon(unsigned id) override;
  void DestroyIcon(uintptr_t) override {}
  uint32_t CreateWindow(const char* className) override;
  void DestroyWindow(uint32_t window) override;
  bool AddIcon(const mailimap::TrayIcon& icon) override;
  bool ModifyIcon(const mailimap::TrayIcon& icon) override;
  bool DeleteIcon(uint32_t window, unsigned id) override;
  void ShowAbout(unsigned templateId) override;

 private:
  Handler handler_;
  plat::ResourceModule language_;
  uint32_t window_ = 0;
};

// The message-waiting indicator of a mail session: an icon in the taskbar
// notification area (one icon when nothing unread waits, another when
// something does) with a tooltip of the mailbox number and message counts,
// and a hidden window of the class "LUMIVOX_MWI_WND" whose double-click on
// the icon opens the about window. Switched on by the registry value "MWI"
// (HKEY_LOCAL_MACHINE "SOFTWARE\BRISKO\Lumivox\Orvalis", DWORD, default 0).
//
// The window system, the notification area, the language library and the
// about window sit behind IndicatorHost; tests use a recording fake.
// UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include "platform/process_resources.h"

struct mail_stream;

namespace mailimap {

constexpr char kMwiWindowClass[] = "LUMIVOX_MWI_WND";
constexpr unsigned kMwiIconId = 1;
constexpr unsigned kMwiCallbackMessage = 1025;  // WM_USER + 1
constexpr unsigned kMwiDoubleClick = 515;       // WM_LBUTTONDBLCLK
constexpr unsigned kIconNoUnread = 525, kIconUnread = 526;
constexpr unsigned kTextMessages = 1014, kTextUnread = 1015, kTextDrafts = 1017;
constexpr unsigned kAboutTemplate = 1101;
constexpr size_t kTipLimit = 63;
constexpr size_t kTextLimit = 259;

// One notification-area icon as the shell takes it.
struct TrayIcon {
  uint32_t window = 0;
  unsigned id = kMwiIconId;
  unsigned callbackMessage = kMwiCallbackMessage;
  uintptr_t icon = 0;
  std::string tip;
};

class IndicatorHost {
 public:
  virtual ~IndicatorHost() = default;
  // The language library "vqlang.dll", loaded for the moment.
  virtual bool LoadLanguage() = 0;
  virtual void FreeLanguage() = 0;
  virtual std::string LoadText(unsigned id) = 0;
  virtual uintptr_t LoadIcon(unsigned id) = 0;  // 0 when missing
  virtual void DestroyIcon(uintptr_t icon) = 0;
  // The hidden window (no title, no style, size 0, no parent); 0 on failure.
  virtual uint32_t CreateWindow(const char* className) = 0;
  virtual void DestroyWindow(uint32_t window) = 0;
  virtual bool AddIcon(const TrayIcon& icon) = 0;
  virtual bool ModifyIcon(const TrayIcon& icon) = 0;
  virtual bool DeleteIcon(uint32_t window, unsigned id) = 0;
  // The about window with a template, no time limit, no parent, modal.
  virtual void ShowAbout(unsigned templateId) = 0;
};

struct MailboxCounts {
  long total = 0;   // messages whose flags are known
  long unread = 0;  // of the non-drafts, those not seen
  long drafts = 0;
};

// Counts the messages of an open stream from the library's cache.
MailboxCounts CountMessages(struct mail_stream* stream);

class MessageIndicator {
 public:
  explicit MessageIndicator(IndicatorHost& host) : host_(host) {}
  ~MessageIndicator() { DestroyIndicator(); }
  MessageIndicator(const MessageIndicator&) = delete;
  MessageIndicator& operator=(const MessageIndicator&) = delete;

  // Reads "MWI"; when set, makes the window and loads icons and texts.
  void CreateIndicator();
  void DestroyIndicator();
  // Refreshes the icon; nothing without icons, or when shown and unchanged.
  void UpdateIndicator(int changed, const std::string& mailbox, const MailboxCounts& counts);
  void UpdateIndicator(int changed, const std::string& mailbox, struct mail_stream* stream) {
    UpdateIndicator(changed, mailbox, CountMessages(stream));
  }
  void RemoveIndicatorIcon();
  // The window procedure's own work: answers true (result 1) for a
  // double-click on the icon, false for messages that go to the default
  // procedure.
  bool HandleMessage(unsigned message, uintptr_t wParam, intptr_t lParam);

  uint32_t window() const { return window_; }
  bool iconShown() const { return shown_; }

 private:
  IndicatorHost& host_;
  uint32_t window_ = 0;
  uintptr_t icons_[2] = {0, 0};
  std::string texts_[3];
  bool shown_ = false;
};

}  // namespace mailimap

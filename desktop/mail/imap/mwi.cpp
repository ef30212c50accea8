/*
 * Keeps a notification-area icon in step with a mailbox's unread count. CreateIndicator gets the
 * window, icons and texts; without both icons UpdateIndicator and RemoveIndicatorIcon do nothing.
 * RemoveIndicatorIcon therefore has to run before DestroyIndicator, which frees the icons and
 * clears their handles.
 */
#include "mail/imap/mwi.h"
#include "platform/process_resources.h"

#include <cstdio>

#include "machine/machine_settings.h"
#include "mail/imap/mail_callbacks.h"
#include "vqtrace.h"

#include <c-client/c-client.h>

namespace mailimap {
namespace {

int g_aboutNesting = -1;  // about windows opened from the icon, less one

}  // namespace

MailboxCounts CountMessages(struct mail_stream* stream) {
  MailboxCounts c;
  if (!stream) return c;
  // Only messages whose flags the library holds count, so look at the
  // elements it has instead of making one for every number the server
  // claims (mail_elt would).
  auto cache = reinterpret_cast<mailcache_t>(mail_parameters(nullptr, GET_CACHE, nullptr));
  for (unsigned long i = 1; i <= stream->nmsgs; ++i) {
    auto* elt = static_cast<MESSAGECACHE*>(cache(stream, i, CH_ELT));
    // An element that is not valid has no known flags, so total can be below nmsgs.
    if (!elt || !elt->valid) continue;
    ++c.total;
    if (elt->draft) ++c.drafts;
    else if (!elt->seen) ++c.unread;
  }
  return c;
}

void MessageIndicator::CreateIndicator() {
  icons_[0] = icons_[1] = 0;
  window_ = 0;
  shown_ = false;
  if (!ReadMachineDword("MWI", 0) || !host_.LoadLanguage()) return;
  window_ = host_.CreateWindow(kMwiWindowClass);
  if (window_) {
    icons_[0] = host_.LoadIcon(kIconNoUnread);
    icons_[1] = host_.LoadIcon(kIconUnread);
    const unsigned ids[3] = {kTextMessages, kTextUnread, kTextDrafts};
    for (int i = 0; i < 3; ++i) texts_[i] = host_.LoadText(ids[i]).substr(0, kTextLimit);
  }
  host_.FreeLanguage();
}

void MessageIndicator::DestroyIndicator() {
  if (window_) host_.DestroyWindow(window_);
  window_ = 0;
  for (uintptr_t& icon : icons_) {
    if (icon) host_.DestroyIcon(icon);
    icon = 0;
  }
  shown_ = false;
}

void MessageIndicator::UpdateIndicator(int changed, const std::string& mailbox,
                                       const MailboxCounts& counts) {
  // A first call draws the icon even with changed at 0; later calls need a change.
  if (!icons_[0] || !icons_[1] || (shown_ && !changed)) return;
  char part[320];
  // Mailbox 4711 with 5 messages, 2 unread and no drafts gives "4711: 5 " and the first text, then
  // ", 2 " and the second; the drafts part is left out.
  snprintf(part, sizeof part, "%s: %ld %s", mailbox.c_str(), counts.total, texts_[0].c_str());
  std::string tip = part;
  if (counts.unread > 0) {
    snprintf(part, sizeof part, ", %ld %s", counts.unread, texts_[1].c_str());
    tip += part;
  }
  if (counts.drafts > 0) {
    snprintf(part, sizeof part, ", %ld %s", counts.drafts, texts_[2].c_str());
    tip += part;
  }
  TrayIcon icon;
  icon.window = window_;
  icon.icon = counts.unread > 0 ? icons_[1] : icons_[0];
  icon.tip = tip.substr(0, kTipLimit);
  if (shown_) host_.ModifyIcon(icon);
  else host_.AddIcon(icon);
  shown_ = true;
  Trace("imap: Update MWI", kTraceBlack);
}

void MessageIndicator::RemoveIndicatorIcon() {
  if (!icons_[0] || !icons_[1]) return;
  host_.DeleteIcon(window_, kMwiIconId);
  shown_ = false;
}

bool MessageIndicator::HandleMessage(unsigned message, uintptr_t, intptr_t lParam) {
  if (message != kMwiCallbackMessage || lParam != kMwiDoubleClick) return false;
  // From -1 the first double-click raises the count to 0 and opens the window; one that arrives
  // while the modal window is up gets 1 and opens nothing.
  if (++g_aboutNesting == 0) host_.ShowAbout(kAboutTemplate);
  --g_aboutNesting;
  return true;
}

}  // namespace mailimap

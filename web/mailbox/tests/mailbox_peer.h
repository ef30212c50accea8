// What the tests read of a MailBox that its interface does not show.
#pragma once

#include <string>

#include "lvwmimap/mailbox.h"

struct MailBoxTestPeer {
  static std::string Preference(MailBox& box, const std::string& key) { return box.GetPreference(key); }
  static size_t CacheSize(const MailBox& box) { return box.preferences.size(); }
  static struct mail_stream* Stream(const MailBox& box) { return box.stream; }
  static std::string Language(const MailBox& box) { return box.language; }
  static const ResourceLibrary* Resources(const MailBox& box) { return box.resources; }
  static const ZYNprmUserLoginData& LoginData(const MailBox& box) { return box.loginData; }
};

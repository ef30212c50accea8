// What the tests read of a MailBox that its interface does not show.
#pragma once

#include <string>

#include "lvwmimap/mailbox.h"

// Forwards each call straight to the MailBox it is given and keeps nothing itself, so an answer
// shows the box as it is at that moment. The functions that take a non-const MailBox& call its
// methods; the others read its fields.
struct MailBoxTestPeer {
  static std::string Preference(MailBox& box, const std::string& key) { return box.GetPreference(key); }
  // Adds up both maps, so a test that expects 2 cannot tell which one holds the entries.
  static size_t CacheSize(const MailBox& box) { return box.preferences.size() + box.messageCache.size(); }
  static struct mail_stream* Stream(const MailBox& box) { return box.stream; }
  static std::string Language(const MailBox& box) { return box.language; }
  static const ResourceLibrary* Resources(const MailBox& box) { return box.resources; }
  static const ZYNprmUserLoginData& LoginData(const MailBox& box) { return box.loginData; }
  // Takes a copy because rfc2047_decode rewrites its argument in place.
  static std::string Decoded(MailBox& box, std::string text) {
    box.rfc2047_decode(text);
    return text;
  }
  static unsigned long Utf8ToWide(MailBox& box, const std::string& utf8, short* out, unsigned long count) {
    return box.UTF8ToWideChar(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), out, count);
  }
  static unsigned long Check(MailBox& box, VQM_FixedHeader* header) { return box.calc_CyclicRedundancyCheck(header); }
  static unsigned long AbsolutePart(MailBox& box, struct mail_bodystruct* body) {
    return box.GetAbsoluteBodyPartNumber(body);
  }
  static unsigned long Reversed(MailBox& box, unsigned long value) { return box.ReverseByteOrder(value); }
};

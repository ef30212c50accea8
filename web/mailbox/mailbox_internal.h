// What the MailBox sources share and the interface does not show: texts by
// number, the checks that every number and section from the browser passes
// before it reaches the IMAP library, and page-model items made through the
// factory.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/resource_library.h"
#include "imap/net_limits.h"
#include "ui_factory.h"

struct mail_bodystruct;

namespace mailbox_detail {

// A header text of the server's (a subject, a name, a date) as the pages
// take it: cut at the longest line the server may send. As a literal it
// may claim far more, which would cost every copy the pages make.
constexpr size_t kMaxHeaderTextBytes = imapnet::kMaxLineBytes;
inline std::string HeaderText(const char* text) {
  return text ? std::string(text, strnlen(text, kMaxHeaderTextBytes)) : std::string();
}

inline std::string TextOf(const ResourceLibrary* resources, unsigned id) {
  return resources ? resources->GetString(id) : std::string(kMissingResourceText);
}

// A message number from the browser: decimal digits only, 1 to 9 of them.
// 0 for anything else (which no message has).
unsigned long ParseMessageNumber(const char* text);

// A section from the browser: "0" (when zeroAllowed), or numbers of 1 to 9
// digits without leading zeros joined by single dots ("2", "1.12"), at most
// kMaxSectionLength characters.
constexpr size_t kMaxSectionLength = 64;
bool ValidSection(const char* text, bool zeroAllowed);

// A part's size in whole KB (1024 bytes, rounded up) from the size the body
// structure gives, which counts the part as sent: base64 is estimated back
// to the bytes it carries.
unsigned long PartSizeKb(unsigned long sentBytes, bool base64);

// Whether a part is read as text: a text part, a message part that holds
// no message of its own (a bounce's delivery status, an external body's
// headers), or one whose type the server could not name.
bool ReadAsText(const mail_bodystruct* body);

// A MIME type or subtype token that may go into a header: letters, digits
// and ! # $ & ^ _ . + -, at most 127 of them.
bool IsMimeToken(const std::string& text);

// An item or view of the factory's making, of the class its kind gives;
// throws std::bad_alloc when the factory has none.
template <class T>
std::unique_ptr<T> MakeItem(CUIFactory* factory, int kind) {
  if (!factory) throw std::bad_alloc();
  CUIItem* item = factory->CreateItem(kind);
  if (!item) throw std::bad_alloc();
  return std::unique_ptr<T>(static_cast<T*>(item));
}

// The same in the list's arena: the item must not outlive the list.
template <class T>
std::unique_ptr<T> MakeListItem(CUIFactory* factory, CTableListView* list, int kind) {
  if (!factory) throw std::bad_alloc();
  CUIItem* item = factory->CreateListItem(list, kind);
  if (!item) throw std::bad_alloc();
  return std::unique_ptr<T>(static_cast<T*>(item));
}

template <class T>
std::unique_ptr<T> MakeView(CUIFactory* factory, int kind) {
  if (!factory) throw std::bad_alloc();
  CUIView* view = factory->CreateView(kind);
  if (!view) throw std::bad_alloc();
  return std::unique_ptr<T>(static_cast<T*>(view));
}

}  // namespace mailbox_detail

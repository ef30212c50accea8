// The message list with its cache of sender, subject and date per UID, the
// decoding of header texts, deletion and the address list.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "codepage/ansi_codepage.h"
#include "imap/address_placeholder.h"
#include "lvwmimap/mailbox.h"
#include "gateway.h"
#include "mailbox_internal.h"
#include "platform/text.h"

#include <c-client/c-client.h>

using mailbox_detail::HeaderText;
using mailbox_detail::MakeItem;
using mailbox_detail::MakeListItem;
using mailbox_detail::MakeView;
using mailbox_detail::TextOf;

namespace {

const char kExpungeRefused[] = "EXPUNGE failed: Can't purge deleted message";

// A list shows at most the newest this many messages: however many a
// server claims, a list page stays within the session's time-out and its
// memory bounded.
constexpr unsigned long kMaxListedMessages = 50000;

// The first message number a list of `count` messages shows.
unsigned long FirstListed(unsigned long count) {
  return count > kMaxListedMessages ? count - kMaxListedMessages + 1 : 1;
}

std::string PersonalName(const ADDRESS* address) { return address ? HeaderText(address->personal) : ""; }

// An address as the message gives it, for one without a personal name:
// "mailbox@domain", the mailbox alone where it has no domain, nothing for
// an empty one ("<>").
std::string AddressText(const ADDRESS* address) {
  if (!address) return "";
  const std::string mailbox = HeaderText(imapaddr::MailboxAsWritten(address->mailbox));
  const std::string host = HeaderText(imapaddr::HostAsWritten(address->host));
  if (mailbox.empty() || host.empty()) return mailbox;
  return mailbox + "@" + host;
}

// Whether text in US-ASCII comes out of the code page's conversion as it
// went in (true of every ANSI code page in use); asked once per list.
bool AsciiKeptBy(unsigned codePage) {
  std::u16string wide;
  std::string expected;
  for (char16_t c = 1; c < 0x80; ++c) {
    wide += c;
    expected += char(c);
  }
  std::string converted;
  return mailmime::Utf16ToMultiByte(codePage, wide.data(), wide.size(), &converted) && converted == expected;
}

// A header text with nothing to decode: 7-bit and no encoded word.
bool PlainAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return text.find("=?") == std::string::npos;
}

// The cache keeps the marker (the record's field separator) as "^^" and a
// "^" of the text as "^!", so that every text comes back as it went in.
// `all`: every marker; else the first only (the subject ends at the
// record's last separator, so later ones may stay).
std::string ToCache(const std::string& text, const std::string& marker, bool all) {
  if (marker.empty() || text.find_first_of("^" + marker.substr(0, 1)) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  bool replaced = false;
  for (size_t i = 0; i < text.size();) {
    if ((all || !replaced) && text.compare(i, marker.size(), marker) == 0) {
      out += "^^";
      i += marker.size();
      replaced = true;
    } else {
      if (text[i] == '^')
        out += "^!";
      else
        out += text[i];
      ++i;
    }
  }
  return out;
}

std::string FromCache(const std::string& text, const std::string& marker) {
  if (text.find('^') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '^' && i + 1 < text.size() && (text[i + 1] == '^' || text[i + 1] == '!')) {
      out += text[i + 1] == '^' ? marker : "^";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The texts a cached record ("sender;subject;date") shows; true when it
// has all three, so that it goes back as it is; else the sender as cached.
bool ReadRecord(const std::string& value, const std::string& marker, std::string& sender, std::string& subject,
                std::string& date, std::string& cacheSender) {
  size_t start = 0;
  const size_t semi = value.find(';');
  if (semi != std::string::npos) {
    sender.assign(value, 0, semi);
    if (sender.find('^') != std::string::npos) sender = FromCache(sender, marker);
    start = semi + 1;
  }
  const size_t last = value.rfind(';');
  if (last != std::string::npos && last >= start) {
    subject.assign(value, start, last - start);
    if (subject.find('^') != std::string::npos) subject = FromCache(subject, marker);
    date.assign(value, last + 1, std::string::npos);
    return true;
  }
  if (semi != std::string::npos) cacheSender.assign(value, 0, semi);
  return false;
}

// The UIDs of a list text ("12,9,7,"), in its order.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    entries.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return entries;
}

// Brings what a list shows into the library's cache: the envelopes of the
// newest messages when nothing is cached yet, else their UIDs and flags.
template <typename Cached>
void FetchListed(ZYNimapMailGateway* gateway, struct mail_stream* stream, bool nothingCached, const Cached& cached) {
  const unsigned long count = ZYNimapMailGateway::MessageCount(stream);
  if (!count) return;
  const unsigned long first = FirstListed(count);
  if (nothingCached) {
    // Nothing known yet: the envelopes bring the UIDs and flags too.
    gateway->fetchEnvelopes(stream, first > 1 ? std::to_string(first) + ":*" : "1:*");
  } else {
    gateway->fetchFast(stream);
  }
  // What the cache and that fetch lack (on a refresh, the new messages;
  // else what came in meanwhile or what the server left out) in one
  // ranged fetch: the library's own look-ahead runs forward only, and
  // the list walks backward. The list asks nothing more.
  const auto known = [&](unsigned long v) {
    return cached(gateway->heldUid(stream, v)) || gateway->heldEnvelope(stream, v);
  };
  std::string missing;
  const unsigned long now = ZYNimapMailGateway::MessageCount(stream);
  for (unsigned long v = FirstListed(now); v <= now;) {
    if (known(v)) {
      ++v;
      continue;
    }
    unsigned long last = v;
    while (last < now && !known(last + 1)) ++last;
    if (!missing.empty()) missing += ',';
    missing += std::to_string(v);
    if (last > v) missing += ':' + std::to_string(last);
    v = last + 1;
  }
  gateway->fetchEnvelopes(stream, missing);
}

}  // namespace

bool MailBox::GetEnvelopeList(CTableListView* view) {
  try {
    msgData.clear();
    msgUidList.clear();
    if (!view) return false;
    // A new connection is not asked for the flags here: the list's own
    // fetch asks them once.
    if (loggedIn && !gateway->Connected(stream) && !OpenStream()) return false;
    // The whole-mailbox fetches below are UID FETCHes, whose replies bring
    // the server's news as a ping's would; only an empty mailbox is pinged.
    if (ZYNimapMailGateway::MessageCount(stream) == 0) gateway->checkMessages(stream, this);
    // Looks the record up without copying it: a list asks for every one.
    const auto cached = [this](unsigned long uid) -> const std::string* {
      const auto it = messageCache.find(uid);
      return it == messageCache.end() || it->second.empty() ? nullptr : &it->second;
    };
    FetchListed(gateway, stream, messageCache.empty(), cached);
    // The server stopped within the list's fetches: what is held is not
    // the list, and the page says so rather than show it.
    if (loggedIn && !gateway->Connected(stream)) {
      listStalled = std::chrono::steady_clock::now();
      return false;
    }
    listStalled = {};
    listFetched = std::chrono::steady_clock::now();
    const unsigned long n = ZYNimapMailGateway::MessageCount(stream);
    listedCount = n;
    if (n > 0) {
      const unsigned long first = FirstListed(n);
      messageCache.reserve(n - first + 1);
      msgUidList.reserve(size_t(n - first + 1) * 11);
      // "///uid=sender;subject;date" per message: grown once, not copied on.
      msgData.reserve(size_t(n - first + 1) * 96);
      view->messageCount = int(n - first + 1);
      const std::string marker = TextOf(resources, 144);
      const std::string contentFrame = publisher ? publisher->GetContentFrameName() : "";
      const std::string none = TextOf(resources, 72), openStatus = TextOf(resources, 114);
      const std::string seenImage = TextOf(resources, 116), seenAlt = TextOf(resources, 129);
      const std::string newImage = TextOf(resources, 115), newAlt = TextOf(resources, 130);
      // The machine's code page, once for the whole list.
      const unsigned codePage = mailmime::AnsiCodePage();
      const bool asciiKept = AsciiKeptBy(codePage);
      for (unsigned long v = n; v >= first; --v) {
        // A fetch may have brought news of an expunge: numbers beyond the
        // count would end the process inside the library.
        if (v > ZYNimapMailGateway::MessageCount(stream)) continue;
        std::string sender, subject, date, cacheSender, cacheSubject;
        const unsigned long uidNumber = gateway->heldUid(stream, v);
        const std::string uid = std::to_string(uidNumber);
        msgUidList += uid;
        msgUidList += ',';
        const std::string* record = cached(uidNumber);
        // A record of sender, subject and date goes back as it came, in one
        // append; the row shows its texts.
        bool wholeRecord = false;
        if (record) {
          wholeRecord = ReadRecord(*record, marker, sender, subject, date, cacheSender);
          if (sender.size() > maxSenderLen) maxSenderLen = sender.size();
        } else {
          ENVELOPE* envelope = gateway->heldEnvelope(stream, v);
          if (envelope) {
            if (envelope->from) {
              sender = PersonalName(envelope->from);
              plat::TrimBlanks(sender);
              if (!asciiKept || !PlainAscii(sender)) DecodeHeaderText(sender, codePage);
              if (sender.empty()) sender = AddressText(envelope->from);
              if (sender.size() > maxSenderLen) maxSenderLen = sender.size();
            }
            subject = HeaderText(envelope->subject);
            plat::TrimBlanks(subject);
            if (!asciiKept || !PlainAscii(subject)) DecodeHeaderText(subject, codePage);
            date = HeaderText(reinterpret_cast<const char*>(envelope->date));
          }
          // The sender ends at the record's first separator: none of its
          // own may stay in it.
          cacheSender = ToCache(sender, marker, true);
          cacheSubject = ToCache(subject, marker, false);
          if (uidNumber) {
            std::string& entry = messageCache[uidNumber];
            entry.reserve(cacheSender.size() + cacheSubject.size() + date.size() + 2);
            entry.append(cacheSender).append(1, ';').append(cacheSubject).append(1, ';').append(date);
          }
        }
        msgData.append("///").append(uid).append(1, '=');
        if (wholeRecord) {
          msgData.append(*record);
        } else {
          msgData.append(cacheSender).append(1, ';').append(cacheSubject).append(1, ';').append(date);
        }

        auto row = MakeListItem<CTableRow>(factory, view, ui_kind::kTableRow);
        auto senderCell = MakeListItem<CTableCellText>(factory, view, ui_kind::kTableCellText);
        senderCell->text = sender.empty() ? none : std::move(sender);
        row->cells.push_back(senderCell.release());
        if (!subject.empty()) {
          auto cell = MakeListItem<CTableCellReference>(factory, view, ui_kind::kTableCellReference);
          CLinkItem& link = cell->link;
          link.isImage = 0;
          link.text = std::move(subject);
          link.url = "Fill in later";
          link.target = contentFrame;
          link.statusText = openStatus;
          link.useScript = 1;
          link.scriptFunction = "OpenMessage";
          char number[24];
          const char* const numberEnd = std::to_chars(number, number + sizeof number, long(v)).ptr;
          link.scriptArgs.reserve(40);
          link.scriptArgs.append("'open.asp?f_MsgNum=")
              .append(number, size_t(numberEnd - number))
              .append("&f_BodyNum=0'");
          row->cells.push_back(cell.release());
        } else {
          auto cell = MakeListItem<CTableCellText>(factory, view, ui_kind::kTableCellText);
          cell->text = none;
          row->cells.push_back(cell.release());
        }
        auto dateCell = MakeListItem<CTableCellDate>(factory, view, ui_kind::kTableCellDate);
        dateCell->text = date.empty() ? none : std::move(date);
        row->cells.push_back(dateCell.release());
        auto status = MakeListItem<CTableCellImage>(factory, view, ui_kind::kTableCellImage);
        status->cellType = 1;
        MESSAGECACHE* elt = gateway->getMessageCache(stream, v);
        const bool seen = elt && elt->seen;
        status->image = seen ? seenImage : newImage;
        status->altText = seen ? seenAlt : newAlt;
        row->cells.push_front(status.release());
        view->rows.push_back(row.release());
      }
    }
    for (unsigned id : {101u, 81u, 103u, 104u, 105u}) view->headers.push_back(TextOf(resources, id));
    // The cache holds what the list shows of each message: the library's
    // envelopes would keep a second, larger copy for the session's life.
    if (n > 0) gateway->dropEnvelopes(stream);
    listBuilt = true;
    return true;
  } catch (...) {
    return false;
  }
}

void MailBox::ReplaceInStr(std::string& text, std::string find, std::string replace) {
  if (find.empty()) return;
  const size_t at = text.find(find);
  if (at != std::string::npos) text.replace(at, find.size(), replace);
}

std::string MailBox::AddressName(const mail_address* address) {
  std::string name = PersonalName(address);
  rfc2047_decode(name);
  return name.empty() ? AddressText(address) : name;
}

void MailBox::rfc2047_decode(std::string& text) {
  plat::TrimBlanks(text);
  DecodeHeaderText(text, mailmime::AnsiCodePage());
}

// The decoding after the trim, into the given code page.
void MailBox::DecodeHeaderText(std::string& text, unsigned codePage) {
  if (text.empty()) return;
  SIZEDTEXT source{reinterpret_cast<unsigned char*>(&text[0]), text.size()};
  SIZEDTEXT decoded{nullptr, 0};
  if (!utf8_mime2text(&source, &decoded, 0)) return;
  const std::string utf8(reinterpret_cast<const char*>(decoded.data), decoded.size);
  if (decoded.data && decoded.data != source.data) fs_give(reinterpret_cast<void**>(&decoded.data));

  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const unsigned long count = UTF8ToWideChar(bytes, utf8.size(), nullptr, 0);
  if (count == 0) return;
  std::vector<short> wide(count);
  if (UTF8ToWideChar(bytes, utf8.size(), wide.data(), count) != count) return;
  std::string converted;
  if (!mailmime::Utf16ToMultiByte(codePage, reinterpret_cast<const char16_t*>(wide.data()),
                                  wide.size(), &converted))
    return;
  const size_t encoded = converted.find("=?");
  if (encoded != std::string::npos) converted.erase(encoded);
  text = converted;
}

unsigned long MailBox::UTF8ToWideChar(const unsigned char* data, unsigned long length, short* out,
                                      unsigned long count) {
  if (!data) return 0;
  unsigned long i = 0, n = 0;
  while (i < length) {
    const unsigned char lead = data[i];
    unsigned value;
    unsigned long extra;
    if (lead < 0x80) {
      value = lead, extra = 0;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      value = lead & 0x1Fu, extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      value = lead & 0x0Fu, extra = 2;
    } else {
      break;
    }
    if (length - i <= extra) break;  // the sequence would run past the end
    for (unsigned long k = 1; k <= extra; ++k) value = value << 6 | (data[i + k] & 0x3Fu);
    if (out) {
      if (n >= count) break;
      out[n] = short(value);
    }
    ++n;
    i += extra + 1;
  }
  if (i != length) {
    if (out && count) out[0] = 0;
    return 0;
  }
  return n;
}

// The list names messages by the numbers the browser was shown; they are
// taken back to the UIDs of that list, so that an expunge by another
// session in between cannot turn them into other messages. A number the
// list did not have is dropped; a list with anything but numbers is refused.
bool MailBox::DeleteMessages(const char* list) {
  try {
    const std::string text = list ? list : "";
    if (text.empty()) return true;
    const std::vector<std::string> shown = SplitList(msgUidList);
    std::string uids;
    for (const std::string& entry : SplitList(text)) {
      const unsigned long v = mailbox_detail::ParseMessageNumber(entry.c_str());
      if (!v) return false;
      if (v > shown.size()) continue;
      uids += shown[shown.size() - v] + ",";
    }
    if (uids.empty()) return true;
    if (!Reconnect()) return false;
    // Only what this deletion meets counts.
    errorMessage.clear();
    gateway->permDeleteUids(stream, uids.c_str(), this);
    return errorMessage.find(kExpungeRefused) == std::string::npos;
  } catch (...) {
    return false;
  }
}

bool MailBox::GetAddressList(const char* msgNum, const char* bodyPart, CAddressListView* view) {
  try {
    if (!mailbox_detail::ValidSection(bodyPart, true)) return false;
    if (strcmp(bodyPart, "0") != 0) return true;
    const unsigned long msgno = mailbox_detail::ParseMessageNumber(msgNum);
    if (!view || !msgno || !Reconnect() || msgno > ZYNimapMailGateway::MessageCount(stream)) return false;
    ENVELOPE* envelope = gateway->getMsgEnvelopeStruct(stream, msgno);
    if (!envelope) return false;
    view->SetTitle("Address List");
    view->fromLabel = TextOf(resources, 27);
    auto sender = MakeItem<CTextItem>(factory, ui_kind::kTextItem);
    sender->text = envelope->from ? AddressName(envelope->from) : TextOf(resources, 72);
    delete view->sender;
    view->sender = sender.release();
    auto fill = [&](std::list<CTextItem*>& list, const ADDRESS* address) {
      for (; address; address = address->next) {
        auto item = MakeItem<CTextItem>(factory, ui_kind::kTextItem);
        item->text = AddressName(address);
        list.push_back(item.release());
      }
    };
    view->toLabel = TextOf(resources, 26);
    fill(view->toList, envelope->to);
    view->ccLabel = TextOf(resources, 28);
    fill(view->ccList, envelope->cc);
    view->bccLabel = TextOf(resources, 29);
    fill(view->bccList, envelope->bcc);
    return true;
  } catch (...) {
    return false;
  }
}

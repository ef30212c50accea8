// The open message page's model: the header block of a message (or of a
// message attached to it) and a table with one icon link per body part.
#include <cstdio>
#include <cstring>
#include <string>

#include "lvwmimap/mailbox.h"
#include "gateway.h"
#include "mailbox_internal.h"

#include <c-client/c-client.h>

using mailbox_detail::HeaderText;
using mailbox_detail::MakeItem;
using mailbox_detail::MakeView;
using mailbox_detail::TextOf;

namespace {

// A message with parts nested deeper than this is not shown: a hostile
// message must not run the recursion off the stack, and a part list cut
// short would pass for the whole message.
constexpr int kMaxNesting = 32;
thread_local int t_nesting = 0;
thread_local bool t_tooDeep = false;

class NestingGuard {
 public:
  NestingGuard() { ++t_nesting; }
  ~NestingGuard() { --t_nesting; }
  bool TooDeep() const {
    if (t_nesting <= kMaxNesting) return false;
    t_tooDeep = true;
    return true;
  }
};

// The section text inside a link prefix ("open.asp?f_MsgNum=5&f_BodyNum=2.").
std::string SectionOf(const std::string& prefix) {
  static const char kField[] = "f_BodyNum=";
  const size_t at = prefix.find(kField);
  return at == std::string::npos ? "" : prefix.substr(at + sizeof kField - 1);
}

// A message part that holds a message: one without (a bounce's delivery
// status, an external body) is read as text instead.
bool HoldsMessage(const BODY* body) { return body->type == TYPEMESSAGE && body->nested.msg; }

void SetCommonLink(CLinkItem& link, long n, const std::string& statusText) {
  link.isImage = 1;
  link.text = std::to_string(n);
  link.width = "15";
  link.height = "17";
  link.align = "CENTER";
  link.statusText = statusText;
  link.useScript = 1;
  link.scriptFunction = "appendFormat";
}

// The link of a part that opens by itself: text (also a message part read
// as text), voice or image.
bool PartLink(CLinkItem& link, const BODY* body, const std::string& prefix, long n, const ResourceLibrary* resources,
              CPublisher* publisher) {
  const bool text = body->type != TYPEAUDIO && body->type != TYPEIMAGE;
  const unsigned image = text ? 34 : body->type == TYPEAUDIO ? 32 : 33;
  const unsigned name = text ? 42 : body->type == TYPEAUDIO ? 40 : 41;
  SetCommonLink(link, n, TextOf(resources, 114));
  link.image = TextOf(resources, image);
  char alt[512];
  snprintf(alt, sizeof alt, "%s (%lu %s)", TextOf(resources, name).c_str(),
           mailbox_detail::PartSizeKb(body->size.bytes, body->encoding == ENCBASE64), TextOf(resources, 67).c_str());
  link.altText = alt;
  link.url = "'" + prefix + std::to_string(n) + "'";
  link.target = text ? "" : (publisher ? publisher->GetContentFrameName() : "");
  link.isAttachmentLink = 1;
  link.mediaType = text ? "text" : body->type == TYPEAUDIO ? "audio" : "image";
  link.scriptArgs = link.url;
  return true;
}

}  // namespace

bool MailBox::GetBodyPart(const char* msgNum, const char* bodyPart, COpenMsgView* view) {
  try {
    if (!view || !mailbox_detail::ValidSection(bodyPart, true) || !Reconnect()) return false;
    const unsigned long msgno = mailbox_detail::ParseMessageNumber(msgNum);
    if (msgno && msgno == ZYNimapMailGateway::MessageCount(stream)) gateway->checkMessages(stream, this);
    if (!msgno || msgno > ZYNimapMailGateway::MessageCount(stream)) return false;

    const std::string section = bodyPart;
    const bool wholeMessage = section == "0";
    ENVELOPE* envelope = nullptr;
    BODY* body = nullptr;
    if (!wholeMessage) {
      body = gateway->getBodyStructOfBodyPart(stream, msgno, bodyPart);
      if (!body || body->type != TYPEMESSAGE || !body->nested.msg) return false;
      envelope = body->nested.msg->env;
    } else {
      envelope = gateway->getMsgBodyStruct(stream, msgno, &body);
      if (!envelope) return false;  // no answer, or one the guard refused
    }

    const size_t dot = section.rfind('.');
    const std::string sectionPrefix = dot == std::string::npos ? "" : section.substr(0, dot + 1);
    long lastNumber = atol(dot == std::string::npos ? section.c_str() : section.c_str() + dot + 1);
    // A message of one text part links it as part 0; one of another single
    // part links it as section 1, which is how the server numbers it.
    if (wholeMessage && body && body->type != TYPEMULTIPART && body->type != TYPETEXT) lastNumber = 1;

    auto table = MakeItem<CTableCellTable>(factory, ui_kind::kTableCellTable);
    CTableCellTable* attachments = table.get();
    delete view->attachments;
    view->attachments = table.release();
    char linkPrefix[128];
    snprintf(linkPrefix, sizeof linkPrefix, "open.asp?f_MsgNum=%ld&f_BodyNum=%s", long(msgno),
             sectionPrefix.c_str());
    int typeFlags[TYPEMAX + 1] = {0};
    t_tooDeep = false;
    if (body) GetBodyPartEnvelopes(msgno, attachments, body, lastNumber, typeFlags, linkPrefix);
    if (t_tooDeep) return false;

    auto block = MakeView<CAddressListView>(factory, ui_kind::kAddressListView);
    block->fromLabel = TextOf(resources, 27);
    block->toLabel = TextOf(resources, 26);
    block->ccLabel = TextOf(resources, 28);
    block->bccLabel = TextOf(resources, 29);
    view->SetTitle("Embedded Message");
    view->dateLabel = TextOf(resources, 105);
    view->subjectLabel = TextOf(resources, 104);
    if (envelope) {
      view->date = HeaderText(reinterpret_cast<const char*>(envelope->date));
      std::string subject = HeaderText(envelope->subject);
      rfc2047_decode(subject);
      view->subject = subject;
      auto sender = MakeItem<CTextItem>(factory, ui_kind::kTextItem);
      sender->text = envelope->from ? AddressName(envelope->from) : TextOf(resources, 72);
      block->sender = sender.release();
      auto fill = [&](std::list<CTextItem*>& list, const ADDRESS* address) {
        for (; address; address = address->next) {
          auto item = MakeItem<CTextItem>(factory, ui_kind::kTextItem);
          item->text = AddressName(address);
          list.push_back(item.release());
        }
      };
      fill(block->toList, envelope->to);
      fill(block->ccList, envelope->cc);
      fill(block->bccList, envelope->bcc);
    }
    delete view->addressBlock;
    view->addressBlock = block.release();
    CheckForNewMessages();
    return true;
  } catch (...) {
    return false;
  }
}

bool MailBox::GetBodyPartEnvelopes(unsigned long msgNum, CTableCellReference* cell, mail_bodystruct* body,
                                   long partNumber, int* typeFlags, char* linkPrefix) {
  NestingGuard nesting;
  if (!cell || !body || !linkPrefix || nesting.TooDeep()) return false;
  const std::string prefix = linkPrefix;
  const long n = partNumber;
  if (body->type <= TYPEMAX && typeFlags) typeFlags[body->type] = 1;
  // Only a table cell holds other cells.
  auto* table = cell->nested ? static_cast<CTableCellTable*>(cell) : nullptr;

  switch (body->type) {
    case TYPEMULTIPART: {
      if (!table) return false;
      long i = 1;
      for (PART* part = body->nested.part; part; part = part->next, ++i) {
        BODY* sub = &part->body;
        if (HoldsMessage(sub)) {
          auto inner = MakeItem<CTableCellTable>(factory, ui_kind::kTableCellTable);
          GetBodyPartEnvelopes(msgNum, inner.get(), sub, i, typeFlags, linkPrefix);
          table->elements.push_back(inner.release());
        } else if (sub->type == TYPEMULTIPART) {
          // Its parts join this list, under their own sections (i.1, i.2,
          // ...), so that every link names a part the server has.
          std::string nested = prefix + std::to_string(i) + ".";
          GetBodyPartEnvelopes(msgNum, cell, sub, i, typeFlags, &nested[0]);
        } else {
          auto inner = MakeItem<CTableCellReference>(factory, ui_kind::kTableCellReference);
          if (GetBodyPartEnvelopes(msgNum, inner.get(), sub, i, typeFlags, linkPrefix))
            table->elements.push_back(inner.release());
        }
      }
      return true;
    }
    case TYPEMESSAGE: {
      if (!HoldsMessage(body)) return PartLink(cell->link, body, prefix, n, resources, publisher);
      const std::string address = "EM" + prefix + std::to_string(n);
      CLinkItem& link = cell->link;
      SetCommonLink(link, n, TextOf(resources, 114));
      link.altText = TextOf(resources, 43);
      link.image = TextOf(resources, 53);
      link.url = address;
      link.target = publisher ? publisher->GetContentFrameName() : "";
      link.mediaType = "message";
      link.scriptArgs = "'" + address + "'";
      BODY* inner = body->nested.msg ? body->nested.msg->body : nullptr;
      if (!inner) return true;
      std::string innerPrefix = prefix + std::to_string(n) + ".";
      if (inner->type == TYPEMULTIPART) {
        GetBodyPartEnvelopes(msgNum, cell, inner, 1, typeFlags, &innerPrefix[0]);
        return true;
      }
      if (!table) return true;
      if (HoldsMessage(inner)) {
        auto sub = MakeItem<CTableCellTable>(factory, ui_kind::kTableCellTable);
        GetBodyPartEnvelopes(msgNum, sub.get(), inner, 1, typeFlags, &innerPrefix[0]);
        table->elements.push_back(sub.release());
      } else {
        auto sub = MakeItem<CTableCellReference>(factory, ui_kind::kTableCellReference);
        if (GetBodyPartEnvelopes(msgNum, sub.get(), inner, 1, typeFlags, &innerPrefix[0]))
          table->elements.push_back(sub.release());
      }
      return true;
    }
    case TYPETEXT:
    case TYPEAUDIO:
    case TYPEIMAGE: {
      if (body->type == TYPEAUDIO && body->size.bytes < 512) {
        // A voice part this small may be empty once decoded: look.
        const std::string section = SectionOf(prefix) + std::to_string(n);
        unsigned long length = 0;
        const char* text =
            gateway->getBodyPartByUid(stream, gateway->getUid(stream, msgNum), section.c_str(), &length);
        if (text && length == 0) return false;
      }
      return PartLink(cell->link, body, prefix, n, resources, publisher);
    }
    default:
      if (mailbox_detail::ReadAsText(body)) return PartLink(cell->link, body, prefix, n, resources, publisher);
      return true;
  }
}

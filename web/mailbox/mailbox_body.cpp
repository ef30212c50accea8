// One body part for the browser: its bytes as stored (base64 and
// quoted-printable decoded, text with its character set), its
// voice as GSM 6.10 WAV, or a streaming reference file that lets the
// desktop player fetch the voice itself.
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lvwmimap/mailbox.h"
#include "gateway.h"
#include "mailbox_internal.h"
#include "voice_conversion.h"
#include "multimedia_header.h"
#include "platform/byteorder.h"

#include <c-client/c-client.h>

namespace {

constexpr uint32_t kReferenceVersion = 2;
constexpr size_t kReferenceHeaderSize = VQM_FIXED_HEADER_SIZE + VQM_OPTIONAL_BLOCK_SIZE;  // 72

using plat::Le32;
using plat::PutBe32;

void AppendLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char(uint8_t(v >> (8 * i)));
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// The character set a text part names, for the browser to read it in; the
// default of a part that names none. Nothing that could not stand in a
// header goes out.
std::string TextCharset(const BODY* body) {
  for (const PARAMETER* p = body->parameter; p; p = p->next)
    if (p->attribute && strcasecmp(p->attribute, "CHARSET") == 0) {
      const std::string value = p->value ? p->value : "";
      return mailbox_detail::IsMimeToken(value) ? value : "";
    }
  return "us-ascii";
}

// What the browser is told a raw part is. The message chooses its type, so
// only types that a browser shows without running anything keep theirs;
// the rest go out as bytes to save.
std::string RawContentType(const BODY* body) {
  if (mailbox_detail::ReadAsText(body)) {
    const std::string charset = TextCharset(body);
    return charset.empty() ? "text/plain" : "text/plain; charset=" + charset;
  }
  const std::string subtype = Lower(body->subtype ? body->subtype : "");
  if (body->type == TYPEAUDIO && mailbox_detail::IsMimeToken(subtype)) return "audio/" + subtype;
  if (body->type == TYPEIMAGE)
    for (const char* safe : {"tiff", "gif", "jpeg", "png", "bmp"})
      if (subtype == safe) return "image/" + subtype;
  return "application/octet-stream";
}

// The host part of the server setting ("host", "host:port", "host/options").
std::string HostOf(const std::string& server) { return server.substr(0, server.find_first_of(":/")); }

}  // namespace

namespace mailbox_detail {

bool ReadAsText(const mail_bodystruct* body) {
  if (body->type == TYPETEXT || (body->type == TYPEMESSAGE && !body->nested.msg)) return true;
  // A type the server could not name (a damaged Content-Type) is plain
  // text, as MIME has it.
  return body->type > TYPEOTHER && body->type <= TYPEMAX && (!body_types[body->type] || !*body_types[body->type]);
}

}  // namespace mailbox_detail

unsigned long MailBox::GetAbsoluteBodyPartNumber(mail_bodystruct* body) {
  if (!body) return 0;
  for (const PARAMETER* p = body->parameter; p; p = p->next) {
    if (!p->attribute || strcasecmp(p->attribute, "X-BRISKO-MSG-PART") != 0) continue;
    const char* value = p->value ? p->value : "";
    const char* first = strchr(value, '_');
    if (!first || !strchr(first + 1, '_')) return 0;
    // atoi of the text between the two: leading blanks and a sign, then
    // digits; a number too large for a part is none.
    const char* s = first + 1;
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    unsigned long n = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
      n = n * 10 + unsigned(*s - '0');
      if (n > 0x7FFFFFFFul) return 0;
    }
    return negative ? 0 : n;
  }
  return 0;
}

long MailBox::GetIpAddress(char* hostName) {
  if (!hostName || !*hostName) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || !found) return 0;
  long address = 0;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET && a->ai_addr) {
      const auto* octets =
          reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
      // As the address structure holds it: the first octet lowest.
      address = long(VQM_AddressWord(octets[0], octets[1], octets[2], octets[3]));
      break;
    }
  freeaddrinfo(found);
  return address;
}

unsigned long MailBox::ReverseByteOrder(unsigned long value) {
  const uint32_t v = uint32_t(value);
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Minus the sum of the header's twelve words, read little-endian from the
// header as it is before its numbers are written big-endian.
unsigned long MailBox::calc_CyclicRedundancyCheck(VQM_FixedHeader* header) {
  if (!header) return 0xFFFFFFFFul;
  const auto* magic = reinterpret_cast<const unsigned char*>(header->magic);
  uint32_t sum = Le32(magic) + Le32(magic + 4) + Le32(magic + 8) + Le32(magic + 12);
  sum += header->version + header->type + header->reserved + header->dataOffset + header->dataSizeLow +
         header->dataSizeHigh + header->optionalLength;
  return 0u - sum;
}

bool MailBox::GetBodyPart(const char* msgNum, const char* bodyPart, CRawDataView* view) {
  try {
    if (!view || !mailbox_detail::ValidSection(bodyPart, false) || !Reconnect()) return false;
    const unsigned long msgno = mailbox_detail::ParseMessageNumber(msgNum);
    if (msgno && msgno == ZYNimapMailGateway::MessageCount(stream)) gateway->checkMessages(stream, this);
    if (!msgno || msgno > ZYNimapMailGateway::MessageCount(stream)) return false;

    BODY* body = gateway->getBodyStructOfBodyPart(stream, msgno, bodyPart);
    currentBody = body;
    if (!body) return false;
    const unsigned long part = GetAbsoluteBodyPartNumber(body);

    if (view->deliveryFormat == ui_format::kStreamingReference && body->type == TYPEAUDIO && part != 0) {
      const std::string subtype = body->subtype ? body->subtype : "";
      const unsigned long uid = gateway->getUid(stream, msgno);
      if (!mailbox_detail::IsMimeToken(subtype) || !uid) return false;
      const std::string& box = loginData.getMailbox();
      const std::string section = bodyPart;
      std::string record;
      AppendLe32(record, 12);
      AppendLe32(record, 0);
      AppendLe32(record, 0);
      AppendLe32(record, uint32_t(section.size()));
      AppendLe32(record, uint32_t(box.size()));
      record += box;
      AppendLe32(record, 0);
      AppendLe32(record, uint32_t(uid));
      AppendLe32(record, uint32_t(part));
      record += section;
      for (int i = 0; i < 3; ++i) AppendLe32(record, 0);

      unsigned long coded = 0;
      unsigned char* base64 = rfc822_binary(&record[0], record.size(), &coded);
      if (!base64) return false;
      const std::string text(reinterpret_cast<const char*>(base64), coded);
      fs_give(reinterpret_cast<void**>(&base64));
      // The desktop reads no header whose data lie beyond 1000 bytes.
      if (kReferenceHeaderSize + text.size() > VQM_MAX_DATA_OFFSET) return false;

      VQM_FixedHeader header{};
      memcpy(header.magic, "BriskoMultimedia", 16);
      header.version = kReferenceVersion;
      header.type = VQM_TYPE_VBK;
      header.dataOffset = uint32_t(kReferenceHeaderSize + text.size());
      header.optionalLength = uint32_t(VQM_OPTIONAL_BLOCK_SIZE + text.size());
      header.check = uint32_t(calc_CyclicRedundancyCheck(&header));
      std::string server = HostOf(GatewayServerName());
      const uint32_t address = uint32_t(GetIpAddress(&server[0]));

      const size_t total = kReferenceHeaderSize + text.size();
      auto* file = static_cast<unsigned char*>(calloc(total, 1));
      if (!file) return false;
      memcpy(file, header.magic, 16);
      PutBe32(file + 16, header.version);
      memcpy(file + 20, "vbk ", 4);
      PutBe32(file + 28, header.dataOffset);
      PutBe32(file + 40, header.check);
      PutBe32(file + 44, header.optionalLength);
      PutBe32(file + 48, address);
      PutBe32(file + 68, uint32_t(text.size()));
      memcpy(file + kReferenceHeaderSize, text.data(), text.size());

      if (view->externalData != 1) free(view->data);
      view->data = file;
      view->size = unsigned(total);
      view->externalData = 0;
      view->contentType = "AUDIO/" + subtype;
      gateway->setSeen(stream, msgno);
      return true;
    }

    unsigned long length = 0;
    char* text = gateway->getBodyPartByIndex(stream, msgno, bodyPart, &length);
    body = gateway->getBodyStructOfBodyPart(stream, msgno, bodyPart);
    currentBody = body;
    if (!text || !body) return false;
    // A fetch that lost the connection gives no bytes for a part that has some.
    if (length == 0 && body->size.bytes > 0) return false;
    const unsigned char* source = reinterpret_cast<const unsigned char*>(text);
    unsigned long size = length;
    void* decoded = nullptr;
    if (body->encoding == ENCBASE64 || body->encoding == ENCQUOTEDPRINTABLE) {
      auto* coded = reinterpret_cast<unsigned char*>(text);
      decoded = body->encoding == ENCBASE64 ? rfc822_base64(coded, length, &size)
                                            : static_cast<void*>(rfc822_qprint(coded, length, &size));
      // What does not decode goes out as the server has it: its bytes are
      // there to read, if not as the part claims.
      if (decoded)
        source = static_cast<const unsigned char*>(decoded);
      else
        size = length;
    }
    if (size > 0xFFFFFFFFul) {
      if (decoded) fs_give(&decoded);
      return false;
    }
    unsigned char* bytes = nullptr;
    std::string contentType = RawContentType(body);
    if (view->deliveryFormat == ui_format::kGsmWav && body->type == TYPEAUDIO) {
      // The voice goes to the converter as decoded, without a copy of its own.
      AudioConverter converter;
      const bool converted = converter.ConvertToGsmWav(source, unsigned(size), true);
      if (decoded) fs_give(&decoded);
      // No empty WAV file for the browser: the caller shows the failure.
      if (!converted) return false;
      // The WAV goes to the browser from its file, not read into memory.
      size = converter.GetSize();
      if (view->file >= 0) close(view->file);
      view->file = converter.TakeFile();
      contentType = "audio/x-wav";
    } else {
      // Our own copy: the library's text lives only until its next fetch.
      bytes = static_cast<unsigned char*>(malloc(size ? size : 1));
      if (bytes) memcpy(bytes, source, size);
      if (decoded) fs_give(&decoded);
      if (!bytes) return false;
    }
    if (view->externalData != 1) free(view->data);
    view->data = bytes;
    view->size = unsigned(size);
    view->externalData = 0;
    view->contentType = contentType;
    CheckForNewMessages();
    return true;
  } catch (...) {
    return false;
  }
}

// A Telset's set-up and call control: the message it handles, the channel,
// the play thread and the registration of the user's telephone set, and the
// opening and closing of the message on the call.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/byteorder.h"
#include "platform/process_resources.h"
#include "telset/telset.h"
#include "telset/telset_channel.h"
#include "telset/telset_wire.h"
#include "vqtrace.h"

#define TS_TRACE(level, ...) TraceLog(level, "Telset", __LINE__, __VA_ARGS__)

std::string g_DefaultMailbox;

namespace {

constexpr unsigned kTextNewRecording = 17;  // the name of a recording not yet saved
constexpr unsigned kTextInvalidReference = 122;
constexpr unsigned kTextReferenceUnreadable = 58153;
constexpr unsigned kTextNoOptionalHeader = 58154;
constexpr unsigned kTextRegisterNotSent = 58155;
constexpr unsigned kTextTelsetNotOffered = 58293;
constexpr unsigned kTextRegistrationDropped = 58152;
constexpr unsigned kTextNotRegistered = 58157;
constexpr unsigned kTextOpenNotAcknowledged = 58268;
constexpr unsigned kTextOpenNotAcknowledgedHint = 58269;
constexpr unsigned kTextCannotPlay = 61523;
constexpr unsigned kTextNoMessage = 61546;

// The optional part as it is read or built: six words, then the text.
constexpr size_t kBlockSize = 1024;
constexpr size_t kBlockWords = sizeof(VQM_OptionalHeader);
constexpr size_t kBlockTextMax = kBlockSize - kBlockWords;
// What a header built here can carry: a longer text would leave it invalid.
constexpr size_t kHeaderTextMax = VQM_MAX_OPTIONAL_LENGTH - kBlockWords;
// A new recording's reference: the 20-byte head, the mailbox, then this
// many zero bytes (the empty second text, UID, part and the rest).
constexpr size_t kReferenceFixed = 56;
constexpr size_t kReferenceHead = 20;
constexpr size_t kReferenceMailboxLength = 16;

constexpr uint32_t kImapPort = 143;
constexpr size_t kPlayThreadStack = 16384;
// A reply-timed wait restarts on every server reply; a server that keeps
// replying without the awaited answer still ends it after this many of its
// time-outs.
constexpr uint64_t kReplyWaitCap = 10;

int RegisterTimeOut() { return ReadSettingInt(settings::kRegisterTimeOut); }

uint64_t RtoMs(int rto, uint64_t msPerUnit) { return rto > 0 ? uint64_t(rto) * msPerUnit : 0; }

uint64_t Since(uint32_t tick) { return uint32_t(plat::TickCount() - tick); }

int FlagAsTrace(const Telset& t, uint32_t bit) { return t.HasFlags(bit) ? -1 : 0; }

using plat::PutLe32;
constexpr auto GetLe32 = plat::Le32;

// The address word of the header: the first IPv4 address a lookup of the
// name gives, else its dotted-decimal reading (all ones when it has none).
uint32_t ServerAddressWord(const std::string& server) {
  in_addr address{};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool resolved = false;
  if (getaddrinfo(server.c_str(), nullptr, &hints, &found) == 0) {
    for (const addrinfo* a = found; a && !resolved; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addr) {
        address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        resolved = true;
      }
    }
  }
  if (found) freeaddrinfo(found);
  if (!resolved) address.s_addr = inet_addr(server.c_str());
  const auto* octets = reinterpret_cast<const unsigned char*>(&address.s_addr);
  return VQM_AddressWord(octets[0], octets[1], octets[2], octets[3]);
}

// UID and part of a message reference; false when its lengths lead past
// its end.
bool ParseReference(const unsigned char* ref, size_t size, int* uid, int* part) {
  if (size < kReferenceHead) return false;
  uint64_t at = kReferenceHead + uint64_t(GetLe32(ref + kReferenceMailboxLength));
  if (at + 4 > size) return false;
  // The second text's length field: its low byte is the length.
  at += 4 + ref[at];
  if (at + 8 > size) return false;
  *uid = int(GetLe32(ref + at));
  *part = int(GetLe32(ref + at + 4));
  return true;
}

}  // namespace

int Telset::Init() {
  CommandScope command(*this);
  TS_TRACE(3, "BOOL  Telset::Init()\n");
  if (HasFlags(kFlagInitialised)) return 1;

  set_PositionMs(0);
  set_StartTick(0);
  NewRecording = 0;
  mailbox_ = g_DefaultMailbox;
  event(kRead).Set();

  if (messageFile_ == plat::LoadText(kTextNewRecording)) {
    if (!BuildNewRecordingHeader()) return 0;
  } else if (!ReadStoredReference()) {
    return 0;
  }

  TS_TRACE(3, "Telset:checking telset interface\n");
  if (IsTelsetInterfaceLoaded() == 0 && start_TelsetInterface() == 0) return 0;
  if (IsPlayComplete() == 1) StartPlayThread();
  if (Register() == 0) return 0;
  // Marked read once it is ready to be played on the set: this message,
  // whichever one the channel's current message is (Open closes that one
  // first when it is another object's, so it stays as it was).
  if (NewRecording.load() == 0) {
    int currentUid = 0, currentPart = 0;
    vqdc_IMAP_Telset_GetMessage(&currentUid, &currentPart);
    vqdc_IMAP_Telset_SetMessage(get_Uid(), get_BodyPart());
    vqdc_IMAP_Telset_MarkRead(clientId_);
    vqdc_IMAP_Telset_SetMessage(currentUid, currentPart);
  }
  SetFlags(kFlagInitialised);
  return 1;
}

int Telset::BuildNewRecordingHeader() {
  NewRecording = 1;
  TS_TRACE(3, "Telset:resolving host name\n");
  VQM_OptionalHeader words{};
  words.serverAddress = ServerAddressWord(g_DefaultMailServer);
  words.port = kImapPort;
  words.ssl = ReadSettingString(settings::kDefaultSsl, settings::kTextSize) == "1" ? 1 : 0;

  // The reference names only the mailbox; its text must fit the block and
  // the header.
  const size_t referenceSize = mailbox_.size() + kReferenceFixed;
  const size_t textSize = (referenceSize + 2) / 3 * 4;
  if (mailbox_.size() > kHeaderTextMax || textSize > kHeaderTextMax) {
    TS_TRACE(3, "Telset: mailbox of %u characters leaves no room for the reference\n", unsigned(mailbox_.size()));
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextNoOptionalHeader) + "\n" + plat::LoadText(kTextCannotPlay));
    return 0;
  }
  std::vector<unsigned char> reference(referenceSize, 0);
  PutLe32(&reference[kReferenceMailboxLength], uint32_t(mailbox_.size()));
  if (!mailbox_.empty()) std::memcpy(&reference[kReferenceHead], mailbox_.data(), mailbox_.size());

  TS_TRACE(3, "Telset:encoding vbk header\n");
  unsigned textLength = 0;
  char* text = vqdc_Base64Encode(reference.data(), int(referenceSize), &textLength);
  if (!text || textLength > kHeaderTextMax) {
    vqdc_Base64Free(text);
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextNoOptionalHeader) + "\n" + plat::LoadText(kTextCannotPlay));
    return 0;
  }
  words.base64Length = textLength;
  unsigned char block[kBlockSize] = {};
  std::memcpy(block, &words, kBlockWords);
  std::memcpy(block + kBlockWords, text, textLength);
  vqdc_Base64Free(text);

  header_.set_OptionalHeader(block, int(textLength + kBlockWords));
  vqdc_IMAP_Telset_SetPart(nullptr);
  return 1;
}

int Telset::ReadStoredReference() {
  const std::string cannotPlay = "\n" + plat::LoadText(kTextCannotPlay);
  if (!header_.ReadFile(messageFile_.c_str())) {
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextReferenceUnreadable) + cannotPlay);
    return 0;
  }
  unsigned char block[kBlockSize] = {};
  int length = 0;
  if (!header_.get_OptionalHeader(block, int(sizeof block), &length) || length < int(kBlockWords)) {
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextNoOptionalHeader) + cannotPlay);
    return 0;
  }
  VQM_OptionalHeader words;
  std::memcpy(&words, block, kBlockWords);
  set_LengthField(int(words.lengthMs));

  // The lengths in a reference are the file's word only: each is checked
  // against what holds it before anything is read.
  bool valid = words.base64Length <= kBlockTextMax;
  int uid = 0, part = 0;
  if (valid) {
    int size = 0;
    char* ref = rfc822_base64_1(reinterpret_cast<const char*>(block + kBlockWords), words.base64Length, &size);
    valid = ref && ParseReference(reinterpret_cast<const unsigned char*>(ref), size_t(size > 0 ? size : 0), &uid,
                                  &part);
    vqdc_Base64Free(ref);
  }
  if (!valid) {
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextInvalidReference));
    return 0;
  }
  set_Message(uid, part);
  event(kSizeChange).Set();
  return 1;
}

int Telset::Register() {
  TS_TRACE(3, "BOOL  Telset::Register(): %d\n", slot_);
  if (get_TelsetState() == VQdc_enTelsetStateRegistered) {
    TS_TRACE(3, "Telset::Register() in register state\n");
    return 1;
  }
  if (HasFlags(kFlagRegisterOkTa)) {
    TS_TRACE(3, "Telset::Register() TA Registered\n");
    return 1;
  }
  if (g_TelsetNotOffered.load()) return NotOffered();
  if (g_TelsetLoaded.load()) Unregister();

  TelsetRegistered.Reset();
  TelsetRegisterFailed.Reset();
  ClearFlags(kFlagRegisterRefused);
  {
    // A box of an earlier server's refusal speaks for no register of this one.
    std::lock_guard<std::mutex> lock(errorMutex_);
    notOfferedTold_ = false;
  }
  set_TelsetState(VQdc_enTelsetStateRegistering);
  const int rc = vqdc_IMAP_Telset_Register(dialedNumber_.c_str(), clientId_, 0);
  if (rc == 0) {
    TS_TRACE(3, "BOOL  Telset::Register() exiting\n");
    return 1;
  }
  set_TelsetState(VQdc_enTelsetStateUnregistered);
  SetFlags(kFlagRegisterRefused | kFlagErrorText);
  AppendErrorText(plat::LoadText(kTextRegisterNotSent));
  TS_TRACE(3, "telset register failure: %lx\n", static_cast<unsigned long>(unsigned(rc)));
  TelsetRegisterFailed.Set();
  return 0;
}

int Telset::NotOffered() {
  TS_TRACE(3, "Telset::Register() the server does not offer the telephone set\n");
  set_TelsetState(VQdc_enTelsetStateUnregistered);
  SetFlags(kFlagRegisterRefused | kFlagErrorText);
  // Told again to a user who asks again, unless the refusal's own text still
  // waits for its command to report it, or the dispatcher's box has just
  // told it: the command that meets it first after that box adds nothing.
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (errorText_.empty() && !notOfferedTold_)
      errorText_ = plat::LoadText(kTextTelsetNotOffered) + plat::LoadText(kTextRegistrationDropped);
    notOfferedTold_ = false;
  }
  TelsetRegisterFailed.Set();
  return 0;
}

int Telset::Unregister() {
  TS_TRACE(3, "BOOL  Telset::Unregister()\n");
  if (get_TelsetState() == VQdc_enTelsetStateUnregistered) return 1;
  if (HasFlags(kFlagRegisterOk | kFlagRegisterOkTa | kFlagRegistered)) {
    TS_TRACE(3, "vqdc_IMAP_Telset_UnRegister()\n");
    set_TelsetState(VQdc_enTelsetStateFailed);
    vqdc_IMAP_Telset_UnRegister(clientId_);
    ClearFlags(kFlagRegisterOk | kFlagRegistered | kFlagRegisterOkTa);
    g_TelsetLoaded = 0;
    g_TelsetTARegistered = 0;
    g_TelsetRegistered = 0;
  }
  // Released, whether or not the server had confirmed it: a Record that
  // follows must not take it for a registration in progress.
  SetFlags(kFlagRegisterRefused);
  set_TelsetState(VQdc_enTelsetStateUnregistered);
  TS_TRACE(3, "Telset::Unregister() exiting\n");
  return 1;
}

int Telset::Open(int* aborted) {
  CommandScope command(*this);
  TS_TRACE(3, "BOOL  Telset::Open()\n");
  const int rto = RegisterTimeOut();
  const int stamp = g_TelsetAbortStamp.load();
  int ignored = 0;
  if (!aborted) aborted = &ignored;
  *aborted = 0;
  if (HasFlags(kFlagStopRequested)) return 0;

  ClearFlags(kFlagServerStopped);
  int uid = 0, part = 0;
  vqdc_IMAP_Telset_GetMessage(&uid, &part);
  if (part == 0 && NewRecording.load() == 0) {
    AppendErrorText(plat::LoadText(kTextNoMessage));
    return 0;
  }
  set_TelsetState(VQdc_enTelsetStateOpenRequested);
  event(kRead).Set();
  if (part != 0 && (uid != get_Uid() || part != get_BodyPart())) CloseOther(uid, part);
  vqdc_IMAP_Telset_SetMessage(get_Uid(), get_BodyPart());

  if (HasFlags(kFlagMessageOpen)) {
    TS_TRACE(3, "BOOL  Telset::Open() already opened\n");
    set_TelsetState(VQdc_enTelsetStateOpened);
    return 1;
  }
  if (IsTelephonyAgentActive() == 0) {
    AppendErrorText(plat::LoadText(kTextNotRegistered));
    return 0;
  }
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_OPEN, get_PositionMs());
  TS_TRACE(3, "Telset::Open() - sending for client %d: %s\n", slot_, clientId_);
  if (vqdc_IMAP_Telset_PostCmds(&record, 1, clientId_) != 0) return 0;

  const uint64_t limit = RtoMs(rto, 30000);
  const uint32_t begin = plat::TickCount();
  uint32_t t0 = begin;
  for (;;) {
    const uint64_t quiet = Since(t0);
    if (quiet >= limit || HasFlags(kFlagMessageOpen)) {
      if (quiet < limit) {
        set_TelsetState(VQdc_enTelsetStateOpened);
        return 1;
      }
      break;
    }
    if (Since(begin) >= kReplyWaitCap * limit) {
      TS_TRACE(3, "telset::open() replies but no acknowledgement for %u ms\n", unsigned(Since(begin)));
      break;
    }
    if (IsReadyForCommand() == 1) t0 = plat::TickCount();
    const bool stampChanged = g_TelsetAbortStamp.load() != stamp;
    if (!stampChanged && IsShuttingDown() == 0 && !HasFlags(kFlagErrorText | kFlagRegisterRefused)) continue;
    TS_TRACE(3, "telset::open() aborted: %d %d %d %d\n", stamp, int(g_TelsetAbortStamp.load()),
             FlagAsTrace(*this, kFlagStopRequested), FlagAsTrace(*this, kFlagErrorText));
    *aborted = 1;
    if (stampChanged) return 1;
    return HasFlags(kFlagErrorText) ? 0 : 1;
  }
  AppendErrorText(plat::LoadText(kTextOpenNotAcknowledged) + "\n" + plat::LoadText(kTextOpenNotAcknowledgedHint) +
                  "\n");
  return 0;
}

int Telset::Close() {
  CommandScope command(*this);
  TS_TRACE(3, "BOOL  Telset::Close()\n");
  if (!HasFlags(kFlagMessageOpen)) return 1;
  if (IsTelephonyAgentActive() == 0) return 1;

  set_TelsetState(VQdc_enTelsetStateCloseRequested);
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_CLOSE);
  if (slot_ < 0 || slot_ >= int(kTelsetObjCount) || GetTelsetObj(unsigned(slot_)) == nullptr) {
    TS_TRACE(0, "Telset::Close() no object\n");
    return 0;
  }
  if (vqdc_IMAP_Telset_PostCmds(&record, 1, clientId_) != 0) return 0;
  TS_TRACE(3, "Telset::Close() close sent\n");
  return WaitForClose(this, unsigned(slot_), RegisterTimeOut(), g_TelsetAbortStamp.load());
}

int Telset::CloseOther(int uid, int part) {
  CommandScope command(*this);
  TS_TRACE(3, "BOOL  Telset::CloseOther(%d, %d)\n", uid, part);
  if (IsTelephonyAgentActive() == 0) return 1;

  Telset* other = nullptr;
  unsigned slot = 0;
  for (; slot < kTelsetObjCount; ++slot) {
    Telset* t = GetTelsetObj(slot);
    if (t && t->get_Uid() == uid && t->get_BodyPart() == part) {
      other = t;
      break;
    }
  }
  if (!other) {
    TS_TRACE(3, "CloseOther: message not found\n");
    return 1;
  }
  if (!other->HasFlags(kFlagMessageOpen)) {
    TS_TRACE(3, "CloseOther: file not open\n");
    return 1;
  }
  const int rto = RegisterTimeOut();
  const int stamp = g_TelsetAbortStamp.load();
  other->set_TelsetState(VQdc_enTelsetStateCloseRequested);
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_CLOSE);
  if (vqdc_IMAP_Telset_PostCmds(&record, 1, GetTelsetObjId(slot)) != 0) return 0;
  TS_TRACE(3, "Telset::CloseOther() close sent\n");
  return WaitForClose(other, slot, rto, stamp);
}

int Telset::WaitForClose(const Telset* target, unsigned slot, int rto, int stamp) {
  // The other object may go away while messages are dispatched here.
  auto stillOpen = [&] {
    return (target == this || GetTelsetObj(slot) == target) && target->HasFlags(kFlagMessageOpen);
  };
  const uint64_t limit = RtoMs(rto, 30000);
  const uint32_t begin = plat::TickCount();
  uint32_t t0 = begin;
  for (;;) {
    if (Since(t0) >= limit || !stillOpen()) return 1;
    if (Since(begin) >= kReplyWaitCap * limit) {
      TS_TRACE(3, "telset::close() replies but no acknowledgement for %u ms\n", unsigned(Since(begin)));
      return 1;
    }
    if (IsReadyForCommand() == 1) t0 = plat::TickCount();
    if (g_TelsetAbortStamp.load() == stamp && !HasFlags(kFlagErrorText | kFlagRegisterRefused)) continue;
    TS_TRACE(3, "telset::close() aborted: %d %d %d %d\n", stamp, int(g_TelsetAbortStamp.load()),
             FlagAsTrace(*this, kFlagStopRequested), FlagAsTrace(*this, kFlagErrorText));
    return HasFlags(kFlagErrorText) ? 0 : 1;
  }
}

int Telset::StartPlayThread() {
  Telset* self = this;
  playThread_ = plat::Thread::Start([self]() -> uint32_t { return TelsetPlayProc(self); }, kPlayThreadStack);
  if (!playThread_) {
    TS_TRACE(3, "CreateThread failed\n");
    return 0;
  }
  return 1;
}

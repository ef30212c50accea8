#include "telset_receiver.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_box.h"
#include "imap/reply_grammar.h"
#include "imap/reply_scan.h"
#include "platform/process_resources.h"
#include "platform/sync.h"
#include "platform/winconst.h"
#include "reply_status.h"
#include "telset/telset.h"
#include "telset_fetch_api.h"
#include "telset/telset_wire.h"
#include "vqtrace.h"

#define TS_TRACE(level, ...) TraceLog(level, "Telset", __LINE__, __VA_ARGS__)

std::atomic<int> g_TelsetLastReplyCode{0};

namespace {

constexpr unsigned kTextNoAnswer = 25;
constexpr unsigned kTextSleeError = 29;  // also a refused BCR
constexpr unsigned kTextUnknownReply = 30;
constexpr unsigned kTextHangUp = 155;
constexpr unsigned kTextBadParm = 58148;
constexpr unsigned kTextBadLogin = 58149;
constexpr unsigned kTextPostFail = 58150;
constexpr unsigned kTextPostBad = 58151;
constexpr unsigned kTextRegistrationDropped = 58152;
constexpr unsigned kTextStopLimit = 58186;
constexpr unsigned kTextConnectionLost = 58263;
constexpr unsigned kTextMailServerLost = 58292;
constexpr unsigned kTextSelectRefused = 27;
constexpr unsigned kTextFetchRefused = 28;
constexpr unsigned kTextTelsetNotOffered = 58293;
constexpr unsigned kTextOpenRefused = 61523;
// "Not enough memory ... bytes needed: " and the size.
constexpr unsigned kTextTooLarge = 58181;

constexpr unsigned kErrorBoxStyle = plat::MB_SETFOREGROUND | plat::MB_SYSTEMMODAL;
// The dialog's control thread sees "SizeChange" before the position event
// that follows it.
constexpr uint32_t kSizeChangePauseMs = 50;
constexpr uint32_t kErrorPauseMs = 500;
// A line still without its end after this many bytes is dropped: a server
// that never ends a line must not grow the receiver without bound.
constexpr size_t kMaxCarriedLine = 64 * 1024;
constexpr int kNoLiteral = INT_MIN;

// The hang-up record goes out under the dialog's fixed tag.
const char kHangUpTag[] = "X0";
const char kFetchStart[] = "FETCH (UID";
const char kNoArgument[] = "";

std::atomic<uint32_t> g_replyWaitMs{10000};

std::string_view Chomped(const char* line, size_t length) {
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  return std::string_view(line, length);
}

// Why a literal was refused, as the user reads it: a size beyond the
// limits is told with the size; one that is no size at all is a reply the
// client does not understand. The channel itself stays up.
std::string RefusalText(const char* line, size_t length) {
  const std::string_view text = Chomped(line, length);
  uint64_t size = 0;
  if (!imapnet::LiteralAtEnd(text.data(), text.size(), &size) || size == UINT64_MAX)
    return plat::LoadText(kTextUnknownReply);
  return plat::LoadText(kTextTooLarge) + std::to_string(size) + "\n";
}

// A tagged status answers the oldest command out under its tag, whatever
// the line meant here.
void NoteAnswered(const char* tag, const char* line, size_t length) {
  std::string_view cut(tag);
  while (!cut.empty() && cut.back() == ' ') cut.remove_suffix(1);
  if (cut.empty()) return;
  const imapreply::Reply r = imapreply::ParseAfterTag(cut, Chomped(line, length));
  if (r.kind == imapreply::Kind::kTagged) vqdc_IMAP_Telset_ReplyEnded(std::string(cut).c_str());
}

// A fetch whose body comes in a literal the client will not take (a size
// beyond the limits, or none it can read) has failed: nothing of the body
// reaches the file, and the fetch's waits end with the failure.
void RefuseFetch(const char* id, const char* line, size_t length) {
  LockTelsetObjTable();
  if (Telset* t = FindTelsetObj(id)) {
    TS_TRACE(1, "Receiver: the fetch's literal is refused, the fetch fails\n");
    t->FetchRefused = 1;
    t->SetFlags(Telset::kFlagErrorText);
    t->AppendErrorText(RefusalText(line, length));
    t->FetchErrorEvent.Set();
    t->CommandDoneEvent.Set();
  }
  UnlockTelsetObjTable();
}

// Receivers alive: the last one to end closes the reply mutex, so an
// earlier receiver that ends late does not take it from a newer one.
std::mutex g_receiversLock;
int g_liveReceivers = 0;

// The receiver's hold on the reply mutex around one receive, and the error
// boxes the dispatcher asked for meanwhile: a modal box must not keep every
// Telset constructor and destructor waiting.
struct ReplyHold {
  plat::Mutex mutex;  // the mutex held; empty when none is
  std::vector<std::string> boxes;

  ReplyHold() = default;
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;
  ~ReplyHold() { Release(); }

  // 0 when the mutex is held, else the wait's result.
  int Take() {
    const plat::Mutex m = EnsureTelsetReplyMutex();
    const plat::WaitStatus w = m.Lock(g_replyWaitMs.load());
    if (w == plat::WaitStatus::kSignaled || w == plat::WaitStatus::kAbandoned) mutex = m;
    return w == plat::WaitStatus::kSignaled ? 0 : plat::WaitStatusNumber(w);
  }
  // Lets go only of what was taken.
  void Release() {
    if (mutex) mutex.Unlock();
    mutex = plat::Mutex();
  }
  void ShowBoxes() {
    std::vector<std::string> shown;
    shown.swap(boxes);
    for (const std::string& text : shown) AppMessageBox(text, std::string(), kErrorBoxStyle);
  }
};

thread_local ReplyHold* t_hold = nullptr;

// The decimal number at the start of a reply's argument, blanks skipped;
// 0 when there is none. Saturates instead of overflowing.
int LeadingNumber(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return int(v);
}

// The text of a busy status's number; 0 for none.
unsigned BusyText(int status) {
  switch (status) {
    case 2: return 30;
    case 3: return 136;
    case 5: return 58234;
    case 6: return 58235;
    case 8: return 58241;
    case 9: return 58236;
    case 11: return 58237;
    case 12: return 58238;
    case 14: return 58239;
    case 15: return 58240;
    default: return 0;
  }
}

// The text of a file error's number.
unsigned FileErrorText(int error) {
  switch (error) {
    case 10: return 58246;
    case 11: return 27;
    case 12: return 26;
    case 13: return 28;
    case 20: return 58247;
    case 30: return 58248;
    case 31: return 58249;
    default: return 30;
  }
}

// A tag of the form the Telset object table gives out ("%c%08x").
bool IsClientIdForm(const char* tag) {
  if (std::strlen(tag) != kTelsetClientIdSize - 1) return false;
  if (tag[0] < 'A' || tag[0] >= char('A' + kTelsetObjCount)) return false;
  for (unsigned i = 1; i < kTelsetClientIdSize - 1; ++i) {
    const char c = tag[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A POST_CMDS answer that names the UID and part of a recording made on
// `t`: they become the recording's own, so that no later change of the
// channel's current message can make another message the one `t` deletes.
void NoteRecording(Telset* t, const char* line, size_t length) {
  static const char kNamed[] = "OK X_BRISKO_TELSET_POST_CMDS ";
  const size_t head = sizeof kNamed - 1;
  if (length <= head || std::memcmp(line, kNamed, head) != 0 || !std::isdigit(uint8_t(line[head]))) return;
  int uid = 0, part = 0;
  vqdc_IMAP_Telset_GetMessage(&uid, &part);
  if (uid <= 0) return;
  t->RecordedUid = uid;
  t->RecordedPart = part;
}

bool Contains(const char* data, size_t length, const char* text) {
  const size_t n = std::strlen(text);
  for (size_t i = 0; i + n <= length; ++i)
    if (data[i] == text[0] && std::memcmp(data + i, text, n) == 0) return true;
  return false;
}

void CopyId(char* to, const char* from) {
  const size_t n = strnlen(from, kTelsetClientIdSize - 1);
  std::memcpy(to, from, n);
  to[n] = 0;
}

// The connection is gone: the current Telset and the process learn that
// the registration is lost.
void ConnectionLost(const char* currentId) {
  if (Telset* t = FindTelsetObj(currentId)) {
    // Without a telephone in use the channel is only the mail server's.
    const bool telephone = t->HasFlags(Telset::kFlagRegisterOkTa | Telset::kFlagRegistered);
    t->SetFlags(Telset::kFlagErrorText);
    t->AppendErrorText(plat::LoadText(telephone ? kTextConnectionLost : kTextMailServerLost));
    t->ClearFlags(Telset::kFlagRegisterOkTa | Telset::kFlagRegistered);
    t->set_TelsetState(VQdc_enTelsetStateUnregistered);
    t->event(Telset::kRead).Set();
  }
  TelsetAgentDisconnect.Set();
  TelsetRegistered.Reset();
  g_TelsetRegistered = 0;
  g_TelsetTARegistered = 0;
  TelsetRegisterFailed.Set();
}

class Receiver {
 public:
  explicit Receiver(Telset* starter);
  ~Receiver() { std::free(fetchBuffer_); }
  void Run();

 private:
  // The data of one receive, joined to a line the last receive cut; the
  // first line's start and whether its tag is already cut.
  char* Prepare(char* data, unsigned* length, int moreOnEntry, bool* tagCut);
  // Handles the lines from `p` on.
  void Lines(char* p, unsigned length, bool tagCut);
  char* SplitTag(char* data, unsigned* length, bool* tagCut);
  // Keeps a line that the receive cut for the next receive.
  void Carry(const char* p, unsigned length, bool tagCut);
  // Hands the literal of a fetch reply to the fetch reader: false when the
  // rest of the receive is to be dropped.
  bool Fetch(const char* id, char** p, char** next, unsigned* length, int code);

  char currentId_[kTelsetClientIdSize] = {};
  char tag_[16] = {};
  int more_ = 0;
  int continuation_ = 0;
  char* fetchBuffer_ = nullptr;
  std::string carried_;
  bool carriedTagCut_ = false;
  char carriedTag_[16] = {};
  bool dropping_ = false;  // skipping a line up to its end
  std::vector<char> receive_;
  std::vector<char> work_;
};

Receiver::Receiver(Telset* starter) : receive_(TELSET_WIRE_RECEIVE_MAX + 1) {
  if (starter == nullptr) return;
  // The starter may be on its way out already: its id is read from its
  // table entry, which it frees before it is gone.
  LockTelsetObjTable();
  for (unsigned slot = 0; slot < kTelsetObjCount; ++slot) {
    if (GetTelsetObj(slot) == starter) {
      CopyId(currentId_, GetTelsetObjId(slot));
      break;
    }
  }
  UnlockTelsetObjTable();
}

char* Receiver::SplitTag(char* data, unsigned* length, bool* tagCut) {
  char* rest = const_cast<char*>(split_IMAP_tag(data, length, tag_));
  *tagCut = rest != data;
  return rest;
}

void Receiver::Carry(const char* p, unsigned length, bool tagCut) {
  if (carried_.size() + length > kMaxCarriedLine) {
    TS_TRACE(1, "TelsetClientInterface: line of more than %u bytes dropped\n", unsigned(kMaxCarriedLine));
    carried_.clear();
    dropping_ = true;
    return;
  }
  carried_.assign(p, length);
  carriedTagCut_ = tagCut;
  std::memcpy(carriedTag_, tag_, sizeof carriedTag_);
}

char* Receiver::Prepare(char* data, unsigned* length, int moreOnEntry, bool* tagCut) {
  *tagCut = true;  // get_IMAP_message cut the first line's tag
  if (moreOnEntry != 1) {
    carried_.clear();
    dropping_ = false;
    return data;
  }
  // The data go on from the last receive, and no tag was cut.
  if (dropping_) {
    const void* lf = std::memchr(data, '\n', *length);
    if (lf == nullptr) {
      if (more_ != 1) dropping_ = false;
      *length = 0;
      return nullptr;
    }
    dropping_ = false;
    const unsigned skipped = unsigned(static_cast<const char*>(lf) - data) + 1;
    *length -= skipped;
    return SplitTag(data + skipped, length, tagCut);
  }
  if (carried_.empty()) return SplitTag(data, length, tagCut);
  if (carried_.size() + *length > kMaxCarriedLine) {
    Carry(data, *length, false);  // drops the line
    return Prepare(data, length, moreOnEntry, tagCut);
  }
  work_.assign(carried_.begin(), carried_.end());
  work_.insert(work_.end(), data, data + *length);
  work_.push_back(0);
  carried_.clear();
  *length = unsigned(work_.size() - 1);
  if (carriedTagCut_) {
    std::memcpy(tag_, carriedTag_, sizeof tag_);
    return work_.data();
  }
  return SplitTag(work_.data(), length, tagCut);
}

bool Receiver::Fetch(const char* id, char** p, char** next, unsigned* length, int code) {
  std::free(fetchBuffer_);
  fetchBuffer_ = nullptr;
  int rest = int(*length);
  int cont = 0;
  const int r = TelsetFetchMsg(id, p, next, &rest, &code, &cont, &fetchBuffer_, &more_);
  continuation_ = cont;
  *length = rest > 0 ? unsigned(rest) : 0;
  return r != 0;
}

void Receiver::Lines(char* p, unsigned length, bool tagCut) {
  while (p != nullptr && length > 0 && vqdc_IMAP_Telset_IsConnected()) {
    // A line the receive cut: joined to its rest before it is classified.
    if (more_ == 1 && std::memchr(p, '\n', length) == nullptr) {
      Carry(p, length, tagCut);
      return;
    }

    // A tag names the Telset its replies go to from now on. A client id
    // that names none belongs to a Telset that is gone: its reply reaches
    // no other one.
    const char* lineId = currentId_;
    if (FindTelsetObj(tag_) != nullptr) {
      CopyId(currentId_, tag_);
    } else if (tagCut && IsClientIdForm(tag_)) {
      lineId = tag_;
    }
    Telset* const t = FindTelsetObj(lineId);

    char* arg = p;
    char* next = nullptr;
    unsigned rest = length;
    int code = -1;
    int literal = kNoLiteral;
    int rc = convert_IMAP_message_to_status(&arg, &code, &rest, &next, &literal, tagCut ? tag_ : nullptr);
    const size_t lineLength = next != nullptr ? size_t(next - p) : length;
    if ((rc == 0 || rc == 3) && code == VQdc_enFetchStarted && !Contains(p, lineLength, kFetchStart)) {
      // The fetch start lies on a later line of the receive; this line is
      // a reply of its own.
      unsigned only = unsigned(lineLength);
      char* ignored = nullptr;
      arg = p;
      code = -1;
      literal = kNoLiteral;
      rc = convert_IMAP_message_to_status(&arg, &code, &only, &ignored, &literal, tagCut ? tag_ : nullptr);
    }
    if (tagCut) NoteAnswered(tag_, p, lineLength);
    // A fetch for no Telset keeps its size nowhere.
    if (literal != kNoLiteral && t != nullptr) t->LiteralSize = literal;

    if (rc == 3 && code == VQdc_enFetchStarted && imapnet::ClosesWithLiteral(p, lineLength))
      RefuseFetch(lineId, p, lineLength);
    if (rc != 0) {
      TS_TRACE(rc == 1 ? 3 : 1, "convert_IMAP_message_to_status: rc=%d\n", rc);
      length = rest;
      p = SplitTag(next, &length, &tagCut);
      continue;
    }

    if (code == VQdc_enConnectSuccess && t != nullptr && t->HasFlags(Telset::kFlagRecordStarted))
      NoteRecording(t, p, lineLength);

    if (code == VQdc_enFetchStarted) {
      char* fetchNext = next;
      length = rest;
      if (!Fetch(lineId, &arg, &fetchNext, &length, code)) {
        // The rest of the receive is dropped, and with it a line it cut.
        if (more_ == 1) dropping_ = true;
        return;
      }
      // The fetch reader cut the next line's tag for itself.
      tag_[0] = 0;
      p = arg;
      tagCut = true;
      continue;
    }

    // An argument found only on the next line is none.
    const char* text = next != nullptr && arg >= next ? kNoArgument : arg;
    VQcl_TelsetInfo2(t, code, text, 0);
    length = rest;
    p = SplitTag(next, &length, &tagCut);
  }
}

void Receiver::Run() {
  for (;;) {
    const int moreOnEntry = more_;
    int received = 0;
    const int rc = get_IMAP_message(receive_.data(), TELSET_WIRE_RECEIVE_MAX, &received, &more_, tag_);

    ReplyHold hold;
    t_hold = &hold;
    const int w = hold.Take();
    if (w != 0) TS_TRACE(0, "TelsetClientInterface:Wait1 = %d\n", w);

    if (rc != 0) {
      TS_TRACE(3, "get_IMAP_message: rc=%d\n", rc);
      // Told while still held: a Telset being destroyed waits for it.
      ConnectionLost(currentId_);
      t_hold = nullptr;
      hold.Release();
      hold.ShowBoxes();
      return;
    }

    unsigned length = unsigned(received);
    LockTelsetObjTable();
    if (Telset* t = FindTelsetObj(currentId_)) {
      t->BytesReceived += int32_t(length);
      t->set_LastBlockTime(TelsetTimeNow());
      TS_TRACE(3, "STREAM TEST - TelsetClientInterface(): Returned time - data retreived %ld\n",
               long(t->BytesReceived.load()));
    }
    UnlockTelsetObjTable();
    TS_TRACE(2, "get_IMAP_message: rc=%d, len=%d, msg_id=%s, str=%.*s\n", rc, int(length), tag_,
             std::max(0, std::min(int(length) - 1, 90)), receive_.data());

    if (continuation_ == 1) {
      // The literal of a fetch goes on: its data go to the fetch reader
      // as they come.
      continuation_ = 0;
      char* p = receive_.data();
      char* next = p;
      if (Fetch(currentId_, &p, &next, &length, VQdc_enFetchStarted)) {
        tag_[0] = 0;
        Lines(p, length, true);
      } else if (more_ == 1) {
        dropping_ = true;
      }
    } else {
      bool tagCut = true;
      char* p = Prepare(receive_.data(), &length, moreOnEntry, &tagCut);
      Lines(p, length, tagCut);
    }

    if (!vqdc_IMAP_Telset_IsConnected()) {
      t_hold = nullptr;
      hold.Release();
      TS_TRACE(3, "TelsetClientInterface shutting down\n");
      hold.ShowBoxes();
      return;
    }
    std::free(fetchBuffer_);
    fetchBuffer_ = nullptr;
    t_hold = nullptr;
    hold.Release();
    hold.ShowBoxes();
  }
}

}  // namespace

uint32_t TelsetClientInterface(void* telset) {
  TS_TRACE(3, "void  TelsetClientInterface(  void  *_pv)\n");
  {
    std::lock_guard<std::mutex> lock(g_receiversLock);
    ++g_liveReceivers;
  }
  {
    Receiver receiver(static_cast<Telset*>(telset));
    receiver.Run();
  }
  {
    std::lock_guard<std::mutex> lock(g_receiversLock);
    if (--g_liveReceivers == 0) CloseTelsetReplyMutex();
  }
  TS_TRACE(3, "TelsetClientInterface: Setting TelsetRPCInterfaceStopped event\n");
  TelsetRPCInterfaceStopped.Set();
  TelsetAgentDisconnect.Set();
  // Whichever way the channel ended, the registration ended with it.
  TelsetRegistered.Reset();
  TelsetRegisterFailed.Set();
  g_TelsetLoaded = 0;
  g_TelsetTARegistered = 0;
  g_TelsetRegistered = 0;
  TS_TRACE(3, "TelsetClientInterface exiting\n");
  return 0;
}

namespace {

// What a reply leaves for the common tail of the dispatch.
struct ReplyOutcome {
  bool showError = false;
  unsigned textId = 0;  // 0: the error shows no text of its own
  bool failure = false;  // the registration drops
};

using ReplyHandler = void (*)(Telset* t, int code, const char* text, ReplyOutcome& out);

constexpr int kKeepState = 0;
// Bits of a reply code's table row.
constexpr uint8_t kShowError = 0x1;
constexpr uint8_t kDropsRegistration = 0x2;
constexpr uint8_t kSignalCommandDone = 0x4;

struct ReplyCode {
  int code;
  const char* trace;     // the trace line; nullptr when the handler writes its own
  int state;             // the Telset's state once the code is seen, before the handler
  uint8_t bits;
  unsigned textId;       // with kShowError
  ReplyHandler handle;   // nullptr when the row says all
};

// A stop status: the position the server reports.
void StoppedAt(Telset* t, int n, bool lengthFollows, uint32_t clearBits, const char* sizeTrace) {
  t->set_PositionMs(n);
  if (lengthFollows) {
    t->set_LengthField(n);
    t->ClearFlags(clearBits);
    if (sizeTrace) TS_TRACE(3, "%s", sizeTrace);
    t->event(Telset::kSizeChange).Set();
    plat::Sleep(kSizeChangePauseMs);
  }
  t->set_TelsetState(VQdc_enTelsetStateStopped);
  t->SetFlags(Telset::kFlagServerStopped);
}

void Unregistered(Telset* t, bool resetRegisterFailed) {
  if (t) {
    t->SetFlags(Telset::kFlagServerStopped);
    t->set_TelsetState(VQdc_enTelsetStateUnregistered);
    t->ClearFlags(Telset::kFlagRegisterOkTa | Telset::kFlagRegistered);
    t->event(Telset::kLocationChange).Set();
  }
  TelsetAgentDisconnect.Set();
  TelsetRegistered.Reset();
  g_TelsetRegistered = 0;
  g_TelsetTARegistered = 0;
  if (resetRegisterFailed) TelsetRegisterFailed.Reset();
}

void OnSuccess(Telset* t, int, const char*, ReplyOutcome&) {
  if (t) {
    if (t->get_TelsetState() == VQdc_enTelsetStateRegistering) {
      TS_TRACE(3, "switching TelsetState to registered\n");
      t->set_TelsetState(VQdc_enTelsetStateRegistered);
      TelsetAgentDisconnect.Reset();
      t->SetFlags(Telset::kFlagRegistered);
      g_TelsetTARegistered = 1;
      TelsetRegistered.Set();
    } else if (t->get_TelsetState() == VQdc_enTelsetStateFailed) {
      TS_TRACE(3, "switching TelsetState to unregistered\n");
      t->set_TelsetState(VQdc_enTelsetStateUnregistered);
    }
    t->event(Telset::kRead).Set();
  } else if (g_TelsetRegistered.load() && !g_TelsetTARegistered.load()) {
    TS_TRACE(3, "invalid telset:switching TelsetState to unregistered\n");
    TelsetAgentDisconnect.Reset();
    g_TelsetTARegistered = 1;
    TelsetRegistered.Set();
  }
}

void OnBusy(Telset*, int, const char* text, ReplyOutcome& out) {
  const int status = LeadingNumber(text);
  out.textId = BusyText(status);
  if (out.textId == 0) TS_TRACE(3, "GAM return status: %d\n", status);
  TelsetRegistered.Reset();
}

void OnRegistrationRefused(Telset*, int, const char*, ReplyOutcome&) { TelsetRegistered.Reset(); }

void OnServerStopped(Telset* t, int, const char*, ReplyOutcome&) {
  if (t) t->SetFlags(Telset::kFlagServerStopped);
}

void OnStopLimit(Telset* t, int, const char* text, ReplyOutcome&) {
  const int n = LeadingNumber(text);
  if (t) {
    StoppedAt(t, n, t->get_LengthField() != n, Telset::kFlagRecording, nullptr);
    t->AppendErrorText(plat::LoadText(kTextStopLimit));
    t->event(Telset::kLocationChange).Set();
    t->event(Telset::kEof).Set();
  }
}

void OnStopEof(Telset* t, int, const char* text, ReplyOutcome&) {
  const int n = LeadingNumber(text);
  TS_TRACE(3, "return state VQcl_enStopEOF: end=%d\n", n);
  if (t) {
    StoppedAt(t, n, t->get_LengthField() != n, 0, "EOF sending size change\n");
    TS_TRACE(3, "EOF sending location change\n");
    t->event(Telset::kLocationChange).Set();
    t->event(Telset::kEof).Set();
  }
}

void OnStopped(Telset* t, int, const char* text, ReplyOutcome&) {
  const int n = LeadingNumber(text);
  if (t) {
    StoppedAt(t, n, t->HasFlags(Telset::kFlagRecording), Telset::kFlagRecording, nullptr);
    t->event(Telset::kLocationChange).Set();
  }
}

void OnHangUp(Telset* t, int code, const char* text, ReplyOutcome&) {
  const int n = LeadingNumber(text);
  if (t) {
    if (n != 0 && t->HasFlags(Telset::kFlagRecording)) {
      t->set_PositionMs(n);
      t->set_LengthField(n);
      t->ClearFlags(Telset::kFlagRecording);
      t->event(Telset::kSizeChange).Set();
      plat::Sleep(kSizeChangePauseMs);
    }
    vqdc_IMAP_Telset_PostCommand(kHangUpTag);
    t->SetFlags(Telset::kFlagServerStopped);
    t->ClearFlags(Telset::kFlagMessageOpen);
    t->event(Telset::kLocationChange).Set();
  }
  const std::string hangUp = plat::LoadText(kTextHangUp);
  if (t) {
    t->set_TelsetState(VQdc_enTelsetStateUnregistered);
    t->set_LastErrorCode(code);
    t->AppendErrorText(hangUp);
  }
  TelsetAgentDisconnect.Set();
  TelsetRegistered.Reset();
  if (t) {
    t->ClearFlags(Telset::kFlagRegisterOkTa | Telset::kFlagRegistered);
    t->set_TelsetState(VQdc_enTelsetStateUnregistered);
  }
  g_TelsetRegistered = 0;
  g_TelsetTARegistered = 0;
  TelsetRegisterFailed.Set();
}

void OnFileError(Telset* t, int, const char* text, ReplyOutcome& out) {
  if (!t) return;
  const int e = LeadingNumber(text);
  out.showError = true;
  out.textId = FileErrorText(e);
  if (e == 10) t->SetFlags(Telset::kFlagMessageOpen);
  if (e == 20) t->ClearFlags(Telset::kFlagMessageOpen);
}

void OnCmdAck(Telset* t, int, const char* text, ReplyOutcome&) {
  if (!t) return;
  const int a = LeadingNumber(text);
  TS_TRACE(3, "state=%d, received ack %d\n", t->get_TelsetState(), a);
  switch (a) {
    case TELSET_CMD_OPEN:
      t->SetFlags(Telset::kFlagMessageOpen);
      t->set_TelsetState(VQdc_enTelsetStateOpened);
      break;
    case TELSET_CMD_PLAY:
      TS_TRACE(3, "switching TelsetState to play\n");
      t->set_StartTick(plat::TickCount());
      t->set_TelsetState(VQdc_enTelsetStatePlaying);
      t->event(Telset::kRead).Set();
      break;
    case TELSET_CMD_RECORD:
      TS_TRACE(3, "switching TelsetState to record\n");
      t->set_StartTick(plat::TickCount());
      t->set_TelsetState(VQdc_enTelsetStateRecording);
      t->SetFlags(Telset::kFlagRecording);
      if (t->get_LengthField() == 0) {
        t->set_LengthField(1);
        t->event(Telset::kSizeChange).Set();
      }
      t->event(Telset::kRead).Set();
      break;
    case TELSET_CMD_SKIP_PLAYING:
      TS_TRACE(3, "switching TelsetState to from skip to play\n");
      t->set_TelsetState(VQdc_enTelsetStatePlaying);
      t->event(Telset::kLocationChange).Set();
      break;
    case TELSET_CMD_CLOSE:
      t->ClearFlags(Telset::kFlagMessageOpen);
      t->set_TelsetState(VQdc_enTelsetStateClosed);
      break;
    default:
      break;
  }
}

void OnUnregistered(Telset* t, int, const char*, ReplyOutcome&) { Unregistered(t, true); }
void OnUnregisterOk(Telset* t, int, const char*, ReplyOutcome&) { Unregistered(t, false); }

void OnPostFail(Telset* t, int, const char*, ReplyOutcome& out) {
  if (!t) return;
  if (t->get_TelsetState() == VQdc_enTelsetStateOpenRequested) out.textId = kTextOpenRefused;
  t->set_TelsetState(VQdc_enTelsetStateRegistered);
}

void OnFetchStarted(Telset* t, int, const char*, ReplyOutcome&) {
  if (!t) return;
  t->FetchDone = 0;
  t->set_TelsetState(VQdc_enTelsetStateFetching);
}

void OnFetchCompleted(Telset* t, int, const char*, ReplyOutcome&) {
  if (!t) return;
  t->FetchDone = 1;
  t->set_TelsetState(VQdc_enTelsetStateStopped);
  t->FetchErrorEvent.Set();
  t->CommandDoneEvent.Set();
}

// A select or fetch the server refused: the download waiting for it ends
// with the reply's text.
void OnCommandRefused(Telset* t, int, const char*, ReplyOutcome&) {
  if (!t) return;
  t->CommandDoneEvent.Set();
  t->FetchErrorEvent.Set();
}

void OnTelsetRegister(Telset* t, int, const char*, ReplyOutcome&) {
  if (t) t->SetFlags(Telset::kFlagRegisterOk);
  g_TelsetLoaded = 1;
}

void OnAgentRegister(Telset* t, int, const char*, ReplyOutcome&) {
  if (t) t->SetFlags(Telset::kFlagRegisterOkTa);
  g_TelsetRegistered = 1;
}

void OnNotOffered(Telset* t, int code, const char* text, ReplyOutcome& out) {
  g_TelsetNotOffered = 1;
  OnServerStopped(t, code, text, out);
}

void OnBadSyntax(Telset* t, int, const char*, ReplyOutcome&) {
  if (!t) return;
  const int state = t->get_TelsetState();
  if (state == VQdc_enTelsetStateUnregistered || state == VQdc_enTelsetStateFetching) {
    t->CommandDoneEvent.Set();
    t->FetchErrorEvent.Set();
  } else {
    TS_TRACE(3, "state: %d\n", state);
  }
}

constexpr uint8_t kRefused = kShowError | kDropsRegistration;

// The server's reply codes. A code that is not here is an unknown reply.
const ReplyCode kReplyCodes[] = {
    {VQdc_enConnectSuccess, "return state VQdc_enConnectSuccess\n", kKeepState, 0, 0, OnSuccess},
    {VQdc_enPostSuccess, "return state VQdc_enPostSuccess\n", kKeepState, 0, 0, OnSuccess},
    {VQcl_enConnectBusy, "return state VQcl_enConnectBusy\n", VQdc_enTelsetStateFailed, kRefused, 0, OnBusy},
    {VQcl_enConnectNoAnswer, "return state VQcl_enConnectNoAnswer\n", VQdc_enTelsetStateFailed, kRefused, kTextNoAnswer,
     OnRegistrationRefused},
    {VQdc_enStopLimit, "return state VQdc_enStopLimit:\n", kKeepState, 0, 0, OnStopLimit},
    {VQcl_enStopEOF, nullptr, kKeepState, 0, 0, OnStopEof},
    {VQcl_enStopDTMF, "return state VQcl_enStopDTMF\n", kKeepState, 0, 0, OnStopped},
    {VQcl_enStopACK, "return state VQcl_enStopACK\n", kKeepState, 0, 0, OnStopped},
    {VQcl_enHangUp, "return state VQcl_enHangUp\n", kKeepState, 0, 0, OnHangUp},
    {VQdc_enFileError, "return state VQdc_enFileError\n", kKeepState, 0, 0, OnFileError},
    {VQcl_enSLEEError, "return state VQcl_enSLEEError\n", VQdc_enTelsetStateFailed, kRefused, kTextSleeError,
     OnServerStopped},
    {VQdc_enCmdAck, "return state VQdc_enCmdAck\n", kKeepState, 0, 0, OnCmdAck},
    {VQcl_enStatusInfo, "return state VQcl_enStatusInfo\n", kKeepState, 0, 0, nullptr},
    {VQcl_enFileClose, "return state VQcl_enFileClose\n", kKeepState, 0, 0, nullptr},
    {VQdc_enConnectBadParm, "return state VQdc_enConnectBadParm\n", VQdc_enTelsetStateFailed, kRefused, kTextBadParm,
     OnServerStopped},
    {VQdc_enConnectBadLogin, "return state VQdc_enConnectBadLogin\n", VQdc_enTelsetStateFailed, kRefused, kTextBadLogin,
     OnServerStopped},
    {VQdc_enConnectBadBCR, "return state VQdc_enConnectBadBCR\n", VQdc_enTelsetStateFailed, kRefused, kTextSleeError,
     OnServerStopped},
    {VQdc_enUnRegisterSuccess, "return state VQdc_enUnRegisterSuccess\n", kKeepState, 0, 0, OnUnregistered},
    {VQdc_enOKUnRegister, "return state VQdc_enOKUnRegister\n", kKeepState, 0, 0, OnUnregisterOk},
    {VQdc_enUnRegisterFail, "return state VQdc_enUnRegisterFail\n", kKeepState, 0, 0, nullptr},
    {VQdc_enPostFail, "return state VQdc_enPostFail\n", kKeepState, kShowError, kTextPostFail, OnPostFail},
    {VQdc_enPostBad, "return state VQdc_enPostBad\n", VQdc_enTelsetStateRegistered, kShowError, kTextPostBad, nullptr},
    {VQdc_enFetchStarted, "return state VQdc_enFetchStarted\n", kKeepState, 0, 0, OnFetchStarted},
    {VQdc_enFetchCompleted, "return state VQdc_enFetchCompleted\n", kKeepState, 0, 0, OnFetchCompleted},
    {VQdc_enTelsetRegister, "return state VQdc_enTelsetRegister\n", kKeepState, 0, 0, OnTelsetRegister},
    {VQdc_enTA_TelsetRegister, "return state VQdc_enTA_TelsetRegister\n", kKeepState, 0, 0, OnAgentRegister},
    {VQdc_enOKSelect, "return state VQdc_enOKSelect\n", kKeepState, kSignalCommandDone, 0, nullptr},
    {VQdc_enOKDelete, "return state VQdc_enOKDelete\n", kKeepState, kSignalCommandDone, 0, nullptr},
    {VQdc_enBadSyntax, "return state VQdc_enBadSyntax\n", kKeepState, 0, 0, OnBadSyntax},
    {VQdc_enSelectRefused, "return state VQdc_enSelectRefused\n", kKeepState, kShowError, kTextSelectRefused,
     OnCommandRefused},
    {VQdc_enFetchRefused, "return state VQdc_enFetchRefused\n", kKeepState, kShowError, kTextFetchRefused,
     OnCommandRefused},
    // The state moves only once the registration is dropped: a command that
    // starts meanwhile waits on the registering set and ends on the text.
    {VQdc_enNotOffered, "return state VQdc_enNotOffered\n", kKeepState, kRefused, kTextTelsetNotOffered, OnNotOffered},
};

const ReplyCode kUnknownReply = {0, "return state UNKNOWN\n", VQdc_enTelsetStateFailed, kRefused,
                                 kTextUnknownReply, nullptr};

const ReplyCode& FindReplyCode(int code) {
  for (const ReplyCode& row : kReplyCodes)
    if (row.code == code) return row;
  return kUnknownReply;
}

// The error a reply raised: its code and text go to the Telset, with what
// the failure does (`more`) in the same step, so that a command that ends on
// the text takes all of it.
void NoteReplyError(Telset* t, unsigned textId, const std::string& more) {
  const std::string errorText = textId != 0 ? plat::LoadText(textId) : std::string();
  if (t) {
    t->set_LastErrorCode(g_TelsetLastReplyCode.load());
    t->AppendErrorText(errorText + more);
    t->SetFlags(Telset::kFlagErrorText);
  }
}

// The registration ends with the failure; the text to show is returned.
// `noted`: the registration's end is in the error text already.
std::string DropRegistration(Telset* t, bool noted) {
  std::string message = plat::LoadText(kTextRegistrationDropped);
  if (t) {
    if (!noted) t->AppendErrorText(message);
    message = t->get_ErrorString();
  }
  TelsetAgentDisconnect.Set();
  TelsetRegistered.Reset();
  g_TelsetRegistered = 0;
  if (t) {
    t->ClearFlags(Telset::kFlagRegisterOkTa);
    t->Unregister();
  }
  TelsetRegisterFailed.Set();
  return message;
}

void ShowReplyError(Telset* t, int code, const std::string& message) {
  TS_TRACE(3, "async error: %s\n", message.c_str());
  plat::Sleep(kErrorPauseMs);
  bool box = false;
  if (t) {
    // A running command reports the text itself, and so does one that
    // ended meanwhile and took it: the box shows only a text still there.
    // A command that starts later and meets the same refusal is told it has
    // been shown, whichever of the two comes first.
    const std::string taken = code == VQdc_enNotOffered ? t->TakeNotOfferedForBox() : t->TakeErrorString(true);
    box = !message.empty() && !taken.empty();
  } else {
    box = !message.empty();
  }
  TS_TRACE(3, box ? "async error: shown\n" : "async error: left to the command\n");
  if (box) {
    if (t_hold != nullptr) t_hold->boxes.push_back(message);
    else AppMessageBox(message, std::string(), kErrorBoxStyle);
  }
}

}  // namespace

int VQcl_TelsetInfo2(Telset* telset, int code, const char* text, int /*reserved*/) {
  Telset* const t = telset;
  g_TelsetLastReplyCode = code;
  TS_TRACE(3, "server: VQcl_TelsetInfo2 called: %d \n", code);

  const ReplyCode& row = FindReplyCode(code);
  if (row.trace) TS_TRACE(3, "%s", row.trace);
  ReplyOutcome out;
  out.showError = (row.bits & kShowError) != 0;
  out.failure = (row.bits & kDropsRegistration) != 0;
  out.textId = row.textId;
  if (t && row.state != kKeepState) t->set_TelsetState(row.state);
  if (row.handle) row.handle(t, code, text, out);
  if (t && (row.bits & kSignalCommandDone)) t->CommandDoneEvent.Set();

  if (out.showError) NoteReplyError(t, out.textId, out.failure ? plat::LoadText(kTextRegistrationDropped) : "");
  std::string message;
  if (out.failure)
    message = DropRegistration(t, out.showError);
  else if (t) message = t->get_ErrorString();
  if (out.showError) ShowReplyError(t, code, message);
  if (t) t->event(Telset::kRead).Set();
  TelsetReplyPulse.Set();
  return 0;
}

int GetTelsetLiteralSize(const char* clientId) {
  if (clientId == nullptr) return 0;
  const Telset* t = FindTelsetObj(clientId);
  return t != nullptr ? t->LiteralSize.load() : 0;
}

int FindLastLineEnd(const char* data, int length) {
  if (data == nullptr || length < 3) return 0;
  for (int i = length - 2; i >= 0; --i)
    if (data[i] == '\r' && data[i + 1] == '\n') return i;
  return 0;
}

void TelsetReleaseReplyMutex() {
  if (t_hold != nullptr) t_hold->Release();
}

int TelsetRetakeReplyMutex() {
  if (t_hold == nullptr) return -1;
  if (t_hold->mutex) return 0;
  return t_hold->Take();
}

uint32_t SetTelsetReplyWaitForTesting(uint32_t ms) { return g_replyWaitMs.exchange(ms); }

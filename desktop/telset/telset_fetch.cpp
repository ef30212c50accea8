// The message fetch: fetch_AudioData sends the commands on the UI thread and
// waits; TelsetFetchMsg reads the literal of the fetch reply on the receiver
// thread, decodes its base64 lines into the message file and signals the
// object after every block.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/message_box.h"
#include "core/settings.h"
#include "imap/net_guard.h"
#include "platform/process_resources.h"
#include "platform/winconst.h"
#include "pumped_wait.h"
#include "telset/telset.h"
#include "telset_fetch_api.h"
#include "telset_receiver.h"
#include "telset/telset_wire.h"
#include "vqtrace.h"

#define TS_TRACE(level, ...) TraceLog(level, "Telset", __LINE__, __VA_ARGS__)

namespace {

constexpr unsigned kTextCloseOrRefreshFailed = 58158;
constexpr unsigned kTextFileNotCreated = 58174;
constexpr unsigned kTextFileNotCreatedCode = 58175;
constexpr unsigned kTextNotSent = 58176;
constexpr unsigned kTextWaitFailed = 58177;
constexpr unsigned kTextNoBlockBuffer = 58181;
constexpr unsigned kTextNotWritten = 58182;
constexpr unsigned kTextWaitOn = 58272;
constexpr unsigned kTextFetchCaption = 58273;
constexpr unsigned kTextDownloadCaption = 58223;
// The download broke off: the connection, or data that cannot be a voice
// part (a line that never ends, text that does not decode).
constexpr unsigned kTextDownloadBroken = 58292;

constexpr unsigned kBlockMax = 6600;
// A base64 line cut by a block waits here for its rest; a longer one is
// no line of a voice part.
constexpr size_t kCarryMax = 13200;
constexpr uint32_t kLongestWait = 0xfffffffe;  // below plat::INFINITE
constexpr uint32_t kChannelCheckMs = 500;

const unsigned kWaitBoxStyle = plat::MB_YESNO | plat::MB_ICONQUESTION | plat::MB_TASKMODAL | plat::MB_SETFOREGROUND;

// The three waits of a fetch.
struct WaitStep {
  const char* timedOut;
  unsigned caption;
  const char* aborted;
};
const WaitStep kWaitSteps[] = {
    {"Wait timed out - 2.\n", kTextFetchCaption, "fetch_AudioData() 1 aborted: %d %d %d\n"},
    {"Wait timed out - 3.\n", kTextFetchCaption, "fetch_AudioData() 1 aborted: %d %d %d\n"},
    {"Wait timed out - 4.\n", kTextDownloadCaption, "fetch_AudioData() aborted: %d %d %d\n"},
};
enum { kSelectWait, kFirstBlockWait, kWholeBodyWait };

uint32_t WaitMs(int rto, uint64_t perRto) {
  const uint64_t ms = uint64_t(rto) * perRto;
  return ms > kLongestWait ? kLongestWait : uint32_t(ms);
}

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whether `count` decoded bytes are all that the text holds: whole groups
// of four, each giving one byte less than its letters.
bool DecodedWhole(const char* text, size_t n, int count) {
  size_t letters = 0, pads = 0;
  for (size_t i = 0; i < n; ++i) {
    if (IsBase64Letter(text[i])) ++letters;
    else if (text[i] == '=') ++pads;
  }
  if ((letters + pads) % 4 != 0) return false;
  return size_t(count) == letters - (letters + pads) / 4;
}

bool WriteAll(int fd, const char* data, size_t n, int* error) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    if (w == 0) {
      *error = EIO;
      return false;
    }
    data += w;
    n -= size_t(w);
  }
  return true;
}

// One literal on the receiver thread.
class LiteralReader {
 public:
  LiteralReader(const char* id, int literal) : id_(id), literal_(literal), left_(literal) {}
  ~LiteralReader() { std::free(pending_); }
  LiteralReader(const LiteralReader&) = delete;
  LiteralReader& operator=(const LiteralReader&) = delete;

  int Run(char** p, char** next, int* length, int* continuation, char** buffer, int* more);

 private:
  // One block, under the object table lock.
  void Round(unsigned len, bool receivedHere, int more);
  // Adds the block's part of the literal and decodes the whole lines.
  void Consume(Telset* t, const char* data, size_t n, bool last);
  void Decode(Telset* t, const char* text, size_t n);
  // The download ends here for the file; the literal is still read.
  void Broken(Telset* t, const std::string& text);
  void ConnectionLost(int rc);

  const char* id_;
  const int literal_;
  long left_;  // literal bytes still to come
  char* block_ = nullptr;
  unsigned capacity_ = 0;
  unsigned blockLength_ = 0;
  unsigned literalEnd_ = 0;  // where the literal ends in the last block
  char* pending_ = nullptr;  // the carry and the block's part after it
  size_t pendingLength_ = 0;
  bool writing_ = true;
  bool whole_ = true;  // every line so far decoded in full and written
};

int LiteralReader::Run(char** p, char** next, int* length, int* continuation, char** buffer, int* more) {
  const unsigned firstLength = (*next != nullptr && *length > 0) ? unsigned(*length) : 0;
  capacity_ = std::max(std::min(unsigned(literal_), kBlockMax), firstLength);
  if (capacity_ == 0) capacity_ = 1;
  block_ = static_cast<char*>(std::calloc(size_t(capacity_) + 1, 1));
  *buffer = block_;  // the receiver frees it once it has handled the rest
  pending_ = static_cast<char*>(std::malloc(kCarryMax + capacity_));
  if (block_ == nullptr || pending_ == nullptr) {
    LockTelsetObjTable();
    if (Telset* t = FindTelsetObj(id_)) {
      t->SetFlags(Telset::kFlagErrorText);
      t->AppendErrorText(plat::LoadText(kTextNoBlockBuffer) + std::to_string(literal_) + "\n");
      t->FetchErrorEvent.Set();
    }
    UnlockTelsetObjTable();
    return 0;
  }

  const uint32_t start = plat::TickCount();
  TS_TRACE(3, "TelsetFetchMsg: Get %ld bytes", long(literal_));

  bool first = firstLength > 0;
  while (left_ > 0 || first) {
    unsigned received = 0;
    bool receivedHere = false;
    if (first) {
      std::memcpy(block_, *next, firstLength);
      received = firstLength;
      *next = nullptr;
      first = false;
    } else {
      // No tag is cut off literal data.
      *more = 1;
      TelsetReleaseReplyMutex();
      int got = 0;
      char tag[16] = {};
      const int rc = get_IMAP_message(block_, capacity_, &got, more, tag);
      const int w = TelsetRetakeReplyMutex();
      if (w != 0) TS_TRACE(0, "TelsetFetchMsg:Wait1 = %d\n", w);
      if (rc != 0) {
        ConnectionLost(rc);
        return 0;
      }
      received = unsigned(std::max(got, 0));
      receivedHere = true;
    }
    block_[received] = 0;
    Round(received, receivedHere, *more);
  }

  const uint32_t elapsed = plat::TickCount() - start;
  if (elapsed == 0) {
    TS_TRACE(3, "TelsetFetchMsg: Download complete. Received %ld bytes", long(literal_));
  } else {
    TS_TRACE(3, "TelsetFetchMsg: Download complete. Received %ld bytes, %.2f KB/second", long(literal_),
             double(literal_) / 1024.0 / (double(elapsed) / 1000.0));
  }

  // What follows the literal goes back to the receiver as it came: the rest
  // of the fetch reply's line is a line of no reply it knows, and the next
  // line's tag is cut by the receiver, even when this block cut the line.
  *continuation = 0;
  const unsigned restLength = blockLength_ - literalEnd_;
  if (restLength == 0) {
    *more = 0;
    *p = nullptr;
    *length = 0;
    return 1;
  }
  *p = block_ + literalEnd_;
  *length = int(restLength);
  TS_TRACE(2, "TelsetFetchMsg: skipping to message: %.*s, len=%d\n", int(std::min(restLength, 90u)), *p,
           int(restLength));
  return 1;
}

void LiteralReader::Round(unsigned len, bool receivedHere, int more) {
  LockTelsetObjTable();
  Telset* t = FindTelsetObj(id_);
  if (t != nullptr) {
    if (receivedHere) t->BytesReceived += int32_t(len);
    t->set_LastBlockTime(TelsetTimeNow());
    t->CommandDoneEvent.Set();
  } else if (writing_) {
    TS_TRACE(3, "TelsetFetchMsg: the Telset is gone, the rest of the literal is dropped\n");
    writing_ = false;
  }
  const int eol = FindLastLineEnd(block_, int(len));
  TS_TRACE(2, "TelsetFetchMsg get_IMAP_message: rc=%d, len=%d, eol=%d, msg_id=%sm str=%.*s\n", 0, int(len), eol,
           id_, int(std::min(len, 90u)), block_);

  const unsigned part = unsigned(std::min<long>(long(len), left_));
  left_ -= long(part);
  blockLength_ = len;
  literalEnd_ = part;

  if (writing_ && t->hMessageFile.load() == -1) {
    TS_TRACE(3, "TelsetFetchMsg: the message file is closed, the download is broken off\n");
    writing_ = false;
  }
  if (writing_) {
    Consume(t, block_, part, left_ == 0);
    if (writing_) t->DataWrittenEvent.Set();
  }
  if (writing_ && left_ == 0 && whole_) {
    // Errors a write held back show here, before the save counts as whole.
    const int fd = t->hMessageFile.load();
    if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
      const int error = errno;
      t->SetFlags(Telset::kFlagErrorText);
      t->AppendErrorText(plat::LoadText(kTextNotWritten) + std::to_string(error) + "\n");
      t->FetchErrorEvent.Set();
      writing_ = false;
    } else {
      t->FetchVerified = 1;
    }
  }
  if (left_ > 0 && more == 0) {
    TS_TRACE(1, "TelsetFetchMsg:%d more data expected, last 2 chars=%2x,%2x\n", int(left_),
             len >= 2 ? unsigned(uint8_t(block_[len - 2])) : 0u, len >= 1 ? unsigned(uint8_t(block_[len - 1])) : 0u);
  }
  UnlockTelsetObjTable();
}

void LiteralReader::Consume(Telset* t, const char* data, size_t n, bool last) {
  // pendingLength_ never passes kCarryMax and n never capacity_.
  std::memcpy(pending_ + pendingLength_, data, n);
  pendingLength_ += n;
  const size_t cut = last ? pendingLength_ : size_t(FindLastLineEnd(pending_, int(pendingLength_)));
  if (cut > 0) Decode(t, pending_, cut);
  if (!writing_) return;
  const size_t kept = pendingLength_ - cut;
  if (kept > kCarryMax) {
    TS_TRACE(1, "TelsetFetchMsg: a line of more than %u bytes, the download is broken off\n", unsigned(kCarryMax));
    Broken(t, plat::LoadText(kTextDownloadBroken));
    return;
  }
  std::memmove(pending_, pending_ + cut, kept);
  pendingLength_ = kept;
}

void LiteralReader::Decode(Telset* t, const char* text, size_t n) {
  TS_TRACE(3, "TelsetFetchMsg: rfc822_base64_1 in: %d, eol: %d\n", int(n), FindLastLineEnd(text, int(n)));
  int count = 0;
  char* decoded = rfc822_base64_1(text, unsigned(n), &count);
  if (decoded == nullptr || !DecodedWhole(text, n, count)) whole_ = false;
  if (decoded != nullptr && count > 0) {
    int error = 0;
    if (!WriteAll(t->hMessageFile.load(), decoded, size_t(count), &error)) {
      t->SetFlags(Telset::kFlagErrorText);
      t->AppendErrorText(plat::LoadText(kTextNotWritten) + std::to_string(error) + "\n");
      TS_TRACE(3, "TelsetFetchMsg: final WriteFile: %s\nbuffer_len=%d\n", t->get_ErrorString().c_str(), count);
      t->FetchErrorEvent.Set();
      writing_ = false;
      whole_ = false;
    }
  } else {
    TS_TRACE(3, "TelsetFetchMsg: rfc822_base64_1 left:%d, read:%d\n", int(left_), int(n));
  }
  vqdc_Base64Free(decoded);
}

void LiteralReader::Broken(Telset* t, const std::string& text) {
  t->SetFlags(Telset::kFlagErrorText);
  t->AppendErrorText(text);
  t->FetchErrorEvent.Set();
  writing_ = false;
  whole_ = false;
  pendingLength_ = 0;
}

void LiteralReader::ConnectionLost(int rc) {
  TS_TRACE(3, "TelsetFetchMsg get_IMAP_message: rc=%d\n", rc);
  TelsetAgentDisconnect.Set();
  TelsetRegistered.Reset();
  LockTelsetObjTable();
  if (Telset* t = FindTelsetObj(id_)) {
    t->SetFlags(Telset::kFlagErrorText);
    t->AppendErrorText(plat::LoadText(kTextDownloadBroken));
    t->ClearFlags(Telset::kFlagRegisterOkTa | Telset::kFlagRegistered);
    t->set_TelsetState(VQdc_enTelsetStateUnregistered);
    t->event(Telset::kRead).Set();
    t->FetchErrorEvent.Set();
  }
  UnlockTelsetObjTable();
  g_TelsetRegistered = 0;
  g_TelsetTARegistered = 0;
  TelsetRegisterFailed.Set();
}

}  // namespace

int TelsetFetchMsg(const char* id, char** p, char** next, int* length, int* code, int* continuation,
                   char** buffer, int* more) {
  VQcl_TelsetInfo2(FindTelsetObj(id), *code, *p, 0);
  LockTelsetObjTable();
  if (Telset* t = FindTelsetObj(id)) t->FetchVerified = 0;
  UnlockTelsetObjTable();
  // The parser took only a size the guard allows.
  const int literal = std::max(GetTelsetLiteralSize(id), 0);
  LiteralReader reader(id, literal);
  return reader.Run(p, next, length, continuation, buffer, more);
}

int Telset::EndFetch(int result) {
  CloseMessageFile();
  ClearFlags(kFlagInCommand);
  FetchErrorEvent.Set();
  return result;
}

int Telset::FetchFailed(const char* trace, unsigned textId) {
  TS_TRACE(3, "%s", trace);
  SetFlags(kFlagErrorText);
  AppendErrorText(plat::LoadText(textId));
  return EndFetch(0);
}

bool Telset::FetchWait(const plat::Event& event, uint32_t timeoutMs, int step, int stamp, int* result) {
  const WaitStep& s = kWaitSteps[step];
  for (;;) {
    // In slices: a channel that goes down mid-wait signals nothing to this
    // object, and the wait must not sit out its whole time for it.
    const uint32_t start = plat::TickCount();
    int r;
    for (;;) {
      const uint32_t elapsed = std::min(uint32_t(plat::TickCount() - start), timeoutMs);
      r = PumpedWait(event, std::min(timeoutMs - elapsed, kChannelCheckMs));
      if (r != PUMPED_WAIT_TIMEOUT || uint32_t(plat::TickCount() - start) >= timeoutMs) break;
      // What ends a wait that was cut short ends this one too, at once.
      if (g_TelsetAbortStamp.load() != stamp || HasFlags(kFlagStopRequested | kFlagErrorText)) {
        r = PUMPED_WAIT_ABORTED;
        break;
      }
      const bool channelGone = vqdc_IMAP_Telset_IsConnected() == 0 ||
                               plat::WaitOne(TelsetRPCInterfaceStopped, 0) == plat::WaitStatus::kSignaled;
      if (channelGone && plat::WaitOne(event, 0) != plat::WaitStatus::kSignaled) {
        TS_TRACE(3, "fetch_AudioData() the channel is down\n");
        SetFlags(kFlagErrorText);
        AppendErrorText(plat::LoadText(kTextDownloadBroken));
        *result = EndFetch(0);
        return false;
      }
    }
    if (r == PUMPED_WAIT_SIGNALED) return true;
    if (r == PUMPED_WAIT_FAILED) {
      const int error = errno;
      SetFlags(kFlagErrorText);
      if (step == kFirstBlockWait) {
        {
          std::lock_guard<std::mutex> lock(errorMutex_);
          errorText_ = plat::LoadText(kTextWaitFailed);
        }
        TS_TRACE(3, "Wait failed. %ld\n", long(error));
      } else {
        AppendErrorText(plat::LoadText(kTextWaitFailed));
        TS_TRACE(3, "Wait failed.\n");
      }
      *result = EndFetch(0);
      return false;
    }
    if (r == PUMPED_WAIT_TIMEOUT) {
      TS_TRACE(3, "%s", s.timedOut);
      if (AppMessageBox(kTextWaitOn, s.caption, kWaitBoxStyle) != plat::IDYES) {
        *result = EndFetch(1);
        return false;
      }
    }
    const bool stampChanged = g_TelsetAbortStamp.load() != stamp;
    if (stampChanged || HasFlags(kFlagStopRequested | kFlagErrorText)) {
      TS_TRACE(3, s.aborted, stampChanged ? 1 : 0, HasFlags(kFlagStopRequested) ? -1 : 0,
               HasFlags(kFlagErrorText) ? -1 : 0);
      *result = EndFetch(stampChanged ? 1 : HasFlags(kFlagErrorText) ? 0 : 1);
      return false;
    }
  }
}

bool Telset::CreateMessageFile(const std::string& path) {
  // A file an earlier fetch left open is done with.
  CloseMessageFile();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextFileNotCreated) + path + plat::LoadText(kTextFileNotCreatedCode) +
                    std::to_string(error) + "\n");
    ClearFlags(kFlagInCommand);
    FetchErrorEvent.Set();
    return false;
  }
  LockTelsetObjTable();
  hMessageFile = fd;
  UnlockTelsetObjTable();
  return true;
}

bool Telset::CloseAndRefresh(int stamp, int* result) {
  if (Close() == 0) {
    TS_TRACE(3, "PostCommands close failed\n");
    ClearFlags(kFlagInCommand);
    CloseMessageFile();
    const bool stampChanged = g_TelsetAbortStamp.load() != stamp;
    if (!stampChanged && !HasFlags(kFlagStopRequested | kFlagErrorText | kFlagRegisterRefused)) {
      SetFlags(kFlagErrorText);
      AppendErrorText(plat::LoadText(kTextCloseOrRefreshFailed));
      FetchErrorEvent.Set();
      *result = 0;
      return false;
    }
    TS_TRACE(3, "fetch_AudioData() 0 aborted: %d %d %d\n", stampChanged ? 1 : 0,
             HasFlags(kFlagStopRequested) ? -1 : 0, HasFlags(kFlagErrorText) ? -1 : 0);
    FetchErrorEvent.Set();
    *result = stampChanged ? 1 : HasFlags(kFlagErrorText) ? 0 : 1;
    return false;
  }
  // Close is a command of its own and ends by leaving the command.
  SetFlags(kFlagInCommand);
  const TelsetCommand refresh = vqdc_MakeTelsetCommand(TELSET_CMD_REFRESH);
  if (vqdc_IMAP_Telset_PostCmds(&refresh, 1, clientId_) != 0) {
    *result = FetchFailed("PostCommands refresh failed\n", kTextCloseOrRefreshFailed);
    return false;
  }
  return true;
}

int Telset::fetch_AudioData(const std::string& path, int newRecording) {
  const int rto = std::max(ReadSettingInt(settings::kRegisterTimeOut), 0);
  SetFlags(kFlagInCommand);
  const int stamp = g_TelsetAbortStamp.load();
  FetchVerified = 0;
  FetchRefused = 0;

  if (!CreateMessageFile(path)) return 0;

  FetchErrorEvent.Reset();
  CommandDoneEvent.Reset();
  LiteralSize = 0;
  TS_TRACE(3, "Posting close and refresh commands\n");

  int result = 0;
  if (newRecording && !CloseAndRefresh(stamp, &result)) return result;

  if (vqdc_IMAP_Telset_Select(clientId_) != 0) return FetchFailed("vqdc_IMAP_Telset_Select failed\n", kTextNotSent);
  TS_TRACE(3, "waiting for select to return\n");
  // A select answers at once; a server that does not is asked about within
  // the session's time-out.
  if (!FetchWait(CommandDoneEvent, uint32_t(imapnet::SessionTimeoutMs()), kSelectWait, stamp, &result)) return result;

  CommandDoneEvent.Reset();
  // Counted from before the command goes out, so that no early block of
  // the answer is missed.
  set_FetchStartTime(TelsetTimeNow());
  BytesReceived = 0;
  if (vqdc_IMAP_Telset_Fetch(clientId_, newRecording) != 0)
    return FetchFailed("vqdc_IMAP_Telset_Fetch failed\n", kTextNotSent);

  if (!FetchWait(CommandDoneEvent, WaitMs(rto, 60000), kFirstBlockWait, stamp, &result)) return result;
  // An answer whose literal the receiver refused brings no voice: the
  // download has failed, whatever comes after it (the receiver gave the
  // reason).
  if (FetchRefused.load() == 1) {
    TS_TRACE(3, "fetch_AudioData() the literal was refused\n");
    return EndFetch(0);
  }

  FetchSpeed = int32_t(CalcSpeed(BytesReceived.load(), get_LastBlockTime(), get_FetchStartTime(), 1));
  TS_TRACE(2, "TelsetFetchMsg fetch speed: %ld\n", long(FetchSpeed.load()));

  if (newRecording) {
    uint32_t timeoutMs = WaitMs(rto, 300000);
    const int32_t speed = FetchSpeed.load();
    if (speed > 0) {
      const uint64_t size = header_.get_DataSize();
      const uint64_t ms = size > UINT64_MAX / 1000 ? UINT64_MAX / uint64_t(speed) : size * 1000 / uint64_t(speed);
      timeoutMs = std::max(ms > kLongestWait ? kLongestWait : uint32_t(ms), WaitMs(rto, 600000));
    }
    if (!FetchWait(FetchErrorEvent, timeoutMs, kWholeBodyWait, stamp, &result)) return result;
    // The fetch has ended; only a whole literal in the file is a saved message.
    if (FetchVerified.load() != 1) {
      TS_TRACE(3, "fetch_AudioData() the download is not whole\n");
      if (!HasFlags(kFlagErrorText)) {
        SetFlags(kFlagErrorText);
        AppendErrorText(plat::LoadText(kTextDownloadBroken));
      }
      return EndFetch(0);
    }
  }

  CommandDoneEvent.Reset();
  event(kRead).Set();
  ClearFlags(kFlagInCommand);
  return 1;
}

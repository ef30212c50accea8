// One session of the desktop player with the user's telephone set, and the
// state that every such session, the channel's receiver thread and the play
// threads share: six process-wide events, the reply mutex, the table that
// maps a command tag to its Telset, the abort stamp and the registration
// flags that outlive a single session.
//
// Threads: the UI thread makes, drives and destroys a Telset; the receiver
// thread and the object's play thread write its flag word, state, position,
// length and start tick at any time. Those fields are atomics, so every
// reader sees whole values and no read-modify-write of the flag word is
// lost; the error text has a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "multimedia_header.h"
#include "platform/sync.h"

// A moment as seconds and milliseconds of the wall clock.
struct TelsetTimeb {
  int64_t time = 0;
  uint16_t millitm = 0;
};
TelsetTimeb TelsetTimeNow();

// Values of the TelsetState field. 7, 8, 11, 13 and 17 are never set.
enum TelsetState : int32_t {
  VQdc_enTelsetStateRegistering = 1,
  VQdc_enTelsetStateRegistered = 2,
  VQdc_enTelsetStateFailed = 3,
  VQdc_enTelsetStateUnregistered = 4,
  VQdc_enTelsetStatePlaying = 5,
  VQdc_enTelsetStatePlayRequested = 6,
  VQdc_enTelsetStateStopped = 9,
  VQdc_enTelsetStateStopRequested = 10,
  VQdc_enTelsetStateSkippingBack = 12,
  VQdc_enTelsetStateSkippingForward = 14,
  VQdc_enTelsetStateRecording = 15,
  VQdc_enTelsetStateRecordRequested = 16,
  VQdc_enTelsetStateFetching = 18,
  VQdc_enTelsetStateOpened = 19,
  VQdc_enTelsetStateOpenRequested = 20,
  VQdc_enTelsetStateClosed = 21,
  VQdc_enTelsetStateCloseRequested = 22,
};

class Telset {
 public:
  // Flag word bits (no others are ever set).
  static constexpr uint32_t kFlagInitialised = 0x1;
  static constexpr uint32_t kFlagStopRequested = 0x2;
  static constexpr uint32_t kFlagRecordStarted = 0x4;
  static constexpr uint32_t kFlagServerStopped = 0x8;
  static constexpr uint32_t kFlagErrorText = 0x10;
  static constexpr uint32_t kFlagRegisterRefused = 0x20;
  static constexpr uint32_t kFlagRegisterOk = 0x40;        // mirrors g_TelsetLoaded
  static constexpr uint32_t kFlagRegisterOkTa = 0x80;      // mirrors g_TelsetRegistered
  static constexpr uint32_t kFlagRegistered = 0x100;       // mirrors g_TelsetTARegistered
  static constexpr uint32_t kFlagRecordStartedMark = 0x400;  // set with 0x4, read by nothing
  static constexpr uint32_t kFlagMessageOpen = 0x800;
  static constexpr uint32_t kFlagRecording = 0x1000;
  static constexpr uint32_t kFlagInCommand = 0x2000;

  // The player's named events that the object opens under the prefix.
  enum EventIndex { kShutdown, kAppShutdown, kLocationChange, kSizeChange, kEof, kRead, kReadEof, kCloseFile, kEventCount };
  static const char* EventSuffix(EventIndex i);

  Telset(const std::string& dialedNumber, const std::string& messageFile, std::string eventPrefix);
  virtual ~Telset();
  Telset(const Telset&) = delete;
  Telset& operator=(const Telset&) = delete;

  std::string get_ErrorString();
  // Empties the error text and clears kFlagErrorText.
  void Reset();
  // The error text, emptied as Reset does, in one step: of a command that
  // reports it and the dispatcher that shows it in a box, one alone takes
  // it. With outsideCommand, nothing is taken while a command runs.
  std::string TakeErrorString(bool outsideCommand = false);
  // As TakeErrorString(true), for the dispatcher's own box of the server's
  // answer that it lacks the telephone set: a text taken here has told that
  // refusal, and the register that next meets it adds no text of its own.
  std::string TakeNotOfferedForBox();
  // Adds a failure's text after those already there.
  void AppendErrorText(const std::string& text);

  std::string get_MessageFile() const { return messageFile_; }
  void set_MessageFile(std::string path) { messageFile_ = std::move(path); }
  std::string get_Mailbox() const { return mailbox_; }
  void set_Mailbox(std::string mailbox) { mailbox_ = std::move(mailbox); }
  const std::string& get_DialedNumber() const { return dialedNumber_; }

  // The length field as stored: 0 when not known.
  int get_LengthField() const { return length_.load(); }
  void set_LengthField(int ms) { length_.store(ms); }
  // The length field, or the header's data size at 2340 bytes a second.
  unsigned get_MessageLength() const;

  int get_TelsetState() const { return state_.load(); }
  void set_TelsetState(int state) { state_.store(state); }

  uint32_t get_Flags() const { return flags_.load(); }
  bool HasFlags(uint32_t bits) const { return (flags_.load() & bits) != 0; }
  void SetFlags(uint32_t bits) { flags_.fetch_or(bits); }
  void ClearFlags(uint32_t bits) { flags_.fetch_and(~bits); }

  int get_PositionMs() const { return position_.load(); }
  void set_PositionMs(int ms) { position_.store(ms); }
  uint32_t get_StartTick() const { return startTick_.load(); }
  void set_StartTick(uint32_t tick) { startTick_.store(tick); }
  int get_LastErrorCode() const { return lastErrorCode_.load(); }
  void set_LastErrorCode(int code) { lastErrorCode_.store(code); }

  // Read and written under the object table lock (the receiver stamps the
  // last block while the UI thread measures the speed).
  TelsetTimeb get_FetchStartTime() const;
  void set_FetchStartTime(TelsetTimeb t);
  TelsetTimeb get_LastBlockTime() const;
  void set_LastBlockTime(TelsetTimeb t);

  // Entry index in the object table; 10 until the entry is made.
  int get_Slot() const { return slot_; }
  // The tag this object's commands carry: the client id its table entry got.
  // It stays the object's own even when a full table hands the entry on.
  const char* get_ClientId() const { return clientId_; }

  const plat::Event& event(EventIndex i) const { return playerEvents_[i]; }
  MultimediaHeader& multimediaHeader() { return header_; }
  const MultimediaHeader& multimediaHeader() const { return header_; }

  // Closes the message file, under the object table lock so that the
  // receiver never writes to a descriptor that is being closed.
  void CloseMessageFile();

  // The telephone-set channel, one per process (telset_channel.cpp; UI
  // thread). Start: 1 when the channel is logged on and the receiver runs,
  // else 0 with the error text set. Stop: closes the channel and waits for
  // the receiver (quick 1: short waits, the socket aborted); always 1.
  int start_TelsetInterface();
  int stop_TelsetInterface(int quick);
  // 1 when the channel is up on this object's server and mailbox and the
  // receiver has not stopped; 0 for every doubt.
  int IsTelsetInterfaceLoaded();
  // Short tests of what the receiver has signalled, made before a command
  // is sent.
  int IsTelephonyAgentActive();
  int CheckRegistered();
  int CheckRegisterFailed();
  int IsShuttingDown();
  int IsPlaybackOnly();

  // Set-up and call control (telset_control.cpp; UI thread). Init: 1 ready,
  // 0 failed with the error text set. Open: *aborted 1 when its wait was cut
  // short from outside.
  int Init();
  int Register();
  int Unregister();
  int Open(int* aborted);
  int Close();
  int CloseOther(int uid, int part);
  int StartPlayThread();
  // Around the play thread (telset_play.cpp): 1 when no play thread runs;
  // 1 when a server reply was handled within 50 ms.
  int IsPlayComplete();
  int IsReadyForCommand();

  // Transport (telset_transport.cpp; UI thread): 1 done, 0 failed (the
  // error text says why when one is set), -1 the wait was aborted.
  int Play();
  int Record();
  int Stop();
  int Back();
  int Forward();
  int Begin();
  int End();
  int set_Location(long ms);
  long get_Location();
  // skippingState (when not 0) becomes the state as the command is sent.
  int Skip(int offsetMs, int skippingState = 0);
  int Pause();
  int EndPause();
  std::string print_AsyncState();

  // Message fetch (telset_fetch.cpp): fetches the current voice part into
  // `path`. newRecording 1: the recording just made, whole body; 0: returns
  // after the first block while the rest streams in.
  int fetch_AudioData(const std::string& path, int newRecording);

  // The message this object handles: UID and body part of a stored message,
  // read from its reference by Init.
  int get_Uid() const { return uid_.load(); }
  int get_BodyPart() const { return bodyPart_.load(); }
  void set_Message(int uid, int part) {
    uid_.store(uid);
    bodyPart_.store(part);
  }

  // Named fields that the dialog, the receiver, the fetch and the play
  // thread use directly.
  std::atomic<int32_t> LiteralSize{0};  // the fetch reply's "{n}"
  const plat::Event DataWrittenEvent;    // auto-reset: a fetched block is in the file
  const plat::Event FetchErrorEvent;     // manual-reset: the fetch has ended
  std::atomic<int32_t> FetchSpeed{0};    // bytes a second on the first block
  std::atomic<int> hMessageFile{-1};     // descriptor of the message file; -1 when none
  const plat::Event ReadyEvent;          // auto-reset: a server reply was handled
  const plat::Event StopPlayEvent;       // auto-reset: ends the play thread
  const plat::Event CommandDoneEvent;    // manual-reset: select, delete, fetch answered
  std::atomic<int32_t> BytesReceived{0};
  std::atomic<int32_t> RecordedOnServer{0};  // a recording made here is on the server
  std::atomic<int32_t> NewRecording{0};      // the message file is a new recording
  std::atomic<int32_t> FetchDone{1};         // 0 while a fetch runs
  // 1 once the whole literal of the last fetch was decoded into the file
  // without a write error; reset when a fetch starts.
  std::atomic<int32_t> FetchVerified{0};
  // 1 once the receiver refused the last fetch's literal (set before the
  // fetch's waits end); reset when a fetch starts.
  std::atomic<int32_t> FetchRefused{0};
  // The server's UID and part of the recording made on this object (0 until
  // the server names them); the only message its destructor may delete.
  std::atomic<int32_t> RecordedUid{0};
  std::atomic<int32_t> RecordedPart{0};
  // A save of the new recording was tried and did not verify: the server's
  // copy is then the only one and must stay.
  std::atomic<int32_t> SaveFailed{0};

 private:
  friend int AddTelsetObjInfo(Telset* t);

  // Register's answer on a server that has said it lacks the telephone set:
  // 0, the set released and its text given.
  int NotOffered();

  // Private helpers of the message fetch.
  // The message file made afresh; false (error text set, command left)
  // when it cannot be.
  bool CreateMessageFile(const std::string& path);
  // A new recording is closed and the mailbox refreshed before its fetch:
  // false when the fetch ends there with *result.
  bool CloseAndRefresh(int stamp, int* result);
  // Ends the fetch: file closed, command left, FetchErrorEvent set.
  int EndFetch(int result);
  // A command of the fetch that failed: traced, its text added; 0.
  int FetchFailed(const char* trace, unsigned textId);
  // One of the fetch's waits (select, first block, whole body) with the
  // question box on a time-out: true to go on, false when the fetch ends
  // with *result.
  bool FetchWait(const plat::Event& event, uint32_t timeoutMs, int step, int stamp, int* result);

  void WaitForDeleteAcknowledged(int rto, int stamp);

  std::string dialedNumber_;
  plat::Event playerEvents_[kEventCount];
  TelsetTimeb fetchStartTime_;
  TelsetTimeb lastBlockTime_;
  std::atomic<uint32_t> flags_{0};
  std::atomic<int32_t> position_{0};  // ms
  std::atomic<int32_t> length_{0};    // ms; 0: taken from the header
  std::atomic<uint32_t> startTick_{0};
  std::atomic<int32_t> state_{VQdc_enTelsetStateUnregistered};
  plat::Thread receiverThread_;
  plat::Thread playThread_;
  std::string messageFile_;
  std::mutex errorMutex_;
  std::string errorText_;
  bool notOfferedTold_ = false;  // under errorMutex_
  std::string mailbox_;
  std::atomic<int32_t> uid_{0};
  std::atomic<int32_t> bodyPart_{0};
  MultimediaHeader header_;
  std::atomic<int32_t> lastErrorCode_{0};
  int slot_ = 10;
  char clientId_[10] = {};

  // Private helpers of the call control, the play thread and the transport.

  // Marks a command as running for as long as it lasts. A command that
  // another one calls (Open inside Play, Stop inside End) leaves the mark to
  // its caller, so the dispatcher keeps holding errors back until the
  // outermost command is done.
  class CommandScope {
   public:
    explicit CommandScope(Telset& t)
        : t_(t), outer_((t.flags_.fetch_or(kFlagInCommand) & kFlagInCommand) == 0) {}
    ~CommandScope() {
      if (outer_) t_.ClearFlags(kFlagInCommand);
    }
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

   private:
    Telset& t_;
    const bool outer_;
  };

  // Init's two sources of the optional header: one built for a new
  // recording, or the stored message's reference file. 0 with the error
  // text set when neither gives one.
  int BuildNewRecordingHeader();
  int ReadStoredReference();
  // The reply-timed wait of Close and CloseOther until the message of the
  // object in table entry `slot` is no longer open; their result.
  int WaitForClose(const Telset* target, unsigned slot, int rto, int stamp);
  // The registration wait of Play, Record and the skips: kRegistrationDone
  // when the set is registered, else the command's result.
  static constexpr int kRegistrationDone = 2;
  int WaitForRegistration(const char* command, int rto, int stamp);
  // Back, Forward, Begin and End.
  enum class SkipTo { kBack, kForward, kBegin, kEnd };
  int SkipCommand(SkipTo to);
};

// Process-wide events, manual-reset, not set at start; they live as long as
// the process.
extern const plat::Event TelsetRPCInterfaceLoaded;   // the channel is up
extern const plat::Event TelsetRPCInterfaceStopped;  // the receiver has ended
extern const plat::Event TelsetAgentDisconnect;      // the agent dropped the call
extern const plat::Event TelsetRegistered;           // the set is registered
extern const plat::Event TelsetRegisterFailed;       // refused, or connection lost
extern const plat::Event TelsetReplyPulse;           // a server reply was handled

// The reply mutex: made by a constructor when there is none, held by the
// receiver around each receive, closed by the receiver as it ends. Empty
// handle while there is none; a copy keeps the mutex alive for its holder.
plat::Mutex GetTelsetReplyMutex();
// The reply mutex, made (not owned) when there is none: a receiver of a
// channel started again after an earlier receiver closed it.
plat::Mutex EnsureTelsetReplyMutex();
void CloseTelsetReplyMutex();

// Set by a new telephone player, cleared by its destructor; a wait that sees
// it change ends.
extern std::atomic<int32_t> g_TelsetAbortStamp;
// Registration progress of the process (bits 0x40, 0x80, 0x100 of every new
// Telset start from them).
extern std::atomic<int32_t> g_TelsetLoaded;
extern std::atomic<int32_t> g_TelsetRegistered;
extern std::atomic<int32_t> g_TelsetTARegistered;
// 1 once the server of the channel's login has answered a telephone-set
// command as one it does not know: no register goes out again until a new
// login of the channel.
extern std::atomic<int32_t> g_TelsetNotOffered;

// The object table: an entry per live Telset, found by its client id
// ("%c%08x": 'A' + entry index, the tick count when the entry was made).
constexpr unsigned kTelsetObjCount = 10;
constexpr unsigned kTelsetClientIdSize = 10;  // nine characters and a NUL

struct TelsetObjInfo {
  Telset* telset;  // null: free
  char clientId[kTelsetClientIdSize];
  uint32_t reserved;
};

// The entry given to `t`: the first free one, else (the table is full) the
// next in round-robin order, whose earlier object is no longer found.
int AddTelsetObjInfo(Telset* t);
// The object whose entry matches the whole id (nine characters), else null.
Telset* FindTelsetObj(const char* id);
// Null for a slot above 9.
Telset* GetTelsetObj(unsigned slot);
const char* GetTelsetObjId(unsigned slot);
// Frees the entry when it still holds `owner`; an entry that a full table
// has handed to another object stays that object's. The client id stays.
void DeleteTelsetObjInfo(int slot, const Telset* owner);
void LockTelsetObjTable();
void UnlockTelsetObjTable();

// The play thread of one Telset (telset_play.cpp): advances the position
// while the server plays or records and turns the channel's process-wide
// signals into the object's. Always 0.
uint32_t TelsetPlayProc(void* telset);

// Bytes per second of `bytes` received between start and end, with the time
// stretched by 1.35; 0 when no time passed.
long CalcSpeed(long bytes, TelsetTimeb end, TelsetTimeb start, int id);

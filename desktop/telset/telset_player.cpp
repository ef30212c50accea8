/*
 * Drives a telephone set as an audio player: play, record, stop and seek calls go to the Telset
 * member, and its answers become the player's state, error and status text. Button tests look up
 * the Telset's state in a table and ask the player's own state only where the table leaves it
 * open. Positions and sizes are converted between the Telset's milliseconds and the caller's
 * bytes. A process-wide abort stamp, renewed by each new player, lets a command that was waiting
 * see that it has been superseded and end without reporting an error. Init must succeed before
 * Play, Record or Stop.
 */
#include "telset/telset_player.h"

#include <unistd.h>

#include <cstdio>

#include "platform/filestore.h"
#include "platform/process_resources.h"
#include "platform/sync.h"
#include "vqtrace.h"

#define TP_TRACE(level, ...) TraceLog(level, "TelsetPlayer", __LINE__, __VA_ARGS__)

namespace {

constexpr unsigned kTextNotPrepared = 58190;   // Play, Record or Stop before Init
constexpr unsigned kTextPlayFromStop = 58191;  // Play from the stopped state
constexpr unsigned kTextSaveFailed = 58187;

std::string Text(unsigned id) { return plat::LoadText(id); }

// What a button test answers in one TelsetState.
enum Answer : char { kNo, kYes, kByPlayer };

// The rows of kButtons are filled by position, so a change of this field order must be made in
// every row.
struct ButtonRow {
  Answer play, record, stop, begin;
};

// Indexed by TelsetState; states past the end (and 0) follow the player.
const ButtonRow kButtons[] = {
    {kByPlayer, kByPlayer, kByPlayer, kByPlayer},  // 0
    {kNo, kNo, kNo, kNo},                          // 1 registering
    {kYes, kYes, kByPlayer, kYes},                 // 2 registered
    {kNo, kNo, kNo, kNo},                          // 3 failed
    {kYes, kYes, kNo, kYes},                       // 4 unregistered
    {kNo, kNo, kYes, kYes},                        // 5 playing
    {kNo, kNo, kNo, kNo},                          // 6 play requested
    {kYes, kYes, kByPlayer, kYes},                 // 7
    {kByPlayer, kByPlayer, kByPlayer, kByPlayer},  // 8
    {kYes, kYes, kNo, kYes},                       // 9 stopped
    {kNo, kNo, kNo, kNo},                          // 10 stop requested
    {kByPlayer, kByPlayer, kByPlayer, kNo},        // 11
    {kByPlayer, kByPlayer, kByPlayer, kNo},        // 12 skipping back
    {kByPlayer, kByPlayer, kByPlayer, kNo},        // 13
    {kByPlayer, kByPlayer, kByPlayer, kNo},        // 14 skipping forward
    {kNo, kNo, kYes, kNo},                         // 15 recording
    {kNo, kNo, kNo, kNo},                          // 16 record requested
    {kYes, kYes, kByPlayer, kYes},                 // 17
    {kNo, kNo, kNo, kNo},                          // 18 fetching
    {kByPlayer, kByPlayer, kByPlayer, kByPlayer},  // 19 opened
    {kNo, kNo, kNo, kNo},                          // 20 open requested
};

// The table has 21 rows, so state 20 is the last with a row of its own; 21, 0 and negative values
// get row 0, where the player's state decides.
const ButtonRow& Buttons(int state) {
  const int rows = int(sizeof kButtons / sizeof kButtons[0]);
  return state > 0 && state < rows ? kButtons[state] : kButtons[0];
}

// kYes and kNo override the player; byPlayer counts only for kByPlayer.
int Resolve(Answer a, bool byPlayer) { return a == kByPlayer ? (byPlayer ? 1 : 0) : a == kYes ? 1 : 0; }

// The status line's text number for a TelsetState; 0 for an empty line.
unsigned StatusTextId(int state) {
  switch (state) {
    case VQdc_enTelsetStateRegistering: return 9;
    case VQdc_enTelsetStateRegistered: return 10;
    case VQdc_enTelsetStateFailed: return 11;
    case VQdc_enTelsetStateUnregistered: return 12;
    case VQdc_enTelsetStatePlaying: return 6;
    case VQdc_enTelsetStatePlayRequested: return 58163;
    case VQdc_enTelsetStateStopped: return 7;
    case VQdc_enTelsetStateStopRequested: return 58167;
    case VQdc_enTelsetStateRecording: return 8;
    case VQdc_enTelsetStateRecordRequested: return 58173;
    case 17: return 58222;
    case VQdc_enTelsetStateFetching: return 58223;
    case VQdc_enTelsetStateOpened: return 58265;
    case VQdc_enTelsetStateOpenRequested: return 58264;
    case VQdc_enTelsetStateClosed: return 58267;
    case VQdc_enTelsetStateCloseRequested: return 58266;
    default: return 0;
  }
}

}  // namespace

TelsetPlayer::TelsetPlayer(const std::string& dn, const PLQFILEINFO& msgSharedFile, const std::string& prefix)
    : AudioPlayer(prefix), telset_(dn, msgSharedFile, prefix) {
  TP_TRACE(3, "TelsetPlayer::TelsetPlayer(  const  CString&  _dn,  const  PLQFILEINFO&  _MsgSharedFile)\n");
  SetState(VQdc_enPlayerReleased);
  // Changes the stamp that a command of an older player read at its start, so that its failure is
  // recognised as superseded.
  g_TelsetAbortStamp.store(int32_t(plat::TickCount()));
}

TelsetPlayer::~TelsetPlayer() {
  TP_TRACE(3, "TelsetPlayer::~TelsetPlayer()\n");
  g_TelsetAbortStamp.store(0);
  TP_TRACE(3, "~TelsetPlayer exiting: %d\n", 0);
}

// The error flag is set even if the Telset has no text to hand over.
void TelsetPlayer::TakeOverError() {
  SetFlags(kFlagError);
  SetError(telset_.TakeErrorString());
}

// Answers 0 in both cases; the stamp decides only whether state and error change. The caller must
// have read `stamp` before it called the Telset, or a player created during the wait would go
// unnoticed.
int TelsetPlayer::CommandFailed(int stamp, const char* trace) {
  // A newer player ended the wait: the failure is not this player's to report.
  if (g_TelsetAbortStamp.load() != stamp) return 0;
  SetState(VQdc_enPlayerStopped);
  TakeOverError();
  TP_TRACE(3, "%s", trace);
  return 0;
}

int TelsetPlayer::Init() {
  TP_TRACE(3, "BOOL  TelsetPlayer::Init()\n");
  // Set before the attempt, so that a failed Init leaves the player released and Play, Record and
  // Stop refuse to run.
  SetState(VQdc_enPlayerReleased);
  if (!telset_.Init()) {
    TakeOverError();
    return 0;
  }
  SetState(VQdc_enPlayerPreparing);
  return 1;
}

// Passes a Telset answer of -1 on as it is, with the player still in the playing state and no
// error added; 0 goes through CommandFailed, which puts the state back to stopped.
int TelsetPlayer::Play() {
  TP_TRACE(3, "BOOL  TelsetPlayer::Play()\n");
  const int stamp = g_TelsetAbortStamp.load();
  const AudioPlayerState s = get_State();
  if (s == VQdc_enPlayerReleased) {
    SetFlags(kFlagError);
    SetError(Text(kTextNotPrepared));
    return 0;
  }
  if (s == VQdc_enPlayerStopped) {
    // Playing goes on; the text stays until the error is cleared.
    SetFlags(kFlagError);
    SetError(Text(kTextPlayFromStop));
  }
  SetState(VQdc_enPlayerPlaying);
  const int r = telset_.Play();
  if (r == -1) return -1;
  if (r == 0) return CommandFailed(stamp, "Play returned false\n");
  return 1;
}

// Treats the Telset's three answers as Play does. Before Init it also resets the Telset, and
// starting from the stopped state raises no text here.
int TelsetPlayer::Record() {
  TP_TRACE(3, "BOOL  TelsetPlayer::Record()\n");
  const int stamp = g_TelsetAbortStamp.load();
  if (get_State() == VQdc_enPlayerReleased) {
    SetFlags(kFlagError);
    SetError(Text(kTextNotPrepared));
    telset_.Reset();
    return 0;
  }
  SetState(VQdc_enPlayerRecording);
  const int r = telset_.Record();
  if (r == -1) return -1;
  if (r == 0) return CommandFailed(stamp, "Record returned false\n");
  return 1;
}

// Leaves the player's state and the Telset untouched.
int TelsetPlayer::Release() {
  TP_TRACE(3, "BOOL  TelsetPlayer::Release()\n");
  return 1;
}

// The player counts as stopped at once, and the Telset's answer is ignored: once Init has
// succeeded this returns 1.
int TelsetPlayer::Stop() {
  TP_TRACE(3, "BOOL  TelsetPlayer::Stop()\n");
  if (get_State() == VQdc_enPlayerReleased) {
    SetFlags(kFlagError);
    SetError(Text(kTextNotPrepared));
    telset_.Reset();
    return 0;
  }
  SetState(VQdc_enPlayerStopped);
  telset_.Stop();
  return 1;
}

// Play without the check for Init, the change to the playing state and the stamp: a 0 from the
// Telset is reported even if a newer player exists.
int TelsetPlayer::PlayAudio() {
  TP_TRACE(3, "BOOL  TelsetPlayer::PlayAudio()\n");
  const int r = telset_.Play();
  if (r == -1) return -1;
  if (r == 0) {
    SetState(VQdc_enPlayerStopped);
    TakeOverError();
    return 0;
  }
  return 1;
}

// The end position is ignored, yet the call reports success.
int TelsetPlayer::set_EndPos(long /*position*/) {
  TP_TRACE(3, "BOOL  TelsetPlayer::set_EndPos(  long  _pos)\n");
  return 1;
}

// The unit is ignored here and in Forward; the Telset chooses the step.
int TelsetPlayer::Back(int /*unit*/) {
  TP_TRACE(3, "BOOL  TelsetPlayer::Back(  int  _unit)\n");
  return telset_.Back();
}

int TelsetPlayer::Forward(int /*unit*/) {
  TP_TRACE(3, "BOOL  TelsetPlayer::Forward(  int  _unit)\n");
  return telset_.Forward();
}

// Stops the Telset but, unlike Stop, leaves the player's own state as it was.
int TelsetPlayer::Pause() {
  TP_TRACE(3, "BOOL  TelsetPlayer::Pause()\n");
  telset_.Stop();
  return 1;
}

int TelsetPlayer::Begin() {
  TP_TRACE(3, "BOOL  TelsetPlayer::Begin()\n");
  return telset_.Begin();
}

int TelsetPlayer::End() {
  TP_TRACE(3, "BOOL  TelsetPlayer::End()\n");
  return telset_.End();
}

int TelsetPlayer::IsUnregistered() {
  return telset_.get_TelsetState() == VQdc_enTelsetStateUnregistered ? 1 : 0;
}

// Any state but unregistered gives 0 without an error text.
int TelsetPlayer::Register() {
  TP_TRACE(3, "BOOL  TelsetPlayer::Register()\n");
  if (telset_.get_TelsetState() != VQdc_enTelsetStateUnregistered) return 0;
  return telset_.Register();
}

int TelsetPlayer::IsRegistered() { return telset_.get_TelsetState() == VQdc_enTelsetStateRegistered ? 1 : 0; }

std::string TelsetPlayer::get_DialedNumber() { return telset_.get_DialedNumber(); }

// Milliseconds to bytes: at 8000 bytes per second, 2500 ms gives 20000000 / 1000 = 20000.
long TelsetPlayer::get_Location() {
  TP_TRACE(3, "long  TelsetPlayer::get_Location()\n");
  return long(double(telset_.get_Location()) * get_BytesPerSecond()) / 1000;
}

// Same conversion as get_Location, so that position and size can be compared on one scale.
long TelsetPlayer::get_AudioSize() {
  TP_TRACE(3, "long  TelsetPlayer::get_AudioSize()\n");
  return long(double(telset_.get_MessageLength()) * get_BytesPerSecond()) / 1000;
}

// Takes bytes, as get_Location returns them: 20000 at 8000 bytes per second is 2.5 seconds.
double TelsetPlayer::get_PositionSecs(long position) {
  TP_TRACE(3, "double  TelsetPlayer::get_PositionSecs(  long  _pos)\n");
  return double(position) / get_BytesPerSecond();
}

double TelsetPlayer::get_LengthSecs(long size) {
  TP_TRACE(3, "double  TelsetPlayer::get_LengthSecs(  long  _size)\n");
  return double(size) / get_BytesPerSecond();
}

// Takes bytes and hands the Telset milliseconds. At 8000 bytes per second, 20500 splits into 2
// whole seconds (2000 ms) and 4500 bytes (562 ms, fraction dropped), together 2562 ms.
int TelsetPlayer::set_Location(long position) {
  TP_TRACE(3, "BOOL  TelsetPlayer::set_Location(  long  _pos)\n");
  const long rate = long(get_BytesPerSecond());
  // bytes × 1000 / rate, split so that no slider value can overflow.
  const long ms = position / rate * 1000 + position % rate * 1000 / rate;
  return telset_.set_Location(ms);
}

std::string TelsetPlayer::get_FileName() {
  TP_TRACE(3, "CString  TelsetPlayer::get_FileName()\n");
  return telset_.get_MessageFile();
}

// Besides blocking CanRecord, this picks the source in SaveAudio: the local message file, or a
// fetch when there is a new recording.
int TelsetPlayer::IsPlaybackOnly() { return telset_.NewRecording.load() == 0 ? 1 : 0; }

int TelsetPlayer::SaveAudio(const std::string& path) {
  TP_TRACE(3, "BOOL  TelsetPlayer::SaveAudio(  CString  _path)\n");
  const int stamp = g_TelsetAbortStamp.load();
  if (IsPlaybackOnly()) {
    // Through a temporary file beside the target and a rename: a copy that
    // fails leaves the target as it was.
    std::string data;
    if (plat::ReadWholeFile(telset_.get_MessageFile(), &data) != plat::ReadResult::kOk ||
        !plat::ReplaceFile(path, data, 0666)) {
      SetFlags(kFlagError);
      SetError(Text(kTextSaveFailed));
      return 0;
    }
  } else {
    // Fetched beside the target and renamed once whole, so that a broken
    // download neither leaves half a recording nor spoils a file that was
    // there. A wait the user gave up on answers 1 as well: only a body
    // decoded whole into the file counts as saved.
    const std::string partial = path + ".part" + std::to_string(::getpid());
    // The process id in the name keeps two processes that save to the same path from writing one
    // partial file.
    const int r = telset_.fetch_AudioData(partial, 1);
    const bool whole = r == 1 && telset_.FetchVerified.load() == 1;
    // The rename runs only for a whole body; being in the same directory, it replaces an existing
    // target in one step.
    if (!whole || std::rename(partial.c_str(), path.c_str()) != 0) {
      ::unlink(partial.c_str());
      // The server's copy is then the only one: the Telset must keep it.
      telset_.SaveFailed.store(1);
      // Whole here means that the rename failed, not the fetch, so the Telset has no text for it
      // and the general one is used.
      if (whole) {
        SetFlags(kFlagError);
        SetError(Text(kTextSaveFailed));
        return 0;
      }
      // A newer player ended the fetch: no error is raised, but SaveFailed is already set by then.
      if (g_TelsetAbortStamp.load() != stamp) {
        TP_TRACE(3, "TelsetPlayer::SaveAudio() hijacked\n");
        return 0;
      }
      // Copied before the Reset below; an empty text falls back to the general one, so the user
      // always gets a reason.
      const std::string text = telset_.get_ErrorString();
      SetFlags(kFlagError);
      SetError(text.empty() ? Text(kTextSaveFailed) : text);
      telset_.Reset();
      return 0;
    }
    telset_.SaveFailed.store(0);
  }
  // Reached only after a successful save, so a failure above does not point the Telset at a file
  // that was never completed.
  telset_.set_MessageFile(path);
  return 1;
}

std::string TelsetPlayer::get_StatusText() {
  const int state = telset_.get_TelsetState();
  TP_TRACE(3, "TelsetPlayer::get_StatusText(): %d\n", state);
  // Emptied first, so that a state without a text does not keep showing the previous one.
  SetStatus(std::string());
  if (const unsigned id = StatusTextId(state)) SetStatus(Text(id));
  return AudioPlayer::get_StatusText();
}

// Player and Telset each hold error state, so both are cleared.
void TelsetPlayer::ClearError() {
  AudioPlayer::ClearError();
  telset_.Reset();
}

// Registered (2) answers 1 whatever the player does; opened (19) answers 1 only while the player
// is stopped or paused.
int TelsetPlayer::CanPlay() {
  const AudioPlayerState s = get_State();
  return Resolve(Buttons(telset_.get_TelsetState()).play, s == VQdc_enPlayerStopped || s == VQdc_enPlayerPaused);
}

// The playback-only test comes first and overrules a kYes in the table.
int TelsetPlayer::CanRecord() {
  if (IsPlaybackOnly()) return 0;
  const AudioPlayerState s = get_State();
  return Resolve(Buttons(telset_.get_TelsetState()).record, s == VQdc_enPlayerStopped || s == VQdc_enPlayerPaused);
}

// When registered (2), the player must be playing or recording; when stopped (9), the answer is 0
// even if the player still says playing.
int TelsetPlayer::CanStop() {
  const AudioPlayerState s = get_State();
  return Resolve(Buttons(telset_.get_TelsetState()).stop, s == VQdc_enPlayerPlaying || s == VQdc_enPlayerRecording);
}

// Unlike CanPlay, a playing player also qualifies where the table leaves the choice to it.
int TelsetPlayer::CanBegin() {
  const AudioPlayerState s = get_State();
  return Resolve(Buttons(telset_.get_TelsetState()).begin,
                 s == VQdc_enPlayerStopped || s == VQdc_enPlayerPlaying || s == VQdc_enPlayerPaused);
}

// The length field in milliseconds, not converted to bytes as get_AudioSize does with the message
// length.
long TelsetPlayer::get_MSofVoice() { return telset_.get_LengthField(); }

// A Telset's transport commands: play, record, stop, the skips and the
// position, each one command record posted on the telephone-set channel
// once the set is registered and the message open on the call.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "core/settings.h"
#include "platform/process_resources.h"
#include "platform/uiqueue.h"
#include "pumped_wait.h"
#include "telset/telset.h"
#include "telset/telset_wire.h"
#include "vqtrace.h"

// Turns the user's transport actions into command records for the server. Play, Record and the
// four skips read the abort stamp first, register if the set is unregistered, pump messages until
// registration settles, open the message and post one record; Stop posts without waiting. The
// requested state goes in before the record is posted, because the receiver thread may handle the
// reply at once. A result of 1 means sent, not needed or overtaken by a newer stamp, 0 means
// refused or failed, and -1 means the dialog aborted it.
#define TS_TRACE(level, ...) TraceLog(level, "Telset", __LINE__, __VA_ARGS__)

namespace {

constexpr unsigned kTextRecordRefused = 58156;
constexpr unsigned kTextNotRegistered = 58157;
constexpr unsigned kTextRecordNotSent = 58158;
constexpr unsigned kTextRegistering = 58159;
constexpr unsigned kTextFailed = 58161;
constexpr unsigned kTextUnregistered = 12;
constexpr unsigned kTextPlaying = 58162;  // 58162..58173 for the states 5..16

constexpr int kSkipStepMs = 2000;

int RegisterTimeOut() { return ReadSettingInt(settings::kRegisterTimeOut); }

// Set flags are traced as -1 and clear ones as 0.
int FlagAsTrace(const Telset& t, uint32_t bit) { return t.HasFlags(bit) ? -1 : 0; }

// Position sums are made in 64 bits and saturated here, so 2147483647 plus 2000 stays 2147483647
// instead of wrapping to a negative position.
int32_t Clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

bool OneOf(int state, int a, int b, int c) { return state == a || state == b || state == c; }

// Handles what waits in the main window's queue (the thread's when there is
// none), as a pumped wait does; true when the dialog asked every wait to end
// (a quit is put back for the application's own loop).
bool DrainMessagesUntilAbort() {
  const plat::WindowHandle main = plat::MainWindow();
  plat::Message m;
  while (plat::PeekMessage(&m, main, 0, 0, plat::PM_REMOVE)) {
    // The abort message is already removed from the queue, so the true result is the one trace of
    // it and the caller must act on it.
    if (m.message == WM_ABORTWAIT) return true;
    if (m.message == plat::WM_QUIT) {
      // Return right after reposting, because another peek could fetch the same quit again and
      // keep this loop running.
      plat::PostQuitMessage(int(intptr_t(m.wParam)));
      return true;
    }
    plat::DispatchMessage(m);
  }
  return false;
}

}  // namespace

// Waits with the UI alive until the registration is settled. It answers kRegistrationDone when the
// caller may go on; every other value is the caller's own return value. `stamp` must be read
// before registering starts, so that an abort raised meanwhile still shows as a difference.
int Telset::WaitForRegistration(const char* command, int rto, int stamp) {
  // The setting is in minutes, so 2 gives 120000 ms. Zero or less gives a limit of 0, which
  // expires on the first pass.
  const uint64_t limit = rto > 0 ? uint64_t(rto) * 60000u : 0;
  const uint32_t start = plat::TickCount();
  // The 32-bit unsigned difference survives a wrap of the tick counter: from 0xFFFFFF00 to 0x100
  // it yields 512 ms.
  auto expired = [&] { return uint64_t(uint32_t(plat::TickCount() - start)) >= limit; };
  bool timedOut = false;
  for (;;) {
    // Time is checked before registration, so once the limit is reached the wait counts as timed
    // out even if the set has just registered.
    timedOut = expired();
    if (timedOut || CheckRegistered() == 1) break;
    if (CheckRegisterFailed() == 1) return 0;
    if (DrainMessagesUntilAbort()) {
      // The dialog is closing: the whole command ends, as every later wait
      // of this object would.
      SetFlags(kFlagStopRequested);
      TS_TRACE(3, "telset::%s() aborted by the dialog\n", command);
      return -1;
    }
    const bool stampChanged = g_TelsetAbortStamp.load() != stamp;
    if (!stampChanged && IsShuttingDown() == 0 && !HasFlags(kFlagErrorText | kFlagRegisterRefused)) continue;
    if (std::strcmp(command, "play") == 0) {
      TS_TRACE(3, "telset::play() aborted: %d %d %d %d\n", stamp, int(g_TelsetAbortStamp.load()),
               FlagAsTrace(*this, kFlagStopRequested), FlagAsTrace(*this, kFlagErrorText));
    } else {
      TS_TRACE(3, "telset::%s() aborted: %d %d %d\n", command, stampChanged ? 1 : 0,
               FlagAsTrace(*this, kFlagStopRequested), FlagAsTrace(*this, kFlagErrorText));
    }
    // A changed stamp outranks an error flag: the command was overtaken, which is not reported as
    // a failure.
    if (stampChanged) return 1;
    return HasFlags(kFlagErrorText) ? 0 : 1;
  }
  // Having registered is not enough, as the agent may have gone inactive since; both cases give
  // the user the same text.
  if (timedOut || IsTelephonyAgentActive() == 0) {
    AppendErrorText(plat::LoadText(kTextNotRegistered));
    return 0;
  }
  return kRegistrationDone;
}

int Telset::Play() {
  CommandScope command(*this);
  TS_TRACE(3, "BOOL  Telset::Play()\n");
  const int rto = RegisterTimeOut();
  const int stamp = g_TelsetAbortStamp.load();
  // Already playing or skipping counts as success, and no second play record is posted.
  if (OneOf(get_TelsetState(), VQdc_enTelsetStatePlaying, VQdc_enTelsetStateSkippingForward,
            VQdc_enTelsetStateSkippingBack))
    return 1;
  if (HasFlags(kFlagStopRequested)) return 0;

  ClearFlags(kFlagServerStopped);
  // A server without the telephone set has said so: its text alone is told.
  if (get_TelsetState() == VQdc_enTelsetStateUnregistered && Register() == 0 && g_TelsetNotOffered.load()) return 0;
  if (get_TelsetState() != VQdc_enTelsetStateRegistering && g_TelsetLoaded.load() == 0) {
    AppendErrorText(plat::LoadText(kTextNotRegistered));
    return 0;
  }
  const int waited = WaitForRegistration("play", rto, stamp);
  if (waited != kRegistrationDone) return waited;

  if (IsPlayComplete() == 1) StartPlayThread();
  int aborted = 0;
  if (Open(&aborted) == 0) return 0;
  if (aborted) return -1;

  // At the end there is nothing left to play: from the start again.
  int position = get_PositionMs();
  // The comparison includes equality: length 10000 at position 10000 restarts from 0, and so does
  // an empty message at 0.
  if (int64_t(get_MessageLength()) <= int64_t(position)) {
    position = 0;
    set_PositionMs(0);
  }
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_PLAY, position);
  set_TelsetState(VQdc_enTelsetStatePlayRequested);
  if (vqdc_IMAP_Telset_PostCmds(&record, 1, clientId_) != 0) return 0;
  set_StartTick(plat::TickCount());
  event(kRead).Set();
  return 1;
}

int Telset::Record() {
  CommandScope command(*this);
  TS_TRACE(3, "BOOL  Telset::Record()\n");
  const int stamp = g_TelsetAbortStamp.load();
  const int rto = RegisterTimeOut();
  if (HasFlags(kFlagRegisterRefused)) {
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextRecordRefused));
    return 0;
  }
  if (HasFlags(kFlagStopRequested)) return 0;
  if (get_TelsetState() == VQdc_enTelsetStateRecording) return 1;

  ClearFlags(kFlagServerStopped);
  // A server without the telephone set has said so: its text alone is told.
  if (get_TelsetState() == VQdc_enTelsetStateUnregistered && Register() == 0 && g_TelsetNotOffered.load()) return 0;
  if (get_TelsetState() != VQdc_enTelsetStateRegistering && g_TelsetLoaded.load() == 0) {
    AppendErrorText(plat::LoadText(kTextNotRegistered));
    return 0;
  }
  // Both flags are raised together, and a later record that finds the first one still set does not
  // raise the mark again.
  if (!HasFlags(kFlagRecordStarted)) SetFlags(kFlagRecordStarted | kFlagRecordStartedMark);
  const int waited = WaitForRegistration("record", rto, stamp);
  if (waited != kRegistrationDone) return waited;

  if (IsPlayComplete() == 1) StartPlayThread();
  TS_TRACE(3, "Posting record command\n");
  int aborted = 0;
  if (Open(&aborted) == 0) return 0;
  if (aborted) return -1;

  int uid = 0, part = 0;
  // The wire layer addresses each posted record by its own uid and part, so the object copies that
  // pair after the open and before posting.
  vqdc_IMAP_Telset_GetMessage(&uid, &part);
  set_Message(uid, part);
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_RECORD, get_PositionMs());
  set_TelsetState(VQdc_enTelsetStateRecordRequested);
  if (vqdc_IMAP_Telset_PostCmds(&record, 1, clientId_) != 0) {
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextRecordNotSent));
    return 0;
  }
  set_StartTick(plat::TickCount());
  // Reached after a successful post, so a record command that was not sent leaves both fields as
  // they were.
  NewRecording = 1;
  RecordedOnServer = 1;
  event(kLocationChange).Set();
  TS_TRACE(3, "Posting record command completed\n");
  return 1;
}

// Posts a stop if the set is playing or recording on an active call. Any other state, a merely
// requested play or record included, answers 1 without sending anything.
int Telset::Stop() {
  CommandScope command(*this);
  TS_TRACE(3, "BOOL  Telset::Stop()\n");
  const int state = get_TelsetState();
  // The receiver may have ended the call meanwhile: the state is read again.
  if ((state != VQdc_enTelsetStateRecording && state != VQdc_enTelsetStatePlaying) || IsTelephonyAgentActive() == 0 ||
      get_TelsetState() == VQdc_enTelsetStateUnregistered)
    return 1;
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_STOP);
  set_TelsetState(VQdc_enTelsetStateStopRequested);
  vqdc_IMAP_Telset_PostCmds(&record, 1, clientId_);
  event(kLocationChange).Set();
  return 1;
}

// Sends a relative move and applies the same move to the local position. `skippingState` 0 leaves
// the current state alone.
int Telset::Skip(int offsetMs, int skippingState) {
  // Taken before the open, so the choice between the two skip codes rests on whether the set was
  // playing when the skip was asked for.
  const int entryState = get_TelsetState();
  if (!HasFlags(kFlagRegistered)) {
    AppendErrorText(plat::LoadText(kTextNotRegistered));
    return 0;
  }
  int aborted = 0;
  if (Open(&aborted) == 0) return 0;
  if (aborted) return -1;

  const TelsetCommand record = vqdc_MakeTelsetCommand(
      entryState == VQdc_enTelsetStatePlaying ? TELSET_CMD_SKIP_PLAYING : TELSET_CMD_SKIP, offsetMs);
  TS_TRACE(3, "%s %s=%d\n", "Sending skip value", "SkipValue", offsetMs);
  // Set before the command goes: the server's acknowledgement may come
  // back at once and must not be overwritten.
  if (skippingState) set_TelsetState(skippingState);
  vqdc_IMAP_Telset_PostCmds(&record, 1, clientId_);

  // The server gets the offset unclamped while the local position is held within the message: at
  // 1000, a step of -2000 is sent as it is and the position becomes 0. The check against 0 comes
  // last, so the result cannot be negative.
  int64_t position = int64_t(get_PositionMs()) + offsetMs;
  const int64_t length = get_MessageLength();
  if (position > length) position = length;
  if (position < 0) position = 0;
  set_PositionMs(Clamp32(position));
  return 1;
}

int Telset::SkipCommand(SkipTo to) {
  // Both tables are indexed by the SkipTo value and must keep its order.
  static const char* const kCommands[] = {"back", "forward", "begin", "end"};
  static const char* const kTraces[] = {"BOOL  Telset::Back()", "BOOL  Telset::Forward()", "BOOL  Telset::Begin()",
                                        "BOOL  Telset::End()"};
  const int which = int(to);
  CommandScope command(*this);
  TS_TRACE(3, "%s\n", kTraces[which]);
  const int stamp = g_TelsetAbortStamp.load();
  const int rto = RegisterTimeOut();

  // Kept apart from `start` because registering resets the position, while back and forward still
  // aim from where the user was.
  const int from = get_PositionMs();
  int start = from;
  if (get_TelsetState() == VQdc_enTelsetStateUnregistered) {
    Register();
    const int waited = WaitForRegistration(kCommands[which], rto, stamp);
    if (waited != kRegistrationDone) return waited;
    // A new call starts at the beginning of the message: the skip goes from
    // there to the target, and so does the position.
    set_PositionMs(0);
    // For example, Back at 5000 on an unregistered set aims at 3000 and sends +3000 from 0; on a
    // registered set it sends -2000.
    start = 0;
  }
  // Back and forward are ignored, with success, in any other state; begin and end pass this check
  // in every state.
  if ((to == SkipTo::kBack || to == SkipTo::kForward) &&
      !OneOf(get_TelsetState(), VQdc_enTelsetStateRegistered, VQdc_enTelsetStateStopped, VQdc_enTelsetStatePlaying))
    return 1;
  if (to == SkipTo::kEnd && get_TelsetState() != VQdc_enTelsetStateStopped) Stop();

  int64_t target = 0;
  switch (to) {
    case SkipTo::kBack:
      target = int64_t(from) - kSkipStepMs;
      break;
    case SkipTo::kForward:
      target = int64_t(from) + kSkipStepMs;
      break;
    case SkipTo::kBegin:
      target = 0;
      break;
    case SkipTo::kEnd:
      target = get_MessageLength();
      break;
  }
  // The state follows the direction the user asked for, not the sign of the offset, which can be
  // positive for Back after a new registration.
  return Skip(Clamp32(target - start), to == SkipTo::kBack || to == SkipTo::kBegin
                                           ? VQdc_enTelsetStateSkippingBack
                                           : VQdc_enTelsetStateSkippingForward);
}

int Telset::Back() { return SkipCommand(SkipTo::kBack); }
int Telset::Forward() { return SkipCommand(SkipTo::kForward); }
int Telset::Begin() { return SkipCommand(SkipTo::kBegin); }
int Telset::End() { return SkipCommand(SkipTo::kEnd); }

int Telset::set_Location(long ms) {
  const int position = get_PositionMs();
  TS_TRACE(3, "long Telset::set_Location():from %d to %d\n", position, int(Clamp32(ms)));
  if (!OneOf(get_TelsetState(), VQdc_enTelsetStateRegistered, VQdc_enTelsetStateStopped, VQdc_enTelsetStatePlaying))
    return 1;
  const int64_t length = get_MessageLength();
  // A target past the end is cut to the length: 15000 in a 10000 ms message, from position 4000,
  // sends +6000. A negative target is not cut here; Skip holds the local position at 0.
  const int64_t target = int64_t(ms) < length ? int64_t(ms) : length;
  return Skip(Clamp32(target - position));
}

long Telset::get_Location() {
  const int position = get_PositionMs();
  TS_TRACE(3, "long Telset::get_Location():%d\n", position);
  return position;
}

// Pausing is a stop that keeps the position. The event is set here as well, because Stop returns
// without setting it when nothing is playing or recording.
int Telset::Pause() {
  if (IsTelephonyAgentActive() == 0) {
    AppendErrorText(plat::LoadText(kTextNotRegistered));
    return 0;
  }
  if (get_TelsetState() == VQdc_enTelsetStateUnregistered) return 1;
  Stop();
  event(kLocationChange).Set();
  return 1;
}

// Posts no command, so playback does not restart from here; it checks the agent and sets the
// location event.
int Telset::EndPause() {
  if (IsTelephonyAgentActive() == 0) {
    AppendErrorText(plat::LoadText(kTextNotRegistered));
    return 0;
  }
  if (get_TelsetState() == VQdc_enTelsetStateUnregistered) return 1;
  event(kLocationChange).Set();
  return 1;
}

std::string Telset::print_AsyncState() {
  const int state = get_TelsetState();
  switch (state) {
    case VQdc_enTelsetStateRegistering:
    case VQdc_enTelsetStateRegistered:
      return plat::LoadText(kTextRegistering);
    case VQdc_enTelsetStateFailed:
      return plat::LoadText(kTextFailed);
    case VQdc_enTelsetStateUnregistered:
      return plat::LoadText(kTextUnregistered);
    default:
      break;
  }
  // The texts must stay in the order of the states, since the id is computed: state 5 loads 58162
  // and state 16 loads 58173. A state outside this range and the cases above gives an empty
  // string.
  if (state >= VQdc_enTelsetStatePlaying && state <= VQdc_enTelsetStateRecordRequested)
    return plat::LoadText(kTextPlaying + unsigned(state - VQdc_enTelsetStatePlaying));
  return std::string();
}

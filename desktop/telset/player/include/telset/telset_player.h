// The player of the telephone path: the sound comes out of the user's
// telephone set. It owns one Telset and maps the player interface onto it:
// the transport onto the Telset's commands, the dialog's byte positions
// onto the Telset's milliseconds at 2340 bytes a second, the button tests
// and the status line onto the TelsetState, and saving onto a copy of the
// message file or a fetch of a new recording from the server.
//
// Runs no thread of its own: the Telset's receiver and play threads report
// to the dialog through the named events, opened under the same prefix.
// Every operation runs on the UI thread.
#pragma once

#include <string>

#include "player/audio_player.h"
#include "telset/telset.h"

// The path of the opened message-reference or audio file.
using PLQFILEINFO = std::string;

class TelsetPlayer : public AudioPlayer {
 public:
  static constexpr double kBytesPerSecond = 2340.0;

  // dn: the number the server calls; msgSharedFile: the message file;
  // prefix: the dialog's instance prefix. Ends every Telset wait in
  // progress: a newer player has taken over.
  TelsetPlayer(const std::string& dn, const PLQFILEINFO& msgSharedFile, const std::string& prefix);
  ~TelsetPlayer() override;

  int Init() override;
  int Play() override;
  int Record() override;
  int Release() override;
  int Stop() override;
  // The unit is not used: the set always skips 2000 ms.
  int Back(int unit) override;
  int Forward(int unit) override;
  int Pause() override;
  int Begin() override;
  int End() override;
  int IsUnregistered() override;
  int Register() override;
  long get_Location() override;
  long get_AudioSize() override;
  double get_PositionSecs(long position) override;
  double get_LengthSecs(long size) override;
  int set_Location(long position) override;
  double get_ReadThroughPut() override { return 0.0; }
  double get_BytesPerSecond() override { return kBytesPerSecond; }
  std::string get_FileName() override;
  // A stored message: copied to `path` (never a half-written target). A new
  // recording: fetched from the server into `path`, and reported saved only
  // when the whole body reached the file.
  int SaveAudio(const std::string& path) override;
  int IsPlaybackOnly() override;
  std::string get_StatusText() override;
  void ClearError() override;
  int CanPlay() override;
  int CanRecord() override;
  int CanStop() override;
  int CanBegin() override;
  int CanEnd() override { return CanBegin(); }
  int CanForward() override { return CanBegin(); }
  int CanBack() override { return CanBegin(); }
  long get_MSofVoice() override;

  // Telset::Play without the player-state rules of Play.
  virtual int PlayAudio();
  virtual int set_EndPos(long position);

  // 1 while the telephone set is registered with the server.
  int IsRegistered();
  std::string get_DialedNumber();

 protected:
  Telset& telset() { return telset_; }

 private:
  // After a Telset command answered 0: takes its error text over, unless a
  // newer player ended the wait (stamp changed). Answers 0.
  int CommandFailed(int stamp, const char* trace);
  // Takes the Telset's error text over and clears it there.
  void TakeOverError();

  Telset telset_;
};

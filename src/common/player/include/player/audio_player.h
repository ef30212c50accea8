// The abstract player of the desktop program. The player dialog owns one
// player at a time and drives it only through these operations; the player
// reports back only through nine named events under the dialog's prefix.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/sync.h"

// The numbering starts at 1, so a zero never stands for a state.
enum AudioPlayerState : int32_t {
  VQdc_enPlayerReleased = 1,   // created or released: nothing can be played
  VQdc_enPlayerPreparing = 2,  // Init runs
  VQdc_enPlayerStopped = 3,    // stopped and ready
  VQdc_enPlayerPlaying = 4,
  VQdc_enPlayerRecording = 5,
  VQdc_enPlayerPaused = 6,
};

// Holds the flags, state, texts, volume, speed and events, and leaves the transport and file
// operations to the derived class. The Can queries answer 0 until they are overridden, so a
// derived player offers an action only by overriding its query.
class AudioPlayer {
 public:
  // Flag word bits.
  static constexpr unsigned kFlagValid = 0x1;
  // ClearError drops this bit together with the error text, but SetError does not raise it.
  static constexpr unsigned kFlagError = 0x4;

  // The nine events, in the order the player opens them.
  enum EventIndex {
    // These values index both events_ and the table of suffixes, so a new event needs its row at
    // the same place in that table.
    kShutdown,
    kAppShutdown,
    kLocationChange,
    kSizeChange,
    kEof,
    kRead,
    kReadEof,
    kCloseFile,
    kProgressChange,
    // Not an event: it sizes the array and bounds the loops that open and test the events.
    kEventCount
  };
  // Indexes the table directly, so i must be below kEventCount.
  static const char* EventSuffix(EventIndex i);

  // Pure, yet it has a body in the .cpp file, because the destructor of each derived class calls
  // it. The numbers at the line ends count the virtual functions in declaration order, so one
  // inserted in the middle shifts all that follow.
  virtual ~AudioPlayer() = 0;                                      // 0
  virtual int Init() = 0;                                          // 1
  virtual int Play() = 0;                                          // 2
  virtual int Record() = 0;                                        // 3
  // The flags start at 0 and the base never sets kFlagValid, so this answers 0 until the derived
  // player sets the bit through SetFlags.
  virtual int IsValid() { return (flags_ & kFlagValid) ? 1 : 0; }  // 4
  virtual int Release() = 0;                                       // 5
  virtual int Stop() = 0;                                          // 6
  virtual int Back(int unit) = 0;                                  // 7
  virtual int Forward(int unit) = 0;                               // 8
  virtual int Pause() = 0;                                         // 9
  virtual int Begin() = 0;                                         // 10
  virtual int End() = 0;                                           // 11
  virtual int IsUnregistered() { return 0; }                       // 12
  virtual int Register() { return 1; }                             // 13
  // The base starts in VQdc_enPlayerReleased and does not move on by itself; the derived player
  // reports each change through SetState.
  virtual AudioPlayerState get_State() { return state_.load(); }   // 14
  virtual long get_Location() = 0;                                 // 15
  virtual long get_AudioSize() = 0;                                // 16
  virtual double get_PositionSecs(long position) = 0;              // 17
  virtual double get_LengthSecs(long size) = 0;                    // 18
  virtual int set_Location(long position) = 0;                     // 19
  virtual double get_ReadThroughPut() = 0;                         // 20
  virtual double get_BytesPerSecond() = 0;                         // 21
  virtual std::string get_FileName() = 0;                          // 22
  virtual int SaveAudio(const std::string& path) = 0;              // 23
  virtual int IsPlaybackOnly() = 0;                                // 24
  // Returns a copy made under the lock, so a later SetError or ClearError cannot change what the
  // caller holds.
  virtual std::string get_ErrorText();                             // 25
  virtual std::string get_StatusText();                            // 26
  // Empties the error text and drops kFlagError under one lock; the status text and the other
  // flags stay.
  virtual void ClearError();                                       // 27
  virtual int CanPlay() { return 0; }                              // 28
  virtual int CanRecord() { return 0; }                            // 29
  virtual int CanStop() { return 0; }                              // 30
  virtual int CanBegin() { return 0; }                             // 31
  virtual int CanEnd() { return 0; }                               // 32
  virtual int CanForward() { return 0; }                           // 33
  virtual int CanBack() { return 0; }                              // 34
  virtual void set_AudioVolume(int level) { volume_ = level; }     // 35
  virtual int get_AudioVolume() { return volume_; }                // 36
  virtual int get_AudioSpeed() { return speed_; }                  // 37
  // Stores the index without a range check and reports success, so a player with a limited set of
  // speeds has to check it in an override.
  virtual int set_AudioSpeed(int index) {                          // 38
    speed_ = index;
    return 1;
  }
  virtual int get_Progress() { return 0; }                                       // 39
  // Ignored here; a player that waits on the caller's handles has to override it.
  virtual void set_WaitHandles(const plat::Handle* /*handles*/, unsigned /*count*/) {}   // 40
  virtual long get_VbkTotal() { return 0; }                                      // 41
  virtual long get_MSofVoice() { return 0; }                                     // 42
  virtual void set_FetchSpeed(int /*bytesPerSecond*/) {}                             // 43
  virtual int IsConverting() { return 0; }                                       // 44
  virtual int IsStreaming() { return 0; }                                        // 45

  // The reference is valid only as long as the player lives.
  const std::string& Prefix() const { return prefix_; }
  const plat::Event& event(EventIndex i) const { return events_[i]; }
  // True when every one of the nine events could be made.
  bool EventsMade() const;

 protected:
  // Creates or opens the events but reports no failure itself, so EventsMade has to be asked
  // afterwards.
  explicit AudioPlayer(const std::string& prefix);
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Sets no event, so a player that wants the dialog to notice the change must signal one itself.
  void SetState(AudioPlayerState s) { state_ = s; }
  void SetError(const std::string& text);
  void SetStatus(const std::string& text);
  // An atomic read-modify-write: bits that another thread changes at the same moment are not lost.
  void SetFlags(unsigned bits) { flags_ |= bits; }
  void ClearFlags(unsigned bits) { flags_ &= ~bits; }
  unsigned Flags() const { return flags_; }

  // Set by the PC player's temporary-file thread while it runs.
  std::atomic<int> threadRunning_{0};

 private:
  std::atomic<unsigned> flags_{0};
  std::atomic<AudioPlayerState> state_{VQdc_enPlayerReleased};
  std::mutex textMutex_;  // the texts are read by the dialog's threads
  std::string errorText_, statusText_;
  std::atomic<int> volume_{0};
  // An index rather than a factor; 2 is what get_AudioSpeed gives before anything is set.
  std::atomic<int> speed_{2};
  std::string prefix_;
  // Opened by name, so two players with the same prefix signal and consume the same events.
  plat::Event events_[kEventCount];
};

// The desktop player's application: one object per process that loads the
// language library, decides whether this start is the first instance, and
// either hands its command line to the running one and ends, or serves the
// hand-over, probes the default server's switch type and runs the player
// dialog until it closes.
//
// UI thread only, unless a member says otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "dde_link.h"
#include "platform/ipc.h"
#include "platform/resources.h"

// Texts of the language library.
constexpr unsigned IDS_NO_LANGUAGE_LIBRARY = 58199;
constexpr unsigned IDS_HELP_FILE_FOLDER = 58209;
constexpr unsigned IDS_HELP_FILE_NAME = 58210;
constexpr unsigned IDS_DDE_SERVICE = 58212;

// The player dialog's message that opens the command line's file.
constexpr unsigned WM_VONSAL_ASYNC_FILE_OPEN = 1225;

constexpr char kAppCaption[] = "vqdcva";
constexpr char kLanguageLibrary[] = "vqlang";
constexpr char kLanguage[] = "en";
constexpr char kPlayerEventName[] = "vqdcva_player_evt";
constexpr char kInitFileEventName[] = "vonsal_init_file";
constexpr char kDdeTopic[] = "open";
constexpr uint32_t kPokeTimeoutMs = 60000;
constexpr uint32_t kInitFileWaitMs = 10000;
constexpr int kProbePort = 143;

// Texts the program carries itself, for when the language library is absent.
std::string BuiltinText(unsigned id);

// Opens "vqdcva_player_evt" and, in one step that no other start can split,
// tests it and sets it when it was not set. True when this start is the
// first instance; *event keeps the event open. False also when the event
// cannot be opened (*event then empty).
bool ClaimFirstInstance(plat::SharedEvent* event);

class CVonsalApp {
 public:
  CVonsalApp();
  virtual ~CVonsalApp();
  CVonsalApp(const CVonsalApp&) = delete;
  CVonsalApp& operator=(const CVonsalApp&) = delete;

  // The process's command line (parameters after the program's name), kept
  // for InitInstance.
  void SetCommandLine(int argc, const char* const* argv);

  // A first instance then ends its dialog on SIGTERM, SIGINT or SIGHUP
  // (process_setup.h); a second instance keeps the default, so it can be
  // stopped while it waits. Off unless the program asks.
  void CloseOnTerminationSignals(bool on) { closeOnSignals_ = on; }

  // The whole run of the program; always 0 (FALSE): the process ends after it.
  virtual int InitInstance();
  virtual int ExitInstance();

  VonsalCommandLineInfo GetCommandLineInfo() const { return m_cmdInfo; }
  // Takes a handed-over command line; "close" stays only when both have it.
  void ApplyCommandLine(const VonsalCommandLineInfo& received);

  const std::string& HelpFilePath() const { return helpFilePath_; }
  // The event a second instance waits on; set when a handed-over command
  // line has been taken.
  const plat::SharedEvent& InitFileEvent() const { return initFileEvent_; }

  // The server side of the hand-over (VonsalDdeCallback).
  uint32_t OnDdeTransaction(const dde::Transaction& t);

  // Start-up steps, one by one for tests.
  // [Install] "Location" with the two help texts.
  static std::string BuildHelpFilePath();
  // Probes [imap] "default mail server" through a messaging session of its
  // own, which is deleted afterwards; sets m_nSwitchType.
  void ProbeSwitchType();

  VonsalCommandLineInfo m_cmdInfo;
  int m_nSwitchType = 0;

 private:
  // A second instance's hand-over; the process then ends.
  void HandOver();
  // A first instance's run: the hand-over service, the probe, the dialog.
  void RunFirstInstance();

  int argc_ = 0;
  std::unique_ptr<const char*[]> argv_;
  std::vector<std::string> args_;
  std::string helpFilePath_;
  plat::SharedEvent playerEvent_;
  plat::SharedEvent initFileEvent_;
  std::unique_ptr<dde::Instance> dde_;
  bool closeOnSignals_ = false;
};

// The application object of the process; null when none exists.
CVonsalApp* GetVonsalApp();

// The server and client callbacks of the hand-over.
uint32_t VonsalDdeCallback(const dde::Transaction& t);
uint32_t VonsalDdeClientCallback(const dde::Transaction& t);

// InitInstance, then ExitInstance; the process's exit code.
int RunVonsalApp(CVonsalApp& app, int argc, const char* const* argv);

/*
 * Decides at start whether this process becomes the running player or passes its command line to
 * one that already runs. ClaimFirstInstance settles that with a named event, which stays set while
 * the first instance can take files and is reset when it ends or fails to start. The first
 * instance offers a DDE service and runs the dialog; a later one connects, pokes its flattened
 * command line and waits for a second event. Incoming transactions reach the application object
 * through the pointer its constructor sets. RunVonsalApp keeps the order: command line,
 * InitInstance, ExitInstance.
 */
#include "vonsal_app.h"

#include "vonsal_dlg.h"
#include "process_setup.h"
#include "core/settings.h"
#include "mail/session/imap_session.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/process_resources.h"
#include "platform/text.h"
#include "player/play_outcome.h"
#include "telset/telset_wire.h"
#include "trace/trace_ui.h"
#include "vqtrace.h"

namespace {

// Not owned. The DDE callbacks are plain functions without an object, so they find the application
// through it.
CVonsalApp* g_app = nullptr;
// How long a start waits for another that is deciding the same question.
constexpr uint32_t kInstanceGuardWaitMs = 10000;

}  // namespace

// Holds the text needed when the language library itself is missing and LoadText has nothing to
// read. Other ids give an empty string.
std::string BuiltinText(unsigned id) {
  switch (id) {
    case IDS_NO_LANGUAGE_LIBRARY:
      return "The language library could not be loaded. The program will end.";
    default:
      return std::string();
  }
}

// Answers true only to the caller that finds the event clear and sets it. On false, `event` tells
// why: it is valid when another instance runs and empty when it could not be opened.
bool ClaimFirstInstance(plat::SharedEvent* event) {
  *event = plat::SharedEvent();
  std::string error;
  // Starts in the same instant take turns here, so only one finds the event
  // clear.
  plat::NamedMutex guard = plat::NamedMutex::Open(kPlayerEventName, nullptr, &error);
  const plat::WaitStatus locked = guard ? guard.Lock(kInstanceGuardWaitMs) : plat::WaitStatus::kFailed;
  // An abandoned lock counts as taken, because its owner ended without unlocking and the lock has
  // passed to this caller. A guard that was not taken is traced, and the check goes on.
  if (locked != plat::WaitStatus::kSignaled && locked != plat::WaitStatus::kAbandoned)
    TraceLog(0, __FILE__, __LINE__, "CVonsalApp::InitInstance() instance guard: %s\n",
             guard ? "not taken" : error.c_str());
  // Manual reset matters here: the look at the event below must not clear it, or the next start
  // would believe itself the first.
  plat::SharedEvent e = plat::SharedEvent::Open(kPlayerEventName, plat::EventReset::kManual, false, nullptr, &error);
  bool first = false;
  if (!e) {
    TraceLogBox(0, __FILE__, __LINE__, "CVonsalApp::InitInstance() %s: %s\n", kPlayerEventName, error.c_str());
  } else if (plat::WaitOne(e, 0) != plat::WaitStatus::kSignaled) {
    e.Set();
    first = true;
  }
  if (locked == plat::WaitStatus::kSignaled || locked == plat::WaitStatus::kAbandoned) guard.Unlock();
  *event = std::move(e);
  return first;
}

CVonsalApp* GetVonsalApp() { return g_app; }

CVonsalApp::CVonsalApp() {
  g_pIMAPSession = nullptr;
  std::string error;
  // Auto-reset, so a wait that succeeds also clears the event for the next hand-over.
  initFileEvent_ = plat::SharedEvent::Open(kInitFileEventName, plat::EventReset::kAuto, false, nullptr, &error);
  if (!initFileEvent_)
    TraceLog(0, __FILE__, __LINE__, "CVonsalApp::CVonsalApp() %s: %s\n", kInitFileEventName, error.c_str());
  g_app = this;
}

CVonsalApp::~CVonsalApp() {
  // Leaves the pointer alone if an application made later has already taken it over.
  if (g_app == this) g_app = nullptr;
}

// Copies the arguments, so the caller's array need not outlive the call; a null entry becomes an
// empty string.
void CVonsalApp::SetCommandLine(int argc, const char* const* argv) {
  args_.clear();
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
  argc_ = argc;
  argv_.reset(new const char*[args_.size() + 1]);
  // A second loop, because growing args_ may move the strings and leave earlier pointers dangling.
  // For argc 3 there are four pointers, the last of them null.
  for (size_t i = 0; i < args_.size(); ++i) argv_[i] = args_[i].c_str();
  argv_[args_.size()] = nullptr;
}

// Needs the process resources, so InitInstance calls it after setting them. A location "/opt/x"
// gets a slash added and an empty one becomes "/". Nothing is put between folder and name, so the
// folder's text has to bring its own separator.
std::string CVonsalApp::BuildHelpFilePath() {
  std::string path = ReadSettingString(settings::kLocation);
  if (path.empty() || path.back() != '/') path += '/';
  path += plat::LoadText(IDS_HELP_FILE_FOLDER);
  path += plat::LoadText(IDS_HELP_FILE_NAME);
  return path;
}

// Answers 0 on each path; the exit code comes from ExitInstance.
int CVonsalApp::InitInstance() {
  std::string why;
  plat::ResourceModule language = plat::ResourceModule::Load(kLanguageLibrary, kLanguage, &why);
  if (!language) {
    TraceLog(0, __FILE__, __LINE__, "CVonsalApp::InitInstance() %s: %s\n", kLanguageLibrary, why.c_str());
    plat::ShowMessageBox(BuiltinText(IDS_NO_LANGUAGE_LIBRARY), kAppCaption, plat::MB_OK);
    return 0;
  }
  plat::SetProcessResources(language);
  TraceInit(language);
  TraceLog(3, __FILE__, __LINE__, "CVonsalApp::InitInstance()\n");
  TraceLog(2, __FILE__, __LINE__, "Command Line:  %s\n", RawCommandLine(argc_, argv_.get()).c_str());

  helpFilePath_ = BuildHelpFilePath();

  if (!ClaimFirstInstance(&playerEvent_)) {
    // Without a valid event it is unknown whether another instance runs, so the start ends without
    // a hand-over.
    if (playerEvent_) HandOver();
    return 0;
  }
  RunFirstInstance();
  return 0;
}

// Each early return resets the player event. Left set, it would send later starts to a service
// that does not exist.
void CVonsalApp::RunFirstInstance() {
  if (closeOnSignals_ && !CloseMainWindowOnSignals())
    TraceLog(0, __FILE__, __LINE__, "CVonsalApp::InitInstance() end signals not routed\n");
  ParseCommandLine(m_cmdInfo, argc_, argv_.get());

  const unsigned error = dde::Instance::Initialize(VonsalDdeCallback, dde::CBF_SKIP_ALLNOTIFICATIONS, &dde_);
  if (error != dde::DMLERR_NO_ERROR) {
    TraceLogBox(0, __FILE__, __LINE__, "Server DdeInitialize: %x\n", error);
    playerEvent_.Reset();
    return;
  }
  if (!dde_->NameService(plat::LoadText(IDS_DDE_SERVICE))) {
    dde_.reset();
    TraceLogBox(0, __FILE__, __LINE__, "Server DdeNameService: %x\n", 0u);
    playerEvent_.Reset();
    return;
  }

  // Done before the dialog is built, so that it finds m_nSwitchType already set.
  ProbeSwitchType();

  {
    CVonsalDlg dlg;
    dlg.DoModal();
  }

  // The service goes before the event: whoever then finds the event set
  // finds a service to hand over to.
  const bool ended = dde_->Uninitialize();
  dde_.reset();
  playerEvent_.Reset();
  if (!ended) TraceLogBox(0, __FILE__, __LINE__, "Client DdeUninitialize\n");
}

// Uses a session for the question and deletes it again. m_nSwitchType keeps its value unless the
// network is up, a server is configured and the probe succeeds.
void CVonsalApp::ProbeSwitchType() {
  if (!g_pIMAPSession) g_pIMAPSession = new CIMAPSession;
  if (IsNetworkAvailable() == 1) {
    const std::string server = ReadSettingString(settings::kDefaultMailServer);
    // No server configured, nothing to ask.
    if (!server.empty() && g_pIMAPSession->ProbeServer(server, kProbePort) == 1)
      m_nSwitchType = g_pIMAPSession->get_SwitchType();
  }
  delete g_pIMAPSession;
  g_pIMAPSession = nullptr;
}

// The conversation belongs to the client instance, so each way out releases it first. Failures are
// traced and end the hand-over without a retry.
void CVonsalApp::HandOver() {
  std::unique_ptr<dde::Instance> client;
  const unsigned error = dde::Instance::Initialize(VonsalDdeClientCallback, dde::APPCMD_CLIENTONLY, &client);
  if (error != dde::DMLERR_NO_ERROR) {
    TraceLogBox(0, __FILE__, __LINE__, "Client DdeInitialize: %x\n", error);
    return;
  }
  std::unique_ptr<dde::Conversation> conversation = client->Connect(plat::LoadText(IDS_DDE_SERVICE), kDdeTopic);
  if (!conversation) {
    client.reset();
    TraceLogBox(0, __FILE__, __LINE__, "Client DdeConnect\n");
    return;
  }
  ParseCommandLine(m_cmdInfo, argc_, argv_.get());
  size_t length = 0;
  std::unique_ptr<unsigned char[]> block = m_cmdInfo.Flatten(&length);
  if (!block) {
    conversation.reset();
    client.reset();
    TraceLogBox(0, __FILE__, __LINE__, "Client unable to flatten command line info\n");
    return;
  }
  // Clears a signal left from an earlier hand-over. This has to come before the poke, as
  // afterwards it could wipe out the answer to this one.
  initFileEvent_.Reset();
  if (!conversation->Poke(kDdeTopic, dde::CF_TEXT, block.get(), length, kPokeTimeoutMs)) {
    // Fetched before the client is released, for the error is read from it.
    const unsigned last = client->LastError();
    conversation.reset();
    client.reset();
    TraceLogBox(0, __FILE__, __LINE__, "Client DdeClientTransaction: %d\n", static_cast<int>(last));
    return;
  }
  block.reset();
  if (!conversation->Disconnect()) {
    conversation.reset();
    client.reset();
    TraceLogBox(0, __FILE__, __LINE__, "Client DdeDisconnect\n");
    return;
  }
  conversation.reset();
  if (!client->Uninitialize()) TraceLogBox(0, __FILE__, __LINE__, "Client DdeUninitialize\n");
  client.reset();

  // The connection is closed by now; the wait only keeps this process until the other has taken
  // the file over. A timeout is traced and changes nothing else.
  const plat::WaitStatus waited = plat::WaitOne(initFileEvent_, kInitFileWaitMs);
  if (waited != plat::WaitStatus::kSignaled)
    TraceLog(3, __FILE__, __LINE__, "CVonsalApp::InitInstance() wait failed: %d\n",
             plat::WaitStatusNumber(waited));
}

// The close flag survives only if both command lines carry it. A player started without it is thus
// not closed by a file handed over later, and one started with it stays open after a command line
// that lacks it.
void CVonsalApp::ApplyCommandLine(const VonsalCommandLineInfo& received) {
  const bool hadClose = (m_cmdInfo.m_nFlags & VONSAL_CLOSE) != 0;
  m_cmdInfo = received;
  if (!hadClose) m_cmdInfo.m_nFlags &= ~VONSAL_CLOSE;
}

// Runs in the first instance for a command line poked by a later one. Without data or for another
// topic it acknowledges and changes nothing; a block that cannot be read is refused before
// m_cmdInfo is touched.
uint32_t CVonsalApp::OnDdeTransaction(const dde::Transaction& t) {
  if (!t.data || !plat::EqualsNoCase(t.string1, kDdeTopic)) return dde::DDE_FACK;
  VonsalCommandLineInfo received;
  std::string why;
  if (received.Unflatten(t.data->data(), t.data->size(), &why) != kUnflattenRead) {
    TraceLog(0, __FILE__, __LINE__, "VonsalDdeCallback: command line refused: %s\n", why.c_str());
    return dde::DDE_FNOTPROCESSED;
  }
  const plat::WindowHandle main = plat::MainWindow();
  plat::Window* window = plat::Window::FromHandle(main);
  ApplyCommandLine(received);
  if (window) {
    // Posted after ApplyCommandLine, because the message carries no data and its handler has to
    // find the new command line in m_cmdInfo.
    window->BringToTop();
    window->ShowWindow(plat::SW_SHOW);
    plat::PostMessage(main, WM_VONSAL_ASYNC_FILE_OPEN, 0, 0);
  } else {
    // No dialog yet: it takes the command line over when it starts, so the
    // sender need not wait for it.
    initFileEvent_.Set();
  }
  return dde::DDE_FACK;
}

// Clears up after either kind of instance and gives the process's exit code: 1 if the close flag
// is set and a file was not played whole, otherwise 0.
int CVonsalApp::ExitInstance() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalApp::ExitInstance()\n");
  plat::Sleep(50);
  helpFilePath_.clear();
  // The download channel's receiver reads the session's own connection: it
  // is stopped first, or it takes the logoff's replies from under the
  // session's close.
  vqdc_IMAP_Telset_Disconnect(1);
  if (g_pIMAPSession) {
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
  }
  // A start that ends by itself says whether its file played.
  return (m_cmdInfo.m_nFlags & VONSAL_CLOSE) && AFileWasNotPlayedWhole() ? 1 : 0;
}

namespace {

void TraceTransaction(const char* callback, const char* kind, const dde::Transaction& t) {
  TraceLog(3, __FILE__, __LINE__, "%s: %s %x %x %x <%s> <%s> %zx\n", callback, kind, t.type, t.format,
           t.conversation, t.string1.c_str(), t.string2.c_str(), t.data ? t.data->size() : size_t(0));
}

// What both callbacks answer apart from the server's hand-over.
uint32_t CommonAnswer(const char* callback, const dde::Transaction& t) {
  switch (t.type & dde::XCLASS_MASK) {
    case dde::XCLASS_BOOL:
      TraceTransaction(callback, "XCLASS_BOOL", t);
      return 1;
    case dde::XCLASS_FLAGS:
      TraceTransaction(callback, "XCLASS_FLAGS", t);
      return dde::DDE_FACK;
    case dde::XCLASS_DATA:
      TraceTransaction(callback, "XCLASS_DATA", t);
      return 0;
    case dde::XCLASS_NOTIFICATION:
      TraceTransaction(callback, "XCLASS_NOTIFICATION", t);
      return 0;
    default:
      TraceLogBox(0, __FILE__, __LINE__, "%s: XCLASS Unknown %x %x %x <%s> <%s> %zx\n", callback, t.type,
                  t.format, t.conversation, t.string1.c_str(), t.string2.c_str(),
                  t.data ? t.data->size() : size_t(0));
      return 0;
  }
}

}  // namespace

// The shared answer comes first, as it also writes the trace. Only the flags class, which carries
// the poke, goes on to the application; without one it is just acknowledged.
uint32_t VonsalDdeCallback(const dde::Transaction& t) {
  const uint32_t answer = CommonAnswer("VonsalDdeCallback", t);
  if ((t.type & dde::XCLASS_MASK) != dde::XCLASS_FLAGS) return answer;
  CVonsalApp* app = GetVonsalApp();
  return app ? app->OnDdeTransaction(t) : dde::DDE_FACK;
}

uint32_t VonsalDdeClientCallback(const dde::Transaction& t) {
  return CommonAnswer("VonsalDdeClientCallback", t);
}

int RunVonsalApp(CVonsalApp& app, int argc, const char* const* argv) {
  app.SetCommandLine(argc, argv);
  app.InitInstance();
  return app.ExitInstance();
}

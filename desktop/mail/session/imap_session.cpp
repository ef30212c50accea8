/*
 * Logs mail sessions on to an IMAP server through c-client, keeps them connected and sends queued
 * read and delete marks. Logon and, where the credentials table cannot answer, ValidateCredentials
 * go through Connect, which repeats ask, open, classify and answer until stream_ is set or the
 * user cancels; the verdict then goes into credentials_. Ping reconnects without a dialog from
 * what that table holds. Library events find their session through g_IMAPSessionList, logon data
 * passes through globals that have to be cleared after an open, and g_SessionBusy keeps Ping and
 * Flush from overlapping, across sessions too.
 */
#include "mail/session/imap_session.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "core/message_box.h"
#include "imap/net_guard.h"
#include "imap/logon_outcome.h"
#include "mail/dialogs/about_splash_dlg.h"
#include "mail/dialogs/logon_dlg.h"
#include "mail/dialogs/timed_message_dlg.h"
#include "mail/imap/imap_ext.h"
#include "machine/machine_settings.h"
#include "mail/password.h"
#include "platform/protect.h"
#include "platform/process_resources.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "indicator_host.h"
#include "session_internal.h"
#include "vqtrace.h"

#include <c-client/c-client.h>
#undef min
#undef max

extern "C" long tcp_abort(TCPSTREAM* stream);  // not in the installed headers

// Sessions in order of construction. The constructor adds and the destructor removes; the list
// does not own them.
std::vector<CIMAPSession*> g_IMAPSessionList;
std::string g_LogonUser;
std::string g_LogonPassword;
// Starts at -1 so that the first Enter brings it to 0, the value that means nobody else is inside.
long g_SessionBusy = -1;
CIMAPSession* g_pIMAPSession = nullptr;

using namespace mailsession;
using imaplogon::ClassifyLogon;
using imaplogon::LogonOutcome;
using imaplogon::LogonResult;
using imaplogon::LogonText;

namespace {

constexpr unsigned kOwnFlags = 0xF000;  // logon flags that are not the library's

// Not owned. While it is null, a new session builds a PlatformIndicatorHost of its own.
mailimap::IndicatorHost* g_indicatorHost = nullptr;
bool g_windowClassRegistered = false;
InterfaceLister g_interfaceLister;

bool TcpIpGate() { return (ReadMachineDword("TCPIPGATE", 0) & 1) != 0; }

// The library takes the port only from the mailbox name (its default port
// setting loses to the service table).
std::string NameWithPort(const std::string& host, bool gate, long port) {
  // The port goes in front of the first '/': 143 would turn "{mail/imap}" into "{mail:143/imap}".
  // With no port or no '/', the name stays as it is.
  std::string name = mailimap::MailboxName(host, gate);
  const size_t options = name.find('/');
  if (port > 0 && options != std::string::npos) name.insert(options, ":" + std::to_string(port));
  return name;
}

// The text a logon outcome shows: the server's words or one of ours.
std::string ShownText(const LogonResult& result) {
  switch (result.text) {
    case LogonText::kMessage: break;
    case LogonText::kNoNetwork: return plat::LoadText(kTextNoNetwork);
    case LogonText::kConnectionRefused: return plat::LoadText(kTextConnectionRefused);
    case LogonText::kNoConnection: return plat::LoadText(kTextNoConnection);
    case LogonText::kWrongPassword: return plat::LoadText(kTextWrongPassword);
  }
  return result.message;
}

// Reads back the port the library was last given, for instance by PrepareLogon, so ProbeServer and
// Ping can open a stream without being passed one.
long LibraryPort() { return reinterpret_cast<long>(mail_parameters(nullptr, GET_IMAPPORT, nullptr)); }

// mail_parameters takes numbers in its void pointer argument, hence the cast.
void SetTimeout(long setter, long seconds) {
  mail_parameters(nullptr, setter, reinterpret_cast<void*>(seconds));
}

// The installed library waits for ever when a time-out is 0: those it
// leaves unbounded get kBoundedTimeout, so a hung server cannot freeze the
// UI thread.
void BoundUnsetTimeouts() {
  const long pairs[][2] = {{GET_OPENTIMEOUT, SET_OPENTIMEOUT},
                           {GET_CLOSETIMEOUT, SET_CLOSETIMEOUT},
                           {GET_READTIMEOUT, SET_READTIMEOUT},
                           {GET_WRITETIMEOUT, SET_WRITETIMEOUT}};
  for (const auto& p : pairs)
    if (reinterpret_cast<long>(mail_parameters(nullptr, p[0], nullptr)) <= 0)
      SetTimeout(p[1], kBoundedTimeout);
}

// With zero, limits the library already has stay and just the unbounded ones are filled in.
// Another value replaces all four.
void ApplyTimeouts(uint32_t seconds) {
  if (seconds == 0) {
    BoundUnsetTimeouts();
    return;
  }
  SetTimeout(SET_CLOSETIMEOUT, long(seconds));
  SetTimeout(SET_READTIMEOUT, long(seconds));
  SetTimeout(SET_WRITETIMEOUT, long(seconds));
  // Connecting is bounded too, so no step of a logon can hang.
  SetTimeout(SET_OPENTIMEOUT, long(seconds));
}

// Hands the library g_LogonUser and g_LogonPassword while a stream opens.
class GlobalLogon : public mailimap::LogonProvider {
 public:
  void GetLogon(std::string& user, std::string& password) override {
    user = g_LogonUser;
    password = g_LogonPassword;
  }
  // Lends the globals instead of copying them, so no further copy of the password needs wiping.
  // The pointers refer to strings that ClearOpenGlobals empties.
  bool ViewLogon(const std::string** user, const std::string** password) override {
    *user = &g_LogonUser;
    *password = &g_LogonPassword;
    return true;
  }
};
GlobalLogon g_globalLogon;

// Call it after OpenStream, once the server's name and version have been copied out, since it
// empties those too.
void ClearOpenGlobals() {
  g_ServerFQDN.clear();
  g_ServerVersion.clear();
  g_LogonUser.clear();
  plat::WipeSecret(g_LogonPassword);
}

int MessageWindow(const std::string& text, unsigned style, plat::WindowHandle owner,
                  unsigned timeoutMs = 0) {
  CTimedMessageDlg dlg(text, style, owner, timeoutMs);
  return dlg.DoModal();
}

// The first caller takes the counter from -1 to 0 and gets in; a second takes it to 1 and is
// turned away. Leave has to follow in both cases, because a refused Enter has counted up as well.
// Without it the counter would not get back to -1 and later calls would be refused.
bool Enter() { return __atomic_add_fetch(&g_SessionBusy, 1, __ATOMIC_SEQ_CST) == 0; }
void Leave() { __atomic_sub_fetch(&g_SessionBusy, 1, __ATOMIC_SEQ_CST); }

// Whether `interval` ms have passed since `since` (or the tick wrapped below
// it).
bool IntervalPassed(uint32_t now, uint32_t since, uint32_t interval) {
  // With since 1000 and interval 900000, tick 901000 is still inside and 901001 has passed; tick
  // 500 counts as passed. The 64-bit sum keeps since + interval from wrapping near the top of the
  // tick range.
  return !(now >= since && uint64_t(now) <= uint64_t(since) + interval);
}

bool SystemInterfaces(std::vector<NetInterface>* out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // One entry per address: each interface once.
    const std::string name = a->ifa_name;
    auto same = [&](const NetInterface& i) { return i.name == name; };
    // getifaddrs repeats an interface for its further addresses; their flags are merged into the
    // first entry.
    auto it = std::find_if(out->begin(), out->end(), same);
    if (it == out->end()) out->push_back({name, a->ifa_flags});
    else it->flags |= a->ifa_flags;
  }
  freeifaddrs(list);
  return true;
}

}  // namespace

namespace mailsession {

// Returns the former lister so that a test can put it back. An empty one brings SystemInterfaces
// back into use.
InterfaceLister SetInterfaceListerForTesting(InterfaceLister lister) {
  InterfaceLister old = std::move(g_interfaceLister);
  g_interfaceLister = std::move(lister);
  return old;
}

bool MwiWindowClassRegistered() { return g_windowClassRegistered; }

}  // namespace mailsession

CIMAPSession* FindSession(MAILSTREAM* stream) {
  // A logged-off session has a null stream too, so without this test null could find one of those.
  if (!stream) return nullptr;
  for (CIMAPSession* s : g_IMAPSessionList)
    if (s->get_Stream() == stream) return s;
  return nullptr;
}

// One interface that is up, running and not loopback is enough, and the search stops there. A list
// that cannot be read counts as no network.
int IsNetworkAvailable() {
  mailimap::Trace("imap: Checking for network", kTraceBlack);
  std::vector<NetInterface> interfaces;
  bool listed = g_interfaceLister ? g_interfaceLister(&interfaces) : SystemInterfaces(&interfaces);
  bool available = false;
  if (listed) {
    for (const NetInterface& i : interfaces) {
      if (i.flags & IFF_LOOPBACK) continue;
      const long status =
          (i.flags & IFF_UP) && (i.flags & IFF_RUNNING) ? 0L : long(kErrorNoNetwork);
      char line[300];
      snprintf(line, sizeof line, "imap: <%s> <%ld>", i.name.c_str(), status);
      mailimap::Trace(line, kTraceBlack);
      if (status != long(kErrorNoNetwork)) {
        available = true;
        break;
      }
    }
  }
  if (!available) mailimap::Trace("imap: Network not is running", kTraceOrange);
  return available ? 1 : 0;
}

// Takes effect for sessions constructed afterwards; existing ones keep the host they were given.
void CIMAPSession::SetIndicatorHost(mailimap::IndicatorHost* host) { g_indicatorHost = host; }

CIMAPSession::CIMAPSession() {
  if (g_IMAPSessionList.empty()) g_windowClassRegistered = true;
  g_IMAPSessionList.push_back(this);
  // The library is set up once per process, so a changed CRAM-MD5 setting does not count until the
  // next start.
  static bool linked = false;
  if (!linked) {
    linked = true;
    mailimap::LinkLibrary(ReadMachineDword("CRAM-MD5", 1) != 0);
    // Lets library events reach the session whose stream they concern. A stream that belongs to no
    // session, such as the one ProbeServer opens, gives null.
    mailimap::SetSessionFinder(
        [](struct mail_stream* s) -> mailimap::SessionEvents* { return FindSession(s); });
  }
  mailimap::IndicatorHost* host = g_indicatorHost;
  if (!host) {
    ownHost_ = std::make_unique<PlatformIndicatorHost>(
        [this](unsigned message, uintptr_t wParam, intptr_t lParam) {
          // The host exists before indicator_ is made, so a message arriving in between finds null
          // here and is reported as not handled.
          return indicator_ && indicator_->HandleMessage(message, wParam, lParam);
        });
    host = ownHost_.get();
  }
  indicator_ = std::make_unique<mailimap::MessageIndicator>(*host);
  indicator_->CreateIndicator();
}

CIMAPSession::~CIMAPSession() {
  // Logoff needs indicator_ to take the icon down, and indicator_ may be built on ownHost_, so the
  // three go in this order.
  Logoff(0);
  indicator_.reset();
  ownHost_.reset();
  g_IMAPSessionList.erase(std::remove(g_IMAPSessionList.begin(), g_IMAPSessionList.end(), this),
                          g_IMAPSessionList.end());
  if (g_IMAPSessionList.empty()) g_windowClassRegistered = false;
  if (g_pIMAPSession == this) g_pIMAPSession = nullptr;
}

long CIMAPSession::get_MessageCount() const { return stream_ ? long(stream_->nmsgs) : 0; }

// The user and password reach the library through g_globalLogon, installed just for this call; the
// previous provider comes back afterwards. The globals stay filled, so the caller has to run
// ClearOpenGlobals.
void CIMAPSession::OpenStream(const std::string& name, const std::string& user,
                              const std::string& password, long options) {
  g_LogonUser = user;
  g_LogonPassword = password;
  mailimap::LogonProvider* previous = mailimap::GetLogonProvider();
  mailimap::SetLogonProvider(&g_globalLogon);
  // mail_open takes a plain char*, so it gets a writable copy of the name.
  std::string mailbox = name;
  // A failed open leaves null here, and that is how the callers notice it.
  stream_ = mail_open(stream_, &mailbox[0], options);
  mailimap::SetLogonProvider(previous);
}

// `text` goes in as the library's error and comes out as the words to show; the result is the code
// of the outcome.
int CIMAPSession::ClassifyLogonError(std::string& text) {
  const LogonResult result = ClassifyLogon(text, g_LoginRequested != 0, stream_ != nullptr);
  text = ShownText(result);
  return result.code;
}

void CIMAPSession::TraceVersion(const std::string& fqdn) {
  // These stand unless the version has two dots with text before each: "3.4.1" is traced as 3.04,
  // but "3.4" as 1.05.
  int major = 1, minor = 5;
  const size_t d1 = serverVersion_.find('.');
  const size_t d2 = d1 == std::string::npos ? d1 : serverVersion_.find('.', d1 + 1);
  if (d2 != std::string::npos && d1 > 0 && d2 > d1 + 1) {
    // Both parts are cut to nine characters, so the numbers fit an int.
    major = int(std::strtol(serverVersion_.substr(0, d1 < 9 ? d1 : 9).c_str(), nullptr, 10));
    minor = int(std::strtol(serverVersion_.substr(d1 + 1, d2 - d1 - 1 < 9 ? d2 - d1 - 1 : 9).c_str(),
                            nullptr, 10));
  }
  const char* sw = switchType_ == kSwitchNotSpecified ? "not specified"
                   : switchType_ == kSwitchOther      ? "non-Brisko"
                   : switchType_ == kSwitchR5         ? "R5"
                                                       : "unknown";
  char line[400];
  snprintf(line, sizeof line, "imap: FQDN <%.300s> Version <%d.%s%d> Switch <%s>", fqdn.c_str(), major,
           minor < 10 ? "0" : "", minor, sw);
  mailimap::Trace(line, kTraceBlack);
}

int CIMAPSession::Logon(plat::WindowHandle owner, std::string& server, std::string& vpim,
                        std::string& mailbox, std::string& password, int* remember, int port,
                        unsigned flags, int reportRefused) {
  // With another server, vpim or mailbox the open stream belongs to a different user and is closed
  // first. With the same three names it stays open.
  if (server != get_Server() || vpim != get_Vpim() || mailbox != get_Mailbox()) Logoff(0);
  TranslatePassword(password);
  std::string fqdn;
  const int ok = Connect(owner, fqdn, server, vpim, mailbox, password, remember, port, flags, reportRefused);
  // A refusal is recorded (poisoning the shared entry) only when the server
  // or the table refused these credentials; a cancel or a connection
  // failure just lets the old hold go.
  if (ok)
    credentials_.Set(fqdn, server, vpim, mailbox, password, 1);
  else if (refused_)
    credentials_.Set(refusedFqdn_, refusedServer_, refusedVpim_, refusedMailbox_, refusedPassword_, 0);
  else if (!tableRefused_)
    credentials_.Release();
  // (A user the table refused keeps the session's hold: letting it go could
  // lift the poisoning it stands for.)
  plat::WipeSecret(refusedPassword_);
  if (ok) {
    mailimap::Trace("imap: Online", kTraceGreen);
    if ((flags & LOGON_PRIME) && stream_) {
      // Null stands for the number 0 here: no envelopes are fetched ahead.
      mail_parameters(stream_, SET_LOOKAHEAD, nullptr);
      // Fetches the basic data of the whole mailbox now. changed_ is cleared after it so that the
      // next Ping does not fetch the same again.
      mail_fetch_fast(stream_, const_cast<char*>("1:*"), FT_UID);
      changed_ = 0;
      lastActivity_ = plat::TickCount();
    }
  } else {
    mailimap::Trace("imap: Offline", kTraceRed);
  }
  return ok;
}

// Copies are kept because a failing Connect puts the caller's names back and wipes the password
// before Logon or ValidateCredentials can record the refusal.
void CIMAPSession::NoteRefusal(const std::string& fqdn, const std::string& server,
                               const std::string& vpim, const std::string& mailbox,
                               const std::string& password) {
  refused_ = true;
  refusedFqdn_ = fqdn;
  refusedServer_ = server;
  refusedVpim_ = vpim;
  refusedMailbox_ = mailbox;
  refusedPassword_ = password;
}

// One Connect's state as it goes through its stages: ask, open, classify,
// answer.
struct CIMAPSession::LogonRun {
  plat::WindowHandle owner;
  unsigned flags;
  bool alt;  // the dialogs' alternative layout
  int port;
  // These are references to the caller's strings, so what a stage writes, such as a typed mailbox
  // or a changed password, is there for Logon to record.
  std::string& fqdn;
  std::string& server;
  std::string& vpim;
  std::string& mailbox;
  std::string& password;
  CLogonDlg& dlg;
  // The table's answer for the current names. eCredEmpty leads to a fresh logon and eCredValid to
  // one without a dialog; with the other values OpenAttempt opens nothing.
  CCredentials::eCredStatus status;
  bool gate = false;
  bool silent = false;  // the first attempt asks nobody
  bool cancel = false;
  int attempts = 0;
  // Set once an open was tried in this pass, whether or not it succeeded.
  bool opened = false;
  LogonResult result{};
};

namespace {
std::function<void(const CLogonDlg&)> g_logonDialogEndHook;
}  // namespace

namespace mailsession {
void SetLogonDialogEndHookForTesting(std::function<void(const CLogonDlg&)> hook) {
  g_logonDialogEndHook = std::move(hook);
}
}  // namespace mailsession

// On success the strings hold what the logon used. On failure the names go back to their trimmed
// originals and the password is wiped.
int CIMAPSession::Connect(plat::WindowHandle owner, std::string& fqdn, std::string& server,
                          std::string& vpim, std::string& mailbox, std::string& password, int* remember,
                          int port, unsigned flags, int reportRefused) {
  refused_ = false;
  tableRefused_ = false;
  int rememberLocal = 0;
  // A null `remember` is pointed at a local variable, so the code below can read and write it
  // without further tests.
  if (!remember) remember = &rememberLocal;

  CLogonDlg dlg(this, flags, owner);
  if (flags & LOGON_NO_REMEMBER) dlg.m_bShowRemember = 0;
  if (!dlg.m_bShowRemember) *remember = 0;

  for (std::string* s : {&fqdn, &server, &vpim, &mailbox, &password}) plat::TrimBlanks(*s);
  const std::string keptFqdn = fqdn, keptServer = server, keptVpim = vpim, keptMailbox = mailbox;

  // credentials_.Get may replace the password with the one the table holds, and its answer decides
  // whether a logon is tried at all.
  LogonRun run{owner, flags, (flags & (LOGON_ALT_LAYOUT | LOGON_NO_REMEMBER)) != 0, port, fqdn, server, vpim,
               mailbox, password, dlg, credentials_.Get(fqdn, server, vpim, mailbox, password)};
  bool success = false;
  // A refusal by the table ends the logon here, with no dialog and no open. tableRefused_ then
  // tells Logon to keep the session's hold.
  if (run.status == CCredentials::eCredError || run.status == CCredentials::eCredPoisoned) {
    tableRefused_ = true;
    if (reportRefused)
      AppMessageBox((flags & LOGON_ALT_LAYOUT) ? kTextEntryRefusedAlt : kTextEntryRefused, std::string(),
                    plat::MB_OK, owner);
    success = stream_ != nullptr;
  } else {
    PrepareLogon(run, *remember);
    success = LogonAttempts(run);
  }
  // The typed password lives on only where the caller and the table keep it.
  plat::WipeSecret(dlg.m_strPassword);
  // Runs after the wipe, so a hook sees the dialog in the state it is left in.
  if (g_logonDialogEndHook) g_logonDialogEndHook(dlg);

  if (success) {
    *remember = dlg.m_bRemember;
    switchType_ = imap_switch_type(stream_);
    TraceVersion(fqdn);
    return 1;
  }
  fqdn = keptFqdn;
  server = keptServer;
  vpim = keptVpim;
  mailbox = keptMailbox;
  plat::WipeSecret(password);
  return 0;
}

void CIMAPSession::PrepareLogon(LogonRun& run, int remember) {
  ApplyTimeouts(ReadMachineDword("TCP TIMEOUT", 45));
  run.gate = TcpIpGate();
  // One login trial per open: repeating is left to LogonAttempts, where the user can correct the
  // entries in between.
  mail_parameters(nullptr, SET_MAXLOGINTRIALS, reinterpret_cast<void*>(1L));
  mail_parameters(nullptr, SET_IMAPPORT, reinterpret_cast<void*>(long(run.port)));

  run.dlg.m_strServer = run.server;
  run.dlg.m_strVpim = run.vpim;
  run.dlg.m_strMailbox = run.mailbox;
  // The silent attempt takes the caller's password; a dialog after it
  // starts with an empty field, so the dialog gets no copy.
  run.silent = remember != 0 && !run.server.empty() && !run.vpim.empty() && !run.mailbox.empty();
  // The box starts ticked just when a remembered logon is about to be tried.
  run.dlg.m_bRemember = run.silent ? 1 : 0;

  // Checked for a fresh logon. OK goes on to the attempt without a second check; another answer
  // sets cancel, and LogonAttempts gives up before it asks for anything.
  if (run.status == CCredentials::eCredEmpty && !IsNetworkAvailable())
    run.cancel = MessageWindow(plat::LoadText(kTextNoNetwork), run.alt ? kStyleRetryAlt : kStyleRetry,
                               run.owner) != plat::IDOK;
}

bool CIMAPSession::LogonAttempts(LogonRun& run) {
  for (;;) {
    // stream_ is looked at before cancel, so an attempt that left a stream open is a success
    // whatever the user answered since.
    if (stream_) return true;
    if (run.cancel) return false;
    g_LastError.clear();
    // Preset for a pass in which OpenAttempt opens nothing: it is then classified as if a login
    // had been requested, with an empty error text. A real open sets it to 0 first.
    g_LoginRequested = 1;
    ++run.attempts;
    if (!AskCredentials(run)) return stream_ != nullptr;
    OpenAttempt(run);
    ClassifyAttempt(run);
    AnswerAttempt(run);
  }
}

bool CIMAPSession::AskCredentials(LogonRun& run) {
  // No dialog for a password the table vouches for, nor in the first pass of a remembered logon.
  // If that first pass fails, the next one asks.
  if (run.status == CCredentials::eCredValid || (run.silent && run.attempts == 1)) return true;
  CLogonDlg& dlg = run.dlg;
  if (dlg.DoModal() != plat::IDOK) return false;
  run.server = dlg.m_strServer;
  run.vpim = dlg.m_strVpim;
  run.mailbox = dlg.m_strMailbox;
  run.password = dlg.m_strPassword;
  run.status = credentials_.Get(run.fqdn, run.server, run.vpim, run.mailbox, run.password);
  // Get can put the table's password in place of the typed one. If the table holds 1234 and 1111
  // was typed, the two differ, and the pass is marked poisoned so that OpenAttempt does not
  // contact the server.
  if (run.status == CCredentials::eCredValid && run.password != dlg.m_strPassword) {
    // Refused without asking the server: the table knows the password.
    run.status = CCredentials::eCredPoisoned;
    // The typed password is put back so that the refusal is noted for 1111 and not for the table's
    // 1234.
    run.password = dlg.m_strPassword;
    NoteRefusal(run.fqdn, run.server, run.vpim, run.mailbox, run.password);
  }
  return true;
}

void CIMAPSession::OpenAttempt(LogonRun& run) {
  run.opened = false;
  if (run.status != CCredentials::eCredEmpty && run.status != CCredentials::eCredValid) return;
  g_LoginRequested = 0;
  // The user name is vpim directly followed by mailbox: "12" and "345" log on as "12345". The bits
  // of kOwnFlags are masked out because the library would read them as options of its own.
  OpenStream(NameWithPort(run.server, run.gate, run.port), run.vpim + run.mailbox, run.password,
             long(run.flags & ~kOwnFlags));
  run.opened = true;
  // The name and version have to be copied before ClearOpenGlobals empties them. A server that
  // gave no name is known by the one it was asked for under.
  run.fqdn = g_ServerFQDN.empty() ? run.server : g_ServerFQDN;
  serverVersion_ = g_ServerVersion;
  ClearOpenGlobals();
}

void CIMAPSession::ClassifyAttempt(LogonRun& run) {
  run.result = ClassifyLogon(g_LastError, g_LoginRequested != 0, stream_ != nullptr);
  // A refusal is noted when a real open failed and either the login had been requested or the code
  // itself refuses the credentials. A connection that failed earlier says nothing about the
  // password, and noting it would poison a good entry.
  if (run.opened && !stream_ && (g_LoginRequested || run.result.codeRefusesCredentials))
    NoteRefusal(run.fqdn, run.server, run.vpim, run.mailbox, run.password);
}

void CIMAPSession::AnswerAttempt(LogonRun& run) {
  const std::string text = ShownText(run.result);
  const plat::WindowHandle owner = run.owner;
  switch (run.result.outcome) {
    case LogonOutcome::kAccepted:
      break;
    case LogonOutcome::kPasswordChange:
      // Goes round until the password is changed or the message is declined, so giving up in the
      // change dialog brings the message back.
      for (;;) {
        if (MessageWindow(text, run.alt ? kStyleChangeAlt : kStyleChange, owner) != plat::IDOK) {
          run.cancel = true;
          // Were the stream left open, LogonAttempts would return true in spite of cancel, and the
          // logon would stand with the password unchanged.
          if (stream_) {
            mail_close_full(stream_, 0);
            stream_ = nullptr;
          }
          break;
        }
        // On success the new password is in run.password, which is the caller's string, so Logon
        // stores the new one in the table.
        if (ChangePassword(owner, run.mailbox, run.password)) break;
      }
      break;
    case LogonOutcome::kMailboxQuestion:
      run.cancel = MessageWindow(text, run.alt ? kStyleQuestionAlt : kStyleQuestion, owner) != plat::IDOK;
      break;
    case LogonOutcome::kNotice:
      // Shown for fresh logons that are not quiet, with a 10000 ms time-out. The answer is not
      // used, so cancel stays as it was.
      if (run.status == CCredentials::eCredEmpty && !(run.flags & LOGON_QUIET))
        MessageWindow(text, kStyleNotice, owner, 10000);
      break;
    case LogonOutcome::kFailed:
    case LogonOutcome::kServerError:
      // OK leads to another pass; any other answer ends the logon.
      run.cancel = MessageWindow(text, run.alt ? kStyleRetryAlt : kStyleRetry, owner) != plat::IDOK;
      break;
  }

  if (!stream_) {
    plat::WipeSecret(run.dlg.m_strPassword);
    // AskCredentials shows no dialog for eCredValid, so another pass would send the same refused
    // password again, without end. Setting cancel stops that.
    if (run.status == CCredentials::eCredValid) {
      AppMessageBox(kTextCachedRefused, std::string(), plat::MB_OK, owner);
      run.cancel = true;
    }
  } else if (run.status == CCredentials::eCredEmpty && !(run.flags & LOGON_QUIET)) {
    CAboutSplashDlg splash(2000, IDD_SPLASH, plat::WindowHandle());
    splash.DoModal();
  }
}

// Learns the server's version and switch type and leaves stream_ alone. The unnamed parameter is
// not used. serverVersion_ is replaced even when the probe fails, and is then empty if the server
// gave none.
int CIMAPSession::ProbeServer(const std::string& host, int) {
  const bool gate = TcpIpGate();
  // The probe runs before any logon has set time-outs.
  BoundUnsetTimeouts();
  std::string name = NameWithPort(host, gate, LibraryPort());
  g_ServerFQDN.clear();
  g_ServerVersion.clear();
  // A stream of its own: the session's logon, if any, stays open. The
  // program's start waits for it before any window, so a server that is
  // slow to connect or never speaks holds it a few seconds, not a session's
  // time-out; the library's own time-outs stay as they were for the rest.
  const long openTimeout = reinterpret_cast<long>(mail_parameters(nullptr, GET_OPENTIMEOUT, nullptr));
  // min can shorten the time-out but not lengthen it. It relies on the BoundUnsetTimeouts call
  // above: an open time-out of 0 would win here and mean no limit.
  SetTimeout(SET_OPENTIMEOUT, std::min(openTimeout, kProbeSeconds));
  MAILSTREAM* probe = nullptr;
  {
    // Bounds the exchange after the connection as well, in milliseconds. The braces end this limit
    // as soon as mail_open has returned.
    imapnet::ExchangeScope bound(kProbeSeconds * 1000);
    // OP_HALFOPEN connects without selecting a mailbox.
    probe = mail_open(nullptr, &name[0], OP_HALFOPEN | OP_ANONYMOUS);
  }
  SetTimeout(SET_OPENTIMEOUT, openTimeout);
  const std::string fqdn = g_ServerFQDN.empty() ? host : g_ServerFQDN;
  serverVersion_ = g_ServerVersion;
  g_ServerFQDN.clear();
  g_ServerVersion.clear();
  if (!probe) return 0;
  switchType_ = imap_switch_type(probe);
  TraceVersion(fqdn);
  mail_close_full(probe, 0);
  return 1;
}

void CIMAPSession::Logoff(int abort) {
  if (stream_) {
    if (abort) {
      struct tcp_stream* tcp = mailimap::StreamTcp(stream_);
      // Drops the TCP connection first, so that closing does not wait for the server to answer a
      // logout. mail_close_full still has to run to free the stream.
      if (tcp) tcp_abort(reinterpret_cast<TCPSTREAM*>(tcp));
    }
    mail_close_full(stream_, 0);
    stream_ = nullptr;
    if (indicator_) indicator_->RemoveIndicatorIcon();
  }
  switchType_ = kSwitchNotSpecified;
  // Runs without a stream too, so a session that never got online also gives up its hold.
  credentials_.Release();
}

// Checks a logon without keeping it: the session is logged off first, and a stream that Connect
// opens is closed again.
int CIMAPSession::ValidateCredentials(plat::WindowHandle owner, std::string& server, std::string& vpim,
                                      std::string& mailbox, std::string& password, int* remember,
                                      int port, unsigned flags, int reportRefused) {
  Logoff(0);
  TranslatePassword(password);
  refused_ = false;
  // Get may overwrite the password it is given, so it works on `cached`, and the caller's password
  // is still there to compare.
  std::string fqdn, cached = password;
  for (std::string* s : {&server, &vpim, &mailbox, &cached}) plat::TrimBlanks(*s);
  int ok = 0;
  if (credentials_.Get(fqdn, server, vpim, mailbox, cached) == CCredentials::eCredValid) {
    // A valid entry vouches only for its own password.
    plat::TrimBlanks(password);
    // With 1234 in the table and 1111 given, this is 0, and the server is not asked.
    ok = cached == password;
    if (!ok) NoteRefusal(fqdn, server, vpim, mailbox, password);
    plat::WipeSecret(cached);
  } else {
    ok = Connect(owner, fqdn, server, vpim, mailbox, password, remember, port, flags, reportRefused);
    if (stream_) {
      mail_close_full(stream_, 0);
      stream_ = nullptr;
    }
  }
  if (ok)
    credentials_.Set(fqdn, server, vpim, mailbox, password, 1);
  else if (refused_)
    credentials_.Set(refusedFqdn_, refusedServer_, refusedVpim_, refusedMailbox_, refusedPassword_, 0);
  plat::WipeSecret(refusedPassword_);
  return ok;
}

// The parameters are copies, so neither the trimming nor what Get writes reaches the caller.
CCredentials::eCredStatus CIMAPSession::HasCachedCredentials(std::string server, std::string vpim,
                                                             std::string mailbox, std::string password) {
  for (std::string* s : {&server, &vpim, &mailbox, &password}) plat::TrimBlanks(*s);
  std::string fqdn;
  CCredentials::eCredStatus status = credentials_.Get(fqdn, server, vpim, mailbox, password);
  plat::WipeSecret(password);
  return status;
}

void CIMAPSession::SuspendIdle() {
  // A count, so calls may nest. While it is above 0, Ping does no more than report whether a
  // stream is open.
  ++idleSuspendCount_;
  if (imap_is_idling(stream_)) imap_idle_done(stream_);
}

void CIMAPSession::ResumeIdle() {
  // IDLE is not restarted here; a later Ping does that. The test keeps a surplus call from taking
  // the count below 0.
  if (idleSuspendCount_ > 0) --idleSuspendCount_;
}

void CIMAPSession::HoldOffReconnection(uint32_t now) {
  // A pause before the next attempt that differs between processes, so
  // players do not all come back at once; Ping does not block meanwhile.
  holdOff_ = true;
  // The pause is 5000 to 70535 ms. With a tick ending in 0x5678 it is 5000 + 22136 = 27136 ms.
  retryTick_ = now + 5000 + (now & 0xFFFF);
}

int CIMAPSession::Ping(int* changed, unsigned minutes) {
  const bool gate = TcpIpGate();
  int changedLocal = 0;
  if (!changed) changed = &changedLocal;
  *changed = 0;
  // 29 is kept, while 0 and anything from 30 up become 15. That stays below the 30 minutes after
  // which an IMAP server may log out an inactive client.
  if (minutes == 0 || minutes >= 30) minutes = 15;
  const uint32_t interval = minutes * 60000u;

  if (!Enter() || idleSuspendCount_ > 0) {
    mailimap::Trace("imap: Ping aborted", kTraceOrange);
    Leave();
    return stream_ != nullptr;
  }
  uint32_t now = plat::TickCount();
  if (!stream_) {
    // GoOffline sets lastActivity_ to 0, so after a lost connection just the hold-off delays the
    // first attempt. An attempt that fails sets the tick below, and the next one then waits a full
    // interval.
    const bool recent = lastActivity_ != 0 && !IntervalPassed(now, lastActivity_, interval);
    // The signed difference still works when the tick wraps. At 9000 with retryTick_ 10000 it is
    // -1000, so the attempt is held back.
    const bool held = holdOff_ && int32_t(now - retryTick_) < 0;
    if (!recent && !held) {
      holdOff_ = false;
      std::string fqdn, password = get_Password();
      const std::string server = get_Server(), vpim = get_Vpim(), mailbox = get_Mailbox();
      // Ping asks nobody: without a valid entry in the table the session stays offline.
      if (credentials_.Get(fqdn, server, vpim, mailbox, password) == CCredentials::eCredValid) {
        mailimap::Trace("imap: Reconnecting...", kTraceBlack);
        BoundUnsetTimeouts();
        g_LastError.clear();
        OpenStream(NameWithPort(server, gate, LibraryPort()), vpim + mailbox, password, 0);
        ClearOpenGlobals();
        if (!stream_ &&
            ClassifyLogon(g_LastError, g_LoginRequested != 0, false).codeRefusesCredentials) {
          mailimap::Trace("imap: Logon rejected, poisoning credentials", kTraceRed);
          // Marks the entry as refused, so that the same password is not sent again at the next
          // interval.
          credentials_.Poison();
        }
      }
      plat::WipeSecret(password);
      if (stream_) {
        mailimap::Trace("imap: Online", kTraceGreen);
        mail_parameters(stream_, SET_LOOKAHEAD, nullptr);
        // Messages may have arrived while the session was offline, so the fetch below is made to
        // run and the caller is told of a change.
        changed_ = 1;
      } else {
        mailimap::Trace("imap: Offline", kTraceRed);
      }
      // Opening a stream can take long, so the tick is read again before it is stored.
      now = plat::TickCount();
      lastActivity_ = now;
    }
  }

  if (stream_) {
    if (imap_idle_capable(stream_)) {
      // IDLE is ended and started afresh once per interval, because a server may drop a client
      // that has sent nothing for too long.
      if (IntervalPassed(now, lastActivity_, interval)) {
        mailimap::Trace("imap: Idle", kTraceBlack);
        if (imap_is_idling(stream_)) imap_idle_done(stream_);
        lastActivity_ = now;
      }
      if (stream_ && !imap_is_idling(stream_)) imap_idle(stream_);
      // IDLE that did not start, or a negative result from the wait, is taken as a lost
      // connection.
      if (!imap_is_idling(stream_) || imap_idle_wait(stream_, 0, 500) < 0) {
        GoOffline();
        HoldOffReconnection(now);
      }
    } else if (IntervalPassed(now, lastActivity_, interval)) {
      mailimap::Trace("imap: Ping", kTraceBlack);
      if (mail_ping(stream_)) {
        lastActivity_ = now;
      } else {
        GoOffline();
        HoldOffReconnection(now);
      }
    }
  }

  // Tested again because the steps above may have taken the session offline.
  if (stream_) {
    *changed = changed_;
    if (changed_) {
      mailimap::Trace("imap: Update messages", kTraceBlack);
      mail_fetch_fast(stream_, const_cast<char*>("1:*"), FT_UID);
      changed_ = 0;
      lastActivity_ = plat::TickCount();
    }
    // changed_ has been reset by now, so the indicator gets the value saved for the caller.
    if (stream_ && indicator_) indicator_->UpdateIndicator(*changed, get_Mailbox(), stream_);
  }
  Leave();
  return stream_ != nullptr;
}

// Unlike Logoff this keeps the hold on the credentials, which Ping needs to reconnect. The zero in
// lastActivity_ lets it try without waiting out an interval.
int CIMAPSession::GoOffline() {
  if (stream_) {
    mailimap::Trace("imap: Offline", kTraceRed);
    mail_close_full(stream_, 0);
    stream_ = nullptr;
    changed_ = 0;
    if (indicator_) indicator_->RemoveIndicatorIcon();
  }
  lastActivity_ = 0;
  return 0;
}

namespace {

// The message's UID for a deferred flag, 0 when the number is not one of
// the stream's messages.
unsigned long QueueUid(MAILSTREAM* stream, long msgno) {
  if (!stream || msgno < 1 || static_cast<unsigned long>(msgno) > stream->nmsgs) return 0;
  // Message numbers shift when other messages are expunged and UIDs do not, so a queued UID still
  // names the same message when the queue is flushed.
  return mail_uid(stream, static_cast<unsigned long>(msgno));
}

// 12 followed by 15 gives "12,15", the form an IMAP sequence takes.
void Append(std::string& queue, unsigned long uid) {
  if (!queue.empty()) queue += ',';
  queue += std::to_string(uid);
}

}  // namespace

// 0 can mean a number outside the mailbox or a mark that was merely queued. With `flush` the
// result covers the whole queue, not just this message.
int CIMAPSession::QueueRead(long msgno, int flush) {
  const unsigned long uid = QueueUid(stream_, msgno);
  if (!uid) return 0;
  Append(readQueue_, uid);
  return flush ? FlushRead() : 0;
}

int CIMAPSession::QueueDelete(long msgno, int flush) {
  const unsigned long uid = QueueUid(stream_, msgno);
  if (!uid) return 0;
  Append(deleteQueue_, uid);
  return flush ? FlushDelete() : 0;
}

int CIMAPSession::FlushRead() { return Flush(readQueue_, false); }
int CIMAPSession::FlushDelete() { return Flush(deleteQueue_, true); }

int CIMAPSession::Flush(std::string& queue, bool deleting) {
  // Bound by reference, so changes made to the member while the library works show in the traced
  // and returned count.
  int& count = deleting ? deletedCount_ : readCount_;
  count = 0;
  if (!Enter()) {
    mailimap::Trace(deleting ? "imap: Expunge aborted" : "imap: Read aborted", kTraceOrange);
  } else if (stream_ && !queue.empty()) {
    while (!queue.empty() && stream_) {
      // Up to five numbers from the front.
      size_t end = std::string::npos;
      int commas = 0;
      // Looks for the fifth comma. "1,2,3,4,5,6,7" is sent as "1,2,3,4,5" and then, with no fifth
      // comma left, as "6,7".
      for (size_t p = queue.find(','); p != std::string::npos; p = queue.find(',', p + 1))
        if (++commas == 5) {
          end = p;
          break;
        }
      std::string sequence = queue.substr(0, end);
      // The + 1 takes the comma along. For the last batch npos has to stay as it is: npos + 1
      // wraps to 0, nothing would be erased and the loop would not end.
      queue.erase(0, end == std::string::npos ? std::string::npos : end + 1);
      mailimap::Trace(std::string(deleting ? "imap: Deleted sequence <" : "imap: Read sequence <") +
                          sequence + ">",
                      kTraceBlack);
      // ST_UID makes the library read the sequence as UIDs, which is what QueueUid supplied.
      // Without it they would be taken for message numbers, and other messages would be marked.
      mail_flag(stream_, &sequence[0], const_cast<char*>(deleting ? "\\DELETED" : "\\SEEN"),
                ST_UID | ST_SET);
    }
    // Done once after the last batch, since expunging removes the messages that carry the deleted
    // flag by then. stream_ is tested again because it may have gone while the flags were set.
    if (deleting && stream_) mail_expunge(stream_);
    char line[80];
    snprintf(line, sizeof line, deleting ? "imap: %d message(s) deleted" : "imap: %d message(s) read",
             count);
    mailimap::Trace(line, kTraceBlack);
  }
  queue.clear();
  Leave();
  return count;
}

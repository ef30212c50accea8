/*
 * Opens, checks and closes the telephone-set channel, which is an IMAP login whose socket is then
 * read and written directly. start_TelsetInterface drops an earlier registration, makes sure the
 * previous receiver thread has ended, logs on through init_IMAP_connection and starts a new
 * receiver; stop_TelsetInterface waits for that receiver to finish and clears the state. The
 * session, the interface events and the registration flags belong to the process, not to one
 * Telset, so the order of these steps keeps an old channel from disturbing a new one. The
 * remaining methods answer questions about the channel from those events and flags.
 */
#include "telset/telset_channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "core/settings.h"
#include "mail/dialogs/session_hooks.h"
#include "mail/imap/imap_ext.h"
#include "mail/password.h"
#include "mail/session/imap_session.h"
#include "platform/process_resources.h"
#include "platform/protect.h"
#include "platform/sync.h"
#include "platform/uiqueue.h"
#include "telset/telset.h"
#include "telset_receiver_api.h"
#include "telset/telset_wire.h"
#include "vqtrace.h"

// The TCP stream's layout first, so the library's TCP declarations use it.
// Last of all: the library's macros break the headers above.
#include <c-client/tcp_unix.h>
#include <c-client/c-client.h>

#define TS_TRACE(level, ...) TraceLog(level, "Telset", __LINE__, __VA_ARGS__)

// Read afresh at each start and at each loaded check, so changing it makes a running channel count
// as not loaded unless both names lead to the same address.
std::string g_DefaultMailServer;
std::string g_DefaultVpim;

namespace {

constexpr unsigned kTextLoginFailed = 58179;
constexpr unsigned kTextNoReceiver = 58180;

constexpr int kPlainPort = 143;
constexpr int kSslPort = 993;
// Atomic because the ports can be replaced at run time by SetTelsetChannelPortsForTesting.
std::atomic<int> g_plainPort{kPlainPort};
std::atomic<int> g_sslPort{kSslPort};

constexpr size_t kReceiverStack = 0x4000;
// How long a start waits for an earlier channel's receiver to end: the
// longest wait of a stop.
constexpr uint32_t kEarlierReceiverMs = 15000;
// The server name a lookup takes.
constexpr size_t kHostNameMax = 255;

// The receiver of the latest channel, whichever Telset started it.
plat::Thread& LatestReceiver() {
  // Allocated once and never destroyed, so no thread handle is torn down by static destruction
  // while a receiver may still run.
  static plat::Thread* thread = new plat::Thread;
  return *thread;
}

// An earlier channel's receiver that still reads the socket would take the
// replies of the next logon (or of a connection that reuses the number):
// its channel is closed and it must end before a new login. False when it
// does not end in time.
bool EndEarlierReceiver() {
  plat::Thread& receiver = LatestReceiver();
  if (receiver && receiver.IsRunning()) {
    TS_TRACE(3, "start_TelsetInterface(): waiting for the earlier receiver\n");
    vqdc_IMAP_Telset_Disconnect(0);
    if (receiver.Join(kEarlierReceiverMs) != plat::WaitStatus::kSignaled) {
      TS_TRACE(0, "start_TelsetInterface(): the earlier receiver has not ended\n");
      // The handle is kept here, so the next start finds the same receiver and waits for it again.
      return false;
    }
  }
  receiver.Close();
  return true;
}

// The first IPv4 address of a host-name lookup, else the dotted-decimal
// reading of the text. False when neither gives one.
bool ResolveIpv4(const std::string& name, in_addr* out) {
  const std::string host = name.substr(0, kHostNameMax);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
    bool ok = false;
    for (const addrinfo* a = found; a && !ok; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addr) {
        *out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        ok = true;
      }
    }
    // The address has already been copied to *out, so the list can go before the result is
    // returned.
    freeaddrinfo(found);
    if (ok) return true;
  }
  return inet_aton(host.c_str(), out) != 0;
}

// stream->local is the driver's private data, and its layout is known only for the driver named
// "imap". This check must therefore come before the network and TCP streams are taken out of it.
bool IsImapStream(MAILSTREAM* stream) {
  return stream->dtb && stream->dtb->name && std::strcmp(stream->dtb->name, "imap") == 0 && stream->local;
}

}  // namespace

bool SameServer(const std::string& a, const std::string& b) {
  in_addr x{}, y{};
  if (!ResolveIpv4(a, &x) || !ResolveIpv4(b, &y)) return false;
  return x.s_addr == y.s_addr;
}

int TelsetChannelPort() {
  // Only the exact text "1" selects the SSL port; an empty or different value gives the plain one.
  return ReadSettingString(settings::kDefaultSsl, settings::kTextSize) == "1" ? g_sslPort.load()
                                                                               : g_plainPort.load();
}

void SetTelsetChannelPortsForTesting(int plainPort, int sslPort) {
  // Zero or a negative number restores the default port.
  g_plainPort = plainPort > 0 ? plainPort : kPlainPort;
  g_sslPort = sslPort > 0 ? sslPort : kSslPort;
}

// The caller must have ended the previous receiver first, because the connection state is reset
// here before the logon. On success the socket is attached to the wire layer; the other results
// tell which step stopped it.
int init_IMAP_connection(const std::string& serverName, const std::string& vpimName,
                         const std::string& mailboxName, int port) {
  std::string server = serverName, vpim = vpimName, mailbox = mailboxName;
  std::string password;
  int remember = 0;

  g_TelsetConnected = 0;
  g_TelsetNewMessage = 0;
  vqdc_IMAP_Telset_InitDisconnectLock();
  g_TelsetXTagCounter = 0;

  if (!g_pIMAPSession) g_pIMAPSession = new CIMAPSession;

  remember = ReadSettingInt(settings::kPasswordSaved) != 0 ? 1 : 0;
  // The setting kPassword holds the server and mailbox the password was saved for, not the
  // password. A remembered password is loaded only when that text matches this login.
  if (remember == 1 && ReadSettingString(settings::kPassword, settings::kTextSize) == server + mailbox)
    password = LoadRememberedPassword();

  const plat::WindowHandle owner = plat::MainWindow();
  const int ok = g_pIMAPSession->Logon(owner, server, vpim, mailbox, password, &remember, port,
                                       LOGON_QUIET | LOGON_ALT_LAYOUT, 1);
  if (!ok) {
    plat::WipeSecret(password);
    return TELSET_LOGIN_FAILED;
  }

  // Written after the logon, which receives a pointer to remember and may change it. A failed
  // logon returns earlier and leaves the saved settings as they were.
  WriteSettingInt(settings::kPasswordSaved, remember);
  if (remember == 1) {
    WriteSettingString(settings::kPassword, server + mailbox);
    StoreRememberedPassword(password);
  }
  plat::WipeSecret(password);

  MAILSTREAM* stream = g_pIMAPSession->get_Stream();
  // From here each test relies on the one before: a stream, then an IMAP stream, then its network
  // part, then its TCP part.
  if (!stream) return TELSET_LOGIN_NO_STREAM;
  if (!IsImapStream(stream)) return TELSET_LOGIN_NO_DRIVER_DATA;
  if (!mailimap::StreamNet(stream)) return TELSET_LOGIN_NO_NET_STREAM;
  TCPSTREAM* tcp = mailimap::StreamTcp(stream);
  // One socket both ways: a connection through a pipe pair is no socket to
  // send and receive on.
  if (!tcp || tcp->tcpsi < 0 || tcp->tcpsi != tcp->tcpso) return TELSET_LOGIN_NO_TCP_STREAM;
  if (tcp->ictr != 0) {
    TS_TRACE(0,
             "init_IMAP_connection: the IMAP library still holds %d bytes read from the connection; "
             "the channel would lose them, so it is not connected\n",
             tcp->ictr);
    g_pIMAPSession->Logoff(0);
    return TELSET_LOGIN_DATA_BUFFERED;
  }
  // Cleared before the socket is attached, so a mark made by the new channel's replies is not
  // wiped.
  g_TelsetNotOffered = 0;
  vqdc_IMAP_Telset_Attach(tcp->tcpsi);
  return TELSET_LOGIN_CONNECTED;
}

int Telset::start_TelsetInterface() {
  const std::string server = g_DefaultMailServer;
  const std::string vpim = g_DefaultVpim;
  TS_TRACE(3, "start_TelsetInterface(): %s\n", server.c_str());

  // A channel of an earlier Telset is still registered.
  if (g_TelsetRegistered.load() || g_TelsetLoaded.load()) {
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
    ClearFlags(kFlagRegisterOkTa | kFlagRegistered);
    vqdc_IMAP_Telset_UnRegister(clientId_);
    vqdc_IMAP_Telset_Disconnect(0);
    g_TelsetLoaded = 0;
    ClearFlags(kFlagRegisterOk);
  }

  // The earlier receiver sets the interface events as it ends: only once it
  // has ended do they start afresh for this channel.
  const bool earlierEnded = EndEarlierReceiver();
  TelsetRPCInterfaceStopped.Reset();
  TelsetRPCInterfaceLoaded.Reset();

  int rc = TELSET_LOGIN_FAILED;
  if (earlierEnded) {
    rc = init_IMAP_connection(server, vpim, mailbox_, TelsetChannelPort());
    TS_TRACE(3, "init_IMAP_connection: %s, %s, rc=%ld\n", server.c_str(), mailbox_.c_str(), long(rc));
  }
  if (rc != TELSET_LOGIN_CONNECTED) {
    // Both events were reset above, so a failed start has to set this one; otherwise a waiter
    // would find neither state.
    TelsetRPCInterfaceStopped.Set();
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextLoginFailed));
    return 0;
  }

  TS_TRACE(3, "Setting TelsetRPCInterfaceLoaded event\n");
  // Set before the thread exists: a receiver that ends at once sets the interface events itself,
  // and a later Set here would contradict it.
  TelsetRPCInterfaceLoaded.Set();
  ClearFlags(kFlagErrorText);
  Reset();

  // The thread gets a bare pointer, which does not keep the object alive.
  Telset* self = this;
  receiverThread_ = plat::Thread::Start([self]() -> uint32_t { return TelsetClientInterface(self); },
                                        kReceiverStack);
  if (!receiverThread_) {
    TS_TRACE(3, "CreateThread failed\n");
    SetFlags(kFlagErrorText);
    AppendErrorText(plat::LoadText(kTextNoReceiver));
    return 0;
  }
  // Stored for the whole process, so that the next start can wait for this receiver even when
  // another Telset makes it.
  LatestReceiver() = receiverThread_;
  return 1;
}

// With quick equal to 1 the two waits last at most 1 second each, otherwise 5 and 15. Neither
// result changes the outcome: the state is cleared and 1 returned even when a wait times out. The
// stop flag goes up first, so IsShuttingDown answers 1 during the waits.
int Telset::stop_TelsetInterface(int quick) {
  TS_TRACE(3, "stop_TelsetInterface()\n");
  SetFlags(kFlagStopRequested);
  const uint32_t agentMs = quick == 1 ? 1000 : 5000;
  const uint32_t stoppedMs = quick == 1 ? 1000 : 15000;

  if (IsTelsetInterfaceLoaded() == 1) {
    TS_TRACE(3, "cleaning up\n");
    plat::WaitOne(TelsetAgentDisconnect, agentMs);
    vqdc_IMAP_Telset_Disconnect(quick);
    if (plat::WaitOne(TelsetRPCInterfaceStopped, stoppedMs) != plat::WaitStatus::kSignaled)
      TS_TRACE(3, "TelsetRPCInterfaceStopped not stopped\n");
  }

  TS_TRACE(3, "setting TelsetAgentDisconnect event\n");
  // Set whether or not the agent reported its leaving, so IsTelephonyAgentActive answers 0 from
  // now on.
  TelsetAgentDisconnect.Set();
  ClearFlags(kFlagRegisterOk | kFlagRegistered | kFlagRegisterOkTa);
  g_TelsetLoaded = 0;
  g_TelsetTARegistered = 0;
  g_TelsetRegistered = 0;
  TS_TRACE(3, "stop_TelsetInterface exiting\n");
  return 1;
}

// Tells whether the channel is up and also belongs to the current server and to this object's
// mailbox; a channel open for another mailbox counts as not loaded.
int Telset::IsTelsetInterfaceLoaded() {
  // A missing session is created here as a side effect, but it has no login yet, so the answer is
  // still 0.
  if (!g_pIMAPSession) {
    g_pIMAPSession = new CIMAPSession;
    TS_TRACE(3, "IsTelsetInterfaceLoaded no credentials\n");
    return 0;
  }
  if (!g_pIMAPSession->get_Stream()) {
    TS_TRACE(3, "IsTelsetInterfaceLoaded no mailstream\n");
    return 0;
  }
  if (vqdc_IMAP_Telset_IsConnected() == 0) {
    TS_TRACE(3, "IsTelsetInterfaceLoaded no connection\n");
    return 0;
  }

  const std::string login = g_pIMAPSession->get_Server();
  if (login != g_DefaultMailServer) {
    TS_TRACE(3, "IsTelsetInterfaceLoaded login:%s, default:%s\n", login.c_str(), g_DefaultMailServer.c_str());
    // Different texts may still name one server. The lookup is left for this case because it can
    // be slow, and an empty name is turned down without one.
    if (login.empty() || g_DefaultMailServer.empty()) return 0;
    if (!SameServer(login, g_DefaultMailServer)) {
      TS_TRACE(3, "IsTelsetInterfaceLoaded different server\n");
      return 0;
    }
  }
  if (g_pIMAPSession->get_Mailbox() != mailbox_) {
    TS_TRACE(3, "IsTelsetInterfaceLoaded different mailbox\n");
    return 0;
  }

  // Index 0 is the Loaded event. Both are manual-reset, so looking does not change them; when
  // neither is set within 10 ms, the answer is 0.
  const plat::WaitResult w = plat::WaitAny({TelsetRPCInterfaceLoaded, TelsetRPCInterfaceStopped}, 10);
  switch (w.status) {
    case plat::WaitStatus::kSignaled:
    case plat::WaitStatus::kAbandoned:
      if (w.index == 0) {
        TS_TRACE(3, "IsTelsetInterfaceLoaded loaded\n");
        return 1;
      }
      TS_TRACE(3, "IsTelsetInterfaceLoaded not loaded\n");
      return 0;
    case plat::WaitStatus::kTimeout:
      TS_TRACE(3, "Telset interface not responding.\n");
      return 0;
    case plat::WaitStatus::kFailed:
      break;
  }
  TS_TRACE(3, "Telset interface unknown status.\n");
  return 0;
}

int Telset::IsTelephonyAgentActive() {
  TS_TRACE(3, "IsTelephonyAgentActive()\n");
  // The usual case, an agent still connected, costs the full 50 ms, because the event is then not
  // set.
  if (plat::WaitOne(TelsetAgentDisconnect, 50) == plat::WaitStatus::kSignaled) return 0;
  return HasFlags(kFlagRegistered) ? 1 : 0;
}

// Gives a registration up to 50 ms to complete and leaves the event set. While this and
// CheckRegisterFailed both return 0, neither outcome has been signalled.
int Telset::CheckRegistered() {
  TS_TRACE(3, "checking if registered\n");
  return plat::WaitOne(TelsetRegistered, 50) == plat::WaitStatus::kSignaled ? 1 : 0;
}

int Telset::CheckRegisterFailed() {
  TS_TRACE(3, "checking if registered failed\n");
  return plat::WaitOne(TelsetRegisterFailed, 50) == plat::WaitStatus::kSignaled ? 1 : 0;
}

int Telset::IsShuttingDown() {
  if (HasFlags(kFlagStopRequested)) return 1;
  // A zero timeout only polls the player's event, so this can be called from a loop without
  // slowing it.
  return plat::WaitOne(playerEvents_[kShutdown], 0) == plat::WaitStatus::kSignaled ? 1 : 0;
}

int Telset::IsPlaybackOnly() { return NewRecording.load() == 0 ? 1 : 0; }

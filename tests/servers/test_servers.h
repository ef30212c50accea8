// Servers for tests that speak IMAP, shared by every subsystem that talks to
// the messaging server. Both listen on 127.0.0.1 only, are children of the
// test process (they die with it) and are stopped by their owner's
// destructor; every wait is bounded.
//
// DovecotServer: a real Dovecot (package dovecot-imapd) with its own
// configuration, a passwd-file user list and a maildir in a temporary
// folder, on a free port, in a process group of its own that stops whole. Never
// touches a system Dovecot.
//
// FakeImapServer: the scripted server fake_imap.py (python3): one
// connection, a script of sends and expected client lines. It can also act
// as a slow or hostile server (drips, floods, huge lines and literals,
// hang-ups), for every piece that talks to a server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vqtest {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A socket listening on 127.0.0.1 at a free port, which goes to *port;
// -1 when there is none.
int ListenLoopback(int* port);

// A socket connected to 127.0.0.1:port from the loopback address `from`
// (host order), with receive and send time-outs; -1 when it cannot connect.
// `to`: another loopback address to connect to (host order).
int ConnectLoopback(int port, int timeoutSeconds, uint32_t from = 0x7f000001, uint32_t to = 0x7f000001);

// A loopback address of 127.0.0.0/8 other than 127.0.0.1 (host order), picked
// at random, so that a server on a fixed port there meets no other test's.
uint32_t SpareLoopbackAddress();

class DovecotServer {
 public:
  DovecotServer() = default;
  ~DovecotServer() { Stop(); }
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Before or after Start (then it returns once the server lets the user
  // log in), so the cases of one program can each take mailboxes of their
  // own on one server.
  void AddUser(const std::string& user, const std::string& password);
  // The port to listen on, before Start; 0 (the default) takes a free one.
  void UsePort(int port) { fixedPort_ = port; }
  // The loopback address to listen on (host order), before Start; by
  // default 127.0.0.1.
  void UseAddress(uint32_t address) { address_ = address; }
  uint32_t address() const { return address_; }
  // Starts and waits (at most 30 s) for the greeting; false with a reason.
  bool Start(std::string* error);
  void Stop();
  // Stops the server and starts it again on the same port with the same
  // mail, as an administrator's restart does: its sessions end.
  bool Restart(std::string* error);
  int port() const { return port_; }
  const std::string& root() const { return root_; }

  // Appends a message (CRLF lines) to a mailbox over IMAP; flags such as
  // "\\Seen" or "" for none. False with the server's answer in *error.
  bool Append(const std::string& user, const std::string& password, const std::string& message,
              const std::string& flags = "", const std::string& mailbox = "INBOX",
              std::string* error = nullptr);

 private:
  bool StartOnce(std::string* error);
  bool Launch(std::string* error);  // the configured server, until its greeting
  void Kill();                      // the server's processes, not its folder
  void WriteUsers() const;
  bool LogsIn(const std::string& user, const std::string& password) const;
  std::vector<std::pair<std::string, std::string>> users_;
  std::string root_;
  int port_ = 0;
  int fixedPort_ = 0;
  uint32_t address_ = 0x7f000001;
  pid_t pid_ = -1;
};

// Result of a fake server's run.
struct FakeResult {
  bool ok = false;
  std::string error;                  // why the script failed
  std::vector<std::string> received;  // every client line, in order
};

class FakeImapServer {
 public:
  FakeImapServer();
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  // Script steps, played in order. Sends substitute ${name} with what
  // earlier expects captured (a named group (?P<name>...)).
  FakeImapServer& Send(const std::string& data);
  FakeImapServer& Line(const std::string& line) { return Send(line + "\r\n"); }
  // Sends data in pieces of these sizes (the rest in one), pausing between.
  FakeImapServer& SendPieces(const std::string& data, const std::vector<size_t>& pieces,
                             double gapSeconds = 0.05);
  // The next client line must match the regular expression as a whole.
  FakeImapServer& Expect(const std::string& regex);
  // The next client line must be base64 of "user HEX", HEX the upper-case
  // HMAC-MD5 of the challenge under the 8-byte key.
  FakeImapServer& ExpectAuth(const std::string& user, const unsigned char key[8],
                             const std::string& challenge);
  // The next client line must be base64 of "K1 K2", the upper-case hex of
  // the password values of old and new (computed without the library).
  FakeImapServer& ExpectChangePassword(const std::string& oldPassword,
                                       const std::string& newPassword);
  FakeImapServer& Delay(double seconds);
  // A hostile server's sends. Each ends quietly (and so does the script)
  // when the client closes the connection or stops reading for the
  // server's time-out:
  // data one byte at a time, pausing between bytes;
  FakeImapServer& Drip(const std::string& data, double gapSeconds);
  // data again and again, pausing between, for at most forSeconds;
  FakeImapServer& Repeat(const std::string& data, double gapSeconds, double forSeconds);
  // prefix, `size` bytes of `fill`, suffix: any size without holding it.
  FakeImapServer& SendLarge(const std::string& prefix, unsigned long long size, char fill,
                            const std::string& suffix);
  // Closes the connection here.
  FakeImapServer& Drop();
  // Resets the connection here (no orderly close).
  FakeImapServer& Reset();
  // Answers every further command OK (LOGOUT with BYE) until LOGOUT or EOF.
  FakeImapServer& ServeRest();
  // Answers every command OK, as ServeRest, until a client line matches the
  // regular expression as a whole, which it captures as Expect does.
  FakeImapServer& ServeUntil(const std::string& regex);
  // Reads until the client closes (at most the time-out).
  FakeImapServer& ExpectEof(double seconds = 10);

  // Starts the server (waits at most 20 s for its port); each wait of the
  // server for the client lasts at most timeoutSeconds. On `port` when not
  // 0 (a client configured once finds every script there), else on a free
  // one.
  bool Start(double timeoutSeconds = 20, int port = 0);
  int port() const { return port_; }
  // Waits for the script's end (killing the server after waitSeconds).
  FakeResult Finish(double waitSeconds = 40);

 private:
  std::vector<std::string> steps_;  // JSON objects
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A TCP relay on 127.0.0.1 in front of a server's port, each client
// connection to one of its own. Told to, it stalls the next literal of at
// least minBytes that a server sends: it relays the literal's count and
// `relayed` of its bytes (a few unless told), then nothing more on that
// connection until the client closes it or Release lets the rest go. Later
// connections are relayed whole.
class StallingProxy {
 public:
  explicit StallingProxy(int targetPort) : target_(targetPort) {}
  ~StallingProxy() { Stop(); }
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  // Listens on 127.0.0.1 at a free port unless told another address (host
  // order) and port.
  bool Start(uint32_t address = 0x7f000001, int port = 0);
  void Stop();
  int port() const { return port_; }
  void StallNextLiteral(unsigned long long minBytes, unsigned long long relayed = 16) {
    holdAfter_ = relayed;
    stallAbove_ = minBytes;
  }
  // Told to, it stalls the server's bytes once they have brought `text`
  // (at most 32 bytes) and `relayed` bytes after it, as StallNextLiteral.
  void StallAfterText(const std::string& text, unsigned long long relayed = 0);
  // Relays what is held back, and the rest as it comes.
  void Release();
  // A literal has been held back.
  bool Stalled() const { return stalled_; }
  // How many client connections came.
  int Connections() const { return connections_; }
  // How many of them have ended (either side closed).
  int Ended() const { return ended_; }
  // What both sides said, in order: "C: " and "S: " lines, each literal
  // replaced by its size.
  std::string Wire() const;

 private:
  void Accept();
  void Relay(int client);
  void Note(char side, const std::string& bytes);
  int target_;
  int port_ = 0;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int releasePipe_[2] = {-1, -1};
  std::atomic<unsigned long long> stallAbove_{0};  // 0: relay everything
  std::string stallText_;                          // under mutex_; empty: none
  std::atomic<unsigned long long> holdAfter_{16};
  std::atomic<bool> released_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  mutable std::mutex wireMutex_;
  std::vector<std::pair<char, std::string>> wire_;  // kept to a few MB
  size_t wireBytes_ = 0;
};

// A standard IMAP server for a test: the suite's Dovecot ("dovecot"), or
// Cyrus or Courier ("cyrus", "courier") run from their unpacked packages by
// the script tools/imap-peers.sh with its folder `dir`.
class ImapPeer {
 public:
  ImapPeer(std::string name, std::string script, std::string dir)
      : name_(std::move(name)), script_(std::move(script)), dir_(std::move(dir)) {}
  ~ImapPeer() { Stop(); }
  ImapPeer(const ImapPeer&) = delete;
  ImapPeer& operator=(const ImapPeer&) = delete;

  // Before Start.
  void AddUser(const std::string& user, const std::string& password);
  void UseAddress(uint32_t address) { address_ = address; }
  void UsePort(int port) { fixedPort_ = port; }
  // True once it serves. False with *skip set where the server is not
  // available here (not unpacked, not root), else with *error.
  bool Start(std::string* error, std::string* skip);
  void Stop();
  // Appends a message (CRLF lines) to the user's INBOX with flags such as
  // "\\Seen" (or none), waiting for each literal's go-ahead; false with what
  // the server said in *error.
  bool Append(const std::string& user, const std::string& password, const std::string& message, std::string* error,
              const std::string& flags = "");
  const std::string& name() const { return name_; }
  int port() const { return port_; }

 private:
  std::string name_, script_, dir_, state_;
  std::vector<std::pair<std::string, std::string>> users_;
  uint32_t address_ = 0x7f000001;
  int fixedPort_ = 0, port_ = 0;
  bool started_ = false;
  DovecotServer dovecot_;
};

std::string Base64(const std::string& bytes);

}  // namespace vqtest

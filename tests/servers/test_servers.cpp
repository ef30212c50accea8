/*
 * Runs mail servers beside a test: a real Dovecot, other IMAP servers driven by a shell script, a
 * Python fake that plays scripted steps, and a proxy that can stall a transfer. The servers run as
 * separate processes, with a folder for their files, and their Start returns once a port is known
 * or answers. Users and script steps are normally collected before Start. The proxy uses threads
 * in this process, which are woken through pipes. IP addresses pass between functions in host byte
 * order and are converted where a socket or a configuration needs them.
 */
#include "test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#ifndef VQ_TEST_SERVERS_DIR
#error VQ_TEST_SERVERS_DIR must name the folder of fake_imap.py
#endif

namespace vqtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MakeTempDir(const char* prefix) {
  // The servers are the test machine's peers, not part of it: their folders
  // stay out of its TMP (inside it Dovecot's logins fail).
  const char* system = getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the six X in place, so
  // tmpl then holds the real name; an empty result means failure.
  std::string tmpl = (fs::path(system && *system ? system : "/tmp") / (std::string(prefix) + "XXXXXX")).string();
  return mkdtemp(&tmpl[0]) ? tmpl : std::string();
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty, or the loop would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Starts argv as a child that dies with this process. Everything the child
// needs is prepared before the fork.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  // The pointers refer to the strings in argv, which outlive the exec; the closing null is what
  // execvp needs to find the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t parent = getpid();
  pid_t pid = fork();
  // The parent also takes this path when fork fails, and returns -1 then. Its copy of the log
  // descriptor is closed, as the child has its own.
  if (pid != 0) {
    if (fd >= 0) close(fd);
    return pid;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before prctl took effect, and then no signal would come; a changed
  // parent id reveals that.
  if (getppid() != parent) _exit(127);
  setpgid(0, 0);  // a group of its own, which its owner can end whole
  if (fd >= 0) {
    // The copies at 1 and 2 stay open across the exec, while fd itself is closed by O_CLOEXEC.
    dup2(fd, 1);
    dup2(fd, 2);
  }
  execvp(args[0], args.data());
  // Reached when the exec failed. _exit skips the exit handlers and stream buffers inherited from
  // the parent, which would otherwise run or be written twice.
  _exit(127);
}

// Waits for the child to end; kills it after the time limit.
void Reap(pid_t pid, double seconds) {
  // A pid of -1 must not get through: waitpid would collect an arbitrary child, and kill would
  // signal every process it may.
  if (pid <= 0) return;
  auto end = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  while (Clock::now() < end) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  // After SIGKILL this wait collects the exit status, so no zombie remains.
  waitpid(pid, nullptr, 0);
}

// Reads one CRLF line (bounded by the socket's time-out and 1 MiB).
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  while (line.size() < (1u << 20)) {
    // One byte at a time, because nothing is buffered between calls: bytes read past the line end
    // would be lost to the next reader. A time-out, an error and a closed connection all return
    // false.
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    line += c;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
      line.resize(line.size() - 2);
      return true;
    }
  }
  return false;
}

bool SendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // send may take just a part, so the loop goes on from there. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Reads lines until one starts with tag; that line in *last.
bool ReadTagged(int fd, const std::string& tag, std::string* last) {
  std::string line;
  while (ReadLine(fd, line)) {
    // The blank belongs to the comparison: tag "a" matches "a OK done" but not "ab OK". Untagged
    // lines on the way are dropped.
    if (line.compare(0, tag.size() + 1, tag + " ") == 0) {
      *last = line;
      return true;
    }
  }
  *last = "connection lost";
  return false;
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: a negative char would pass the test for control characters and
  // print as more than four hex digits.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname then tells which port it was. The
// caller owns the returned socket; on failure the result is -1 and *port is left alone.
int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// Picks a random address in host byte order. The lowest bit is always set, so the last octet is
// never 0. Random bits 0x12344 give 0x7f412345, which is 127.65.35.69.
uint32_t SpareLoopbackAddress() {
  std::random_device random;
  // 127.64.0.0 to 127.127.255.254: away from the addresses tests name.
  return 0x7f400000u | (random() & 0x3ffffeu) | 1u;
}

int ConnectLoopback(int port, int timeoutSeconds, uint32_t from, uint32_t to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, as Linux applies the send time-out to connect too. Later reads and
  // writes on the socket are bounded by the same number of seconds.
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Binding the local end makes the server see this client under another address; the port stays
  // 0, so the kernel picks one.
  if (from != INADDR_LOOPBACK) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(to);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The socket is closed again before the return so that a server can bind the port; nothing
// reserves it meanwhile. 0 means that none was found.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

std::string Base64(const std::string& bytes) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  // Three bytes form 24 bits, cut into four groups of six: "Man" becomes "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte is left over: its 8 bits fill two characters, the second padded with zero bits. "M"
    // is 0x4D, giving 19 and 16, hence "TQ==".
    unsigned v = (unsigned char)bytes[i] << 16;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes are left over: 16 bits fill three characters. "Ma" gives 19, 22 and 4, hence
    // "TWE=".
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- Dovecot ----

void DovecotServer::AddUser(const std::string& user, const std::string& password) {
  users_.emplace_back(user, password);
  if (root_.empty()) return;
  WriteUsers();
  // The server reads the list again at most once a second: the user is
  // there once a login of theirs is taken.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!LogsIn(user, password) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool DovecotServer::LogsIn(const std::string& user, const std::string& password) const {
  const int fd = ConnectLoopback(port_, 15, INADDR_LOOPBACK, address_);
  if (fd < 0) return false;
  std::string line;
  // User and password go into quoted strings as they are, so neither may contain a quote or a
  // backslash. The chain stops at the first step that fails.
  const bool ok = ReadLine(fd, line) && SendAll(fd, "a LOGIN \"" + user + "\" \"" + password + "\"\r\n") &&
                  ReadTagged(fd, "a", &line) && line.compare(0, 4, "a OK") == 0;
  // The answer to LOGOUT is awaited so that the session ends in order; its outcome does not change
  // the result.
  if (ok && SendAll(fd, "b LOGOUT\r\n")) ReadTagged(fd, "b", &line);
  close(fd);
  return ok;
}

void DovecotServer::WriteUsers() const {
  // Whole or not at all, as the server may read it at any moment.
  const std::string path = root_ + "/users";
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the complete
    // file in place of the old one.
    std::ofstream users(path + ".new");
    for (const auto& u : users_) users << u.first << ":{PLAIN}" << u.second << "\n";
  }
  std::rename((path + ".new").c_str(), path.c_str());
}

bool DovecotServer::Start(std::string* error) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) {
    if (error) *error = "dovecot is not installed (Debian package dovecot-imapd)";
    return false;
  }
  // The port was free a moment ago; another test may take it first. A port
  // asked for is tried once.
  for (int attempt = 0; attempt < (fixedPort_ ? 1 : 3); ++attempt) {
    if (StartOnce(error)) return true;
    // Removes the folder and process of the failed attempt, so the next one begins with a new
    // folder and, unless fixed, a new port. After the last failure root_ is empty, and *error
    // keeps that attempt's reason.
    Stop();
  }
  return false;
}

// Builds a complete server folder, fills in the configuration template and launches. On failure it
// returns with things half built; Start cleans up through Stop.
bool DovecotServer::StartOnce(std::string* error) {
  root_ = MakeTempDir("vqdovecot");
  port_ = fixedPort_ ? fixedPort_ : FreePort();
  if (root_.empty() || !port_) {
    if (error) *error = "no temporary folder or port";
    return false;
  }
  // Dovecot's own processes run as this user: nobody when we are root.
  std::string user = "nobody", group = "nogroup";
  // Without root rights the server cannot switch to another account, so the configuration names
  // the one running the test.
  if (geteuid() != 0) {
    passwd* pw = getpwuid(geteuid());
    struct group* gr = getgrgid(getegid());
    if (pw) user = pw->pw_name;
    if (gr) group = gr->gr_name;
  }
  // mkdtemp creates the folder with mode 0700, which would keep the unprivileged server processes
  // out when we are root.
  chmod(root_.c_str(), 0755);
  for (const char* sub : {"run", "state", "mail"}) fs::create_directories(root_ + "/" + sub);
  // Root created the mail folder, but the processes that store mail run as the unprivileged user
  // and need to own it.
  if (geteuid() == 0) {
    passwd* pw = getpwnam(user.c_str());
    struct group* gr = getgrnam(group.c_str());
    if (pw && gr && chown((root_ + "/mail").c_str(), pw->pw_uid, gr->gr_gid) != 0) {
      if (error) *error = "cannot hand the mail folder to " + user;
      return false;
    }
  }
  std::string conf = ReadAll(VQ_TEST_SERVERS_DIR "/dovecot-test.conf.in");
  if (conf.empty()) {
    if (error) *error = "dovecot-test.conf.in missing";
    return false;
  }
  conf = ReplaceAll(conf, "@ROOT@", root_);
  conf = ReplaceAll(conf, "@PORT@", std::to_string(port_));
  in_addr listen{htonl(address_)};
  // inet_ntoa returns a static buffer that its next call overwrites; here it is copied into a
  // string at once.
  conf = ReplaceAll(conf, "@ADDRESS@", inet_ntoa(listen));
  conf = ReplaceAll(conf, "@USER@", user);
  conf = ReplaceAll(conf, "@GROUP@", group);
  // The folder's name is unique while it exists.
  const std::string token = fs::path(root_).filename().string();
  conf = ReplaceAll(conf, "@TOKEN@", token);
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // server reads it.
  std::ofstream(root_ + "/dovecot.conf") << conf;
  WriteUsers();
  return Launch(error);
}

bool DovecotServer::Launch(std::string* error) {
  // Derived from root_ again instead of being passed in, since Restart comes here without
  // StartOnce.
  const std::string token = fs::path(root_).filename().string();
  pid_ = Spawn({"/usr/sbin/dovecot", "-F", "-c", root_ + "/dovecot.conf"}, root_ + "/stderr.log");
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    // This call also collects the child. pid_ is cleared with it, as the system may give the
    // number to another process that Kill would then hit.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      if (error) *error = "dovecot exited: " + ReadAll(root_ + "/stderr.log") + ReadAll(root_ + "/dovecot.log");
      return false;
    }
    int fd = ConnectLoopback(port_, 5, INADDR_LOOPBACK, address_);
    if (fd >= 0) {
      std::string line;
      // Another test's server may hold the port for a moment before ours
      // finds it taken and exits: only our own greeting will do.
      bool ok = ReadLine(fd, line) && line.compare(0, 4, "* OK") == 0 &&
                line.find("Test server " + token + " ready.") != std::string::npos;
      close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error) *error = "dovecot did not answer on port " + std::to_string(port_);
  return false;
}

bool DovecotServer::Restart(std::string* error) {
  if (root_.empty()) {
    if (error) *error = "not started";
    return false;
  }
  // The old process group has to be gone first, or it would still hold the port. Folder,
  // configuration and port number stay, so users and mail survive the restart.
  Kill();
  return Launch(error);
}

// The processes end before their folder is removed, as they could otherwise still write into it.
// Calling this again, or without a start, does nothing.
void DovecotServer::Stop() {
  Kill();
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    root_.clear();
  }
}

void DovecotServer::Kill() {
  if (pid_ > 0) {
    // The master (our child, -F) and every process it started are one
    // group: they end together, at once. A master told to stop takes a
    // second or two, and a session's imap process outlives it by some
    // seconds more, its client talking to a server that has stopped.
    kill(-pid_, SIGKILL);
    Reap(pid_, 15);
    pid_ = -1;
  }
}

bool DovecotServer::Append(const std::string& user, const std::string& password,
                           const std::string& message, const std::string& flags,
                           const std::string& mailbox, std::string* error) {
  int fd = ConnectLoopback(port_, 15, INADDR_LOOPBACK, address_);
  std::string line;
  // The single way out on failure: it stores the reason, closes the socket if there is one and
  // returns false.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (fd >= 0) close(fd);
    return false;
  };
  if (fd < 0 || !ReadLine(fd, line)) return fail("no greeting");
  if (!SendAll(fd, "a LOGIN \"" + user + "\" \"" + password + "\"\r\n") || !ReadTagged(fd, "a", &line) ||
      line.compare(0, 4, "a OK") != 0)
    return fail(line);
  std::string cmd = "b APPEND \"" + mailbox + "\" ";
  if (!flags.empty()) cmd += "(" + flags + ") ";
  // The size is counted in bytes and announces a literal. With flags \Seen and a message of 5
  // bytes the command is: b APPEND "INBOX" (\Seen) {5}.
  cmd += "{" + std::to_string(message.size()) + "}\r\n";
  // The message may follow only after the server's "+" line; a refusal arrives here instead and
  // becomes the error text.
  if (!SendAll(fd, cmd) || !ReadLine(fd, line) || line.compare(0, 1, "+") != 0) return fail(line);
  // The extra line end closes the command; it is not part of the counted message.
  if (!SendAll(fd, message + "\r\n") || !ReadTagged(fd, "b", &line) || line.compare(0, 4, "b OK") != 0)
    return fail(line);
  SendAll(fd, "c LOGOUT\r\n");
  ReadTagged(fd, "c", &line);
  close(fd);
  return true;
}

// ---- the scripted fake ----

FakeImapServer::FakeImapServer() : dir_(MakeTempDir("vqfakeimap")) {}

FakeImapServer::~FakeImapServer() {
  // True if Finish has not run since a successful Start. There is no result to wait for, so the
  // process is killed at once and collected.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Like the other step methods, this appends one JSON object to steps_ and returns the server for
// chaining. Nothing reaches the Python process before Start writes the script, so steps added
// later have no effect on it.
FakeImapServer& FakeImapServer::Send(const std::string& data) {
  steps_.push_back("{\"op\":\"send\",\"data\":" + Json(data) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::SendPieces(const std::string& data, const std::vector<size_t>& pieces,
                                           double gapSeconds) {
  std::string list;
  // Joined with commas and none in front: sizes 3, 5 and 2 become "3,5,2". An empty list yields an
  // empty array.
  for (size_t p : pieces) list += (list.empty() ? "" : ",") + std::to_string(p);
  steps_.push_back("{\"op\":\"send\",\"data\":" + Json(data) + ",\"pieces\":[" + list +
                   "],\"gap\":" + std::to_string(gapSeconds) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::Expect(const std::string& regex) {
  steps_.push_back("{\"op\":\"expect\",\"re\":" + Json(regex) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::ExpectAuth(const std::string& user, const unsigned char key[8],
                                           const std::string& challenge) {
  // Eight bytes give 16 digits and a terminator. Each snprintf writes two digits and a zero, which
  // the next one overwrites.
  char hex[17];
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", key[i]);
  steps_.push_back("{\"op\":\"expect_auth\",\"user\":" + Json(user) + ",\"key\":\"" + hex +
                   "\",\"challenge\":" + Json(challenge) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::ExpectChangePassword(const std::string& oldPassword,
                                                     const std::string& newPassword) {
  steps_.push_back("{\"op\":\"expect_change_password\",\"old\":" + Json(oldPassword) +
                   ",\"new\":" + Json(newPassword) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::Delay(double seconds) {
  steps_.push_back("{\"op\":\"delay\",\"seconds\":" + std::to_string(seconds) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::Drip(const std::string& data, double gapSeconds) {
  steps_.push_back("{\"op\":\"drip\",\"data\":" + Json(data) + ",\"gap\":" + std::to_string(gapSeconds) +
                   "}");
  return *this;
}

FakeImapServer& FakeImapServer::Repeat(const std::string& data, double gapSeconds, double forSeconds) {
  steps_.push_back("{\"op\":\"repeat\",\"data\":" + Json(data) + ",\"gap\":" + std::to_string(gapSeconds) +
                   ",\"seconds\":" + std::to_string(forSeconds) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::SendLarge(const std::string& prefix, unsigned long long size, char fill,
                                          const std::string& suffix) {
  // The script carries the size and the fill character, not the filled data, so a huge body does
  // not make a huge script file.
  steps_.push_back("{\"op\":\"send_large\",\"prefix\":" + Json(prefix) + ",\"size\":" +
                   std::to_string(size) + ",\"fill\":" + Json(std::string(1, fill)) +
                   ",\"suffix\":" + Json(suffix) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::Reset() {
  steps_.push_back("{\"op\":\"reset\"}");
  return *this;
}

FakeImapServer& FakeImapServer::Drop() {
  steps_.push_back("{\"op\":\"drop\"}");
  return *this;
}

FakeImapServer& FakeImapServer::ServeRest() {
  steps_.push_back("{\"op\":\"serve_rest\"}");
  return *this;
}

FakeImapServer& FakeImapServer::ServeUntil(const std::string& regex) {
  steps_.push_back("{\"op\":\"serve_until\",\"re\":" + Json(regex) + "}");
  return *this;
}

FakeImapServer& FakeImapServer::ExpectEof(double seconds) {
  steps_.push_back("{\"op\":\"expect_eof\",\"seconds\":" + std::to_string(seconds) + "}");
  return *this;
}

// Writes the collected steps as one script, starts the fake and waits for the port file, through
// which it tells its port. False means no folder, an early exit or 20 seconds without a port.
bool FakeImapServer::Start(double timeoutSeconds, int port) {
  if (dir_.empty()) return false;
  std::string script = "{\"steps\":[";
  for (size_t i = 0; i < steps_.size(); ++i) script += (i ? "," : "") + steps_[i];
  script += "]}";
  std::ofstream(dir_ + "/script.json") << script;
  pid_ = Spawn(
      {Python(), VQ_TEST_SERVERS_DIR "/fake_imap.py", "--script", dir_ + "/script.json", "--port-file", dir_ + "/port",
       "--result", dir_ + "/result", "--timeout", std::to_string(timeoutSeconds), "--port", std::to_string(port)},
      dir_ + "/stderr.log");
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    std::ifstream in(dir_ + "/port");
    // A file that does not exist yet or is still empty fails to parse, and the loop tries again.
    if (in >> port_ && port_ > 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Gives the script waitSeconds to end by itself, then kills it. A process that left no result file
// is reported with its error output.
FakeResult FakeImapServer::Finish(double waitSeconds) {
  Reap(pid_, waitSeconds);
  pid_ = -1;
  FakeResult r;
  std::ifstream in(dir_ + "/result");
  std::string line;
  if (!std::getline(in, line)) {
    r.error = "no result: " + ReadAll(dir_ + "/stderr.log");
    return r;
  }
  r.ok = line == "OK";
  // The first five characters of a failure line are a prefix and are cut off; a line of five or
  // fewer is kept whole.
  if (!r.ok) r.error = line.size() > 5 ? line.substr(5) : line;
  while (std::getline(in, line))
    if (line.compare(0, 2, "R ") == 0) r.received.push_back(line.substr(2));
  return r;
}

// ---- Stalling proxy ----

bool StallingProxy::Start(uint32_t address, int port) {
  // The release pipe must not block: Relay reads it until it is empty, and Release may write when
  // it is full. The stop pipe never carries data; closing its write end is the signal.
  if (pipe2(stopPipe_, O_CLOEXEC) != 0 || pipe2(releasePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(uint16_t(port));
  socklen_t len = sizeof a;
  const int on = 1;
  // Lets a fixed port be bound again while connections of an earlier run still linger in
  // TIME_WAIT.
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void StallingProxy::Stop() {
  if (stopPipe_[1] >= 0) {
    close(stopPipe_[1]);  // every poll below sees the pipe end
    stopPipe_[1] = -1;
  }
  // The acceptor goes first: once it has ended, no new relay can be added to the list taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are moved out and joined without the lock, because a relay takes the same mutex
    // when it looks for the stall text; joining under it could deadlock.
    relays.swap(relays_);
  }
  for (std::thread& t : relays) t.join();
  // Closed last, as the threads poll these descriptors until they end. The -1 makes a second Stop
  // harmless.
  for (int* fd : {&listener_, &stopPipe_[0], &releasePipe_[0], &releasePipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void StallingProxy::Accept() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // After an interrupted poll the revents are still the zeros set above, so the loop simply
    // starts over.
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    // Guards the list against Stop. The new thread owns the client socket and closes it.
    std::lock_guard<std::mutex> lock(mutex_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void StallingProxy::StallAfterText(const std::string& text, unsigned long long relayed) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdAfter_ = relayed;
  // Cut to 32 bytes, the length of the tail Relay keeps, so that a text split between two reads is
  // still found. The relayed count starts behind the cut text.
  stallText_ = text.substr(0, 32);
}

void StallingProxy::Release() {
  // The flag is set before the byte is written, so a relay woken by the byte finds it set.
  released_ = true;
  const char c = 1;
  // A full pipe has a wake-up in it already.
  if (releasePipe_[1] >= 0) (void)!write(releasePipe_[1], &c, 1);
}

// Carries one client's connection to its own server connection until either side ends or Stop is
// called. It passes bytes on unchanged until a trigger sets untilHold; when that many have gone
// through, it keeps the rest of the read in held and stops reading the server until Release.
void StallingProxy::Relay(int client) {
  const int server = ConnectLoopback(target_, 5);
  bool holding = false;
  std::string held;          // the server's bytes held back
  long long untilHold = -1;  // the server's bytes to relay before holding; -1: none
  std::string tail;  // the last bytes from the server: a count may span reads
  char buffer[65536];
  while (server >= 0) {
    // poll ignores negative descriptors. While holding, the server is left out, so its further
    // data waits in the socket buffers; the release pipe is watched just then.
    pollfd p[4] = {{client, POLLIN, 0},
                   {holding ? -1 : server, POLLIN, 0},
                   {stopPipe_[0], POLLIN, 0},
                   {holding ? releasePipe_[0] : -1, POLLIN, 0}};
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) break;
    if (holding && p[3].revents) {
      char drain[64];
      while (read(releasePipe_[0], drain, sizeof drain) > 0) {
      }
      // The exchange lets one relay consume a release, even if several are holding and all woke
      // up. The others go on holding.
      if (released_.exchange(false)) {
        holding = false;
        if (!SendAll(client, held)) break;
        Note('S', held);
        held.clear();
      }
    }
    if (p[0].revents) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      // While holding, the client's bytes are still read and noted, which also reveals a hang-up,
      // but they are not sent to the server.
      if (n <= 0 || (!holding && !SendAll(server, std::string(buffer, size_t(n))))) break;
      Note('C', std::string(buffer, size_t(n)));
    }
    if (!holding && p[1].revents) {
      const ssize_t n = recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::string data(buffer, size_t(n));
      size_t relay = data.size();
      // Zero means that this trigger is off. It is not looked at while an earlier match is still
      // counting down.
      if (const unsigned long long above = untilHold < 0 ? stallAbove_.load() : 0) {
        // A literal's count "{N}" at a line's end: relay it and some bytes.
        const std::string seen = tail + data;
        for (size_t open = seen.find('{'); open != std::string::npos; open = seen.find('{', open + 1)) {
          const size_t close = seen.find("}\r\n", open);
          // At most 19 digits fit between the braces, so the number cannot overflow 64 bits, and
          // the whole count fits into the 32-byte tail.
          if (close == std::string::npos || close - open > 20) continue;
          const std::string digits = seen.substr(open + 1, close - open - 1);
          if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
          if (std::strtoull(digits.c_str(), nullptr, 10) < above) continue;
          const unsigned long long keep = close + 3 + holdAfter_.load();  // in `seen`
          // Converts a position in seen into a number of bytes of this read. With 32 bytes of
          // tail, "}" at 30 and 10 bytes to relay, keep is 43 and untilHold 11. If all of it was
          // relayed earlier, the hold starts at once.
          untilHold = keep <= tail.size() ? 0 : (long long)(keep - tail.size());
          // One match uses the trigger up, for all connections.
          stallAbove_ = 0;
          break;
        }
      }
      if (untilHold < 0) {
        // The text may span reads as a count does.
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t at = stallText_.empty() ? std::string::npos : (tail + data).find(stallText_);
        if (at != std::string::npos) {
          const unsigned long long keep = at + stallText_.size() + holdAfter_.load();  // in tail + data
          untilHold = keep <= tail.size() ? 0 : (long long)(keep - tail.size());
          stallText_.clear();
        }
      }
      // The hold point lies in this read. With untilHold 11 and 100 bytes read, 11 are relayed and
      // 89 held; at exactly 100 nothing is held, but the stall begins all the same.
      if (untilHold >= 0 && (unsigned long long)untilHold <= data.size()) {
        relay = size_t(untilHold);
        held = data.substr(relay);
        untilHold = -1;
        holding = true;
        stalled_ = true;
      } else if (untilHold >= 0) {
        // The hold point lies further on: this read passes whole and is deducted.
        untilHold -= (long long)data.size();
      }
      if (!SendAll(client, data.substr(0, relay))) break;
      Note('S', data.substr(0, relay));
      // Keeps the last 32 bytes of what was read, held ones included: 32 old and 100 new bytes are
      // cut at 100.
      tail = (tail + data).substr(tail.size() + data.size() > 32 ? tail.size() + data.size() - 32 : 0);
    }
  }
  if (server >= 0) close(server);
  close(client);
  ++ended_;
}

void StallingProxy::Note(char side, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(wireMutex_);
  // Recording ends once more than 64 MiB are noted, which bounds the memory; relaying goes on.
  if (wireBytes_ > (64u << 20)) return;
  wireBytes_ += bytes.size();
  // Successive bytes of one side are merged, so the list alternates between the sides.
  if (!wire_.empty() && wire_.back().first == side)
    wire_.back().second += bytes;
  else
    wire_.emplace_back(side, bytes);
}

// Renders the recorded bytes as lines marked C or S, with literals replaced by their size. "b
// APPEND INBOX {5}", five bytes and a line end become "C: b APPEND INBOX {5} [5 bytes]...". Lines
// appear in the order in which they end, and an unfinished last line is left out.
std::string StallingProxy::Wire() const {
  std::lock_guard<std::mutex> lock(wireMutex_);
  std::string out;
  // Per side: the line being read and the literal bytes still to skip.
  std::string line[2];
  unsigned long long skip[2] = {0, 0};
  for (const auto& [side, bytes] : wire_) {
    const int s = side == 'C' ? 0 : 1;
    for (size_t at = 0; at < bytes.size();) {
      if (skip[s]) {
        // A literal may span several chunks; what is missing stays in skip for this side's next
        // one.
        const size_t n = size_t(std::min<unsigned long long>(skip[s], bytes.size() - at));
        skip[s] -= n;
        at += n;
        if (!skip[s]) line[s] += "...";
        continue;
      }
      const size_t end = bytes.find('\n', at);
      line[s] += bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (end == std::string::npos) break;
      at = end + 1;
      std::string& l = line[s];
      if (!l.empty() && l.back() == '\r') l.pop_back();
      const size_t open = l.rfind('{');
      // The braces must end the line and enclose digits alone; the length test rejects an empty
      // pair.
      if (!l.empty() && l.back() == '}' && open != std::string::npos &&
          l.find_first_not_of("0123456789", open + 1) == l.size() - 1 && l.size() - open > 2) {
        skip[s] = std::strtoull(l.c_str() + open + 1, nullptr, 10);
        l += " [" + std::to_string(skip[s]) + " bytes]";
        // The line is not printed yet, since the command continues behind the literal. A zero
        // count has nothing to skip, so its line is printed right away.
        if (skip[s]) continue;
      }
      out += std::string(1, side) + ": " + l + "\n";
      l.clear();
    }
  }
  return out;
}

// ---- Other standard IMAP servers ----

void ImapPeer::AddUser(const std::string& user, const std::string& password) {
  users_.emplace_back(user, password);
  if (name_ == "dovecot") dovecot_.AddUser(user, password);
}

// Dovecot is handed to its own class; for other names a script does the work. *skip is filled when
// the server is unavailable, *error when it failed. Both must be valid pointers on the script
// path.
bool ImapPeer::Start(std::string* error, std::string* skip) {
  if (name_ == "dovecot") {
    dovecot_.UseAddress(address_);
    dovecot_.UsePort(fixedPort_);
    if (!dovecot_.Start(error)) return false;
    port_ = dovecot_.port();
    return true;
  }
  static int serial = 0;
  // The servers drop to an unprivileged user, who cannot enter a test's
  // private folder: theirs lies beside the unpacked packages.
  state_ = dir_ + "/state-" + name_ + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  in_addr a{htonl(address_)};
  std::string users;
  for (const auto& [user, password] : users_) users += (users.empty() ? "" : " ") + user + ":" + password;
  // The shell parses this line, so paths, users and passwords must not contain a single quote.
  // Users are joined as "ann:x bob:y", so a blank would split an entry.
  const std::string command = "IMAP_PEERS_STATE='" + state_ + "' IMAP_PEERS_ADDRESS=" + inet_ntoa(a) +
                              (fixedPort_ ? " IMAP_PEERS_PORT=" + std::to_string(fixedPort_) : "") +
                              " IMAP_PEERS_USERS='" + users + "' '" + script_ + "' start '" + dir_ + "' " + name_ +
                              " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *error = "cannot run " + script_;
    return false;
  }
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  // Set before the outcome is known, so that Stop also clears up after a start that failed
  // halfway.
  started_ = true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    *skip = name_ + " is not available here (" + out.substr(0, out.find('\n')) + ")";
    return false;
  }
  const size_t at = out.find("_PORT=");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    *error = name_ + " did not start: " + out;
    return false;
  }
  // "_PORT=" is six characters long; atoi reads the digits behind it and ends at the first other
  // character.
  port_ = std::atoi(out.c_str() + at + 6);
  return true;
}

void ImapPeer::Stop() {
  // The state folder is removed after the script has stopped the server that uses it.
  if (!started_) return;
  started_ = false;
  const std::string command =
      "IMAP_PEERS_STATE='" + state_ + "' '" + script_ + "' stop '" + dir_ + "' " + name_ + " >/dev/null 2>&1";
  if (system(command.c_str()) != 0) fprintf(stderr, "%s did not stop cleanly\n", name_.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

bool ImapPeer::Append(const std::string& user, const std::string& password, const std::string& message,
                      std::string* error, const std::string& flags) {
  if (name_ == "dovecot") return dovecot_.Append(user, password, message, flags, "INBOX", error);
  const int fd = ConnectLoopback(port_, 20, 0x7f000001, address_);
  if (fd < 0) {
    *error = "cannot connect to " + name_;
    return false;
  }
  std::string got;
  char buf[4096];
  // Searches everything received so far, not just the latest read, so an answer split over reads,
  // or one that came early, is found.
  auto waitFor = [&](const std::string& what) {
    ssize_t n;
    while (got.find(what) == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    return got.find(what) != std::string::npos;
  };
  // Not every server offers LITERAL+, and Courier drops what comes before
  // its login ends: each step waits for the server.
  const std::string login = "a LOGIN \"" + user + "\" \"" + password + "\"\r\n";
  const std::string append =
      "b APPEND INBOX " + (flags.empty() ? "" : "(" + flags + ") ") + "{" + std::to_string(message.size()) + "}\r\n";
  const std::string rest = message + "\r\n";
  // A refusal ends the wait too, rather than the server's idle time-out.
  const auto answered = [&] {
    ssize_t n;
    // The line end in front ties the tag to the start of a line, so a "b " inside other text does
    // not count.
    const auto done = [&] { return got.find("\r\nb ") != std::string::npos; };
    while (!done() && (n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    return got.find("\r\nb OK") != std::string::npos;
  };
  bool ok = SendAll(fd, login) && waitFor("a OK") && SendAll(fd, append) && waitFor("\r\n+") && SendAll(fd, rest) &&
            answered();
  if (ok) SendAll(fd, "c LOGOUT\r\n");
  close(fd);
  // The error text is all the server sent, from the greeting to the refusal.
  if (!ok) *error = got;
  return ok;
}

}  // namespace vqtest

/*
 * Builds a running web mail site inside a test program and gives tests the helpers to drive one.
 * Start works in order of need: the machine, the mail server and its messages, the settings that
 * name the server's port, the certificate, and last the host that serves from them; Stop takes
 * them down in reverse. The free functions serve tests that put the parts together themselves,
 * with a scripted IMAP server, a host in a process of its own, or mail written straight to disk.
 * RunCheckAnswering runs an outside check and works with it through marker files.
 */
#include "site_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <regex>

#include "host/webmail_site.h"
#include "platform/run_command.h"
#include "platform/wait_until.h"

extern char** environ;

namespace webhost_test {

// A failure returns at once and leaves what was already built in the members; Stop clears it.
bool SiteFixture::Start(const std::vector<Mailbox>& mailboxes, const plat::web::HostOptions& options,
                        std::string* error) {
  machine = std::make_unique<plat_test::IsolatedMachine>();
  dovecot = std::make_unique<vqtest::DovecotServer>();
  // The web mail reads its IMAP server's address once per process: the
  // sites that one program starts one after another share the first one's.
  static int processPort = 0;
  // Zero means that no site has started yet in this program, and then no port is asked for.
  if (processPort) dovecot->UsePort(processPort);
  for (const Mailbox& m : mailboxes) dovecot->AddUser(m.user, m.password);
  if (!dovecot->Start(error)) {
    if (processPort && error) *error += " (the port of this program's first site, " + std::to_string(processPort) + ")";
    return false;
  }
  // Kept only after a successful start, so a failed first try does not tie later sites to its
  // port.
  processPort = dovecot->port();
  for (const Mailbox& m : mailboxes) {
    for (const std::string& message : m.messages) {
      if (!dovecot->Append(m.user, m.password, message, "", "INBOX", error)) return false;
    }
  }
  site.staticDir = STATIC_DIR;
  site.imapServer = "127.0.0.1:" + std::to_string(dovecot->port());
  site.sessionLibrary = LVWMCTRL_PATH;
  site.regsvr = REGSVR_PATH;
  site.extensionLibrary = LVWMISAPI_PATH;
  if (!webdemo::Configure(site, error)) return false;
  plat::web::HostOptions o = options;
  // What the caller set wins; only the gaps are filled from the web mail's own options.
  if (!o.scripts) o.scripts = &webmail::Site();
  if (o.storeKey.empty()) o.storeKey = webmail::Options().storeKey;
  // Only certFile decides: a caller who names one has keyFile taken as it stands.
  if (o.certFile.empty() && !webdemo::MakeCertificate(machine->path(), &o.certFile, &o.keyFile, error)) return false;
  // A negative port counts as not chosen. With 0 the host takes a free port, which tests read back
  // from host->port().
  if (o.port < 0) o.port = 0;
  if (o.tlsPort < 0) o.tlsPort = 0;
  host = std::make_unique<plat::web::WebHost>(o);
  return host->Start(error);
}

// The host goes first because its pages talk to Dovecot, the machine last because its folder holds
// the certificate made in Start. The null test lets this run after a failed Start, or twice.
void SiteFixture::Stop() {
  if (host) host->Stop();
  host.reset();
  dovecot.reset();
  machine.reset();
}

std::string TextMessage(const std::string& to, const std::string& subject, const std::string& body) {
  return "From: Sender <sender@example.com>\r\nTo: " + to + "@example.com\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n";
}

bool ConfigureSite(int imapPort, std::string* error) {
  webdemo::Site site;
  site.staticDir = STATIC_DIR;
  site.imapServer = "127.0.0.1:" + std::to_string(imapPort);
  site.sessionLibrary = LVWMCTRL_PATH;
  site.regsvr = REGSVR_PATH;
  return webdemo::Configure(site, error);
}

// Each command's tag is caught under a name and given back in the reply, since IMAP matches
// replies to commands by tag: "A1 CAPABILITY" is answered "A1 OK done". The bare ".+" steps accept
// whatever the client sends as its credentials.
void ScriptLogon(vqtest::FakeImapServer& server, const std::string& exists) {
  server.Line("* OK test server ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=LOGIN")
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) X-BRISKO-LANGUAGE .*")
      .Line("${l} OK language set")
      .Expect("(?P<a>\\w+) AUTHENTICATE LOGIN")
      .Line("+ VXNlcm5hbWU6")
      .Expect(".+")
      .Line("+ UGFzc3dvcmQ6")
      .Expect(".+")
      .Line("${a} OK [CAPABILITY IMAP4rev1 AUTH=LOGIN] logged in")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* " + exists + " EXISTS")
      .Line("* OK [UIDVALIDITY 1] ok")
      .Line("${s} OK [READ-WRITE] selected");
}

pid_t SpawnWebHost(const std::string& program, const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers lead into argv's strings, so argv must not change from here until the spawn.
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating drops the line of an earlier run, which ListeningPort could take for this one's.
  // Stderr stays the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int ListeningPort(const std::string& out) {
  std::smatch m;
  // Declared outside the lambda because m holds iterators into it, read after the wait.
  std::string line;
  const bool named = plat_test::WaitUntil([&] {
    std::ifstream text(out);
    return std::getline(text, line) && std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:(\\d+)"));
  });
  return named ? std::stoi(m[1]) : 0;
}

bool WriteMaildir(const std::string& root, const std::string& user, int count, const std::string& subject) {
  namespace fs = std::filesystem;
  // The owner of the existing mail folder stands for the server's user; the folder must be there
  // already.
  struct stat owner {};
  if (stat((root + "/mail").c_str(), &owner) != 0) return false;
  const fs::path box = fs::path(root) / "mail" / user;
  // The empty name is the mailbox folder itself, which needs the owner too.
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    std::error_code ec;
    fs::create_directories(box / sub, ec);
    if (ec || chown((box / sub).c_str(), owner.st_uid, owner.st_gid) != 0) return false;
  }
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    // Nothing after ":2," means no flags, hence unread. Names depend only on i, so a second call
    // for the same user overwrites the first one's messages.
    const fs::path file = box / "cur" / (std::to_string(1700000000 + i) + ".M" + n + "P1.test:2,");
    // The date moves on one second per message: i = 3725 gives 11:02:05.
    std::ofstream(file, std::ios::binary)
        << "From: Caller " << n << " <c" << n << "@example.com>\r\nTo: " << user
        << "@example.com\r\nSubject: " << subject << " " << n << "\r\nDate: Mon, 14 Dec 2026 " << 10 + i / 3600 % 10
        << ":" << i / 60 % 60 / 10 << i / 60 % 10 << ":" << i % 60 / 10 << i % 10
        << " +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nMessage body " << n << ".\r\n";
    if (chown(file.c_str(), owner.st_uid, owner.st_gid) != 0) return false;
  }
  return true;
}

bool RunCheckAnswering(const std::string& command, const std::string& marks, const std::vector<MarkStep>& steps,
                       std::chrono::seconds wait, std::string* output) {
  bool passed = false;
  // Atomic because this thread polls it while the check runs; passed is read only after the join.
  std::atomic<bool> ended{false};
  std::thread check([&] {
    passed = plat_test::RunCommand(command, output);
    ended = true;
  });
  for (const MarkStep& step : steps) {
    const std::string asked = marks + "/" + step.asked;
    // Also stops waiting once the command has ended, so a check that fails early does not cost the
    // full wait. The steps left are then skipped.
    if (!plat_test::WaitUntil([&] { return ended || std::filesystem::exists(asked); }, wait) || ended) break;
    // Must finish before the answering mark appears, as the check goes on at once when it sees it.
    step.act();
    std::ofstream(marks + "/" + step.answered).put('\n');
  }
  // Has no time limit, so the command must bring its own.
  check.join();
  return passed;
}

}  // namespace webhost_test

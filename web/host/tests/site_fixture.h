// One web mail site for a test program: a machine of its own, a Dovecot
// with mailboxes, the site written into the store with the automation object
// registered, a certificate, and the host serving it in this process on free
// ports. The mailbox library reads its server once per process, so the site
// lives as long as the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "demo_site.h"
#include "platform/isolated_machine.h"
#include "platform/webhost.h"
#include "test_servers.h"

namespace webhost_test {

struct SiteFixture {
  // Mailboxes (user, password) with their messages.
  struct Mailbox {
    std::string user, password;
    std::vector<std::string> messages;
  };
  // false with the reason.
  bool Start(const std::vector<Mailbox>& mailboxes, const plat::web::HostOptions& options, std::string* error);
  void Stop();

  std::unique_ptr<plat_test::IsolatedMachine> machine;
  std::unique_ptr<vqtest::DovecotServer> dovecot;
  std::unique_ptr<plat::web::WebHost> host;
  webdemo::Site site;
};

// A plain text message.
std::string TextMessage(const std::string& to, const std::string& subject, const std::string& body);

// Writes `count` plain messages, unread, straight into the user's maildir
// under a Dovecot's root (as the server's own user), subject "SUBJECT N":
// appending thousands over IMAP would cost a test most of its time.
bool WriteMaildir(const std::string& root, const std::string& user, int count, const std::string& subject);

// The web mail's site in the store (no extension library), its server on
// 127.0.0.1:imapPort; false with the reason.
bool ConfigureSite(int imapPort, std::string* error);

// The logon of the web mail to a scripted server, whatever mailbox and
// password it gives, up to a select of `exists` messages.
void ScriptLogon(vqtest::FakeImapServer& server, const std::string& exists);

// The program vqwebhost (`program`) with `args`, its output in `out`; its
// pid, -1 when it did not start.
pid_t SpawnWebHost(const std::string& program, const std::vector<std::string>& args, const std::string& out);
// The plain port the program's first line of output names; 0 when none came.
int ListeningPort(const std::string& out);

// What a browser check asks of the test while it runs: once the check
// leaves the mark `asked` in its marks folder, `act` runs and the mark
// `answered` tells the check to go on.
struct MarkStep {
  std::string asked, answered;
  std::function<void()> act;
};
// Runs the check `command` (a shell command), answering `steps` in order,
// each waited for up to `wait` while the check runs; whether it passed, its
// output in `output`.
bool RunCheckAnswering(const std::string& command, const std::string& marks, const std::vector<MarkStep>& steps,
                       std::chrono::seconds wait, std::string* output);

}  // namespace webhost_test

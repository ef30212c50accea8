// Mailboxes on one Dovecot that the cases of this program share, started
// the first time a case asks. A case that stops or restarts its server
// takes one of its own instead.
#pragma once

#include <memory>
#include <string>

#include "session_fixture.h"
#include "test_servers.h"

namespace lvwm_test {

// A mailbox of the case's own (user, password) and the server holding it.
struct DovecotMailbox {
  vqtest::DovecotServer* server = nullptr;
  std::string user;
  std::string password;
};

// The next mailbox of the shared server, or server null and *error why.
// The server's users are all written before it starts: a user added to a
// running server waits up to a second for the server to read its list again.
inline DovecotMailbox SharedMailbox(std::string* error) {
  constexpr int kMailboxes = 64;
  constexpr char kPassword[] = "4321";
  static std::unique_ptr<vqtest::DovecotServer> server;
  static bool started = false;
  static std::string startError;
  static int taken = 0;
  auto name = [](int n) { return "8005552" + std::to_string(100 + n); };
  if (!server) {
    server = std::make_unique<vqtest::DovecotServer>();
    for (int n = 0; n < kMailboxes; ++n) server->AddUser(name(n), kPassword);
    started = server->Start(&startError);
  }
  if (!started) {
    *error = startError;
    return {};
  }
  DovecotMailbox box{server.get(), name(taken), kPassword};
  // More cases than mailboxes made: the rest are added as they come.
  if (taken++ >= kMailboxes) server->AddUser(box.user, box.password);
  return box;
}

// A session whose mailbox is one of the shared server's.
class DovecotSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    std::string error;
    box_ = SharedMailbox(&error);
    ASSERT_NE(box_.server, nullptr) << error;
    UseServer("127.0.0.1:" + std::to_string(box_.server->port()));
    Setting("VRAlias", "lvwm");
  }
  // For a case that stops or restarts its server: the case's mailbox on a
  // server of its own.
  void TakeOwnServer() {
    own_ = std::make_unique<vqtest::DovecotServer>();
    own_->AddUser(box_.user, box_.password);
    std::string error;
    ASSERT_TRUE(own_->Start(&error)) << error;
    box_.server = own_.get();
    UseServer("127.0.0.1:" + std::to_string(box_.server->port()));
  }
  vqtest::DovecotServer& server() { return *box_.server; }
  const std::string& user() const { return box_.user; }
  const std::string& password() const { return box_.password; }

 private:
  DovecotMailbox box_;
  std::unique_ptr<vqtest::DovecotServer> own_;
};

}  // namespace lvwm_test

// The program vqwebhost serving the web mail's site: it listens, writes its
// pid file and ends on SIGTERM, also while a page waits on its server.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "http_client.h"
#include "platform/registry.h"
#include "platform/wait_until.h"
#include "test_servers.h"
#include "webmail_host_fixture.h"

namespace {

using namespace webmail_host;

// vqwebhost on ports of its own choosing, its output in `out`; its pid.
pid_t SpawnWebHost(const std::string& out) {
  return webhost_test::SpawnWebHost(VQWEBHOST_PATH, {"--port", "0", "--tls-port", "0"}, out);
}

using webhost_test::ListeningPort;

TEST_F(WebmailHostTest, TheProgramListensWritesItsPidFileAndEndsOnSigterm) {
  const std::string pidFile = g_site->machine->RuntimeDir() + "/webhost-W3SVC.pid";
  const std::string out = *g_site->machine / "vqwebhost.out";
  const pid_t pid = SpawnWebHost(out);
  ASSERT_GT(pid, 0);
  int listed = 0;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    std::ifstream in(pidFile);
    return (in >> listed) && listed == pid;
  }));
  const int listening = ListeningPort(out);
  ASSERT_GT(listening, 0) << plat_test::ReadFile(out);
  Browser b(listening);
  EXPECT_EQ(b.Get("/lvwm/main.asp").status, 200);
  kill(pid, SIGTERM);
  int status = -1;
  EXPECT_TRUE(plat_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::ifstream(pidFile).good());
}

// A login waiting on a server that never answers holds its page's thread up
// to the session's time-out; SIGTERM still ends the program at once.
TEST_F(WebmailHostTest, TheProgramEndsOnSigtermWhileAPageWaitsOnTheServer) {
  int silentPort = 0;
  const int silent = vqtest::ListenLoopback(&silentPort);
  ASSERT_GE(silent, 0);
  fcntl(silent, F_SETFL, O_NONBLOCK);
  const std::string settings = "SOFTWARE\\Brisko\\Lumivox\\Mirandel";
  std::string server;
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, settings);
    ASSERT_TRUE(key);
    server = key->QueryString("IMAPServer").value_or("");
    key->SetString("IMAPServer", "127.0.0.1:" + std::to_string(silentPort));
  }

  const std::string out = *g_site->machine / "vqwebhost-silent.out";
  const pid_t pid = SpawnWebHost(out);
  ASSERT_GT(pid, 0);
  const int listening = ListeningPort(out);
  ASSERT_GT(listening, 0) << plat_test::ReadFile(out);
  Browser b(listening);
  const std::string id = Start(b);
  std::thread login([&] { Login(b, id, "1234", "1234"); });
  int accepted = -1;
  EXPECT_TRUE(plat_test::WaitUntil([&] { return (accepted = accept(silent, nullptr, nullptr)) >= 0; }));
  kill(pid, SIGTERM);
  int status = -1;
  EXPECT_TRUE(plat_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10)));
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  login.join();
  if (accepted >= 0) close(accepted);
  close(silent);
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, settings);
  if (key) key->SetString("IMAPServer", server);
}

}  // namespace

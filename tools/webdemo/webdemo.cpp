// vqwebdemo: the web mail on this machine, to try it. Starts a Dovecot of
// its own with the sample mailbox 1234 (password 1234), writes the site into
// a registry store of its own (with vqwebhost as the web service's program),
// and runs vqwebhost on 127.0.0.1 until Ctrl-C.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_site.h"
#include "test_servers.h"

extern char** environ;

namespace {
volatile sig_atomic_t g_stopAsked = 0;
}  // namespace

int main(int argc, char** argv) {
  std::string state = "webdemo";
  int port = 8080, tlsPort = 8443;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--state")) state = argv[i + 1];
    else if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--tls-port")) tlsPort = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: vqwebdemo [--state FOLDER] [--port N] [--tls-port N]\n");
      return 2;
    }
  }
  mkdir(state.c_str(), 0700);
  const std::string runtime = state + "/run";
  mkdir(runtime.c_str(), 0700);
  setenv("VQ_REGISTRY_DIR", (state + "/registry").c_str(), 0);
  setenv("VQ_RUNTIME_DIR", runtime.c_str(), 0);

  // Ctrl-C reaches the host too (one process group); this program waits for it.
  // Dovecot starts before the signals are blocked: it would inherit the
  // mask and never hear its own stop. A stop meanwhile is only noted.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  struct sigaction noted {};
  noted.sa_handler = [](int) { g_stopAsked = 1; };
  sigemptyset(&noted.sa_mask);
  sigaction(SIGTERM, &noted, nullptr);
  sigaction(SIGINT, &noted, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vqtest::DovecotServer dovecot;
  dovecot.AddUser("1234", "1234");
  std::string error;
  const bool started = dovecot.Start(&error);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (!started) {
    std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
    return 1;
  }
  if (g_stopAsked) return 0;
  for (const std::string& message : webdemo::SampleMessages(SAMPLE_MAIL_DIR)) {
    if (!dovecot.Append("1234", "1234", message, "", "INBOX", &error)) {
      std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
      return 1;
    }
  }
  webdemo::Site site;
  site.staticDir = STATIC_DIR;
  site.imapServer = "127.0.0.1:" + std::to_string(dovecot.port());
  site.sessionLibrary = LVWMCTRL_PATH;
  site.regsvr = REGSVR_PATH;
  site.extensionLibrary = LVWMISAPI_PATH;
  site.hostProgram = VQWEBHOST_PATH;
  site.port = port;
  site.tlsPort = tlsPort;
  std::string cert, key;
  if (!webdemo::Configure(site, &error) || !webdemo::MakeCertificate(state, &cert, &key, &error)) {
    std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::string> args = {VQWEBHOST_PATH, "--cert", cert, "--key", key};
  std::vector<char*> argvHost;
  for (auto& a : args) argvHost.push_back(a.data());
  argvHost.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t host = -1;
  const int rc = posix_spawn(&host, argvHost[0], nullptr, &attr, argvHost.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "vqwebdemo: cannot start %s\n", VQWEBHOST_PATH);
    return 1;
  }
  // The host listens once its pid file names it.
  const std::string pidFile = runtime + "/webhost-W3SVC.pid";
  bool listening = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !listening && std::chrono::steady_clock::now() < end;) {
    int listed = 0;
    std::ifstream in(pidFile);
    listening = (in >> listed) && listed == host;
    if (!listening && waitpid(host, nullptr, WNOHANG) == host) break;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!listening) {
    std::fprintf(stderr, "vqwebdemo: the web host did not start\n");
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    return 1;
  }
  std::printf("Web mail: open http://127.0.0.1:%d/%s/main.asp and log in to mailbox 1234 with password 1234.\n"
              "(Dovecot on 127.0.0.1:%d; the secure folder on https://127.0.0.1:%d/%s/.) Ctrl-C ends.\n",
              port, site.alias.c_str(), dovecot.port(), tlsPort, site.secureAlias.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  std::printf("vqwebdemo: stopped\n");
  return 0;
}

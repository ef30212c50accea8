// vqwebdemo: the web mail on this machine, to try it. Starts a Dovecot of
// its own with the sample mailbox 1234 (password 1234), writes the site into
// a registry store of its own (with vqwebhost as the web service's program),
// and runs vqwebhost on 127.0.0.1 until Ctrl-C. Its programs, libraries and
// files are found from where it lies itself, so a moved tree runs its own.
// The login mode (`SSLEnabled`) is the store's, as the setup tool left it,
// unless --secure-login or --plain-login sets it.
#include <limits.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo_site.h"
#include "platform/registry.h"
#include "test_servers.h"

extern char** environ;

namespace {
volatile sig_atomic_t g_stopAsked = 0;

constexpr char kWebSettings[] = "SOFTWARE\\Brisko\\Lumivox\\Mirandel";

// A path the build gave relative to this program's folder.
std::string Beside(const std::string& relative) {
  if (relative.empty() || relative[0] == '/') return relative;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return relative;
  std::string folder(self, static_cast<size_t>(n));
  folder.erase(folder.rfind('/'));
  return folder + "/" + relative;
}

void Usage() {
  std::fprintf(stderr,
               "usage: vqwebdemo [--state FOLDER] [--port N] [--tls-port N] [--imap-port N]\n"
               "                 [--secure-login | --plain-login]\n"
               "--imap-port: the demo Dovecot's port (10143 unless given).\n"
               "--secure-login: the login form sends the password over TLS (SSLEnabled \"1\"; ports 80 and 443);\n"
               "--plain-login: over plain HTTP (SSLEnabled \"0\"). Without either, the store's setting holds.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string state = "webdemo";
  int port = 0, tlsPort = 0, imapPort = 10143;
  std::optional<bool> secureLogin;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--secure-login" || a == "--plain-login") {
      secureLogin = a == "--secure-login";
      continue;
    }
    char* end = nullptr;
    const long n = v ? std::strtol(v, &end, 10) : 0;
    const bool number = v && *v && !*end && n > 0 && n < 65536;
    if (a == "--state" && v)
      state = v;
    else if (a == "--port" && number)
      port = int(n);
    else if (a == "--tls-port" && number)
      tlsPort = int(n);
    else if (a == "--imap-port" && number)
      imapPort = int(n);
    else {
      Usage();
      return a == "--help" ? 0 : 2;
    }
    ++i;
  }
  mkdir(state.c_str(), 0700);
  const std::string runtime = state + "/run";
  mkdir(runtime.c_str(), 0700);
  setenv("VQ_REGISTRY_DIR", (state + "/registry").c_str(), 0);
  setenv("VQ_RUNTIME_DIR", runtime.c_str(), 0);

  // The pages address the plain and the secure folder by the server's name
  // alone, so the secure login works on the standard ports only.
  const bool loginAsked = secureLogin.has_value();
  if (!secureLogin) {
    auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, kWebSettings);
    secureLogin = key && key->QueryString("SSLEnabled").value_or("") == "1";
  }
  if (!port) port = *secureLogin ? 80 : 8080;
  if (!tlsPort) tlsPort = *secureLogin ? 443 : 8443;
  if (*secureLogin && (port != 80 || tlsPort != 443)) {
    std::fprintf(stderr,
                 "vqwebdemo: the secure login (SSLEnabled \"1\") needs the ports 80 and 443, not %d and %d: the "
                 "pages address both folders by the server's name alone. Start without other ports, or with "
                 "--plain-login.\n",
                 port, tlsPort);
    return 2;
  }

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
  // A fixed port, so the desktop player's profile keeps pointing at it.
  dovecot.UsePort(imapPort);
  std::string error;
  const bool started = dovecot.Start(&error);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (!started) {
    std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
    return 1;
  }
  if (g_stopAsked) return 0;
  for (const std::string& message : webdemo::SampleMessages(Beside(SAMPLE_MAIL_DIR))) {
    if (!dovecot.Append("1234", "1234", message, "", "INBOX", &error)) {
      std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
      return 1;
    }
  }
  webdemo::Site site;
  site.staticDir = Beside(STATIC_DIR);
  site.imapServer = "127.0.0.1:" + std::to_string(dovecot.port());
  site.sessionLibrary = Beside(LVWMCTRL_PATH);
  site.regsvr = Beside(REGSVR_PATH);
  site.extensionLibrary = Beside(LVWMISAPI_PATH);
  site.hostProgram = Beside(VQWEBHOST_PATH);
  site.port = port;
  site.tlsPort = tlsPort;
  site.sslLogin = *secureLogin;
  site.keepSslLogin = !loginAsked;
  std::string cert, key;
  if (!webdemo::Configure(site, &error) || !webdemo::MakeCertificate(state, &cert, &key, &error)) {
    std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::string> args = {site.hostProgram, "--cert", cert, "--key", key};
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
    std::fprintf(stderr, "vqwebdemo: cannot start %s\n", site.hostProgram.c_str());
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
  const std::string where = port == 80 ? "127.0.0.1" : "127.0.0.1:" + std::to_string(port);
  std::printf("Web mail: open http://%s/%s/main.asp and log in to mailbox 1234 with password 1234.\n", where.c_str(),
              site.alias.c_str());
  if (*secureLogin)
    std::printf(
        "The login form sends the password over TLS to the secure folder %s on port 443. Its\n"
        "certificate is the demo's own: open https://127.0.0.1/%s/main.asp once to accept it.\n",
        site.secureAlias.c_str(), site.secureAlias.c_str());
  else
    std::printf("The login form sends the password over plain HTTP; --secure-login sends it over TLS.\n");
  std::printf("(Dovecot on 127.0.0.1:%d.) Ctrl-C ends.\n", dovecot.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  std::printf("vqwebdemo: stopped\n");
  return 0;
}

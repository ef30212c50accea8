// vqwebdemo: the web mail on this machine, to try it. Starts a Dovecot of
// its own with the sample mailbox 1234 (password 1234), writes the site into
// a registry store of its own, and serves it with the web host on 127.0.0.1
// until Ctrl-C.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo_site.h"
#include "platform/webhost.h"
#include "test_servers.h"

// Brings up the demo in the order its parts depend on each other: folders and environment first,
// then the mail server and its messages, then the site's settings and certificate, and last the
// web host. A step that reports an error prints it and ends with 1, while an unknown option ends
// with 2. After that the main thread only waits for a signal.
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
  // The last argument 0 keeps a value already in the environment, so a caller can choose another
  // store or runtime folder.
  setenv("VQ_REGISTRY_DIR", (state + "/registry").c_str(), 0);
  setenv("VQ_RUNTIME_DIR", runtime.c_str(), 0);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the servers start, so that threads made later inherit the mask and the signal
  // waits for sigwait. Unblocked, Ctrl-C would end the process before host.Stop.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection that the browser has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  vqtest::DovecotServer dovecot;
  dovecot.AddUser("1234", "1234");
  std::string error;
  if (!dovecot.Start(&error)) {
    std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
    return 1;
  }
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
  site.port = port;
  site.tlsPort = tlsPort;
  plat::web::HostOptions options;
  if (!webdemo::Configure(site, &error) ||
      !webdemo::MakeCertificate(state, &options.certFile, &options.keyFile, &error)) {
    std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
    return 1;
  }
  plat::web::WebHost host(options);
  if (!host.Start(&error)) {
    std::fprintf(stderr, "vqwebdemo: %s\n", error.c_str());
    return 1;
  }
  // The ports are asked of the running host, because its options were given none here.
  std::printf("Web mail: open http://127.0.0.1:%d/%s/main.asp and log in to mailbox 1234 with password 1234.\n"
              "(Dovecot on 127.0.0.1:%d; the secure folder on https://127.0.0.1:%d/%s/.) Ctrl-C ends.\n",
              host.port(), site.alias.c_str(), dovecot.port(), host.tlsPort(), site.secureAlias.c_str());
  // Output to a pipe or file is buffered, and the address would stay unseen while sigwait blocks.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // Waits up to ten seconds for requests under way. Dovecot still runs meanwhile, as it is
  // destroyed after the host.
  host.Stop();
  std::printf("vqwebdemo: stopped\n");
  return 0;
}

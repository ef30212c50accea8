// The web host's message list beside a minimal IMAP client, in one run on
// one Dovecot: the list of a 1000-, a 10,000- and a 50,000-message mailbox
// served to one browser session (its time, and the host's own CPU time per
// message), and the median list time of 50 sessions at once, from browsers
// in this process and from browsers in a process of their own
// (bench/browser_clients.cpp), each against python's imaplib fetching the
// same envelopes (bench/imap_clients.py); a voice message of 14 s, 3 and 30 minutes as GSM
// WAV through the web beside sox making one of the same audio as PCM; and a
// static file's request rate on kept-alive connections (wrk) beside nginx
// serving the same folder, with the navigation frame's rate before the login.
// "Cold" is a login and the first list (every envelope fetched), "warm" a
// refreshed list of the open session, several per login on both sides. The
// host's browsers keep their connections open, as browsers do. Prints the
// figures and the ratios. The host and its peer take turns, a round each
// after a round of each not counted, so that load elsewhere on the machine
// meets both; VQ_BENCH_PARTS (e.g. "list,many") runs some parts only. The
// one-session lists are also timed in headless Chromium ("chromium").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_audio.h"
#include "bench_mailbox.h"
#include "bench_web.h"
#include "demo_site.h"
#include "kzxcd.h"
#include "platform/base64.h"
#include "platform/isolated_machine.h"
#include "platform/run_command.h"
#include "platform/wait_until.h"
#include "platform/webhost.h"
#include "test_servers.h"

extern char** environ;

namespace {

using bench_web::Browser;
using bench_web::ColdList;
using bench_web::CpuSeconds;
using bench_web::StartSession;
using bench_web::WarmList;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Fill(int port, const std::string& user, int count) {
  return bench_mailbox::Fill(port, user, "1357", "Bench message", count);
}

std::vector<double> Parse(const std::string& json, const std::string& key) {
  std::vector<double> v;
  const size_t at = json.find("\"" + key + "\": [");
  if (at == std::string::npos) return v;
  const size_t end = json.find(']', at);
  std::string list = json.substr(json.find('[', at) + 1, end - json.find('[', at) - 1);
  for (char* p = list.data(); *p;) {
    char* next = nullptr;
    const double d = std::strtod(p, &next);
    if (next == p) break;
    v.push_back(d);
    p = next;
    while (*p == ',' || *p == ' ') ++p;
  }
  return v;
}

std::string Python(const std::string& args) {
  std::string out;
  FILE* pipe = popen(("python3 '" IMAP_CLIENTS_PY "' " + args).c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// A voice message of `seconds` of speech-like audio, as the messaging server
// stores it, and the same audio as a PCM WAV file for sox; "" on failure.
std::string VoiceMessage(const std::string& dir, int seconds, const std::string& pcmWav) {
  bench_audio::WriteWav(pcmWav, bench_audio::SpeechLike(size_t(seconds) * 8000));
  const std::string vbkPath = dir + "/voice.vbk";
  if (KZxcdWavToVoiceblk(pcmWav.c_str(), vbkPath.c_str(), KZXCD_NORM_NONE, 0, 1) != KZXCD_OK) return "";
  std::ifstream in(vbkPath, std::ios::binary);
  const std::string vbk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(vbkPath.c_str());
  const std::string b = "=bench=";
  return "From: Caller <c@example.com>\r\nTo: voice@example.com\r\nSubject: Bench voice\r\n"
         "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
         "\r\nContent-Type: text/plain\r\n\r\nA voice message.\r\n--" + b +
         "\r\nContent-Type: audio/X-BRISKO-VBK; X-BRISKO-MSG-PART=vm_3_1\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         plat::Base64Encode(vbk.data(), vbk.size(), 76) + "--" + b + "--\r\n";
}

// sox making a GSM WAV file of the PCM, the process start included.
double SoxSeconds(const std::string& pcmWav, const std::string& out) {
  const auto t0 = Clock::now();
  const char* argv[] = {"sox", pcmWav.c_str(), "-e", "gsm-full-rate", out.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(Clock::now() - t0) : 0;
}

// The figures of one mailbox size: wall times, and the host's CPU times.
struct ListTimes {
  std::vector<double> cold, warm, coldCpu, warmCpu;
};

// One session's logins and refreshes of a mailbox of `count` messages.
bool OneSession(int port, const std::string& user, size_t count, int rounds, int refreshes, ListTimes* times) {
  for (int r = 0; r < rounds; ++r) {
    Browser b(port);
    std::string cookie, id;
    double c = 0, w = 0, cc = 0, wc = 0;
    bool complete = StartSession(b, &cookie, &id) && ColdList(b, user, &cookie, id, count, &c, &cc);
    times->cold.push_back(c);
    times->coldCpu.push_back(cc);
    for (int i = 0; complete && i < refreshes; ++i) {
      complete = WarmList(b, cookie, count, &w, &wc);
      times->warm.push_back(w);
      times->warmCpu.push_back(wc);
    }
    if (!complete) {
      std::fprintf(stderr, "the host's list of %zu messages was incomplete\n", count);
      return false;
    }
    if (!bench_web::Logout(b, cookie)) {
      std::fprintf(stderr, "the host refused the logout\n");
      return false;
    }
  }
  return true;
}

// What a command line writes, whatever its status.
std::string Command(const std::string& line) {
  std::string out;
  plat_test::RunCommand(line, &out);
  return out;
}

// wrk's request rate on kept-alive connections for one address, with
// `headers` ("-H '...'" options); 0 when it did not run.
double WrkRate(int port, const std::string& path, const std::string& headers = "") {
  const std::string out =
      Command("wrk -t2 -c16 -d2s " + headers + " 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>/dev/null");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return 0;
  const bool errors = out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos;
  return errors ? 0 : std::stod(m[1]);
}

// nginx serving the same folder on loopback, as Debian ships it (workers for
// every core, sendfile), without its access log; stopped with the object.
class Nginx {
 public:
  Nginx(const std::string& dir, const std::string& root) : dir_(dir) {
    port_ = vqtest::FreePort();
    const std::string conf = dir + "/nginx.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return;
    std::fprintf(f,
                 "user root;\nworker_processes auto;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                 "events { worker_connections 1024; }\n"
                 "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
                 "  types { text/css css; }\n"
                 "  server { listen 127.0.0.1:%d; root %s; location / { add_header Cache-Control max-age=300; } } }\n",
                 dir.c_str(), dir.c_str(), port_, root.c_str());
    std::fclose(f);
    const std::string prefix = dir + "/", errorLog = dir + "/error.log";
    const char* argv[] = {"nginx", "-p", prefix.c_str(), "-e", errorLog.c_str(), "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return pid_ > 0 ? port_ : 0; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A line of this process's status ("VmRSS:", "VmHWM:") in kB; 0 when absent.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(key), key) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

// Starts the peak resident size afresh from the present one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One GET on a connection of its own whose body is read and dropped; its size.
size_t Discarded(int port, const std::string& path, const std::string& cookie) {
  const int fd = vqtest::ConnectLoopback(port, 120);
  if (fd < 0) return 0;
  const std::string raw = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nCookie: " + cookie +
                          "\r\nConnection: close\r\n\r\n";
  send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string head;
  size_t body = 0;
  char chunk[65536];
  ssize_t n;
  while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      ssize_t i = 0;
      while (i < n && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) head += chunk[i++];
      body += size_t(n - i);
    } else {
      body += size_t(n);
    }
  }
  close(fd);
  if (head.find(" 200 ") == std::string::npos) std::fprintf(stderr, "the voice message for the memory figure: %.300s\n", head.c_str());
  return body;
}

}  // namespace

int main() {
  const int refreshes = 5, sessions = 50;
  // The mailbox size of each of the 50 sessions at once (VQ_BENCH_MANY_MESSAGES, 1000 unless set).
  const char* manySet = std::getenv("VQ_BENCH_MANY_MESSAGES");
  const int small = manySet && std::atoi(manySet) > 0 ? std::atoi(manySet) : 1000;
  // The mailbox sizes of the one-session lists, and how many logins each gets.
  struct Size {
    int messages, rounds;
    const char* name;
    const char *coldGoal, *warmGoal;
  };
  std::vector<Size> sizes = {{1000, 7, "1000", "goal <= 1.2", ""},
                             {10000, 5, "10,000", "goal <= 1.5", ""},
                             {50000, 3, "50,000", "goal <= 1.5", "goal <= 1.0"}};
  // VQ_BENCH_SIZES (e.g. "50000") lists some mailbox sizes only, for a
  // profile of one of them.
  if (const char* only = std::getenv("VQ_BENCH_SIZES"); only && *only)
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(),
                               [&](const Size& s) { return !std::strstr(only, std::to_string(s.messages).c_str()); }),
                sizes.end());
  if (sizes.empty()) {
    std::fprintf(stderr, "VQ_BENCH_SIZES names none of 1000, 10000 and 50000\n");
    return 2;
  }
  int mostRounds = 0;
  for (const Size& size : sizes) mostRounds = std::max(mostRounds, size.rounds);
  const int manyTurns = 3, manyRefreshes = 10;
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
  for (const Size& size : sizes) dovecot.AddUser(std::to_string(size.messages), "1357");
  // One voice message each: 14 seconds, 3 minutes, 30 minutes.
  const int voiceSeconds[3] = {14, 180, 1800}, voiceRounds[3] = {20, 5, 3};
  for (int k = 0; k < 3; ++k) dovecot.AddUser(std::to_string(4000 + k), "1357");
  std::vector<std::string> users;
  for (int i = 0; i < sessions; ++i) {
    users.push_back(std::to_string(2001 + i));
    dovecot.AddUser(users.back(), "1357");
  }
  std::string error;
  if (!dovecot.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bool filled = true;
  for (const Size& size : sizes) filled = filled && Fill(dovecot.port(), std::to_string(size.messages), size.messages);
  for (const std::string& u : users) filled = filled && Fill(dovecot.port(), u, small);
  const std::string soxWav = machine.path() + "/sox.wav";
  std::string pcmWavs[3];
  for (int k = 0; k < 3 && filled; ++k) {
    pcmWavs[k] = machine.path() + "/voice" + std::to_string(k) + ".wav";
    const std::string voice = VoiceMessage(machine.path(), voiceSeconds[k], pcmWavs[k]);
    filled = !voice.empty() && dovecot.Append(std::to_string(4000 + k), "1357", voice, "", "INBOX", &error);
  }
  if (!filled) {
    std::fprintf(stderr, "setting up: the mailboxes were not filled\n");
    return 1;
  }
  std::unique_ptr<plat::web::WebHost> started = bench_web::StartHost(dovecot.port(), &error);
  if (!started) {
    std::fprintf(stderr, "setting up: %s\n", error.c_str());
    return 1;
  }
  plat::web::WebHost& host = *started;
  const int port = host.port();

  // Which parts run (VQ_BENCH_PARTS, e.g. "list,many"; all when unset).
  const char* partsSet = std::getenv("VQ_BENCH_PARTS");
  const std::string parts = partsSet && *partsSet ? partsSet : "list,chromium,frame,voice,static,many";
  const auto runs = [&](const char* part) { return parts.find(part) != std::string::npos; };

  // One session for each mailbox size; the host and imaplib take turns, a
  // round each, after a round of each not counted, so that a burst of load
  // elsewhere on the machine meets both.
  const size_t sizeCount = sizes.size();
  std::vector<ListTimes> hostLists(sizeCount), peerLists(sizeCount);
  const auto peerRound = [&](const std::string& user, ListTimes* t) {
    const std::string out = Python(std::to_string(dovecot.port()) + " 1357 1 " + std::to_string(refreshes) + " " + user);
    if (!t) return;
    for (double d : Parse(out, "cold")) t->cold.push_back(d);
    for (double d : Parse(out, "warm")) t->warm.push_back(d);
  };
  if (runs("list")) {
    for (const Size& size : sizes) {
      ListTimes unused;
      const std::string user = std::to_string(size.messages);
      if (!OneSession(port, user, size_t(size.messages), 1, refreshes, &unused)) return 1;
      peerRound(user, nullptr);
    }
    for (int r = 0; r < mostRounds; ++r) {
      for (size_t k = 0; k < sizeCount; ++k) {
        if (r >= sizes[k].rounds) continue;
        const std::string user = std::to_string(sizes[k].messages);
        if (!OneSession(port, user, size_t(sizes[k].messages), 1, refreshes, &hostLists[k])) return 1;
        peerRound(user, &peerLists[k]);
      }
    }
  }
  // Deleting one message, as the button bar does: delete.asp with the
  // oldest row's box, then the redisplay's refresh.asp and its list frame;
  // the mailbox gets a message back after each. Three per size.
  std::vector<std::vector<double>> deleteTimes(sizeCount), redrawTimes(sizeCount), deleteCpu(sizeCount);
  for (size_t k = 0; k < sizeCount && runs("list"); ++k) {
    const std::string user = std::to_string(sizes[k].messages);
    Browser b(port);
    std::string cookie, id;
    double s = 0, c = 0;
    if (!StartSession(b, &cookie, &id) || !ColdList(b, user, &cookie, id, size_t(sizes[k].messages), &s)) return 1;
    for (int r = 0; r < 3; ++r) {
      const bench_web::Stopwatch watch;
      const std::string page = b.Http("GET", "/lvwm/delete.asp?CheckboxIDs=1", cookie);
      double d = 0, dc = 0;
      watch.Stop(&d, &dc);
      bool whole =
          page.find("refresh.asp") != std::string::npos && WarmList(b, cookie, size_t(sizes[k].messages - 1), &s, &c);
      deleteTimes[k].push_back(d);
      redrawTimes[k].push_back(s);
      deleteCpu[k].push_back(dc + c);
      whole = whole && Fill(dovecot.port(), user, 1);
      if (!whole) {
        std::fprintf(stderr, "the delete of one of %d messages failed: %.200s\n", sizes[k].messages, page.c_str());
        return 1;
      }
    }
    bench_web::Logout(b, cookie);
  }
  // The same mailboxes in headless Chromium, from the login's click
  // (web/host/tests/browser/check_long_list.py): seconds to the first screen
  // of rows, the whole list, the top bar's counts, and the oldest message
  // opened from its row. A run not counted first, as in the other parts: a
  // mailbox just filled is not yet in the server's cache.
  std::vector<std::vector<std::string>> chromium(sizeCount);
  for (size_t k = 0; k < sizeCount && runs("chromium"); ++k) {
    for (int r = -1; r < 3; ++r) {
      const std::string out =
          Command("python3 '" CHECK_LONG_LIST_PY "' chromium 'http://127.0.0.1:" + std::to_string(port) + "/lvwm' " +
                  std::to_string(sizes[k].messages) + " 1357 " + std::to_string(sizes[k].messages) + " '" +
                  machine.path() + "/chromium' 240 2>&1");
      const size_t at = out.find("seconds {");
      if (r < 0) continue;
      chromium[k].push_back(at == std::string::npos ? "failed: " + out.substr(0, 300)
                                                    : out.substr(at + 8, out.find('\n', at) - at - 8));
    }
  }
  // The host's own part: a page that draws a frame without the mailbox, and a file.
  std::vector<double> framePage, file;
  if (runs("frame")) {
    Browser b(port);
    std::string cookie, id;
    StartSession(b, &cookie, &id);
    for (int r = 0; r < 50; ++r) {
      auto t0 = Clock::now();
      b.Http("GET", "/lvwm/navbar.asp", cookie);
      framePage.push_back(Seconds(Clock::now() - t0));
      t0 = Clock::now();
      b.Http("GET", "/lvwm/stylesheets/tablelist.css", cookie);
      file.push_back(Seconds(Clock::now() - t0));
    }
  }
  // Voice messages as GSM WAV through the web, beside sox, in turns.
  std::vector<double> webVoice[3], soxVoice[3];
  double peakGrowth = 0, wavMegabytes = 0;
  for (int k = 0; k < 3 && runs("voice"); ++k) {
    Browser b(port);
    std::string cookie, id;
    StartSession(b, &cookie, &id);
    b.Http("POST", "/lvwm/login.asp", cookie,
           "f_password=1357&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + std::to_string(4000 + k), &cookie);
    b.Http("GET", "/lvwm/dataarea.asp", cookie);
    const std::string path = "/lvwm/open.asp?f_MsgNum=1&f_BodyNum=2&f_Format=WAV";
    for (int r = -1; r < voiceRounds[k]; ++r) {  // the first not counted
      const auto t0 = Clock::now();
      const std::string wav = b.Http("GET", path, cookie);
      const double web = Seconds(Clock::now() - t0);
      if (wav.size() < size_t(voiceSeconds[k]) * 1600 || wav.compare(0, 4, "RIFF") != 0) {
        std::fprintf(stderr, "the %d-second voice message did not come as WAV (%zu bytes): %.400s\n", voiceSeconds[k],
                     wav.size(), wav.c_str());
        webVoice[k].clear();
        break;
      }
      const double sox = SoxSeconds(pcmWavs[k], soxWav);
      if (r >= 0) webVoice[k].push_back(web), soxVoice[k].push_back(sox);
    }
    if (k == 2 && !webVoice[k].empty()) {
      // The host's peak memory over one more delivery, read by a client that
      // keeps none of it (the host runs in this process).
      const long before = StatusKb("VmRSS:");
      ResetPeak();
      const size_t got = Discarded(port, path, cookie);
      peakGrowth = double(StatusKb("VmHWM:") - before) / 1024;
      wavMegabytes = double(got) / (1024 * 1024);
    }
    if (!bench_web::Logout(b, cookie)) std::fprintf(stderr, "the host refused the logout\n");
  }
  // A static file on kept-alive connections, and the navigation frame
  // before the login (with the start page's cookie), the host and nginx in turn.
  std::vector<double> hostRate, nginxRate, navRate;
  if (runs("static")) {
    Nginx nginx(machine.path(), STATIC_DIR);
    const std::string file = "/stylesheets/tablelist.css";
    std::string cookie;
    {
      Browser b(port);
      b.Http("GET", "/lvwm/main.asp?locale=en", "", "", &cookie);
    }
    const std::string preLogin = "-H 'User-Agent: bench' -H 'Cookie: " + cookie + "'";
    if (nginx.port())
      plat_test::WaitUntil([&] { return WrkRate(nginx.port(), file) > 0; });
    for (int r = 0; nginx.port() && r < 3; ++r) {
      hostRate.push_back(WrkRate(port, "/lvwm" + file));
      nginxRate.push_back(WrkRate(nginx.port(), file));
      navRate.push_back(cookie.empty() ? 0 : WrkRate(port, "/lvwm/navbar.asp", preLogin));
    }
  }

  // Fifty sessions at once, each its own 1000-message mailbox: the host's
  // fifty with browsers in this process, imaplib's fifty and the host's
  // fifty with browsers in a process of their own, in turns, after one turn
  // of each not counted. The host's CPU time per session (login, refreshes,
  // logout) is the process's less the browsers' when they are in it.
  std::atomic<bool> complete{true};
  std::vector<double> manyCold, manyWarm, peerManyCold, peerManyWarm, outCold, outWarm;
  std::vector<double> inCpu, outCpu, turnRatio;
  std::string list;
  for (const std::string& u : users) list += " " + u;
  for (int turn = -1; turn < manyTurns && runs("many"); ++turn) {
    std::vector<std::unique_ptr<Browser>> browsers;
    std::vector<std::string> cookies(sessions), ids(sessions);
    for (int i = 0; i < sessions; ++i) {
      browsers.push_back(std::make_unique<Browser>(port));
      StartSession(*browsers[i], &cookies[i], &ids[i]);
    }
    std::vector<std::vector<double>> cold(sessions), warm(sessions);
    std::vector<double> browserCpu(sessions);
    std::vector<std::thread> threads;
    const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < sessions; ++i) {
      threads.emplace_back([&, i] {
        const double thread0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        double s = 0;
        if (!ColdList(*browsers[i], users[i], &cookies[i], ids[i], small, &s)) complete = false;
        cold[i].push_back(s);
        for (int r = 0; r < manyRefreshes; ++r) {
          if (!WarmList(*browsers[i], cookies[i], small, &s)) complete = false;
          warm[i].push_back(s);
        }
        if (!bench_web::Logout(*browsers[i], cookies[i])) complete = false;
        browserCpu[i] = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
      });
    }
    for (auto& t : threads) t.join();
    // Their connections close before the next fifty open theirs: the host
    // bounds the connections of one address.
    browsers.clear();
    double inHost = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    for (double c : browserCpu) inHost -= c;
    const std::string many = Python(std::to_string(dovecot.port()) + " 1357 1 " + std::to_string(manyRefreshes) + list);
    const double outside0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const std::string outside = Command("'" BROWSER_CLIENTS_PATH "' " + std::to_string(port) + " " +
                                        std::to_string(small) + " " + std::to_string(manyRefreshes) + list);
    const double outHost = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - outside0;
    if (Parse(outside, "warm").size() != size_t(sessions * manyRefreshes)) {
      std::fprintf(stderr, "the browsers in their own process did not all finish: %.300s\n", outside.c_str());
      complete = false;
    }
    if (turn < 0) continue;
    inCpu.push_back(inHost / sessions);
    outCpu.push_back(outHost / sessions);
    for (double d : Parse(outside, "cold")) outCold.push_back(d);
    for (double d : Parse(outside, "warm")) outWarm.push_back(d);
    turnRatio.push_back(Median(Parse(outside, "warm")) / std::max(1e-9, Median(Parse(many, "warm"))));
    for (int i = 0; i < sessions; ++i) {
      manyCold.insert(manyCold.end(), cold[i].begin(), cold[i].end());
      manyWarm.insert(manyWarm.end(), warm[i].begin(), warm[i].end());
    }
    for (double d : Parse(many, "cold")) peerManyCold.push_back(d);
    for (double d : Parse(many, "warm")) peerManyWarm.push_back(d);
  }
  host.Stop();
  if (!complete) std::fprintf(stderr, "some of the 50 sessions' lists were incomplete\n");

  const double mc = Median(manyCold), mw = Median(manyWarm), pc = Median(peerManyCold), pw = Median(peerManyWarm);
  const double oc = Median(outCold), ow = Median(outWarm);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const auto least = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); };
  const auto worst = [&](const std::vector<double>& host, const std::vector<double>& peer) {
    // The slowest login of the host against the peer's median.
    return host.empty() ? 0 : ratio(*std::max_element(host.begin(), host.end()), Median(peer));
  };
  for (size_t k = 0; k < sizeCount; ++k) {
    const ListTimes &h = hostLists[k], &p = peerLists[k];
    std::printf("%s-message list, one session (median of %zu logins, %zu refreshes):\n", sizes[k].name, h.cold.size(),
                h.warm.size());
    std::printf("  host  login + first list %8.1f ms   refreshed list %8.1f ms\n", Median(h.cold) * 1e3,
                Median(h.warm) * 1e3);
    std::printf("  the host's CPU           %8.1f ms                  %8.1f ms\n", Median(h.coldCpu) * 1e3,
                Median(h.warmCpu) * 1e3);
    std::printf("  imaplib login + FETCH    %8.1f ms   FETCH again    %8.1f ms\n", Median(p.cold) * 1e3,
                Median(p.warm) * 1e3);
    std::printf("  delete one: delete.asp %8.1f ms, its redisplay (refresh + list) %8.1f ms, the host's CPU %8.1f ms\n",
                Median(deleteTimes[k]) * 1e3, Median(redrawTimes[k]) * 1e3, Median(deleteCpu[k]) * 1e3);
    for (const std::string& run : chromium[k]) std::printf("  Chromium, s from the login's click: %s\n", run.c_str());
  }
  // Per message, against the smallest mailbox.
  const auto perMessage = [&](size_t k, const std::vector<double> ListTimes::*v) {
    return Median(hostLists[k].*v) / sizes[k].messages;
  };
  std::printf("per message (us; wall, the host's CPU), and against %s messages:\n", sizes[0].name);
  for (size_t k = 0; k < sizeCount; ++k) {
    const double fc = perMessage(k, &ListTimes::cold), fcc = perMessage(k, &ListTimes::coldCpu);
    const double rw = perMessage(k, &ListTimes::warm), rwc = perMessage(k, &ListTimes::warmCpu);
    const auto against = [&](double v, const std::vector<double> ListTimes::*m) {
      const double base = perMessage(0, m);
      return base > 0 ? v / base : 0;
    };
    std::printf("  %6s  first %6.1f %6.1f (x%4.2f x%4.2f)  refreshed %6.1f %6.1f (x%4.2f x%4.2f)  goal <= x1.5\n",
                sizes[k].name, fc * 1e6, fcc * 1e6, against(fc, &ListTimes::cold), against(fcc, &ListTimes::coldCpu),
                rw * 1e6, rwc * 1e6, against(rw, &ListTimes::warm), against(rwc, &ListTimes::warmCpu));
  }
  std::printf("%d sessions at once, %d messages each (median of %d turns):\n", sessions, small, manyTurns);
  std::printf("  host  login + first list %8.1f ms   refreshed list %8.1f ms\n", mc * 1e3, mw * 1e3);
  std::printf("  imaplib login + FETCH    %8.1f ms   FETCH again    %8.1f ms\n", pc * 1e3, pw * 1e3);
  std::printf("  host, browsers in their own process   %8.1f ms                  %8.1f ms\n", oc * 1e3, ow * 1e3);
  std::printf(
      "  the host's CPU per session (login, %d refreshes, logout): browsers in this process %.1f ms, in their "
      "own %.1f ms\n",
      manyRefreshes, Median(inCpu) * 1e3, Median(outCpu) * 1e3);
  std::printf("the host's own cost: a frame page %.2f ms, a file %.2f ms (median of 50)\n", Median(framePage) * 1e3,
              Median(file) * 1e3);
  std::printf(
      "a static file, kept-alive connections (wrk, median of %zu): host %.0f/s, nginx %.0f/s; "
      "navbar.asp before the login: host %.0f/s\n",
      hostRate.size(), Median(hostRate), Median(nginxRate), Median(navRate));
  for (int k = 0; k < 3; ++k)
    std::printf("a voice message of %4d s as GSM WAV (median of %zu): through the web %7.1f ms, sox %7.1f ms\n",
                voiceSeconds[k], webVoice[k].size(), Median(webVoice[k]) * 1e3, Median(soxVoice[k]) * 1e3);
  std::printf("the host's peak memory over a 1800 s delivery: %.1f MB above its resident size before (the WAV: %.1f MB)\n",
              peakGrowth, wavMegabytes);
  std::printf("ratios (host / peer; median, and the fastest against the fastest):\n");
  for (size_t k = 0; k < sizeCount; ++k) {
    const ListTimes &h = hostLists[k], &p = peerLists[k];
    std::printf("  %6s messages, login + first list   %5.2f %5.2f (slowest login %5.2f)  %s\n", sizes[k].name,
                ratio(Median(h.cold), Median(p.cold)), ratio(least(h.cold), least(p.cold)), worst(h.cold, p.cold),
                sizes[k].coldGoal);
    std::printf("  %6s messages, refreshed list       %5.2f %5.2f                      %s\n", sizes[k].name,
                ratio(Median(h.warm), Median(p.warm)), ratio(least(h.warm), least(p.warm)), sizes[k].warmGoal);
  }
  std::printf("  50 sessions, login + first list        %5.2f %5.2f\n", ratio(mc, pc),
              ratio(least(manyCold), least(peerManyCold)));
  std::printf("  50 sessions, refreshed list            %5.2f %5.2f                      goal <= 1.5\n", ratio(mw, pw),
              ratio(least(manyWarm), least(peerManyWarm)));
  std::printf("  50 sessions, refreshed list, browsers in their own process %5.2f %5.2f  goal <= 1.5 in every turn:",
              ratio(ow, pw), ratio(least(outWarm), least(peerManyWarm)));
  for (double r : turnRatio) std::printf(" %4.2f", r);
  std::printf("\n");
  for (int k = 0; k < 3; ++k)
    std::printf("  voice %4d s through the web / sox      %5.2f %5.2f                      goal <= %.1f\n",
                voiceSeconds[k], ratio(Median(webVoice[k]), Median(soxVoice[k])),
                ratio(least(webVoice[k]), least(soxVoice[k])), k == 0 ? 1.0 : 1.3);
  std::printf("  static file request rate, host / nginx %5.2f                            goal >= 0.8\n",
              ratio(Median(hostRate), Median(nginxRate)));
  std::printf("  navbar.asp before the login / nginx's file %5.2f                        goal >= 0.5\n",
              ratio(Median(navRate), Median(nginxRate)));
  return complete ? 0 : 1;
}

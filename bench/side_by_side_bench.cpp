// The web mail beside Roundcube (Debian's, under PHP-FPM behind nginx), each
// driven in turns by headless Chromium on the same Dovecot mailboxes of
// 1000, 10,000 and 50,000 messages (bench/side_by_side.py): the seconds from
// the login's click to the first screen of the list with its counts, to the
// newest and the oldest message open, a delete (done once the server has
// answered and the list shows one fewer; apart, the row gone) and a refresh; the server's
// CPU per session (vqwebhost, against PHP-FPM and nginx together), Chromium's
// CPU per session, and vqwebhost's memory right after the logout. Prints the
// medians and each ratio. Skipped with a line saying so when Roundcube,
// PHP-FPM, nginx or Chromium is not installed.
//
// VQ_BENCH_SIZES (e.g. "1000,10000") picks sizes; VQ_BENCH_ROUNDS the
// rounds per size (3; one at 50,000 unless set); VQ_BENCH_TRACE (e.g.
// "10000") the sizes whose web mail session is also traced in Chromium
// (its login, the open of the newest, the delete and the refresh).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_mailbox.h"
#include "bench_web.h"
#include "host_process.h"
#include "platform/isolated_machine.h"
#include "platform/run_command.h"
#include "platform/wait_until.h"
#include "test_servers.h"

extern char** environ;

namespace {

constexpr char kRoundcube[] = "/usr/share/roundcube";
// Debian's public entry: its index.php sets the install path to /var/lib/roundcube.
constexpr char kPublic[] = "/var/lib/roundcube/public_html";
constexpr char kFpm[] = "/usr/sbin/php-fpm8.2";
constexpr char kPassword[] = "1357";

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return bool(out);
}

// What a command line writes, whatever its status.
std::string Command(const std::string& line) {
  std::string out;
  plat_test::RunCommand(line, &out);
  return out;
}

// CPU seconds of a process and its live descendants, from /proc/<pid>/stat.
double TreeCpu(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> cpu;
  const double tick = double(sysconf(_SC_CLK_TCK));
  DIR* proc = opendir("/proc");
  for (dirent* e; proc && (e = readdir(proc));) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    char* save = nullptr;
    for (char* t = strtok_r(&stat[close + 1], " ", &save); t; t = strtok_r(nullptr, " ", &save)) f.push_back(t);
    if (f.size() < 15) continue;
    const pid_t pid = std::atoi(e->d_name);
    // After the name: state, ppid, ... utime and stime the 12th and 13th.
    parent[pid] = std::atoi(f[1].c_str());
    cpu[pid] = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  }
  if (proc) closedir(proc);
  double total = 0;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    total += cpu[pid];
    for (const auto& [child, p] : parent)
      if (p == pid) todo.push_back(child);
  }
  return total;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Roundcube as Debian installs it, with a configuration, database, PHP-FPM
// pool and nginx of its own in `dir`, on a free loopback port.
class Roundcube {
 public:
  bool Start(const std::string& dir, int imapPort, std::string* error) {
    mkdir(dir.c_str(), 0700);
    for (const char* sub : {"/config", "/temp", "/logs", "/nginx"}) mkdir((dir + sub).c_str(), 0700);
    const std::string conf = dir + "/config/";
    std::remove((dir + "/roundcube.db").c_str());
    const bool written =
        Command("cp /etc/roundcube/defaults.inc.php /etc/roundcube/mimetypes.php '" + conf + "' && echo ok") ==
            "ok\n" &&
        Write(conf + "config.inc.php",
              "<?php\n$config = [];\n"
              "$config['db_dsnw'] = 'sqlite:///" +
                  dir +
                  "/roundcube.db?mode=0600';\n"
                  "$config['imap_host'] = ['127.0.0.1:" +
                  std::to_string(imapPort) +
                  "'];\n"
                  "$config['smtp_host'] = '';\n$config['des_key'] = 'side-by-side-bench-key!!';\n"
                  "$config['temp_dir'] = '" +
                  dir + "/temp/';\n$config['log_dir'] = '" + dir +
                  "/logs/';\n"
                  "$config['plugins'] = [];\n$config['skin'] = 'elastic';\n$config['enable_installer'] = false;\n"
                  // Deleted at once, as the web mail deletes; newest first.
                  "$config['trash_mbox'] = '';\n$config['flag_for_deletion'] = false;\n"
                  "$config['message_sort_col'] = '';\n$config['message_sort_order'] = 'DESC';\n") &&
        Command(
            "python3 -c \"import sqlite3,sys; sqlite3.connect(sys.argv[1]).executescript(open(sys.argv[2]).read())\" "
            "'" +
            dir + "/roundcube.db' '" + std::string(kRoundcube) + "/SQL/sqlite.initial.sql' && echo ok") == "ok\n" &&
        Write(dir + "/php-fpm.conf", "[global]\npid = " + dir + "/php-fpm.pid\nerror_log = " + dir +
                                         "/logs/php-fpm.log\ndaemonize = no\n"
                                         "[roundcube]\nuser = root\ngroup = root\nlisten = " +
                                         dir +
                                         "/php-fpm.sock\n"
                                         "pm = static\npm.max_children = 4\nclear_env = no\n");
    port_ = vqtest::FreePort();
    const bool nginxWritten =
        written && Write(dir + "/nginx.conf",
                         "user root;\nworker_processes 2;\ndaemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                             "/logs/nginx.log;\n"
                             "events { worker_connections 1024; }\n"
                             "http { include /etc/nginx/mime.types; access_log off; client_max_body_size 10m;\n"
                             "  client_body_temp_path " +
                             dir + "/nginx/body; fastcgi_temp_path " + dir +
                             "/nginx/fastcgi;\n"
                             "  proxy_temp_path " +
                             dir + "/nginx/proxy; uwsgi_temp_path " + dir +
                             "/nginx/uwsgi;\n"
                             "  scgi_temp_path " +
                             dir +
                             "/nginx/scgi;\n"
                             "  server { listen 127.0.0.1:" +
                             std::to_string(port_) + "; root " + kPublic +
                             "; index index.php;\n"
                             "    location ~ \\.php$ { include /etc/nginx/fastcgi_params;\n"
                             "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                             "      fastcgi_param ROUNDCUBE_CONFIG_DIR " +
                             dir + "/config;\n      fastcgi_param RCUBE_CONFIG_PATH " + conf +
                             ";\n"
                             "      fastcgi_pass unix:" +
                             dir + "/php-fpm.sock; } } }\n");
    if (!nginxWritten) {
      *error = "Roundcube's configuration could not be written in " + dir;
      return false;
    }
    // Debian's /etc/roundcube is read after RCUBE_CONFIG_PATH and would win
    // (its localhost:143); with ROUNDCUBE_CONFIG_DIR ours is the only one.
    setenv("ROUNDCUBE_CONFIG_DIR", (dir + "/config").c_str(), 1);
    setenv("RCUBE_CONFIG_PATH", conf.c_str(), 1);
    fpm_ = Spawn({kFpm, "-R", "-F", "-y", dir + "/php-fpm.conf"});
    nginx_ = Spawn({"/usr/sbin/nginx", "-p", dir + "/", "-e", dir + "/logs/nginx.log", "-c", dir + "/nginx.conf"});
    const bool up = fpm_ > 0 && nginx_ > 0 &&
                    plat_test::WaitUntil([&] { return LoginPage().find("rcmloginuser") != std::string::npos; });
    if (!up) *error = "Roundcube did not answer; see " + dir + "/logs";
    return up;
  }
  ~Roundcube() {
    Stop(nginx_);
    Stop(fpm_);
  }
  int port() const { return port_; }
  // The login page, whole (its answer is chunked: read to the close).
  std::string LoginPage() const {
    const int fd = vqtest::ConnectLoopback(port_, 30);
    if (fd < 0) return "";
    const std::string raw = "GET /?_task=login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string page;
    char chunk[65536];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) page.append(chunk, size_t(n));
    close(fd);
    return page;
  }
  double Cpu() const { return TreeCpu(fpm_) + TreeCpu(nginx_); }

 private:
  pid_t fpm_ = -1, nginx_ = -1;
  int port_ = 0;
};

// The sizes in a list such as "1000,10000".
std::vector<int> Sizes(const char* list) {
  std::vector<int> sizes;
  for (const char* p = list; p && *p; ++p)
    if (std::isdigit(static_cast<unsigned char>(*p)) && (p == list || !std::isdigit(static_cast<unsigned char>(p[-1]))))
      sizes.push_back(std::atoi(p));
  return sizes;
}

// The machine is shared: the load beside the figures.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One side's figures of one size, by name.
using Figures = std::map<std::string, std::vector<double>>;

// How long the driver waits for any one step (VQ_BENCH_STEP_SECONDS, 300).
std::string StepSeconds() {
  const char* set = std::getenv("VQ_BENCH_STEP_SECONDS");
  return set && std::atoi(set) > 0 ? std::to_string(std::atoi(set)) : "300";
}

// One session in Chromium; false with the driver's words on stderr.
bool Session(const std::string& side, const std::string& base, const std::string& user, int count,
             const std::string& out, Figures* figures) {
  const std::string text =
      Command("python3 '" SIDE_BY_SIDE_PY "' chromium " + side + " '" + base + "' " + user + " " + kPassword + " " +
              std::to_string(count) + " '" + out + "' " + StepSeconds() + " 2>&1");
  const size_t at = text.find("seconds {");
  if (at == std::string::npos) {
    std::fprintf(stderr, "%s, %d messages: %.600s\n", side.c_str(), count, text.c_str());
    return false;
  }
  const std::regex pair("\"([^\"]+)\": ([0-9.eE+-]+)");
  const std::string line = text.substr(at, text.find('\n', at) - at);
  for (std::sregex_iterator m(line.begin(), line.end(), pair), end; m != end; ++m)
    (*figures)[(*m)[1]].push_back(std::stod((*m)[2]));
  return true;
}

// The medians of each side with their ratios, the host's memory, the
// spread of each figure, the load and the traces.
void Print(const std::vector<int>& sizes, std::vector<Figures>& hostFigures, std::vector<Figures>& rcFigures,
           const std::string& load, const std::string& traces) {
  const char* steps[] = {"first screen",    "open newest", "open oldest", "delete one",
                         "delete row gone", "refresh",     "server cpu",  "chromium cpu"};
  const auto row = [&](const char* name, const auto& cell) {
    std::printf("%-15s", name);
    for (size_t k = 0; k < sizes.size(); ++k) std::printf(" | %s", cell(k).c_str());
    std::printf("\n");
  };
  const auto format = [](const char* pattern, auto... values) {
    char cell[64];
    std::snprintf(cell, sizeof cell, pattern, values...);
    return std::string(cell);
  };
  std::printf("web mail / Roundcube, headless Chromium from the login's click (medians; seconds):\n");
  row("step", [&](size_t k) { return format("%27d", sizes[k]); });
  for (const char* step : steps)
    row(step, [&](size_t k) {
      const double a = Median(hostFigures[k][step]), b = Median(rcFigures[k][step]);
      return format("%7.3f / %7.3f = %6.2f", a, b, b > 0 ? a / b : 0);
    });
  for (const char* memory : {"memory kept", "memory 30 s", "memory peak"})
    row(memory, [&](size_t k) { return format("%24.1f MB", Median(hostFigures[k][memory])); });
  std::printf("spread (lowest - highest), web mail ; Roundcube:\n");
  const auto spread = [&](const std::vector<double>& v) {
    return v.empty()
               ? std::string("-")
               : format("%.3f-%.3f", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  for (const char* step : steps)
    row(step, [&](size_t k) {
      return format("%27s", (spread(hostFigures[k][step]) + " ; " + spread(rcFigures[k][step])).c_str());
    });
  std::printf("rounds per size:");
  for (size_t k = 0; k < sizes.size(); ++k) std::printf(" %zu", hostFigures[k]["first screen"].size());
  std::printf("\nload average before / after: %s / %s\n", load.c_str(), LoadAverage().c_str());
  std::printf("%s", traces.c_str());
}

}  // namespace

int main() {
  for (const std::string& need : {std::string(kRoundcube) + "/index.php", std::string(kFpm),
                                  std::string("/usr/sbin/nginx"), std::string("/usr/bin/chromium")})
    if (!Exists(need)) {
      std::printf(
          "skipped: %s is not installed (Debian: roundcube roundcube-sqlite3 php8.2-fpm nginx-light "
          "chromium)\n",
          need.c_str());
      return 0;
    }
  std::vector<int> sizes = {1000, 10000, 50000};
  if (const char* only = std::getenv("VQ_BENCH_SIZES"); only && *only) sizes = Sizes(only);
  const std::vector<int> traced = Sizes(std::getenv("VQ_BENCH_TRACE"));
  const char* roundsSet = std::getenv("VQ_BENCH_ROUNDS");
  const int rounds = roundsSet && *roundsSet ? std::max(1, std::atoi(roundsSet)) : 3;

  const std::string load0 = LoadAverage();
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
  for (int s : sizes) dovecot.AddUser(std::to_string(s), kPassword);
  std::string error;
  if (!dovecot.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (int s : sizes)
    if (!bench_mailbox::Fill(dovecot.port(), std::to_string(s), kPassword, "Bench message", s)) {
      std::fprintf(stderr, "setting up: the %d-message mailbox was not filled\n", s);
      return 1;
    }
  if (!webhost_test::ConfigureSite(dovecot.port(), &error)) {
    std::fprintf(stderr, "setting up: %s\n", error.c_str());
    return 1;
  }
  bench_host::HostProcess host;
  if (!host.Start(machine, "127.0.0.1:" + std::to_string(dovecot.port()), "side-by-side")) {
    std::fprintf(stderr, "setting up: vqwebhost did not start\n");
    return 1;
  }
  mkdir(SIDE_BY_SIDE_DIR, 0700);
  Roundcube roundcube;
  if (!roundcube.Start(SIDE_BY_SIDE_DIR "/roundcube", dovecot.port(), &error)) {
    std::fprintf(stderr, "setting up: %s\n", error.c_str());
    host.Stop();
    return 1;
  }
  const std::string hostBase = "http://127.0.0.1:" + std::to_string(host.port);
  const std::string rcBase = "http://127.0.0.1:" + std::to_string(roundcube.port());
  const std::string out = SIDE_BY_SIDE_DIR "/chromium";

  std::vector<Figures> hostFigures(sizes.size()), rcFigures(sizes.size());
  bool ok = true;
  for (size_t k = 0; k < sizes.size() && ok; ++k) {
    const int n = sizes[k];
    const std::string user = std::to_string(n);
    const int sizeRounds = n >= 50000 && !(roundsSet && *roundsSet) ? 1 : rounds;
    // A round of each not counted first: the mailbox just filled is not yet
    // in the server's cache, nor Roundcube's database.
    for (int r = -1; r < sizeRounds && ok; ++r) {
      Figures scratch;
      Figures& h = r < 0 ? scratch : hostFigures[k];
      Figures& c = r < 0 ? scratch : rcFigures[k];
      const double rss0 = bench_host::ResidentMb(host.pid), hostCpu0 = TreeCpu(host.pid);
      bench_host::ResetPeak(host.pid);
      ok = Session("host", hostBase, user, n, out, &h);
      const auto loggedOut = std::chrono::steady_clock::now();
      h["server cpu"].push_back(TreeCpu(host.pid) - hostCpu0);
      h["memory kept"].push_back(bench_host::ResidentMb(host.pid) - rss0);
      h["memory peak"].push_back(bench_host::PeakMb(host.pid) - rss0);
      // Each session deletes one: the mailbox gets one back.
      ok = ok && bench_mailbox::Fill(dovecot.port(), user, kPassword, "Bench message", 1);
      const double rcCpu0 = roundcube.Cpu();
      ok = ok && Session("roundcube", rcBase, user, n, out, &c);
      c["server cpu"].push_back(roundcube.Cpu() - rcCpu0);
      ok = ok && bench_mailbox::Fill(dovecot.port(), user, kPassword, "Bench message", 1);
      // What the host gives back while it idles: 30 s after its logout.
      std::this_thread::sleep_until(loggedOut + std::chrono::seconds(30));
      h["memory 30 s"].push_back(bench_host::ResidentMb(host.pid) - rss0);
    }
  }
  // Chromium's trace of the web mail's steps, for the sizes VQ_BENCH_TRACE
  // names: when each page's bytes came, its parse ended and it first
  // painted, and the renderer's longest pieces of work.
  std::string traces;
  for (int n : sizes)
    if (ok && std::count(traced.begin(), traced.end(), n)) {
      const std::string text =
          Command("python3 '" SIDE_BY_SIDE_PY "' chromium trace '" + hostBase + "' " + std::to_string(n) + " " +
                  kPassword + " " + std::to_string(n) + " '" + out + "' " + StepSeconds() + " 2>&1");
      traces +=
          std::to_string(n) + " messages, Chromium's trace, seconds from each step's click, one line a step:\n" + text;
    }
  host.Stop();
  if (!ok) return 1;

  Print(sizes, hostFigures, rcFigures, load0, traces);
  return 0;
}

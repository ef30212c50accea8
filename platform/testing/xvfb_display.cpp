/*
 * Starts a private X server and drives its windows mostly by running command-line tools. The
 * constructor learns the display number through a pipe and then exports it in DISPLAY, which the
 * tools inherit through RunTool and which RequestClose reads when it connects directly. The window
 * helpers therefore need a working display first. They take window ids such as WaitForWindow
 * returns, and those that wait build on WaitUntil, polling again when a tool fails.
 */
#include "platform/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/wait_until.h"

extern char** environ;

namespace plat_test {
namespace {

std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current folder, by shell convention.
    const std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return std::string();
}

}  // namespace

bool HaveTool(const std::string& name) { return !FindTool(name).empty(); }

XvfbDisplay::XvfbDisplay() {
  const std::string xvfb = FindTool("Xvfb");
  if (xvfb.empty()) {
    why_ = "Xvfb is not installed";
    return;
  }
  int ready[2];
  // Close-on-exec keeps both ends out of other programs the test process starts, where a stray
  // write end would hide the end of the stream.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    why_ = "no pipe";
    return;
  }
  // Xvfb picks a free display number itself and writes it once it serves.
  const pid_t pid = fork();
  if (pid == 0) {
    // This setting survives execl, so the kernel ends Xvfb when the thread that forked it ends,
    // even after a crash that runs no destructor.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // F_DUPFD gives a copy without close-on-exec, which Xvfb can still write to after execl.
    // Asking for 10 or higher keeps it clear of descriptors 0 to 2, replaced below.
    const int fd = fcntl(ready[1], F_DUPFD, 10);
    const std::string fdText = std::to_string(fd);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execl(xvfb.c_str(), "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
          "-noreset", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and read could not report the end of
  // the stream if Xvfb died early.
  close(ready[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number may arrive in pieces, so reading goes on until its newline: "99\n" becomes the name
  // ":99". A failed fork skips the loop.
  while (pid > 0 && number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    // A timeout or an interrupting signal comes back here, and the remaining time is worked out
    // afresh.
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buf[32];
    const ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
  }
  close(ready[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (pid <= 0 || number.empty()) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left.
      waitpid(pid, nullptr, 0);
    }
    why_ = "Xvfb did not start";
    return;
  }
  // Set only on success: ok() and the destructor both take a positive pid_ as a running server.
  pid_ = pid;
  name_ = ":" + number;
  display_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
  platform_ = std::make_unique<ScopedEnv>("QT_QPA_PLATFORM", "xcb");
}

const XvfbDisplay& XvfbDisplay::Shared() {
  // Never deleted, so the destructor does not run for it; the parent-death signal ends this
  // server.
  static XvfbDisplay* display = new XvfbDisplay;
  return *display;
}

XvfbDisplay::~XvfbDisplay() {
  platform_.reset();
  display_.reset();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // WNOHANG lets the wait have a deadline. A server that ignores SIGTERM for that long is killed
    // and reaped.
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

bool RunTool(const std::vector<std::string>& argv, std::string* out, int timeoutMs) {
  if (argv.empty()) return false;
  const std::string tool = FindTool(argv[0]);
  if (tool.empty()) return false;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return false;
  // Spawned, not forked: a fork copies the page tables of a sanitized test
  // process, which made every poll of the display cost a good part of a
  // second of system time.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so the tool keeps it while the
  // original ends close. Standard error stays that of the test.
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  std::vector<char*> args;
  // posix_spawn wants non-const pointers but does not write through them; the strings belong to
  // argv, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(output[0]);
    close(output[1]);
    return false;
  }
  close(output[1]);
  std::string text;
  int status = -1;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{output[0], POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(output[0], buf, sizeof buf);
    if (n <= 0) break;  // the tool closed its output: it is ending
    text.append(buf, size_t(n));
  }
  close(output[0]);
  // Closing its output does not mean the tool has exited. It gets the rest of the timeout, but at
  // least 100 ms: with 19700 ms left it may use them all, and with the deadline already past it
  // still has 100 to be reaped.
  ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                    std::chrono::milliseconds(std::max<long long>(
                        100, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count())));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Filled even when the tool failed or was killed, with whatever was read until then.
  if (out) *out = text;
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint64_t WaitForWindow(const std::string& name) {
  uint64_t found = 0;
  WaitUntil([&] {
    std::string out;
    // xdotool matches the name as a regular expression, and the anchors rule out longer titles
    // that merely contain it.
    if (!RunTool({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, &out)) return false;
    // Of several matches, printed one to a line, this takes the first.
    found = std::strtoull(out.c_str(), nullptr, 10);
    return found != 0;
  });
  return found;
}

bool WindowMapped(uint64_t window) {
  std::string out;
  // xwininfo fails for a destroyed window, so gone and unmapped give the same answer, which
  // ActUntilGone relies on.
  if (!RunTool({"xwininfo", "-id", std::to_string(window)}, &out)) return false;
  return out.find("Map State: IsViewable") != std::string::npos;
}

bool GetWindowGeometry(uint64_t window, WindowGeometry* g) {
  std::string out;
  if (!RunTool({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, &out)) return false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // A line such as "WIDTH=640" splits into the key WIDTH and the value 640. Keys that do not
    // appear leave their field in *g unchanged.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g->x = value;
    if (key == "Y") g->y = value;
    if (key == "WIDTH") g->width = value;
    if (key == "HEIGHT") g->height = value;
  }
  return true;
}

bool ClickAt(uint64_t window, int x, int y, const std::vector<std::string>& modifiers) {
  const std::string id = std::to_string(window);
  for (const std::string& m : modifiers)
    if (!RunTool({"xdotool", "keydown", m})) return false;
  const bool ok = RunTool({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"});
  // Released even when the click failed, so no modifier stays held for later input.
  for (const std::string& m : modifiers) RunTool({"xdotool", "keyup", m});
  return ok;
}

bool RequestClose(uint64_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    // A connection in error still has to be disconnected to free it.
    if (c) xcb_disconnect(c);
    return false;
  }
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
  };
  xcb_client_message_event_t e;
  // Clears the data words not set below, since the whole event is sent to the server.
  std::memset(&e, 0, sizeof e);
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = xcb_window_t(window);
  e.type = atom("WM_PROTOCOLS");
  e.data.data32[0] = atom("WM_DELETE_WINDOW");
  e.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(c, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  // A round trip: the server has handled the request before we go.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const bool ok = !xcb_connection_has_error(c);
  xcb_disconnect(c);
  return ok;
}

bool ActUntilGone(uint64_t window, const std::function<void()>& act) {
  return WaitUntil([&] {
    if (!WindowMapped(window)) return true;
    RunTool({"xdotool", "windowfocus", "--sync", std::to_string(window)});
    act();
    // Each try gives the window two seconds to go before focusing and acting again, inside the
    // longer default deadline of the outer wait.
    return WaitUntil([&] { return !WindowMapped(window); }, std::chrono::seconds(2));
  });
}

void RequestCloseAll() {
  std::string out;
  // The pattern "." matches any name of at least one character. If the search fails, the output is
  // empty and the loop does nothing.
  RunTool({"xdotool", "search", "--onlyvisible", "--name", "."}, &out);
  std::istringstream ids(out);
  for (uint64_t w; ids >> w;) RequestClose(w);
}

}  // namespace plat_test

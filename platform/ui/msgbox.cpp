/*
 * Shows message boxes through one service shared by the process, which can be replaced.
 * ShowMessageBox shortens the text and passes the call to that service; when none is installed, a
 * console one is made on first use. The console box prints to stderr, reads the answer from stdin,
 * and takes the default button whenever no answer can be had.
 */
#include "platform/msgbox.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "platform/text.h"

namespace plat {
namespace {

std::mutex g_mutex;
// Both callers hold g_mutex while they use the returned reference.
std::shared_ptr<MessageBoxService>& Installed() {
  static std::shared_ptr<MessageBoxService> s;
  return s;
}

const char* ButtonName(int id) {
  switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    case IDTRYAGAIN: return "Try Again";
    case IDCONTINUE: return "Continue";
    default: return "?";
  }
}

// Changes ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameWord(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

// Installing null is allowed: the next GetMessageBoxService then makes a fresh console box.
std::shared_ptr<MessageBoxService> SetMessageBoxService(std::shared_ptr<MessageBoxService> service) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::shared_ptr<MessageBoxService> old = Installed();
  Installed() = std::move(service);
  return old;
}

// The caller gets its own shared reference, so a service replaced while its box is open lives
// until Show returns.
std::shared_ptr<MessageBoxService> GetMessageBoxService() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!Installed()) Installed() = std::make_shared<ConsoleMessageBox>();
  return Installed();
}

int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style,
                   WindowHandle owner) {
  // Called without the lock held: a box blocks, and others may show theirs.
  return GetMessageBoxService()->Show(CutForDisplay(text), caption, style, owner);
}

// The order counts: it is the order of display, the default button is picked by index, and a
// one-letter answer goes to the first match.
std::vector<int> MessageBoxButtons(unsigned style) {
  switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default: return {IDOK};
  }
}

// The default-button bits, shifted down by 8, are an index: MB_YESNOCANCEL with MB_DEFBUTTON2
// gives 1, so IDNO. An index past the last button falls back to the first.
int MessageBoxDefaultButton(unsigned style) {
  std::vector<int> buttons = MessageBoxButtons(style);
  size_t index = (style & MB_DEFMASK) >> 8;
  return index < buttons.size() ? buttons[index] : buttons[0];
}

int ConsoleMessageBox::Show(const std::string& text, const std::string& caption, unsigned style,
                            WindowHandle) {
  static std::mutex console;  // one box at a time on the terminal
  std::lock_guard<std::mutex> lock(console);
  std::vector<int> buttons = MessageBoxButtons(style);
  int def = MessageBoxDefaultButton(style);
  std::string choices;
  for (int b : buttons) {
    if (!choices.empty()) choices += " / ";
    choices += b == def ? std::string("[") + ButtonName(b) + "]" : ButtonName(b);
  }
  fprintf(stderr, "\n== %s ==\n%s\n(%s)\n", caption.c_str(), text.c_str(), choices.c_str());
  if (!interactive_ || !isatty(STDIN_FILENO)) {
    // Nobody reads an answer here: the box must not wait for one.
    fprintf(stderr, "(nobody can answer here: %s is taken)\n", ButtonName(def));
    return def;
  }
  for (;;) {
    fprintf(stderr, "> ");
    fflush(stderr);
    char line[128];
    // End of input or a read error takes the default; asking again would loop without end.
    if (!fgets(line, sizeof line, stdin)) return def;
    std::string answer = line;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' '))
      answer.pop_back();
    if (answer.empty()) return def;
    // A whole word or a first letter will do, in either case. With Cancel, Try Again and Continue,
    // "c" picks Cancel because it comes first, and Continue needs the full word. An answer that
    // fits no button brings the prompt back.
    for (int b : buttons)
      if (SameWord(answer, ButtonName(b)) ||
          (answer.size() == 1 && Lower(answer[0]) == Lower(ButtonName(b)[0])))
        return b;
  }
}

}  // namespace plat

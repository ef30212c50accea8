/*
 * Reads keyboard shortcuts from a text resource and turns key messages into commands.
 * LoadAcceleratorTable picks the file by the module's language, has ParseAcceleratorTables check
 * all of it, and returns a copy of one table. TranslateAccelerator then matches each key press
 * against such a table, using modifier states it gathers per thread from the messages themselves.
 * It must therefore see key releases as well as presses, or a modifier would still count as held.
 */
#include "platform/accelerators.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "platform/filestore.h"
#include "platform/winconst.h"

namespace plat {

namespace {

bool ParseKey(const std::string& word, unsigned* key) {
  // A single letter or digit names the key itself: "s" gives 83, the code of 'S', and "5" gives
  // 53, not 5. Codes below 10 need another form, such as 0x05.
  if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0]))) {
    *key = unsigned(std::toupper(static_cast<unsigned char>(word[0])));
    return true;
  }
  char* end = nullptr;
  // Base 0 accepts decimal, hexadecimal and octal, so "0x70" gives 112 and "010" gives 8.
  const unsigned long v = std::strtoul(word.c_str(), &end, 0);
  if (word.empty() || *end || v == 0 || v > 0xFE) return false;
  *key = unsigned(v);
  return true;
}

struct Modifiers {
  bool ctrl = false, shift = false, alt = false;
};
// Shared by all windows and tables on a thread, and separate between threads.
thread_local Modifiers t_modifiers;

}  // namespace

bool ParseAcceleratorTables(const std::string& content, const std::string& where,
                            std::map<unsigned, AcceleratorTable>* tables, std::string* error) {
  tables->clear();
  std::istringstream lines(content);
  std::optional<AcceleratorTable> open;
  int lineNo = 0;
  // Clears the result as well, so one bad line rejects the whole file and the caller never gets
  // half of it.
  auto fail = [&](const std::string& why) {
    if (error) *error = where + ":" + std::to_string(lineNo) + ": " + why;
    tables->clear();
    return false;
  };
  for (std::string line; std::getline(lines, line);) {
    ++lineNo;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (w[0] == "table") {
      char* end = nullptr;
      const unsigned long id = w.size() == 2 ? std::strtoul(w[1].c_str(), &end, 10) : 0;
      // The word count is tested before *end because end is still null when there was no number to
      // parse. A table inside an open one is refused too.
      if (open || w.size() != 2 || *end || id == 0 || id > 65535) return fail("expected: table <number>");
      if (tables->count(unsigned(id))) return fail("table " + w[1] + " given twice");
      open = AcceleratorTable{unsigned(id), {}};
      continue;
    }
    if (w[0] == "end") {
      // A table enters the map only here, once it is complete.
      if (!open || w.size() != 1) return fail("\"end\" without a table");
      (*tables)[open->id] = *open;
      open.reset();
      continue;
    }
    if (!open) return fail("key outside a table");
    // "S 101 ctrl" becomes key 83, command 101, with ctrl set and the other modifiers off.
    Accelerator a;
    char* end = nullptr;
    const unsigned long command = w.size() >= 2 ? std::strtoul(w[1].c_str(), &end, 10) : 0;
    if (w.size() < 2 || !ParseKey(w[0], &a.key) || *end || command == 0 || command > 65535)
      return fail("expected: <key> <command> [ctrl] [shift] [alt]");
    a.command = int(command);
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "ctrl") a.ctrl = true;
      else if (w[i] == "shift") a.shift = true;
      else if (w[i] == "alt") a.alt = true;
      else return fail("unknown modifier " + w[i]);
    }
    open->keys.push_back(a);
  }
  if (open) return fail("table " + std::to_string(open->id) + " has no \"end\"");
  return true;
}

std::optional<AcceleratorTable> LoadAcceleratorTable(const ResourceModule& module, unsigned id,
                                                     std::string* error) {
  if (!module) {
    if (error) *error = "no resource library";
    return std::nullopt;
  }
  // A module without a language reads default.accelerators.
  const std::string file = module.Folder() + "/" +
                           (module.Language().empty() ? "default" : module.Language()) + ".accelerators";
  std::string content;
  if (ReadWholeFile(file, &content) != ReadResult::kOk) {
    if (error) *error = "accelerators cannot be read: " + file;
    return std::nullopt;
  }
  std::map<unsigned, AcceleratorTable> tables;
  if (!ParseAcceleratorTables(content, file, &tables, error)) return std::nullopt;
  auto it = tables.find(id);
  if (it == tables.end()) {
    if (error) *error = "no accelerator table " + std::to_string(id) + " in " + file;
    return std::nullopt;
  }
  return it->second;
}

bool TranslateAccelerator(WindowHandle window, const AcceleratorTable& table, const Message& m) {
  if (m.message != WM_KEYDOWN && m.message != WM_KEYUP) return false;
  const bool down = m.message == WM_KEYDOWN;
  const unsigned key = unsigned(m.wParam);
  if (key == VK_CONTROL) t_modifiers.ctrl = down;
  if (key == VK_SHIFT) t_modifiers.shift = down;
  if (key == VK_MENU) t_modifiers.alt = down;
  // Releases only update the modifiers; commands come from presses.
  if (!down) return false;
  for (const Accelerator& a : table.keys) {
    // Modifiers must match exactly, so Ctrl+Shift+S does not trigger an entry for Ctrl+S. The
    // first matching entry wins.
    if (a.key == key && a.ctrl == t_modifiers.ctrl && a.shift == t_modifiers.shift &&
        a.alt == t_modifiers.alt) {
      // The low word carries the command and a high word of 1 marks it as coming from an
      // accelerator: command 101 is sent as 0x10065.
      SendMessage(window, WM_COMMAND, uintptr_t(unsigned(a.command) & 0xFFFF) | (uintptr_t(1) << 16), 0);
      return true;
    }
  }
  return false;
}

}  // namespace plat

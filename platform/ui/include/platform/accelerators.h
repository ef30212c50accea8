// Keyboard accelerators: tables of keys that become commands, kept in the
// language library beside the dialog layouts, in <library folder>/
// <language>.accelerators:
//   # comment
//   table <number>
//   <key> <command> [ctrl] [shift] [alt]
//   end
// A key is one letter or digit, or a virtual-key number (decimal or 0x..).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/uiqueue.h"

namespace plat {

struct Accelerator {
  unsigned key = 0;  // virtual-key code
  bool ctrl = false, shift = false, alt = false;
  int command = 0;
};

struct AcceleratorTable {
  unsigned id = 0;
  std::vector<Accelerator> keys;
};

bool ParseAcceleratorTables(const std::string& content, const std::string& where,
                            std::map<unsigned, AcceleratorTable>* tables, std::string* error);
// Table `id` of the module's language; nothing when it is missing or the
// file is damaged (*error says why).
std::optional<AcceleratorTable> LoadAcceleratorTable(const ResourceModule& module, unsigned id,
                                                     std::string* error = nullptr);

// A key press that the table names becomes WM_COMMAND (the command, code 1)
// sent to `window`; true then. Control, Shift and Alt are followed from the
// key messages of the calling thread that pass through here.
bool TranslateAccelerator(WindowHandle window, const AcceleratorTable& table, const Message& m);

}  // namespace plat

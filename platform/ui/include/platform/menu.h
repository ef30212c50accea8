// Menus: items with a command id, a text and a state (MF_CHECKED,
// MF_GRAYED, MF_DISABLED), separators and sub-menus. An item is found by
// command (MF_BYCOMMAND, sub-menus searched too) or by position
// (MF_BYPOSITION).
//
// Before a popup is shown its owner runs the update pass (UpdateMenuUi): for
// each item the owner's handler may enable, check or rename it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/winconst.h"

namespace plat {

class Menu {
 public:
  // What state queries answer for a missing item.
  static constexpr unsigned kNoItem = 0xFFFFFFFFu;
  // The id of an item that opens a sub-menu.
  static constexpr unsigned kPopupId = 0xFFFFFFFFu;

  bool AppendItem(unsigned flags, unsigned id, const std::string& text);
  bool AppendSeparator() { return AppendItem(MF_SEPARATOR, 0, std::string()); }
  // A new, empty sub-menu at the end; owned by this menu.
  Menu* AppendPopup(const std::string& text, unsigned flags = 0);
  // Before the item at `position` (past the end appends).
  bool InsertItem(unsigned position, unsigned flags, unsigned id, const std::string& text);
  bool RemoveItem(unsigned idOrPosition, unsigned flags);

  unsigned GetItemCount() const { return unsigned(items_.size()); }
  // 0 for a separator, kPopupId for a sub-menu, kNoItem past the end.
  unsigned GetItemId(unsigned position) const;
  std::string GetItemText(unsigned idOrPosition, unsigned flags) const;
  bool SetItemText(unsigned idOrPosition, unsigned flags, const std::string& text);
  Menu* GetSubMenu(unsigned position) const;
  // MF_* state bits (MF_POPUP, MF_SEPARATOR among them); kNoItem when missing.
  unsigned GetItemState(unsigned idOrPosition, unsigned flags) const;
  // `flags`: MF_BYCOMMAND or MF_BYPOSITION with MF_ENABLED, MF_GRAYED or
  // MF_DISABLED (MF_CHECKED or MF_UNCHECKED). Both answer the previous
  // enable (check) bits, kNoItem when the item is missing.
  unsigned EnableItem(unsigned idOrPosition, unsigned flags);
  unsigned CheckItem(unsigned idOrPosition, unsigned flags);
  bool IsEnabled(unsigned idOrPosition, unsigned flags) const {
    const unsigned s = GetItemState(idOrPosition, flags);
    return s != kNoItem && !(s & (MF_GRAYED | MF_DISABLED));
  }

 private:
  struct Item {
    unsigned id = 0;
    std::string text;
    unsigned state = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR, MF_POPUP
    std::unique_ptr<Menu> sub;
  };
  // The menu and index of an item, searching sub-menus for a command.
  bool Locate(unsigned idOrPosition, unsigned flags, Menu** menu, size_t* index) const;

  std::vector<Item> items_;
};

// One item being updated (the framework's command-UI object).
class CommandUi {
 public:
  CommandUi(Menu& menu, unsigned index, unsigned id) : menu_(menu), index_(index), id_(id) {}
  unsigned id() const { return id_; }
  unsigned index() const { return index_; }
  Menu& menu() const { return menu_; }
  void Enable(bool on = true);
  void SetCheck(int state = 1);
  void SetText(const std::string& text);

 private:
  Menu& menu_;
  unsigned index_, id_;
};

// Runs `handler` for each item of `popup` before it is shown. Separators are
// skipped; an item that opens a sub-menu is updated through the command of
// the sub-menu's first item; the handler answers false when it has nothing
// for a command, which is then disabled when `autoMenuEnable` is set and the
// id is below SC_SIZE. A handler that removes items does not make the pass
// skip or repeat one.
void UpdateMenuUi(Menu& popup, const std::function<bool(CommandUi&)>& handler, bool autoMenuEnable);

}  // namespace plat

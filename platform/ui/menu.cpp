/*
 * Keeps a menu as a tree of item lists, each sub-menu owned by the item that opens it. Edits that
 * name an item go through Locate, which answers both the menu that really holds the item and its
 * index there, so the callers change that menu and not the one they were called on. CommandUi
 * makes the same edits to one item by position. UpdateMenuUi walks a popup and hands a CommandUi
 * for each command to a handler, which may also remove items during the walk.
 */
#include "platform/menu.h"

namespace plat {
namespace {
// EnableItem replaces these two bits as a pair, so neither is left over from an earlier state.
constexpr unsigned kEnableBits = MF_GRAYED | MF_DISABLED;
// The flags an item stores. Others, such as MF_BYPOSITION, only say how to find an item and are
// masked off.
constexpr unsigned kKeptBits = MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP;
}  // namespace

// MF_POPUP is stripped because InsertItem refuses it; the item is then added as a plain one.
bool Menu::AppendItem(unsigned flags, unsigned id, const std::string& text) {
  return InsertItem(GetItemCount(), flags & ~MF_POPUP, id, text);
}

// The returned menu lives on the heap and is owned by its item, so the pointer survives growth of
// the list but not removal of the item.
Menu* Menu::AppendPopup(const std::string& text, unsigned flags) {
  Item item;
  item.id = kPopupId;
  item.text = text;
  item.state = (flags & kKeptBits) | MF_POPUP;
  item.sub = std::make_unique<Menu>();
  items_.push_back(std::move(item));
  return items_.back().sub.get();
}

bool Menu::InsertItem(unsigned position, unsigned flags, unsigned id, const std::string& text) {
  if (flags & MF_POPUP) return false;  // sub-menus come from AppendPopup
  Item item;
  item.state = flags & kKeptBits;
  if (!(flags & MF_SEPARATOR)) {
    item.id = id;
    item.text = text;
  }
  // A position past the end appends: with 3 items, position 10 inserts at 3.
  const size_t at = position > items_.size() ? items_.size() : position;
  items_.insert(items_.begin() + at, std::move(item));
  return true;
}

// By position, only this menu is looked at. By id the search goes depth first and the first match
// wins: in {10, popup {20, 30}, 40}, id 30 answers the popup's menu with index 1. On false the
// outputs are not set.
bool Menu::Locate(unsigned idOrPosition, unsigned flags, Menu** menu, size_t* index) const {
  Menu* self = const_cast<Menu*>(this);
  if (flags & MF_BYPOSITION) {
    if (idOrPosition >= items_.size()) return false;
    *menu = self;
    *index = idOrPosition;
    return true;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    // An item with a sub-menu is searched but never matched itself, so it can be reached by
    // position only.
    if (it.sub) {
      if (it.sub->Locate(idOrPosition, flags, menu, index)) return true;
    } else if (!(it.state & MF_SEPARATOR) && it.id == idOrPosition) {
      *menu = self;
      *index = i;
      return true;
    }
  }
  return false;
}

bool Menu::RemoveItem(unsigned idOrPosition, unsigned flags) {
  Menu* m;
  size_t i;
  if (!Locate(idOrPosition, flags, &m, &i)) return false;
  m->items_.erase(m->items_.begin() + i);
  return true;
}

// UpdateMenuUi tells separators (0) and sub-menus (kPopupId) apart by these answers.
unsigned Menu::GetItemId(unsigned position) const {
  if (position >= items_.size()) return kNoItem;
  const Item& it = items_[position];
  if (it.sub) return kPopupId;
  return (it.state & MF_SEPARATOR) ? 0 : it.id;
}

std::string Menu::GetItemText(unsigned idOrPosition, unsigned flags) const {
  Menu* m;
  size_t i;
  return Locate(idOrPosition, flags, &m, &i) ? m->items_[i].text : std::string();
}

bool Menu::SetItemText(unsigned idOrPosition, unsigned flags, const std::string& text) {
  Menu* m;
  size_t i;
  if (!Locate(idOrPosition, flags, &m, &i)) return false;
  m->items_[i].text = text;
  return true;
}

Menu* Menu::GetSubMenu(unsigned position) const {
  return position < items_.size() ? items_[position].sub.get() : nullptr;
}

unsigned Menu::GetItemState(unsigned idOrPosition, unsigned flags) const {
  Menu* m;
  size_t i;
  return Locate(idOrPosition, flags, &m, &i) ? m->items_[i].state : kNoItem;
}

// Answers the enable bits as they were, where 0 means the item was enabled; kNoItem means it was
// not found.
unsigned Menu::EnableItem(unsigned idOrPosition, unsigned flags) {
  Menu* m;
  size_t i;
  if (!Locate(idOrPosition, flags, &m, &i)) return kNoItem;
  unsigned& state = m->items_[i].state;
  const unsigned old = state & kEnableBits;
  state = (state & ~kEnableBits) | (flags & kEnableBits);
  return old;
}

unsigned Menu::CheckItem(unsigned idOrPosition, unsigned flags) {
  Menu* m;
  size_t i;
  if (!Locate(idOrPosition, flags, &m, &i)) return kNoItem;
  unsigned& state = m->items_[i].state;
  const unsigned old = state & MF_CHECKED;
  state = (state & ~MF_CHECKED) | (flags & MF_CHECKED);
  return old;
}

void CommandUi::Enable(bool on) {
  menu_.EnableItem(index_, MF_BYPOSITION | (on ? MF_ENABLED : MF_GRAYED | MF_DISABLED));
}

void CommandUi::SetCheck(int state) {
  menu_.CheckItem(index_, MF_BYPOSITION | (state ? MF_CHECKED : MF_UNCHECKED));
}

void CommandUi::SetText(const std::string& text) { menu_.SetItemText(index_, MF_BYPOSITION, text); }

void UpdateMenuUi(Menu& popup, const std::function<bool(CommandUi&)>& handler, bool autoMenuEnable) {
  unsigned count = popup.GetItemCount();
  unsigned index = 0;
  while (index < count) {
    unsigned id = popup.GetItemId(index);
    if (id == 0) {  // a separator
      ++index;
      continue;
    }
    if (id == Menu::kPopupId) {
      // A sub-menu follows the command of its first item.
      Menu* sub = popup.GetSubMenu(index);
      // The id comes from the sub-menu, but the CommandUi below still points at the item in this
      // popup, so disabling it greys the whole sub-menu. A sub-menu that is empty, or starts with
      // a separator or another sub-menu, is left alone.
      id = sub && sub->GetItemCount() ? sub->GetItemId(0) : 0;
      if (id == 0 || id == Menu::kPopupId) {
        ++index;
        continue;
      }
    }
    CommandUi ui(popup, index, id);
    const bool handled = handler && handler(ui);
    // Ids from SC_SIZE up are system commands and keep their state when nobody handles them.
    if (!handled && autoMenuEnable && id < SC_SIZE) ui.Enable(false);
    const unsigned now = popup.GetItemCount();
    // Items the handler removed (itself, or others): the walk goes on after
    // what is left of this command, so nothing is skipped or run twice.
    const unsigned removed = now < count ? count - now : 0;
    // With 5 items and the one at index 2 removing itself, removed is 1 and index stays 2, where
    // the next item has moved. The comparison keeps the unsigned index from wrapping below 0.
    index = index + 1 > removed ? index + 1 - removed : 0;
    if (removed)
      while (index < now && popup.GetItemId(index) == id) ++index;
    count = now;
  }
}

}  // namespace plat

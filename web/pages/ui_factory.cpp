/*
 * Turns kind numbers into page views and items, and makes the publisher, through two small
 * templates that answer null instead of throwing. Views and the publisher come from the heap. An
 * item comes from the heap too, unless it is made for a list: then it is placed in the arena
 * inside that list. A number that no case names gives the plain base class, so null means that the
 * object could not be made, not that its kind is unknown.
 */
#include "ui_factory_impl.h"

#include <new>

#include "publisher_impl.h"

namespace {
// No exception leaves the library: a failed allocation answers null.
template <class T, class... Args>
T* Make(Args... args) noexcept {
  try {
    return new T(args...);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

std::string CUIFactoryImpl::Ping() { return "pong from CUIFactory"; }

CPublisher* CUIFactoryImpl::CreatePublisher(IResponse* response, int noRenderer) {
  return Make<CPublisherImpl>(response, noRenderer);
}

CUIView* CUIFactoryImpl::CreateView(int kind) {
  switch (kind) {
    case ui_kind::kAddressListView: return Make<CAddressListView>();
    case ui_kind::kOpenMsgView: return Make<COpenMsgView>();
    case ui_kind::kLoginView: return Make<CLoginView>();
    case ui_kind::kTableListView: return Make<CTableListView>();
    case ui_kind::kRawDataView: return Make<CRawDataView>(0);
    case ui_kind::kButtonBarView: return Make<CButtonBarView>();
    case ui_kind::kNavBarView: return Make<CNavBarView>();
    case ui_kind::kMessageView: return Make<CMessageView>();
    case ui_kind::kTextView: return Make<CTextView>();
    case ui_kind::kNewMailView: return Make<CNewMailView>();
    case ui_kind::kTopBarView: return Make<CTopBarView>();
    case ui_kind::kFaxInfoView: return Make<CFaxInfoView>();
    // The derived views set their own kind and colours; the base has to be told. The view carries
    // kView, not the number that was asked for.
    default: return Make<CUIView>(ui_kind::kView, std::string("#FFFFFF"), std::string("##"));
  }
}

namespace {
// An item of its kind, in the arena when one is given, from the heap when not.
template <class T, class... Args>
T* MakeItem(ui_detail::ItemArena* arena, Args... args) noexcept {
  try {
    return arena != nullptr ? new (*arena) T(args...) : new T(args...);
  } catch (...) {
    return nullptr;
  }
}

CUIItem* ItemOfKind(int kind, ui_detail::ItemArena* arena) {
  switch (kind) {
    case ui_kind::kTextItem: return MakeItem<CTextItem>(arena);
    case ui_kind::kLinkItem: return MakeItem<CLinkItem>(arena);
    case ui_kind::kButtonItem: return MakeItem<CButtonItem>(arena, static_cast<unsigned char>(0));
    case ui_kind::kTableCellText: return MakeItem<CTableCellText>(arena);
    case ui_kind::kTableCellDate: return MakeItem<CTableCellDate>(arena);
    case ui_kind::kTableCellImage: return MakeItem<CTableCellImage>(arena);
    case ui_kind::kTableCellReference: return MakeItem<CTableCellReference>(arena);
    case ui_kind::kTableCellTable: return MakeItem<CTableCellTable>(arena);
    // The arena goes in twice: the first places the row itself, the second reaches the allocator
    // of the row's cells. With no arena both are null.
    case ui_kind::kTableRow: return MakeItem<CTableRow>(arena, arena);
    default: return MakeItem<CUIItem>(arena);
  }
}
}  // namespace

CUIItem* CUIFactoryImpl::CreateItem(int kind) { return ItemOfKind(kind, nullptr); }

CUIItem* CUIFactoryImpl::CreateListItem(CTableListView* list, int kind) {
  // The arena is a member of the list, so its address may be formed only for a list that exists. A
  // null list gives a heap item, as CreateItem does.
  return ItemOfKind(kind, list != nullptr ? &list->arena : nullptr);
}

// Each call makes a new factory.
extern "C" __attribute__((visibility("default"))) CUIFactory* GetUIFactory() {
  return Make<CUIFactoryImpl>();
}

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
    default: return Make<CUIView>(ui_kind::kView, std::string("#FFFFFF"), std::string("##"));
  }
}

CUIItem* CUIFactoryImpl::CreateItem(int kind) {
  switch (kind) {
    case ui_kind::kTextItem: return Make<CTextItem>();
    case ui_kind::kLinkItem: return Make<CLinkItem>();
    case ui_kind::kButtonItem: return Make<CButtonItem>(static_cast<unsigned char>(0));
    case ui_kind::kTableCellText: return Make<CTableCellText>();
    case ui_kind::kTableCellDate: return Make<CTableCellDate>();
    case ui_kind::kTableCellImage: return Make<CTableCellImage>();
    case ui_kind::kTableCellReference: return Make<CTableCellReference>();
    case ui_kind::kTableCellTable: return Make<CTableCellTable>();
    case ui_kind::kTableRow: return Make<CTableRow>();
    default: return Make<CUIItem>();
  }
}

namespace {
template <class T, class... Args>
T* MakeIn(ui_detail::ItemArena& arena, Args... args) noexcept {
  try {
    return new (arena) T(args...);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

CUIItem* CUIFactoryImpl::CreateListItem(CTableListView* list, int kind) {
  if (list == nullptr) return CreateItem(kind);
  ui_detail::ItemArena& arena = list->arena;
  switch (kind) {
    case ui_kind::kTextItem: return MakeIn<CTextItem>(arena);
    case ui_kind::kLinkItem: return MakeIn<CLinkItem>(arena);
    case ui_kind::kButtonItem: return MakeIn<CButtonItem>(arena, static_cast<unsigned char>(0));
    case ui_kind::kTableCellText: return MakeIn<CTableCellText>(arena);
    case ui_kind::kTableCellDate: return MakeIn<CTableCellDate>(arena);
    case ui_kind::kTableCellImage: return MakeIn<CTableCellImage>(arena);
    case ui_kind::kTableCellReference: return MakeIn<CTableCellReference>(arena);
    case ui_kind::kTableCellTable: return MakeIn<CTableCellTable>(arena);
    case ui_kind::kTableRow: return MakeIn<CTableRow>(arena, &arena);
    default: return MakeIn<CUIItem>(arena);
  }
}

extern "C" __attribute__((visibility("default"))) CUIFactory* GetUIFactory() {
  return Make<CUIFactoryImpl>();
}

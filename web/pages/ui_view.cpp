/*
 * Gives each view and item its starting state. A view passes its own kind number and two colours,
 * background first, to the common base, and the typed cells pass their cell type the same way, so
 * both can be read later through a base pointer. Nothing is drawn or allocated for children here;
 * whoever asked for the object fills in the rest.
 */
#include "ui_view.h"

namespace {
const char kWhite[] = "#FFFFFF";
const char kBlue[] = "#336699";
// Two hash signs are no colour a browser knows, so this value cannot be mistaken for a real one.
const char kNoColour[] = "##";
}  // namespace

// ---------------------------------------------------------------- items

CUIItem::CUIItem() = default;

CTextItem::CTextItem() = default;

CLinkItem::CLinkItem() = default;

CButtonItem::CButtonItem(unsigned char submit) : isSubmit(submit) {}

CTableCell::CTableCell(int type) : cellType(type) {}

CTableCellText::CTableCellText() : CTableCell(kText) {}

CTableCellDate::CTableCellDate() : CTableCell(kDate) {}

CTableCellImage::CTableCellImage() : CTableCell(kImage) {}

CTableCellReference::CTableCellReference() : CTableCell(kReference) {}

// Names no cell type, unlike the cells above; the nested flag is what this constructor sets
// instead.
CTableCellTable::CTableCellTable() { nested = 1; }

CTableRow::CTableRow() = default;

// A container takes its allocator when it is built, so the arena has to be known here and cannot
// be set on the row afterwards.
CTableRow::CTableRow(ui_detail::ItemArena* arena) : cells(ui_detail::ArenaAllocator<CTableCell*>(arena)) {}

// ---------------------------------------------------------------- views

CUIView::CUIView(int k, const std::string& bg, const std::string& text)
    : kind(k), bgColor(bg), textColor(text) {}

CAddressListView::CAddressListView() : CUIView(ui_kind::kAddressListView, kWhite, kNoColour) {}

COpenMsgView::COpenMsgView() : CUIView(ui_kind::kOpenMsgView, kWhite, kWhite) {}

CLoginView::CLoginView() : CUIView(ui_kind::kLoginView, kBlue, kNoColour) {}

CTableListView::CTableListView() : CUIView(ui_kind::kTableListView, kWhite, kNoColour) {}

CRawDataView::CRawDataView(int external)
    : CUIView(ui_kind::kRawDataView, kWhite, kNoColour), externalData(external) {}

CButtonBarView::CButtonBarView() : CUIView(ui_kind::kButtonBarView, kWhite, kNoColour) {}

CNavBarView::CNavBarView() : CUIView(ui_kind::kNavBarView, kBlue, kWhite) {}

CMessageView::CMessageView() : CUIView(ui_kind::kMessageView, kWhite, kNoColour) {}

CTextView::CTextView() : CUIView(ui_kind::kTextView, kWhite, kNoColour) {}

CNewMailView::CNewMailView() : CUIView(ui_kind::kNewMailView, kWhite, kNoColour) {}

CTopBarView::CTopBarView() : CUIView(ui_kind::kTopBarView, kWhite, kNoColour) {}

CFaxInfoView::CFaxInfoView() : CUIView(ui_kind::kFaxInfoView, kWhite, kNoColour) {}

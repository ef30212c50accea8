// The page model and the factory that makes it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "counted.h"
#include "publisher_impl.h"
#include "recording_response.h"
#include "ui_factory_impl.h"

namespace {

// The type is held by reference because a type_info cannot be copied; the objects typeid answers
// last until the program ends. The answered kind is a column of its own since it can differ from
// the kind asked for: asking for 13 or -1 gives a view that answers 0.
struct ViewCase {
  int kind;
  const std::type_info& type;
  int answeredKind;
  const char* bgColor;
  const char* textColor;
};

// Walks kinds 1 to 12 and then three values outside that range, 0, 13 and -1. Those three have to
// give a plain CUIView with the default colours instead of null, so a caller that passes an
// unknown kind still gets a view to delete.
TEST(UIFactory, MakesEveryViewKindWithItsColoursAndAnyOtherKindAsPlainView) {
  const ViewCase cases[] = {
      {1, typeid(CAddressListView), 1, "#FFFFFF", "##"},
      {2, typeid(COpenMsgView), 2, "#FFFFFF", "#FFFFFF"},
      {3, typeid(CLoginView), 3, "#336699", "##"},
      {4, typeid(CTableListView), 4, "#FFFFFF", "##"},
      {5, typeid(CRawDataView), 5, "#FFFFFF", "##"},
      {6, typeid(CButtonBarView), 6, "#FFFFFF", "##"},
      {7, typeid(CNavBarView), 7, "#336699", "#FFFFFF"},
      {8, typeid(CMessageView), 8, "#FFFFFF", "##"},
      {9, typeid(CTextView), 9, "#FFFFFF", "##"},
      {10, typeid(CNewMailView), 10, "#FFFFFF", "##"},
      {11, typeid(CTopBarView), 11, "#FFFFFF", "##"},
      {12, typeid(CFaxInfoView), 12, "#FFFFFF", "##"},
      {0, typeid(CUIView), 0, "#FFFFFF", "##"},
      {13, typeid(CUIView), 0, "#FFFFFF", "##"},
      {-1, typeid(CUIView), 0, "#FFFFFF", "##"},
  };
  CUIFactoryImpl factory;
  for (const ViewCase& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    std::unique_ptr<CUIView> view(factory.CreateView(c.kind));
    // Stops the test before the view is dereferenced, since typeid on a null pointer's target
    // throws.
    ASSERT_NE(view, nullptr);
    // Compares the exact dynamic type. A dynamic_cast would also accept a class derived from the
    // expected one and so miss a wrong choice by the factory.
    EXPECT_EQ(typeid(*view), c.type);
    EXPECT_EQ(view->GetKind(), c.answeredKind);
    EXPECT_EQ(view->GetBgColor(), c.bgColor);
    EXPECT_EQ(view->GetTextColor(), c.textColor);
    EXPECT_EQ(view->GetName(), "");
    EXPECT_EQ(view->GetTitle(), "");
  }
}

// The static_casts rest on the kind-to-type table checked in the test above: if the factory made
// another type for a kind, the fields read here would not be there.
TEST(UIFactory, NewViewsStartCleared) {
  CUIFactoryImpl factory;
  std::unique_ptr<CUIView> message(factory.CreateView(ui_kind::kMessageView));
  // The message view is the exception among the flags checked here: it starts at 1, while the new
  // mail view's flag and the navigation flags start at 0.
  EXPECT_EQ(static_cast<CMessageView*>(message.get())->flag, 1);
  EXPECT_EQ(static_cast<CMessageView*>(message.get())->text, "");

  std::unique_ptr<CUIView> raw(factory.CreateView(ui_kind::kRawDataView));
  auto* rawView = static_cast<CRawDataView*>(raw.get());
  // These starting values go together: with externalData at 0 the view counts as owner of its
  // data, so the pointer has to be null until data is set, or the delete at the end of the test
  // would free a stray address.
  EXPECT_EQ(rawView->externalData, 0);
  EXPECT_EQ(rawView->data, nullptr);
  EXPECT_EQ(rawView->size, 0u);

  std::unique_ptr<CUIView> top(factory.CreateView(ui_kind::kTopBarView));
  auto* topBar = static_cast<CTopBarView*>(top.get());
  // Item pointers have to start null, because the view deletes what they hold and a caller may
  // fill only some of them.
  EXPECT_EQ(topBar->playerLink, nullptr);
  EXPECT_EQ(topBar->statusIcon, nullptr);
  EXPECT_EQ(topBar->newMessages, 0);
  EXPECT_EQ(topBar->playerChoice, 0);

  std::unique_ptr<CUIView> nav(factory.CreateView(ui_kind::kNavBarView));
  for (int flag : static_cast<CNavBarView*>(nav.get())->linkFlags) EXPECT_EQ(flag, 0);

  std::unique_ptr<CUIView> newMail(factory.CreateView(ui_kind::kNewMailView));
  EXPECT_EQ(static_cast<CNewMailView*>(newMail.get())->flag, 0);
}

// Kind 10 is outside the special kinds just as 0 and -3 are, and all three give a plain CUIItem.
// The table is followed by checks of the starting values that tell similar items apart.
TEST(UIFactory, MakesEveryItemKindAndAnyOtherKindAsPlainItem) {
  struct ItemCase {
    int kind;
    const std::type_info& type;
  } const cases[] = {
      {1, typeid(CTextItem)},       {2, typeid(CLinkItem)},           {3, typeid(CButtonItem)},
      {4, typeid(CTableCellText)},  {5, typeid(CTableCellDate)},      {6, typeid(CTableCellImage)},
      {7, typeid(CTableCellReference)}, {8, typeid(CTableCellTable)}, {9, typeid(CTableRow)},
      {10, typeid(CUIItem)},        {0, typeid(CUIItem)},             {-3, typeid(CUIItem)},
  };
  CUIFactoryImpl factory;
  for (const ItemCase& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    std::unique_ptr<CUIItem> item(factory.CreateItem(c.kind));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(typeid(*item), c.type);
  }

  // Item kind and cell type are separate numberings. Kind 5, the date cell, has type 2 while kind
  // 6, the image cell, has type 1, so neither can be worked out from the other by an offset.
  struct CellCase {
    int kind;
    int cellType;
  } const cells[] = {{4, 0}, {5, 2}, {6, 1}, {7, 3}, {8, 3}};
  for (const CellCase& c : cells) {
    std::unique_ptr<CUIItem> item(factory.CreateItem(c.kind));
    EXPECT_EQ(static_cast<CTableCell*>(item.get())->cellType, c.cellType) << "kind " << c.kind;
  }
  std::unique_ptr<CUIItem> reference(factory.CreateItem(ui_kind::kTableCellReference));
  // Reference and table cells share cell type 3, so nested is what separates them: 0 for a
  // reference, 1 for a table.
  EXPECT_EQ(static_cast<CTableCellReference*>(reference.get())->nested, 0);
  std::unique_ptr<CUIItem> table(factory.CreateItem(ui_kind::kTableCellTable));
  EXPECT_EQ(static_cast<CTableCellTable*>(table.get())->nested, 1);
  std::unique_ptr<CUIItem> button(factory.CreateItem(ui_kind::kButtonItem));
  EXPECT_EQ(static_cast<CButtonItem*>(button.get())->isSubmit, 0);
}

// A list's items come from its arena: each deletes as any item does (its
// texts freed, which the leak check sees), the memory goes with the list, and
// a null list gives the heap's.
TEST(UIFactory, ListItemsComeFromTheListsArenaAndGoWithIt) {
  CUIFactoryImpl factory;
  std::unique_ptr<CTableListView> list(static_cast<CTableListView*>(factory.CreateView(ui_kind::kTableListView)));
  const std::string longText(100, 'x');
  // Runs from below the first kind to past the last special one and takes the heap's item of the
  // same kind as the yardstick, so both ways of making items have to agree on unknown kinds too.
  for (int kind = -1; kind <= 10; ++kind) {
    // The unique_ptr deletes this item at the end of the round, while the list still lives, so an
    // ordinary delete has to work on an item from the arena.
    std::unique_ptr<CUIItem> early(factory.CreateListItem(list.get(), kind));
    std::unique_ptr<CUIItem> heap(factory.CreateItem(kind));
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(typeid(*early), typeid(*heap)) << "kind " << kind;
    // A hundred characters do not fit in a string's own buffer in the common libraries, so the
    // text has heap memory that only the item's destructor gives back.
    if (auto* text = dynamic_cast<CTableCellText*>(early.get())) text->text = longText;
  }
  // Rows enough for many of the arena's blocks, one dropped before the list.
  for (int i = 0; i < 3000; ++i) {
    auto* row = static_cast<CTableRow*>(factory.CreateListItem(list.get(), ui_kind::kTableRow));
    auto* cell = static_cast<CTableCellText*>(factory.CreateListItem(list.get(), ui_kind::kTableCellText));
    cell->text = longText + std::to_string(i);
    row->cells.push_back(cell);
    auto* reference =
        static_cast<CTableCellReference*>(factory.CreateListItem(list.get(), ui_kind::kTableCellReference));
    reference->link.text = longText;
    // The reference goes to the front, so the text cell stays last in its row; the check on
    // cells.back() further down depends on that.
    row->cells.push_front(reference);
    list->rows.push_back(row);
  }
  // The delete does not take the pointer out of the list. It has to be popped as well, or the list
  // would delete the same row again when it goes.
  delete list->rows.front();
  list->rows.pop_front();
  // A row of the heap may stand among them.
  auto* heapRow = static_cast<CTableRow*>(factory.CreateListItem(nullptr, ui_kind::kTableRow));
  // Both the row and its cell come from the heap here, the row through a null list and the cell
  // through CreateItem. The list then has to delete rows of both origins in the same way.
  heapRow->cells.push_back(static_cast<CTableCell*>(factory.CreateItem(ui_kind::kTableCellDate)));
  list->rows.push_back(heapRow);
  ASSERT_EQ(list->rows.size(), 3000u);
  // Of the 3000 rows one was dropped and one heap row added, which makes 3000 again. Row 0 was the
  // one dropped, so the front is now row 1 and its text ends in "1".
  EXPECT_EQ(static_cast<const CTableCellText*>(list->rows.front()->cells.back())->text, longText + "1");
  list.reset();
}

TEST(UIFactory, PingAndPublishers) {
  CUIFactoryImpl factory;
  EXPECT_EQ(factory.Ping(), "pong from CUIFactory");

  RecordingResponse response;
  // The second argument chooses whether the publisher has a renderer: 0 gives it one and 1 leaves
  // it out. Both write to the same response, which is declared first so that it outlives them.
  std::unique_ptr<CPublisher> withRenderer(factory.CreatePublisher(&response, 0));
  std::unique_ptr<CPublisher> without(factory.CreatePublisher(&response, 1));
  ASSERT_NE(withRenderer, nullptr);
  ASSERT_NE(without, nullptr);
  EXPECT_FALSE(withRenderer->Redirect("a.asp", 0).empty());
  EXPECT_EQ(without->Redirect("a.asp", 0), "");
  // Both publishers were asked to redirect, but only the one with a renderer may have written. A
  // second Write would mean the other one had put out something despite its empty answer.
  EXPECT_EQ(response.Of("Write").size(), 1u);
}

TEST(UIView, SettersCopyAndGettersAnswer) {
  CUIFactoryImpl factory;
  std::unique_ptr<CUIView> view(factory.CreateView(ui_kind::kLoginView));
  std::string name = "login";
  view->SetName(name);
  // Changing the caller's string after the call shows that the view kept a copy; a view holding a
  // reference would answer "changed" below.
  name = "changed";
  view->SetTitle("Title");
  view->SetBgColor("#000000");
  view->SetTextColor("##");
  // 42 is no kind the factory knows, so this also shows that the setter stores the number as given
  // and does not check it.
  view->SetKind(42);
  EXPECT_EQ(view->GetName(), "login");
  EXPECT_EQ(view->GetTitle(), "Title");
  EXPECT_EQ(view->GetBgColor(), "#000000");
  EXPECT_EQ(view->GetTextColor(), "##");
  EXPECT_EQ(view->GetKind(), 42);
}

// Every owned item is a counted one, so a missed or repeated delete shows.
class Ownership : public ::testing::Test {
 protected:
  // The count is shared by all the tests of this fixture and is answered by reference, so it is
  // set back here. Otherwise an item leaked in one test would make the next one fail as well.
  void SetUp() override { AliveCount() = 0; }
  template <class T, class... Args>
  T* Make(Args&&... args) {
    return new Counted<T>(std::forward<Args>(args)...);
  }
};

// Builds the deepest tree of views and items: a view that owns another view, and a table cell that
// owns a further table.
TEST_F(Ownership, OpenMessageViewFreesItsAddressBlockAttachmentsAndToolbar) {
  auto* view = Make<COpenMsgView>();
  auto* block = Make<CAddressListView>();
  block->sender = Make<CTextItem>();
  block->toList = {Make<CTextItem>(), Make<CTextItem>()};
  block->ccList = {Make<CTextItem>()};
  block->bccList = {Make<CTextItem>()};
  view->addressBlock = block;

  auto* attachments = Make<CTableCellTable>();
  auto* nested = Make<CTableCellTable>();
  // The nested table is itself an element of the attachments, so freeing has to go down a level:
  // its two references go only if the outer table deletes it through its own destructor.
  nested->elements = {Make<CTableCellReference>(), Make<CTableCellReference>()};
  attachments->elements = {Make<CTableCellReference>(), nested};
  view->attachments = attachments;
  view->toolbarLinks = {Make<CLinkItem>(), Make<CLinkItem>()};
  view->statusIcon = Make<CTableCellImage>();
  // The view, the block and its five text items make 7, the two tables and three references bring
  // it to 12, and two toolbar links and the icon to 15. Checking this first keeps the zero below
  // from passing on objects that were never counted.
  ASSERT_EQ(AliveCount(), 15);

  // Deletes through the base class, as a holder of a CUIView pointer does, so the derived
  // destructor has to be reached virtually.
  delete static_cast<CUIView*>(view);
  EXPECT_EQ(AliveCount(), 0);
}

TEST_F(Ownership, ListViewsFreeEveryRowCellButtonAndLink) {
  auto* list = Make<CTableListView>();
  list->headers = {"From", "Subject"};
  for (int i = 0; i < 3; ++i) {
    auto* row = Make<CTableRow>();
    row->cells = {Make<CTableCellImage>(), Make<CTableCellText>(), Make<CTableCellReference>(),
                  Make<CTableCellDate>()};
    list->rows.push_back(row);
  }
  auto* buttons = Make<CButtonBarView>();
  buttons->buttons = {Make<CButtonItem>(static_cast<unsigned char>(0)),
                      Make<CButtonItem>(static_cast<unsigned char>(1))};
  auto* nav = Make<CNavBarView>();
  nav->textLinks = {Make<CLinkItem>(), Make<CLinkItem>()};
  nav->iconLinks = {Make<CLinkItem>()};
  auto* top = Make<CTopBarView>();
  top->playerLink = Make<CLinkItem>();
  top->helpLink = Make<CLinkItem>();
  top->refreshButton = Make<CButtonItem>(static_cast<unsigned char>(0));
  top->spareItem = Make<CUIItem>();
  top->statusIcon = Make<CTableCellImage>();
  // Only the help link is set; the other item pointers stay null, and deleting the view has to
  // cope with that.
  auto* partlyFilledTop = Make<CTopBarView>();
  partlyFilledTop->helpLink = Make<CLinkItem>();
  // The list with three rows of four cells is 16, the button bar 3, the navigation bar 4, the full
  // top bar 6 and the partly filled one 2, together 31. The headers are plain strings and do not
  // count.
  ASSERT_EQ(AliveCount(), 31);

  for (CUIView* view : std::initializer_list<CUIView*>{list, buttons, nav, top, partlyFilledTop}) {
    delete view;
  }
  EXPECT_EQ(AliveCount(), 0);
}

// Covers containers with no elements and views whose item pointers were never set, where there is
// nothing to free but the object itself.
TEST_F(Ownership, EmptyContainersDeleteCleanly) {
  delete static_cast<CUIItem*>(Make<CTableCellTable>());
  delete static_cast<CUIItem*>(Make<CTableRow>());
  delete static_cast<CUIView*>(Make<CAddressListView>());
  delete static_cast<CUIView*>(Make<COpenMsgView>());
  EXPECT_EQ(AliveCount(), 0);
}

TEST(RawDataView, FreesItsDataUnlessItBelongsToSomeoneElse) {
  // Owned data is freed with the view (the leak check sees any that is not).
  for (int external : {0, 2}) {
    auto* owned = new CRawDataView(external);
    // Comes from malloc because the view gives its data back with free; memory from new[] would
    // not match. The values 0 and 2 both mean owned, so only 1 marks data as someone else's.
    owned->data = static_cast<unsigned char*>(std::malloc(100));
    owned->size = 100;
    delete owned;
  }

  auto* data = static_cast<unsigned char*>(std::malloc(100));
  std::memset(data, 'x', 100);
  auto* borrowed = new CRawDataView(1);
  borrowed->data = data;
  borrowed->size = 100;
  // The view must leave the block alone here. Had it freed it, the write below would touch freed
  // memory and the free at the end would be a second one, both of which a memory checker reports.
  delete borrowed;
  data[99] = 'y';  // still ours
  EXPECT_EQ(data[0], 'x');
  std::free(data);
}

// Each field gets a different text, so a getter that answers the wrong field fails instead of
// passing by chance.
TEST(ViewAccessors, TopBarAndNewMailViewsAnswerCopiesOfTheirTexts) {
  CTopBarView top;
  top.mailboxText = "Mailbox 1234";
  top.countText = "3 messages";
  top.messageText = "Please log in";
  top.wavOptionText = "WAV";
  top.vbkOptionText = "VBK";
  top.spareText1 = "spare";
  top.formatLabel = "Format";
  EXPECT_EQ(top.GetMailboxText(), "Mailbox 1234");
  EXPECT_EQ(top.GetCountText(), "3 messages");
  EXPECT_EQ(top.GetMessageText(), "Please log in");
  EXPECT_EQ(top.GetWavOptionText(), "WAV");
  EXPECT_EQ(top.GetVbkOptionText(), "VBK");
  EXPECT_EQ(top.GetSpareText1(), "spare");
  EXPECT_EQ(top.GetFormatLabel(), "Format");

  CNewMailView mail;
  mail.messageCount = "7";
  mail.script = "check_for_new_messages()";
  mail.targetFrame = "newmessageframe";
  EXPECT_EQ(mail.GetMessageCount(), "7");
  EXPECT_EQ(mail.GetScript(), "check_for_new_messages()");
  EXPECT_EQ(mail.GetTargetFrame(), "newmessageframe");
}

}  // namespace

#pragma once
// The page model: views say what one page or frame shows, items are its
// pieces. Only the page library makes them (through CUIFactory); other
// libraries fill their fields directly and delete them through the virtual
// destructors, which free whatever a view or item owns.
//
// "##" as a colour means no colour. Owned pointers are deleted by the owner's
// destructor; a null pointer is allowed wherever a pointer is.
//
// The virtual functions are defined here, so that every library that uses
// the classes has their type information without the page library exporting
// it; the constructors stay inside the page library.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <list>
#include <new>
#include <string>

namespace ui_detail {
template <class List>
void DeleteAll(List& list) {
  for (auto* element : list) delete element;
  list.clear();
}

// Memory handed out in order and given back only whole, with the arena. A
// list of 50,000 messages is some 500,000 items and list nodes: from an
// arena, dropping the list frees a block per thousand rows rather than each
// piece by itself.
class ItemArena {
 public:
  ItemArena() = default;
  ~ItemArena() {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      std::free(blocks_);
      blocks_ = next;
    }
  }
  ItemArena(const ItemArena&) = delete;
  ItemArena& operator=(const ItemArena&) = delete;

  // Null when memory runs out.
  void* Allocate(std::size_t size) noexcept {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size > std::size_t(end_ - at_) && !Grow(size)) return nullptr;
    void* piece = at_;
    at_ += size;
    return piece;
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kBlock = std::size_t(256) << 10;
  struct alignas(std::max_align_t) Block {
    Block* next;
  };
  bool Grow(std::size_t size) noexcept {
    const std::size_t bytes = sizeof(Block) + (size > kBlock ? size : kBlock);
    auto* block = static_cast<Block*>(std::malloc(bytes));
    if (block == nullptr) return false;
    block->next = blocks_;
    blocks_ = block;
    at_ = reinterpret_cast<char*>(block + 1);
    end_ = reinterpret_cast<char*>(block) + bytes;
    return true;
  }

  Block* blocks_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// The allocator of an item's lists: the arena's memory when it has one,
// the heap's when not.
template <class T>
struct ArenaAllocator {
  using value_type = T;
  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(ItemArena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) {
    void* p = arena != nullptr ? arena->Allocate(n * sizeof(T)) : std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (arena == nullptr) std::free(p);
  }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }
  template <class U>
  bool operator!=(const ArenaAllocator<U>& other) const noexcept {
    return arena != other.arena;
  }

  ItemArena* arena = nullptr;
};

template <class T>
using ItemList = std::list<T, ArenaAllocator<T>>;

template <class T>
void DeleteOne(T*& pointer) {
  delete pointer;
  pointer = nullptr;
}
}  // namespace ui_detail

// Kind numbers the factory takes.
namespace ui_kind {
constexpr int kView = 0;
constexpr int kAddressListView = 1;
constexpr int kOpenMsgView = 2;
constexpr int kLoginView = 3;
constexpr int kTableListView = 4;
constexpr int kRawDataView = 5;
constexpr int kButtonBarView = 6;
constexpr int kNavBarView = 7;
constexpr int kMessageView = 8;
constexpr int kTextView = 9;
constexpr int kNewMailView = 10;
constexpr int kTopBarView = 11;
constexpr int kFaxInfoView = 12;

constexpr int kTextItem = 1;
constexpr int kLinkItem = 2;
constexpr int kButtonItem = 3;
constexpr int kTableCellText = 4;
constexpr int kTableCellDate = 5;
constexpr int kTableCellImage = 6;
constexpr int kTableCellReference = 7;
constexpr int kTableCellTable = 8;
constexpr int kTableRow = 9;
}  // namespace ui_kind

// Delivery formats of a raw body part and the player choice of the top bar.
namespace ui_format {
constexpr int kVoiceBlocks = 0;
constexpr int kGsmWav = 1;
// A text part for the window of its own the page opens.
constexpr int kText = 2;
constexpr int kStreamingReference = 3;
}  // namespace ui_format

// ---------------------------------------------------------------- items

class CUIItem {
 public:
  CUIItem();
  virtual ~CUIItem() = default;

  // Each item is preceded by the arena it came from, or null for the heap:
  // deleting an arena's item runs its destructor and leaves the memory to
  // the arena.
  static void* operator new(std::size_t size) { return Mark(::operator new(kHeader + size), nullptr); }
  static void* operator new(std::size_t size, ui_detail::ItemArena& arena) {
    void* raw = arena.Allocate(kHeader + size);
    if (raw == nullptr) throw std::bad_alloc();
    return Mark(raw, &arena);
  }
  static void operator delete(void* item) noexcept {
    if (item == nullptr) return;
    void* raw = static_cast<char*>(item) - kHeader;
    if (*static_cast<ui_detail::ItemArena**>(raw) == nullptr) ::operator delete(raw);
  }
  static void operator delete(void* item, ui_detail::ItemArena&) noexcept { operator delete(item); }

 private:
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  // Out of line: inlined, the compiler takes the marked item for the
  // heap's own pointer and warns of a mismatched delete.
  __attribute__((noinline)) static void* Mark(void* raw, ui_detail::ItemArena* arena) noexcept {
    *static_cast<ui_detail::ItemArena**>(raw) = arena;
    return static_cast<char*>(raw) + kHeader;
  }
};

class CTextItem : public CUIItem {
 public:
  CTextItem();
  ~CTextItem() override = default;

  // A page shows the first of the three that is not empty.
  std::string text;
  std::string text2;
  std::string text3;
};

class CLinkItem : public CUIItem {
 public:
  CLinkItem();
  ~CLinkItem() override = default;

  int isImage = 0;  // 1: drawn as image (below "images/"), else as text
  std::string text;
  std::string image;
  std::string altText;
  std::string target;
  std::string spareText;
  std::string url;
  std::string statusText;     // status line on mouse-over
  std::string outStatusText;  // status line on mouse-out
  int isToolbarLink = 0;
  int isAttachmentLink = 0;
  int useScript = 0;  // 1: the address is JavaScript:scriptFunction(scriptArgs)
  std::string scriptFunction;
  std::string scriptArgs;
  std::string width;
  std::string height;
  std::string align;
  std::string mediaType;  // "text", "audio", "image" or "message"
};

class CButtonItem : public CUIItem {
 public:
  explicit CButtonItem(unsigned char isSubmit);
  ~CButtonItem() override = default;

  std::string label;
  std::string name;
  std::string url;
  std::string scriptArg2;
  std::string scriptArg3;
  unsigned char isSubmit;
  std::string script;  // start of the click handler, such as "setURL('"
};

class CTableCell : public CUIItem {
 public:
  static constexpr int kText = 0;
  static constexpr int kImage = 1;
  static constexpr int kDate = 2;
  static constexpr int kReference = 3;

  explicit CTableCell(int cellType);
  ~CTableCell() override = default;

  int cellType;
};

class CTableCellText : public CTableCell {
 public:
  CTableCellText();
  ~CTableCellText() override = default;

  std::string text;
};

class CTableCellDate : public CTableCell {
 public:
  CTableCellDate();
  ~CTableCellDate() override = default;

  std::string text;
};

class CTableCellImage : public CTableCell {
 public:
  CTableCellImage();
  ~CTableCellImage() override = default;

  std::string image;
  std::string altText;
};

class CTableCellReference : public CTableCell {
 public:
  CTableCellReference();
  ~CTableCellReference() override = default;

  int nested = 0;  // 1 in a CTableCellTable
  CLinkItem link;
};

class CTableCellTable : public CTableCellReference {
 public:
  CTableCellTable();
  ~CTableCellTable() override { ui_detail::DeleteAll(elements); }
  CTableCellTable(const CTableCellTable&) = delete;
  CTableCellTable& operator=(const CTableCellTable&) = delete;

  std::list<CTableCellReference*> elements;  // owned; references and tables
};

class CTableRow : public CUIItem {
 public:
  CTableRow();
  // A row whose cell list takes its nodes from the arena.
  explicit CTableRow(ui_detail::ItemArena* arena);
  ~CTableRow() override { ui_detail::DeleteAll(cells); }
  CTableRow(const CTableRow&) = delete;
  CTableRow& operator=(const CTableRow&) = delete;

  ui_detail::ItemList<CTableCell*> cells;  // owned
};

// ---------------------------------------------------------------- views

class CUIView {
 public:
  CUIView(int kind, const std::string& bgColor, const std::string& textColor);
  virtual ~CUIView() = default;
  CUIView(const CUIView&) = delete;
  CUIView& operator=(const CUIView&) = delete;

  virtual void SetKind(int k) { kind = k; }
  virtual void SetName(const std::string& n) { name = n; }
  virtual void SetTitle(const std::string& t) { title = t; }
  virtual void SetBgColor(const std::string& color) { bgColor = color; }
  virtual void SetTextColor(const std::string& color) { textColor = color; }
  virtual int GetKind() const { return kind; }
  virtual std::string GetName() const { return name; }
  virtual std::string GetTitle() const { return title; }
  virtual std::string GetBgColor() const { return bgColor; }
  virtual std::string GetTextColor() const { return textColor; }

 protected:
  int kind;
  std::string name;
  std::string title;
  std::string bgColor;
  std::string textColor;
};

class CAddressListView : public CUIView {
 public:
  CAddressListView();
  ~CAddressListView() override {
    ui_detail::DeleteOne(sender);
    ui_detail::DeleteAll(toList);
    ui_detail::DeleteAll(ccList);
    ui_detail::DeleteAll(bccList);
  }

  std::string fromLabel;
  CTextItem* sender = nullptr;  // owned
  std::string toLabel;
  std::list<CTextItem*> toList;  // owned
  std::string ccLabel;
  std::list<CTextItem*> ccList;  // owned
  std::string bccLabel;
  std::list<CTextItem*> bccList;  // owned
};

class COpenMsgView : public CUIView {
 public:
  COpenMsgView();
  ~COpenMsgView() override {
    ui_detail::DeleteOne(attachments);
    ui_detail::DeleteOne(addressBlock);
    ui_detail::DeleteOne(statusIcon);
    ui_detail::DeleteAll(toolbarLinks);
  }

  CAddressListView* addressBlock = nullptr;  // owned
  std::string subjectLabel;
  std::string subject;
  std::string dateLabel;
  std::string date;
  CTableCellTable* attachments = nullptr;  // owned
  std::list<CLinkItem*> toolbarLinks;      // owned
  CTableCellImage* statusIcon = nullptr;   // owned; drawn after each toolbar link
  std::string toolbarCaption;
  std::string pluginMessage1;
  std::string pluginMessage2;
  std::string pluginMessage3;
  int displayFaxDialog = 0;
};

class CLoginView : public CUIView {
 public:
  CLoginView();
  ~CLoginView() override = default;

  std::string label1;
  std::string label2;
  std::string label3;
  std::string label4;
  std::string serverName;
  std::string virtualRoot;
  std::string secureRoot;
  std::string sessionId;
  unsigned char sslEnabled = 0;
};

class CTableListView : public CUIView {
 public:
  CTableListView();
  ~CTableListView() override { ui_detail::DeleteAll(rows); }
  CTableListView(const CTableListView&) = delete;
  CTableListView& operator=(const CTableListView&) = delete;

  // Where CUIFactory::CreateListItem makes the rows and cells of this list;
  // they go with the list.
  ui_detail::ItemArena arena;
  std::list<std::string> headers;
  ui_detail::ItemList<CTableRow*> rows{ui_detail::ArenaAllocator<CTableRow*>(&arena)};  // owned
  unsigned char isFirstList = 0;
  std::string msgListData;
  std::string msgUidList;
  std::string mailboxNumber;
  int maxSenderLen = 0;
  int messageCount = 0;
};

class CRawDataView : public CUIView {
 public:
  explicit CRawDataView(int externalData);
  ~CRawDataView() override {
    // The mailbox library allocates the body with malloc.
    if (externalData != 1) std::free(data);
    if (file >= 0) ::close(file);
  }

  std::string contentType;  // "type/subtype"
  std::string unusedText;
  // Allocated with malloc and freed with free, unless externalData is 1.
  unsigned char* data = nullptr;
  unsigned int size = 0;
  // In place of data: an open file of size bytes, the view's to close.
  int file = -1;
  int deliveryFormat = 0;  // ui_format
  int externalData;
};

class CButtonBarView : public CUIView {
 public:
  CButtonBarView();
  ~CButtonBarView() override { ui_detail::DeleteAll(buttons); }

  std::list<CButtonItem*> buttons;  // owned
  std::string caption;
};

class CNavBarView : public CUIView {
 public:
  CNavBarView();
  ~CNavBarView() override {
    ui_detail::DeleteAll(textLinks);
    ui_detail::DeleteAll(iconLinks);
  }

  std::list<CLinkItem*> textLinks;  // owned
  std::list<CLinkItem*> iconLinks;  // owned
  int linkFlags[6] = {0, 0, 0, 0, 0, 0};
};

class CMessageView : public CUIView {
 public:
  CMessageView();
  ~CMessageView() override = default;

  std::string text;
  unsigned char flag = 1;  // 1: back in the history after the alert, 0: load refresh.asp
  std::string url;
};

class CTextView : public CUIView {
 public:
  CTextView();
  ~CTextView() override = default;

  std::string text;
};

class CNewMailView : public CUIView {
 public:
  CNewMailView();
  ~CNewMailView() override = default;

  std::string GetMessageCount() const { return messageCount; }
  std::string GetScript() const { return script; }
  std::string GetTargetFrame() const { return targetFrame; }

  unsigned char flag = 0;
  std::string messageCount;
  std::string script;
  std::string targetFrame;
};

class CTopBarView : public CUIView {
 public:
  CTopBarView();
  ~CTopBarView() override {
    ui_detail::DeleteOne(playerLink);
    ui_detail::DeleteOne(helpLink);
    ui_detail::DeleteOne(refreshButton);
    ui_detail::DeleteOne(spareItem);
    ui_detail::DeleteOne(statusIcon);
  }

  std::string GetMailboxText() const { return mailboxText; }
  std::string GetCountText() const { return countText; }
  std::string GetMessageText() const { return messageText; }
  std::string GetWavOptionText() const { return wavOptionText; }
  std::string GetVbkOptionText() const { return vbkOptionText; }
  std::string GetSpareText1() const { return spareText1; }
  std::string GetFormatLabel() const { return formatLabel; }

  CLinkItem* playerLink = nullptr;        // owned
  CLinkItem* helpLink = nullptr;          // owned
  CButtonItem* refreshButton = nullptr;   // owned
  CUIItem* spareItem = nullptr;           // owned
  CTableCellImage* statusIcon = nullptr;  // owned; shown when newMessages is set
  std::string mailboxText;
  std::string countText;
  std::string messageText;
  std::string wavOptionText;
  std::string vbkOptionText;
  std::string spareText1;
  std::string spareText2;
  std::string formatLabel;
  unsigned char newMessages = 0;
  int playerChoice = 0;  // ui_format
};

class CFaxInfoView : public CUIView {
 public:
  CFaxInfoView();
  ~CFaxInfoView() override = default;

  std::string faxText1;
  std::string faxText2;
  std::string faxText3;
  std::string faxText4;
  std::string faxText5;
  std::string faxText6;
  std::string faxText7;
  std::string faxText8;
  std::string faxText9;
  std::string openFaxUrl;
};

// The page library on a message list of 1000 and 10,000 rows: the list view
// filled through the factory the way the mailbox library fills it, written
// by the publisher as the dataarea frame, and freed. Counts the allocations
// of each stage per row (every operator new of the process while the stage
// runs) and the bytes of HTML per row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "platform/web_response.h"
#include "publisher.h"
#include "ui_factory.h"
#include "ui_view.h"

extern "C" CUIFactory* GetUIFactory();

namespace {

unsigned long long g_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The host's response: the pages' bytes appended to one body.
struct BodyResponse : IResponse {
  void put_ContentType(const std::string&) override {}
  void AddHeader(const std::string&, const std::string&) override {}
  void BinaryWrite(const unsigned char* bytes, std::size_t count) override {
    body.append(reinterpret_cast<const char*>(bytes), count);
  }
  void Write(const std::string& text) override { body += text; }
  std::string body;
};

// An item in the list's arena, as the mailbox library makes a list's.
template <class T>
T* Item(CUIFactory& factory, CTableListView* list, int kind) {
  return static_cast<T*>(factory.CreateListItem(list, kind));
}

// A list as the mailbox library fills it for n messages of the bench mailbox.
CTableListView* MakeList(CUIFactory& factory, int n) {
  auto* view = static_cast<CTableListView*>(factory.CreateView(ui_kind::kTableListView));
  for (const char* title : {"Select", "Status", "From", "Subject", "Received"}) view->headers.push_back(title);
  const std::string date = "Mon, 14 Dec 2026 10:00:00 +0000";
  for (int v = n; v >= 1; --v) {
    const std::string number = std::to_string(v);
    const std::string sender = "Caller " + number;
    const std::string subject = "Bench message " + number;
    view->msgListData.append("///").append(number).append(1, '=').append(sender).append(1, ';');
    view->msgListData.append(subject).append(1, ';').append(date);
    view->msgUidList.append(number).append(1, ',');

    auto* row = Item<CTableRow>(factory, view, ui_kind::kTableRow);
    auto* from = Item<CTableCellText>(factory, view, ui_kind::kTableCellText);
    from->text = sender;
    row->cells.push_back(from);
    auto* cell = Item<CTableCellReference>(factory, view, ui_kind::kTableCellReference);
    CLinkItem& link = cell->link;
    link.text = subject;
    link.url = "Fill in later";
    link.target = "content";
    link.statusText = "Open";
    link.useScript = 1;
    link.scriptFunction = "OpenMessage";
    link.scriptArgs = "'open.asp?f_MsgNum=" + number + "&f_BodyNum=0'";
    row->cells.push_back(cell);
    auto* received = Item<CTableCellDate>(factory, view, ui_kind::kTableCellDate);
    received->text = date;
    row->cells.push_back(received);
    auto* status = Item<CTableCellImage>(factory, view, ui_kind::kTableCellImage);
    const bool seen = v % 3 == 0;
    status->image = seen ? "images/read.gif" : "images/unread.gif";
    status->altText = seen ? "Read message" : "Unread message";
    row->cells.push_front(status);
    view->rows.push_back(row);
  }
  view->messageCount = n;
  view->maxSenderLen = 12;
  view->mailboxNumber = "1000";
  view->isFirstList = 1;
  return view;
}

struct Library {
  std::unique_ptr<CUIFactory> factory{GetUIFactory()};
};

// Filling the view (the mailbox library's part) and freeing it (the
// publisher's, when the next list replaces it), timed together.
void BM_BuildAndFreeList(benchmark::State& state) {
  Library lib;
  const int n = int(state.range(0));
  unsigned long long built = 0, freed = 0;
  for (auto _ : state) {
    const unsigned long long before = g_allocations;
    CUIView* view = MakeList(*lib.factory, n);
    built += g_allocations - before;
    const unsigned long long beforeFree = g_allocations;
    delete view;
    freed += g_allocations - beforeFree;
  }
  const double rows = double(state.iterations()) * n;
  state.counters["allocs/row"] = double(built + freed) / rows;
  state.SetItemsProcessed(state.iterations() * n);
}

// The page model's own part of that: the row and cell objects and their
// list entries, without any text in them.
void BM_BareRowsMakeAndFree(benchmark::State& state) {
  Library lib;
  const int n = int(state.range(0));
  for (auto _ : state) {
    auto* view = static_cast<CTableListView*>(lib.factory->CreateView(ui_kind::kTableListView));
    for (int v = n; v >= 1; --v) {
      auto* row = Item<CTableRow>(*lib.factory, view, ui_kind::kTableRow);
      row->cells.push_back(Item<CTableCell>(*lib.factory, view, ui_kind::kTableCellText));
      row->cells.push_back(Item<CTableCell>(*lib.factory, view, ui_kind::kTableCellReference));
      row->cells.push_back(Item<CTableCell>(*lib.factory, view, ui_kind::kTableCellDate));
      row->cells.push_front(Item<CTableCell>(*lib.factory, view, ui_kind::kTableCellImage));
      view->rows.push_back(row);
    }
    delete view;
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The publisher writing the parked list as the dataarea frame, as every
// request for the frame does.
void BM_WriteList(benchmark::State& state) {
  Library lib;
  const int n = int(state.range(0));
  BodyResponse response;
  std::unique_ptr<CPublisher> publisher(lib.factory->CreatePublisher(&response, 0));
  publisher->SetFrameView("dataarea", MakeList(*lib.factory, n));
  unsigned long long allocations = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    response.body.clear();  // keeps its capacity: the host's body is not counted
    const unsigned long long before = g_allocations;
    publisher->PublishDataArea();
    allocations += g_allocations - before;
    bytes = response.body.size();
  }
  const double rows = double(state.iterations()) * n;
  state.counters["allocs/row"] = double(allocations) / rows;
  state.counters["bytes/row"] = double(bytes) / n;
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_BuildAndFreeList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRowsMakeAndFree)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

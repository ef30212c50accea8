// The page library as the web session uses it: loaded by name, asked for
// GetUIFactory, and everything else through the factory's virtual interface.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "recording_response.h"
#include "ui_factory.h"

namespace {

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's functions at once, so an unresolved one fails here and not
    // in the middle of a test. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded
    // later.
    handle_ = dlopen(LVWMHTML_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto entry = reinterpret_cast<GetUIFactoryFn>(dlsym(handle_, "GetUIFactory"));
    ASSERT_NE(entry, nullptr) << dlerror();
    factory_ = entry();
    ASSERT_NE(factory_, nullptr);
  }
  void TearDown() override {
    // The factory's code lives in the library, so it has to be deleted before dlclose. TearDown
    // also runs after a failed SetUp, when either pointer may still be null.
    delete factory_;
    if (handle_ != nullptr) dlclose(handle_);
  }

  void* handle_ = nullptr;
  CUIFactory* factory_ = nullptr;
};

TEST_F(LoadedLibrary, FactoryAnswersAndMakesViewsThatOtherLibrariesFillAndFree) {
  EXPECT_EQ(factory_->Ping(), "pong from CUIFactory");

  // Filled the way the mailbox library fills a list, freed by the library.
  CUIView* view = factory_->CreateView(ui_kind::kTableListView);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->GetKind(), ui_kind::kTableListView);
  auto* list = static_cast<CTableListView*>(view);
  auto* row = static_cast<CTableRow*>(factory_->CreateItem(ui_kind::kTableRow));
  auto* cell = static_cast<CTableCellText*>(factory_->CreateItem(ui_kind::kTableCellText));
  ASSERT_NE(row, nullptr);
  ASSERT_NE(cell, nullptr);
  // Built from the inside out; the test then deletes just the view and leaves the row and the cell
  // to it.
  cell->text = "sender";
  row->cells.push_back(cell);
  list->rows.push_back(row);
  list->headers.push_back("From");
  delete view;

  auto* raw = static_cast<CRawDataView*>(factory_->CreateView(ui_kind::kRawDataView));
  ASSERT_NE(raw, nullptr);
  // The buffer comes from malloc, not new, and passes to the view together with its size.
  raw->data = static_cast<unsigned char*>(std::malloc(16));
  raw->size = 16;
  delete raw;
}

TEST_F(LoadedLibrary, PublisherWritesToTheResponseItIsGiven) {
  RecordingResponse first;
  RecordingResponse second;
  CPublisher* publisher = factory_->CreatePublisher(nullptr, 0);
  ASSERT_NE(publisher, nullptr);
  EXPECT_EQ(publisher->Ping(), "pong from CPublisher");
  EXPECT_EQ(publisher->GetContentFrameName(), "content");

  // The publisher was made without a response, so this call must come before the first page.
  publisher->SetResponse(&first);
  publisher->GoBack();
  publisher->SetResponse(&second);
  std::string frameset = publisher->LoadFrames("content", "", "https://host/", 0);
  delete publisher;

  // One write each shows that the second page did not reach the first response as well.
  ASSERT_EQ(first.Of("Write").size(), 1u);
  EXPECT_NE(first.Of("Write")[0].find("history.back();"), std::string::npos);
  ASSERT_EQ(second.Of("Write").size(), 1u);
  EXPECT_EQ(second.Of("Write")[0], frameset);
  EXPECT_NE(frameset.find("src=\"https://host/dataarea.asp\""), std::string::npos);
}

}  // namespace

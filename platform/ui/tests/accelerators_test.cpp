/*
 * Tests accelerator tables from their text form to the commands a dialog receives, and with them
 * Tab focus and the minimised state. Dialog tests share one small layout; those that need a modal
 * loop give their steps to a DialogDriver before DoModal and check what was recorded after it
 * returns.
 */
#include "platform/accelerators.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dialog.h"
#include "platform/dialog_driver.h"
#include "layout_library.h"

using namespace plat;

namespace {

// The Tab test depends on two of these: the label with id -1 and the disabled button 12 must both
// be passed over.
const char kLayouts[] = R"(dialog 600 200 100 "Keys"
  edit 10 5 5 100 20
  static -1 5 30 50 13 "label"
  button 11 5 50 50 20 "A"
  button 12 60 50 50 20 "B" disabled
  button 13 120 50 50 20 "C"
end
)";

class KeysTest : public LayoutLibraryTest {
 protected:
  KeysTest() : LayoutLibraryTest(kLayouts) {}
};

// Records each command in the order it arrives. Without a table no key is translated, so the Tab
// test sees plain key handling.
class KeysDialog : public Dialog {
 public:
  KeysDialog() : Dialog(600, WindowHandle()) {}
  std::optional<AcceleratorTable> table;
  std::vector<int> commands;

 protected:
  bool PreTranslateMessage(const Message& m) override { return table && TranslateAccelerator(handle(), *table, m); }
  bool OnCommand(int id, unsigned) override {
    commands.push_back(id);
    // Returning true claims every command, so the cancel that WM_CLOSE turns into has to end the
    // dialog here.
    if (id == IDCANCEL) EndDialog(IDCANCEL);
    return true;
  }
};

TEST(AcceleratorParseTest, TablesAndTheirErrors) {
  std::map<unsigned, AcceleratorTable> tables;
  std::string error;
  // Covers both ways to write a key, a character (a small "o" is stored as 'O') and a hexadecimal
  // code, and comments on their own line and after an entry.
  ASSERT_TRUE(ParseAcceleratorTables("# c\ntable 7\n  o 57601 ctrl\n  0x24 40014 ctrl shift # home\nend\n", "f",
                                     &tables, &error))
      << error;
  ASSERT_EQ(tables.count(7u), 1u);
  const auto& keys = tables[7].keys;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, unsigned('O'));
  EXPECT_TRUE(keys[0].ctrl && !keys[0].shift);
  EXPECT_EQ(keys[1].key, 0x24u);
  EXPECT_EQ(keys[1].command, 40014);
  EXPECT_TRUE(keys[1].ctrl && keys[1].shift);

  // Each text breaks one rule: "oo" is more than one character, and 0x1FF does not fit in a byte.
  // Only a fragment of the message is compared.
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"table 7\n o 1\n", "has no \"end\""},
      {"o 1\n", "key outside a table"},
      {"table 7\n o 1 meta\nend\n", "unknown modifier meta"},
      {"table 7\n oo 1\nend\n", "expected: <key>"},
      {"table 7\n 0x1FF 1\nend\n", "expected: <key>"},
      {"table 7\nend\ntable 7\nend\n", "given twice"},
      {"end\n", "without a table"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(ParseAcceleratorTables(b.text, "f", &tables, &error)) << b.text;
    EXPECT_NE(error.find(b.why), std::string::npos) << error;
    // On the first round the map still holds table 7 from the good text above, so this also shows
    // that a failed parse empties it.
    EXPECT_TRUE(tables.empty());
  }
}

TEST_F(KeysTest, TableKeysBecomeCommandsOnlyWithTheirModifiers) {
  std::filesystem::create_directories(dir_.path() + "/testlib");
  plat_test::WriteFile(dir_.path() + "/testlib/en.accelerators", "table 3\n O 57601 ctrl\n P 40002\nend\n");
  std::string error;
  auto table = LoadAcceleratorTable(module_, 3, &error);
  ASSERT_TRUE(table) << error;
  // The file is there but has no table 4; the error must name the missing table.
  EXPECT_FALSE(LoadAcceleratorTable(module_, 4, &error));
  EXPECT_NE(error.find("no accelerator table 4"), std::string::npos);

  DialogDriver driver;
  KeysDialog dlg;
  dlg.table = table;
  // Posted, the keys pass through the modal loop as typed ones do.
  driver.Then([](Dialog& d) {
    auto key = [&](unsigned message, unsigned vk) { d.Post(message, vk, 0); };
    key(WM_KEYDOWN, 'O');  // no Control: not the table's
    key(WM_KEYUP, 'O');
    key(WM_KEYDOWN, VK_CONTROL);
    key(WM_KEYDOWN, 'O');
    key(WM_KEYUP, 'O');
    key(WM_KEYDOWN, 'P');  // P wants no Control
    key(WM_KEYUP, VK_CONTROL);
    key(WM_KEYDOWN, 'P');
    d.Post(WM_CLOSE);
  });
  dlg.DoModal();
  // O counts only while Control is down, giving 57601, and P only after its release, giving 40002.
  // The other O and P leave no entry, and the close adds IDCANCEL last.
  EXPECT_EQ(dlg.commands, (std::vector<int>{57601, 40002, IDCANCEL}));
}

TEST_F(KeysTest, TabMovesTheFocusToTheNextTabStopAndWraps) {
  DialogDriver driver;
  KeysDialog dlg;
  std::vector<int> focus;
  // 9 is neither expected value, so a step that never ran would show.
  size_t selStart = 9, selEnd = 9;
  driver.Then([&](Dialog& d) {
    d.SetItemText(10, "143");
    for (int i = 0; i < 4; ++i) {
      // Noted before each Tab, so the list starts with the first focus. The fourth Tab moves on
      // from the edit to 11, and the selection read below is the one the edit kept.
      focus.push_back(d.FocusId());
      d.Send(WM_KEYDOWN, VK_TAB, 0);
    }
    selStart = d.ItemAs<Edit>(10)->selStart();
    selEnd = d.ItemAs<Edit>(10)->selEnd();
    d.EndDialog(IDOK);
  });
  dlg.DoModal();
  // The label takes no focus and the disabled button is passed over.
  EXPECT_EQ(focus, (std::vector<int>{10, 11, 13, 10}));
  // The edit reached again by Tab has its text selected, to be typed over.
  EXPECT_EQ(selStart, 0u);
  // The length of "143", so the whole text is selected.
  EXPECT_EQ(selEnd, 3u);
}

// Minimising must not count as hiding: the window stays visible and still wants painting, since
// its icon has to be drawn. It is created without a modal loop, so the test destroys it itself.
TEST_F(KeysTest, AMinimisedWindowIsAnIconUntilRestored) {
  KeysDialog dlg;
  ASSERT_TRUE(dlg.Create());
  dlg.ShowWindow(SW_SHOW);
  EXPECT_FALSE(dlg.IsIconic());
  dlg.ShowWindow(SW_MINIMIZE);
  EXPECT_TRUE(dlg.IsIconic());
  EXPECT_TRUE(dlg.IsVisible());
  EXPECT_TRUE(dlg.NeedsPaint());
  dlg.ShowWindow(SW_RESTORE);
  EXPECT_FALSE(dlg.IsIconic());
  dlg.DestroyWindow();
}

}  // namespace

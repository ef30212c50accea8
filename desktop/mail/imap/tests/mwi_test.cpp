/*
 * Drives MessageIndicator through a fake host that writes each window and icon operation into a
 * list of strings, so a test compares the whole sequence at once. The MWI registry value turns the
 * indicator on, and CreateIndicator must come before updates can show anything. The counts passed
 * to UpdateIndicator then decide the icon and the tooltip. The isolated machine fixture supplies
 * the registry that the tests write to.
 */
#include "mail/imap/mwi.h"
#include "platform/process_resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap/mail_callbacks.h"
#include "platform/registry.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

namespace {

using mailimap::MailboxCounts;
using mailimap::MessageIndicator;
using mailimap::TrayIcon;

// Records every call; icons are their resource numbers.
struct FakeHost : mailimap::IndicatorHost {
  std::vector<std::string> calls;
  bool language = true;
  MessageIndicator* indicator = nullptr;  // re-entered from the about window
  bool LoadLanguage() override {
    calls.push_back("load language");
    return language;
  }
  void FreeLanguage() override { calls.push_back("free language"); }
  std::string LoadText(unsigned id) override {
    // These words end up in the tooltips expected below; an id other than the first two gives
    // "drafts".
    return id == 1014 ? "messages" : id == 1015 ? "unread" : "drafts";
  }
  uintptr_t LoadIcon(unsigned id) override { return id; }
  void DestroyIcon(uintptr_t icon) override { calls.push_back("destroy icon " + std::to_string(icon)); }
  uint32_t CreateWindow(const char* cls) override {
    calls.push_back(std::string("create ") + cls);
    // Must not be 0, which window() gives when there is no window.
    return 77;
  }
  void DestroyWindow(uint32_t w) override { calls.push_back("destroy window " + std::to_string(w)); }
  bool AddIcon(const TrayIcon& i) override { return Record("add", i); }
  bool ModifyIcon(const TrayIcon& i) override { return Record("modify", i); }
  bool DeleteIcon(uint32_t w, unsigned id) override {
    calls.push_back("delete " + std::to_string(w) + "/" + std::to_string(id));
    return true;
  }
  void ShowAbout(unsigned t) override {
    calls.push_back("about " + std::to_string(t));
    if (indicator) {
      // Runs while the outer HandleMessage is still inside ShowAbout. The message must count as
      // handled, yet add no second "about" line.
      EXPECT_TRUE(indicator->HandleMessage(1025, 1, 515));  // second double-click
    }
  }
  bool Record(const char* what, const TrayIcon& i) {
    calls.push_back(std::string(what) + " " + std::to_string(i.window) + "/" + std::to_string(i.id) +
                    "/" + std::to_string(i.callbackMessage) + " icon " + std::to_string(i.icon) +
                    " tip <" + i.tip + ">");
    return true;
  }
};

class MwiTest : public plat_test::IsolatedMachineTest {
 protected:
  FakeHost host_;
  void SetMwi(uint32_t value) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\BRISKO\\Lumivox\\Orvalis");
    ASSERT_TRUE(key);
    key->SetDword("MWI", value);
  }
  static void Quiet(const char*, int) {}
  // Installed while the fixture is built, so the sink is quiet before a test body runs; the
  // destructor puts the former one back.
  mailimap::TraceSink old_ = mailimap::SetTraceSinkForTesting(&Quiet);
  ~MwiTest() override { mailimap::SetTraceSinkForTesting(old_); }
};

TEST_F(MwiTest, OffWithoutTheSettingOrTheLanguageLibrary) {
  // Round 0 has no MWI value, round 1 has it at 0, and round 2 has it at 1 but fails to load the
  // language library.
  for (int round = 0; round < 3; ++round) {
    if (round == 1) SetMwi(0);
    if (round == 2) {
      SetMwi(1);
      host_.language = false;
    }
    host_.calls.clear();
    MessageIndicator mwi(host_);
    mwi.CreateIndicator();
    EXPECT_EQ(mwi.window(), 0u);
    mwi.UpdateIndicator(1, "1234", MailboxCounts{3, 1, 0});
    mwi.RemoveIndicatorIcon();
    EXPECT_FALSE(mwi.iconShown());
    std::vector<std::string> want;
    // Only the failed load is recorded: nothing was loaded, so nothing is freed, and the later
    // calls do nothing without a window.
    if (round == 2) want = {"load language"};
    EXPECT_EQ(host_.calls, want) << round;
  }
}

TEST_F(MwiTest, IconAndTooltipFollowTheCounts) {
  SetMwi(1);
  {
    MessageIndicator mwi(host_);
    mwi.CreateIndicator();
    EXPECT_EQ(mwi.window(), 77u);
    mwi.UpdateIndicator(0, "1234", MailboxCounts{5, 0, 0});
    // The counts differ from the call before, but with 0 as the first argument an icon already
    // shown is left alone, so this call leaves no line in the list.
    mwi.UpdateIndicator(0, "1234", MailboxCounts{6, 2, 0});  // shown, unchanged: nothing
    mwi.UpdateIndicator(1, "1234", MailboxCounts{6, 2, 1});
    // The tooltip takes 63 characters, so 80 nines are cut and the counts drop out altogether.
    mwi.UpdateIndicator(1, std::string(80, '9'), MailboxCounts{1, 0, 0});
    mwi.RemoveIndicatorIcon();
    EXPECT_FALSE(mwi.iconShown());
  }
  // The indicator's block has ended by now, so the list also holds what its destructor does: the
  // window goes first, then both icons.
  std::vector<std::string> want = {
      "load language", "create LUMIVOX_MWI_WND", "free language",
      "add 77/1/1025 icon 525 tip <1234: 5 messages>",
      "modify 77/1/1025 icon 526 tip <1234: 6 messages, 2 unread, 1 drafts>",
      "modify 77/1/1025 icon 525 tip <" + std::string(63, '9') + ">",
      "delete 77/1",
      "destroy window 77", "destroy icon 525", "destroy icon 526"};
  EXPECT_EQ(host_.calls, want);
}

TEST_F(MwiTest, DoubleClickOpensOneAboutWindow) {
  SetMwi(1);
  MessageIndicator mwi(host_);
  mwi.CreateIndicator();
  host_.indicator = &mwi;
  host_.calls.clear();
  EXPECT_FALSE(mwi.HandleMessage(1025, 1, 513));  // single click: default procedure
  // A different message number is not the icon's, even with the double-click value.
  EXPECT_FALSE(mwi.HandleMessage(1026, 1, 515));
  EXPECT_TRUE(mwi.HandleMessage(1025, 1, 515));
  EXPECT_TRUE(mwi.HandleMessage(1025, 1, 515));  // closed again: opens again
  // Two double-clicks, each with another nested inside, still open the window only twice.
  std::vector<std::string> want = {"about 1101", "about 1101"};
  EXPECT_EQ(host_.calls, want);
}

}  // namespace

// Session tests: every machine-wide folder in a temporary one, the shipped
// English texts, scripted message boxes, a dialog driver whose steps answer
// the modal dialogs the session shows, a captured trace and a recording
// indicator host.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mail/dialogs/logon_dlg.h"
#include "mail/dialogs/timed_message_dlg.h"
#include "platform/dialog_driver.h"
#include "platform/scripted_message_box.h"
#include "platform/registry.h"
#include "platform/process_resources.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"
#include "mail/session/imap_session.h"
#include "mail/session/session_internal.h"
#include "vqtrace.h"

namespace sessiontest {

// The list lives in a function because Capture is passed as a plain function pointer and has no
// fixture to write to. Being inline, it is one list for the whole test program, so its lines
// outlive a test until SetUp clears them.
inline std::vector<std::pair<std::string, int>>& Lines() {
  static std::vector<std::pair<std::string, int>> lines;
  return lines;
}
inline void Capture(const char* text, int colour) { Lines().emplace_back(text, colour); }

// An indicator host that only records.
struct RecordingHost : mailimap::IndicatorHost {
  // Tray icon calls in the order they came. Only add, modify and delete are recorded; the other
  // overrides just return fixed or derived values.
  std::vector<std::string> calls;
  bool LoadLanguage() override { return true; }
  void FreeLanguage() override {}
  // The text is made from the id, so LoadText(12) gives "t12" and a recorded tip shows which text
  // was asked for.
  std::string LoadText(unsigned id) override { return "t" + std::to_string(id); }
  uintptr_t LoadIcon(unsigned id) override { return id; }
  void DestroyIcon(uintptr_t) override {}
  uint32_t CreateWindow(const char*) override { return 77; }
  void DestroyWindow(uint32_t) override {}
  bool AddIcon(const mailimap::TrayIcon& i) override {
    calls.push_back("add " + i.tip);
    return true;
  }
  bool ModifyIcon(const mailimap::TrayIcon& i) override {
    calls.push_back("modify " + i.tip);
    return true;
  }
  bool DeleteIcon(uint32_t, unsigned) override {
    calls.push_back("delete");
    return true;
  }
  void ShowAbout(unsigned) override {}
};

// A dialog the session showed: its layout, for message windows the text,
// style and time-out, for the logon dialog whether it offers to remember
// the password.
struct Shown {
  unsigned layout = 0;
  std::string text;
  unsigned style = 0;
  unsigned timeoutMs = 0;
  // Stays -1 for a dialog that is not the logon dialog, which keeps that case apart from a logon
  // dialog with the offer off (0).
  int showRemember = -1;
  bool rememberVisible = false;
};

// SetUp swaps process-wide services for the members below and TearDown undoes this in reverse
// order. A test queues its answers first, then runs the session code, and afterwards checks what
// was shown, boxed, traced or recorded.
class SessionTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    std::string error;
    plat::ResourceModule lang = plat::ResourceModule::Load("vqlang", "en", &error);
    // A failure here leaves SetUp at once, and gtest then skips the test body.
    ASSERT_TRUE(lang) << error;
    plat::SetProcessResources(lang);
    oldBoxes_ = plat::SetMessageBoxService(boxes_);
    oldSink_ = mailimap::SetTraceSinkForTesting(&Capture);
    // Without this, a line traced by an earlier test could satisfy Traced in this one.
    Lines().clear();
    CIMAPSession::SetIndicatorHost(&host_);
    // The lambda reads interfaces_ at each call, so a test can change the list after SetUp and the
    // next listing sees it.
    oldLister_ = mailsession::SetInterfaceListerForTesting([this](std::vector<mailsession::NetInterface>* out) {
      *out = interfaces_;
      return true;
    });
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : Lines()) std::fprintf(stderr, "  trace: %s\n", l.first.c_str());
    mailsession::SetInterfaceListerForTesting(oldLister_);
    // host_ dies with the fixture, so the session must not keep its address.
    CIMAPSession::SetIndicatorHost(nullptr);
    mailimap::SetTraceSinkForTesting(oldSink_);
    plat::SetMessageBoxService(oldBoxes_);
    // Unlike the services above, the texts are not put back to an earlier value: an empty module
    // takes their place.
    plat::SetProcessResources(plat::ResourceModule());
  }

  // A failed ASSERT returns only from this helper. The test is marked as failed, but its body runs
  // on.
  void SetDword(const char* name, uint32_t value) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\BRISKO\\Lumivox\\Orvalis");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetDword(name, value));
  }

  // Matches a whole line: after a trace of "logon done", Traced("logon") is false while
  // TracedPart("logon") is true.
  static bool Traced(const std::string& text) {
    for (const auto& l : Lines())
      if (l.first == text) return true;
    return false;
  }
  static bool TracedPart(const std::string& part) {
    for (const auto& l : Lines())
      if (l.first.find(part) != std::string::npos) return true;
    return false;
  }
  static std::string Text(unsigned id) { return plat::LoadText(id); }

  // Has to run before a step types or closes anything, so that the entry holds the dialog as the
  // session set it up. A dialog of neither type below adds just its layout, with the other fields
  // at their defaults.
  void Record(plat::Dialog& d) {
    Shown s;
    s.layout = d.layoutId();
    if (auto* m = dynamic_cast<CTimedMessageDlg*>(&d)) {
      s.text = d.ItemText(IDC_MESSAGE_TEXT);
      s.style = m->m_nStyleId;
      s.timeoutMs = m->m_nTimeoutMs;
    }
    if (auto* l = dynamic_cast<CLogonDlg*>(&d)) {
      s.showRemember = l->m_bShowRemember;
      const plat::Control* box = d.Item(IDC_LOGON_REMEMBER);
      // The flag above is what the caller asked for; this is what the control really shows. A
      // missing control counts as not visible.
      s.rememberVisible = box && box->visible();
    }
    shown_.push_back(s);
  }
  // Answers the next modal dialog with a button.
  void Answer(int result) {
    // Queue this before the call that opens the dialog, since a modal dialog blocks the test until
    // a step ends it.
    driver_.Then([this, result](plat::Dialog& d) {
      Record(d);
      d.EndDialog(result);
    });
  }
  // Fills the logon dialog and presses OK.
  void TypeLogon(const std::string& server, const std::string& vpim, const std::string& mailbox,
                 const std::string& password) {
    // Copies the strings, because the step runs after TypeLogon has returned and its reference
    // parameters may be gone.
    driver_.Then([=](plat::Dialog& d) {
      Record(d);
      d.SetItemText(IDC_LOGON_SERVER, server);
      d.SetItemText(IDC_LOGON_VPIM, vpim);
      d.SetItemText(IDC_LOGON_MAILBOX, mailbox);
      d.SetItemText(IDC_LOGON_PASSWORD, password);
      // Enter, not EndDialog, leaves the result to the dialog's own handling of the key.
      plat::DialogDriver::PressEnter(d);
    });
  }
  // Holds the dialogs that went through Record, in the order shown; message boxes are in BoxTexts
  // instead.
  std::vector<unsigned> Layouts() const {
    std::vector<unsigned> v;
    for (const Shown& s : shown_) v.push_back(s.layout);
    return v;
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> v;
    for (const auto& b : boxes_->Boxes()) v.push_back(b.text);
    return v;
  }

  std::shared_ptr<plat::ScriptedMessageBox> boxes_ = std::make_shared<plat::ScriptedMessageBox>();
  std::shared_ptr<plat::MessageBoxService> oldBoxes_;
  mailimap::TraceSink oldSink_ = nullptr;
  mailsession::InterfaceLister oldLister_;
  // 0x49 is 0x40 running + 0x08 loopback + 0x01 up; 0x41 lacks the loopback bit.
  std::vector<mailsession::NetInterface> interfaces_{{"lo", 0x49 /* up, loopback, running */},
                                                      {"eth0", 0x41 /* up, running */}};
  RecordingHost host_;
  plat::DialogDriver driver_;
  std::vector<Shown> shown_;
};

}  // namespace sessiontest

// The automation object: its page start and end, the module-wide session
// map, the argument checks of its dispatch methods and the play types.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_script_host.h"
#include "lvwmctrl/lvwmctrl.h"
#include "lvwmctrl/web_session.h"
#include "platform/event_capture.h"
#include "platform/isolated_machine.h"

namespace {

using lvwm_test::Call;
using lvwm_test::FakePage;
using plat::Variant;

// Adopt takes over the one reference a new object starts with, so the RefPtr is its sole owner and
// a later Reset destroys it at once unless something else has taken a reference.
plat::RefPtr<CLVWMCtrl> MakeObject() { return plat::RefPtr<CLVWMCtrl>::Adopt(new CLVWMCtrl(PAGE_LIBRARY_DIR)); }

// The returned pointer is borrowed and null when the id is unknown. Compare it only while the test
// itself still holds the object; never call through it.
plat::IDispatch* Lookup(plat::IDispatch* on, const std::string& id) {
  Variant result;
  EXPECT_EQ(Call(on, "GetSessionID", {Variant(id)}, &result), plat::S_OK);
  return result.AsObject();  // the variant's reference goes with it
}

// Each test gets its own machine and event capture, but the session map is shared by the whole
// program, so the tests register under different ids.
class LVWMCtrlObjectTest : public ::testing::Test {
 protected:
  plat_test::IsolatedMachine machine_;
  plat_test::CapturedEventLog events_;
};

TEST_F(LVWMCtrlObjectTest, PagesStartWithTheScriptingContextAndHandTheResponseOnUntilTheirEnd) {
  auto object = MakeObject();
  Variant result;
  // An empty variant passes the type check as a null object and fails in the method, which reports
  // the code both as the dispatch result and in the result variant. Text fails earlier, at the
  // type check.
  EXPECT_EQ(Call(object.get(), "OnStartPage", {Variant()}, &result), plat::E_POINTER);
  EXPECT_EQ(result.AsLong(), plat::E_POINTER);
  EXPECT_EQ(object->SessionForTesting(), nullptr);
  EXPECT_EQ(Call(object.get(), "OnStartPage", {Variant("text")}), plat::DISP_E_TYPEMISMATCH);

  FakePage first;
  // The response starts at 1 and its scripting context adds 1, so held is 2. It reads 3 while the
  // page runs and 2 again once the page ends.
  const unsigned long held = first.response->Refs();  // the test's and the script host's
  EXPECT_EQ(Call(object.get(), "OnStartPage", {Variant(first.host)}, &result), plat::S_OK);
  EXPECT_EQ(result.AsLong(), plat::S_OK);
  CWebSession* session = object->SessionForTesting();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(first.response->Refs(), held + 1);  // and the session's
  EXPECT_EQ(Call(object.get(), "Init", {Variant("LOCALE=en"), Variant("s1"), Variant("host")}), plat::S_OK);
  EXPECT_NE(first.response->Written().find("navbar.asp"), std::string::npos);
  EXPECT_EQ(Call(object.get(), "OnEndPage", {}, &result), plat::S_OK);
  EXPECT_EQ(first.response->Refs(), held);

  // After the page ended nothing writes to its response.
  const std::string before = first.response->Written();
  EXPECT_EQ(Call(object.get(), "InitNavBar"), plat::S_OK);
  EXPECT_EQ(first.response->Written(), before);

  FakePage second;
  EXPECT_EQ(Call(object.get(), "OnStartPage", {Variant(second.host)}), plat::S_OK);
  // The session object outlives the page; only the response is exchanged, so a login can carry on
  // from page to page.
  EXPECT_EQ(object->SessionForTesting(), session);
  EXPECT_EQ(Call(object.get(), "InitContent"), plat::S_OK);
  EXPECT_NE(second.response->Written().find("<FORM"), std::string::npos);
  EXPECT_EQ(first.response->Written(), before);
  // The object goes away without OnEndPage and must still give the response back. The held count
  // of the first page fits here because both pages are built alike.
  object.Reset();
  EXPECT_EQ(second.response->Refs(), held);
}

TEST_F(LVWMCtrlObjectTest, AScriptingContextWithoutResponseFailsThePageStart) {
  auto object = MakeObject();
  // FakePage always supplies a response, so the chain is built by hand with a context whose
  // get_Response fails. The test owns one reference to each of the three and releases them below.
  auto* response = new lvwm_test::FakeResponse;
  auto* context = new lvwm_test::FakeScriptingContext(response, plat::E_FAIL);
  auto* host = new lvwm_test::FakeHostObject(context);
  EXPECT_EQ(Call(object.get(), "OnStartPage", {Variant(static_cast<plat::IDispatch*>(host))}), plat::E_FAIL);
  EXPECT_EQ(object->SessionForTesting(), nullptr);
  host->Release();
  context->Release();
  response->Release();
}

TEST_F(LVWMCtrlObjectTest, TheSessionMapFindsTheLatestObjectOfAnIdUntilItIsGone) {
  auto a = MakeObject();
  auto b = MakeObject();
  auto asker = MakeObject();
  EXPECT_EQ(Lookup(asker.get(), "s-map"), nullptr);
  // Init registers also before any page started (nothing else happens).
  ASSERT_EQ(Call(a.get(), "Init", {Variant(""), Variant("s-map"), Variant("host")}), plat::S_OK);
  EXPECT_EQ(Lookup(asker.get(), "s-map"), a.get());
  ASSERT_EQ(Call(b.get(), "Init", {Variant(""), Variant("s-map"), Variant("host")}), plat::S_OK);
  EXPECT_EQ(Lookup(asker.get(), "s-map"), b.get());
  // Destroying an object may remove the map entry only if it still points to that object. Removing
  // by id alone would lose b here.
  a.Reset();  // the earlier object leaves no trace of its own
  EXPECT_EQ(Lookup(asker.get(), "s-map"), b.get());
  // The map must not keep its object alive: if it held a reference, this would not be the last
  // release and the lookup would still find b.
  b.Reset();
  EXPECT_EQ(Lookup(asker.get(), "s-map"), nullptr);
}

TEST_F(LVWMCtrlObjectTest, ALookupRacingTheLastReleaseNeverRevivesTheObject) {
  auto asker = MakeObject();
  for (int round = 0; round < 200; ++round) {
    auto object = MakeObject();
    ASSERT_EQ(Call(object.get(), "Init", {Variant(""), Variant("s-race"), Variant("h")}), plat::S_OK);
    std::atomic<bool> released{false};
    std::thread looker([&] {
      // Each found object is used and released; once the owner let go, a
      // lookup finds either nothing or an object that is still whole.
      while (!released.load()) {
        // A found object is held by the variant, so the final release can happen on this thread
        // when the variant goes out of scope.
        Variant found;
        Call(asker.get(), "GetSessionID", {Variant("s-race")}, &found);
        if (found.AsObject()) Call(found.AsObject(), "TraceSession");
      }
      Variant found;
      Call(asker.get(), "GetSessionID", {Variant("s-race")}, &found);
      if (found.AsObject()) Call(found.AsObject(), "TraceSession");
    });
    // Release before setting the flag: the other order would let the looping lookups stop before
    // the release they are meant to overlap.
    object.Reset();
    released = true;
    looker.join();
  }
  EXPECT_EQ(Lookup(asker.get(), "s-race"), nullptr);
}

TEST_F(LVWMCtrlObjectTest, DispatchChecksArgumentsAndNamesIgnoreCase) {
  auto object = MakeObject();
  plat::DispId id = 0;
  EXPECT_EQ(object->GetIDsOfNames("checkfornewmail", &id), plat::S_OK);
  EXPECT_EQ(id, lvwmctrl_id::kCheckForNewMail);
  // A name in any case reaches its own method, with that method's checks.
  ASSERT_EQ(object->GetIDsOfNames("LOGIN", &id), plat::S_OK);
  EXPECT_EQ(object->Invoke(id, {Variant("1234")}, nullptr), plat::DISP_E_BADPARAMCOUNT);
  // Three arguments pass the count check, so the number in first place is what gets refused.
  EXPECT_EQ(object->Invoke(id, {Variant(1L), Variant("1234"), Variant("")}, nullptr), plat::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(object->GetIDsOfNames("NoSuchMethod", &id), plat::DISP_E_UNKNOWNNAME);
  Variant open;
  EXPECT_EQ(Call(object.get(), "LoggedIn", {}, &open), plat::S_OK);
  EXPECT_EQ(open.type(), Variant::Type::kBool);
  EXPECT_FALSE(open.AsBool());
  EXPECT_EQ(Call(object.get(), "Init", {Variant(1L), Variant("s"), Variant("h")}), plat::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Call(object.get(), "Init", {Variant("")}), plat::DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(object.get(), "ClientConfigError", {Variant("1"), Variant("en")}), plat::DISP_E_TYPEMISMATCH);
  // The count is accepted although all five arguments are text; the mismatch shows that text is
  // not converted to fit a parameter of another type.
  EXPECT_EQ(Call(object.get(), "open", {Variant("1"), Variant("0"), Variant("0"), Variant("yes"), Variant("WAV")}),
            plat::DISP_E_TYPEMISMATCH);
  Variant about;
  EXPECT_EQ(Call(object.get(), "About", {}, &about), plat::S_OK);
  EXPECT_EQ(about.type(), Variant::Type::kString);
}

// Types match by exact case and everything else falls back to 1, the code of WAV: VBK gives 0, but
// vbk gives 1.
TEST(LVWMCtrlPlayTypeTest, PlayTypesGiveDeliveryCodes) {
  const struct {
    const char* type;
    int code;
  } cases[] = {{"WAV", 1}, {"VBK", 0}, {"STREAMING", 3}, {"TEXT", 2},
               {"wav", 1}, {"vbk", 1}, {"", 1},          {"Streaming", 1}};
  for (const auto& c : cases) EXPECT_EQ(CLVWMCtrl::PlayTypeCode(c.type), c.code) << c.type;
}

TEST_F(LVWMCtrlObjectTest, TraceSessionChangesNothingInAnyState) {
  auto object = MakeObject();
  FakePage page;
  ASSERT_EQ(Call(object.get(), "OnStartPage", {Variant(page.host)}), plat::S_OK);
  for (int step = 0; step < 3; ++step) {
    // Held as a string so that the later comparison is of text, not of pointers.
    const std::string state = object->StateName();
    const std::string written = page.response->Written();
    const int mask = object->SessionForTesting()->PageMask();
    EXPECT_EQ(Call(object.get(), "TraceSession"), plat::S_OK);
    EXPECT_EQ(object->StateName(), state);
    EXPECT_EQ(page.response->Written(), written);
    EXPECT_EQ(object->SessionForTesting()->PageMask(), mask);
    // The session moves on only after the checks, so the three rounds trace it after the page
    // start, after Init and after the three login frames.
    if (step == 0) Call(object.get(), "Init", {Variant(""), Variant("s-trace"), Variant("h")});
    if (step == 1) {
      Call(object.get(), "InitNavBar");
      Call(object.get(), "InitContent");
      Call(object.get(), "InitHeader");
    }
  }
  // Proves the rounds really left the starting state; otherwise the checks above could pass on an
  // idle session alone.
  EXPECT_STREQ(object->StateName(), "CLoginState");
}

}  // namespace

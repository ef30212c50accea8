// The object layer: variants keep their objects' references, dispatch by
// name and number checks what it is given, and a server library is found
// through the object registry after regsvr registered it, and gone after
// regsvr /u.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/automation.h"
#include "platform/automation_server.h"
#include "platform/isolated_machine.h"
#include "platform/object_registry.h"

namespace {

// Each row is number, name and argument count. The table is static because the objects built on it
// need it for as long as they live.
const plat::DispatchTable& ProbeMethods() {
  static const plat::DispatchTable table({{1, "Ping", 0}, {7, "SetName", 1}});
  return table;
}

// Reports its own destruction through a flag, so a test can see when the last reference goes. The
// flag must outlive the object, and the protected destructor leaves Release as the way to end it.
class Probe final : public plat::DispatchObject {
 public:
  explicit Probe(bool* gone) : DispatchObject(ProbeMethods()), gone_(gone) {}

 protected:
  ~Probe() override { *gone_ = true; }
  plat::HRESULT InvokeMethod(plat::DispId id, const std::vector<plat::Variant>&, plat::Variant* result) override {
    // Writes through result without a null check, so it relies on Invoke to supply a variant when
    // the caller passes none. SetName has no effect and just succeeds.
    if (id == 1) *result = plat::Variant("pong");
    return plat::S_OK;
  }

 private:
  bool* gone_;
};

TEST(AutomationTest, VariantsHoldTheirOwnReferenceOfAnObject) {
  bool gone = false;
  auto* probe = new Probe(&gone);
  {
    plat::Variant a(static_cast<plat::IDispatch*>(probe));
    plat::Variant b = a;
    plat::Variant c;
    c = std::move(b);
    // Drops the reference the object was created with. From here on only the variants keep the
    // probe alive, and gone may turn true only when their scope ends.
    probe->Release();  // the variants' references keep it
    EXPECT_FALSE(gone);
    EXPECT_EQ(c.AsObject(), probe);
    EXPECT_EQ(c.AsLong(), 0);  // another type reads as nothing
    EXPECT_EQ(c.AsString(), "");
  }
  EXPECT_TRUE(gone);

  EXPECT_EQ(plat::Variant(short(7)).AsShort(), 7);
  EXPECT_TRUE(plat::Variant(true).AsBool());
  // The explicit length of 3 carries the zero byte into the string; size 3 shows that the variant
  // does not cut the text there.
  EXPECT_EQ(plat::Variant::Bytes(std::string("a\0b", 3)).AsString().size(), 3u);
}

TEST(AutomationTest, DispatchFindsMethodsByNameAndChecksArguments) {
  bool gone = false;
  plat::RefPtr<Probe> probe = plat::RefPtr<Probe>::Adopt(new Probe(&gone));
  plat::DispId id = 0;
  // The table says "SetName", so this match shows that case is ignored.
  EXPECT_EQ(probe->GetIDsOfNames("setname", &id), plat::S_OK);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(probe->GetIDsOfNames("Missing", &id), plat::DISP_E_UNKNOWNNAME);
  // id still held 7 from the lookup before, so a failed lookup has to overwrite it.
  EXPECT_EQ(id, plat::kDispIdUnknown);

  plat::Variant result;
  EXPECT_EQ(probe->Invoke(1, {}, &result), plat::S_OK);
  EXPECT_EQ(result.AsString(), "pong");
  // Ping is declared with no arguments, so one is too many. Number 2 below lies between the
  // table's 1 and 7 and belongs to no method.
  EXPECT_EQ(probe->Invoke(1, {plat::Variant(1L)}, &result), plat::DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(probe->Invoke(2, {}, &result), plat::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(probe->Invoke(1, {}, nullptr), plat::S_OK);

  void* other = nullptr;
  EXPECT_EQ(probe->QueryInterface("IClassFactory", &other), plat::E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  // Conversions of the arguments handlers take.
  std::string text;
  short s = 0;
  bool b = false;
  EXPECT_EQ(plat::ArgText(plat::Variant(5L), &text), plat::DISP_E_TYPEMISMATCH);
  // 40000 is above 32767, the largest short, and must be refused, not wrapped round to -25536.
  EXPECT_EQ(plat::ArgShort(plat::Variant(40000L), &s), plat::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(plat::ArgShort(plat::Variant(-3L), &s), plat::S_OK);
  EXPECT_EQ(s, -3);
  // Text is not read as a boolean, while a number other than 0 or 1 is accepted: 2 gives true.
  EXPECT_EQ(plat::ArgBool(plat::Variant("true"), &b), plat::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(plat::ArgBool(plat::Variant(2L), &b), plat::S_OK);
  EXPECT_TRUE(b);
}

// A new count stands at 1. The add makes it 2, the two drops answer 1 and 0, and after that an add
// must fail and leave the count at 0.
TEST(AutomationTest, AddRefUnlessZeroRefusesAnObjectOnItsWayOut) {
  plat::RefCount count;
  EXPECT_TRUE(count.AddUnlessZero());
  EXPECT_EQ(count.Drop(), 1u);
  EXPECT_EQ(count.Drop(), 0u);
  EXPECT_FALSE(count.AddUnlessZero());
  EXPECT_EQ(count.Value(), 0u);
}

int RunRegsvr(const std::string& args) {
  // std::system answers a wait status, not the exit code, so it has to be unpacked; -1 stands for
  // a run that did not exit normally. The shell splits args at spaces, so a path with a space
  // would arrive as two arguments.
  const int status = std::system((std::string(REGSVR_PATH) + " " + args).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AutomationTest, RegsvrRegistersAServerThatMakesObjectsByProgIdAndUnregistersIt) {
  plat_test::IsolatedMachine machine;
  void* object = nullptr;
  // Shows that the isolated store starts without the class, so the later success comes from
  // regsvr.
  EXPECT_EQ(plat::CreateObject("Test.Counter.1", plat::kIID_IDispatch, &object), plat::CO_E_CLASSSTRING);

  ASSERT_EQ(RunRegsvr("/s " + std::string(TEST_SERVER_PATH)), 0);
  std::string clsid;
  ASSERT_EQ(plat::ClassIdFromProgId("Test.Counter.1", &clsid), plat::S_OK);
  std::string progId;
  EXPECT_EQ(plat::ProgIdFromClassId(clsid, &progId), plat::S_OK);
  EXPECT_EQ(progId, "Test.Counter.1");
  EXPECT_EQ(plat::ServerPath(clsid), TEST_SERVER_PATH);
  EXPECT_EQ(plat::ThreadingModelOf(clsid), "Both");

  {
    plat::RefPtr<plat::IDispatch> counter;
    ASSERT_EQ(plat::CreateObject("Test.Counter.1", plat::kIID_IDispatch, counter.OutVoid()), plat::S_OK);
    plat::DispId add = 0, total = 0;
    ASSERT_EQ(counter->GetIDsOfNames("ADD", &add), plat::S_OK);
    ASSERT_EQ(counter->GetIDsOfNames("Total", &total), plat::S_OK);
    EXPECT_EQ(counter->Invoke(add, {plat::Variant(40L)}, nullptr), plat::S_OK);
    EXPECT_EQ(counter->Invoke(add, {plat::Variant(2L)}, nullptr), plat::S_OK);
    // The text "2" must be refused without changing the counter: 40 + 2 gives the 42 read below.
    EXPECT_EQ(counter->Invoke(add, {plat::Variant("2")}, nullptr), plat::DISP_E_TYPEMISMATCH);
    plat::Variant result;
    EXPECT_EQ(counter->Invoke(total, {}, &result), plat::S_OK);
    EXPECT_EQ(result.AsLong(), 42);
    // Also by class identifier; a live object keeps the library loaded.
    plat::RefPtr<plat::IDispatch> second;
    EXPECT_EQ(plat::CreateObject(clsid, plat::kIID_IDispatch, second.OutVoid()), plat::S_OK);
    EXPECT_EQ(plat::FreeUnusedLibraries(), 0);
  }
  // Both objects are gone when the scope closes. They shared one handle, since handles are kept by
  // path, so one library is freed.
  EXPECT_EQ(plat::FreeUnusedLibraries(), 1);

  ASSERT_EQ(RunRegsvr("-u -s " + std::string(TEST_SERVER_PATH)), 0);
  EXPECT_EQ(plat::ClassIdFromProgId("Test.Counter.1", &clsid), plat::CO_E_CLASSSTRING);
  // The identifier is spelled out, as in the test server, because the failed lookup above has just
  // cleared clsid.
  EXPECT_EQ(plat::ServerPath("{0D2E7C51-3A94-4B0F-8E16-5F2A9C7B3D40}"), "");
  // A second removal finds nothing to remove.
  EXPECT_EQ(RunRegsvr("/u /s " + std::string(TEST_SERVER_PATH)), 5);
}

TEST(AutomationTest, RegsvrRefusesBadCommandLinesAndLibrariesWithoutTheEntryPoint) {
  plat_test::IsolatedMachine machine;
  EXPECT_EQ(RunRegsvr("/s"), 1);
  // "/x" is no option, so it is taken as the library's path; the real path then counts as a second
  // library and makes the command line bad.
  EXPECT_EQ(RunRegsvr("/s /x " + std::string(TEST_SERVER_PATH)), 1);
  EXPECT_EQ(RunRegsvr("/s " + machine / "missing.so"), 3);
  EXPECT_EQ(RunRegsvr("/s " + std::string(NO_ENTRY_LIBRARY_PATH)), 4);
}

// A backslash in the class identifier, an empty ProgID and a ProgID that would lead into the CLSID
// branch are each turned down by ValidName.
TEST(AutomationTest, ClassNamesCannotReachOtherKeysOfTheStore) {
  plat_test::IsolatedMachine machine;
  EXPECT_FALSE(plat::RegisterServerClass("{a}\\..\\x", "P.1", "/lib.so", "Both"));
  EXPECT_FALSE(plat::RegisterServerClass("{a}", "", "/lib.so", "Both"));
  std::string clsid;
  EXPECT_EQ(plat::ClassIdFromProgId("CLSID\\{a}", &clsid), plat::CO_E_CLASSSTRING);
}

}  // namespace

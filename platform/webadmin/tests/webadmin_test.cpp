// The administration objects over the web server's configuration store.
#include "platform/webadmin.h"

#include <gtest/gtest.h>

#include "platform/isolated_machine.h"

namespace {

using plat::AdminObject;
using plat::HRESULT;
using plat::Hive;
using plat::RefPtr;
using plat::RegKey;
using plat::Variant;

const std::string kSite1 = std::string(plat::kWebServiceKey) + "\\1";

class WebAdminTest : public plat_test::IsolatedMachineTest {
 protected:
  // Root is seeded without AccessFlags on purpose: directories created beneath it then show the
  // default of read access.
  void SetUp() override {
    auto site = RegKey::Create(Hive::kLocalMachine, kSite1);
    ASSERT_TRUE(site);
    site->SetString("KeyType", "IIsWebServer");
    site->SetString("ServerComment", "Default Web Site");
    site->SetString("ServerBindings", ":8080:");
    auto root = RegKey::Create(Hive::kLocalMachine, kSite1 + "\\Root");
    root->SetString("KeyType", "IIsWebVirtualDir");
    root->SetString("Path", "/srv/www");
  }
  // A failed bind is recorded but does not end the test, and the object returned is then null.
  // Paths expected to fail go to AdsGetObject directly.
  static RefPtr<AdminObject> Bind(const std::string& path) {
    RefPtr<AdminObject> object;
    EXPECT_EQ(plat::AdsGetObject(path, plat::kIID_IADsContainer, object.OutVoid()), plat::S_OK) << path;
    return object;
  }
  // Looks in the registry itself, past the administration objects, so a test sees what was written
  // and not what is still pending.
  static std::optional<RegKey> Key(const std::string& below) {
    return RegKey::Open(Hive::kLocalMachine, std::string(plat::kWebServiceKey) + below);
  }
};

TEST_F(WebAdminTest, PathsBindOnlyToObjectsOfThisMachinesWebServer) {
  const struct {
    const char* path;
    HRESULT hr;
  } cases[] = {
      {"IIS://localhost/W3SVC", plat::S_OK},
      {"IIS://LocalHost/w3svc/1/ROOT", plat::S_OK},
      {"IIS://127.0.0.1/W3svc/1", plat::S_OK},
      {"IIS://localhost/W3SVC/2", plat::E_ADS_UNKNOWN_OBJECT},
      {"IIS://mail.example.com/W3SVC/1", plat::E_ADS_UNKNOWN_OBJECT},
      {"iis://localhost/W3SVC", plat::E_ADS_BAD_PATHNAME},
      {"IIS://localhost/MSFTPSVC", plat::E_ADS_BAD_PATHNAME},
      {"IIS:///W3SVC", plat::E_ADS_BAD_PATHNAME},
      {"IIS://localhost/W3SVC/1/Root/", plat::E_ADS_BAD_PATHNAME},
      {"IIS://localhost/W3SVC/1\\Root", plat::E_ADS_BAD_PATHNAME},
      {"IIS://localhost/W3SVC/1/../1", plat::E_ADS_BAD_PATHNAME},
  };
  // The scheme is compared exactly, while the host and service names ignore case. A foreign host
  // is an unknown object, not a malformed path. The trailing slash yields an empty last name,
  // which is refused like the backslash and the "..".
  for (const auto& c : cases) {
    RefPtr<plat::IDispatch> object;
    EXPECT_EQ(plat::AdsGetObject(c.path, plat::kIID_IADs, object.OutVoid()), c.hr) << c.path;
    EXPECT_EQ(bool(object), c.hr == plat::S_OK) << c.path;
  }
  auto site = Bind("IIS://LocalHost/W3SVC/1");
  EXPECT_EQ(site->Class(), "IIsWebServer");
  // The computer keeps the spelling it was bound with; it is not replaced by the machine's own
  // name.
  EXPECT_EQ(site->ADsPath(), "IIS://LocalHost/W3SVC/1");
  EXPECT_EQ(Bind("IIS://localhost/W3SVC")->Class(), "IIsWebService");
}

TEST_F(WebAdminTest, ACreatedDirectoryReachesTheStoreOnlyWithSetInfoAndThenHoldsExactlyItsEntries) {
  auto root = Bind("IIS://localhost/W3SVC/1/Root");
  Variant dir;
  ASSERT_EQ(plat::InvokeByName(root.get(), "Create", {"IIsWebVirtualDir", "LVWM"}, &dir), plat::S_OK);
  plat::IDispatch* vdir = dir.AsObject();
  ASSERT_TRUE(vdir);
  EXPECT_EQ(plat::InvokeByName(vdir, "Put", {"AccessExecute", true}), plat::S_OK);
  EXPECT_EQ(plat::InvokeByName(vdir, "Put", {"Path", "/opt/lvwm"}), plat::S_OK);
  EXPECT_EQ(plat::InvokeByName(vdir, "AppCreate", {true}), plat::S_OK);
  // Create, both puts and AppCreate have succeeded by now, yet no key exists.
  EXPECT_FALSE(Key("\\1\\Root\\LVWM"));
  ASSERT_EQ(plat::InvokeByName(vdir, "SetInfo", {}), plat::S_OK);

  // Opened in another case than it was created with, since key names match without regard to case.
  auto key = Key("\\1\\Root\\lvwm");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->QueryString("KeyType"), std::string("IIsWebVirtualDir"));
  EXPECT_EQ(key->QueryString("Path"), std::string("/opt/lvwm"));
  // A root that names no access lends read; the put adds execute.
  EXPECT_EQ(key->QueryDword("AccessFlags"), plat::kAccessRead | plat::kAccessExecute);
  EXPECT_EQ(key->QueryString("AppRoot"), std::string("/LM/W3SVC/1/Root/LVWM"));
  EXPECT_EQ(key->QueryDword("AppIsolated"), 0u);
  EXPECT_FALSE(key->Query("AccessSSLFlags"));
  // The five are KeyType, Path, AccessFlags, AppRoot and AppIsolated. AccessExecute leaves no
  // value of its own because it is folded into AccessFlags.
  EXPECT_EQ(key->ValueNames().size(), 5u);

  // A new directory starts with its parent's access.
  Key("\\1\\Root")->SetDword("AccessFlags", plat::kAccessRead | plat::kAccessScript);
  Variant scripts;
  ASSERT_EQ(plat::InvokeByName(root.get(), "Create", {"IIsWebVirtualDir", "Scripts"}, &scripts), plat::S_OK);
  EXPECT_EQ(plat::InvokeByName(scripts.AsObject(), "Put", {"Path", "/opt/scripts"}), plat::S_OK);
  EXPECT_EQ(plat::InvokeByName(scripts.AsObject(), "SetInfo", {}), plat::S_OK);
  // No access bit was put here, so the parent's 1 | 512 = 513 is stored unchanged.
  EXPECT_EQ(Key("\\1\\Root\\Scripts")->QueryDword("AccessFlags"), plat::kAccessRead | plat::kAccessScript);

  Variant again;
  // "lvwm" collides with the saved "LVWM", and Create reports it at once, before any SetInfo.
  EXPECT_EQ(plat::InvokeByName(root.get(), "Create", {"IIsWebVirtualDir", "lvwm"}, &again), plat::E_ADS_OBJECT_EXISTS);
  Variant adsPath;
  EXPECT_EQ(plat::InvokeByName(vdir, "ADsPath", {}, &adsPath), plat::S_OK);
  EXPECT_EQ(adsPath.AsString(), "IIS://localhost/W3SVC/1/Root/LVWM");
}

TEST_F(WebAdminTest, NamesAndFoldersThatWouldReachElsewhereAreRefused) {
  auto root = Bind("IIS://localhost/W3SVC/1/Root");
  // The last name is 256 bytes, one more than the limit.
  for (const std::string& name : std::vector<std::string>{"", "a\\b", "a/b", "..", ".", "a\nb", std::string(256, 'x')}) {
    RefPtr<AdminObject> dir;
    EXPECT_EQ(root->Create("IIsWebVirtualDir", name, &dir), plat::E_INVALIDARG) << name;
  }
  RefPtr<AdminObject> dir;
  ASSERT_EQ(root->Create("IIsWebVirtualDir", "app", &dir), plat::S_OK);
  for (const char* path : {"", "relative/dir", "LVWSecure"}) EXPECT_EQ(dir->Put("Path", path), plat::E_INVALIDARG) << path;
  // A number is not converted to text for a string property.
  EXPECT_EQ(dir->Put("Path", 5L), plat::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(dir->Put("NoSuchProperty", "x"), plat::E_ADS_PROPERTY_NOT_FOUND);
  // Neither the refused names nor the valid but unsaved "app" has left a key behind.
  EXPECT_TRUE(Key("\\1\\Root")->SubKeyNames().empty());
}

TEST_F(WebAdminTest, FlagsPutAsBitsKeepTheOtherBitsAndReadBack) {
  auto root = Bind("IIS://localhost/W3SVC/1/Root");
  RefPtr<AdminObject> dir;
  ASSERT_EQ(root->Create("IIsWebVirtualDir", "LVWSecure", &dir), plat::S_OK);
  // 8 + 256 + 32 = 296. No property is named for bit 32, so it shows that unnamed bits survive:
  // clearing 256 leaves 40, which is 8 | 32.
  ASSERT_EQ(dir->Put("AccessSSLFlags", long(plat::kAccessSSL | plat::kAccessSSL128 | 32)), plat::S_OK);
  ASSERT_EQ(dir->Put("AccessSSL128", false), plat::S_OK);
  ASSERT_EQ(dir->Put("AccessRead", true), plat::S_OK);
  ASSERT_EQ(dir->Put("Path", "/opt/lvwm/LVWSecure"), plat::S_OK);
  ASSERT_EQ(dir->SetInfo(), plat::S_OK);
  EXPECT_EQ(Key("\\1\\Root\\LVWSecure")->QueryDword("AccessSSLFlags"), plat::kAccessSSL | 32);

  RefPtr<AdminObject> read;
  // The empty class accepts whatever class the child has.
  ASSERT_EQ(root->GetObject("", "lvwsecure", &read), plat::S_OK);
  Variant v;
  ASSERT_EQ(read->Get("AccessSSL", &v), plat::S_OK);
  EXPECT_TRUE(v.AsBool());
  ASSERT_EQ(read->Get("AccessSSL128", &v), plat::S_OK);
  EXPECT_FALSE(v.AsBool());
  ASSERT_EQ(read->Get("AccessFlags", &v), plat::S_OK);
  EXPECT_EQ(v.AsLong(), long(plat::kAccessRead));
  // A whole value that was never stored is an error, whereas a flag bit of a missing value reads
  // as false.
  EXPECT_EQ(read->Get("AppRoot", &v), plat::E_ADS_PROPERTY_NOT_FOUND);
  EXPECT_EQ(root->GetObject("IIsWebServer", "LVWSecure", &read), plat::E_ADS_UNKNOWN_OBJECT);
}

TEST_F(WebAdminTest, DeleteTakesTheDirectoryWithWhatIsBeneathItAndOnlyThat) {
  // Creating the deeper key also creates "app" on the way, which is opened below to receive its
  // class.
  ASSERT_TRUE(RegKey::Create(Hive::kLocalMachine, kSite1 + "\\Root\\app\\images"));
  ASSERT_TRUE(RegKey::Create(Hive::kLocalMachine, kSite1 + "\\Root\\other"));
  // Without a KeyType the object would be of class "IIsObject", and the delete by class below
  // would not find it.
  Key("\\1\\Root\\app")->SetString("KeyType", "IIsWebVirtualDir");
  auto root = Bind("IIS://localhost/W3SVC/1/Root");
  // A class mismatch is reported like a missing child, and nothing is deleted.
  EXPECT_EQ(root->Delete("IIsWebServer", "app"), plat::E_ADS_UNKNOWN_OBJECT);
  EXPECT_EQ(plat::InvokeByName(root.get(), "Delete", {"IIsWebVirtualDir", "APP"}), plat::S_OK);
  EXPECT_FALSE(Key("\\1\\Root\\app"));
  EXPECT_TRUE(Key("\\1\\Root\\other"));
  EXPECT_TRUE(Key("\\1\\Root"));
  EXPECT_EQ(root->Delete("IIsWebVirtualDir", "app"), plat::E_ADS_UNKNOWN_OBJECT);
  // As part of a registry path this name could step over to the sibling "other"; the name check
  // refuses it before any key is opened.
  EXPECT_EQ(root->Delete("", "a\\..\\other"), plat::E_ADS_BAD_PATHNAME);
}

TEST_F(WebAdminTest, SitesAreListedByNumberAndASavedObjectIsNotBroughtBackAfterADelete) {
  // As text "10" would sort before "2", so the order expected below proves that numbers are
  // compared. These keys have no KeyType and are listed all the same.
  for (const char* n : {"10", "2"}) RegKey::Create(Hive::kLocalMachine, std::string(plat::kWebServiceKey) + "\\" + n);
  auto service = Bind("IIS://localhost/W3SVC");
  std::vector<std::string> names;
  for (const auto& child : service->Children()) names.push_back(child->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "10"}));

  auto root = Bind("IIS://localhost/W3SVC/1/Root");
  RefPtr<AdminObject> dir;
  ASSERT_EQ(root->Create("IIsWebVirtualDir", "app", &dir), plat::S_OK);
  ASSERT_EQ(dir->SetInfo(), plat::S_OK);
  ASSERT_EQ(root->Delete("IIsWebVirtualDir", "app"), plat::S_OK);
  // Put only queues the value in memory, so it succeeds on a deleted object. SetInfo notices the
  // loss because it opens the key of a saved object instead of creating it.
  ASSERT_EQ(dir->Put("Path", "/srv/app"), plat::S_OK);
  EXPECT_EQ(dir->SetInfo(), plat::E_ADS_UNKNOWN_OBJECT);
  EXPECT_FALSE(Key("\\1\\Root\\app"));
}

}  // namespace

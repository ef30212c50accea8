// The small site the host's tests serve, and the fixture that serves it
// from one host a test program shares: the site's pages and session
// object, the folders of its configuration store, and a certificate for
// its TLS listener.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http_client.h"
#include "platform/isolated_machine.h"
#include "platform/script_pages.h"
#include "platform/webhost.h"

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define ASSERT_HAS(text, part) ASSERT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text).substr(0, 3000)

namespace webhost_fixture {

// The names of the tests that use it.
using namespace plat;
using namespace plat::web;
using webhost_test::Browser;
using webhost_test::Reply;
using webhost_test::UrlEncode;

// What the streamed page and its client tell each other.
extern std::atomic<bool> g_clientHasFirst, g_streamAhead, g_pageEnded;

// page_object.cpp's class.
constexpr char kPageObjectClass[] = "{6B1F0E2A-94C3-4D7B-A2E5-3C8D1F0B7A62}";
constexpr char kPageObject[] = "WebHostTest.Page.1";
constexpr char kStoreKey[] = "SOFTWARE\\TestHost";
constexpr char kCookie[] = "TSID";
// What a browser that has not logged in carries, signed: its cookie and its
// web session ID.
constexpr char kToken[] = "[0-9a-f]{32}\\.[0-9a-f]+\\.[A-Za-z0-9_-]*\\.[0-9a-f]{64}";

void Write(IDispatch* object, HttpResponse* out, const std::string& text);
// The site: a start page and pages of each kind the tests need.
const ScriptSite& TestSite();
HostOptions Options();
// A self-signed certificate and key for 127.0.0.1.
bool MakeCertificate(const std::string& folder, std::string* cert, std::string* key);
bool SetFolder(const std::string& alias, const std::string& path, uint32_t access, uint32_t ssl = 0);
void WriteFile(const std::string& path, const std::string& text);

struct TestHost {
  plat_test::IsolatedMachine machine;
  std::string folder, cert, key;
  std::unique_ptr<WebHost> host;
};
extern TestHost* g_host;

class WebHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static int port() { return g_host->host->port(); }
  static int tlsPort() { return g_host->host->tlsPort(); }

  // The start page in the browser's session; the web session ID it shows.
  static std::string Start(Browser& b, bool tls = false);
  // The browser's session cookie's value.
  static std::string CookieOf(const Browser& b);
};

}  // namespace webhost_fixture

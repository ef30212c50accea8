// The request side of an extension: which command a request reaches, with
// which fields, and what is refused before any handler runs.
#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/extension_request.h"

namespace {

using plat_test::ExtensionRequest;

// Two commands, as an extension has them: one with fields, the default.
class TwoCommands : public plat::HttpServer {
 public:
  TwoCommands() {
    // The handler gets its values in the order of this list, so f[0] is the user and f[1] the
    // password wherever they stood in the request; both exist, or the server would have refused
    // the request first.
    AddCommand("Login", {"user", "password"},
               [this](plat::HttpServerContext& c, const std::vector<std::string>& f) {
                 calls.push_back("Login(" + f[0] + "," + f[1] + ")");
                 c.Write("page of " + f[0]);
               });
    AddCommand(
        "Default", {},
        [this](plat::HttpServerContext& c, const std::vector<std::string>&) {
          calls.push_back("Default");
          StartContent(c);
          WriteTitle(c);
          EndContent(c);
        },
        true);
  }
  std::string Description() const override { return "Test Extension"; }
  // One entry for each handler run, so an empty list shows that no handler was reached.
  std::vector<std::string> calls;
};

struct Answer {
  std::string status, calls, written;
};

// Runs one body through a fresh server, so the calls in the answer belong to this request alone.
// It also checks what holds for accepted and refused requests alike: the success code, one header
// call, and no body bytes ahead of it.
Answer Post(const std::string& body, const std::string& contentType = "application/x-www-form-urlencoded") {
  TwoCommands server;
  ExtensionRequest r;
  r.body = body;
  r.contentType = contentType;
  EXPECT_EQ(r.Run([&](plat::EXTENSION_CONTROL_BLOCK* ecb) { return server.HttpExtensionProc(ecb); }),
            plat::HSE_STATUS_SUCCESS);
  EXPECT_EQ(r.headerCalls, 1);
  EXPECT_FALSE(r.wroteBeforeHeader);
  EXPECT_NE(r.headers.find("Content-Type: text/html\r\n"), std::string::npos) << r.headers;
  std::string calls;
  for (const auto& c : server.calls) calls += c;
  return {r.status, calls, r.written};
}

TEST(HttpServerTest, TheCommandFieldPicksTheHandlerAndTheFieldsComeByName) {
  const struct {
    const char* body;
    const char* calls;
  } cases[] = {
      {"MfcISAPICommand=Login&user=8001&password=1234", "Login(8001,1234)"},
      // Selector name and command in any case, fields in any order.
      {"password=1234&mfcisapicommand=LOGIN&USER=8001", "Login(8001,1234)"},
      // Decoded: + is a blank, %XX a byte; empty values and empty pieces.
      {"MfcISAPICommand=Login&user=a+b%26c%3D&&password=", "Login(a b&c=,)"},
      {"MfcISAPICommand=Login&user=x&password=y&extra=ignored", "Login(x,y)"},
      {"", "Default"},
      {"user=8001", "Default"},
  };
  // The extra field in the fourth row is ignored, while "user=8001" alone names no command and so
  // runs the default, which does not see the field.
  for (const auto& c : cases) {
    const Answer a = Post(c.body);
    EXPECT_EQ(a.status, "200 OK") << c.body;
    EXPECT_EQ(a.calls, c.calls) << c.body;
  }
  EXPECT_EQ(Post("MfcISAPICommand=Login&user=8001&password=1").written, "page of 8001");
}

TEST(HttpServerTest, TheDefaultPageHoldsOnlyTheTitle) {
  // An empty form has no command field, so the default handler builds the page from the three
  // content methods in order.
  const Answer a = Post("");
  EXPECT_EQ(a.written,
            "<html>\n<head><title>Test Extension</title></head>\n<body></body>\n</html>\n");
}

TEST(HttpServerTest, BadRequestsAreRefusedBeforeAnyHandler) {
  const struct {
    const char* body;
    const char* contentType;
    const char* status;
  } cases[] = {
      {"MfcISAPICommand=Login&user=8001", "application/x-www-form-urlencoded", "400 Bad Request"},
      {"MfcISAPICommand=Logout", "application/x-www-form-urlencoded", "400 Bad Request"},
      {"MfcISAPICommand=", "application/x-www-form-urlencoded", "400 Bad Request"},
      {"MfcISAPICommand=Login&user=a&user=b&password=c", "application/x-www-form-urlencoded", "400 Bad Request"},
      {"MfcISAPICommand=Login&user=%4&password=c", "application/x-www-form-urlencoded", "400 Bad Request"},
      {"MfcISAPICommand=Login&user=%zz&password=c", "application/x-www-form-urlencoded", "400 Bad Request"},
      {"MfcISAPICommand=Login&user=a%00b&password=c", "application/x-www-form-urlencoded", "400 Bad Request"},
      {"MfcISAPICommand=Login&user=a&password=c", "multipart/form-data; boundary=x", "400 Bad Request"},
      {"MfcISAPICommand=Login&user=a&password=c", "application/x-www-form-urlencoded; charset=UTF-8",
       "200 OK"},
  };
  // The rows fail at different steps: a required field missing, a command unknown or empty, a name
  // repeated, a broken escape, a NUL, a wrong media type. The last row passes because the
  // parameters after ';' are cut off before the type is compared.
  for (const auto& c : cases) {
    const Answer a = Post(c.body, c.contentType);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (std::string(c.status) != "200 OK") {
      EXPECT_EQ(a.calls, "") << c.body;
    }
  }
}

TEST(HttpServerTest, TheFormIsBounded) {
  std::string many = "MfcISAPICommand=Login&user=a&password=b";
  // 3 fields and 64 more make 67, beyond the limit of 64. The text itself is far below
  // kMaxFormBytes, so it is the count that refuses it.
  for (size_t i = 0; i < plat::kMaxFormFields; ++i) many += "&f" + std::to_string(i) + "=x";
  EXPECT_EQ(Post(many).status, "400 Bad Request");
  // The value alone fills the 65536 bytes; the rest of the form pushes it over, and the size is
  // checked before any parsing.
  EXPECT_EQ(Post("MfcISAPICommand=Login&user=" + std::string(plat::kMaxFormBytes, 'a') + "&password=b").status,
            "413 Request Entity Too Large");

  // A body the host claims but does not hand over.
  TwoCommands server;
  ExtensionRequest r;
  r.body = "MfcISAPICommand=Login&user=a&password=b";
  auto proc = [&](plat::EXTENSION_CONTROL_BLOCK* ecb) {
    // One byte short is enough: the server does not wait for or read the rest, it refuses.
    ecb->cbAvailable = ecb->cbTotalBytes - 1;
    return server.HttpExtensionProc(ecb);
  };
  r.Run(proc);
  EXPECT_EQ(r.status, "400 Bad Request");
  EXPECT_TRUE(server.calls.empty());
  EXPECT_EQ(server.HttpExtensionProc(nullptr), plat::HSE_STATUS_ERROR);
}

TEST(HttpServerTest, AGetTakesItsFieldsFromTheQueryString) {
  TwoCommands server;
  ExtensionRequest r;
  r.method = "GET";
  // The empty type does no harm here, as the media type is checked for a POST body only.
  r.contentType = "";
  r.query = "MfcISAPICommand=Login&user=q&password=p";
  r.Run([&](plat::EXTENSION_CONTROL_BLOCK* ecb) { return server.HttpExtensionProc(ecb); });
  EXPECT_EQ(r.written, "page of q");
}

TEST(HttpServerTest, ServerVariablesAndHeadersAreBounded) {
  struct Probe : plat::HttpServer {
    Probe() {
      AddCommand(
          "Default", {},
          [this](plat::HttpServerContext& c, const std::vector<std::string>&) {
            seen = c.ServerVariable("WEB_SESSION_ID");
            huge = c.ServerVariable("HUGE");
            missing = c.ServerVariable("NONE");
            c.AddHeader("Cache-Control: no-store");
            c.AddHeader("X-A: b\r\nSet-Cookie: x=y");
          },
          true);
    }
    std::string Description() const override { return "Probe"; }
    std::string seen, huge, missing;
  } probe;
  ExtensionRequest r;
  r.variables["WEB_SESSION_ID"] = "abc";
  // With its NUL this needs 4098 bytes, one more than the buffer of 4097.
  r.variables["HUGE"] = std::string(plat::kMaxServerVariable + 1, 'h');
  r.Run([&](plat::EXTENSION_CONTROL_BLOCK* ecb) { return probe.HttpExtensionProc(ecb); });
  EXPECT_EQ(probe.seen, "abc");
  EXPECT_EQ(probe.huge, "");
  EXPECT_EQ(probe.missing, "");
  // The whole text is compared, to show that the line with a break is dropped entirely, not cut at
  // the break.
  EXPECT_EQ(r.headers, "Content-Type: text/html\r\nCache-Control: no-store\r\n");
}

TEST(HttpServerTest, TheVersionCarriesTheDescriptionCutToItsField) {
  struct Long : TwoCommands {
    std::string Description() const override { return std::string(300, 'd'); }
  } server;
  plat::HSE_VERSION_INFO info{};
  // Filled with 'x' so that the closing NUL has to come from the call itself: 300 characters are
  // cut to 255 and byte 255 is the NUL.
  std::memset(info.lpszExtensionDesc, 'x', sizeof info.lpszExtensionDesc);
  ASSERT_TRUE(server.GetExtensionVersion(&info));
  EXPECT_EQ(info.dwExtensionVersion, plat::HSE_VERSION);
  EXPECT_EQ(std::string(info.lpszExtensionDesc), std::string(plat::HSE_MAX_EXT_DLL_NAME_LEN - 1, 'd'));
  EXPECT_FALSE(server.GetExtensionVersion(nullptr));
}

}  // namespace

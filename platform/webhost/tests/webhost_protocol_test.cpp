// The web host over HTTP and TLS as the protocols have it: the TLS
// versions and ciphers it speaks, its certificate and key, bodies, their
// codings and lengths, and the headers of its answers.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "webhost_fixture.h"
#include "platform/registry.h"
#include "platform/wait_until.h"
#include "test_servers.h"

namespace {

using namespace webhost_fixture;

// Each case offers one client configuration to the shared host's TLS listener and looks at what
// was agreed. The text begins with the protocol version and goes on to the cipher suite, so the
// prefix "TLS1.2 ECDHE-" checks the version and the key exchange together.
TEST_F(WebHostTest, TheTlsListenerSpeaksOnlyTls12And13WithForwardSecrecy) {
  struct Case {
    const char* what;
    const char* priorities;
    const char* agreed;  // its beginning; "" refused
  };
  // The strings are GnuTLS priorities: a "-...-ALL" empties a category and the "+" entries after
  // it refill it. The cases on key exchange, ciphers and signatures allow TLS 1.2 alone, since a
  // client still offering TLS 1.3 could agree on that and hide the refusal.
  const Case cases[] = {
      {"a client's defaults", "NORMAL", "TLS1.3"},
      {"TLS 1.2 with ECDHE", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "TLS1.2 ECDHE-"},
      {"TLS 1.1", "NORMAL:-VERS-ALL:+VERS-TLS1.1", ""},
      {"TLS 1.0", "NORMAL:-VERS-ALL:+VERS-TLS1.0", ""},
      {"static RSA key exchange", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+RSA", ""},
      {"a CBC cipher", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC", ""},
      {"TLS 1.2 with SHA-1 signatures only", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-RSA-SHA1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string agreed = webhost_test::Handshake(tlsPort(), c.priorities);
    // Every string begins with "", so the prefix test would pass whatever was agreed; a refusal
    // needs an exact comparison.
    if (*c.agreed) {
      EXPECT_EQ(agreed.rfind(c.agreed, 0), 0u) << agreed;
    } else {
      EXPECT_EQ(agreed, "");
    }
  }
}

// Each case gives a host of its own one faulty pair of files and expects Start to fail with a
// message holding the path of every file at fault. The shared host keeps its good pair.
TEST_F(WebHostTest, ABadCertificateOrKeyIsAnErrorThatNamesTheFile) {
  const std::string dir = g_host->machine / "certs";
  // mkdir fails on a folder that exists, so no earlier test may have made "certs" in the shared
  // machine folder.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/other").c_str(), 0700), 0);
  std::string otherCert, otherKey;
  ASSERT_TRUE(MakeCertificate(dir + "/other", &otherCert, &otherKey));
  const std::string cert = g_host->cert, key = g_host->key;
  const std::string garbage = dir + "/garbage.pem";
  // The PEM frame is intact and only the content is broken. The unnamed stream is destroyed at the
  // end of the statement, which flushes and closes the file before a host reads it.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    std::string cert, key;
    std::vector<std::string> named;
  };
  // In the last case both files are well formed and only their pairing is wrong, so the message
  // must name both.
  const std::vector<Case> cases = {
      {"no certificate file", dir + "/missing.pem", key, {dir + "/missing.pem"}},
      {"no key file", cert, dir + "/missing-key.pem", {dir + "/missing-key.pem"}},
      {"a certificate that does not parse", garbage, key, {garbage}},
      {"a key that does not parse", cert, garbage, {garbage}},
      {"a key that is a certificate", cert, cert, {cert}},
      {"the key of another certificate", cert, otherKey, {otherKey, cert}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostOptions o = Options();
    o.tlsPort = 0;
    o.certFile = c.cert;
    o.keyFile = c.key;
    WebHost host(o);
    std::string why;
    EXPECT_FALSE(host.Start(&why));
    for (const std::string& file : c.named) EXPECT_HAS(why, file);
  }
}

TEST_F(WebHostTest, BodiesCodingsAndHeadersAreAnsweredAsHttpSays) {
  Browser b(port());
  ASSERT_FALSE(Start(b).empty());
  const auto chunked = [&](size_t size) {
    std::string body;
    const std::string piece(8192, 'a');
    // 2000 is hexadecimal for the 8192 bytes of a piece. The size is rounded up to whole pieces:
    // 100 * 1024 gives 13 chunks, 106496 bytes.
    for (size_t sent = 0; sent < size; sent += piece.size()) body += "2000\r\n" + piece + "\r\n";
    return "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TestBrowser/1.0\r\nCookie: " + b.cookies() +
           "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: "
           "chunked\r\n\r\n" +
           body + "0\r\n\r\n";
  };
  // A body must say its length ahead, answered at once however the chunks begin.
  const std::string chunkedHead =
      "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // The last two bodies never end: one announces 0x5F5E100, that is 100000000 bytes, and sends
  // four, the other is a chunk extension without a line end. A 411 for them can't depend on having
  // read the whole body.
  for (const std::string& start : {chunked(8 * 1024), chunked(100 * 1024), chunkedHead + "5F5E100\r\naaaa",
                                   chunkedHead + "10;" + std::string(60000, 'e')})
    EXPECT_EQ(webhost_test::Exchange(port(), start, false, "", "", 5).status, 411);
  // After an error that closes the connection, what follows on it is neither read nor answered.
  const std::string next = "GET /site/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string& first : {std::string("GET /site/style.css HTTP/1.1\r\n\r\n"),
                                   std::string("GET /site/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nBroken\r\n\r\n")}) {
    const Reply r = webhost_test::Exchange(port(), first + next, false, "", "", 5);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Connection"), "close");
    // An answer to the second request would start with this status line, so finding it behind the
    // 400 would show that the host had read on.
    EXPECT_LACKS(r.body, "HTTP/1.1 200");
  }
  const Reply coding = webhost_test::Exchange(
      port(), "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", false, "", "",
      5);
  // A coding other than chunked gets 501 rather than 411, on the host's own error page, which
  // "errorText" marks.
  EXPECT_EQ(coding.status, 501);
  EXPECT_HAS(coding.body, "errorText");

  // Every answer says nosniff once; every page names its character set.
  const Reply start = Browser(port(), "Other").Get("/site/start.asp");
  EXPECT_EQ(start.Header("Content-Type"), "text/html; charset=windows-1252");
  // Counting the lines catches a header that is sent twice, which reading a single value would not
  // show.
  EXPECT_EQ(start.All("X-Content-Type-Options").size(), 1u);
  EXPECT_EQ(b.Get("/site/nothing.asp").Header("Content-Type"), "text/html; charset=windows-1252");
  EXPECT_EQ(b.Get("/site/help/help.html").Header("Content-Type"), "text/html; charset=windows-1252");
  const Reply audio = b.Get("/site/audio.asp");
  EXPECT_EQ(audio.Header("Content-Type"), "audio/x-wav");
  EXPECT_EQ(audio.All("X-Content-Type-Options").size(), 1u);
  // The pages are written in the machine's code page.
  const std::string codePage = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
  {
    // The block ends the key object's life before the key is deleted further down.
    auto key = RegKey::Create(Hive::kLocalMachine, codePage);
    ASSERT_TRUE(key);
    key->SetString("ACP", "1251");
  }
  EXPECT_TRUE(plat_test::WaitUntil(
      [&] { return b.Get("/site/page.asp").Header("Content-Type") == "text/html; charset=windows-1251"; }));
  // Put back for the tests after this one.
  ASSERT_TRUE(RegKey::DeleteKey(Hive::kLocalMachine, codePage));
  // Waiting here keeps the next test from starting while the host still answers with windows-1251.
  EXPECT_TRUE(plat_test::WaitUntil(
      [&] { return b.Get("/site/page.asp").Header("Content-Type") == "text/html; charset=windows-1252"; }));
}

// The statuses of every answer on one connection that sends `raw`, read
// until the host closes it (*closed) or 10 s pass.
std::vector<int> AnswersOn(int port, const std::string& raw, bool* closed) {
  *closed = false;
  std::vector<int> statuses;
  const int fd = vqtest::ConnectLoopback(port, 10);
  if (fd < 0) return statuses;
  // The host may close before it has taken everything; MSG_NOSIGNAL turns the SIGPIPE that would
  // end the test program into an error. A failed or short send gives no statuses and leaves
  // *closed false.
  if (send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size())) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The short poll brings the loop back to its deadline about every 100 ms while the host is
      // silent.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // Zero is an orderly close. A reset gives -1 and leaves *closed false, but the answers
      // received until then are still parsed.
      if (n <= 0) {
        *closed = n == 0;
        break;
      }
      data.append(buffer, size_t(n));
    }
    std::smatch m;
    for (size_t at = 0; at < data.size();) {
      const size_t end = data.find("\r\n\r\n", at);
      // An incomplete head, or bytes that don't start a status line where the next answer should
      // begin, end the walk.
      if (end == std::string::npos || data.compare(at, 9, "HTTP/1.1 ") != 0) break;
      statuses.push_back(std::atoi(data.c_str() + at + 9));
      const std::string head = data.substr(at, end - at);
      // The leading line break ties the match to the start of a header line, so a name that merely
      // ends in Content-Length isn't taken for it.
      const bool sized = std::regex_search(head, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase));
      // Skips the blank line and the body to reach the next answer. Without a length the body
      // counts as empty, and a body that is there after all stops the walk at the next status line
      // check.
      at = end + 4 + (sized ? std::stoul(m[1]) : 0);
    }
  }
  close(fd);
  return statuses;
}

// The body is 73 bytes: 5 of form data, then a complete 68-byte GET. Read with length 5, the GET
// is a second request; read with length 73, it is part of the body. A refusal must therefore give
// exactly one 400 and no second status.
TEST_F(WebHostTest, ABodyWhoseLengthIsUnclearIsRefusedAndNothingAfterItIsRead) {
  // Its "Connection: close" ends the connection in the one case where this request is answered.
  // The POST doesn't ask for a close, so after a 400 the close is the host's own doing.
  const std::string hidden = "GET /site/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string head = "POST /site/nothing.asp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string body = "a=1&b" + hidden;
  const std::string whole = std::to_string(body.size());
  struct Case {
    const char* what;
    std::string lengths;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {"two lengths", "Content-Length: 5\r\nContent-Length: " + whole + "\r\n", {400}},
      {"two lengths, the longer first", "Content-Length: " + whole + "\r\nContent-Length: 5\r\n", {400}},
      {"a list of two lengths", "Content-Length: 5, " + whole + "\r\n", {400}},
      {"a length and a transfer coding", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", {400}},
      {"a transfer coding and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", {400}},
      {"a negative length", "Content-Length: -5\r\n", {400}},
      {"a signed length", "Content-Length: +5\r\n", {400}},
      {"a length with a list's empty end", "Content-Length: 5,\r\n", {400}},
      // The library joins a folded line to the name before it.
      {"a length folded onto a second line", "Content-Length: 5\r\n " + whole + ", 5\r\n", {400}},
      {"a header folded onto a second line", "X-A: 1\r\n 2 3\r\nContent-Length: 5\r\n", {400}},
      // The same length twice is still one length: the body, then the next request.
      {"one length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", {404, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    EXPECT_EQ(AnswersOn(port(), head + c.lengths + "\r\n" + body, &closed), c.statuses);
    // A host that sent its 400 and then kept the connection open would give the same statuses once
    // the 10 s had passed; only this check tells the two apart.
    EXPECT_TRUE(closed);
  }
}

}  // namespace

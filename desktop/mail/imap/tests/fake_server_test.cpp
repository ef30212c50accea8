#include <gtest/gtest.h>

#include "cclient_shim.h"
#include "imap_ext.h"
#include "kzss_e95.h"
#include "mail_callbacks.h"
#include "test_servers.h"

namespace {

TEST(Explore, Wire) {
  ASSERT_TRUE(mailimap::LinkLibrary(true));
  shim::SetTimeouts(5);
  vqtest::FakeImapServer server;
  server.Line("* OK host.example.com Lumivox IMAP v2.05.12 ready")
      .Expect("(?P<t>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5 idle X_BRISKO_SWITCH_R5")
      .Line("${t} OK done")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  struct P : mailimap::LogonProvider {
    void GetLogon(std::string& u, std::string& p) override { u = "u1"; p = "1234"; }
  } provider;
  mailimap::SetLogonProvider(&provider);
  struct mail_stream* s = shim::Open("{127.0.0.1:" + std::to_string(server.port()) + "/notls}", shim::kHalfOpen);
  printf("stream %p fqdn %s ver %s err %s switch %d idle %d\n", (void*)s, g_ServerFQDN.c_str(),
         g_ServerVersion.c_str(), g_LastError.c_str(), imap_switch_type(s), imap_idle_capable(s));
  shim::Close(s);
  auto r = server.Finish();
  printf("ok %d %s\n", r.ok, r.error.c_str());
  for (auto& l : r.received) printf("R %s\n", l.c_str());
  auto h = mailimap::Hooks();
  printf("hooks send %lu caps %lu getbuf %lu open %lu close %lu\n", h.send, h.capabilities, h.getbuffer, h.open, h.close);
}

}  // namespace

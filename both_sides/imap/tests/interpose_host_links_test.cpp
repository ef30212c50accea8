// A host that links the IMAP library itself: the library is bound in the
// global scope before the interposing library is loaded, so that library
// receives neither the library's calls nor its callbacks, and its start-up
// check says so.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/interpose_probe.h"
#include "test_servers.h"

// host_library_use.cpp: the host's own use of the library and its callbacks.
long HostMaxLoginTrials();
unsigned long HostLoginCalls();

namespace {

using vqtest::FakeImapServer;

TEST(InterposeHostLinksTest, ALibraryTheHostLinksIsNotInterposedAndTheCheckSaysSo) {
  ASSERT_GT(HostMaxLoginTrials(), 0);
  void* probe = dlopen(VQ_INTERPOSE_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto inEffect = reinterpret_cast<VqProbeInEffectFn>(dlsym(probe, "vqprobe_in_effect"));
  auto open = reinterpret_cast<VqProbeOpenFn>(dlsym(probe, "vqprobe_open"));
  ASSERT_TRUE(inEffect && open);

  char why[512] = "";
  EXPECT_FALSE(inEffect(why, sizeof why));
  EXPECT_NE(std::string(why).find("the global scope gives"), std::string::npos) << why;
  EXPECT_NE(std::string(why).find("c-client"), std::string::npos) << why;

  FakeImapServer server;
  server.Line("* OK host.example.com ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 X_PROBE")
      .Line("${c} OK done")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  VqProbeOpen out{};
  open(("{127.0.0.1:" + std::to_string(server.port()) + "/notls}").c_str(), "1", "2", &out);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  // The capabilities came and the host's callback was asked for the logon.
  EXPECT_GE(HostLoginCalls(), 1u);
  EXPECT_EQ(out.calls, 0u);
  EXPECT_EQ(out.loginCalls, 0u);
}

}  // namespace

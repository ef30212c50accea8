// The configuration of the web host: a program that does not link the IMAP
// library loads a library that interposes one of its functions with dlopen;
// the IMAP library comes in as that library's dependency, after it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/interpose_probe.h"
#include "test_servers.h"

namespace {

using vqtest::FakeImapServer;

TEST(InterposeDlopenTest, ALibraryLoadedWithDlopenReceivesTheLibrarysCalls) {
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "mail_open"), nullptr) << "the host must not link the IMAP library";
  void* probe = dlopen(VQ_INTERPOSE_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto inEffect = reinterpret_cast<VqProbeInEffectFn>(dlsym(probe, "vqprobe_in_effect"));
  auto open = reinterpret_cast<VqProbeOpenFn>(dlsym(probe, "vqprobe_open"));
  ASSERT_TRUE(inEffect && open);

  char why[512] = "";
  EXPECT_TRUE(inEffect(why, sizeof why)) << why;

  // The library can only choose AUTHENTICATE LOGIN when its own parse of
  // the capabilities ran after ours, and the user it sends comes from the
  // probe's callback.
  const std::string user = "8005551234", password = "4321";
  FakeImapServer server;
  server.Line("* OK host.example.com ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=LOGIN X_PROBE")
      .Line("${c} OK done")
      .Expect("(?P<a>\\w+) AUTHENTICATE LOGIN")
      .Line("+ VXNlcm5hbWU6")
      .Expect(vqtest::Base64(user))
      .Line("+ UGFzc3dvcmQ6")
      .Expect(vqtest::Base64(password))
      .Line("${a} OK logged in")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  VqProbeOpen out{};
  open(("{127.0.0.1:" + std::to_string(server.port()) + "/notls}").c_str(), user.c_str(),
       password.c_str(), &out);
  EXPECT_TRUE(out.opened);
  EXPECT_GE(out.calls, 1u);
  EXPECT_NE(std::string(out.capabilities).find("X_PROBE"), std::string::npos) << out.capabilities;
  EXPECT_GE(out.loginCalls, 1u);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

}  // namespace

// The session's parts that need no server: the texts of logon errors, the
// network check, the session list and the offline answers.
#include "mail/session/tests/session_fixture.h"

using namespace sessiontest;
using mailsession::NetInterface;

namespace {

using ClassifyTest = SessionTest;

// The classification itself is the classifier's (imap/logon_outcome.h);
// here the session's texts for each of its answers.
TEST_F(ClassifyTest, LogonErrorsShowTheServersWordsOrTheSessionsTexts) {
  CIMAPSession session;
  // ClassifyLogonError returns the bracketed number and rewrites the text. In the first row "xx
  // [102]   Change it now  " gives 102 and the trimmed words after the bracket, while code 2 is
  // returned but its server text is replaced. An empty text depends on loginRequested: 1003 after
  // a login request, 1008 without one.
  const struct {
    const char* text;
    int loginRequested;
    int code;
    std::string shown;
  } cases[] = {
      {"xx [102]   Change it now  ", 0, 102, "Change it now"},
      {"[2] Internal detail", 1, 2, Text(1003)},
      {"Can't connect to h,143: Network is down (10050)", 0, 0, Text(1007)},
      {"Connection failed to [127.0.0.1],143: Connection refused", 0, 0, Text(1026)},
      {"Can't connect to h,143: timed out (10060)", 0, 0, Text(1008)},
      {"", 1, 0, Text(1003)},
      {"", 0, 0, Text(1008)},
  };
  for (const auto& c : cases) {
    g_LoginRequested = c.loginRequested;
    // The call changes its argument, so it gets a copy and the table row stays intact for the
    // failure message.
    std::string text = c.text;
    EXPECT_EQ(session.ClassifyLogonError(text), c.code) << c.text;
    EXPECT_EQ(text, c.shown) << c.text;
  }
  // The flag is global and would otherwise leak into later tests.
  g_LoginRequested = 0;
  // If the texts came back empty or alike, the comparisons above would prove nothing.
  for (unsigned id : {1003u, 1007u, 1008u, 1026u}) EXPECT_FALSE(Text(id).empty()) << id;
  EXPECT_NE(Text(1003), Text(1008));
}

TEST_F(ClassifyTest, NetworkIsAvailableWhenAnInterfaceOtherThanLoopbackRuns) {
  // In these flags 0x1 is up, 0x8 loopback and 0x40 running, so 0x49 is a running loopback and
  // 0x41 a running card. The scan stops at the first card that runs, which is why eth1 leaves no
  // line after wlan0.
  const struct {
    std::vector<NetInterface> interfaces;
    int available;
    std::vector<std::string> lines;
  } cases[] = {
      {{{"lo", 0x49}}, 0, {"imap: Checking for network", "imap: Network not is running"}},
      {{{"lo", 0x49}, {"eth0", 0x1}, {"wlan0", 0x41}, {"eth1", 0x41}},
       1,
       {"imap: Checking for network", "imap: <eth0> <1222>", "imap: <wlan0> <0>"}},
      {{{"eth0", 0x0}},
       0,
       {"imap: Checking for network", "imap: <eth0> <1222>", "imap: Network not is running"}},
  };
  for (const auto& c : cases) {
    interfaces_ = c.interfaces;
    Lines().clear();
    EXPECT_EQ(IsNetworkAvailable(), c.available);
    std::vector<std::string> lines;
    for (const auto& l : Lines()) lines.push_back(l.first);
    EXPECT_EQ(lines, c.lines);
  }
  // A list that cannot be read counts as no network.
  mailsession::SetInterfaceListerForTesting([](std::vector<NetInterface>*) { return false; });
  EXPECT_EQ(IsNetworkAvailable(), 0);
  // The machine's own list answers without failing.
  mailsession::SetInterfaceListerForTesting(nullptr);
  const int own = IsNetworkAvailable();
  EXPECT_TRUE(own == 0 || own == 1);
}

TEST_F(ClassifyTest, SessionsJoinTheListAndTheLastOneUnregistersTheWindowClass) {
  EXPECT_FALSE(mailsession::MwiWindowClassRegistered());
  {
    CIMAPSession a;
    EXPECT_TRUE(mailsession::MwiWindowClassRegistered());
    {
      CIMAPSession b;
      EXPECT_EQ(g_IMAPSessionList.size(), 2u);
    }
    EXPECT_TRUE(mailsession::MwiWindowClassRegistered());
    EXPECT_EQ(g_IMAPSessionList, std::vector<CIMAPSession*>{&a});
    // The session in the list has no stream either, yet a null stream must not find it.
    EXPECT_EQ(FindSession(nullptr), nullptr);
  }
  EXPECT_TRUE(g_IMAPSessionList.empty());
  EXPECT_FALSE(mailsession::MwiWindowClassRegistered());
}

TEST_F(ClassifyTest, OfflineSessionQueuesNothingAndGoesOfflineQuietly) {
  CIMAPSession session;
  EXPECT_EQ(session.QueueRead(1, 1), 0);
  EXPECT_EQ(session.QueueDelete(1, 1), 0);
  EXPECT_EQ(session.FlushRead(), 0);
  EXPECT_EQ(session.GoOffline(), 0);
  EXPECT_EQ(session.get_MessageCount(), 0);
  EXPECT_FALSE(TracedPart("imap: Offline"));
  // The value at rest is -1, and each call has to bring the counter back to it.
  EXPECT_EQ(g_SessionBusy, -1);
  // A suspended session does not ping.
  session.SuspendIdle();
  // Starting from 5 shows that Ping writes the result even when it aborts.
  int changed = 5;
  EXPECT_EQ(session.Ping(&changed, 15), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(Traced("imap: Ping aborted"));
  session.ResumeIdle();
  session.ResumeIdle();  // never below zero
  EXPECT_EQ(g_SessionBusy, -1);
}

}  // namespace

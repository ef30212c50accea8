// The receiving side of the hand-over in this process: a first instance runs
// its player dialog on the test's thread while another thread talks to
// its service as a second start (or a hostile peer) would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "app/dde_link.h"
#include "app/vonsal_app.h"
#include "platform/audio.h"
#include "platform/isolated_machine.h"
#include "platform/process_resources.h"
#include "platform/uiqueue.h"
#include "platform/wait_until.h"
#include "app/tests/trace_lines.h"
#include "sample/tests/sample_fixture.h"

namespace {

using plat_test::WaitUntil;

std::string Service() { return plat::LoadText(IDS_DDE_SERVICE); }

// Sends raw bytes on a new connection to the service and answers the first
// word the server sends back (nothing when it only closes).
std::vector<uint32_t> Exchange(const std::vector<std::vector<unsigned char>>& frames) {
  std::vector<uint32_t> answers;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dde::ServicePath(Service());
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return answers;
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) break;
    if (i + 1 == frames.size()) shutdown(fd, SHUT_WR);
    unsigned char b[4];
    if (recv(fd, b, 4, MSG_WAITALL) != 4) break;
    answers.push_back(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  close(fd);
  return answers;
}

std::vector<unsigned char> Connect(const std::string& topic = kDdeTopic) {
  return dde::EncodeFrame(dde::XTYP_CONNECT, 0, topic, Service(), nullptr, 0);
}
std::vector<unsigned char> Poke(const std::vector<unsigned char>& data, const std::string& topic = kDdeTopic) {
  return dde::EncodeFrame(dde::XTYP_POKE, dde::CF_TEXT, topic, kDdeTopic, data.data(), data.size());
}

std::vector<unsigned char> Block(const VonsalCommandLineInfo& info) {
  size_t n = 0;
  std::unique_ptr<unsigned char[]> b = info.Flatten(&n);
  return std::vector<unsigned char>(b.get(), b.get() + n);
}

class HandOverTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    std::string error;
    plat::ResourceModule lang = plat::ResourceModule::Load(kLanguageLibrary, kLanguage, &error);
    ASSERT_TRUE(lang) << error;
    plat::SetProcessResources(lang);
  }
  void TearDown() override {
    plat::SetProcessResources(plat::ResourceModule());
    // The dialog's end leaves a quit for the thread's next loop.
    for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE);) {
    }
  }

  app_test::TraceLines trace_;

  // Runs a first instance on this thread while `peer` runs on another; the
  // dialog is closed when the peer is done, whatever happened.
  void RunFirstInstanceWith(CVonsalApp& app, const std::function<void()>& peer) {
    std::thread other([&] {
      if (WaitUntil([] { return static_cast<bool>(plat::MainWindow()); })) peer();
      plat::PostMessage(plat::MainWindow(), plat::WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(app.InitInstance(), 0);
    other.join();
  }
};

TEST_F(HandOverTest, RunningInstanceTakesAGoodHandOverOnItsThreadAndRefusesDamagedOnes) {
  CVonsalApp app;
  const char* argv[] = {"vqdcva", "-close"};
  app.SetCommandLine(2, argv);

  // A stored message, played on the file sound back end.
  plat_test::ScopedEnv audio("VQ_AUDIO", "file");
  plat_test::ScopedEnv audioOut("VQ_AUDIO_OUT", machine_ / "out.pcm");
  plat_test::ScopedEnv pace("VQ_AUDIO_PACE", "fast");
  plat::SetAudioBackend(nullptr);
  const sample_test::Bytes blocks =
      sample_test::Converted(sample_test::AsBytes(sample_test::SpeechLike(8000, 2)), 3, 2);
  const std::string message = machine_ / "a message.vbk";
  plat_test::WriteFile(message, sample_test::HeaderFor(blocks.size()) + blocks);

  VonsalCommandLineInfo sent;
  sent.m_nFlags = VONSAL_PLAY | VONSAL_CLOSE;
  sent.shellCommand = CommandLineInfo::kFileOpen;
  sent.fileName = message;
  const std::vector<unsigned char> good = Block(sent);
  std::vector<unsigned char> cut(good.begin(), good.end() - 1);
  std::vector<unsigned char> garbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e'};
  std::vector<unsigned char> huge(dde::kMaxDataLength + 1, 'x');

  std::vector<unsigned char> header = Connect();
  header.resize(10);
  std::vector<unsigned char> foreign = Connect();
  foreign[0] ^= 0xFF;
  std::vector<unsigned char> oversized = Poke(huge);
  oversized.resize(dde::kFrameHeaderSize);

  const struct {
    const char* what;
    std::vector<std::vector<unsigned char>> frames;
    std::vector<uint32_t> answers;
  } cases[] = {
      {"truncated header", {header}, {0}},
      {"not a frame", {foreign}, {0}},
      {"poke before connect", {Poke(good)}, {0}},
      {"oversized data", {Connect(), oversized}, {1, 0}},
      {"truncated block", {Connect(), Poke(cut)}, {1, 0}},
      {"garbage block", {Connect(), Poke(garbage)}, {1, 0}},
      // Another topic is accepted, and its pokes acknowledged and ignored.
      {"poke on another topic", {Connect("print"), Poke(good, "print")}, {1, dde::DDE_FACK}},
  };

  bool acknowledged = false;
  RunFirstInstanceWith(app, [&] {
    for (const auto& c : cases) {
      EXPECT_EQ(Exchange(c.frames), c.answers) << c.what;
    }
    // After all of that the service still serves a second start.
    std::unique_ptr<dde::Instance> client;
    ASSERT_EQ(dde::Instance::Initialize(VonsalDdeClientCallback, dde::APPCMD_CLIENTONLY, &client),
              dde::DMLERR_NO_ERROR);
    std::unique_ptr<dde::Conversation> conversation = client->Connect(Service(), kDdeTopic);
    ASSERT_TRUE(conversation);
    acknowledged = conversation->Poke(kDdeTopic, dde::CF_TEXT, good.data(), good.size(), kPokeTimeoutMs);
    EXPECT_EQ(plat::WaitOne(app.InitFileEvent(), 20000), plat::WaitStatus::kSignaled);
  });

  EXPECT_TRUE(acknowledged);
  // The handed-over file was opened on this thread: a player made for it.
  const auto opened = app_test::TraceLines::With("CVonsalDlg::OnFileOpen(");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].text.find("OnFileOpen(" + message + ")"), std::string::npos) << opened[0].text;
  EXPECT_EQ(opened[0].thread, std::this_thread::get_id());
  const auto made = app_test::TraceLines::With("AudioPlayerFactory(  " + message + ")");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].thread, std::this_thread::get_id());
  EXPECT_FALSE(app_test::TraceLines::With("ComputerPlayer::Init():Return from waiting").empty());
  plat::SetAudioBackend(nullptr);
  EXPECT_EQ(app.m_cmdInfo, sent);
  // Closed: the event is clear and the service gone.
  plat::SharedEvent e = plat::SharedEvent::Open(kPlayerEventName, plat::EventReset::kManual);
  EXPECT_NE(plat::WaitOne(e, 0), plat::WaitStatus::kSignaled);
  struct stat st;
  EXPECT_NE(lstat(dde::ServicePath(Service()).c_str(), &st), 0);
}

TEST_F(HandOverTest, BeforeTheDialogExistsTheCommandLineIsTakenAndTheSenderReleased) {
  CVonsalApp app;
  ASSERT_FALSE(plat::MainWindow());
  VonsalCommandLineInfo sent;
  sent.fileName = "/m/early.vqm";
  sent.shellCommand = CommandLineInfo::kFileOpen;
  const std::vector<unsigned char> block = Block(sent);
  dde::Transaction poke;
  poke.type = dde::XTYP_POKE;
  poke.string1 = "OPEN";  // topics compare without regard to case
  poke.data = &block;
  app.InitFileEvent().Reset();
  EXPECT_EQ(VonsalDdeCallback(poke), dde::DDE_FACK);
  EXPECT_EQ(app.m_cmdInfo, sent);
  EXPECT_EQ(plat::WaitOne(app.InitFileEvent(), 0), plat::WaitStatus::kSignaled);

  // No data, or another topic: acknowledged and ignored.
  dde::Transaction empty = poke;
  empty.data = nullptr;
  dde::Transaction other = poke;
  other.string1 = "print";
  app.m_cmdInfo = VonsalCommandLineInfo();
  EXPECT_EQ(VonsalDdeCallback(empty), dde::DDE_FACK);
  EXPECT_EQ(VonsalDdeCallback(other), dde::DDE_FACK);
  EXPECT_EQ(app.m_cmdInfo, VonsalCommandLineInfo());
}

}  // namespace

// The player dialog end to end on the file sound back end: a stored message
// played to its end by a "play close" command line, a message reference
// whose voice part the scripted server sends while the PC plays it, and a
// recording saved in every format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/ini.h"
#include "app/process_setup.h"
#include "app/tests/reference_file.h"
#include "app/tests/sample_voice.h"
#include "app/tests/trace_lines.h"
#include "app/vonsal_app.h"
#include "app/vonsal_dlg.h"
#include "computer/computer_player.h"
#include "core/settings.h"
#include "imap/net_guard.h"
#include "imap/net_limits.h"
#include "mail/password.h"
#include "mail/session/tests/session_fixture.h"
#include "platform/audio.h"
#include "platform/dialog_driver.h"
#include "platform/scripted_file_dialog.h"
#include "platform/wait_until.h"
#include "sample/tests/sample_fixture.h"
#include "telset/telset.h"
#include "telset/telset_channel.h"
#include "telset/telset_wire.h"
#include "telset/tests/logon_script.h"
#include "telset/tests/telset_support.h"
#include "test_servers.h"

namespace {

using plat_test::WaitUntil;
using vqtest::FakeImapServer;
using Lines = app_test::TraceLines;

constexpr auto kLong = std::chrono::seconds(60);

size_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

using reference_test::ReferenceFile;
using reference_test::ReferenceRecord;

// A reference that also holds its audio (no download needed).
std::string CompleteReferenceFile(const std::string& record, const std::string& audio, uint32_t version = 2) {
  const std::string text = vqtest::Base64(record);
  VQM_OptionalHeader words{VQM_AddressWord(10, 1, 2, 3), 143, 0, 1000, 0, uint32_t(text.size())};
  std::string part(reinterpret_cast<const char*>(&words), sizeof words);
  part += text;
  MultimediaHeader h;
  h.set_Version(version);
  h.set_OptionalHeader(part.data(), int(part.size()));
  h.set_DataSize(audio.size());
  EXPECT_TRUE(h.Finalize());
  unsigned char out[1024];
  int n = 0;
  EXPECT_TRUE(h.Write(out, sizeof out, &n));
  return std::string(reinterpret_cast<const char*>(out), size_t(n)) + audio;
}

// A stored message of about `seconds` of speech, and what the PC plays of it.
struct Message {
  std::string file, pcm;
};
Message MakeMessage(const std::string& dir, double seconds) {
  const sample_test::Bytes blocks = sample_test::Converted(
      sample_test::AsBytes(sample_test::SpeechLike(size_t(seconds * 8000) + 333, 5)), 3, 2);
  Message m;
  m.file = sample_test::HeaderFor(blocks.size()) + blocks;
  const std::string whole = dir + "/whole.vbk";
  plat_test::WriteFile(whole, m.file);
  AudioSample decoder;
  EXPECT_TRUE(decoder.set_AudioFileFormatS(whole, 2, whole + ".pcm", 3, false));
  m.pcm = plat_test::ReadFile(whole + ".pcm");
  EXPECT_GT(m.pcm.size(), 0u);
  return m;
}

class PlayerE2eTest : public sessiontest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Over the session's capture, which is for one thread only.
    trace_.emplace();
    plat::SetAudioBackend(nullptr);
    oldFiles_ = plat::SetFileDialogService(files_);
    for (const plat::Event* e : telset_test::kProcessEvents) e->Reset();
    g_TelsetAbortStamp = 0;
    g_TelsetLoaded = g_TelsetRegistered = g_TelsetTARegistered = 0;
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : Lines::Lines()) std::fprintf(stderr, "  trace: %s\n", l.text.c_str());
    plat::SetFileDialogService(oldFiles_);
    plat::SetAudioBackend(nullptr);
    vqdc_IMAP_Telset_Disconnect(1);
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
    SetTelsetChannelPortsForTesting(0, 0);
    trace_.reset();
    SessionTest::TearDown();
    for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE);) {
    }
  }

  // Opens the command line's file and waits until the dialog has ended on
  // its own (or, with `steps`, runs them and closes it).
  void RunUntilEnded(CVonsalDlg& dlg, std::function<void(CVonsalDlg&)> step = nullptr) {
    driver_.Then([step](plat::Dialog& d) {
      auto& v = dynamic_cast<CVonsalDlg&>(d);
      plat::DialogDriver::AdvanceTime(kStartFileDelayMs);
      plat::DialogDriver::Pump();
      if (step) {
        step(v);
        plat::DialogDriver::CloseBox(d);
      }
      WaitUntilEnded(d);
    });
    dlg.DoModal();
  }
  // Pumps the dialog and runs its close timer until it has ended.
  static void WaitUntilEnded(plat::Dialog& d) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          plat::DialogDriver::Pump();
          plat::DialogDriver::AdvanceTime(kCloseTimerMs);
          return d.Ended();
        },
        kLong));
  }
  // Runs the dialog with one step, then closes it.
  void RunWith(CVonsalDlg& dlg, std::function<void(CVonsalDlg&)> body) {
    driver_.Then([body](plat::Dialog& d) {
      body(dynamic_cast<CVonsalDlg&>(d));
      plat::DialogDriver::CloseBox(d);
      WaitUntilEnded(d);
    });
    dlg.DoModal();
  }
  void CommandLine(const std::string& file, unsigned flags) {
    app_.m_cmdInfo.shellCommand = CommandLineInfo::kFileOpen;
    app_.m_cmdInfo.fileName = file;
    app_.m_cmdInfo.m_nFlags = flags;
  }

  std::string out_ = machine_ / "out.pcm";
  plat_test::ScopedEnv audio_{"VQ_AUDIO", "file"};
  plat_test::ScopedEnv audioOut_{"VQ_AUDIO_OUT", out_};
  plat_test::ScopedEnv audioIn_{"VQ_AUDIO_IN", machine_ / "in.pcm"};
  plat_test::ScopedEnv pace_{"VQ_AUDIO_PACE", "fast"};
  std::shared_ptr<plat::ScriptedFileDialog> files_ = std::make_shared<plat::ScriptedFileDialog>();
  std::shared_ptr<plat::FileDialogService> oldFiles_;
  std::optional<Lines> trace_;
  CVonsalApp app_;
};

TEST_F(PlayerE2eTest, AStoredMessageOnAPlayCloseCommandLinePlaysWholeAndEndsTheDialog) {
  const Message m = MakeMessage(machine_.TempDir(), 3);
  const std::string file = machine_ / "msg.vbk";
  plat_test::WriteFile(file, m.file);
  CommandLine(file, VONSAL_PLAY | VONSAL_CLOSE);
  {
    CVonsalDlg dlg;
    RunUntilEnded(dlg);
    EXPECT_EQ(dlg.Result(), 0);
    EXPECT_EQ(dlg.m_pAudioPlayer, nullptr);
  }
  const std::string played = plat_test::ReadFile(out_);
  EXPECT_EQ(played.size(), m.pcm.size());
  EXPECT_TRUE(played == m.pcm);
  // A complete message needs no server.
  EXPECT_TRUE(Lines::With("Need to download").empty());
  EXPECT_EQ(plat_test::ReadFile(file), m.file);
  EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(PlayerE2eTest, AReferencesVoicePartIsFetchedBesideItWhileThePcPlaysItAndThenTakesItsPlace) {
  // A message of three minutes: at the fast pace the device runs dry again
  // and again while the download and the conversion go on.
  const Message m = MakeMessage(machine_.TempDir(), 180);
  const std::string reference = machine_ / "note.vbk", download = machine_ / "note_1.vbk";
  plat_test::WriteFile(reference, ReferenceFile(ReferenceRecord(telset_test::kMailbox, 812, 3, "2", 2,
                                                                telset_test::kVpim, "5551234"),
                                                180000));
  ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
  ASSERT_TRUE(WriteSettingString(settings::kPassword, std::string(telset_test::kServer) + telset_test::kMailbox));
  ASSERT_TRUE(StoreRememberedPassword(telset_test::kPassword));
  // The reference names the server by its address: one the user has set up.
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, "127.0.0.1"));
  g_DefaultMailServer = "mail.example.com";

  std::string literal;
  for (size_t at = 0; at < m.file.size(); at += 57) literal += vqtest::Base64(m.file.substr(at, 57)) + "\r\n";
  FakeImapServer server;
  telset_test::LoggedOn(server)
      .Expect("(?P<t>[A-J][0-9a-f]{8}) SELECT \"INBOX\"")
      .Line("* 3 EXISTS")
      .Line("${t} OK [READ-WRITE] SELECT completed")
      .Expect("[A-J][0-9a-f]{8} UID FETCH 812 \\(BODY\\.PEEK\\[2\\]\\)")
      .Send("* 3 FETCH (UID 812 BODY[2] {" + std::to_string(literal.size()) + "}\r\n" + literal +
            ")\r\n${t} OK UID FETCH completed\r\n")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  SetTelsetChannelPortsForTesting(server.port(), vqtest::FreePort());

  CommandLine(reference, VONSAL_PLAY | VONSAL_CLOSE);
  {
    CVonsalDlg dlg;
    RunUntilEnded(dlg);
    EXPECT_EQ(dlg.Result(), 0);
    // What the reference said.
    EXPECT_EQ(g_DefaultMailServer, "127.0.0.1");
    EXPECT_EQ(g_DefaultMailbox, telset_test::kMailbox);
    EXPECT_EQ(g_DefaultVpim, telset_test::kVpim);
    // The number the server dials is the user's own, never the reference's.
    EXPECT_EQ(ReadSettingString(settings::kTelephoneNumber), "");
    EXPECT_EQ(ReadSettingString(settings::kPlaybackOption), "Computer");
    EXPECT_EQ(Lines::With("CVonsalDlg::PreprocessAudioFile: Need to download").size(), 1u);
    EXPECT_FALSE(Lines::With("AudioPlayerFactory(  " + download + ")").empty());
  }
  // Played as it came, sample for sample; the reference now holds the voice.
  const std::string played = plat_test::ReadFile(out_);
  EXPECT_EQ(played.size(), m.pcm.size());
  EXPECT_TRUE(played == m.pcm);
  EXPECT_TRUE(plat_test::ReadFile(reference) == m.file);
  EXPECT_FALSE(FileExists(download));
  EXPECT_TRUE(BoxTexts().empty()) << (BoxTexts().empty() ? "" : BoxTexts()[0]);
  vqdc_IMAP_Telset_Disconnect(1);
  EXPECT_TRUE(WaitUntil([] { return telset_test::IsSet(TelsetRPCInterfaceStopped); }));
  delete g_pIMAPSession;
  g_pIMAPSession = nullptr;
  vqtest::FakeResult r = server.Finish(10);
  EXPECT_TRUE(r.ok) << r.error;
}

// A reference to each of the web demo's voice messages against real servers
// whose replies are their own words (the suite's Dovecot, Cyrus, Courier),
// filled with the demo's sample mailbox: the voice part, bare voice blocks
// as the server stores it, plays while it downloads and then takes the
// reference's place. The wire goes through a relay that keeps it, for the
// build folder; for the message of three minutes the relay holds the
// literal's second half back until the PC has played the first sound.
using ServerAndMessage = std::tuple<const char*, const sample_voice::VoiceMessage*>;
class PlayerFromServerTest : public PlayerE2eTest, public ::testing::WithParamInterface<ServerAndMessage> {};

TEST_P(PlayerFromServerTest, AReferencePlaysWhileItDownloads) {
  const auto [name, message] = GetParam();
  SetDword("CRAM-MD5", 0);
  const std::string user = std::string(telset_test::kVpim) + telset_test::kMailbox;
  vqtest::ImapPeer server(name, VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
  server.AddUser(user, telset_test::kPassword);
  std::string error, skip;
  if (!server.Start(&error, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << "Skipped: " << skip;
    FAIL() << error;
  }
  const std::vector<std::string> mailbox = sample_voice::Mailbox();
  ASSERT_GE(mailbox.size(), size_t(message->uid)) << "the sample mailbox is not built: " VQ_SAMPLE_MAIL_DIR;
  for (const std::string& m : mailbox) ASSERT_TRUE(server.Append(user, telset_test::kPassword, m, &error)) << error;
  const std::string part = sample_voice::VoicePart(mailbox[message->uid - 1]);
  ASSERT_GT(part.size(), 8192u);
  const std::string decoded = sample_voice::ConverterDecode(part, machine_.TempDir());
  ASSERT_GT(decoded.size(), 0u);

  vqtest::StallingProxy relay(server.port());
  ASSERT_TRUE(relay.Start());
  const bool held = message == &sample_voice::kLong;
  // Held after about half of the literal (its base64 lines are more than
  // 4/3 of the part).
  if (held) relay.StallNextLiteral(part.size(), part.size() * 2 / 3);

  const std::string reference = machine_ / "note.vbk", download = machine_ / "note_1.vbk";
  plat_test::WriteFile(reference, ReferenceFile(ReferenceRecord(telset_test::kMailbox, message->uid, 3, "2", 2,
                                                                telset_test::kVpim, "5551234"),
                                                message->lengthMs));
  ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
  ASSERT_TRUE(WriteSettingString(settings::kPassword, std::string(telset_test::kServer) + telset_test::kMailbox));
  ASSERT_TRUE(StoreRememberedPassword(telset_test::kPassword));
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, "127.0.0.1"));
  SetTelsetChannelPortsForTesting(relay.port(), vqtest::FreePort());

  // While the relay holds the rest back: the first sound, from a download
  // that has not ended.
  bool soundWhileHeld = false;
  size_t downloadedThen = 0;
  std::thread watcher;
  if (held)
    watcher = std::thread([&] {
      soundWhileHeld = WaitUntil([&] { return relay.Stalled() && FileSize(out_) > 0; }, kLong);
      downloadedThen = FileSize(download);
      relay.Release();
    });
  CommandLine(reference, VONSAL_PLAY | VONSAL_CLOSE);
  {
    CVonsalDlg dlg;
    RunUntilEnded(dlg);
    if (watcher.joinable()) watcher.join();
    EXPECT_EQ(dlg.Result(), 0);
    EXPECT_EQ(Lines::With("CVonsalDlg::PreprocessAudioFile: Need to download").size(), 1u);
  }
  if (held) {
    EXPECT_TRUE(soundWhileHeld) << "no sound before the download ended";
    EXPECT_LT(downloadedThen, part.size());
  }
  // The converter's decode of the part, sample for sample; the reference
  // now holds the part as the server stores it.
  const std::string played = plat_test::ReadFile(out_);
  EXPECT_EQ(played.size(), decoded.size());
  EXPECT_TRUE(played == decoded);
  EXPECT_TRUE(plat_test::ReadFile(reference) == part);
  EXPECT_FALSE(FileExists(download));
  EXPECT_TRUE(BoxTexts().empty()) << (BoxTexts().empty() ? "" : BoxTexts()[0]);
  vqdc_IMAP_Telset_Disconnect(1);
  EXPECT_TRUE(WaitUntil([] { return telset_test::IsSet(TelsetRPCInterfaceStopped); }));
  relay.Stop();
  plat_test::WriteFile(std::string(VQ_TEST_OUTPUT_DIR) + "/reference-wire-" + name + "-" + message->name + ".txt",
                       relay.Wire());
}

INSTANTIATE_TEST_SUITE_P(Servers, PlayerFromServerTest,
                         ::testing::Combine(::testing::Values("dovecot", "cyrus", "courier"),
                                            ::testing::Values(&sample_voice::kShort, &sample_voice::kLong)),
                         [](const ::testing::TestParamInfo<ServerAndMessage>& i) {
                           return std::string(std::get<0>(i.param)) + "_" + std::get<1>(i.param)->name;
                         });

// A voice part that the server holds empty downloads whole and holds
// nothing: the reference stays as it was.
TEST_F(PlayerE2eTest, AnEmptyVoicePartLeavesTheReferenceAsItWas) {
  SetDword("CRAM-MD5", 0);
  const std::string user = std::string(telset_test::kVpim) + telset_test::kMailbox;
  vqtest::ImapPeer server("dovecot", VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
  server.AddUser(user, telset_test::kPassword);
  std::string error, skip;
  if (!server.Start(&error, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << "Skipped: " << skip;
    FAIL() << error;
  }
  ASSERT_TRUE(server.Append(user, telset_test::kPassword,
                            "Subject: Voice message\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                            "--b\r\nContent-Type: text/plain\r\n\r\nA voice message.\r\n"
                            "--b\r\nContent-Type: audio/X-BRISKO-VBK\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                            "--b--\r\n",
                            &error))
      << error;
  const std::string reference = machine_ / "note.vbk", download = machine_ / "note_1.vbk";
  const std::string file =
      ReferenceFile(ReferenceRecord(telset_test::kMailbox, 1, 3, "2", 2, telset_test::kVpim, "5551234"), 4000);
  plat_test::WriteFile(reference, file);
  ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
  ASSERT_TRUE(WriteSettingString(settings::kPassword, std::string(telset_test::kServer) + telset_test::kMailbox));
  ASSERT_TRUE(StoreRememberedPassword(telset_test::kPassword));
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, "127.0.0.1"));
  SetTelsetChannelPortsForTesting(server.port(), vqtest::FreePort());

  CommandLine(reference, VONSAL_PLAY | VONSAL_CLOSE);
  {
    CVonsalDlg dlg;
    RunUntilEnded(dlg);
    EXPECT_EQ(Lines::With("CVonsalDlg::PreprocessAudioFile: Need to download").size(), 1u);
  }
  EXPECT_EQ(plat_test::ReadFile(reference), file);
  EXPECT_EQ(plat_test::ReadFile(out_), "");
  vqdc_IMAP_Telset_Disconnect(1);
  EXPECT_TRUE(WaitUntil([] { return telset_test::IsSet(TelsetRPCInterfaceStopped); }));
}

// Telephone-set playback on the same servers, which have no telephone set:
// Play logs on, and their answers to the register and the mark-read that go
// out under one tag end it with one box that says so, within one session
// time-out; nothing waits for a registration after it, and a second Play
// says it again without asking the server. The wire is kept in the build
// folder.
class TelsetFromServerTest : public PlayerE2eTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The server and a relay before it that the channel logs on to; a
  // reference to a message there, and the settings that play it on the set.
  void Serve() {
    SetDword("CRAM-MD5", 0);
    const std::string user = std::string(telset_test::kVpim) + telset_test::kMailbox;
    server_.emplace(GetParam(), VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
    server_->AddUser(user, telset_test::kPassword);
    std::string error, skip;
    if (!server_->Start(&error, &skip)) {
      if (!skip.empty()) GTEST_SKIP() << "Skipped: " << skip;
      FAIL() << error;
    }
    relay_.emplace(server_->port());
    ASSERT_TRUE(relay_->Start());
    plat_test::WriteFile(
        reference_,
        ReferenceFile(ReferenceRecord(telset_test::kMailbox, 8, 3, "2", 1, telset_test::kVpim, "5550100"), 4000));
    ASSERT_TRUE(WriteSettingString(settings::kTelephoneNumber, "5550100"));
    ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
    ASSERT_TRUE(WriteSettingString(settings::kPassword, std::string(telset_test::kServer) + telset_test::kMailbox));
    ASSERT_TRUE(StoreRememberedPassword(telset_test::kPassword));
    ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, "127.0.0.1"));
    SetTelsetChannelPortsForTesting(relay_->port(), vqtest::FreePort());
  }
  // Whether the receiver has made up its mind about a box of its own for
  // the refusal: it has passed its pause.
  static std::string Refused() { return plat::LoadText(58293) + plat::LoadText(58152); }
  static bool ReceiverDecided() {
    return Lines::With("async error: shown").size() + Lines::With("async error: left to the command").size() > 0;
  }

  const std::string reference_ = machine_ / "note.vbk";
  std::optional<vqtest::ImapPeer> server_;
  std::optional<vqtest::StallingProxy> relay_;
};

TEST_P(TelsetFromServerTest, PlayOnTheTelephoneSetSaysTheServerDoesNotOfferItAndReleasesTheSet) {
  Serve();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string& reference = reference_;
  const std::string expected = Refused();

  CommandLine(reference, VONSAL_PLAY);
  size_t polls = 0;
  {
    CVonsalDlg dlg;
    RunUntilEnded(dlg, [&](CVonsalDlg& d) {
      const auto played = std::chrono::steady_clock::now();
      EXPECT_TRUE(WaitUntil(
          [&] {
            plat::DialogDriver::Pump();
            return !BoxTexts().empty();
          },
          kLong));
      // The refusal is told at once: within one session time-out of Play,
      // the logon included.
      EXPECT_LT(std::chrono::steady_clock::now() - played, std::chrono::milliseconds(imapnet::SessionTimeoutMs()));
      // Told once: by Play, or by the dispatcher's box when Play came after
      // the dispatcher's pause, never by both.
      EXPECT_TRUE(WaitUntil(ReceiverDecided));
      EXPECT_EQ(BoxTexts().size(), 1u);
      polls = Lines::With("checking if registered").size();
      EXPECT_EQ(ReadSettingString(settings::kPlaybackOption), "Telset");
      // The set is released.
      EXPECT_FALSE(telset_test::IsSet(TelsetRegistered));
      EXPECT_EQ(g_TelsetRegistered.load(), 0);
      EXPECT_EQ(g_TelsetLoaded.load(), 0);
      // Play again: the server has said it, so the same box tells it again
      // at once, and nothing more goes to the server.
      d.OnPlay();
    });
  }
  const std::vector<std::string> boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], expected);
  EXPECT_EQ(boxes[1], expected);
  EXPECT_EQ(Lines::With("checking if registered").size(), polls);
  EXPECT_EQ(Lines::With("return state VQdc_enNotOffered").size(), 1u);
  vqdc_IMAP_Telset_Disconnect(1);
  EXPECT_TRUE(WaitUntil([] { return telset_test::IsSet(TelsetRPCInterfaceStopped); }));
  relay_->Stop();
  const std::string wire = relay_->Wire();
  // One register, refused, and no other after it.
  const size_t sent = wire.find("X_BRISKO_TELSET_REGISTER 5550100");
  EXPECT_NE(sent, std::string::npos) << wire;
  EXPECT_EQ(wire.find("X_BRISKO_TELSET_REGISTER 5550100", sent + 1), std::string::npos) << wire;
  plat_test::WriteFile(std::string(VQ_TEST_OUTPUT_DIR) + "/telset-refused-wire-" + GetParam() + ".txt", wire);
}

// The UI thread held between the player's Init, which sends the register,
// and its Play until the receiver has passed its pause, as a stalled UI
// thread would be: the receiver has told the refusal in a box of its own,
// and Play, which reads that refusal, does not tell it again.
TEST_P(TelsetFromServerTest, APlayHeldBackPastTheReceiversPauseTellsTheRefusalNoMoreThanOnce) {
  Serve();
  if (IsSkipped() || HasFatalFailure()) return;
  CommandLine(reference_, 0);
  {
    CVonsalDlg dlg;
    RunUntilEnded(dlg, [&](CVonsalDlg& d) {
      ASSERT_NE(d.m_pAudioPlayer, nullptr);
      ASSERT_EQ(d.m_pAudioPlayer->Init(), 1);
      ASSERT_TRUE(WaitUntil(
          [] {
            plat::DialogDriver::Pump();
            return ReceiverDecided();
          },
          kLong));
      // Its box, when it shows one, is up before Play starts.
      const size_t shown = Lines::With("async error: shown").size();
      EXPECT_TRUE(WaitUntil([&] { return BoxTexts().size() == shown; }));
      d.OnPlay();
      EXPECT_EQ(Lines::With("return state VQdc_enNotOffered").size(), 1u);
      EXPECT_FALSE(telset_test::IsSet(TelsetRegistered));
      EXPECT_EQ(g_TelsetLoaded.load(), 0);
    });
  }
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{Refused()});
  vqdc_IMAP_Telset_Disconnect(1);
  EXPECT_TRUE(WaitUntil([] { return telset_test::IsSet(TelsetRPCInterfaceStopped); }));
}

INSTANTIATE_TEST_SUITE_P(Servers, TelsetFromServerTest, ::testing::Values("dovecot", "cyrus", "courier"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(PlayerE2eTest, AVoicePartWhoseSizeTheClientRefusesIsAFailedDownloadTheUserIsShown) {
  const std::string reference = machine_ / "note.vbk", download = machine_ / "note_1.vbk";
  const std::string file = ReferenceFile(
      ReferenceRecord(telset_test::kMailbox, 812, 3, "2", 2, telset_test::kVpim, "5551234"), 4000);
  plat_test::WriteFile(reference, file);
  ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
  ASSERT_TRUE(WriteSettingString(settings::kPassword, std::string(telset_test::kServer) + telset_test::kMailbox));
  ASSERT_TRUE(StoreRememberedPassword(telset_test::kPassword));
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, "127.0.0.1"));
  g_DefaultMailServer = "mail.example.com";

  // The server announces more than any voice part the client takes.
  FakeImapServer server;
  telset_test::LoggedOn(server)
      .Expect("(?P<t>[A-J][0-9a-f]{8}) SELECT \"INBOX\"")
      .Line("* 3 EXISTS")
      .Line("${t} OK [READ-WRITE] SELECT completed")
      .Expect("[A-J][0-9a-f]{8} UID FETCH 812 \\(BODY\\.PEEK\\[2\\]\\)")
      .Send("* 3 FETCH (UID 812 BODY[2] {" + std::to_string(imapnet::kMaxLiteralBytes + 1) + "}\r\n" +
            vqtest::Base64(std::string(57, 'v')) + "\r\n)\r\n${t} OK UID FETCH completed\r\n")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  SetTelsetChannelPortsForTesting(server.port(), vqtest::FreePort());

  CommandLine(reference, VONSAL_PLAY);
  {
    CVonsalDlg dlg;
    RunUntilEnded(dlg, [&](CVonsalDlg& d) {
      EXPECT_EQ(Lines::With("CVonsalDlg::PreprocessAudioFile: Need to download").size(), 1u);
      // The box tells the size the client would not take.
      EXPECT_EQ(BoxTexts(),
                std::vector<std::string>{plat::LoadText(58181) + std::to_string(imapnet::kMaxLiteralBytes + 1) + "\n"});
      // Nothing is left of the download; the reference is what plays.
      EXPECT_TRUE(d.m_strDownloadFile.empty());
      EXPECT_EQ(d.m_bDownloadStarted, 0);
      EXPECT_FALSE(Lines::With("AudioPlayerFactory(  " + reference + ")").empty());
    });
  }
  EXPECT_EQ(plat_test::ReadFile(reference), file);
  EXPECT_FALSE(FileExists(download));
  vqdc_IMAP_Telset_Disconnect(1);
  EXPECT_TRUE(WaitUntil([] { return telset_test::IsSet(TelsetRPCInterfaceStopped); }));
  delete g_pIMAPSession;
  g_pIMAPSession = nullptr;
  vqtest::FakeResult r = server.Finish(10);
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(PlayerE2eTest, ARecordingIsSavedInTheFormatItsNameSays) {
  const std::vector<short> voice = sample_test::SpeechLike(3 * 8000 + 300, 11);
  plat_test::WriteFile(machine_ / "in.pcm", sample_test::AsBytes(voice));
  const std::string dir = machine_.TempDir();
  std::string recorded;
  CVonsalDlg dlg;
  driver_.Then([&](plat::Dialog& d) {
    auto& v = dynamic_cast<CVonsalDlg&>(d);
    v.OnRecord();
    ASSERT_NE(v.m_pAudioPlayer, nullptr);
    auto* p = dynamic_cast<ComputerPlayer*>(v.m_pAudioPlayer);
    ASSERT_NE(p, nullptr);
    // The input ends after its data: wait until its whole buffers are in.
    const long whole = long(voice.size() * 2) / ComputerPlayer::kBufferBytes * ComputerPlayer::kBufferBytes;
    ASSERT_TRUE(WaitUntil([&] { return p->get_Location() >= whole; }, kLong));
    v.OnStop();
    ASSERT_TRUE(WaitUntil([&] { return p->get_AudioSize() >= p->get_Location(); }, kLong));
    recorded = plat_test::ReadFile(p->TempFileName());
    ASSERT_GT(recorded.size(), 16384u);

    // Save names the new message; Save As writes the other formats.
    files_->Choose(dir + "/rec.vbk");
    v.OnFileSave();
    EXPECT_EQ(v.m_strFileName, dir + "/rec.vbk");
    EXPECT_EQ(v.m_bUnsavedRecording, 0);
    for (const char* name : {"rec.wav", "rec.sbc", "rec.iff", "rec.mp3"}) {
      files_->Choose(dir + "/" + name);
      v.OnFileSaveAs();
    }
    EXPECT_EQ(v.m_strFileName, dir + "/rec.vbk");
    plat::DialogDriver::CloseBox(d);
    WaitUntilEnded(d);
  });
  dlg.DoModal();

  // Each file reads back as the recording in its format.
  EXPECT_TRUE(plat_test::ReadFile(dir + "/rec.iff") == recorded);
  const std::string wav = plat_test::ReadFile(dir + "/rec.wav");
  ASSERT_GE(wav.size(), 44u + recorded.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_TRUE(wav.substr(wav.size() - recorded.size()) == recorded);
  MultimediaHeader h;
  const std::string vbk = plat_test::ReadFile(dir + "/rec.vbk");
  ASSERT_TRUE(h.ReadBuffer(vbk.data(), unsigned(vbk.size())));
  EXPECT_EQ(h.get_DataSize(), vbk.size() - h.get_ValidHeaderLength());
  EXPECT_FALSE(IsDownloadNeeded(dir + "/rec.vbk"));
  // SBC words are 36 to a frame of 256 samples.
  const size_t sbcWords = plat_test::ReadFile(dir + "/rec.sbc").size() / 2;
  EXPECT_EQ(sbcWords % 36, 0u);
  EXPECT_GE(sbcWords / 36 * 256, recorded.size() / 2);
  // Another ending is refused with the player's reason and the path.
  EXPECT_FALSE(FileExists(dir + "/rec.mp3"));
  ASSERT_EQ(BoxTexts().size(), 1u);
  EXPECT_NE(BoxTexts()[0].find(dir + "/rec.mp3"), std::string::npos);
  EXPECT_EQ(BoxTexts()[0].rfind(plat::LoadText(IDS_SAVE_FAILED), 0), 0u);
}


TEST_F(PlayerE2eTest, AnEndSignalWithNobodyToNameANewRecordingKeepsItWhereThePromptWouldAndEnds) {
  const std::vector<short> voice = sample_test::SpeechLike(4 * 8000 + 300, 13);
  plat_test::WriteFile(machine_ / "in.pcm", sample_test::AsBytes(voice));
  const std::string dir = machine_.TempDir() + "/saved";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string untitled = plat::LoadText(IDS_NEW_MESSAGE);
  const std::string other = "an earlier message";
  plat_test::WriteFile(dir + "/" + untitled + ".vbk", other);
  // As without a display: the question takes its default, and no file
  // dialog can be answered.
  plat::SetFileDialogService(nullptr);
  boxes_->SetDefaultAnswer(plat::IDYES);

  const struct {
    const char* name;
    std::string folder, kept;  // kept: empty when nothing can be
  } rows[] = {
      {"beside a file of the same name", dir, dir + "/" + untitled + " (2).vbk"},
      {"a remembered folder that is gone", dir + "/gone", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(WriteSettingString(settings::kLastSavePath, row.folder));
    boxes_->Clear();
    size_t recorded = 0;
    CVonsalDlg dlg;
    // A thread told to end opens no dialog again: each close gets its own.
    std::thread ui([&] {
      plat::DialogDriver driver;
      ASSERT_TRUE(CloseMainWindowOnSignals());
      driver.Then([&](plat::Dialog& d) {
        auto& v = dynamic_cast<CVonsalDlg&>(d);
        v.OnRecord();
        auto* p = dynamic_cast<ComputerPlayer*>(v.m_pAudioPlayer);
        ASSERT_NE(p, nullptr);
        const long whole = long(voice.size() * 2) / ComputerPlayer::kBufferBytes * ComputerPlayer::kBufferBytes;
        ASSERT_TRUE(WaitUntil([&] { return p->get_Location() >= whole; }, kLong));
        v.OnStop();
        ASSERT_TRUE(WaitUntil([&] { return p->get_AudioSize() >= p->get_Location(); }, kLong));
        recorded = plat_test::ReadFile(p->TempFileName()).size();
        ASSERT_EQ(v.m_bUnsavedRecording, 1);
        raise(SIGTERM);
        WaitUntilEnded(d);
      });
      dlg.DoModal();
    });
    ui.join();
    EXPECT_TRUE(dlg.Ended());
    EXPECT_EQ(dlg.m_bUnsavedRecording, 0);

    // Asked as the close box asks; the file that had the name stays.
    ASSERT_GE(BoxTexts().size(), 1u);
    EXPECT_EQ(BoxTexts()[0], plat::LoadText(IDS_SAVE_RECORDING));
    EXPECT_EQ(BoxTexts().size(), 1u);
    EXPECT_EQ(plat_test::ReadFile(dir + "/" + untitled + ".vbk"), other);
    if (row.kept.empty()) {
      EXPECT_FALSE(std::filesystem::exists(row.folder));
      continue;
    }
    const std::string kept = plat_test::ReadFile(row.kept);
    MultimediaHeader h;
    ASSERT_TRUE(h.ReadBuffer(kept.data(), unsigned(kept.size())));
    EXPECT_EQ(h.get_DataSize(), kept.size() - h.get_ValidHeaderLength());
    EXPECT_GT(recorded, 4u * 8000);
    EXPECT_GT(h.get_DataSize(), recorded / 8);
  }
  for (int s : {SIGTERM, SIGINT, SIGHUP}) signal(s, SIG_DFL);
}

TEST_F(PlayerE2eTest, AReferenceSaysWhereItsMessageIsAndOnlyWhatItHoldsWholeIsTaken) {
  const std::string audio = MakeMessage(machine_.TempDir(), 1).file.substr(0, 8192);
  const struct {
    const char* what;
    std::string name;
    std::string file;
    int uid, part;       // -1: not taken
    const char* server;  // what g_DefaultMailServer is afterwards
    const char* mailbox;
    const char* vpim;
    const char* number;  // [Audio] "Telephone Number"
    int mode;
  } cases[] = {
      {"version 2", "v2.vbk", CompleteReferenceFile(ReferenceRecord("1234", 77, 3, "2", 1, "49", "5551234"), audio),
       77, 3, "10.1.2.3", "1234", "49", "old number", 1},
      {"version 2, the PC", "pc.vbk", CompleteReferenceFile(ReferenceRecord("99", 78, 2, "", 2, "", ""), audio), 78,
       2, "10.1.2.3", "99", "old vpim", "old number", 0},
      {"another version", "v0.vbk",
       CompleteReferenceFile(ReferenceRecord("1234", 79, 4, "1.2", 1, "49", "5551234"), audio, 0), 79, 4,
       "old server", "old mailbox", "old vpim", "old number", 0},
      {"texts with line breaks", "cr.vbk",
       CompleteReferenceFile(ReferenceRecord("12\r\n34", 80, 5, "", 2, "4\n9", "555\r\n[x]"), audio), 80, 5,
       "10.1.2.3", "old mailbox", "old vpim", "old number", 0},
      {"upper-case ending", "up.VBK",
       CompleteReferenceFile(ReferenceRecord("1234", 81, 3, "", 1, "49", "5551234"), audio), 81, 3, "10.1.2.3",
       "1234", "49", "old number", 1},
      {"cut short", "cut.vbk", CompleteReferenceFile(ReferenceRecord("1234", 82, 3, "", 1, "", "").substr(0, 30),
                                                     audio),
       -1, -1, "old server", "old mailbox", "old vpim", "old number", 0},
  };
  CVonsalDlg dlg;
  RunWith(dlg, [&](CVonsalDlg& d) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = machine_ / c.name;
      plat_test::WriteFile(path, c.file);
      g_DefaultMailServer = "old server";
      g_DefaultMailbox = "old mailbox";
      g_DefaultVpim = "old vpim";
      WriteSettingString(settings::kTelephoneNumber, "old number");
      WriteSettingString(settings::kDefaultMailServer, "10.1.2.3");
      WriteSettingString(settings::kPlaybackOption, "Computer");
      d.m_nPlaybackOption = 0;
      d.m_btnTelset->SetCheck(plat::BST_UNCHECKED);
      vqdc_IMAP_Telset_SetMessage(-1, -1);
      d.m_strFileName = path;
      d.PreprocessAudioFile();
      int uid = 0, part = 0;
      vqdc_IMAP_Telset_GetMessage(&uid, &part);
      EXPECT_EQ(uid, c.uid);
      EXPECT_EQ(part, c.part);
      EXPECT_EQ(g_DefaultMailServer, c.server);
      EXPECT_EQ(g_DefaultMailbox, c.mailbox);
      EXPECT_EQ(g_DefaultVpim, c.vpim);
      EXPECT_EQ(ReadSettingString(settings::kTelephoneNumber), c.number);
      EXPECT_EQ(d.m_nPlaybackOption, c.mode);
      EXPECT_EQ(ReadSettingString(settings::kPlaybackOption), c.mode ? "Telset" : "Computer");
      EXPECT_EQ(d.m_btnTelset->check(), c.mode ? plat::BST_CHECKED : plat::BST_UNCHECKED);
      // Whole files need no download.
      EXPECT_TRUE(d.m_strDownloadFile.empty());
      EXPECT_EQ(d.m_pDownloadTelset, nullptr);
    }
    // A text of the section names the part to fetch.
    EXPECT_EQ(g_TelsetSectionSet, 0);
    d.m_strFileName = machine_ / "v0.vbk";
    d.PreprocessAudioFile();
    EXPECT_EQ(g_TelsetSectionSet, 1);
    EXPECT_STREQ(g_TelsetSection, "1.2");
    vqdc_IMAP_Telset_SetPart(nullptr);
    // The logon goes only to a server the user has set up: the default or a
    // profile's.
    const std::string v2 = machine_ / "v2.vbk";
    for (const bool profile : {false, true}) {
      SCOPED_TRACE(profile ? "a profile's server" : "a server not set up");
      WriteSettingString(settings::kDefaultMailServer, "10.9.9.9");
      plat::ProfileWriteSectionLines(settings::kImapServerProfilesSection,
                                     {profile ? "10.1.2.3/49/1234/=143" : "10.9.9.8/49/1234/=143"}, kSettingsFile);
      g_DefaultMailServer = "old server";
      d.m_strFileName = v2;
      d.PreprocessAudioFile();
      EXPECT_EQ(g_DefaultMailServer, profile ? "10.1.2.3" : "old server");
    }
    WriteSettingString(settings::kPlaybackOption, "Computer");
    d.m_nPlaybackOption = 0;
    vqdc_IMAP_Telset_SetPart(nullptr);
  });
}

TEST_F(PlayerE2eTest, OpeningNothingOrAMissingFileLeavesNoFileOpen) {
  CVonsalDlg dlg;
  RunWith(dlg, [&](CVonsalDlg& d) {
    app_.InitFileEvent().Reset();
    d.OnFileOpen(std::string());
    EXPECT_TRUE(d.m_strFileName.empty());
    EXPECT_EQ(d.m_pAudioPlayer, nullptr);
    EXPECT_NE(plat::WaitOne(app_.InitFileEvent(), 0), plat::WaitStatus::kSignaled);
    EXPECT_TRUE(BoxTexts().empty());

    d.OnFileOpen(machine_ / "none.vbk");
    // The box names the file.
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{plat::LoadText(IDS_CANNOT_OPEN) + (machine_ / "none.vbk")});
    EXPECT_TRUE(d.m_strFileName.empty());
    EXPECT_EQ(d.caption(), plat::LoadText(IDS_PLAYER_CAPTION));
    EXPECT_EQ(plat::WaitOne(app_.InitFileEvent(), 0), plat::WaitStatus::kSignaled);
  });
}

TEST_F(PlayerE2eTest, OpeningTheSameReferenceAgainKeepsItsDownloadAndAnotherFileFinishesIt) {
  const Message m = MakeMessage(machine_.TempDir(), 1);
  const std::string reference = machine_ / "r.vbk", download = machine_ / "r_1.vbk", other = machine_ / "o.vbk";
  plat_test::WriteFile(reference, "the reference");
  plat_test::WriteFile(download, m.file);
  plat_test::WriteFile(other, m.file);
  CVonsalDlg dlg;
  RunWith(dlg, [&](CVonsalDlg& d) {
    d.m_strFileName = reference;
    d.m_strDownloadFile = download;
    d.m_bDownloadStarted = 1;
    d.OnFileOpen(reference);
    EXPECT_EQ(d.m_strDownloadFile, download);
    EXPECT_EQ(plat_test::ReadFile(reference), "the reference");
    EXPECT_EQ(d.m_bFinishDownloadOnClose, 1);
    d.OnFileOpen(other);
    EXPECT_TRUE(d.m_strDownloadFile.empty());
    EXPECT_TRUE(plat_test::ReadFile(reference) == m.file);
    EXPECT_FALSE(FileExists(download));
  });
}

}  // namespace

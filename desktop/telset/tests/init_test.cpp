// A Telset's set-up: the message it handles (a stored one named by its
// reference file, or a new recording whose header it builds), then the
// channel logged on through the mail session on the scripted server, the
// play thread and the registration.
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "mail/password.h"
#include "mail/session/tests/session_fixture.h"
#include "multimedia_header.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "telset/telset.h"
#include "telset/telset_channel.h"
#include "telset/telset_wire.h"
#include "test_servers.h"
#include "vqtrace.h"
#include "logon_script.h"
#include "telset_support.h"

using plat_test::WaitUntil;
using vqtest::FakeImapServer;

namespace {

using telset_test::CaptureTrace;
using telset_test::ClearTraces;
using telset_test::Count;
using telset_test::CountTraces;
using telset_test::IsSet;
using telset_test::kMailbox;
using telset_test::kPassword;
using telset_test::kProcessEvents;
using telset_test::kServer;
using telset_test::kVpim;
using telset_test::Traces;

// Overwrites four bytes in place, lowest byte first, so the string must already reach at + 4. A
// value of 4 at offset 16 becomes 04 00 00 00 there.
void PutLe32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (8 * i));
}

// A message reference: the 20-byte head with the mailbox's length, the
// mailbox, the second text with its length field, UID and part.
std::string Reference(const std::string& mailbox, const std::string& second, uint32_t uid, uint32_t part) {
  std::string r(20, '\0');
  PutLe32(&r, 16, uint32_t(mailbox.size()));
  r += mailbox;
  r += std::string(4, '\0');
  PutLe32(&r, r.size() - 4, uint32_t(second.size()));
  r += second;
  r += std::string(8, '\0');
  PutLe32(&r, r.size() - 8, uid);
  PutLe32(&r, r.size() - 4, part);
  return r;
}

// The encoder hands back a buffer that has to go back through vqdc_Base64Free, so the text is
// copied by its length first.
std::string Base64Of(const std::string& bytes) {
  unsigned length = 0;
  char* text = vqdc_Base64Encode(bytes.data(), int(bytes.size()), &length);
  std::string out(text, length);
  vqdc_Base64Free(text);
  return out;
}

// A reference file: the header, its six words, then the text. The text
// length word is the text's unless given.
void WriteReferenceFile(const std::string& path, const std::string& text, uint32_t lengthMs,
                        long long textLengthWord = -1) {
  VQM_OptionalHeader words{};
  words.serverAddress = VQM_AddressWord(127, 0, 0, 1);
  words.port = 143;
  words.lengthMs = lengthMs;
  words.base64Length = textLengthWord < 0 ? uint32_t(text.size()) : uint32_t(textLengthWord);
  std::string block(reinterpret_cast<const char*>(&words), sizeof words);
  block += text;
  MultimediaHeader h;
  // Empty text with no explicit length leaves the header without an optional part, which is the
  // file the "no optional part" case needs.
  if (!text.empty() || textLengthWord >= 0) h.set_OptionalHeader(block.data(), int(block.size()));
  unsigned char out[1024];
  int n = 0;
  // A failed ASSERT leaves only this helper; the calling test goes on without the file.
  ASSERT_TRUE(h.Write(out, sizeof out, &n));
  plat_test::WriteFile(path, std::string(reinterpret_cast<const char*>(out), size_t(n)));
}

// Each test starts from the same process-wide state, because the channel, its events and the
// defaults are globals that outlive a Telset. Until UseServer is called both channel ports are
// dead, so a test that needs no server cannot reach one by accident.
class InitTest : public sessiontest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    UseTexts();
    ClearTraces();
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
    // The events are shared by the whole process; one left set by an earlier test would satisfy a
    // wait here at once.
    for (const plat::Event* e : kProcessEvents) e->Reset();
    g_TelsetLoaded = g_TelsetRegistered = g_TelsetTARegistered = 0;
    g_DefaultMailServer = kServer;
    g_DefaultVpim = kVpim;
    g_DefaultMailbox = kMailbox;
    // Makes another message current on the channel, so that a test can tell whether Init disturbs
    // it.
    vqdc_IMAP_Telset_SetMessage(812, 3);
    // Never the real ports: a server of this machine may listen there.
    dead_ = vqtest::FreePort();
    SetTelsetChannelPortsForTesting(dead_, dead_);
    ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
    ASSERT_TRUE(WriteSettingString(settings::kPassword, std::string(kServer) + kMailbox));
    ASSERT_TRUE(StoreRememberedPassword(kPassword));
  }
  // The channel goes down first, then the Telsets that use it, then the session it rides on. The
  // trace sink is put back only after the Telsets are gone, so what they trace while being
  // destroyed is still captured.
  void TearDown() override {
    vqdc_IMAP_Telset_Disconnect(1);
    // Some tests never connect and so never see the stopped event; the second condition keeps them
    // from waiting for it until the time runs out.
    EXPECT_TRUE(WaitUntil([] { return IsSet(TelsetRPCInterfaceStopped) || !vqdc_IMAP_Telset_IsConnected(); }));
    telsets_.clear();
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
    SetTelsetChannelPortsForTesting(0, 0);
    g_DefaultMailbox.clear();
    SetTraceSinkForTesting(oldSink_);
    if (HasFailure())
      for (const std::string& t : Traces()) std::fprintf(stderr, "  telset: %s\n", t.c_str());
    SessionTest::TearDown();
  }

  // The shipped language folder with "<id> [<id>]" for the texts it lacks.
  void UseTexts() {
    namespace fs = std::filesystem;
    const std::string folder = texts_ / "vqlang";
    fs::copy(VQ_SOURCE_ROOT "/resources/vqlang", folder, fs::copy_options::recursive);
    std::string table = plat_test::ReadFile(folder + "/en.txt");
    std::istringstream lines(table);
    std::set<unsigned> have;
    for (std::string line; std::getline(lines, line);) {
      unsigned id = 0;
      if (!line.empty() && line[0] != '#' && std::sscanf(line.c_str(), "%u", &id) == 1) have.insert(id);
    }
    // Texts already in the table are kept and only absent ids are added. The leading line break
    // keeps an entry from joining a last line that has no line end.
    for (unsigned id : {17u, 122u, 58153u, 58154u, 58155u, 58179u, 61523u})
      if (!have.count(id)) table += "\n" + std::to_string(id) + " [" + std::to_string(id) + "]";
    plat_test::WriteFile(folder + "/en.txt", table + "\n");
    // The variable is needed only while the module loads, and the scoped object takes it back when
    // this method ends.
    plat_test::ScopedEnv env("VQ_RESOURCE_DIR", texts_.path());
    std::string error;
    plat::ResourceModule m = plat::ResourceModule::Load("vqlang", "en", &error);
    ASSERT_TRUE(m) << error;
    plat::SetProcessResources(m);
  }

  // The counter is static, so client ids differ across all tests of the process, not just within
  // one. The vector holds pointers, so a returned reference stays good when later calls make it
  // grow.
  Telset& Make(const std::string& file) {
    static int made = 0;
    telsets_.push_back(std::make_unique<Telset>("5551234", file, "init" + std::to_string(made++)));
    return *telsets_.back();
  }
  // Passing this text as the file name is what makes Init treat the Telset as a new recording
  // instead of opening a file.
  std::string NewRecordingName() const { return plat::LoadText(17); }

  static FakeImapServer& LoggedOn(FakeImapServer& s) { return telset_test::LoggedOn(s, telset_test::kGreeting); }
  // Only the first channel port leads to the server; the second stays dead. Both callers complete
  // the script before the server starts.
  void UseServer(FakeImapServer& s) {
    ASSERT_TRUE(s.Start());
    SetTelsetChannelPortsForTesting(s.port(), dead_);
  }
  // Disconnecting comes before the server's own Finish, because a script that ends in ExpectEof is
  // satisfied only once the connection closes. The result carries the lines received, for counting
  // commands.
  vqtest::FakeResult Finish(FakeImapServer& s) {
    vqdc_IMAP_Telset_Disconnect(1);
    EXPECT_TRUE(WaitUntil([] { return IsSet(TelsetRPCInterfaceStopped); }));
    vqtest::FakeResult r = s.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    return r;
  }

  plat_test::TempFolder texts_;
  plat_test::TempFolder files_;
  TraceSink oldSink_ = nullptr;
  // A port found free in SetUp, where a connection attempt is meant to fail.
  int dead_ = 0;
  std::vector<std::unique_ptr<Telset>> telsets_;
};

TEST_F(InitTest, AStoredMessageIsReadFromItsReferenceThenTheSetIsRegisteredAndTheMessageMarkedRead) {
  const std::string file = files_ / "message.vqm";
  WriteReferenceFile(file, Base64Of(Reference(kMailbox, "2", 4711, 5)), 51230);
  FakeImapServer server;
  // The script never answers the registration, which is why the state checked after Init is still
  // Registering.
  LoggedOn(server)
      .Expect("[A-J][0-9a-f]{8} X_BRISKO_TELSET_REGISTER 5551234")
      .Expect("[A-J][0-9a-f]{8} UID STORE 4711 \\+FLAGS \\(\\\\Read\\)")
      .ExpectEof();
  UseServer(server);
  Telset& t = Make(file);
  // Stale values, set so that the zeros expected after Init prove that it resets them.
  t.set_PositionMs(700);
  t.set_StartTick(99);
  t.NewRecording = 1;
  EXPECT_EQ(t.Init(), 1) << t.get_ErrorString();
  EXPECT_TRUE(t.HasFlags(Telset::kFlagInitialised));
  EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
  EXPECT_EQ(t.get_Uid(), 4711);
  EXPECT_EQ(t.get_BodyPart(), 5);
  EXPECT_EQ(t.get_LengthField(), 51230);
  EXPECT_EQ(t.get_PositionMs(), 0);
  EXPECT_EQ(t.get_StartTick(), 0u);
  EXPECT_EQ(t.NewRecording.load(), 0);
  EXPECT_EQ(t.get_Mailbox(), kMailbox);
  EXPECT_TRUE(IsSet(t.event(Telset::kSizeChange)));
  EXPECT_TRUE(IsSet(t.event(Telset::kRead)));
  // Zero means that the play thread is running.
  EXPECT_EQ(t.IsPlayComplete(), 0);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistering);
  // The message marked read is this one; the channel's current message, 812,
  // another object's, stays current.
  int uid = 0, part = 0;
  vqdc_IMAP_Telset_GetMessage(&uid, &part);
  EXPECT_EQ(uid, 812);

  // Once initialised, Init does nothing.
  t.set_PositionMs(900);
  // The first Init set the position back to 0; 900 surviving shows that the second one returned
  // before that step.
  EXPECT_EQ(t.Init(), 1);
  EXPECT_EQ(t.get_PositionMs(), 900);
  const std::string id = t.get_ClientId();
  const vqtest::FakeResult r = Finish(server);
  // The client id is the tag of the object's commands, so these counts tie both to this Telset.
  // One of each also shows that the second Init sent nothing.
  EXPECT_EQ(Count(r.received, id + " X_BRISKO_TELSET_REGISTER"), 1);
  EXPECT_EQ(Count(r.received, id + " UID STORE"), 1);
}

TEST_F(InitTest, ANewRecordingGetsAHeaderThatNamesTheMailboxOnTheDefaultServer) {
  struct Case {
    const char* name;
    const char* ssl;  // [imap] "default SSL"; null: not set
    std::string server;
    uint32_t wantSsl;
  } cases[] = {
      {"the default", nullptr, kServer, 0},
      {"SSL", "1", kServer, 1},
      {"anything else", "yes", kServer, 0},
      // No lookup finds the name (a label over 63 characters); read as a
      // dotted address it is the server's.
      {"a name only dotted-decimal reads", nullptr, std::string(kServer) + " " + std::string(70, 'x'), 0},
  };
  FakeImapServer server;
  LoggedOn(server).ServeRest();
  UseServer(server);
  // A section left over from earlier use. Init has to clear the mark, and the "2" must not turn up
  // in the new reference, whose second text is expected to be empty.
  g_TelsetSection[0] = '2';
  g_TelsetSection[1] = '\0';
  g_TelsetSectionSet = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings last from case to case, so the unset default has to be tried first. The last case,
    // also null, runs with the "yes" of the one before it, which counts as no SSL.
    if (c.ssl) {
      ASSERT_TRUE(WriteSettingString(settings::kDefaultSsl, c.ssl));
    }
    g_DefaultMailServer = c.server;
    Telset& t = Make(NewRecordingName());
    EXPECT_EQ(t.Init(), 1) << t.get_ErrorString();
    EXPECT_EQ(t.NewRecording.load(), 1);
    EXPECT_EQ(g_TelsetSectionSet, 0);

    unsigned char block[1024] = {};
    int length = 0;
    ASSERT_TRUE(t.multimediaHeader().get_OptionalHeader(block, sizeof block, &length));
    VQM_OptionalHeader words;
    std::memcpy(&words, block, sizeof words);
    EXPECT_EQ(words.serverAddress, VQM_AddressWord(127, 0, 0, 1));
    EXPECT_EQ(words.port, 143u);
    EXPECT_EQ(words.ssl, c.wantSsl);
    EXPECT_EQ(words.lengthMs, 0u);
    // Checked before decoding, since the length word decides how far the decoder reads. Here 60
    // bytes encode to 80 characters, which with 24 bytes of words makes 104.
    ASSERT_EQ(length, int(sizeof words + words.base64Length));
    int size = 0;
    char* ref = rfc822_base64_1(reinterpret_cast<const char*>(block) + sizeof words, words.base64Length, &size);
    ASSERT_NE(ref, nullptr);
    // Mailbox length and mailbox, zeros for the rest: 4 + 56 bytes.
    std::string want(60, '\0');
    want[16] = 4;
    want.replace(20, 4, kMailbox);
    // Built with an explicit size because the reference is full of zero bytes, where a plain C
    // string would end.
    EXPECT_EQ(std::string(ref, size_t(size)), want);
    vqdc_Base64Free(ref);
  }
  // A new recording is not marked read.
  EXPECT_EQ(Count(Finish(server).received, "UID STORE"), 0);
}

TEST_F(InitTest, AReferenceThatDoesNotHoldTogetherFailsInitWithoutReadingPastIt) {
  const std::string good = Base64Of(Reference(kMailbox, "2", 4711, 5));
  // The whole reference is 32 bytes here; the cut at 24 keeps the head and a second length of
  // zero, and drops the last eight bytes.
  const std::string noRoom = Reference("", "", 0, 0).substr(0, 24);  // no UID and part
  std::string longMailbox = Reference(kMailbox, "", 1, 2);
  // Chosen to overflow: 20 + 0xfffffff0 wraps to 4 in 32 bits, so a bounds check that adds first
  // would let it pass.
  PutLe32(&longMailbox, 16, 0xfffffff0u);
  std::string longSecond = Reference(kMailbox, "ab", 1, 2);
  // With a four-character mailbox, offset 24 is the low byte of the second length. It now claims
  // 200 bytes where ten are left.
  longSecond[24] = char(200);
  const std::string invalid = plat::LoadText(122);
  // The expected text tells where Init gave up: 58153 for a file that cannot be read, 58154 for a
  // header without its optional part, and 122 alone for a reference that does not parse.
  const std::string unreadable = plat::LoadText(58153) + "\n" + plat::LoadText(61523);
  const std::string noHeader = plat::LoadText(58154) + "\n" + plat::LoadText(61523);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
    std::string want;
  } cases[] = {
      {"no file", [](const std::string&) {}, unreadable},
      {"not a reference file", [](const std::string& p) { plat_test::WriteFile(p, "RIFF....WAVEfmt "); },
       unreadable},
      {"no optional part", [](const std::string& p) { WriteReferenceFile(p, "", 0); }, noHeader},
      {"not base64", [](const std::string& p) { WriteReferenceFile(p, "QU=JD" + std::string(20, 'A'), 0); }, invalid},
      // The header reader already refuses a text length beyond its part.
      {"a text length beyond the part", [&](const std::string& p) { WriteReferenceFile(p, good, 0, 5000); },
       unreadable},
      {"a mailbox length beyond the reference",
       [&](const std::string& p) { WriteReferenceFile(p, Base64Of(longMailbox), 0); }, invalid},
      {"a second text beyond the reference",
       [&](const std::string& p) { WriteReferenceFile(p, Base64Of(longSecond), 0); }, invalid},
      {"no room for UID and part", [&](const std::string& p) { WriteReferenceFile(p, Base64Of(noRoom), 0); },
       invalid},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, since "no file" relies on nothing being at its path.
    const std::string path = files_ / ("bad" + std::to_string(n++) + ".vqm");
    c.write(path);
    Telset& t = Make(path);
    EXPECT_EQ(t.Init(), 0);
    EXPECT_EQ(t.get_ErrorString(), c.want);
    EXPECT_TRUE(t.HasFlags(Telset::kFlagErrorText));
    EXPECT_FALSE(t.HasFlags(Telset::kFlagInitialised | Telset::kFlagInCommand));
    // Nothing from a reference that failed halfway may stay in the object.
    EXPECT_EQ(t.get_Uid(), 0);
  }
  // None got as far as the channel.
  EXPECT_EQ(CountTraces("Telset:checking telset interface"), 0);
}

TEST_F(InitTest, ANewRecordingWhoseReferenceWouldNotFitTheHeaderIsRefused) {
  // 641 + 56 bytes encode to 932 characters: with the six words more than
  // the header's 952 bytes of optional part.
  g_DefaultMailbox = std::string(641, '9');
  Telset& t = Make(NewRecordingName());
  EXPECT_EQ(t.Init(), 0);
  EXPECT_EQ(t.get_ErrorString(), plat::LoadText(58154) + "\n" + plat::LoadText(61523));
  // The refused reference leaves the header empty, not cut to size.
  EXPECT_EQ(t.multimediaHeader().get_OptionalHeaderLength(), 0u);
  EXPECT_EQ(CountTraces("Telset:checking telset interface"), 0);

  // The longest that fits, 640 + 56 bytes in 928 characters, makes a valid
  // header (and goes on to the channel, which cannot be reached here).
  g_DefaultMailbox = std::string(640, '9');
  Telset& u = Make(NewRecordingName());
  Answer(plat::IDCANCEL);
  // Init fails here too, but later, at the dead port. The trace and the header length, not the
  // result, show that the reference was accepted.
  EXPECT_EQ(u.Init(), 0);
  EXPECT_EQ(CountTraces("Telset:checking telset interface"), 1);
  EXPECT_EQ(u.multimediaHeader().get_OptionalHeaderLength(), 952u);
  EXPECT_TRUE(u.multimediaHeader().Validate(false));
}

TEST_F(InitTest, AChannelThatCannotBeStartedFailsInitBeforeThePlayThreadAndTheRegistration) {
  const std::string file = files_ / "message.vqm";
  // The reference itself is valid, so the failure can only come from the channel, whose ports are
  // both still dead.
  WriteReferenceFile(file, Base64Of(Reference(kMailbox, "", 4711, 5)), 1000);
  Answer(plat::IDCANCEL);  // the message that the server cannot be reached
  Telset& t = Make(file);
  EXPECT_EQ(t.Init(), 0);
  EXPECT_EQ(t.get_ErrorString(), plat::LoadText(58179));
  // One means that no play thread is running: Init gave up before starting it.
  EXPECT_EQ(t.IsPlayComplete(), 1);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
  EXPECT_FALSE(t.HasFlags(Telset::kFlagInitialised | Telset::kFlagInCommand));
  EXPECT_EQ(CountTraces("BOOL  Telset::Register()"), 0);
}

}  // namespace

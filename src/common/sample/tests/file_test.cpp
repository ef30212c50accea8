/*
 * Runs voice conversions between SBC, VBK, raw PCM and WAV files in a private work folder and
 * checks the bytes, headers, reported texts and temporary files they leave. The fixture writes one
 * synthetic recording in several formats; a test then converts by name through Route, which
 * collects notices in a shared report and signals a shared event. Expected results come from the
 * buffer converters, from direct KZxcd calls or from the sox tools, so a route is judged against a
 * second way to the same audio. Both report and event outlive a single conversion, so a test that
 * counts notices per round must reset the report first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "kzxcd.h"
#include "platform/process_resources.h"
#include "platform/sync.h"
#include "sample/tests/sample_fixture.h"
#include "vqtrace.h"

using namespace sample_test;

namespace {

// Runs a command through the shell and returns its exit status, or -1 when the pipe cannot be
// opened or the command did not exit normally, as when a signal ended it. Only standard output is
// captured.
int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  std::string text;
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // Set even when the command fails, but left untouched if the pipe could not be opened.
  if (out) *out = text;
  // The output is read to its end before this, since closing the pipe early could kill a command
  // that is still writing.
  const int rc = pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Asks soxi for one property of a file. The path stands in single quotes, so it must not contain
// one itself. A failure is recorded without stopping the test, and whatever was printed is still
// returned.
std::string Soxi(const std::string& flag, const std::string& path) {
  std::string out;
  EXPECT_EQ(Shell("soxi " + flag + " '" + path + "' 2>/dev/null", &out), 0) << path;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // With the line end trimmed, the answer compares directly with a text such as "8000".
  return out;
}

// Formats are plain numbers throughout: 1 is SBC, 2 is VBK, 3 is raw 16-bit PCM and 4 is WAV.
class FileRoutes : public SampleTest {
 protected:
  // That is 80123 samples, or 312 frames of 256 samples and 251 left over, so the last frame is
  // not full.
  static constexpr size_t kSamples = 10 * 8000 + 123;  // several chunks and a ragged end
  std::vector<short> speech_ = SpeechLike(kSamples);

  // The SBC and VBK inputs come from the buffer converters, not from the file routes under test.
  // bare.vbk holds the same blocks as in.vbk without the header, which lets tests compare the two
  // byte for byte.
  FileRoutes() {
    Write("in.iff", AsBytes(speech_));
    Write("in.sbc", Converted(AsBytes(speech_), 3, 1));
    const Bytes blocks = Converted(AsBytes(speech_), 3, 2);
    Write("in.vbk", HeaderFor(blocks.size()) + blocks);
    Write("bare.vbk", blocks);
  }
  // Checked after each test of this fixture: conversions have to put their messages into the
  // report and leave showing them to the caller.
  ~FileRoutes() override { EXPECT_EQ(boxes_->Count(), 0u) << "a conversion showed a box itself"; }

  // Names are relative to the work folder. Each call uses a new AudioSample, so nothing carries
  // over from one conversion to the next except what lands in report_ and started_.
  bool Route(const std::string& in, int inFormat, const std::string& out, int outFormat,
             bool failIfExists = false) {
    AudioSample s;
    s.set_MakeTempFileEvent(started_);
    return s.set_AudioFileFormatS(Path(in), inFormat, Path(out), outFormat, failIfExists, &report_);
  }
  // The boxes the conversions reported (and nothing else).
  std::vector<std::string> BoxTexts() const {
    // Hides the base fixture's function of the same name, which lists boxes actually shown; this
    // one reads the report and also fails the test if a notice is of another kind.
    std::vector<std::string> texts;
    for (const ConversionNotice& n : report_.notices) {
      EXPECT_EQ(n.kind, ConversionNotice::kBox) << n.text;
      texts.push_back(n.text);
    }
    return texts;
  }
  // Shared by the conversions of a test; assign {} before a step whose notices are counted alone.
  ConversionReport report_;
  // The audio of a file as raw PCM, through the routes themselves.
  std::vector<short> Pcm(const std::string& name, int format) {
    // Raw PCM needs no conversion. Other formats are converted into an extra file, so "out31" also
    // leaves "out31.iff" in the work folder.
    if (format == 3) return AsWords(Read(name));
    EXPECT_TRUE(Route(name, format, name + ".iff", 3)) << name;
    return AsWords(Read(name + ".iff"));
  }
  // Auto-reset: a wait that succeeds clears the signal.
  plat::Event started_ = plat::Event::Create(plat::EventReset::kAuto);
};

// The table holds all nine pairs of the three formats, same-format copies included.
TEST_F(FileRoutes, EveryRouteBetweenSbcVbkAndPcm) {
  const struct {
    const char* in;
    int from, to;
  } routes[] = {{"in.iff", 3, 1}, {"in.iff", 3, 2}, {"in.sbc", 1, 3}, {"in.sbc", 1, 2},
                {"in.vbk", 2, 1}, {"in.vbk", 2, 3}, {"in.iff", 3, 3}, {"in.sbc", 1, 1},
                {"in.vbk", 2, 2}};
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.in) + " -> " + std::to_string(r.to));
    // The name carries both formats, such as "out31" for PCM to SBC, so no row overwrites the
    // output of another.
    const std::string out = "out" + std::to_string(r.from) + std::to_string(r.to);
    ASSERT_TRUE(Route(r.in, r.from, out, r.to));
    // A timeout of zero means the signal must already be there when the conversion returns.
    EXPECT_EQ(plat::WaitOne(started_, 0), plat::WaitStatus::kSignaled);
    const Bytes data = Read(out);
    // Same-format routes must copy the file byte for byte, so the checks for coded audio do not
    // apply.
    if (r.from == r.to) {
      EXPECT_TRUE(data == Read(r.in));
      continue;
    }
    if (r.to == 2) {
      MultimediaHeader h;
      size_t start = 0;
      ASSERT_TRUE(ParseHeader(data, &h, &start));
      EXPECT_EQ(h.get_Type(), VQM_TYPE_VBK);
      // The header has to count exactly the bytes behind it, and those must be whole blocks.
      EXPECT_EQ(h.get_DataSize(), data.size() - start);
      EXPECT_EQ((data.size() - start) % kVoiceBlockBytes, 0u);
    }
    if (r.to == 1) {
      // An SBC file has no header here; it is a plain run of 72-byte frames.
      EXPECT_EQ(data.size() % 72, 0u);
    }
    // Whatever the way, the speech is still there, at its length.
    const std::vector<short> pcm = Pcm(out, r.to);
    // Coding works in whole frames and may add or drop a little at the ends. The margin of 3000
    // samples is 0.375 seconds at 8 kHz.
    EXPECT_NEAR(double(pcm.size()), double(kSamples), 3000.0);
    // Similarity searches lags of up to 300 samples either way, so a coder's delay does not count
    // as a difference.
    EXPECT_GT(Similarity(speech_, pcm), 0.8);
  }
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_TRUE(Leftovers().empty());
}

// A voice part saved from the web mail is its bare blocks: it converts as
// the message file with a header does; bytes that are neither fail.
TEST_F(FileRoutes, BareVoiceBlocksConvertAsTheMessageFileDoes) {
  // Neither SBC nor PCM output has a header, so the two results can be compared whole.
  for (int to : {1, 3}) {
    SCOPED_TRACE(to);
    const std::string ending = std::to_string(to);
    ASSERT_TRUE(Route("in.vbk", 2, "with." + ending, to));
    ASSERT_TRUE(Route("bare.vbk", 2, "bare." + ending, to));
    // Without this, two empty outputs would pass as equal.
    EXPECT_FALSE(Read("bare." + ending).empty());
    EXPECT_TRUE(Read("bare." + ending) == Read("with." + ending));
  }
  // The length is an exact number of blocks, so only the content can give the file away.
  Write("noise.vbk", Bytes(3 * kVoiceBlockBytes, '\x55'));
  EXPECT_FALSE(Route("noise.vbk", 2, "noise.iff", 3));
}

TEST_F(FileRoutes, WavRoutesWithSox) {
  // A missing sox fails the test; it is not skipped.
  ASSERT_EQ(Shell("command -v sox >/dev/null"), 0) << "sox is needed";
  // A 16 kHz recording with 8-bit samples, to be resampled.
  const std::string wav = Path("sox.wav");
  ASSERT_EQ(Shell("sox -n -r 16000 -c 1 -b 8 '" + wav + "' synth 2.5 sine 300 vol 0.5"), 0);

  ASSERT_TRUE(Route("sox.wav", 4, "w.iff", 3));
  // The size is in bytes: PCM at 8 kHz with two bytes a sample takes 16000 bytes a second, so 2.5
  // seconds give 40000. The factor is not the 16 kHz rate of the source; had resampling been left
  // out, the file would be twice as long.
  EXPECT_NEAR(double(Read("w.iff").size()), 2.5 * 16000, 200);
  ASSERT_TRUE(Route("sox.wav", 4, "w.vbk", 2));
  MultimediaHeader h;
  size_t start = 0;
  const Bytes vbk = Read("w.vbk");
  ASSERT_TRUE(ParseHeader(vbk, &h, &start));
  EXPECT_EQ(h.get_DataSize(), vbk.size() - start);
  ASSERT_TRUE(Route("sox.wav", 4, "w.sbc", 1));
  EXPECT_EQ(Read("w.sbc").size() % 72, 0u);
  EXPECT_GT(Read("w.sbc").size(), 0u);

  // Back to WAV from every format: 8 kHz mono 16-bit, checked by sox.
  const struct {
    const char* in;
    int from;
  } back[] = {{"in.iff", 3}, {"in.sbc", 1}, {"in.vbk", 2}, {"bare.vbk", 2}, {"w.vbk", 2}};
  // The last row reads w.vbk, so this loop has to follow the conversions from sox.wav.
  for (const auto& b : back) {
    SCOPED_TRACE(b.in);
    const std::string out = std::string(b.in) + ".wav";
    ASSERT_TRUE(Route(b.in, b.from, out, 4));
    EXPECT_EQ(Soxi("-r", Path(out)), "8000");
    EXPECT_EQ(Soxi("-c", Path(out)), "1");
    EXPECT_EQ(Soxi("-b", Path(out)), "16");
    const double seconds = std::atof(Soxi("-D", Path(out)).c_str());
    // Lower bounds only: the fixture's speech lasts 80123 / 8000, about 10.02 seconds, and the sox
    // tone 2.5 seconds.
    EXPECT_GT(seconds, std::string(b.in) == "w.vbk" ? 2.2 : 9.5);
  }
  // The message header is not decoded as voice: both VBK files give the same audio.
  EXPECT_TRUE(Read("in.vbk.wav") == Read("bare.vbk.wav"));
  EXPECT_GT(Similarity(speech_, Pcm("in.vbk.wav", 4)), 0.8);

  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_TRUE(Leftovers().empty());
}

// Filled by the trace sink below. It is global because a free function cannot reach the members of
// a test.
std::vector<std::string> g_temporaries;
void TakeTemporaries(const char* text, int) {
  static const std::string kMark = "AudioSample: temporary file ";
  // Trace lines without this mark are ignored; in the others, the text behind it is the path of
  // the temporary file.
  std::string line = text;
  const size_t at = line.find(kMark);
  if (at == std::string::npos) return;
  line = line.substr(at + kMark.size());
  while (!line.empty() && line.back() == ' ') line.pop_back();
  g_temporaries.push_back(line);
}

// The routes through raw PCM name their temporary files like the player's,
// "ZYN" in the temporary folder, and end them in a dot and the language's
// ending text: of WAV from WAV, of SBC to WAV.
TEST_F(FileRoutes, RoutesThroughPcmEndTheirTemporaryNamesWithTheFormatsText) {
  // Makes the WAV input before the sink is installed, so temporary files of this conversion are
  // not recorded.
  ASSERT_TRUE(Route("in.iff", 3, "in.wav", 4));
  const struct {
    const char* in;
    int from;
    const char* out;
    int to;
    unsigned ending;
  } routes[] = {{"in.wav", 4, "out.sbc", 1, kEndingWavText}, {"in.sbc", 1, "out.wav", 4, kEndingSbcText}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.in);
    g_temporaries.clear();
    const TraceSink old = SetTraceSinkForTesting(&TakeTemporaries);
    const bool ok = Route(r.in, r.from, r.out, r.to);
    // The old sink goes back before the result is asserted, because a failed ASSERT leaves the
    // test at once and would keep this sink installed for later tests.
    SetTraceSinkForTesting(old);
    ASSERT_TRUE(ok);
    ASSERT_EQ(g_temporaries.size(), 1u);
    const std::filesystem::path made(g_temporaries[0]);
    EXPECT_EQ(made.parent_path(), std::filesystem::path(tmp_));
    const std::string name = made.filename().string();
    const std::string ending = "." + plat::LoadText(r.ending);
    // An ending text that loads empty would leave just the dot, and the comparison below would
    // prove little.
    ASSERT_GT(ending.size(), 1u);
    EXPECT_EQ(name.compare(0, 3, "ZYN"), 0) << name;
    // Something must stand between prefix and ending. The check also keeps the subtraction in the
    // next line from wrapping around.
    ASSERT_GT(name.size(), 3 + ending.size());
    EXPECT_EQ(name.substr(name.size() - ending.size()), ending) << name;
    EXPECT_FALSE(std::filesystem::exists(made));
  }
  EXPECT_GT(Read("out.sbc").size(), 0u);
  EXPECT_GT(Read("out.wav").size(), 0u);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FileRoutes, FailedWavRoutesLeaveNothingBehind) {
  Write("bad.wav", "RIFF\x04\0\0\0JUNKjunk");
  for (int to : {1, 2, 3}) {
    SCOPED_TRACE(to);
    // Clears the notices of the previous target format, so the two texts expected below belong to
    // this round.
    report_ = {};
    EXPECT_FALSE(Route("bad.wav", 4, "bad.out", to));
    EXPECT_FALSE(Exists("bad.out"));
    const std::vector<std::string> texts = BoxTexts();
    // The order matters: first the converter's own reason, then the route's general line. The code
    // in the report stays that of the converter.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], ConverterErrorText(KZXCD_ERR_WAV_CHUNK));
    EXPECT_EQ(texts[1], "Unable to convert audio from format 4 to format " + std::to_string(to) + ".");
    EXPECT_EQ(report_.code, KZXCD_ERR_WAV_CHUNK);
    // The start event is set although the conversion failed, so a thread waiting for it is
    // released.
    EXPECT_EQ(plat::WaitOne(started_, 0), plat::WaitStatus::kSignaled);
  }
  // A damaged message header is refused, not converted as voice.
  Bytes damaged = Read("in.vbk");
  // Flips one bit inside the 48-byte fixed header and leaves the voice blocks as they were.
  damaged[40] ^= 1;
  Write("damaged.vbk", damaged);
  report_ = {};
  EXPECT_FALSE(Route("damaged.vbk", 2, "damaged.wav", 4));
  EXPECT_FALSE(Exists("damaged.wav"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FileRoutes, FormatsWithoutARoute) {
  const struct {
    int from, to;
    // Whether the refusal is reported. In these rows an unknown source format or a WAV source
    // gives a box, while SBC or PCM with an unknown target fails silently.
    bool box;
  } cases[] = {{0, 3, true}, {5, 3, true}, {-1, 2, true}, {4, 5, true}, {4, 0, true},
               {3, 5, false}, {1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    report_ = {};
    EXPECT_FALSE(Route("in.iff", c.from, "none.out", c.to));
    EXPECT_FALSE(Exists("none.out"));
    if (c.box) {
      ASSERT_EQ(BoxTexts().size(), 1u);
      EXPECT_EQ(BoxTexts()[0], "Unable to convert audio from format " + std::to_string(c.from) +
                                   " to format " + std::to_string(c.to) + ".");
    } else {
      EXPECT_TRUE(BoxTexts().empty());
    }
  }
  // A text that is not a two-number format is not used as one.
  ReplaceText(kFormatRouteErrorText, "Cannot convert %s");
  // The replaced text has one string placeholder where two numbers go in. Formatting numbers with
  // it would be undefined behaviour, so the built-in wording is expected instead.
  report_ = {};
  EXPECT_FALSE(Route("in.iff", 0, "none.out", 3));
  EXPECT_EQ(BoxTexts().at(0), "Unable to convert audio from format 0 to format 3.");
}

TEST_F(FileRoutes, ExistingTargetsAndTheSourceItself) {
  Write("taken.sbc", "keep me");
  Write("taken.wav", "keep me");
  const struct {
    const char* in;
    int from, to;
    const char* out;
  } cases[] = {{"in.iff", 3, 3, "taken.sbc"}, {"in.iff", 3, 1, "taken.sbc"},
               {"in.iff", 3, 4, "taken.wav"}, {"in.vbk", 2, 4, "taken.wav"},
               {"in.sbc", 1, 4, "taken.wav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + std::to_string(c.to));
    // With failIfExists set, an existing target is refused and keeps its content, for plain copies
    // as well as for routes to WAV.
    EXPECT_FALSE(Route(c.in, c.from, c.out, c.to, true));
    EXPECT_EQ(Read(c.out), "keep me");
  }
  EXPECT_TRUE(Route("in.iff", 3, "taken.sbc", 1, false));
  EXPECT_NE(Read("taken.sbc"), "keep me");

  // The recording itself named another way is never the target: it would
  // be truncated before it is read.
  const Bytes recording = Read("in.iff");
  // A link has a different path but is the same file, so comparing path texts would not be enough
  // to notice it.
  std::filesystem::create_symlink(Path("in.iff"), Path("link.iff"));
  const struct {
    const char* out;
    int to;
  } same[] = {{"link.iff", 3}, {"./in.iff", 3}, {"link.iff", 1}, {"link.iff", 2}};
  for (const auto& s : same) {
    SCOPED_TRACE(s.out);
    EXPECT_FALSE(Route("in.iff", 3, s.out, s.to));
    EXPECT_TRUE(Read("in.iff") == recording);
  }
  // The empty file is an ordinary existing target: without failIfExists it is replaced by the real
  // WAV used below.
  Write("in.wav", "");
  ASSERT_TRUE(Route("in.iff", 3, "in.wav", 4));
  const Bytes wav = Read("in.wav");
  for (int to : {1, 2, 3}) {
    EXPECT_FALSE(Route("in.wav", 4, "./in.wav", to));
    EXPECT_TRUE(Read("in.wav") == wav);
  }
  // ConvertFileInChunks refuses the source as target when called directly too, not just through
  // the routes.
  EXPECT_FALSE(ConvertFileInChunks(Path("in.iff"), 3, Path("link.iff"), 1, false, &report_));
  EXPECT_TRUE(Read("in.iff") == recording);
}

// The blocks of a message file, behind its header.
Bytes BlocksOf(const Bytes& file) {
  // If the header does not parse, the failure is recorded and start stays 0, so the whole file is
  // returned and the caller's comparison fails as well.
  MultimediaHeader h;
  size_t start = 0;
  EXPECT_TRUE(ParseHeader(file, &h, &start));
  EXPECT_EQ(h.get_DataSize(), file.size() - start);
  // The clamp keeps substr from throwing when a header claims to be longer than the file.
  return file.substr(std::min(start, file.size()));
}

TEST_F(FileRoutes, SavedRecordingIsCodedAsOneStream) {
  // About 22 seconds: six 64 KB pieces and a ragged end, not whole frames.
  const size_t samples = 5 * 32768 + 12345;
  const std::vector<short> pcm = SpeechLike(samples, 3);
  Write("rec.iff", AsBytes(pcm));

  // The converter's own coding of the whole recording in one piece.
  std::vector<short> copy = pcm;  // the coder halves its input
  std::vector<unsigned char> state(KZXCD_ENCODER_STATE_SIZE);
  unsigned words = 0;
  // Called with no output buffer, the coder reports the number of words needed; the second call
  // fills a buffer of that size.
  ASSERT_EQ(KZxcdIffToSbc(state.data(), copy.data(), unsigned(samples), nullptr, &words, KZXCD_CHUNK_WHOLE), 0);
  std::vector<short> sbc(words);
  ASSERT_EQ(KZxcdIffToSbc(state.data(), copy.data(), unsigned(samples), sbc.data(), &words, KZXCD_CHUNK_WHOLE), 0);
  sbc.resize(words);
  const Bytes whole = AsBytes(sbc);
  unsigned bytes = 0;
  // The same two steps for the blocks: first the size in bytes, then the data.
  ASSERT_EQ(KZxcdSbcToVoiceblk(sbc.data(), words, nullptr, &bytes, 1), 0);
  Bytes blocks(bytes, '\0');
  ASSERT_EQ(KZxcdSbcToVoiceblk(sbc.data(), words, &blocks[0], &bytes, 1), 0);
  // And its WAV pipeline, which codes the file in pieces of its own.
  ASSERT_EQ(KZxcdIffToWav(Path("rec.iff").c_str(), Path("rec.wav").c_str()), 0);
  ASSERT_EQ(KZxcdWavToVoiceblk(Path("rec.wav").c_str(), Path("pipeline.vbk").c_str(), 0, 0.0, 1), 0);
  // Both references must agree before either is used to judge the routes. The pipeline's file has
  // no message header, so it is compared whole.
  ASSERT_TRUE(Read("pipeline.vbk") == blocks);

  // In pieces, through every way a recording is saved.
  ASSERT_TRUE(ConvertFileInChunks(Path("rec.iff"), 3, Path("chunks.sbc"), 1, false, &report_));
  // Byte equality is the point: coder state lost at the border between two pieces would change the
  // frames after it.
  EXPECT_TRUE(Read("chunks.sbc") == whole);
  ASSERT_TRUE(ConvertFileInChunks(Path("rec.iff"), 3, Path("chunks.vbk"), 2, false, &report_));
  EXPECT_TRUE(BlocksOf(Read("chunks.vbk")) == blocks);
  // Starts from the SBC file made just above, so this also covers regrouping finished frames into
  // blocks.
  ASSERT_TRUE(ConvertFileInChunks(Path("chunks.sbc"), 1, Path("sbc.vbk"), 2, false, &report_));
  EXPECT_TRUE(BlocksOf(Read("sbc.vbk")) == blocks);
  ASSERT_TRUE(Route("rec.iff", 3, "saved.sbc", 1));
  EXPECT_TRUE(Read("saved.sbc") == whole);
  ASSERT_TRUE(Route("rec.iff", 3, "saved.vbk", 2));
  EXPECT_TRUE(BlocksOf(Read("saved.vbk")) == blocks);
  // rec.wav was written by the converter from the same samples, so the way through WAV must give
  // identical bytes.
  ASSERT_TRUE(Route("rec.wav", 4, "wav.sbc", 1));
  EXPECT_TRUE(Read("wav.sbc") == whole);
  ASSERT_TRUE(Route("rec.wav", 4, "wav.vbk", 2));
  EXPECT_TRUE(BlocksOf(Read("wav.vbk")) == blocks);

  // Decoded back: whole frames that cover the recording, nothing inserted.
  const size_t frames = whole.size() / 72;
  for (const auto& saved : {std::make_pair("saved.sbc", 1), std::make_pair("saved.vbk", 2)}) {
    SCOPED_TRACE(saved.first);
    const std::vector<short> back = Pcm(saved.first, saved.second);
    // Each 72-byte frame decodes to 256 samples.
    EXPECT_EQ(back.size(), frames * 256);
    EXPECT_GE(back.size(), samples);
    // Less than two frames of excess is allowed. For 176185 samples, 689 frames (176384) or 690
    // (176640) pass, while 691 (176896) would be too many.
    EXPECT_LT(back.size(), samples + 512);
    EXPECT_GT(Similarity(pcm, back), 0.8);
  }
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FileRoutes, ShortRecordingsAndRaggedEndsAreSaved) {
  // Shorter than the coder's priming, just that, one frame more, a last
  // chunk shorter than the priming and exactly two chunks.
  const size_t lengths[] = {1, 100, 239, 240, 496, 32768 + 50, 65536};
  // The priming is 240 samples and a frame 256, hence 239, 240 and 496. A chunk holds 32768
  // samples, so 32818 leaves 50 for the last one and 65536 fills two.
  for (size_t samples : lengths) {
    SCOPED_TRACE(samples);
    const Bytes pcm = AsBytes(SpeechLike(samples));
    Write("short.iff", pcm + std::string(1, 'x'));  // and an odd byte
    ASSERT_TRUE(Route("short.iff", 3, "short.sbc", 1));
    EXPECT_EQ(Read("short.sbc").size() % 72, 0u);
    // The expected bytes are made from the samples without the odd byte, so a route has to drop
    // it.
    EXPECT_TRUE(Read("short.sbc") == Converted(pcm, 3, 1));
    ASSERT_TRUE(Route("short.iff", 3, "short.vbk", 2));
    EXPECT_TRUE(BlocksOf(Read("short.vbk")) == Converted(pcm, 3, 2));
    ASSERT_TRUE(ConvertFileInChunks(Path("short.iff"), 3, Path("chunks.vbk"), 2, false, &report_));
    EXPECT_TRUE(BlocksOf(Read("chunks.vbk")) == Converted(pcm, 3, 2));
    ASSERT_TRUE(Route("short.iff", 3, "short.wav", 4));
    ASSERT_TRUE(Route("short.sbc", 1, "short.sbc.wav", 4));
  }
  EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(FileRoutes, ChunkedConversionFailuresRemoveTheirOutput) {
  Bytes damaged = Read("in.vbk");
  // HeaderFor(0) serves only for its length of 48, which puts the change at 48 + 8192 + 7 = 8247.
  // The first block stays good, so the failure comes after conversion has begun.
  damaged[HeaderFor(0).size() + 8192 + 7] = 3;  // second block: a bad record length
  Write("damaged.vbk", damaged);
  EXPECT_FALSE(ConvertFileInChunks(Path("damaged.vbk"), 2, Path("d.iff"), 3, false, &report_));
  EXPECT_FALSE(Exists("d.iff"));
  EXPECT_EQ(BoxTexts().size(), 1u);
  // WAV is no target for ConvertFileInChunks, although Route accepts it.
  EXPECT_FALSE(ConvertFileInChunks(Path("in.iff"), 3, Path("d.wav"), 4, false, &report_));
  EXPECT_FALSE(ConvertFileInChunks(Path("missing.iff"), 3, Path("d.sbc"), 1, false, &report_));
  EXPECT_FALSE(Exists("d.wav"));
  EXPECT_FALSE(Exists("d.sbc"));
  // Bare blocks are not a message file.
  EXPECT_FALSE(ConvertFileInChunks(Path("bare.vbk"), 2, Path("d.iff"), 3, false, &report_));
  // Route does take this same file, so the refusal belongs to ConvertFileInChunks alone.
  EXPECT_FALSE(Exists("d.iff"));
}

TEST_F(FileRoutes, WriteWithHeaderKeepsTheOptionalPart) {
  // No data size is set here; WriteWithHeader has to fill it in from the source file, as checked
  // below.
  MultimediaHeader h;
  VQM_OptionalHeader opt{VQM_AddressWord(10, 1, 2, 3), 143, 1, 4321, 0, 0};
  h.set_OptionalHeader(&opt, sizeof opt);
  ASSERT_TRUE(WriteWithHeader(Path("bare.vbk"), Path("with.vbk"), h, false));
  const Bytes file = Read("with.vbk");
  MultimediaHeader back;
  size_t start = 0;
  ASSERT_TRUE(ParseHeader(file, &back, &start));
  // The blocks begin behind the 48 fixed bytes and the whole optional part.
  EXPECT_EQ(start, 48u + sizeof opt);
  EXPECT_EQ(back.get_DataSize(), Read("bare.vbk").size());
  EXPECT_TRUE(file.substr(start) == Read("bare.vbk"));
  // With the last argument true, an existing file is refused and must stay as it was.
  EXPECT_FALSE(WriteWithHeader(Path("bare.vbk"), Path("with.vbk"), h, true));
  EXPECT_TRUE(Read("with.vbk") == file);
}

TEST_F(FileRoutes, LongPathsAreUsedWhole) {
  std::string dir = work_;
  while (dir.size() < 400) dir += "/a-rather-long-folder-name-for-saved-voice";
  std::filesystem::create_directories(dir);
  const std::string in = dir + "/message.iff", out = dir + "/message.wav";
  std::filesystem::copy_file(Path("in.iff"), in);
  // Used directly because Route would put the work folder in front of these full paths. One object
  // does all three conversions, each reading the output of the one before.
  AudioSample s;
  ASSERT_TRUE(s.set_AudioFileFormatS(in, 3, out, 4, false, &report_));
  ASSERT_TRUE(s.set_AudioFileFormatS(out, 4, dir + "/back.vbk", 2, false, &report_));
  ASSERT_TRUE(s.set_AudioFileFormatS(dir + "/back.vbk", 2, dir + "/back.wav", 4, false, &report_));
  // With message.iff, message.wav and back.vbk this makes the four entries counted below.
  EXPECT_TRUE(std::filesystem::exists(dir + "/back.wav"));
  // Nothing was written under a cut-down name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 4);
  EXPECT_TRUE(BoxTexts().empty());
}

}  // namespace

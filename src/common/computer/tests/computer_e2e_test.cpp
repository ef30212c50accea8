// End to end through the player: a message that is still being downloaded,
// and a recording saved in the formats other programs read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "computer/computer_player.h"
#include "kzxcd.h"
#include "platform/audio.h"
#include "platform/sync.h"
#include "platform/wait_until.h"
#include "sample/tests/sample_fixture.h"
#include "platform/process_resources.h"

using namespace sample_test;

namespace {

class PlayerE2e : public SampleTest {
 protected:
  std::string out_ = machine_ / "out.pcm";
  plat_test::ScopedEnv audio_{"VQ_AUDIO", "file"};
  plat_test::ScopedEnv audioOut_{"VQ_AUDIO_OUT", out_};
  plat_test::ScopedEnv audioIn_{"VQ_AUDIO_IN", machine_ / "in.pcm"};
  plat_test::ScopedEnv pace_{"VQ_AUDIO_PACE", "fast"};
  std::string prefix_ = "ce" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
  plat::Event eof_ = plat::Event::CreateNamed(prefix_ + "EOF", plat::EventReset::kAuto);
  plat::Event size_ = plat::Event::CreateNamed(prefix_ + "SizeChange", plat::EventReset::kAuto);
  plat::Event location_ = plat::Event::CreateNamed(prefix_ + "LocationChange", plat::EventReset::kAuto);

  PlayerE2e() { plat::SetAudioBackend(nullptr); }
  ~PlayerE2e() override { plat::SetAudioBackend(nullptr); }

  Bytes Decoded(const std::string& name, int format) {
    AudioSample s;
    EXPECT_TRUE(s.set_AudioFileFormatS(Path(name), format, Path(name + ".expected"), 3, false));
    return Read(name + ".expected");
  }
  // The samples of a WAV file's "data" chunk.
  static Bytes WavData(const Bytes& wav) {
    for (size_t at = 12; at + 8 <= wav.size();) {
      const uint32_t size = uint32_t(uint8_t(wav[at + 4])) | uint32_t(uint8_t(wav[at + 5])) << 8 |
                            uint32_t(uint8_t(wav[at + 6])) << 16 | uint32_t(uint8_t(wav[at + 7])) << 24;
      if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
      at += 8 + size + (size & 1);
    }
    return Bytes();
  }
  static bool Signalled(const plat::Event& e, unsigned ms = 0) {
    return plat::WaitOne(e, ms) == plat::WaitStatus::kSignaled;
  }
  static bool WaitStopped(ComputerPlayer& p) {
    return plat_test::WaitUntil([&] { return p.get_State() == VQdc_enPlayerStopped; }, std::chrono::seconds(60));
  }
  // The output of a shell command (the command is built from our own paths).
  static std::string Run(const std::string& cmd) {
    std::string text;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
      ::pclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // The lag (b against a) with the best normalised correlation.
  static int BestLag(const std::vector<short>& a, const std::vector<short>& b, int maxLag) {
    const size_t from = 1000, to = std::min(a.size(), b.size()) - size_t(maxLag) - 1;
    int best = 0;
    double bestScore = -2;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
      double ab = 0, aa = 0, bb = 0;
      for (size_t i = from; i < to; ++i) {
        const double x = a[i], y = b[size_t(long(i) + lag)];
        ab += x * y;
        aa += x * x;
        bb += y * y;
      }
      const double score = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
      if (score > bestScore) bestScore = score, best = lag;
    }
    return best;
  }
  static inline int counter_ = 0;
};

TEST_F(PlayerE2e, PlaysAMessageWhileItIsStillBeingDownloaded) {
  // About eight voice blocks: the download takes several steps.
  const std::vector<short> speech = SpeechLike(60 * 8000 + 333, 3);
  const Bytes blocks = Converted(AsBytes(speech), 3, 2);
  const Bytes file = HeaderFor(blocks.size()) + blocks;
  Write("full.vbk", file);
  const Bytes expected = Decoded("full.vbk", 2);
  ASSERT_FALSE(expected.empty());
  const size_t chunks = (file.size() + kVoiceBlockBytes - 1) / kVoiceBlockBytes;
  ASSERT_GE(chunks, 6u);

  Write("msg.vbk", "");
  plat::Event written = plat::Event::Create(plat::EventReset::kAuto);
  plat::Event ended = plat::Event::Create(plat::EventReset::kManual);
  plat::Event initDone = plat::Event::Create(plat::EventReset::kManual);
  std::atomic<size_t> chunksWritten{0};
  const std::string path = Path("msg.vbk");
  plat::Thread download = plat::Thread::Start([&, path] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    for (size_t at = 0; at < file.size(); at += kVoiceBlockBytes) {
      const size_t n = std::min<size_t>(kVoiceBlockBytes, file.size() - at);
      if (::write(fd, file.data() + at, n) != ssize_t(n)) break;
      ++chunksWritten;
      written.Set();
      // Once the header and a whole block are there, hold on until the
      // player says it is ready, signalling on meanwhile: the signal is an
      // auto-reset event, so two pieces written before the conversion looked
      // leave it one signal for two reads.
      if (at + n >= 2 * kVoiceBlockBytes)
        plat_test::WaitUntil([&] {
          written.Set();
          return Signalled(initDone, 20);
        }, std::chrono::seconds(60));
      usleep(30000);
    }
    ::close(fd);
    ended.Set();
    return 0u;
  });
  // The download uses this test's locals: it ends before they do.
  struct JoinAtEnd {
    plat::Event& go;
    plat::Thread& t;
    ~JoinAtEnd() {
      go.Set();
      t.Join();
    }
  } joinAtEnd{initDone, download};

  plat::Handle handles[2] = {written, ended};
  ComputerPlayer p(path, prefix_);
  p.set_WaitHandles(handles, 2);
  ASSERT_EQ(p.IsStreaming(), 1);
  const int init = p.Init();
  const size_t atInit = chunksWritten.load();
  initDone.Set();
  ASSERT_EQ(init, 1) << p.get_ErrorText();
  EXPECT_LE(atInit, 2u) << "Init waited for more than the first block";
  EXPECT_LT(atInit, chunks);

  // Played at once, the device runs dry whenever it catches up with the
  // download: it goes on as the rest comes in and ends with the message.
  ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
  ASSERT_TRUE(Signalled(eof_, 120000));
  ASSERT_TRUE(WaitStopped(p));
  const Bytes streamed = plat_test::ReadFile(out_);
  EXPECT_EQ(streamed.size(), expected.size());
  EXPECT_TRUE(streamed == expected);
  EXPECT_EQ(p.get_Location(), long(expected.size()));

  ASSERT_EQ(download.Join(120000), plat::WaitStatus::kSignaled);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return !p.IsConverting(); }, std::chrono::seconds(60)));
  const Bytes converted = plat_test::ReadFile(p.TempFileName());
  // The pieces of the download decode as one stream: sample for sample what
  // the converter makes of the whole message at once.
  ASSERT_EQ(converted.size(), expected.size());
  EXPECT_TRUE(converted == expected);
  Write("full.blocks", blocks);
  ASSERT_EQ(KZxcdVoiceblkToWav(Path("full.blocks").c_str(), Path("full.wav").c_str(), 1), 0);
  EXPECT_TRUE(WavData(Read("full.wav")) == converted);
  ASSERT_EQ(p.Begin(), 1);
  std::filesystem::remove(out_);
  eof_.Reset();
  ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
  ASSERT_TRUE(Signalled(eof_, 60000));
  ASSERT_TRUE(WaitStopped(p));
  const Bytes played = plat_test::ReadFile(out_);
  EXPECT_EQ(played.size(), expected.size());
  EXPECT_TRUE(played == converted);
  EXPECT_EQ(p.get_AudioSize(), long(expected.size()));
}

TEST_F(PlayerE2e, RecordingSavedAsWavAndVbkReadsBack) {
  const std::vector<short> voice = SpeechLike(3 * 8000 + 300, 11);
  plat_test::WriteFile(machine_ / "in.pcm", AsBytes(voice));
  ComputerPlayer p(plat::LoadText(17), prefix_);
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Record(), 1) << p.get_ErrorText();
  // The input ends after its data: wait until its whole buffers have come in.
  const long whole = long(voice.size() * 2) / ComputerPlayer::kBufferBytes * ComputerPlayer::kBufferBytes;
  ASSERT_TRUE(plat_test::WaitUntil([&] { return p.get_Location() >= whole; }));
  ASSERT_EQ(p.Stop(), 1);
  // The monitor writes the last pieces, up to where the device stopped.
  ASSERT_TRUE(plat_test::WaitUntil([&] { return p.get_AudioSize() >= p.get_Location(); }));
  const Bytes recorded = plat_test::ReadFile(p.TempFileName());
  ASSERT_GT(recorded.size(), 16384u);
  ASSERT_TRUE(recorded == AsBytes(voice).substr(0, recorded.size()));
  const size_t samples = recorded.size() / 2;

  ASSERT_EQ(p.SaveAudio(Path("rec.wav")), 1) << p.get_ErrorText();
  ASSERT_EQ(p.SaveAudio(Path("rec.vbk")), 1) << p.get_ErrorText();

  // Another program reads the WAV file as the recording.
  const std::string wav = "'" + Path("rec.wav") + "'";
  EXPECT_EQ(Run("soxi -r " + wav), "8000");
  EXPECT_EQ(Run("soxi -c " + wav), "1");
  EXPECT_EQ(Run("soxi -b " + wav), "16");
  EXPECT_EQ(Run("soxi -s " + wav), std::to_string(samples));
  const Bytes wavFile = Read("rec.wav");
  ASSERT_GE(wavFile.size(), 44u + recorded.size());
  EXPECT_TRUE(wavFile.substr(wavFile.size() - recorded.size()) == recorded);

  // The VBK file decodes to the recording in whole frames, at the coder's phase.
  // The converter reads the voice blocks behind the message header.
  MultimediaHeader h;
  size_t start = 0;
  const Bytes vbk = Read("rec.vbk");
  ASSERT_TRUE(ParseHeader(vbk, &h, &start));
  EXPECT_EQ(h.get_DataSize(), vbk.size() - start);
  Write("rec.blocks", vbk.substr(start));
  ASSERT_EQ(KZxcdVoiceblkToWav(Path("rec.blocks").c_str(), Path("back.wav").c_str(), 1), 0);
  const std::string back = "'" + Path("back.wav") + "'";
  EXPECT_EQ(Run("soxi -r " + back), "8000");
  const long backSamples = std::stol("0" + Run("soxi -s " + back));
  EXPECT_EQ(backSamples % 256, 0);
  EXPECT_GE(backSamples, long(samples));
  EXPECT_LT(backSamples, long(samples) + 2 * 256 + 1);
  const Bytes backFile = Read("back.wav");
  ASSERT_GE(backFile.size(), size_t(backSamples) * 2);
  const std::vector<short> decoded = AsWords(backFile.substr(backFile.size() - size_t(backSamples) * 2));
  EXPECT_EQ(BestLag(AsWords(recorded), decoded, 40), -15);
  EXPECT_GT(Similarity(AsWords(recorded), decoded), 0.8);
}

}  // namespace

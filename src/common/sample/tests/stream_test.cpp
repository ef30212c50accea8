#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kzxcd.h"
#include "platform/sync.h"
#include "platform/wait_until.h"
#include "sample/tests/sample_fixture.h"

using namespace sample_test;

namespace {

constexpr uint32_t kJoinMs = 120000;

// A message of nine voice blocks behind its header.
class Streaming : public SampleTest {
 protected:
  Bytes blocks_ = Converted(AsBytes(SpeechLike(30 * 8000)), 3, 2);
  plat::Event abort_ = plat::Event::Create(plat::EventReset::kManual);
  plat::Event written_ = plat::Event::Create(plat::EventReset::kAuto);
  plat::Event ended_ = plat::Event::Create(plat::EventReset::kManual);
  plat::Event started_ = plat::Event::Create(plat::EventReset::kAuto);
  plat::Event progress_ = plat::Event::Create(plat::EventReset::kAuto);
  AudioSample sample_;

  Streaming() {
    sample_.set_MakeTempFileEvent(started_);
    sample_.set_ProgressEvent(progress_);
  }
  ~Streaming() override { EXPECT_EQ(boxes_->Count(), 0u) << "a conversion showed a box itself"; }

  void UseHandles(int count) {
    const plat::Handle handles[] = {abort_, written_, ended_};
    sample_.set_WaitHandles(count ? handles : nullptr, unsigned(count));
  }

  // Runs the conversion on a thread of its own, as the player does.
  plat::Thread Start(int inFormat, int outFormat) {
    result_ = -1;
    return plat::Thread::Start([this, inFormat, outFormat] {
      result_ = sample_.fileAudioConvertS(Path("msg.vbk"), inFormat, Path("out"), outFormat, false, &report_);
      return 0u;
    });
  }
  // True when the conversion ended (by itself) and succeeded.
  bool Finish(const plat::Thread& t) {
    if (t.Join(kJoinMs) != plat::WaitStatus::kSignaled) {
      ADD_FAILURE() << "the conversion does not end";
      abort_.Set();
      t.Join();
      return false;
    }
    return result_ == 1;
  }

  // The download: appends the pieces one by one, signalling each.
  plat::Thread Download(const Bytes& file, std::vector<size_t> pieces, bool end = true) {
    plat_test::WriteFile(Path("msg.vbk"), "");
    return plat::Thread::Start([this, file, pieces, end] {
      const int fd = ::open(Path("msg.vbk").c_str(), O_WRONLY | O_APPEND);
      size_t at = 0;
      for (size_t piece : pieces) {
        piece = std::min(piece, file.size() - at);
        if (::write(fd, file.data() + at, piece) != ssize_t(piece)) break;
        at += piece;
        written_.Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      ::close(fd);
      if (end) ended_.Set();
      return 0u;
    });
  }

  // What the conversions reported: read once their thread has ended.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const ConversionNotice& n : report_.notices) texts.push_back(n.text);
    return texts;
  }

  std::atomic<int> result_{-1};
  ConversionReport report_;
};

TEST_F(Streaming, CompleteLocalMessage) {
  Write("msg.vbk", HeaderFor(blocks_.size(), 30000) + blocks_);
  UseHandles(1);
  plat::Thread t = Start(2, 3);
  ASSERT_TRUE(Finish(t));
  EXPECT_EQ(plat::WaitOne(started_, 0), plat::WaitStatus::kSignaled);
  EXPECT_EQ(plat::WaitOne(progress_, 0), plat::WaitStatus::kSignaled);
  EXPECT_EQ(sample_.get_Progress(), 100);
  EXPECT_EQ(sample_.get_VbkTotal(), int(Read("msg.vbk").size()));
  EXPECT_EQ(sample_.get_MSofVoice(), 30000);
  EXPECT_EQ(sample_.IsConverting(), 0);
  // Its 64 KB chunks decode as one stream, as the whole-file conversion and
  // the converter's own decoding of the bare blocks do.
  ASSERT_TRUE(ConvertFileInChunks(Path("msg.vbk"), 2, Path("chunks.iff"), 3, false));
  EXPECT_TRUE(Read("out") == Read("chunks.iff"));
  Write("bare.vbk", blocks_);
  ASSERT_TRUE(sample_.set_AudioFileFormatS(Path("bare.vbk"), 2, Path("whole.wav"), 4, false));
  const Bytes wav = Read("whole.wav");
  ASSERT_GT(wav.size(), Read("out").size());
  EXPECT_TRUE(wav.substr(wav.size() - Read("out").size()) == Read("out"));
  EXPECT_GT(Similarity(SpeechLike(30 * 8000), AsWords(Read("out"))), 0.8);
  // SBC words in 65520-byte chunks too.
  Write("msg.sbc", Converted(blocks_, 2, 1));
  ASSERT_TRUE(ConvertFileInChunks(Path("msg.sbc"), 1, Path("sbc.iff"), 3, false));
  EXPECT_TRUE(Read("sbc.iff") == Read("out"));

  // Without any handles the same, and IFF to VBK gives a header that counts its blocks.
  UseHandles(0);
  Write("msg.vbk", Read("out"));
  t = Start(3, 2);
  ASSERT_TRUE(Finish(t));
  MultimediaHeader h;
  size_t start = 0;
  const Bytes vbk = Read("out");
  ASSERT_TRUE(ParseHeader(vbk, &h, &start));
  EXPECT_EQ(h.get_DataSize(), vbk.size() - start);
  EXPECT_EQ((vbk.size() - start) % kVoiceBlockBytes, 0u);
  EXPECT_EQ(sample_.get_VbkTotal(), 0);
  EXPECT_EQ(sample_.get_Progress(), 0);
}

TEST_F(Streaming, FollowsAGrowingDownload) {
  const struct {
    const char* name;
    size_t textLength;
    std::vector<size_t> pieces;
  } plans[] = {
      {"small pieces", 0, {100, 5000, 20000, 3000, 8192, 1, 16383, 6600, 6600, 6600, 100000}},
      {"one block at a time", 40, {8192 + 112, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192}},
      // The header with a long reference text is not whole at 250 bytes.
      {"header split", 600, {250, 120, 500, 30000, 100000}},
      {"everything at once", 0, {1 << 20}},
  };
  // Bare voice blocks, as the server stores a voice part, are read the same
  // way: no header says their length, so the download's end ends them. They
  // are decoded, as the player does, into what the whole file gives.
  Write("whole.vbk", HeaderFor(blocks_.size()) + blocks_);
  ASSERT_TRUE(ConvertFileInChunks(Path("whole.vbk"), 2, Path("whole.iff"), 3, false));
  for (const bool bare : {false, true})
    for (const auto& plan : plans) {
      SCOPED_TRACE(std::string(plan.name) + (bare ? ", bare voice blocks" : ""));
      report_ = {};
      ended_.Reset();
      const Bytes header = HeaderFor(blocks_.size(), 30000, plan.textLength);
      UseHandles(3);
      plat::Thread writer = Download(bare ? blocks_ : header + blocks_, plan.pieces);
      plat::Thread t = Start(2, bare ? 3 : 1);
      ASSERT_TRUE(Finish(t));
      writer.Join();
      // Whole blocks only were converted, so the words are those of the whole message.
      EXPECT_TRUE(Read("out") == (bare ? Read("whole.iff") : Converted(blocks_, 2, 1)));
      EXPECT_EQ(sample_.get_Progress(), 100);
      EXPECT_EQ(sample_.get_VbkTotal(), int(Read("msg.vbk").size()));
      if (!bare) {
        EXPECT_EQ(sample_.get_MSofVoice(), 30000);
      }
      EXPECT_EQ(plat::WaitOne(started_, 0), plat::WaitStatus::kSignaled);
      EXPECT_EQ(plat::WaitOne(progress_, 0), plat::WaitStatus::kSignaled);
      EXPECT_TRUE(BoxTexts().empty());
    }
}

// A download that signals written data but never its end (the player's
// caller gives no such handle, or one that only a failure sets): the
// conversion ends once the whole message the header announces is there.
TEST_F(Streaming, EndsWithTheWholeMessageWithoutAnEndSignal) {
  const Bytes file = HeaderFor(blocks_.size(), 30000) + blocks_;
  Write("whole.vbk", file);
  for (int out : {1, 3}) {
    SCOPED_TRACE(out);
    UseHandles(2);
    plat::Thread writer = Download(file, {5000, 20000, 8192, 30000, 1 << 20}, false);
    plat::Thread t = Start(2, out);
    const bool ended = t.Join(30000) == plat::WaitStatus::kSignaled;
    if (!ended) abort_.Set();
    ASSERT_TRUE(Finish(t));
    writer.Join();
    ASSERT_TRUE(ended) << "the conversion waited on after the whole message";
    EXPECT_EQ(sample_.get_Progress(), 100);
    EXPECT_EQ(sample_.IsConverting(), 0);
    ASSERT_TRUE(ConvertFileInChunks(Path("whole.vbk"), 2, Path("whole.out"), out, false));
    EXPECT_TRUE(Read("out") == Read("whole.out"));
  }
}

// Two writes before the conversion looks raise the auto-reset event once;
// a download that then waits for playing to start must still be read.
TEST_F(Streaming, WritesThatRaiseTheEventOnceAreStillRead) {
  const Bytes file = HeaderFor(blocks_.size()) + blocks_;
  const size_t first = file.size() - blocks_.size() + 2 * kVoiceBlockBytes;
  plat_test::WriteFile(Path("msg.vbk"), file.substr(0, first / 2));
  written_.Set();
  plat_test::WriteFile(Path("msg.vbk"), file.substr(0, first));
  written_.Set();
  UseHandles(3);
  plat::Thread t = Start(2, 3);
  // Only once playing may start does the rest arrive.
  ASSERT_EQ(plat::WaitOne(started_, kJoinMs), plat::WaitStatus::kSignaled);
  plat_test::WriteFile(Path("msg.vbk"), file);
  written_.Set();
  ended_.Set();
  ASSERT_TRUE(Finish(t));
  Write("whole.vbk", file);
  ASSERT_TRUE(ConvertFileInChunks(Path("whole.vbk"), 2, Path("whole.iff"), 3, false));
  EXPECT_TRUE(Read("out") == Read("whole.iff"));
}

TEST_F(Streaming, MessageShorterThanItsHeaderSays) {
  // Two blocks and part of a third arrive of the nine announced.
  const Bytes file = HeaderFor(blocks_.size()) + blocks_.substr(0, 2 * 8192 + 5000);
  const Bytes expected = Converted(blocks_.substr(0, 2 * 8192), 2, 1);
  for (int handles : {0, 1, 3}) {
    SCOPED_TRACE(handles);
    ended_.Reset();
    report_ = {};
    UseHandles(handles);
    plat::Thread writer;
    if (handles == 3) {
      writer = Download(file, {3000, 9000, 9000});
    } else {
      Write("msg.vbk", file);
    }
    plat::Thread t = Start(2, 1);
    EXPECT_TRUE(Finish(t));
    if (writer) writer.Join();
    EXPECT_TRUE(Read("out") == expected);
    EXPECT_LT(sample_.get_Progress(), 100);
    // A file is all there is: the person is told; a download tells its own.
    if (handles == 3)
      EXPECT_TRUE(BoxTexts().empty());
    else
      EXPECT_EQ(BoxTexts(), std::vector<std::string>{plat::LoadText(kIncompleteVoiceText)});
  }
  // A short message whose last block is there whole up to its used length
  // keeps that block too.
  const Bytes two = Converted(AsBytes(SpeechLike(8000 * 4)), 3, 2);  // a full and a short block
  ASSERT_EQ(two.size(), 2u * 8192);
  const size_t used = size_t(uint8_t(two[8192])) | size_t(uint8_t(two[8193])) << 8;
  ASSERT_LT(used, 8000u);
  Write("msg.vbk", HeaderFor(two.size() + 8192) + two.substr(0, 8192 + used));
  UseHandles(0);
  report_ = {};
  plat::Thread t = Start(2, 1);
  EXPECT_TRUE(Finish(t));
  EXPECT_TRUE(Read("out") == Converted(two, 2, 1));
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{plat::LoadText(kIncompleteVoiceText)});
}

// A file cut short: its whole blocks are played and the rest is told; one
// that gives no voice at all fails, and says why.
TEST_F(Streaming, AFileCutShortGivesItsWholeBlocksAndTellsOfTheRest) {
  const std::string incomplete = plat::LoadText(kIncompleteVoiceText), none = plat::LoadText(kNoVoiceText);
  const struct {
    const char* name;
    Bytes file;
    bool ok;
    size_t blocks;
    std::string told;
  } rows[] = {
      {"bare blocks cut inside the fourth", blocks_.substr(0, 3 * 8192 + 5000), true, 3, incomplete},
      {"a header and part of a block", HeaderFor(blocks_.size()) + blocks_.substr(0, 1952), false, 0, incomplete},
      {"an empty file", Bytes(), false, 0, none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    report_ = {};
    UseHandles(0);
    Write("msg.vbk", row.file);
    plat::Thread t = Start(2, 1);
    EXPECT_EQ(Finish(t), row.ok);
    if (row.ok) {
      EXPECT_TRUE(Read("out") == Converted(blocks_.substr(0, row.blocks * 8192), 2, 1));
    }
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{row.told});
  }
}

TEST_F(Streaming, AbortBeforeTheFirstPieceWritesNothing) {
  UseHandles(3);
  abort_.Set();
  written_.Set();
  Write("msg.vbk", HeaderFor(blocks_.size()) + blocks_);
  plat::Thread t = Start(2, 3);
  EXPECT_TRUE(Finish(t));
  EXPECT_FALSE(Exists("out"));
  EXPECT_NE(plat::WaitOne(started_, 0), plat::WaitStatus::kSignaled);
}

TEST_F(Streaming, AbortDuringTheDownloadKeepsWhatWasConverted) {
  UseHandles(3);
  plat::Thread writer = Download(HeaderFor(blocks_.size()) + blocks_, {48 + 8192, 8192}, false);
  plat::Thread t = Start(2, 2);
  writer.Join();
  // Signals with nothing new to read do not end the conversion.
  ASSERT_TRUE(plat_test::WaitUntil([&] {
    written_.Set();
    return plat::WaitOne(started_, 50) == plat::WaitStatus::kSignaled;
  }, std::chrono::seconds(120)));
  // (past the pause the conversion takes after its start signal)
  for (int i = 0; i < 30; ++i) {
    written_.Set();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(t.IsRunning());
  abort_.Set();
  ASSERT_TRUE(Finish(t));
  const Bytes out = Read("out");
  MultimediaHeader h;
  size_t start = 0;
  ASSERT_TRUE(ParseHeader(out, &h, &start));
  EXPECT_EQ(h.get_DataSize(), 2u * 8192);
  EXPECT_TRUE(out.substr(start) == blocks_.substr(0, 2 * 8192));
  EXPECT_EQ(sample_.IsConverting(), 0);
}

TEST_F(Streaming, DamagedOrMissingInput) {
  UseHandles(1);
  Write("msg.vbk", "BriskoMultimedia but not a header at all, and longer than forty-eight bytes");
  plat::Thread t = Start(2, 3);
  EXPECT_FALSE(Finish(t));
  EXPECT_EQ(sample_.IsConverting(), 0);
  // A download that ends before its header is whole.
  UseHandles(3);
  ended_.Reset();
  plat::Thread writer = Download(HeaderFor(blocks_.size(), 1000, 600), {300});
  t = Start(2, 3);
  EXPECT_FALSE(Finish(t));
  writer.Join();
  std::filesystem::remove(Path("msg.vbk"));
  t = Start(2, 3);
  EXPECT_FALSE(Finish(t));
  EXPECT_TRUE(BoxTexts().empty());

  // A damaged block on the way: the converter's text is reported.
  Bytes damaged = blocks_;
  damaged[8192 + 7] = 3;  // the second block: a bad record length
  Write("msg.vbk", HeaderFor(damaged.size()) + damaged);
  UseHandles(1);
  t = Start(2, 3);
  EXPECT_FALSE(Finish(t));
  EXPECT_EQ(report_.code, KZXCD_ERR_VBK_RECORD_LENGTH);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{ConverterErrorText(KZXCD_ERR_VBK_RECORD_LENGTH)});
  EXPECT_EQ(report_.notices.at(0).kind, ConversionNotice::kBox);
}

}  // namespace

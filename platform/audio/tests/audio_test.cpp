/*
 * Exercises the sound layer through three back ends: one that plays to and records from plain
 * files, a fake that moves only when told, and ALSA. Device tests open a device, wrap strings as
 * buffers, prepare and queue them, then compare what comes back in bytes, order and position. The
 * file tests take paths and pace from environment variables set in a fixture, which single tests
 * override for their own scope. Callbacks write into a Reports object, so it is declared before
 * the device and outlives it.
 */
#include "platform/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_fake.h"
#include "platform/riff.h"
#include "platform/sync.h"
#include "platform/test_clock.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"

using namespace plat;
using plat_test::ReadFile;
using plat_test::ScopedEnv;
using plat_test::TempFolder;
using plat_test::WriteFile;

namespace {

// Records what a device reports, in order.
struct Reports {
  // Guards both lists, since callbacks may come from another thread. Tests read the lists directly
  // only once the reports they expect have arrived.
  std::mutex mu;
  std::vector<WaveMessage> messages;
  std::vector<WaveBuffer*> done;

  // The callback keeps a bare pointer to this object, so a Reports must not move or go away while
  // a device can still report.
  WaveCallback Callback() {
    return [this](WaveMessage m, WaveBuffer* b) {
      std::lock_guard<std::mutex> lk(mu);
      messages.push_back(m);
      if (b) done.push_back(b);
    };
  }
  size_t Done() {
    std::lock_guard<std::mutex> lk(mu);
    return done.size();
  }
  bool WaitDone(size_t n) {
    return plat_test::WaitUntil([&] { return Done() >= n; });
  }
};

// Without the `i >> 8` term the bytes would repeat every 256, because 31 * 256 is 0 modulo 256,
// and a misplaced block could pass unseen. With it, seed 1 gives 7 at index 0 and 8 at index 256.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

// The buffer borrows the string's storage, so the string must keep its size and stay alive while a
// device holds the buffer.
WaveBuffer BufferOf(std::string& s) {
  WaveBuffer b;
  b.data = &s[0];
  b.length = static_cast<uint32_t>(s.size());
  return b;
}

// Members are built in this order and destroyed in reverse: the folder comes first because the
// paths need it, and the back end goes before the variables and the folder do.
class FileAudioTest : public ::testing::Test {
 protected:
  TempFolder dir;
  ScopedEnv out{"VQ_AUDIO_OUT", dir / "out.pcm"};
  ScopedEnv in{"VQ_AUDIO_IN", dir / "in.pcm"};
  // Timing tests set `realtime` over this when the back end already exists, so they rely on the
  // pace being read no earlier than the opening.
  ScopedEnv pace{"VQ_AUDIO_PACE", "fast"};
  std::shared_ptr<AudioBackend> audio = MakeAudioBackend("file");
};

TEST_F(FileAudioTest, WholePlayLandsInTheFileByteForByteInOrder) {
  Reports r;
  std::unique_ptr<WaveOut> dev;
  ASSERT_EQ(audio->OpenOut(PcmFormat(), r.Callback(), &dev), SoundResult::kOk);
  std::string a = Pattern(16384, 1), b = Pattern(16384, 2), c = Pattern(5001 * 2, 3);
  WaveBuffer ba = BufferOf(a), bb = BufferOf(b), bc = BufferOf(c);
  for (WaveBuffer* x : {&ba, &bb, &bc}) {
    ASSERT_EQ(dev->Prepare(x), SoundResult::kOk);
    ASSERT_EQ(dev->Write(x), SoundResult::kOk);
  }
  ASSERT_TRUE(r.WaitDone(3));
  EXPECT_EQ(r.done, (std::vector<WaveBuffer*>{&ba, &bb, &bc}));
  EXPECT_TRUE(ba.flags & kWaveBufferDone);
  EXPECT_FALSE(bc.flags & kWaveBufferQueued);
  uint32_t pos = 0;
  EXPECT_EQ(dev->GetPosition(&pos), SoundResult::kOk);
  // The position counts bytes across buffers: 16384 + 16384 + 10002 = 42770 here.
  EXPECT_EQ(pos, a.size() + b.size() + c.size());
  EXPECT_EQ(ReadFile(dir / "out.pcm"), a + b + c);

  // Queued buffers cannot be unprepared or closed away; reset hands them back.
  EXPECT_EQ(dev->Reset(), SoundResult::kOk);
  EXPECT_EQ(dev->GetPosition(&pos), SoundResult::kOk);
  EXPECT_EQ(pos, 0u);
  for (WaveBuffer* x : {&ba, &bb, &bc}) EXPECT_EQ(dev->Unprepare(x), SoundResult::kOk);
  EXPECT_EQ(dev->Close(), SoundResult::kOk);
  EXPECT_EQ(dev->Write(&ba), SoundResult::kInvalidHandle);
  EXPECT_EQ(r.messages.front(), WaveMessage::kOutOpen);
  EXPECT_EQ(r.messages.back(), WaveMessage::kOutClose);
}

TEST_F(FileAudioTest, RealTimePlayAppendsToWhatIsThereAtThePaceOfTheClock) {
  ScopedEnv realtime("VQ_AUDIO_PACE", "realtime");
  plat_test::TestClock clock;
  WriteFile(dir / "out.pcm", "old");
  std::string a = Pattern(1600, 4);  // 0.1 s: five pieces of 20 ms
  Reports r;
  std::unique_ptr<WaveOut> dev;
  ASSERT_EQ(audio->OpenOut(PcmFormat(), r.Callback(), &dev), SoundResult::kOk);
  WaveBuffer ba = BufferOf(a);
  ASSERT_EQ(dev->Prepare(&ba), SoundResult::kOk);
  ASSERT_EQ(dev->Write(&ba), SoundResult::kOk);
  // The file holds 3 + 320 = 323 bytes after piece 1 and 1603 after piece 5. Waiting for the sleep
  // total first makes the size check steady: the device is then asleep and writes nothing until
  // Advance.
  for (size_t piece = 1; piece <= 5; ++piece) {
    // Each piece is written, then waits for its 20 ms to pass.
    ASSERT_TRUE(plat_test::WaitUntil([&] { return clock.Slept() == piece * 20; })) << piece;
    EXPECT_EQ(ReadFile(dir / "out.pcm").size(), 3 + piece * 320);
    // Even with the fifth piece in the file, the buffer is not handed back until its last 20 ms
    // have passed.
    EXPECT_EQ(r.Done(), 0u);
    clock.Advance(20);
  }
  ASSERT_TRUE(r.WaitDone(1));
  EXPECT_EQ(ReadFile(dir / "out.pcm"), "old" + a);
  EXPECT_EQ(clock.Slept(), 100u);
}

TEST_F(FileAudioTest, RecordGivesTheInputFilesBytes) {
  // 20000 bytes fill the first buffer of 16384 and leave 3616 for the second.
  std::string file = Pattern(20000, 5);
  WriteFile(dir / "in.pcm", file);
  Reports r;
  std::unique_ptr<WaveIn> dev;
  ASSERT_EQ(audio->OpenIn(PcmFormat(), r.Callback(), &dev), SoundResult::kOk);
  std::string a(16384, 'x'), b(16384, 'y');
  WaveBuffer ba = BufferOf(a), bb = BufferOf(b);
  for (WaveBuffer* x : {&ba, &bb}) {
    ASSERT_EQ(dev->Prepare(x), SoundResult::kOk);
    ASSERT_EQ(dev->AddBuffer(x), SoundResult::kOk);
  }
  ASSERT_EQ(dev->Start(), SoundResult::kOk);
  ASSERT_TRUE(r.WaitDone(1));
  EXPECT_EQ(ba.bytes_recorded, 16384u);
  // The rest of the file goes into the second buffer, which stays queued
  // until the reset hands it back with what it holds.
  uint32_t pos = 0;
  // No report tells when the second buffer has its part, so the position is polled; an earlier
  // reset could hand it back short.
  EXPECT_TRUE(plat_test::WaitUntil([&] { return dev->GetPosition(&pos) == SoundResult::kOk && pos >= file.size(); }));
  EXPECT_EQ(pos, file.size());
  EXPECT_EQ(dev->Reset(), SoundResult::kOk);
  // There is no wait here: Reset must have reported the buffer before it returns.
  ASSERT_EQ(r.Done(), 2u);
  EXPECT_EQ(r.done[1], &bb);
  EXPECT_EQ(a + b.substr(0, bb.bytes_recorded), file);
  EXPECT_EQ(dev->Close(), SoundResult::kOk);
}

TEST_F(FileAudioTest, PausedOutputStaysPutAndResumes) {
  ScopedEnv realtime("VQ_AUDIO_PACE", "realtime");
  std::string a = Pattern(8000, 6);  // 0.5 s
  Reports r;
  std::unique_ptr<WaveOut> dev;
  ASSERT_EQ(audio->OpenOut(PcmFormat(), r.Callback(), &dev), SoundResult::kOk);
  WaveBuffer ba = BufferOf(a);
  ASSERT_EQ(dev->Prepare(&ba), SoundResult::kOk);
  ASSERT_EQ(dev->Pause(), SoundResult::kOk);
  ASSERT_EQ(dev->Write(&ba), SoundResult::kOk);
  uint32_t p1 = 1, p2 = 1;
  // Real time passes here, with no test clock: a running device would have gone through about
  // three pieces of 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_EQ(dev->GetPosition(&p1), SoundResult::kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_EQ(dev->GetPosition(&p2), SoundResult::kOk);
  EXPECT_EQ(p1, 0u);
  EXPECT_EQ(p2, 0u);
  EXPECT_EQ(r.Done(), 0u);
  ASSERT_EQ(dev->Restart(), SoundResult::kOk);
  ASSERT_TRUE(r.WaitDone(1));
  EXPECT_EQ(ReadFile(dir / "out.pcm"), a);
}

TEST_F(FileAudioTest, AFailedWriteHandsTheBufferBackAndIsReported) {
  // On Linux this device opens like a file but each write to it fails for lack of space, so the
  // error comes after OpenOut has succeeded.
  ScopedEnv full("VQ_AUDIO_OUT", "/dev/full");
  Reports r;
  std::unique_ptr<WaveOut> dev;
  ASSERT_EQ(audio->OpenOut(PcmFormat(), r.Callback(), &dev), SoundResult::kOk);
  std::string a = Pattern(4000, 7), b = Pattern(4000, 8);
  WaveBuffer ba = BufferOf(a), bb = BufferOf(b);
  // Both queued before the device runs: the failure hands back all it holds.
  ASSERT_EQ(dev->Pause(), SoundResult::kOk);
  for (WaveBuffer* x : {&ba, &bb}) {
    ASSERT_EQ(dev->Prepare(x), SoundResult::kOk);
    ASSERT_EQ(dev->Write(x), SoundResult::kOk);
  }
  ASSERT_EQ(dev->Restart(), SoundResult::kOk);
  ASSERT_TRUE(r.WaitDone(2));
  EXPECT_EQ(r.done, (std::vector<WaveBuffer*>{&ba, &bb}));
  for (WaveBuffer* x : {&ba, &bb}) {
    EXPECT_TRUE(x->flags & kWaveBufferDone);
    EXPECT_FALSE(x->flags & kWaveBufferQueued);
  }
  // Once failed, the device refuses more until a reset.
  EXPECT_EQ(dev->Write(&ba), SoundResult::kError);
  EXPECT_EQ(dev->Reset(), SoundResult::kOk);
  // The buffer is still prepared, so it can go straight back in. The wait that follows keeps ba
  // and its string alive until the device has let go of them, as they are destroyed before dev.
  EXPECT_EQ(dev->Write(&ba), SoundResult::kOk);
  ASSERT_TRUE(r.WaitDone(3));
}

TEST_F(FileAudioTest, MissingFilesAndBadFormatsAreRefused) {
  std::unique_ptr<WaveOut> o;
  std::unique_ptr<WaveIn> i;
  EXPECT_EQ(audio->OpenIn(PcmFormat(), nullptr, &i), SoundResult::kBadDevice);  // no in.pcm
  {
    ScopedEnv none("VQ_AUDIO_OUT", "");
    EXPECT_EQ(audio->OpenOut(PcmFormat(), nullptr, &o), SoundResult::kBadDevice);
  }
  // The block above has ended, so the fixture's output path is back and the format alone is the
  // reason to refuse: a 16-bit mono frame takes 2 bytes, not 3.
  PcmFormat odd;
  odd.block_align = 3;
  EXPECT_EQ(audio->OpenOut(odd, nullptr, &o), SoundResult::kBadFormat);
  EXPECT_FALSE(o);
  std::unique_ptr<Mixer> m;
  EXPECT_EQ(audio->OpenMixer(0, &m), SoundResult::kBadDevice);
}

// --- Sound files -------------------------------------------------------------

void WriteWav(const std::string& path, const std::string& pcm, uint16_t format_tag = 1) {
  // A failed ASSERT leaves only this helper, and the calling test goes on. Chunks nest: format and
  // data are each closed before the RIFF chunk that holds them, hence the two EndChunk calls at
  // the end.
  RiffWriter w;
  ASSERT_TRUE(w.Create(path));
  ASSERT_TRUE(w.BeginChunk(FourCC("RIFF"), FourCC("WAVE")));
  ASSERT_TRUE(w.BeginChunk(FourCC("fmt ")));
  // Fields are little-endian: 0x40, 0x1F reads as 0x1F40 = 8000 samples a second, and at 2 bytes
  // each that is 0x3E80 = 16000 bytes a second. Only the low byte of format_tag is stored.
  unsigned char h[16] = {0};
  h[0] = uint8_t(format_tag);
  h[2] = 1;                                      // mono
  h[4] = 0x40, h[5] = 0x1F;                      // 8000
  h[8] = 0x80, h[9] = 0x3E;                      // 16000
  h[12] = 2;                                     // align
  h[14] = 16;                                    // bits
  ASSERT_TRUE(w.Write(h, sizeof h));
  ASSERT_TRUE(w.EndChunk());
  ASSERT_TRUE(w.BeginChunk(FourCC("data")));
  ASSERT_TRUE(w.Write(pcm.data(), pcm.size()));
  ASSERT_TRUE(w.EndChunk());
  ASSERT_TRUE(w.EndChunk());
  ASSERT_TRUE(w.Close());
}

TEST_F(FileAudioTest, SoundFilePlaysItsSamplesAndBadFilesPlayNothing) {
  ScopedEnv kind("VQ_AUDIO", "file");
  ScopedEnv res("VQ_RESOURCE_DIR", dir.path());
  std::string pcm = Pattern(800, 9);
  WriteWav(dir / "Beep.wav", pcm);
  // A relative name not in the current folder is found in the resources.
  EXPECT_TRUE(PlaySoundFile("Beep.wav"));
  EXPECT_EQ(ReadFile(dir / "out.pcm"), pcm);

  WriteWav(dir / "Compressed.wav", pcm, 2);
  // The RIFF size claims nearly 4 GB in a file of 16 bytes, and the format chunk breaks off after
  // its name.
  WriteFile(dir / "Garbage.wav", "RIFF\xff\xff\xff\xffWAVEfmt ");
  // The cut at 30 bytes keeps the 12-byte RIFF header, the 8-byte header of the format chunk and
  // 10 of its 16 bytes.
  WriteFile(dir / "Truncated.wav", ReadFile(dir / "Beep.wav").substr(0, 30));
  for (const char* bad : {"Missing.wav", "Compressed.wav", "Garbage.wav", "Truncated.wav", ""})
    EXPECT_FALSE(PlaySoundFile(bad)) << bad;
  // Output is appended, so even one byte played from a bad file would make this file longer.
  EXPECT_EQ(ReadFile(dir / "out.pcm"), pcm);
}

TEST(AudioSelection, EnvironmentChoosesTheBackEnd) {
  {
    ScopedEnv kind("VQ_AUDIO", "file");
    EXPECT_STREQ(CurrentAudio()->Name(), "file");
  }
  {
    // The shipped library knows no test back end.
    ScopedEnv kind("VQ_AUDIO", "fake");
    EXPECT_STREQ(CurrentAudio()->Name(), "alsa");
  }
  // A back end set by hand goes before the environment's choice. It would stay in force past this
  // test, hence the null afterwards.
  auto mine = std::make_shared<FakeAudio>();
  SetAudioBackend(mine);
  EXPECT_EQ(CurrentAudio(), mine);
  SetAudioBackend(nullptr);
  EXPECT_STREQ(MakeAudioBackend("alsa")->Name(), "alsa");
}

// --- The fake ---------------------------------------------------------------

TEST(FakeAudioTest, TestCompletesBuffersAndScriptsFailures) {
  FakeAudio fake;
  Reports r;
  fake.FailOpens(SoundResult::kAllocated, 2);
  std::unique_ptr<WaveOut> dev;
  EXPECT_EQ(fake.OpenOut(PcmFormat(), r.Callback(), &dev), SoundResult::kAllocated);
  EXPECT_EQ(fake.OpenOut(PcmFormat(), r.Callback(), &dev), SoundResult::kAllocated);
  ASSERT_EQ(fake.OpenOut(PcmFormat(), r.Callback(), &dev), SoundResult::kOk);
  EXPECT_EQ(fake.OpenAttempts(true), 3);

  std::string a = Pattern(100, 1), b = Pattern(50, 2);
  WaveBuffer ba = BufferOf(a), bb = BufferOf(b);
  EXPECT_EQ(dev->Write(&ba), SoundResult::kUnprepared);
  ASSERT_EQ(dev->Prepare(&ba), SoundResult::kOk);
  ASSERT_EQ(dev->Prepare(&bb), SoundResult::kOk);
  // The bool picks the direction, true for output. One Write uses up the failure and leaves ba out
  // of the queue, so the same buffer is accepted next and the queue then holds two.
  fake.FailNext(true, FakeAudio::Op::kQueue, SoundResult::kNoMemory);
  EXPECT_EQ(dev->Write(&ba), SoundResult::kNoMemory);
  ASSERT_EQ(dev->Write(&ba), SoundResult::kOk);
  ASSERT_EQ(dev->Write(&bb), SoundResult::kOk);
  EXPECT_EQ(dev->Unprepare(&ba), SoundResult::kStillPlaying);
  EXPECT_EQ(dev->Close(), SoundResult::kStillPlaying);
  EXPECT_EQ(fake.Queued(true), 2u);
  EXPECT_EQ(r.Done(), 0u);  // nothing moves by itself

  ASSERT_EQ(dev->Pause(), SoundResult::kOk);
  EXPECT_FALSE(fake.CompleteOutput());
  ASSERT_EQ(dev->Restart(), SoundResult::kOk);
  // One call finishes just the oldest buffer and runs the callback before it returns, so no wait
  // is needed.
  ASSERT_TRUE(fake.CompleteOutput());
  EXPECT_EQ(r.done, std::vector<WaveBuffer*>{&ba});
  uint32_t pos = 0;
  EXPECT_EQ(dev->GetPosition(&pos), SoundResult::kOk);
  EXPECT_EQ(pos, 100u);
  EXPECT_EQ(fake.Played(), a);
  EXPECT_EQ(dev->Reset(), SoundResult::kOk);  // hands bb back at once
  EXPECT_EQ(r.done, (std::vector<WaveBuffer*>{&ba, &bb}));
  EXPECT_EQ(fake.Played(), a);
}

TEST(FakeAudioTest, StoppedInputKeepsItsPartBufferAndGoesOnFillingIt) {
  FakeAudio fake;
  Reports r;
  std::unique_ptr<WaveIn> dev;
  ASSERT_EQ(fake.OpenIn(PcmFormat(), r.Callback(), &dev), SoundResult::kOk);
  std::string a(10, '.');
  WaveBuffer ba = BufferOf(a);
  ASSERT_EQ(dev->Prepare(&ba), SoundResult::kOk);
  ASSERT_EQ(dev->AddBuffer(&ba), SoundResult::kOk);
  // Data offered before Start is dropped, not kept: the final text has abcd once.
  EXPECT_FALSE(fake.FeedInput("abcd", 4));  // not started
  ASSERT_EQ(dev->Start(), SoundResult::kOk);
  ASSERT_TRUE(fake.FeedInput("abcd", 4));
  ASSERT_EQ(dev->Stop(), SoundResult::kOk);
  EXPECT_EQ(r.Done(), 0u);
  EXPECT_EQ(fake.Queued(false), 1u);
  ASSERT_EQ(dev->Start(), SoundResult::kOk);
  size_t taken = 0;
  // Four of the ten places are filled, so 6 bytes are taken, efghij, and klmn is left over. The
  // full buffer comes back at once.
  ASSERT_TRUE(fake.FeedInput("efghijklmn", 10, false, &taken));
  EXPECT_EQ(taken, 6u);
  ASSERT_EQ(r.Done(), 1u);
  EXPECT_EQ(ba.bytes_recorded, 10u);
  EXPECT_EQ(a, "abcdefghij");
}

// --- ALSA: only where a device opens -----------------------------------------

TEST(AlsaAudioTest, PlaysWhereADeviceExists) {
  auto alsa = MakeAudioBackend("alsa");
  Reports r;
  std::unique_ptr<WaveOut> out;
  SoundResult rc = alsa->OpenOut(PcmFormat(), r.Callback(), &out);
  if (rc != SoundResult::kOk) GTEST_SKIP() << "no sound output: " << SoundErrorText(rc, true);
  std::string silence(1600, '\0');
  WaveBuffer b = BufferOf(silence);
  ASSERT_EQ(out->Prepare(&b), SoundResult::kOk);
  ASSERT_EQ(out->Write(&b), SoundResult::kOk);
  // EXPECT, not ASSERT: after a timeout Reset still has to run and take the buffer back before b
  // and its data go out of scope.
  EXPECT_TRUE(r.WaitDone(1));
  EXPECT_EQ(out->Reset(), SoundResult::kOk);
  EXPECT_EQ(out->Unprepare(&b), SoundResult::kOk);
  EXPECT_EQ(out->Close(), SoundResult::kOk);
}

// ALSA's null device takes and gives bytes at once: the ALSA code path runs
// without sound hardware.
TEST(AlsaAudioTest, NullDeviceRunsTheQueuesBothWays) {
  TempFolder dir;
  WriteFile(dir / "asound.conf", "pcm.!default { type null }\nctl.!default { type hw card 99 }\n");
  ScopedEnv conf("ALSA_CONFIG_PATH", dir / "asound.conf");
  auto alsa = MakeAudioBackend("alsa");
  Reports r;
  std::unique_ptr<WaveOut> out;
  ASSERT_EQ(alsa->OpenOut(PcmFormat(), r.Callback(), &out), SoundResult::kOk);
  std::string a = Pattern(16384, 1), b = Pattern(1001, 2);  // odd: a last half frame
  WaveBuffer ba = BufferOf(a), bb = BufferOf(b);
  for (WaveBuffer* x : {&ba, &bb}) {
    ASSERT_EQ(out->Prepare(x), SoundResult::kOk);
    ASSERT_EQ(out->Write(x), SoundResult::kOk);
  }
  ASSERT_TRUE(r.WaitDone(2));
  EXPECT_EQ(r.done, (std::vector<WaveBuffer*>{&ba, &bb}));
  uint32_t pos = 0;
  EXPECT_EQ(out->GetPosition(&pos), SoundResult::kOk);
  // 1001 bytes make 500 frames and one byte over, so the position is held only to an upper bound
  // of 17385 bytes.
  EXPECT_LE(pos, a.size() + b.size());
  EXPECT_EQ(out->Pause(), SoundResult::kOk);
  EXPECT_EQ(out->Restart(), SoundResult::kOk);
  EXPECT_EQ(out->Reset(), SoundResult::kOk);
  EXPECT_EQ(out->Close(), SoundResult::kOk);

  Reports ri;
  std::unique_ptr<WaveIn> in;
  ASSERT_EQ(alsa->OpenIn(PcmFormat(), ri.Callback(), &in), SoundResult::kOk);
  std::string c(4000, 'x'), d(4000, 'y');
  WaveBuffer bc = BufferOf(c), bd = BufferOf(d);
  for (WaveBuffer* x : {&bc, &bd}) {
    ASSERT_EQ(in->Prepare(x), SoundResult::kOk);
    ASSERT_EQ(in->AddBuffer(x), SoundResult::kOk);
  }
  ASSERT_EQ(in->Start(), SoundResult::kOk);
  ASSERT_TRUE(ri.WaitDone(2));
  EXPECT_EQ(bc.bytes_recorded, 4000u);
  EXPECT_EQ(in->Stop(), SoundResult::kOk);
  EXPECT_EQ(in->Reset(), SoundResult::kOk);
  EXPECT_EQ(in->Close(), SoundResult::kOk);

  std::unique_ptr<Mixer> m;
  EXPECT_NE(alsa->OpenMixer(0, &m), SoundResult::kOk);  // no such control device
}

}  // namespace

// The PC player on a ten-minute voice message: how soon playing starts after
// Init, the CPU cost of playing the whole message at three speeds, and the
// converter's own decoding of the same message for comparison. Sound goes to
// the file back end, unpaced. Beside it, the layout of a 300,000-character
// text as a server may send one for a message window. Prints the goal ratio of this run; always exits
// 0, since it measures rather than tests.
//
// The player needs what the program sets up at its start: private VQ_*
// folders, the language table (file-name endings and texts), a temporary
// folder, a message file with its multimedia header, and a message-box
// service that never waits on the console. Any box shown is a failed run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "computer/computer_player.h"
#include "kzxcd.h"
#include "multimedia_header.h"
#include "platform/audio.h"
#include "platform/graphics.h"
#include "platform/scripted_message_box.h"
#include "platform/process_resources.h"
#include "platform/sync.h"
#include "sample/audio_sample.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSeconds = 10 * 60;
constexpr size_t kSamples = 8000 * size_t(kSeconds);

using bench_audio::SpeechLike;
using bench_audio::WriteWav;

// The output device of the file back end, noting when the first buffer of
// an opening is queued.
class StampingOut : public plat::WaveOut {
 public:
  StampingOut(std::unique_ptr<plat::WaveOut> inner, std::atomic<int64_t>* firstWrite)
      : inner_(std::move(inner)), firstWrite_(firstWrite) {}
  plat::SoundResult Prepare(plat::WaveBuffer* b) override { return inner_->Prepare(b); }
  plat::SoundResult Unprepare(plat::WaveBuffer* b) override { return inner_->Unprepare(b); }
  plat::SoundResult Write(plat::WaveBuffer* b) override {
    int64_t none = 0;
    firstWrite_->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    return inner_->Write(b);
  }
  plat::SoundResult Pause() override { return inner_->Pause(); }
  plat::SoundResult Restart() override { return inner_->Restart(); }
  plat::SoundResult Reset() override { return inner_->Reset(); }
  plat::SoundResult GetPosition(uint32_t* bytes) override { return inner_->GetPosition(bytes); }
  plat::SoundResult Close() override { return inner_->Close(); }
  uint32_t Capabilities() override { return inner_->Capabilities(); }
  plat::SoundResult SetPitch(uint32_t f) override { return inner_->SetPitch(f); }
  plat::SoundResult SetPlaybackRate(uint32_t f) override { return inner_->SetPlaybackRate(f); }

 private:
  std::unique_ptr<plat::WaveOut> inner_;
  std::atomic<int64_t>* firstWrite_;
};

class StampingAudio : public plat::AudioBackend {
 public:
  const char* Name() const override { return "file"; }
  plat::SoundResult OpenOut(const plat::PcmFormat& f, plat::WaveCallback cb,
                            std::unique_ptr<plat::WaveOut>* out) override {
    std::unique_ptr<plat::WaveOut> dev;
    const plat::SoundResult rc = inner_->OpenOut(f, std::move(cb), &dev);
    if (rc == plat::SoundResult::kOk) *out = std::make_unique<StampingOut>(std::move(dev), &firstWrite);
    return rc;
  }
  plat::SoundResult OpenIn(const plat::PcmFormat& f, plat::WaveCallback cb,
                           std::unique_ptr<plat::WaveIn>* out) override {
    return inner_->OpenIn(f, std::move(cb), out);
  }
  plat::SoundResult OpenMixer(unsigned index, std::unique_ptr<plat::Mixer>* out) override {
    return inner_->OpenMixer(index, out);
  }
  bool PlaySync(const plat::PcmFormat& f, const void* data, size_t bytes) override {
    return inner_->PlaySync(f, data, bytes);
  }

  std::atomic<int64_t> firstWrite{0};  // steady-clock ticks; 0 until a buffer is queued

 private:
  std::shared_ptr<plat::AudioBackend> inner_ = plat::MakeAudioBackend("file");
};

// The program's surroundings, made once: private folders on tmpfs when
// there is one, the English language table of the source tree, and the
// message.
struct Fixture {
  std::string dir, message, blocks, wavOut, deviceOut;
  std::shared_ptr<plat::ScriptedMessageBox> boxes = std::make_shared<plat::ScriptedMessageBox>();
  std::shared_ptr<StampingAudio> audio = std::make_shared<StampingAudio>();
  int players = 0;

  Fixture() {
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    std::string tmpl = base + "/player_benchXXXXXX";
    if (!mkdtemp(tmpl.data())) Fail("mkdtemp failed");
    dir = tmpl;
    for (const char* sub : {"win", "reg", "tmp", "work"}) fs::create_directories(dir + "/" + sub);
    fs::create_directory(dir + "/run");
    ::chmod((dir + "/run").c_str(), 0700);
    deviceOut = dir + "/device.pcm";
    const std::pair<const char*, std::string> env[] = {
        {"VQ_WINDIR", dir + "/win"},          {"VQ_REGISTRY_DIR", dir + "/reg"},
        {"VQ_RUNTIME_DIR", dir + "/run"},     {"VQ_RESOURCE_DIR", VQ_SOURCE_ROOT "/resources"},
        {"TMP", dir + "/tmp"},                {"TEMP", dir + "/tmp"},
        {"VQ_AUDIO", "file"},                 {"VQ_AUDIO_OUT", deviceOut},
        {"VQ_AUDIO_IN", dir + "/in.pcm"},     {"VQ_AUDIO_PACE", "fast"},
    };
    for (const auto& e : env) setenv(e.first, e.second.c_str(), 1);
    std::string error;
    const plat::ResourceModule texts = plat::ResourceModule::Load("vqlang", "en", &error);
    if (!texts) Fail("language table: " + error);
    plat::SetProcessResources(texts);
    plat::SetMessageBoxService(boxes);
    plat::SetAudioBackend(audio);

    // The converter makes bare voice blocks; a message file has the
    // multimedia header in front of them.
    const std::string wav = dir + "/work/speech.wav";
    blocks = dir + "/work/speech.blocks";
    message = dir + "/work/speech.vbk";
    wavOut = dir + "/work/decoded.wav";
    WriteWav(wav, SpeechLike(kSamples));
    const KZxcdResult rc = KZxcdWavToVoiceblk(wav.c_str(), blocks.c_str(), KZXCD_NORM_NONE, 0.0, 1);
    if (rc != KZXCD_OK) Fail("KZxcdWavToVoiceblk failed with " + std::to_string(rc));
    MultimediaHeader header;
    if (!WriteWithHeader(blocks, message, header, false)) Fail("the message file could not be written");
    fs::remove(wav);
  }
  ~Fixture() {
    plat::SetAudioBackend(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  [[noreturn]] static void Fail(const std::string& what) {
    std::fprintf(stderr, "setup: %s\n", what.c_str());
    std::exit(1);
  }
  std::string NextPrefix() { return "pb" + std::to_string(::getpid()) + "_" + std::to_string(players++); }
  // False (the run marked failed) when the player showed a box.
  bool NoBoxes(benchmark::State& state) {
    if (boxes->Count() == 0) return true;
    state.SkipWithError(("the player showed a box: " + boxes->Boxes().front().text).c_str());
    boxes->Clear();
    return false;
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

void InitToFirstBuffer(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    ComputerPlayer p(f.message, f.NextPrefix());
    f.audio->firstWrite = 0;
    const Clock::time_point start = Clock::now();
    if (p.Init() != 1 || p.Play() != 1) {
      state.SkipWithError(("Init or Play failed: " + p.get_ErrorText()).c_str());
      break;
    }
    const int64_t first = f.audio->firstWrite.load();
    if (first == 0) {
      state.SkipWithError("no buffer was queued");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::duration(first) - start.time_since_epoch()).count());
    p.Stop();
    if (!f.NoBoxes(state)) break;
  }
  fs::remove(f.deviceOut);
}

void PlayWhole(benchmark::State& state) {
  Fixture& f = Data();
  const std::string prefix = f.NextPrefix();
  const plat::Event eof = plat::Event::CreateNamed(prefix + "EOF", plat::EventReset::kAuto);
  ComputerPlayer p(f.message, prefix);
  if (p.Init() != 1) {
    state.SkipWithError(("Init failed: " + p.get_ErrorText()).c_str());
    return;
  }
  for (int i = 0; i < 12000 && p.IsConverting(); ++i) usleep(10000);
  p.set_AudioSpeed(int(state.range(0)));
  long played = 0;
  for (auto _ : state) {
    eof.Reset();
    p.Begin();
    if (p.Play() != 1) {
      state.SkipWithError(("Play failed: " + p.get_ErrorText()).c_str());
      break;
    }
    if (plat::WaitOne(eof, 600000) != plat::WaitStatus::kSignaled) {
      state.SkipWithError("playing did not end");
      break;
    }
    for (int i = 0; i < 6000 && p.get_State() != VQdc_enPlayerStopped; ++i) usleep(1000);
    state.PauseTiming();
    std::error_code ec;
    played = long(fs::file_size(f.deviceOut, ec));
    fs::remove(f.deviceOut, ec);
    state.ResumeTiming();
  }
  state.counters["played_s"] = double(played) / 16000.0;
  f.NoBoxes(state);
}

void VoiceblkToWav(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    const KZxcdResult rc = KZxcdVoiceblkToWav(f.blocks.c_str(), f.wavOut.c_str(), 1);
    if (rc != KZXCD_OK) {
      state.SkipWithError(("KZxcdVoiceblkToWav failed with " + std::to_string(rc)).c_str());
      break;
    }
  }
}

// One word of 300,000 characters (0) or as many in short words (1), broken
// as the message window breaks its text.
void LayoutLongText(benchmark::State& state) {
  std::string text;
  if (state.range(0) == 0) {
    text.assign(300000, 'x');
  } else {
    while (text.size() < 300000) text += "word ";
  }
  const plat::Rect rect(0, 0, 296, 0);
  size_t lines = 0;
  for (auto _ : state) {
    lines = plat::LayoutText(text, rect, plat::DT_WORDBREAK | plat::DT_EDITCONTROL,
                             plat::StockFont::kDefaultGui)
                .size();
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = double(lines);
}

BENCHMARK(InitToFirstBuffer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(PlayWhole)
    ->ArgName("speed")
    ->Arg(0)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(VoiceblkToWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(LayoutLongText)->ArgName("words")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Shows the usual table and keeps each benchmark's mean time per iteration
// in seconds.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type == Run::RT_Aggregate || r.iterations == 0) continue;
      seconds[r.run_name.function_name] = r.real_accumulated_time / double(r.iterations);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Data();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto get = [&](const char* name) {
    const auto it = collector.seconds.find(name);
    return it == collector.seconds.end() ? 0.0 : it->second;
  };
  const double first = get("InitToFirstBuffer"), decode = get("VoiceblkToWav");
  std::printf("\nSummary (%d s message)\n", kSeconds);
  std::printf("  Init to first queued buffer   %9.2f ms\n", first * 1e3);
  std::printf("  KZxcdVoiceblkToWav            %9.2f ms\n", decode * 1e3);
  if (first > 0 && decode > 0)
    std::printf("  first buffer / decode         %9.2f %% (goal < 5 %%)  %s\n", 100 * first / decode,
                first / decode < 0.05 ? "PASS" : "MISS");
  return 0;
}

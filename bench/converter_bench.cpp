// Converter throughput on one minute of speech-like audio, beside libgsm's
// GSM 6.10 coder on the same samples. Prints a summary with the goal ratios
// of this run; always exits 0, since it measures rather than tests.
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "kzxcd.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSeconds = 60;
constexpr size_t kSamples = 8000 * kSeconds;  // at 8 kHz
// Frames, not samples: the stereo file made from them holds twice as many values, 5,292,000.
constexpr size_t kWavFrames = 44100 * kSeconds;

using bench_audio::SpeechLike;
using bench_audio::WriteWav;

// Everything the benchmarks share, made once. Files live on tmpfs when there
// is one, so the file pipelines measure the converter rather than the disk;
// TMP points there too for the library's intermediate files.
struct Fixture {
  // Initialised before the constructor's body runs, which encodes it and writes it to a file. It
  // has to stay unchanged afterwards, since the SBC and GSM benchmarks both start from it.
  std::vector<int16_t> pcm = SpeechLike(kSamples, 8000);
  std::vector<short> sbc;
  std::vector<unsigned char> vbk;
  std::string dir, wav8k, wav44k, vbkFile, iffOut, vbkOut, wavOut;

  Fixture() {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    std::string tmpl = base + "/converter_benchXXXXXX";
    // mkdtemp replaces the X's in the string itself, so it needs writable data, and tmpl holds the
    // real folder name afterwards.
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = tmpl;
    // Set before the first converter call, so that the file conversion at the end of this setup
    // uses the folder too.
    setenv("TMP", dir.c_str(), 1);
    wav8k = dir + "/speech-8k.wav";
    wav44k = dir + "/speech-44k-stereo.wav";
    vbkFile = dir + "/speech.vbk";
    iffOut = dir + "/out.iff";
    vbkOut = dir + "/out.vbk";
    wavOut = dir + "/out.wav";

    // A copy, because the encoder overwrites its input and pcm is still needed.
    std::vector<short> work(pcm.begin(), pcm.end());
    std::vector<unsigned char> state(KZXCD_ENCODER_STATE_SIZE);
    unsigned words = 0;
    // A null output asks only for the room needed, returned in words. The second call takes words
    // as the buffer's size and sets it to what was written, hence the second resize.
    KZxcdIffToSbc(state.data(), work.data(), unsigned(work.size()), nullptr, &words, KZXCD_CHUNK_WHOLE);
    sbc.resize(words);
    Require("encode", KZxcdIffToSbc(state.data(), work.data(), unsigned(work.size()), sbc.data(), &words,
                                    KZXCD_CHUNK_WHOLE));
    sbc.resize(words);
    unsigned bytes = 0;
    Require("pack", KZxcdSbcToVoiceblk(sbc.data(), words, nullptr, &bytes, 1));
    vbk.resize(bytes);
    Require("pack", KZxcdSbcToVoiceblk(sbc.data(), words, vbk.data(), &bytes, 1));

    WriteWav(wav8k, pcm, 8000, 1);
    const std::vector<int16_t> mono = SpeechLike(kWavFrames, 44100);
    std::vector<int16_t> stereo(2 * mono.size());
    // Both channels carry the same signal, interleaved: mono {a, b} becomes {a, a, b, b}.
    for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    WriteWav(wav44k, stereo, 44100, 2);
    // VoiceblkToWav reads this file. WavToVoiceblk writes to vbkOut instead, so the input stays
    // the same whichever benchmarks run, and in whatever order.
    Require("WAV to voice blocks", KZxcdWavToVoiceblk(wav8k.c_str(), vbkFile.c_str(), KZXCD_NORM_NONE, 0.0, 1));
  }
  ~Fixture() {
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Ends the process on failure, because the benchmarks have no valid input without the fixture.
  static void Require(const char* what, KZxcdResult rc) {
    if (rc == KZXCD_OK) return;
    std::fprintf(stderr, "setup: %s failed with result %d\n", what, rc);
    std::exit(1);
  }
};

Fixture& Data() {
  // Built on the first call and destroyed at normal exit, which removes the folder. main makes
  // that first call, so setup is not timed as part of a benchmark.
  static Fixture f;
  return f;
}

// SkipWithError only marks the run as failed; it does not leave the loop. Callers must break when
// this returns false.
bool Ok(benchmark::State& state, KZxcdResult rc) {
  if (rc == KZXCD_OK) return true;
  state.SkipWithError(("result " + std::to_string(rc)).c_str());
  return false;
}

void SbcEncode(benchmark::State& state) {
  Fixture& d = Data();
  std::vector<short> work(d.pcm.size()), out(d.sbc.size() + 2 * KZXCD_SBC_FRAME_WORDS);
  std::vector<unsigned char> coder(KZXCD_ENCODER_STATE_SIZE);
  for (auto _ : state) {
    // The encoder halves its input in place: give it a fresh copy each time.
    state.PauseTiming();
    std::copy(d.pcm.begin(), d.pcm.end(), work.begin());
    state.ResumeTiming();
    // Set again on each pass, because the call replaces the capacity with the count written.
    unsigned words = unsigned(out.size());
    if (!Ok(state, KZxcdIffToSbc(coder.data(), work.data(), unsigned(work.size()), out.data(), &words,
                                 KZXCD_CHUNK_WHOLE)))
      break;
    benchmark::DoNotOptimize(out.data());
  }
  // Items are samples of the source audio, 480,000 a pass, whatever the codec's own units. That
  // makes the rates comparable between codecs and convertible to multiples of real time.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

void SbcDecode(benchmark::State& state) {
  Fixture& d = Data();
  unsigned need = 0;
  std::vector<unsigned char> coder(KZXCD_DECODER_STATE_SIZE);
  // The size is asked for once, outside the timed loop; only the decoding itself is measured.
  KZxcdSbcToIff(coder.data(), d.sbc.data(), unsigned(d.sbc.size()), nullptr, &need, KZXCD_CHUNK_WHOLE);
  std::vector<short> out(need);
  for (auto _ : state) {
    unsigned samples = need;
    if (!Ok(state, KZxcdSbcToIff(coder.data(), d.sbc.data(), unsigned(d.sbc.size()), out.data(), &samples,
                                 KZXCD_CHUNK_WHOLE)))
      break;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

void VbkPack(benchmark::State& state) {
  Fixture& d = Data();
  std::vector<unsigned char> out(d.vbk.size());
  for (auto _ : state) {
    unsigned bytes = unsigned(out.size());
    if (!Ok(state, KZxcdSbcToVoiceblk(d.sbc.data(), unsigned(d.sbc.size()), out.data(), &bytes, 1))) break;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

void VbkUnpack(benchmark::State& state) {
  Fixture& d = Data();
  std::vector<short> out(d.sbc.size() + 2 * KZXCD_SBC_FRAME_WORDS);
  for (auto _ : state) {
    // Here the size query is timed along with the unpacking, and its answer serves as the capacity
    // for the second call.
    unsigned words = 0;
    if (!Ok(state, KZxcdVoiceblkToSbc(d.vbk.data(), unsigned(d.vbk.size()), nullptr, &words, 1)) ||
        !Ok(state, KZxcdVoiceblkToSbc(d.vbk.data(), unsigned(d.vbk.size()), out.data(), &words, 1)))
      break;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

// Items are the input's samples, both channels: the library reads them as
// one stream.
void WavToIff44kStereo(benchmark::State& state) {
  Fixture& d = Data();
  for (auto _ : state)
    if (!Ok(state, KZxcdWavToIff(d.wav44k.c_str(), d.iffOut.c_str(), KZXCD_NORM_NONE, 0.0))) break;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * kWavFrames));
}

void WavToVoiceblk(benchmark::State& state) {
  Fixture& d = Data();
  for (auto _ : state)
    if (!Ok(state, KZxcdWavToVoiceblk(d.wav8k.c_str(), d.vbkOut.c_str(), KZXCD_NORM_NONE, 0.0, 1))) break;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

void VoiceblkToWav(benchmark::State& state) {
  Fixture& d = Data();
  for (auto _ : state)
    if (!Ok(state, KZxcdVoiceblkToWav(d.vbkFile.c_str(), d.wavOut.c_str(), 1))) break;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

// 160 samples are 20 ms at 8 kHz. The 480,000 samples divide into exactly 3000 frames, so no tail
// is left uncoded.
constexpr size_t kGsmFrame = 160;

void GsmEncode(benchmark::State& state) {
  Fixture& d = Data();
  std::vector<gsm_signal> in(d.pcm.begin(), d.pcm.end());
  std::vector<gsm_byte> out(in.size() / kGsmFrame * sizeof(gsm_frame));
  for (auto _ : state) {
    // A new coder for each pass, so that every pass starts from the same state and does the same
    // work. Creating and destroying it is part of the time.
    gsm g = gsm_create();
    for (size_t f = 0; f < in.size() / kGsmFrame; ++f)
      gsm_encode(g, in.data() + f * kGsmFrame, out.data() + f * sizeof(gsm_frame));
    gsm_destroy(g);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

void GsmDecode(benchmark::State& state) {
  Fixture& d = Data();
  const size_t frames = d.pcm.size() / kGsmFrame;
  std::vector<gsm_signal> in(d.pcm.begin(), d.pcm.end()), out(in.size());
  std::vector<gsm_byte> coded(frames * sizeof(gsm_frame));
  gsm g = gsm_create();
  // Coded once before timing starts, so the loop below measures decoding alone.
  for (size_t f = 0; f < frames; ++f) gsm_encode(g, in.data() + f * kGsmFrame, coded.data() + f * sizeof(gsm_frame));
  gsm_destroy(g);
  for (auto _ : state) {
    g = gsm_create();
    // Failures are gathered over the whole pass, so the decoder is destroyed before the loop is
    // left.
    bool bad = false;
    for (size_t f = 0; f < frames; ++f)
      bad |= gsm_decode(g, coded.data() + f * sizeof(gsm_frame), out.data() + f * kGsmFrame) != 0;
    gsm_destroy(g);
    if (bad) {
      state.SkipWithError("gsm_decode refused a frame");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

BENCHMARK(SbcEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(SbcDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(VbkPack)->Unit(benchmark::kMicrosecond);
BENCHMARK(VbkUnpack)->Unit(benchmark::kMicrosecond);
// The file pipelines are rated by wall-clock time, so time spent waiting on files counts; the
// in-memory benchmarks use CPU time.
BENCHMARK(WavToIff44kStereo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WavToVoiceblk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(VoiceblkToWav)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GsmEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(GsmDecode)->Unit(benchmark::kMillisecond);

// Shows the usual table and keeps each benchmark's items per second (the
// median when repetitions are asked for).
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;

  // With repetitions, the single runs and their aggregates both come through here. Single runs
  // overwrite each other until the median arrives; from then on the median stays. Means and
  // deviations are passed over, and failed runs leave no rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string& name = r.run_name.function_name;
      if (median || !medians_.count(name)) rate[name] = it->second.value;
      if (median) medians_[name] = true;
    }
  }

 private:
  // Names whose rate is already a median and must not be replaced by a single run.
  std::map<std::string, bool> medians_;
};

void Summary(const std::map<std::string, double>& rate) {
  struct Row {
    const char* name;
    const char* what;
    // Must count as the benchmark's items do: the stereo input has 88,200 a second because both
    // channels are counted.
    double audioRate;  // items per second of audio, for the real-time multiple
  };
  const Row rows[] = {
      {"SbcEncode", "SBC encode, whole stream", 8000},
      {"SbcDecode", "SBC decode, whole stream", 8000},
      {"VbkPack", "voice-block pack (padded)", 8000},
      {"VbkUnpack", "voice-block unpack (padded)", 8000},
      {"WavToIff44kStereo", "KZxcdWavToIff, 44.1 kHz stereo in", 2 * 44100},
      {"WavToVoiceblk", "KZxcdWavToVoiceblk, 8 kHz WAV in", 8000},
      {"VoiceblkToWav", "KZxcdVoiceblkToWav", 8000},
      {"GsmEncode", "libgsm GSM 6.10 encode", 8000},
      {"GsmDecode", "libgsm GSM 6.10 decode", 8000},
  };
  // 0 stands for a benchmark that was filtered out or failed; the printing below shows it as "not
  // run" or "n/a".
  auto get = [&](const char* name) {
    const auto it = rate.find(name);
    return it == rate.end() ? 0.0 : it->second;
  };
  std::printf("\nSummary (%d s of speech-like audio, samples per second)\n", kSeconds);
  for (const Row& r : rows) {
    const double v = get(r.name);
    if (v > 0)
      std::printf("  %-36s %10.2f M/s  %9.0fx real time\n", r.what, v / 1e6, v / r.audioRate);
    else
      std::printf("  %-36s %10s\n", r.what, "not run");
  }
  // Only prints the verdict; a MISS does not change the exit code. A value of 1.62 against a
  // target of 1.5 prints PASS, and 0 prints n/a.
  auto goal = [](const char* what, double value, double target, const char* unit) {
    if (value > 0)
      std::printf("  %-44s %9.2f%s (goal >= %.1f%s)  %s\n", what, value, unit, target, unit,
                  value >= target ? "PASS" : "MISS");
    else
      std::printf("  %-44s %10s (goal >= %.1f%s)\n", what, "n/a", target, unit);
  };
  const double ge = get("GsmEncode"), gd = get("GsmDecode");
  std::printf("Goals\n");
  // The check on ge avoids dividing by zero when the GSM benchmark did not run; the goal then
  // shows as n/a.
  goal("SBC encode / libgsm encode", ge > 0 ? get("SbcEncode") / ge : 0, 1.5, "");
  goal("SBC decode / libgsm decode", gd > 0 ? get("SbcDecode") / gd : 0, 1.0, "");
  // 8000 samples are one second of audio, so the goal of 1000x means 8 million samples per second.
  goal("KZxcdVoiceblkToWav, multiples of real time", get("VoiceblkToWav") / 8000, 1000, "x");
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so whatever remains can be reported as
  // unrecognised.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // After the argument check, so a mistyped flag creates no files, and before the run, so the
  // first benchmark does not pay for the setup.
  Data();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  Summary(collector.rate);
  return 0;
}

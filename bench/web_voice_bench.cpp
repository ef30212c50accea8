// The web mailbox library's WAV delivery of a voice message of 14 seconds,
// 3 minutes and 30 minutes (the argument, in seconds): voice blocks to GSM
// 6.10 WAV through the converter, the GSM coder and the temporary files,
// beside sox turning the same audio, already PCM, into a GSM WAV file on its
// own.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "kzxcd.h"
#include "mailbox/voice_conversion.h"

extern char** environ;

namespace {

struct Fixture {
  std::string dir;
  std::string pcmWav;
  std::vector<uint8_t> vbk;

  size_t samples;

  explicit Fixture(size_t count) : samples(count) {
    char tmpl[] = "/tmp/webvoicebenchXXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    pcmWav = dir + "/speech.wav";
    bench_audio::WriteWav(pcmWav, bench_audio::SpeechLike(samples));
    const std::string vbkPath = dir + "/speech.vbk";
    if (KZxcdWavToVoiceblk(pcmWav.c_str(), vbkPath.c_str(), KZXCD_NORM_NONE, 0, 1) == KZXCD_OK) {
      std::ifstream in(vbkPath, std::ios::binary);
      vbk.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(vbkPath.c_str());
  }
  ~Fixture() {
    std::remove(pcmWav.c_str());
    std::remove((dir + "/sox.wav").c_str());
    rmdir(dir.c_str());
  }
};

Fixture& Shared(int64_t seconds) {
  static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[seconds];
  if (!f) f = std::make_unique<Fixture>(size_t(seconds) * 8000);
  return *f;
}

void VbkToGsmWav(benchmark::State& state) {
  Fixture& f = Shared(state.range(0));
  if (f.vbk.empty()) return state.SkipWithError("no voice blocks");
  size_t bytes = 0;
  for (auto _ : state) {
    AudioConverter converter;
    if (!converter.ConvertToGsmWav(f.vbk.data(), unsigned(f.vbk.size()))) return state.SkipWithError("conversion failed");
    bytes = converter.GetSize();
    benchmark::DoNotOptimize(converter.GetData());
  }
  state.counters["gsm_bytes"] = double(bytes);
  state.counters["x_realtime"] =
      benchmark::Counter(double(f.samples) / 8000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The peer: sox from PCM WAV to GSM WAV, the process start included.
void SoxPcmToGsmWav(benchmark::State& state) {
  Fixture& f = Shared(state.range(0));
  const std::string out = f.dir + "/sox.wav";
  for (auto _ : state) {
    const char* argv[] = {"sox", f.pcmWav.c_str(), "-e", "gsm-full-rate", out.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return state.SkipWithError("sox cannot be started");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("sox failed");
  }
  state.counters["x_realtime"] =
      benchmark::Counter(double(f.samples) / 8000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(VbkToGsmWav)->Arg(14)->Arg(180)->Arg(1800)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SoxPcmToGsmWav)->Arg(14)->Arg(180)->Arg(1800)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

// A read of one value from an unchanged configuration file of 10 to 30,000 lines, next to
// reading the file's bytes (open, read whole, close), the two in turn in every iteration;
// the ratio is the library's time over the read of the bytes. yaml-cpp's own LoadFile of
// the same file, the parse that the kept document saves, runs in a benchmark of its own:
// in the same loop the garbage of every parse would be swept up in the next read's
// allocations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/tav_test.h"
#include "tav.h"

namespace {

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// One section of scalars, `lines` lines in all.
std::string ConfigurationOfLines(int64_t lines) {
  std::string text = "settings:\n";
  for (int64_t i = 1; i < lines; ++i) text += "  key" + std::to_string(i) + ": value-" + std::to_string(i) + "\n";
  return text;
}

// What any reader of the file pays at least.
bool ReadBytes(const std::string& path, std::string& bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.clear();
  char buffer[65536];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

void BM_ConfigGetVsRead(benchmark::State& state) {
  tav_test::TempDir home;
  tav_error_free(tav_set_home(home.path().c_str()));
  const int64_t lines = state.range(0);
  const std::string path = home.File("etc/velnor.yaml");
  tav_test::WriteFile(path, ConfigurationOfLines(lines));
  const std::string key = "velnor/settings/key" + std::to_string(std::max<int64_t>(lines / 2, 1));
  char buffer[256];
  unsigned required = 0;
  std::string bytes;
  double library_us = 0, read_us = 0;
  // Unchanged means read before: the first read parses.
  tav_error_free(tav_config_get_value(key.c_str(), buffer, sizeof buffer, &required));
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    tav_error_t* error = tav_config_get_value(key.c_str(), buffer, sizeof buffer, &required);
    const Clock::time_point got = Clock::now();
    const bool read = ReadBytes(path, bytes);
    const Clock::time_point was_read = Clock::now();
    library_us += Microseconds(got - start);
    read_us += Microseconds(was_read - got);
    if (error != nullptr || !read) {
      state.SkipWithError(error != nullptr ? error->message : "can't read the file");
      tav_error_free(error);
      break;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  if (runs > 0 && read_us > 0) {
    state.counters["library_us"] = library_us / runs;
    state.counters["bare_us"] = read_us / runs;
    state.counters["ratio"] = library_us / read_us;
  }
  tav_test::ResetSettings();
}
void BM_YamlCppLoadFile(benchmark::State& state) {
  tav_test::TempDir home;
  const std::string path = home.File("velnor.yaml");
  tav_test::WriteFile(path, ConfigurationOfLines(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(YAML::LoadFile(path));
}

void Sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("lines")->Arg(10)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000);
  bench->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
}

// The spread of the ratio over the repetitions, beside their median.
void WithExtremes(benchmark::internal::Benchmark* bench) {
  Sizes(bench);
  bench->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  bench->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}
BENCHMARK(BM_ConfigGetVsRead)->Apply(WithExtremes);
BENCHMARK(BM_YamlCppLoadFile)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();

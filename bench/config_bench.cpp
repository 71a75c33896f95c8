// Cost of one configuration export call on a service configuration of a few hundred lines,
// of get and set on files of 10 to 30,000 lines next to yaml-cpp's own LoadFile of the same
// file (and, for set, its emit and a careful write: temporary file, fsync, rename; the
// library splices the value into the text, then reads the result back with yaml-cpp and
// libyaml), and of loading a registration with a long gateway address list.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "serverless/service_records.h"
#include "support/tav_test.h"
#include "tav.h"

using namespace tav;

namespace {

// A service configuration shaped like the real one: a few fixed sections and many unit
// sections with scalars, nested maps and lists.
std::string ServiceConfiguration() {
  std::string text =
      "tls:\n  insecure-skip-verify: no\n  insecure-skip-verify-host: no\n  insecure-skip-verify-peer: no\n"
      "env:\n  http-proxy: http://proxy.example:3128\n  https-proxy: http://proxy.example:3128\n"
      "  no-proxy: localhost,127.0.0.1,.internal\n"
      "log:\n  level: info\n  directory: /opt/pellmar/var/log\n  rotate: {size: 10M, keep: 5}\n";
  text += "units:\n";
  for (int unit = 0; unit < 30; ++unit) {
    const std::string n = std::to_string(unit);
    text += "  unit" + n + ":\n    enabled: true\n    port: " + std::to_string(9000 + unit) +
            "\n    command: /opt/pellmar/bin/unit" + n + " --serve\n    limits:\n      memory: 256M\n      cpu: 50%\n" +
            "    peers:\n      - host-a" + n + ".internal\n      - host-b" + n + ".internal\n";
  }
  return text;
}

class ConfigHome {
 public:
  ConfigHome() {
    tav_error_free(tav_set_home(home_.path().c_str()));
    tav_test::WriteFile(home_.File("etc/velnor.yaml"), ServiceConfiguration());
  }
  ~ConfigHome() { tav_test::ResetSettings(); }

 private:
  tav_test::TempDir home_;
};

void BM_ConfigGetValue(benchmark::State& state) {
  ConfigHome home;
  char buffer[256];
  unsigned required = 0;
  for (auto _ : state) {
    tav_error_t* error = tav_config_get_value("velnor/units/unit17/peers[1]", buffer, sizeof buffer, &required);
    if (error != nullptr) state.SkipWithError(error->message);
    tav_error_free(error);
  }
}
BENCHMARK(BM_ConfigGetValue);

void BM_ConfigSetValue(benchmark::State& state) {
  ConfigHome home;
  int round = 0;
  for (auto _ : state) {
    std::string value = std::to_string(++round);
    tav_error_t* error = tav_config_set_value("velnor/units/unit17/limits/memory", value.c_str());
    if (error != nullptr) state.SkipWithError(error->message);
    tav_error_free(error);
  }
}
BENCHMARK(BM_ConfigSetValue);

// A service configuration of exactly `lines` lines: one section of scalars.
std::string ConfigurationOfLines(int64_t lines) {
  std::string text = "settings:\n";
  for (int64_t i = 1; i < lines; ++i) text += "  key" + std::to_string(i) + ": value-" + std::to_string(i) + "\n";
  return text;
}

double Microseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// What a careful program would do to change one value with yaml-cpp alone.
bool YamlCppSet(const std::string& path, const std::string& key, const std::string& value) {
  YAML::Node document = YAML::LoadFile(path);
  document["settings"][key] = value;
  YAML::Emitter emitter;
  emitter << document;
  const std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, emitter.c_str(), emitter.size()) == static_cast<ssize_t>(emitter.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

// Library call and yaml-cpp in turn in every iteration; argument 1 is 0 for get, 1 for set.
void BM_ConfigBySize(benchmark::State& state) {
  tav_test::TempDir home;
  tav_error_free(tav_set_home(home.path().c_str()));
  const int64_t lines = state.range(0);
  const bool set = state.range(1) != 0;
  const std::string text = ConfigurationOfLines(lines);
  tav_test::WriteFile(home.File("etc/velnor.yaml"), text);
  const std::string copy = home.File("etc/copy.yaml");
  tav_test::WriteFile(copy, text);
  const std::string key = "key" + std::to_string(std::max<int64_t>(lines / 2, 1));
  const std::string library_key = "velnor/settings/" + key;
  char buffer[256];
  unsigned required = 0;
  double library_us = 0;
  double bare_us = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string value = "v" + std::to_string(++round);
    const auto start = std::chrono::steady_clock::now();
    tav_error_t* error = set ? tav_config_set_value(library_key.c_str(), value.c_str())
                             : tav_config_get_value(library_key.c_str(), buffer, sizeof buffer, &required);
    const auto middle = std::chrono::steady_clock::now();
    bool bare_ok = true;
    if (set) {
      bare_ok = YamlCppSet(copy, key, value);
    } else {
      benchmark::DoNotOptimize(YAML::LoadFile(copy));
    }
    const auto end = std::chrono::steady_clock::now();
    library_us += Microseconds(middle - start);
    bare_us += Microseconds(end - middle);
    if (error != nullptr || !bare_ok) {
      state.SkipWithError(error != nullptr ? error->message : "yaml-cpp save failed");
      tav_error_free(error);
      break;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  if (runs > 0 && bare_us > 0) {
    state.counters["library_us"] = library_us / runs;
    state.counters["bare_us"] = bare_us / runs;
    state.counters["ratio"] = library_us / bare_us;
  }
  tav_test::ResetSettings();
}
BENCHMARK(BM_ConfigBySize)
    ->ArgNames({"lines", "set"})
    ->ArgsProduct({{10, 300, 3000, 30000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The address list as a sequence (second argument 0) or as a map keyed by index (1), the
// form a hand-edited file may take; the load should grow linearly with either.
void BM_LoadRegistrationAddresses(benchmark::State& state) {
  tav_test::TempDir home;
  tav_error_free(tav_set_home(home.path().c_str()));
  const bool as_map = state.range(1) != 0;
  std::string text = "version: 2\nregistration:\n  metadata:\n    zmq_gateway:\n      addresses:\n";
  for (int64_t i = 0; i < state.range(0); ++i) {
    const std::string address = "tcp://gateway" + std::to_string(i) + ".example:5555";
    text += as_map ? "        " + std::to_string(i) + ": " + address + "\n" : "        - " + address + "\n";
  }
  tav_test::WriteFile(home.File("var/velnor/reg.yml"), text);
  for (auto _ : state) {
    RegistrationData registration = LoadRegistration();
    if (registration.zmq_gateway_addresses.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("addresses missing");
    }
    benchmark::DoNotOptimize(registration);
  }
  tav_test::ResetSettings();
}
BENCHMARK(BM_LoadRegistrationAddresses)->ArgsProduct({{1000, 8000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

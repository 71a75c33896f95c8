// Cost of one configuration export call on a service configuration of a few hundred lines,
// and of loading a registration with a long gateway address list.
#include <benchmark/benchmark.h>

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

// Cost of one configuration export call on a service configuration of a few hundred lines.
#include <benchmark/benchmark.h>

#include <string>

#include "support/tav_test.h"
#include "tav.h"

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

}  // namespace

BENCHMARK_MAIN();

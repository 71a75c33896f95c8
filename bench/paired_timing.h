// Two sides of a comparison timed in turn in every iteration, so that their ratio compares
// them over the same stretch of time; reported as the counters "library_us", "bare_us" and
// "ratio" (per call, averaged over threads) that bench/ratios.py reads.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

class Pair {
 public:
  template <typename Library, typename Bare>
  bool Run(Library library, Bare bare) {
    const Clock::time_point start = Clock::now();
    const bool library_ok = library();
    const Clock::time_point middle = Clock::now();
    const bool bare_ok = bare();
    const Clock::time_point end = Clock::now();
    library_us_ += Microseconds(middle - start);
    bare_us_ += Microseconds(end - middle);
    return library_ok && bare_ok;
  }
  void Report(benchmark::State& state) const {
    const double runs = static_cast<double>(state.iterations());
    if (runs == 0 || bare_us_ == 0) return;
    state.counters["library_us"] = benchmark::Counter(library_us_ / runs, benchmark::Counter::kAvgThreads);
    state.counters["bare_us"] = benchmark::Counter(bare_us_ / runs, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(library_us_ / bare_us_, benchmark::Counter::kAvgThreads);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double Microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
  }

  double library_us_ = 0;
  double bare_us_ = 0;
};

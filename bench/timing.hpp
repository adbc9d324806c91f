#pragma once
// The best wall-clock time of several runs, the figure the benchmark
// programs print.
#include <algorithm>
#include <chrono>

namespace bench {

template <typename F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace bench

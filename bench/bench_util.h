// Shared settings for the benchmarks: repetitions with median and 99th
// percentile, since a real-time library is judged by its slow cases too.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace qorv::bench {

inline double percentile_99(const std::vector<double> &values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t index = static_cast<size_t>(0.99 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[index];
}

inline void with_percentiles(benchmark::internal::Benchmark *b, int repetitions = 30) {
  b->Repetitions(repetitions)->ReportAggregatesOnly(true)->ComputeStatistics("p99", percentile_99);
}

}  // namespace qorv::bench

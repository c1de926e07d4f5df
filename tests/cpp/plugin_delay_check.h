// With bypass on a plugin outputs its input delayed, sample for sample: what
// it outputs then shows whether the latency it reports is the delay it adds.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace plugin_test {

// Runs the plugin over one host block and returns its latency port's value.
using RunBlock = std::function<float(const float *input, float *output, unsigned long frames)>;

struct BlockRun {
  std::vector<float> input, output;
  std::vector<size_t> block_start;
  std::vector<float> latency;  // after each block
};

// Distinct non-zero samples, so a delayed copy can be told from any other.
inline float sample_at(size_t t) { return static_cast<float>(t % 4093 + 1) / 4096.0f; }

// Runs `blocks` host blocks, taking the lengths in turn.
inline BlockRun run_blocks(const RunBlock &run, const std::vector<unsigned long> &lengths, size_t blocks) {
  BlockRun r;
  for (size_t b = 0; b < blocks; ++b) {
    const unsigned long n = lengths[b % lengths.size()];
    const size_t start = r.input.size();
    r.block_start.push_back(start);
    for (unsigned long i = 0; i < n; ++i) r.input.push_back(sample_at(start + i));
    r.output.resize(start + n);
    r.latency.push_back(run(r.input.data() + start, r.output.data() + start, n));
  }
  return r;
}

// Output frames [from, to) are the input delayed by `delay`, zeros before it.
inline ::testing::AssertionResult delayed_by(const BlockRun &r, size_t delay, size_t from, size_t to) {
  for (size_t t = from; t < to && t < r.output.size(); ++t) {
    const float want = t >= delay ? r.input[t - delay] : 0.0f;
    if (r.output[t] != want) {
      return ::testing::AssertionFailure() << "frame " << t << " is " << r.output[t] << ", the input delayed by "
                                           << delay << " is " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

// The host's block lengths at 48 kHz and the latency each must give: the
// processor's 1440 frames for whole hops of 480, at most a hop more else.
struct LatencyCase {
  std::vector<unsigned long> lengths;
  float latency;  // exact, or 0: at most 1920
};
inline const std::vector<LatencyCase> &latency_cases() {
  static const std::vector<LatencyCase> cases = {
      {{480}, 1440},  {{960}, 1440},  {{1440, 480, 960}, 1440}, {{1}, 0},    {{7}, 0},    {{100}, 0},
      {{256}, 0},     {{441}, 0},     {{512}, 0},               {{777}, 0},  {{1024}, 0}, {{4096}, 0},
      {{1000, 33, 4801}, 0}};
  return cases;
}

// Every case: a steady latency within its bound and a truthful one.
inline void expect_truthful_latency(const std::function<RunBlock()> &new_instance) {
  for (const LatencyCase &k : latency_cases()) {
    SCOPED_TRACE("blocks of " + std::to_string(k.lengths[0]) + (k.lengths.size() > 1 ? " and others" : ""));
    BlockRun r = run_blocks(new_instance(), k.lengths, 40 + 12000 / k.lengths[0]);
    const float latency = r.latency.front();
    for (float l : r.latency) ASSERT_EQ(l, latency) << "the latency changed while the block lengths did not";
    if (k.latency > 0) {
      EXPECT_EQ(latency, k.latency);
    } else {
      EXPECT_GT(latency, 1440.0f);
      EXPECT_LE(latency, 1920.0f);
    }
    EXPECT_TRUE(delayed_by(r, static_cast<size_t>(latency), 0, r.output.size()));
  }
  // A host that changes from whole hops to other blocks: the latency rises
  // to that of any block, once, and tells the truth before and after.
  BlockRun r = run_blocks(new_instance(), {480, 480, 480, 480, 480, 480, 777, 777, 777, 777, 777, 777}, 12);
  EXPECT_EQ(r.latency[5], 1440.0f);
  EXPECT_TRUE(delayed_by(r, 1440, 0, r.block_start[6]));
  const float after = r.latency.back();
  EXPECT_GT(after, 1440.0f);
  EXPECT_LE(after, 1920.0f);
  EXPECT_EQ(r.latency[6], after);
  EXPECT_TRUE(delayed_by(r, static_cast<size_t>(after), r.block_start[6] + 777 + 480, r.output.size()));
}

}  // namespace plugin_test

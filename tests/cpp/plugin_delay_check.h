// What the LADSPA and LV2 plugin tests share. With bypass on a plugin outputs
// its input delayed, sample for sample: what it outputs then shows whether the
// latency it reports is the delay it adds. And a host's run() at any block
// length allocates nothing.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The one file of each plugin test program that counts allocations is the
// one that includes this header.
#if QORV_COUNT_ALLOCATIONS
#include "allocation_counter.h"
#endif

namespace plugin_test {

// The heap allocations `work` makes; 0 in the builds that do not count them.
template <class Work>
uint64_t allocations_in(Work &&work) {
#if QORV_COUNT_ALLOCATIONS
  g_allocations = 0;
  g_counting = true;
  work();
  g_counting = false;
  return g_allocations.load();
#else
  work();
  return 0;
#endif
}

// Three rounds of `lengths` into an activated instance (a Host of either test:
// in, output(), controls, channels, run()), a sine on each channel and a level
// change on the way: every output finite, no allocation, the outputs reported.
template <class Host>
void expect_runs_without_allocating(Host &host, bool in_place, const std::vector<unsigned long> &lengths) {
  uint64_t phase = 0;
  uint64_t total_allocations = 0;
  for (int round = 0; round < 3; ++round) {
    for (unsigned long n : lengths) {
      for (unsigned c = 0; c < host.channels; ++c) {
        for (unsigned long i = 0; i < n; ++i) {
          host.in[c][i] = 0.3f * std::sin(0.01f * static_cast<float>(phase + i) * static_cast<float>(c + 1));
        }
      }
      phase += n;
      host.controls[0] = round == 1 ? 0.5f : 1.0f;  // a control change on the way
      total_allocations += allocations_in([&] { host.run(n); });
      for (unsigned c = 0; c < host.channels; ++c) {
        for (unsigned long i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(host.output(c, in_place)[i]));
      }
    }
  }
  EXPECT_EQ(total_allocations, 0u);
  EXPECT_GT(host.controls[3], 0.0f) << "latency reported";
  EXPECT_TRUE(host.controls[4] == 0.0f || host.controls[4] == 1.0f);
}

// Mono and stereo, in place and out of place, at rates across the range, each
// instance over `lengths`; and the counter, where there is one, sees the
// plugin's own allocations: instantiation allocates.
template <class Host, class Plugin>
void expect_any_length_runs_without_allocating(const Plugin &plugin, const char *mono, const char *stereo,
                                              const std::vector<unsigned long> &lengths) {
  struct Case {
    bool stereo;
    unsigned rate;
    bool in_place;
  };
  const Case cases[] = {
      {false, 48000, false}, {false, 16000, true}, {true, 44100, false}, {true, 8000, true}, {false, 192000, false}};
  for (const Case &k : cases) {
    const char *name = k.stereo ? stereo : mono;
    SCOPED_TRACE(std::string(name) + " at " + std::to_string(k.rate));
    const auto *d = plugin.descriptor(name);
    ASSERT_NE(d, nullptr);
    Host host(d, k.rate, k.in_place, 10000);
    ASSERT_NE(host.handle, nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_runs_without_allocating(host, k.in_place, lengths));
  }
#if QORV_COUNT_ALLOCATIONS
  EXPECT_GT(allocations_in([&] { Host host(plugin.descriptor(mono), 48000, false, 16); }), 0u);
#endif
}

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

// The LADSPA plugin as a host loads it: run() at every block length a host
// may use, in place and out of place, mono and stereo, at a refused rate; the
// latency port against the delay of the output.
//
// In the plain build this program counts heap allocations by interposing
// malloc and friends (exported, so the plugin's calls land here too); the
// sanitizer builds, which interpose them themselves, run the same cases
// without counting.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ladspa.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin_delay_check.h"

#if QORV_COUNT_ALLOCATIONS
#include "allocation_counter.h"
#endif

namespace {

struct Plugin {
  void *library = dlopen(QORV_LADSPA_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  const LADSPA_Descriptor *descriptor(const char *label) const {
    auto get = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(library, "ladspa_descriptor"));
    for (unsigned long i = 0; get != nullptr && get(i) != nullptr; ++i) {
      if (std::string(get(i)->Label) == label) return get(i);
    }
    return nullptr;
  }
  ~Plugin() {
    if (library) dlclose(library);
  }
};

// One instance with its buffers and controls connected.
struct Host {
  const LADSPA_Descriptor *d;
  LADSPA_Handle handle;
  unsigned long channels;
  std::vector<std::vector<float>> in, out;
  float controls[5] = {1.0f, 1.0f, 0.0f, -1.0f, -1.0f};  // level, voice gain, bypass, latency, voice activity

  Host(const LADSPA_Descriptor *descriptor, unsigned long rate, bool in_place, unsigned long capacity,
       float bypass = 0.0f)
      : d(descriptor), handle(descriptor->instantiate(descriptor, rate)), channels(descriptor->PortCount == 9 ? 2 : 1) {
    controls[2] = bypass;
    in.assign(channels, std::vector<float>(capacity));
    out.assign(channels, std::vector<float>(capacity));
    if (handle == nullptr) return;
    for (unsigned long c = 0; c < channels; ++c) {
      d->connect_port(handle, c, in[c].data());
      d->connect_port(handle, channels + c, in_place ? in[c].data() : out[c].data());
    }
    for (unsigned long i = 0; i < 5; ++i) d->connect_port(handle, 2 * channels + i, &controls[i]);
    d->activate(handle);
  }
  ~Host() {
    if (handle) d->cleanup(handle);
  }
  const float *output(unsigned long c, bool in_place) const { return in_place ? in[c].data() : out[c].data(); }
};

}  // namespace

TEST(LadspaPlugin, RunsAnyBlockLengthWithoutAllocating) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  struct Case {
    const char *label;
    unsigned long rate;
    bool in_place;
  };
  const Case cases[] = {{"qorv_mono", 48000, false}, {"qorv_mono", 16000, true}, {"qorv_stereo", 44100, false},
                        {"qorv_stereo", 8000, true}, {"qorv_mono", 192000, false}};
  const unsigned long lengths[] = {1, 7, 160, 480, 777, 4096, 8192, 10000, 3};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.label) + " at " + std::to_string(k.rate));
    const LADSPA_Descriptor *d = plugin.descriptor(k.label);
    ASSERT_NE(d, nullptr);
    Host host(d, k.rate, k.in_place, 10000);
    ASSERT_NE(host.handle, nullptr);
    uint64_t phase = 0;
    uint64_t total_allocations = 0;
    for (int round = 0; round < 3; ++round) {
      for (unsigned long n : lengths) {
        for (unsigned long c = 0; c < host.channels; ++c) {
          for (unsigned long i = 0; i < n; ++i) {
            host.in[c][i] = 0.3f * std::sin(0.01f * static_cast<float>(phase + i) * static_cast<float>(c + 1));
          }
        }
        phase += n;
        host.controls[0] = round == 1 ? 0.5f : 1.0f;  // a control change on the way
#if QORV_COUNT_ALLOCATIONS
        g_allocations = 0;
        g_counting = true;
#endif
        d->run(host.handle, n);
#if QORV_COUNT_ALLOCATIONS
        g_counting = false;
        total_allocations += g_allocations.load();
#endif
        for (unsigned long c = 0; c < host.channels; ++c) {
          for (unsigned long i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(host.output(c, k.in_place)[i]));
        }
      }
    }
    EXPECT_EQ(total_allocations, 0u);
    EXPECT_GT(host.controls[3], 0.0f) << "latency reported";
    EXPECT_TRUE(host.controls[4] == 0.0f || host.controls[4] == 1.0f);
  }
#if QORV_COUNT_ALLOCATIONS
  // The counter sees the plugin's allocations: instantiation allocates.
  g_allocations = 0;
  g_counting = true;
  {
    Host host(plugin.descriptor("qorv_mono"), 48000, false, 16);
  }
  g_counting = false;
  EXPECT_GT(g_allocations.load(), 0u);
#endif
}

// A rate the library refuses: the instance exists and outputs silence.
TEST(LadspaPlugin, RefusedRateGivesSilence) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  for (unsigned long rate : {4000ul, 384000ul}) {
    Host host(plugin.descriptor("qorv_stereo"), rate, false, 64);
    ASSERT_NE(host.handle, nullptr) << rate;
    for (auto &channel : host.in) channel.assign(64, 0.5f);
    for (auto &channel : host.out) channel.assign(64, 9.0f);
    host.d->run(host.handle, 64);
    for (const auto &channel : host.out) {
      for (float v : channel) ASSERT_EQ(v, 0.0f) << rate;
    }
  }
}

// LADSPA hosts do not announce their block length: the first block sets it.
TEST(LadspaPlugin, LatencyPortIsTheDelayOfTheOutput) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  std::vector<std::unique_ptr<Host>> hosts;
  plugin_test::expect_truthful_latency([&] {
    hosts.push_back(std::make_unique<Host>(plugin.descriptor("qorv_mono"), 48000, false, 8192, 1.0f));
    Host *host = hosts.back().get();
    return [host](const float *input, float *output, unsigned long n) {
      std::memcpy(host->in[0].data(), input, n * sizeof(float));
      host->d->run(host->handle, n);
      std::memcpy(output, host->out[0].data(), n * sizeof(float));
      return host->controls[3];
    };
  });
  // The stereo plugin delays both channels alike.
  Host host(plugin.descriptor("qorv_stereo"), 48000, true, 1024, 1.0f);
  std::vector<float> right;
  plugin_test::BlockRun r = plugin_test::run_blocks(
      [&](const float *input, float *output, unsigned long n) {
        std::memcpy(host.in[0].data(), input, n * sizeof(float));
        for (unsigned long i = 0; i < n; ++i) host.in[1][i] = -input[i];
        host.d->run(host.handle, n);
        std::memcpy(output, host.in[0].data(), n * sizeof(float));
        right.insert(right.end(), host.in[1].begin(), host.in[1].begin() + static_cast<long>(n));
        return host.controls[3];
      },
      {960}, 10);
  EXPECT_EQ(r.latency.back(), 1440.0f);
  EXPECT_TRUE(plugin_test::delayed_by(r, 1440, 0, r.output.size()));
  for (size_t t = 0; t < right.size(); ++t) ASSERT_EQ(right[t], -r.output[t]) << t;
}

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
  void run(unsigned long frames) { d->run(handle, frames); }
};

}  // namespace

TEST(LadspaPlugin, RunsAnyBlockLengthWithoutAllocating) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  plugin_test::expect_any_length_runs_without_allocating<Host>(plugin, "qorv_mono", "qorv_stereo",
                                                              {1, 7, 160, 480, 777, 4096, 8192, 10000, 3});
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

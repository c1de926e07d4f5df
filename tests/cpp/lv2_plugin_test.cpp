// The LV2 plugin as a host loads it: run() at every block length a host may
// use, in place and out of place, mono and stereo; the latency port against
// the delay of the output; the block length a host announces; refused rates.
//
// In the plain build this program counts heap allocations by interposing
// malloc and friends (exported, so the plugin's calls land here too); the
// sanitizer builds, which interpose them themselves, run the same cases
// without counting.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin_delay_check.h"

namespace {

// Host compares a descriptor's URI with kStereo to choose its channel count, so these strings must
// match the plugin's URIs exactly.
constexpr const char *kMono = "urn:qorv:enhancer:mono";
constexpr const char *kStereo = "urn:qorv:enhancer:stereo";

// Declare a Plugin before the hosts that use it: locals are destroyed in reverse order, so each
// Host calls cleanup() while the library is still loaded. When dlopen() fails, library stays null
// and the tests stop there with dlerror().
struct Plugin {
  void *library = dlopen(QORV_LV2_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  const LV2_Descriptor *descriptor(const char *uri) const {
    auto get = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
    // A null descriptor ends the plugin's list, so an unknown URI or a missing entry symbol gives
    // null.
    for (uint32_t i = 0; get != nullptr && get(i) != nullptr; ++i) {
      if (std::string(get(i)->URI) == uri) return get(i);
    }
    return nullptr;
  }
  ~Plugin() {
    if (library) dlclose(library);
  }
};

// A urid:map over a fixed list of URIs, and the options a host passes.
struct Features {
  std::vector<std::string> uris;
  LV2_URID_Map map{this, [](LV2_URID_Map_Handle handle, const char *uri) -> LV2_URID {
                     auto &known = static_cast<Features *>(handle)->uris;
                     for (size_t i = 0; i < known.size(); ++i) {
                       // Ids are the index plus one, because LV2 keeps 0 for a failed mapping. The
                       // key mapped first gets 1 and the Int type 2; asking for either URI again
                       // returns the same id, which lets the plugin recognise the option.
                       if (known[i] == uri) return static_cast<LV2_URID>(i + 1);
                     }
                     known.emplace_back(uri);
                     return static_cast<LV2_URID>(known.size());
                   }};
  int32_t block_length = 0;
  // The second element stays zeroed and ends the option array.
  LV2_Options_Option options[2] = {};
  LV2_Feature map_feature{LV2_URID__map, &map}, options_feature{LV2_OPTIONS__options, options};
  const LV2_Feature *list[3] = {&map_feature, &options_feature, nullptr};

  explicit Features(const char *key, int32_t frames) : block_length(frames) {
    uris.reserve(16);
    options[0] = {LV2_OPTIONS_INSTANCE, 0, map.map(this, key), sizeof(int32_t), map.map(this, LV2_ATOM__Int),
                  &block_length};
  }
};

// One instance with its buffers and controls connected.
struct Host {
  const LV2_Descriptor *d;
  LV2_Handle handle;
  unsigned channels;
  std::vector<std::vector<float>> in, out;
  // Latency and voice activity start at -1, so a port the plugin never wrote stands out.
  float controls[5] = {1.0f, 1.0f, 0.0f, -1.0f, -1.0f};  // level, voice gain, bypass, latency, voice activity

  Host(const LV2_Descriptor *descriptor, double rate, bool in_place, unsigned long capacity,
       const LV2_Feature *const *features = nullptr, float bypass = 0.0f)
      : d(descriptor), handle(nullptr), channels(std::string(descriptor->URI) == kStereo ? 2 : 1) {
    // LV2 wants a null-terminated array even when a host offers no features.
    static const LV2_Feature *const kNone[] = {nullptr};
    handle = d->instantiate(d, rate, "/nonexistent/qorv.lv2/", features != nullptr ? features : kNone);
    in.assign(channels, std::vector<float>(capacity));
    out.assign(channels, std::vector<float>(capacity));
    controls[2] = bypass;
    // A refused instance connects nothing, and the destructor skips cleanup() for it.
    if (handle == nullptr) return;
    for (unsigned c = 0; c < channels; ++c) {
      d->connect_port(handle, c, in[c].data());
      d->connect_port(handle, channels + c, in_place ? in[c].data() : out[c].data());
    }
    // Controls follow the audio ports: mono has input 0, output 1 and controls 2 to 6; stereo has
    // inputs 0 and 1, outputs 2 and 3 and controls 4 to 8.
    for (uint32_t i = 0; i < 5; ++i) d->connect_port(handle, 2 * channels + i, &controls[i]);
    d->activate(handle);
  }
  ~Host() {
    if (handle) d->cleanup(handle);
  }
  const float *output(unsigned c, bool in_place) const { return in_place ? in[c].data() : out[c].data(); }
  void run(unsigned long frames) { d->run(handle, static_cast<uint32_t>(frames)); }
};

}  // namespace

TEST(Lv2Plugin, RunsAnyBlockLengthWithoutAllocating) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  plugin_test::expect_any_length_runs_without_allocating<Host>(plugin, kMono, kStereo,
                                                              {1, 7, 160, 480, 777, 4096, 8192, 10000, 3, 0});
}

TEST(Lv2Plugin, LatencyPortIsTheDelayOfTheOutput) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  std::vector<std::unique_ptr<Host>> hosts;
  plugin_test::expect_truthful_latency([&] {
    // Bypass is on, so the output can be compared with the delayed input. The unique_ptr keeps
    // each Host at its address when the vector grows, as the returned lambda and the plugin's
    // ports both point into it.
    hosts.push_back(std::make_unique<Host>(plugin.descriptor(kMono), 48000, true, 8192, nullptr, 1.0f));
    Host *host = hosts.back().get();
    return [host](const float *input, float *output, unsigned long n) {
      std::memcpy(host->in[0].data(), input, n * sizeof(float));
      host->d->run(host->handle, static_cast<uint32_t>(n));
      std::memcpy(output, host->in[0].data(), n * sizeof(float));
      return host->controls[3];
    };
  });
}

TEST(Lv2Plugin, StereoAt44100DelaysBothChannelsByItsLatency) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  for (unsigned long block : {441ul, 882ul, 999ul}) {
    Host host(plugin.descriptor(kStereo), 44100, false, 1024, nullptr, 1.0f);
    ASSERT_NE(host.handle, nullptr);
    std::vector<float> right;
    plugin_test::BlockRun r = plugin_test::run_blocks(
        [&](const float *input, float *output, unsigned long n) {
          std::memcpy(host.in[0].data(), input, n * sizeof(float));
          // The right channel is the left one negated: swapped channels would flip the sign, and
          // unequal delays would break the sample-by-sample comparison below.
          for (unsigned long i = 0; i < n; ++i) host.in[1][i] = -input[i];
          host.d->run(host.handle, static_cast<uint32_t>(n));
          std::memcpy(output, host.out[0].data(), n * sizeof(float));
          right.insert(right.end(), host.out[1].begin(), host.out[1].begin() + static_cast<long>(n));
          return host.controls[3];
        },
        {block}, 30);
    const float latency = r.latency.back();
    // Blocks of 441 and 882 are whole multiples of 441 and give 1323, which is 3 * 441. 999 leaves
    // a remainder of 117, which costs a further 441 - 1 samples, 1763 in all.
    EXPECT_EQ(latency, block % 441 == 0 ? 1323.0f : 1323.0f + 440.0f) << block;
    EXPECT_TRUE(plugin_test::delayed_by(r, static_cast<size_t>(latency), 0, r.output.size()));
    for (size_t t = 0; t < right.size(); ++t) ASSERT_EQ(right[t], -r.output[t]) << t;
  }
}

// Before its first block the plugin reports the latency for the block length
// the host announced (nominal, or maximum with fixed blocks), else the one
// that covers any block; the first block decides.
TEST(Lv2Plugin, AnnouncedBlockLengthSetsTheLatencyBeforeTheFirstBlock) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  struct Case {
    const char *key;
    int32_t frames;
    bool fixed;
    // Latency after a run of zero frames, then after a first block of 480 or of 500 frames.
    float before, after_480, after_500;
  };
  // At 48000 the step is 480: 960 is a multiple and gives 1440, while 1024 leaves 64 over and
  // gives 1440 + 479 = 1919. A maximum of 480 counts only with fixed blocks, since otherwise
  // shorter ones may come.
  const Case cases[] = {{LV2_BUF_SIZE__nominalBlockLength, 960, false, 1440, 1440, 1919},
                        {LV2_BUF_SIZE__nominalBlockLength, 1024, false, 1919, 1440, 1919},
                        {LV2_BUF_SIZE__maxBlockLength, 480, true, 1440, 1440, 1919},
                        {LV2_BUF_SIZE__maxBlockLength, 480, false, 1919, 1440, 1919},
                        {nullptr, 0, false, 1919, 1440, 1919}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.key ? k.key : "no options") + " " + std::to_string(k.frames));
    // Both orders are run, so each length is tried as the first block of a new instance and again
    // after a reactivation.
    for (unsigned long first : {480ul, 500ul}) {
      // The minimum-length key only fills the place when the case has none; the host then gets no
      // features at all.
      Features features(k.key ? k.key : LV2_BUF_SIZE__minBlockLength, k.frames);
      LV2_Feature fixed{LV2_BUF_SIZE__fixedBlockLength, nullptr};
      // Without fixed blocks the third entry is null and ends the list early.
      const LV2_Feature *list[] = {features.list[0], features.list[1], k.fixed ? &fixed : nullptr, nullptr};
      Host host(plugin.descriptor(kMono), 48000, false, 512, k.key ? list : nullptr);
      ASSERT_NE(host.handle, nullptr);
      // A run of zero frames refreshes the latency port without counting as the first block: 480
      // frames can still bring 1919 down to 1440 afterwards.
      host.d->run(host.handle, 0);
      EXPECT_EQ(host.controls[3], k.before);
      host.d->run(host.handle, static_cast<uint32_t>(first));
      EXPECT_EQ(host.controls[3], first == 480 ? k.after_480 : k.after_500);
      host.d->activate(host.handle);  // a new stream decides again
      host.d->run(host.handle, static_cast<uint32_t>(first == 480 ? 500 : 480));
      EXPECT_EQ(host.controls[3], first == 480 ? k.after_500 : k.after_480);
    }
  }
}

TEST(Lv2Plugin, RefusedRateFailsInstantiation) {
  Plugin plugin;
  ASSERT_NE(plugin.library, nullptr) << dlerror();
  // LV2 passes the rate as a double, so fractions, negative values and NaN can arrive too. NaN
  // compares false with everything, so a check that only looks for rates too low or too high would
  // let it through.
  for (double rate : {4000.0, 384000.0, 44100.5, -1.0, double(NAN)}) {
    Host host(plugin.descriptor(kStereo), rate, false, 64);
    EXPECT_EQ(host.handle, nullptr) << rate;
  }
}

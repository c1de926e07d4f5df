// The processor through the flat interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "qorv.h"
#include "model_bytes.h"
#include "processor/realtime_processor.h"

using namespace qorv::testing;

namespace {

// Owns a model handle and the buffer it borrows.
struct Model {
  // Null when the model came from a file, as in network_model(), because then no caller memory is
  // borrowed. It is held by pointer so that it can be filled in after the Model exists.
  std::unique_ptr<AlignedBuffer> buffer;
  QorvModel *handle = nullptr;
  // A destructor body runs before the members are destroyed, so the handle is gone before the
  // buffer it borrows is freed. Moving the destroy call after the buffer's release would leave the
  // model pointing at freed memory.
  ~Model() { qorv_model_destroy(handle); }
};

// No network, 48 kHz, 481 bins, spec_shift 2 (hop 480 at 48 kHz).
std::unique_ptr<Model> plain_model(std::optional<float> fixed = std::nullopt) {
  // With no fixed value the model lets callers set the enhancement level; with one, such as 0.8,
  // that value is reported as the level and attempts to change it are refused. ParameterRules
  // exercises both forms.
  FileSpec spec;
  spec.definition = none_definition(fixed);
  auto m = std::make_unique<Model>();
  m->buffer = std::make_unique<AlignedBuffer>(build_file(spec));
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and so cannot be used
  // in a function that returns one. A failed creation is recorded, but the test carries on.
  EXPECT_EQ(qorv_model_create_from_buffer(&m->handle, m->buffer->data(), m->buffer->size()), QorvErrorCode_Success);
  return m;
}

// A model with a network (16 kHz, 49 bins), written by the test run's seed script.
std::unique_ptr<Model> network_model() {
  // Returns null both when the variable is unset and when the file does not load. The tests turn
  // that into a failure with ASSERT_NE, so a run without the model file fails instead of skipping
  // them.
  const char *path = std::getenv("QORV_TEST_MODEL");
  if (path == nullptr) return nullptr;
  auto m = std::make_unique<Model>();
  if (qorv_model_create_from_file(&m->handle, path) != QorvErrorCode_Success) return nullptr;
  return m;
}

// Ties a processor handle to a scope. Tests declare the model first, so that reverse destruction
// order releases the processor before the model. A test that destroys the handle by hand must set
// it to null, since the destructor will still run and destroying null is accepted.
struct Processor {
  QorvProcessor *handle = nullptr;
  explicit Processor(const QorvModel *model) { EXPECT_EQ(qorv_processor_create(&handle, model), QorvErrorCode_Success); }
  ~Processor() { qorv_processor_destroy(handle); }
};

// Reads the delay through a short-lived context, which can be made before the processor is
// initialised. The value depends on rate, block length and frame mode, so ask again after each
// initialisation.
uint64_t output_delay(QorvProcessor *p) {
  QorvProcessorContext *ctx = nullptr;
  EXPECT_EQ(qorv_processor_context_create(&ctx, p), QorvErrorCode_Success);
  uint64_t delay = 0;
  EXPECT_EQ(qorv_processor_context_get_output_delay(ctx, &delay), QorvErrorCode_Success);
  qorv_processor_context_destroy(ctx);
  return delay;
}

// Returns void because the ASSERT macros need it. A failure here leaves only this helper, not the
// calling test, though the test is still marked as failed.
void set(QorvProcessor *p, QorvProcessorParameter parameter, float value) {
  QorvProcessorContext *ctx = nullptr;
  ASSERT_EQ(qorv_processor_context_create(&ctx, p), QorvErrorCode_Success);
  ASSERT_EQ(qorv_processor_context_set_parameter(ctx, parameter, value), QorvErrorCode_Success);
  qorv_processor_context_destroy(ctx);
}

// A pure function of channel and frame, so a test can recompute a past input and compare it bit
// for bit. The channel changes both frequency and offset, which exposes swapped channels: at frame
// 0, channel 0 gives 0 and channel 1 gives 0.001.
float test_signal(uint16_t channel, uint64_t frame) {
  return std::sin(0.01f * static_cast<float>(frame) * static_cast<float>(channel + 1)) + 0.001f * static_cast<float>(channel);
}

}  // namespace

namespace {

// A model whose network counts its calls and scales the spectrum.
class CountingModel final : public qorv::model::ModelInterface {
 public:
  // The counter belongs to the test, because the processor takes ownership of the model and the
  // test keeps no pointer to it. The counter must outlive the processor, so tests declare it
  // first.
  explicit CountingModel(int *calls) : calls_(calls) {}
  std::string_view id() const override { return "counting"; }
  bool process(std::span<float> frame) override {
    ++*calls_;
    // Halving makes the model's work visible in the audio while keeping the values finite.
    for (float &x : frame) x *= 0.5f;
    return true;
  }
  void reset() override {}
  // Rate, bins and shift match plain_model(), so the figures for a 480-frame hop at 48 kHz apply
  // to both.
  uint32_t sample_rate() const override { return 48000; }
  uint32_t num_bins() const override { return 481; }
  uint32_t spec_shift() const override { return 2; }
  std::optional<float> fixed_mix_ratio() const override { return std::nullopt; }
  std::optional<float> smooth_mix_ratio() const override { return std::nullopt; }

 private:
  int *calls_;
};

}  // namespace

// Checks the latency rule first as a plain function of block length n and hop h, then as reported
// by an initialised processor along with the ring size that follows from it.
TEST(Processor, BufferLatencyTable) {
  struct Row {
    uint64_t n, h;
    bool variable;
    uint64_t latency;
  };
  // In the fixed-length rows the latency is h minus the greatest common divisor of n and h. For
  // 256 and 480 the divisor is 32, giving 448; for 100 and 480 it is 20, giving 460; when n is a
  // multiple of h it is 0. The variable row needs a whole hop, 480, because the block lengths are
  // not known in advance.
  const Row rows[] = {{480, 480, false, 0}, {480, 480, true, 480}, {256, 480, false, 448}, {512, 480, false, 448},
                      {100, 480, false, 460}, {960, 480, false, 0}, {128, 160, false, 128}};
  for (const Row &r : rows) {
    EXPECT_EQ(qorv::processor::buffer_latency(r.n, r.h, r.variable), r.latency) << r.n << " " << r.h;
  }
  // The rings a processor builds: latency plus the larger of hop and block.
  struct Ring {
    uint32_t rate;
    uint64_t n;
    bool variable;
    uint64_t latency, capacity;
  };
  // Blocks of 256 need 448 + 480 = 928, where the hop is larger; blocks of 512 need 448 + 512 =
  // 960, where the block is. At 16 kHz the hop shrinks to 160, so blocks of 128 need 128 + 160 =
  // 288. Capacities count frames for one channel, although two channels are initialised.
  const Ring rings[] = {{48000, 480, false, 0, 480}, {48000, 480, true, 480, 960}, {48000, 256, false, 448, 928},
                        {48000, 512, false, 448, 960}, {48000, 100, false, 460, 940}, {48000, 960, false, 0, 960},
                        {16000, 128, false, 128, 288}};
  int calls = 0;
  for (const Ring &r : rings) {
    qorv::processor::RealtimeProcessor p(std::make_unique<CountingModel>(&calls));
    ASSERT_EQ(p.initialize(r.rate, 2, r.n, r.variable), QorvErrorCode_Success);
    EXPECT_EQ(p.buffer_latency(), r.latency) << r.rate << " " << r.n;
    EXPECT_EQ(p.ring_capacity(), r.capacity) << r.rate << " " << r.n;
  }
}

// The delay is (spec_shift + 1) hops plus the buffer latency, both at the processing rate. One
// processor is initialised again for each case, so values left from an earlier configuration would
// show up as a wrong delay.
TEST(Processor, OutputDelay) {
  auto model = plain_model();
  Processor p(model->handle);
  EXPECT_EQ(output_delay(p.handle), 1440u) << "before initialisation: (spec_shift + 1) hops at the model's rate";
  struct Case {
    uint32_t rate;
    uint64_t frames;
    bool variable;
    uint64_t delay;
  };
  // Three hops of 480 make 1440. Blocks of 256 add 448 for 1888, and variable frames add 480 for
  // 1920. At 16000 Hz the hop is 160, giving 480, and at 44100 Hz it is 441, giving 1323.
  const Case cases[] = {{48000, 480, false, 1440}, {48000, 256, false, 1888}, {48000, 480, true, 1920},
                        {16000, 160, false, 480}, {44100, 441, false, 1323}};
  for (const Case &c : cases) {
    ASSERT_EQ(qorv_processor_initialize(p.handle, c.rate, 2, c.frames, c.variable), QorvErrorCode_Success);
    EXPECT_EQ(output_delay(p.handle), c.delay) << c.rate << " " << c.frames << " " << c.variable;
  }
}

// Fixes the order of the checks: null pointers come before the initialisation state, which comes
// before the block's shape. The steps share one processor, so their order matters.
TEST(Processor, ArgumentAndConfigurationChecks) {
  auto model = plain_model();
  Processor p(model->handle);
  float block[960] = {};
  float *planes[17] = {};
  // Every entry points to the same memory. The table has 17 valid pointers, so the refusal of 17
  // channels below is due to the count and not to a null plane.
  for (float *&plane : planes) plane = block;
  QorvProcessor *out = nullptr;
  EXPECT_EQ(qorv_processor_create(&out, nullptr), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_processor_create(nullptr, model->handle), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_processor_initialize(nullptr, 48000, 1, 480, false), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_processor_process_sequential(nullptr, block, 1, 480), QorvErrorCode_NullPointer)
      << "null before not initialised";
  // The processor is not initialised yet, so getting NullPointer here shows that the audio pointer
  // is checked before the state.
  EXPECT_EQ(qorv_processor_process_sequential(p.handle, nullptr, 1, 480), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_processor_process_interleaved(p.handle, block, 1, 480), QorvErrorCode_ModelNotInitialized);
  qorv_processor_destroy(nullptr);

  struct Config {
    uint32_t rate;
    uint16_t channels;
    uint64_t frames;
    QorvErrorCode expected;
  };
  // The limits are tested on both sides: 7999 and 192001 Hz fail, 8000 and 192000 Hz pass. The
  // valid 48000 Hz, one-channel, 480-frame entry must stay last, because the mismatch checks below
  // run against that configuration.
  const Config configs[] = {{7999, 1, 480, 4}, {192001, 1, 480, 4}, {8000, 1, 80, 0}, {192000, 1, 1920, 0},
                            {48000, 0, 480, 4}, {48000, 1, 0, 4}, {48000, 1, 480, 0}};
  for (const Config &c : configs) {
    EXPECT_EQ(qorv_processor_initialize(p.handle, c.rate, c.channels, c.frames, false), c.expected)
        << c.rate << " " << c.channels << " " << c.frames;
  }
  // Wrong length, wrong channel count: block zeroed, 5.
  std::fill(std::begin(block), std::end(block), 1.0f);
  // One frame short of the configured 480. Zeroing must follow the length passed in, so samples 0
  // to 478 are cleared and 479 keeps its 1.0; clearing the configured length would write past the
  // caller's block.
  EXPECT_EQ(qorv_processor_process_sequential(p.handle, block, 1, 479), QorvErrorCode_AudioConfigMismatch);
  EXPECT_EQ(block[478], 0.0f);
  EXPECT_EQ(block[479], 1.0f) << "only the block itself is zeroed";
  std::fill(std::begin(block), std::end(block), 1.0f);
  // Two channels of 480 frames are 960 samples, and the last one is checked to show that zeroing
  // covers the channels passed in, not the single channel configured.
  EXPECT_EQ(qorv_processor_process_sequential(p.handle, block, 2, 480), QorvErrorCode_AudioConfigMismatch);
  EXPECT_EQ(block[959], 0.0f);
  std::fill(std::begin(block), std::end(block), 1.0f);
  EXPECT_EQ(qorv_processor_process_planar(p.handle, planes, 17, 480), QorvErrorCode_AudioConfigUnsupported);
  EXPECT_EQ(block[0], 1.0f) << "more than 16 planar channels: refused before anything is touched";
  // The processor is still initialised after the refused blocks: a bad block costs only that call.
  EXPECT_EQ(qorv_processor_process_planar(p.handle, planes, 1, 480), QorvErrorCode_Success);
  // A failed initialisation leaves the processor uninitialised.
  EXPECT_EQ(qorv_processor_initialize(p.handle, 7000, 1, 480, false), QorvErrorCode_AudioConfigUnsupported);
  EXPECT_EQ(qorv_processor_process_sequential(p.handle, block, 1, 480), QorvErrorCode_ModelNotInitialized);
}

// Bypass has to be a bit-exact delay, with the same latency as enhanced output, at rates that do
// and do not match the model's and with block lengths that do not divide the hop.
TEST(Processor, BypassPassesTheInputThroughDelayedByTheOutputDelay) {
  auto model = network_model();
  ASSERT_NE(model, nullptr) << "QORV_TEST_MODEL must name a model file with a network";
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint64_t frames;
    bool variable;
  };
  const Case cases[] = {{16000, 1, 48, false}, {48000, 2, 100, false}, {44100, 6, 256, false},
                        {16000, 2, 64, true},  {22050, 1, 1000, true}};
  for (const Case &c : cases) {
    Processor p(model->handle);
    ASSERT_EQ(qorv_processor_initialize(p.handle, c.rate, c.channels, c.frames, c.variable), QorvErrorCode_Success);
    set(p.handle, QorvProcessorParameter_Bypass, 1.0f);
    // Read after initialisation, since the delay changes with the configuration.
    const uint64_t delay = output_delay(p.handle);
    uint64_t position = 0;
    std::vector<float> block(c.channels * c.frames);
    for (int call = 0; call < 40; ++call) {
      // Variable mode: lengths vary from 1 to the maximum.
      const uint64_t n = c.variable ? 1 + (static_cast<uint64_t>(call) * 37) % c.frames : c.frames;
      for (uint16_t ch = 0; ch < c.channels; ++ch) {
        // Channels are packed by the length of this call, so channel 1 starts at n and not at
        // c.frames. The check below must use the same stride.
        for (uint64_t f = 0; f < n; ++f) block[ch * n + f] = test_signal(ch, position + f);
      }
      ASSERT_EQ(qorv_processor_process_sequential(p.handle, block.data(), c.channels, n), QorvErrorCode_Success);
      for (uint16_t ch = 0; ch < c.channels; ++ch) {
        for (uint64_t f = 0; f < n; ++f) {
          const uint64_t t = position + f;
          // The comparison with delay comes first because t is unsigned: t - delay would wrap to a
          // huge frame number during the leading silence.
          const float expected = t < delay ? 0.0f : test_signal(ch, t - delay);
          ASSERT_EQ(block[ch * n + f], expected) << c.rate << " Hz, channel " << ch << ", frame " << t;
        }
      }
      // Advances by the frames actually processed, so the signal stays continuous across calls of
      // different length.
      position += n;
    }
  }
}

TEST(Processor, LayoutsGiveTheSameOutput) {
  auto model = network_model();
  ASSERT_NE(model, nullptr);
  const uint16_t C = 3;
  const uint64_t N = 100;
  // One processor per layout, because each carries audio over from call to call; a shared one
  // would mix the three streams.
  Processor a(model->handle), b(model->handle), c(model->handle);
  for (QorvProcessor *p : {a.handle, b.handle, c.handle}) {
    ASSERT_EQ(qorv_processor_initialize(p, 16000, C, N, false), QorvErrorCode_Success);
  }
  uint64_t position = 0;
  bool changed = false;
  for (int call = 0; call < 20; ++call, position += N) {
    std::vector<float> sequential(C * N), interleaved(C * N), p0(N), p1(N), p2(N);
    float *planes[] = {p0.data(), p1.data(), p2.data()};
    for (uint16_t ch = 0; ch < C; ++ch) {
      for (uint64_t f = 0; f < N; ++f) {
        const float x = test_signal(ch, position + f);
        // The same sample goes to ch * N + f in the sequential block and to f * C + ch in the
        // interleaved one. Channel 1, frame 2 is therefore at 102 and at 7.
        sequential[ch * N + f] = interleaved[f * C + ch] = planes[ch][f] = x;
      }
    }
    ASSERT_EQ(qorv_processor_process_sequential(a.handle, sequential.data(), C, N), QorvErrorCode_Success);
    ASSERT_EQ(qorv_processor_process_interleaved(b.handle, interleaved.data(), C, N), QorvErrorCode_Success);
    ASSERT_EQ(qorv_processor_process_planar(c.handle, planes, C, N), QorvErrorCode_Success);
    for (uint16_t ch = 0; ch < C; ++ch) {
      for (uint64_t f = 0; f < N; ++f) {
        ASSERT_EQ(sequential[ch * N + f], interleaved[f * C + ch]);
        ASSERT_EQ(sequential[ch * N + f], planes[ch][f]);
        // Three silent outputs would also agree with each other, so the test needs at least one
        // nonzero sample.
        changed |= sequential[ch * N + f] != 0.0f;
      }
    }
  }
  EXPECT_TRUE(changed);
}

// Without bypass, the channels share one enhanced signal instead of being processed apart.
TEST(Processor, EnhancedOutputIsTheSameMonoSignalInEveryChannel) {
  auto model = network_model();
  ASSERT_NE(model, nullptr);
  Processor p(model->handle);
  ASSERT_EQ(qorv_processor_initialize(p.handle, 16000, 2, 48, false), QorvErrorCode_Success);
  std::vector<float> block(96);
  bool nonzero = false;
  for (int call = 0; call < 30; ++call) {
    for (uint64_t f = 0; f < 48; ++f) {
      block[f] = test_signal(0, call * 48 + f);
      // Channel 1 gets another frequency and the opposite sign, so input merely passed through
      // would differ between the channels.
      block[48 + f] = -test_signal(1, call * 48 + f);
    }
    ASSERT_EQ(qorv_processor_process_sequential(p.handle, block.data(), 2, 48), QorvErrorCode_Success);
    for (uint64_t f = 0; f < 48; ++f) {
      ASSERT_EQ(block[f], block[48 + f]);
      nonzero |= block[f] != 0.0f;
    }
  }
  EXPECT_TRUE(nonzero);
}

// Covers defaults, ranges, what a refused set leaves behind, the life of a context beyond its
// processor, and the locks that come with a fixed level.
TEST(Processor, ParameterRules) {
  auto model = plain_model();
  Processor p(model->handle);
  QorvProcessorContext *ctx = nullptr;
  ASSERT_EQ(qorv_processor_context_create(&ctx, p.handle), QorvErrorCode_Success);
  // A value outside the valid range, so the 1.0 read next must have been written by the call.
  float value = -1.0f;
  EXPECT_EQ(qorv_processor_context_get_parameter(ctx, QorvProcessorParameter_EnhancementLevel, &value), 0u);
  EXPECT_EQ(value, 1.0f);
  struct Set {
    QorvProcessorParameter parameter;
    float value;
    QorvErrorCode expected;
  };
  // Both ends of the voice gain range, 0.1 and 4.0, are accepted and values just outside are
  // refused. NaN needs its own row because it compares false with both limits, so a test for below
  // or above would let it through. Parameter 3 stands for an unknown identifier.
  const Set sets[] = {
      {QorvProcessorParameter_EnhancementLevel, 1.5f, 2}, {QorvProcessorParameter_EnhancementLevel, 1.0001f, 2},
      {QorvProcessorParameter_EnhancementLevel, NAN, 2},  {QorvProcessorParameter_EnhancementLevel, 0.0f, 0},
      {QorvProcessorParameter_VoiceGain, 0.1f, 0},        {QorvProcessorParameter_VoiceGain, 4.0f, 0},
      {QorvProcessorParameter_VoiceGain, 0.09f, 2},       {QorvProcessorParameter_VoiceGain, 4.01f, 2},
      {QorvProcessorParameter_Bypass, 0.25f, 0},          {QorvProcessorParameter_Bypass, -0.1f, 2},
      {3, 0.5f, 2},
  };
  for (const Set &s : sets) {
    EXPECT_EQ(qorv_processor_context_set_parameter(ctx, s.parameter, s.value), s.expected)
        << s.parameter << " " << s.value;
  }
  EXPECT_EQ(qorv_processor_context_get_parameter(ctx, QorvProcessorParameter_Bypass, &value), 0u);
  EXPECT_EQ(value, 1.0f) << "0.25 turns bypass on";
  EXPECT_EQ(qorv_processor_context_get_parameter(ctx, QorvProcessorParameter_VoiceGain, &value), 0u);
  // The refused 0.09 and 4.01 came after 4.0 was stored, so reading 4.0 shows that a refused set
  // leaves the old value in place.
  EXPECT_EQ(value, 4.0f);
  EXPECT_EQ(qorv_processor_context_get_parameter(nullptr, 0, &value), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_processor_context_get_parameter(ctx, 0, nullptr), QorvErrorCode_NullPointer);

  // The context outlives its processor and keeps working without effect.
  qorv_processor_destroy(p.handle);
  // Keeps the Processor destructor from destroying the same handle twice.
  p.handle = nullptr;
  EXPECT_EQ(qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_EnhancementLevel, 0.3f), 0u);
  EXPECT_EQ(qorv_processor_context_get_parameter(ctx, QorvProcessorParameter_EnhancementLevel, &value), 0u);
  EXPECT_EQ(value, 0.3f);
  EXPECT_EQ(qorv_processor_context_reset(ctx), 0u);
  qorv_processor_context_destroy(ctx);
  qorv_processor_context_destroy(nullptr);

  auto fixed = plain_model(0.8f);
  Processor q(fixed->handle);
  ASSERT_EQ(qorv_processor_context_create(&ctx, q.handle), QorvErrorCode_Success);
  EXPECT_EQ(qorv_processor_context_get_parameter(ctx, QorvProcessorParameter_EnhancementLevel, &value), 0u);
  EXPECT_EQ(value, 0.8f);
  EXPECT_EQ(qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_EnhancementLevel, 0.5f), 8u);
  // 7.0 is out of range as well, yet the result is 8 and not 2: the fixed level is checked before
  // the range. Voice gain is locked too, even for a valid value, while bypass can still be set.
  EXPECT_EQ(qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_EnhancementLevel, 7.0f), 8u);
  EXPECT_EQ(qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_VoiceGain, 1.0f), 8u);
  EXPECT_EQ(qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_Bypass, 1.0f), 0u);
  qorv_processor_context_destroy(ctx);
}

// The range of the hold duration depends on the processor's configuration, so the same parameter
// is set before and after initialisation.
TEST(Processor, VoiceActivityParameters) {
  auto model = plain_model();
  Processor p(model->handle);
  QorvVadContext *vad = nullptr;
  ASSERT_EQ(qorv_vad_context_create(&vad, p.handle), QorvErrorCode_Success);
  float value = 0.0f;
  EXPECT_EQ(qorv_vad_context_get_parameter(vad, QorvVadParameter_Sensitivity, &value), 0u);
  EXPECT_EQ(value, 6.0f);
  EXPECT_EQ(qorv_vad_context_set_parameter(vad, QorvVadParameter_SpeechHoldDuration, 0.06f), 2u)
      << "before initialisation the maximum is 0.05 s";
  EXPECT_EQ(qorv_vad_context_set_parameter(vad, QorvVadParameter_SpeechHoldDuration, 0.05f), 0u);
  ASSERT_EQ(qorv_processor_initialize(p.handle, 48000, 1, 480, false), QorvErrorCode_Success);
  // Initialising raises the limit: 1.0 s is now accepted, where 0.06 s was refused before, and 2.0
  // s is still too long.
  EXPECT_EQ(qorv_vad_context_set_parameter(vad, QorvVadParameter_SpeechHoldDuration, 2.0f), 2u);
  EXPECT_EQ(qorv_vad_context_set_parameter(vad, QorvVadParameter_SpeechHoldDuration, 1.0f), 0u);
  const struct {
    QorvVadParameter parameter;
    float value;
    QorvErrorCode expected;
  } sets[] = {{QorvVadParameter_Sensitivity, 0.5f, 2}, {QorvVadParameter_Sensitivity, 15.0f, 0},
              {QorvVadParameter_Sensitivity, NAN, 2},  {QorvVadParameter_MinimumSpeechDuration, 1.0f, 0},
              {QorvVadParameter_MinimumSpeechDuration, 1.5f, 2}, {7, 0.0f, 2}};
  for (const auto &s : sets) EXPECT_EQ(qorv_vad_context_set_parameter(vad, s.parameter, s.value), s.expected);
  // Starts as true so that the false read back must have been written by the call.
  bool speech = true;
  EXPECT_EQ(qorv_vad_context_is_speech_detected(vad, &speech), 0u);
  EXPECT_FALSE(speech);
  EXPECT_EQ(qorv_vad_context_is_speech_detected(vad, nullptr), QorvErrorCode_NullPointer);
  qorv_vad_context_destroy(vad);
  qorv_vad_context_destroy(nullptr);
}

TEST(Processor, RequestedResetDropsBufferedAudio) {
  auto model = plain_model();
  Processor p(model->handle);
  ASSERT_EQ(qorv_processor_initialize(p.handle, 48000, 1, 256, false), QorvErrorCode_Success);
  // Bypass: the output is the input delayed through the rings and the delay line.
  set(p.handle, QorvProcessorParameter_Bypass, 1.0f);
  const uint64_t delay = output_delay(p.handle);
  // Three hops of 480 plus a buffer latency of 448, for blocks of 256. Fixing the number here
  // makes a changed latency fail at this line and not in the sample loop.
  ASSERT_EQ(delay, 1888u);
  std::vector<float> block(256);
  // 20 blocks of 256 are 5120 frames, well over the delay of 1888, so the rings and the delay line
  // are full of 1.0 when the reset is requested.
  for (int call = 0; call < 20; ++call) {
    std::fill(block.begin(), block.end(), 1.0f);
    ASSERT_EQ(qorv_processor_process_sequential(p.handle, block.data(), 1, 256), QorvErrorCode_Success);
  }
  QorvProcessorContext *ctx = nullptr;
  ASSERT_EQ(qorv_processor_context_create(&ctx, p.handle), QorvErrorCode_Success);
  // This only requests the reset through the context. The effect is checked on the next process
  // calls, whose very first block must already be silent.
  ASSERT_EQ(qorv_processor_context_reset(ctx), 0u);
  qorv_processor_context_destroy(ctx);
  // After the reset: zeros for exactly the output delay, then the new input.
  uint64_t position = 0;
  for (int call = 0; call < 12; ++call, position += 256) {
    std::fill(block.begin(), block.end(), 0.5f);
    ASSERT_EQ(qorv_processor_process_sequential(p.handle, block.data(), 1, 256), QorvErrorCode_Success);
    // New input is 0.5 and old input was 1.0, so leftover audio cannot pass for new. The change
    // falls inside call 7: it starts at frame 1792, so samples 0 to 95 are zero and 0.5 begins at
    // 96.
    for (uint64_t f = 0; f < 256; ++f) ASSERT_EQ(block[f], position + f < delay ? 0.0f : 0.5f) << position + f;
  }
}


// Drives the processor class directly to count model calls. Blocks of 480 equal the hop, so one
// active call runs the model once and the counter can be compared exactly.
TEST(Processor, ActiveAndInactiveCalls) {
  int calls = 0;
  qorv::processor::RealtimeProcessor p(std::make_unique<CountingModel>(&calls));
  ASSERT_EQ(p.initialize(48000, 1, 480, true), QorvErrorCode_Success);
  std::vector<float> block(481, 0.25f);  // room for the over-long block below
  // Captures block by reference and describes its first n frames as a single channel. The plane
  // table is null because the sequential layout uses the data pointer.
  const auto view = [&](uint64_t n) {
    return qorv::processor::BlockView{qorv::processor::BlockView::Layout::Sequential, block.data(), nullptr, 1, n};
  };
  p.parameters().bypass.store(true);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(p.process(view(480)), QorvErrorCode_Success);
  EXPECT_EQ(calls, 0) << "bypass without voice activity: the model never runs";
  p.vad_state().enabled.store(true);  // what creating a VAD context does
  ASSERT_EQ(p.process(view(480)), QorvErrorCode_Success);
  EXPECT_EQ(calls, 1) << "with voice activity enabled every call is active, bypass or not";
  p.vad_state().enabled.store(false);
  p.parameters().bypass.store(false);
  ASSERT_EQ(p.process(view(480)), QorvErrorCode_Success);
  // With bypass off the call is active without voice activity, so either condition is enough to
  // run the model.
  EXPECT_EQ(calls, 2);
  // Variable frames: every length from 0 to the maximum.
  for (uint64_t n = 0; n <= 480; ++n) ASSERT_EQ(p.process(view(n)), QorvErrorCode_Success) << n;
  // The refused block is zeroed over its own length, 481, which is why the vector holds one sample
  // more than the configured maximum.
  EXPECT_EQ(p.process(view(481)), QorvErrorCode_AudioConfigMismatch);
}

// NaN and infinity spread through filters and running averages, so one bad block could spoil the
// output for good. After a reset, ordinary audio must come out again.
TEST(Processor, NonFiniteAudioDoesNotBreakLaterBlocks) {
  auto model = network_model();
  ASSERT_NE(model, nullptr);
  Processor p(model->handle);
  ASSERT_EQ(qorv_processor_initialize(p.handle, 16000, 2, 48, false), QorvErrorCode_Success);
  std::vector<float> block(96);
  for (int call = 0; call < 5; ++call) {
    // The pattern repeats every 3 samples and 48 is a multiple of 3, so both channels carry the
    // same kind of value at the same frame, and no sample is finite.
    for (uint64_t i = 0; i < 96; ++i) block[i] = i % 3 == 0 ? NAN : (i % 3 == 1 ? INFINITY : -INFINITY);
    ASSERT_EQ(qorv_processor_process_sequential(p.handle, block.data(), 2, 48), QorvErrorCode_Success);
  }
  QorvProcessorContext *ctx = nullptr;
  ASSERT_EQ(qorv_processor_context_create(&ctx, p.handle), QorvErrorCode_Success);
  ASSERT_EQ(qorv_processor_context_reset(ctx), 0u);
  qorv_processor_context_destroy(ctx);
  // After the reset, normal audio comes out finite and not silent.
  bool audible = false;
  for (int call = 0; call < 40; ++call) {
    for (uint64_t i = 0; i < 96; ++i) block[i] = test_signal(static_cast<uint16_t>(i / 48), call * 48 + i % 48);
    ASSERT_EQ(qorv_processor_process_sequential(p.handle, block.data(), 2, 48), QorvErrorCode_Success);
    for (float x : block) ASSERT_TRUE(std::isfinite(x)) << "call " << call;
    // A threshold rather than a nonzero test, so that tiny residues do not count as sound. Finite
    // silence alone would pass the check above.
    for (float x : block) audible |= std::fabs(x) > 1e-3f;
  }
  EXPECT_TRUE(audible);
}

// Oversized requests must come back as an error code through the flat interface, with the
// arithmetic guarded against wrapping. Fixed and variable modes are held to the same limits.
TEST(Processor, ConfigurationsBeyondTheBoundsAreRefused) {
  auto model = plain_model();
  Processor p(model->handle);
  struct Config {
    uint32_t rate;
    uint16_t channels;
    uint64_t frames;
    QorvErrorCode expected;
  };
  // A block may last at most 60 s at its own rate: 2880000 frames at 48 kHz, 480000 at 8 kHz,
  // 11520000 at 192 kHz. The total is limited as well: 12 channels of 11520000 are 138240000
  // samples, under 2^28 = 268435456 once but over it when held twice.
  const Config configs[] = {
      {48000, 2, uint64_t{1} << 34, 4},    // used to escape as std::bad_alloc
      {48000, 2, UINT64_MAX, 4},           // used to wrap the ring capacity and assert
      {48000, 2, 1000000000, 4},           {48000, 2, 4000000000, 4},
      {48000, 2, UINT32_MAX, 4},           {48000, 1, 2880001, 4},  // a minute and one frame
      {48000, 1, 2880000, 0},              {8000, 1, 480000, 0},
      {192000, 2, 11520000, 0},            {192000, 12, 11520000, 4},  // 2^28 samples of buffers exceeded
      {192000, 65535, 1920, 4},            {48000, 1024, 4800, 0}};
  for (const Config &c : configs) {
    EXPECT_EQ(qorv_processor_initialize(p.handle, c.rate, c.channels, c.frames, false), c.expected)
        << c.rate << " " << c.channels << " " << c.frames;
    EXPECT_EQ(qorv_processor_initialize(p.handle, c.rate, c.channels, c.frames, true), c.expected)
        << c.rate << " " << c.channels << " " << c.frames << " variable";
  }
  // Model files whose bins or network delay would make the transform or the
  // delay line too large: refused before anything is allocated.
  struct Shape {
    uint32_t model_rate, bins, spec_shift;
  };
  // The model loads in both cases; the refusal comes from initialising the processor. A spec_shift
  // of UINT32_MAX is the hard case for (spec_shift + 1) hops, because adding one in 32 bits wraps
  // to 0 and would look like no delay at all.
  for (const Shape &shape : {Shape{8000, (1u << 27) + 1, 0}, Shape{48000, 481, UINT32_MAX}}) {
    FileSpec spec;
    // After three leading zeros the definition holds rate, bins and shift in that order. It is
    // written by hand because none_definition() takes only the fixed level.
    spec.definition.varint(0).varint(0).varint(0).varint(shape.model_rate).varint(shape.bins).varint(shape.spec_shift);
    spec.definition.varint(0);  // no network
    AlignedBuffer buffer(build_file(spec));
    QorvModel *odd = nullptr;
    ASSERT_EQ(qorv_model_create_from_buffer(&odd, buffer.data(), buffer.size()), QorvErrorCode_Success);
    Processor q(odd);
    EXPECT_EQ(qorv_processor_initialize(q.handle, 48000, 1, 480, false), QorvErrorCode_AudioConfigUnsupported)
        << shape.bins << " bins, spec_shift " << shape.spec_shift;
    qorv_model_destroy(odd);
  }
  // A refused configuration leaves the processor uninitialised.
  float block[480] = {};
  ASSERT_EQ(qorv_processor_initialize(p.handle, 48000, 1, 480, false), QorvErrorCode_Success);
  // Follows a successful initialisation on purpose: the earlier configuration must not stay in
  // force once a later one is refused.
  ASSERT_EQ(qorv_processor_initialize(p.handle, 48000, 1, UINT64_MAX, false), QorvErrorCode_AudioConfigUnsupported);
  EXPECT_EQ(qorv_processor_process_sequential(p.handle, block, 1, 480), QorvErrorCode_ModelNotInitialized);
}

// A null plane may sit anywhere in the table, so the whole table has to be checked before the
// first sample is read or written.
TEST(Processor, PlanarTableWithANullChannelTouchesNothing) {
  auto model = plain_model();
  Processor p(model->handle);
  ASSERT_EQ(qorv_processor_initialize(p.handle, 48000, 3, 480, false), QorvErrorCode_Success);
  set(p.handle, QorvProcessorParameter_Bypass, 1.0f);
  std::vector<float> a(480, 0.5f), c(480, 0.25f);
  for (int null_channel = 0; null_channel < 3; ++null_channel) {
    // Channels 0 and 1 share a buffer, and c carries a different value. With the null in the last
    // position, a check made channel by channel would already have changed a.
    float *planes[3] = {a.data(), a.data(), c.data()};
    planes[null_channel] = nullptr;
    EXPECT_EQ(qorv_processor_process_planar(p.handle, planes, 3, 480), QorvErrorCode_NullPointer) << null_channel;
    for (float x : a) ASSERT_EQ(x, 0.5f) << null_channel;
    for (float x : c) ASSERT_EQ(x, 0.25f) << null_channel;
  }
  // Nothing reached the rings either: the first block out is still the
  // start of the delay's silence.
  float *planes[3] = {a.data(), a.data(), c.data()};
  // The delay is 1440 frames, exactly the three refused blocks of 480. Had they entered the rings,
  // this block would bring out their 0.25 instead of silence.
  ASSERT_EQ(qorv_processor_process_planar(p.handle, planes, 3, 480), QorvErrorCode_Success);
  for (float x : c) ASSERT_EQ(x, 0.0f);
}

namespace {

// Samples a host may hand over that are not audio.
struct BadSample {
  const char *name;
  float value;
};
// The finite entries matter as much as the others: 65537 lies just past the accepted limit of
// 65536, and 1e19 and -3e38 are still valid floats that an isfinite test would let through.
const BadSample kBadSamples[] = {{"NaN", NAN},      {"+Inf", INFINITY}, {"-Inf", -INFINITY},
                                 {"1e19", 1e19f},   {"-3e38", -3e38f},  {"65537", 65537.0f}};

// Processes `calls` stereo blocks of the test signal with `value` at a few
// frames of one call (on one or both channels), or zeros there when value
// is 0; returns the whole output.
std::vector<float> run_with(QorvProcessor *p, float value, bool bypass) {
  constexpr uint64_t kFrames = 48;
  // Initialising on every run starts from fresh state, so outputs from the same processor can be
  // compared sample by sample.
  EXPECT_EQ(qorv_processor_initialize(p, 16000, 2, kFrames, false), QorvErrorCode_Success);
  set(p, QorvProcessorParameter_Bypass, bypass ? 1.0f : 0.0f);
  std::vector<float> out;
  std::vector<float> block(2 * kFrames);
  for (uint64_t call = 0; call < 60; ++call) {
    for (uint64_t i = 0; i < 2 * kFrames; ++i) block[i] = 0.3f * test_signal(static_cast<uint16_t>(i / kFrames), call * kFrames + i % kFrames);
    // Call 20 of 60 puts the bad samples into a running stream and leaves 39 calls for any
    // after-effect to reach the output.
    if (call == 20) {
      for (uint64_t f : {0u, 7u, 30u}) block[f] = value;          // channel 0
      // Frame 30 is bad in both channels, while frames 0 and 7 are bad in channel 0 only, so
      // replacing a sample is tested with and without a good partner in the other channel.
      block[kFrames + 30] = value;                                // channel 1
    }
    EXPECT_EQ(qorv_processor_process_sequential(p, block.data(), 2, kFrames), QorvErrorCode_Success);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

}  // namespace

// The reference run has zeros where the bad samples go. Matching it means that only those samples
// are replaced, not the whole block, and that no later output is disturbed.
TEST(Processor, SamplesThatAreNotAudioCountAsSilence) {
  auto model = network_model();
  ASSERT_NE(model, nullptr);
  for (bool bypass : {false, true}) {
    Processor p(model->handle);
    const std::vector<float> zeros = run_with(p.handle, 0.0f, bypass);
    for (const BadSample &bad : kBadSamples) {
      const std::vector<float> out = run_with(p.handle, bad.value, bypass);
      ASSERT_EQ(out.size(), zeros.size());
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << bad.name << (bypass ? " bypassed" : "") << ", sample " << i;
        ASSERT_NEAR(out[i], zeros[i], 1e-6f) << bad.name << (bypass ? " bypassed" : "") << ", sample " << i;
      }
    }
  }
  // The bound itself is still audio.
  Processor p(model->handle);
  const std::vector<float> zeros = run_with(p.handle, 0.0f, true);
  // Bypass is used because it returns the input unchanged apart from the delay, so an accepted
  // 65536 must show up as a difference from the zero run.
  const std::vector<float> loud = run_with(p.handle, 65536.0f, true);
  EXPECT_NE(loud, zeros);
}

namespace {

// A model whose network fails on the hops given and halves the others.
class FailingModel final : public qorv::model::ModelInterface {
 public:
  explicit FailingModel(std::vector<int> failing) : failing_(std::move(failing)) {}
  std::string_view id() const override { return "failing"; }
  bool process(std::span<float> frame) override {
    // The index advances on failing hops too, so the list names hops by position in the stream,
    // starting from 0.
    const int hop = hop_++;
    if (std::find(failing_.begin(), failing_.end(), hop) != failing_.end()) return false;
    for (float &x : frame) x *= 0.5f;
    return true;
  }
  void reset() override { hop_ = 0; }
  uint32_t sample_rate() const override { return 48000; }
  uint32_t num_bins() const override { return 481; }
  // With no shift the network adds a single hop, so fixed blocks of 480 give an output delay of
  // 480 frames and no buffer latency.
  uint32_t spec_shift() const override { return 0; }
  std::optional<float> fixed_mix_ratio() const override { return std::nullopt; }
  std::optional<float> smooth_mix_ratio() const override { return std::nullopt; }

 private:
  std::vector<int> failing_;
  int hop_ = 0;
};

}  // namespace

// A failing network must not fail the call: process() still returns Success, the hop falls back to
// delayed input, and the counter is the only report.
TEST(Processor, FailedHopsAreCountedUntilTheNextInitialisation) {
  qorv::processor::RealtimeProcessor p(std::make_unique<FailingModel>(std::vector<int>{3, 4, 9}));
  ASSERT_EQ(p.initialize(48000, 2, 480, false), QorvErrorCode_Success);
  std::vector<float> block(960);
  const auto view = [&] {
    return qorv::processor::BlockView{qorv::processor::BlockView::Layout::Sequential, block.data(), nullptr, 2, 480};
  };
  const uint64_t delay = p.output_delay();
  for (int hop = 0; hop < 12; ++hop) {
    for (uint64_t i = 0; i < 960; ++i) block[i] = test_signal(static_cast<uint16_t>(i / 480), hop * 480 + i % 480);
    ASSERT_EQ(p.process(view()), QorvErrorCode_Success);
    // Read after the hop has run, so hop 3 already counts: 0 up to hop 2, 1 at hop 3, 2 from hop 4
    // to 8, and 3 from hop 9.
    EXPECT_EQ(p.failed_hops(), hop < 3 ? 0u : hop < 4 ? 1u : hop < 9 ? 2u : 3u) << hop;
    // A failed hop leaves the processor (in the same call: blocks of one
    // hop) as the delayed input of each channel, as in bypass; the others
    // as the halved spectrum's mono mix, the same in both channels.
    const bool failed = hop == 3 || hop == 4 || hop == 9;
    // At hop 0 the expression for t would wrap below zero, since the delay is one hop. The check
    // starts at hop 2; at hop 3 it compares with input frames 960 to 1439.
    for (uint64_t i = 0; i < 480 && hop > 1; ++i) {
      const uint64_t t = static_cast<uint64_t>(hop) * 480 + i - delay;
      if (failed) {
        ASSERT_EQ(block[i], test_signal(0, t)) << hop << " " << i;
        ASSERT_EQ(block[480 + i], test_signal(1, t)) << hop << " " << i;
      } else {
        ASSERT_EQ(block[i], block[480 + i]) << hop << " " << i;
      }
    }
  }
  ASSERT_EQ(p.initialize(48000, 1, 480, false), QorvErrorCode_Success);
  EXPECT_EQ(p.failed_hops(), 0u);

  auto model = plain_model();
  Processor q(model->handle);
  // An arbitrary start value: it must survive the two calls with a null argument and then be
  // overwritten with 0.
  uint64_t count = 99;
  EXPECT_EQ(qorv_processor_get_failed_hops(nullptr, &count), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_processor_get_failed_hops(q.handle, nullptr), QorvErrorCode_NullPointer);
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(qorv_processor_get_failed_hops(q.handle, &count), QorvErrorCode_Success);
  EXPECT_EQ(count, 0u);
}

// Runs a control thread against the audio loop. During the overlap only the return code of
// process() is checked, because the order of the two threads is not fixed; exact values are
// checked after the join.
TEST(ProcessorConcurrency, ParametersSetFromAnotherThreadLandAtTheNextCall) {
  auto model = network_model();
  ASSERT_NE(model, nullptr);
  Processor p(model->handle);
  ASSERT_EQ(qorv_processor_initialize(p.handle, 16000, 1, 48, false), QorvErrorCode_Success);
  QorvProcessorContext *ctx = nullptr;
  QorvVadContext *vad = nullptr;
  ASSERT_EQ(qorv_processor_context_create(&ctx, p.handle), QorvErrorCode_Success);
  ASSERT_EQ(qorv_vad_context_create(&vad, p.handle), QorvErrorCode_Success);
  std::atomic<bool> stop{false};
  std::thread control([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The values stay within the accepted ranges: levels from 0.0 to 0.9, bypass 0 or 1,
      // sensitivity from 1 to 14.
      qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_EnhancementLevel, static_cast<float>(i % 10) / 10.0f);
      qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_Bypass, static_cast<float>(i % 2));
      qorv_vad_context_set_parameter(vad, QorvVadParameter_Sensitivity, 1.0f + static_cast<float>(i % 14));
      bool speech = false;
      qorv_vad_context_is_speech_detected(vad, &speech);
      uint64_t delay = 0;
      qorv_processor_context_get_output_delay(ctx, &delay);
      // Resets are requested less often than the other changes, starting with the first pass, so
      // that audio also flows between them.
      if (i % 50 == 0) qorv_processor_context_reset(ctx);
    }
  });
  std::vector<float> block(48);
  for (int call = 0; call < 300; ++call) {
    for (uint64_t f = 0; f < 48; ++f) block[f] = test_signal(0, call * 48 + f);
    ASSERT_EQ(qorv_processor_process_sequential(p.handle, block.data(), 1, 48), QorvErrorCode_Success);
  }
  stop = true;
  // The join must come before the contexts are destroyed, because the thread uses both, and before
  // the check below, because the thread would otherwise overwrite bypass.
  control.join();
  // A value set between calls is the one the next call uses.
  ASSERT_EQ(qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_Bypass, 1.0f), 0u);
  float value = 0.0f;
  ASSERT_EQ(qorv_processor_context_get_parameter(ctx, QorvProcessorParameter_Bypass, &value), 0u);
  EXPECT_EQ(value, 1.0f);
  qorv_vad_context_destroy(vad);
  qorv_processor_context_destroy(ctx);
}

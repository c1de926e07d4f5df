// The model runner inside one process: nothing allocated per frame, runners of
// one model independent of how their calls interleave, and reset.
//
// This program counts heap allocations by interposing malloc and friends, so
// it is built without sanitizers (which interpose them too).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "loaded_model_file.h"
#include "qorv.h"
#include "dsp/resampling_stft.h"
#include "model/group_runner.h"
#include "model/model_file.h"
#include "model/runner.h"
#include "tensor/ops/kernel.h"

#include "allocation_counter.h"

namespace {

using qorv::model::ModelRunner;
using qorv::model::deserialization::Model;

using ModelFile = qorv::testing::LoadedModelFile;

// A model file beside the one QORV_TEST_MODEL names (the fuzzing seeds).
std::unique_ptr<ModelFile> load_test_model(const char *name = "network.qorv") {
  const char *test_model = std::getenv("QORV_TEST_MODEL");
  if (test_model == nullptr) return nullptr;
  return qorv::testing::load_model_file(std::filesystem::path(test_model).replace_filename(name));
}

// Turns the variant result into a pointer that is null on failure, for the tests to assert on. The
// model goes in by reference, and the fixture holds it until the test is over.
std::unique_ptr<ModelRunner> make_runner(const Model &model) {
  auto created = ModelRunner::create(model);
  if (!std::holds_alternative<std::unique_ptr<ModelRunner>>(created)) return nullptr;
  return std::move(std::get<std::unique_ptr<ModelRunner>>(created));
}

// Repeatable noise: one wrapping 32-bit sequence runs on through all the frames, so they differ
// from each other, and the same seed gives the same set.
std::vector<std::vector<float>> frames(uint32_t bins, int count, uint32_t seed) {
  std::vector<std::vector<float>> out(count, std::vector<float>(2 * bins));
  for (auto &frame : out) {
    for (float &x : frame) {
      seed = seed * 1664525u + 1013904223u;
      // Read as signed, the word reaches at most 2^31 in magnitude, so samples stay within about
      // ±0.988.
      x = static_cast<float>(static_cast<int32_t>(seed)) * 4.6e-10f;
    }
  }
  return out;
}

TEST(StftAllocations, NothingIsAllocatedPerHopAtAnyRate) {
  // 44.1 and 22.05 kHz need transform lengths with factors above 5.
  for (uint32_t rate : {44100u, 22050u, 48000u, 16000u}) {
    // Creation and the buffers come before the counted window, because they may allocate.
    auto stft = qorv::dsp::ResamplingStft::create(rate, 48000, 481);
    ASSERT_NE(stft, nullptr);
    std::vector<float> hop(stft->hop_len(), 0.25f), out(stft->hop_len());
    std::vector<std::complex<float>> frame(481);
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 10; ++i) {
      stft->forward(hop, frame);
      stft->inverse(frame, out);
    }
    // Counting stops before the expectation, so that allocations made by the test framework are
    // not charged to the transform.
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u) << rate;
  }
}

// Each test runs on a seed network and on the same network with its matrix
// weights rounded to half-precision values, which runs from half-precision
// copies where the processor converts them.
class RunnerTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    file_ = load_test_model(GetParam());
    ASSERT_NE(file_, nullptr) << "QORV_TEST_MODEL must name a model file with a network beside " << GetParam();
    ASSERT_NE(file_->model.dfn, nullptr);
  }
  std::unique_ptr<ModelFile> file_;
};

INSTANTIATE_TEST_SUITE_P(Seeds, RunnerTest, ::testing::Values("network.qorv", "network-half.qorv"));

TEST_P(RunnerTest, NothingIsAllocatedPerFrame) {
  auto runner = make_runner(file_->model);
  ASSERT_NE(runner, nullptr);
  auto input = frames(file_->model.num_bins, 50, 1);
  runner->process(input[0]);  // the first frame creates the recurrent states (in the arena)
  g_allocations = 0;
  g_counting = true;
  for (size_t i = 1; i < input.size(); ++i) runner->process(input[i]);
  runner->reset();
  runner->process(input[0]);
  g_counting = false;
  EXPECT_EQ(runner->last_failure(), nullptr);
  EXPECT_EQ(g_allocations.load(), 0u);
  // Between calls the stack and heap arenas are empty again: only the
  // recurrent states stay, in the state arena.
  EXPECT_EQ(runner->arenas().stack().used(), 0u);
  EXPECT_EQ(runner->arenas().stack().count(), 0u);
  EXPECT_EQ(runner->arenas().heap().used(), 0u);
  EXPECT_GT(runner->arenas().state().used(), 0u);
  // The counter itself works: an allocation in the window is seen.
  g_counting = true;
  void *probe = std::malloc(16);
  g_counting = false;
  std::free(probe);
  EXPECT_EQ(g_allocations.load(), 1u);
}

TEST_P(RunnerTest, RunnersOfOneModelAreIndependentAndResetRepeats) {
  auto a = make_runner(file_->model), b = make_runner(file_->model);
  ASSERT_TRUE(a && b);
  auto input = frames(file_->model.num_bins, 30, 7);
  std::vector<std::vector<float>> out_a, out_b;
  // a runs all frames first; b interleaves with a second pass of a after reset.
  for (auto frame : input) {
    a->process(frame);
    out_a.push_back(frame);
  }
  a->reset();
  for (size_t i = 0; i < input.size(); ++i) {
    auto fa = input[i], fb = input[i];
    b->process(fb);
    a->process(fa);
    EXPECT_EQ(fb, out_a[i]) << "frame " << i << " of the second runner";
    EXPECT_EQ(fa, out_a[i]) << "frame " << i << " after reset";
  }
  EXPECT_NE(out_a[0], input[0]) << "the network changed the frame";
}

// A group's passes allocate nothing, whichever slots take part, and leave
// its stack and heap arenas empty between passes.
TEST_P(RunnerTest, NothingIsAllocatedPerGroupPass) {
  constexpr uint32_t kCapacity = 7;
  auto created = qorv::model::GroupRunner::create(file_->model, kCapacity);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<qorv::model::GroupRunner>>(created));
  auto &group = *std::get<std::unique_ptr<qorv::model::GroupRunner>>(created);
  auto input = frames(file_->model.num_bins, kCapacity, 3);
  std::vector<float *> pointers;
  for (auto &frame : input) pointers.push_back(frame.data());
  const uint32_t slots[kCapacity] = {6, 0, 3, 1, 5, 2, 4};
  bool enhanced[kCapacity] = {};
  g_allocations = 0;
  g_counting = true;
  for (uint32_t pass = 0; pass < 3 * kCapacity; ++pass) {
    const uint32_t count = 1 + pass % kCapacity;
    group.process(slots + (kCapacity - count), pointers.data(), count, enhanced);
    if (pass == kCapacity) group.reset(3);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0u);
  EXPECT_EQ(group.failure(), nullptr);
  EXPECT_EQ(group.arenas()->stack().used(), 0u);
  EXPECT_EQ(group.arenas()->heap().used(), 0u);
  // The measured workspace holds a pass over every slot.
  group.process(slots, pointers.data(), kCapacity, enhanced);
  for (bool e : enhanced) EXPECT_TRUE(e);
}

// Half-precision copies are made exactly where every value of a matrix is a
// half-precision number, and the products read from them give the output the
// single-precision weights give.
TEST(HalfWeights, CopiesAreMadeForHalfValuesAndComputeTheSameFrames) {
  struct Restore {
    bool half = qorv::tensor::half_weights();
    ~Restore() { qorv::tensor::set_half_weights(half); }
  } restore;
  if (!restore.half) GTEST_SKIP() << "no half-precision conversions on this processor or build";
  auto plain = load_test_model("network.qorv");
  auto half = load_test_model("network-half.qorv");
  qorv::tensor::set_half_weights(false);
  auto single = load_test_model("network-half.qorv");
  ASSERT_TRUE(plain && half && single);
  EXPECT_EQ(plain->model.dfn->half_weights, nullptr) << "random single-precision weights are not halves";
  EXPECT_NE(half->model.dfn->half_weights, nullptr);
  EXPECT_EQ(single->model.dfn->half_weights, nullptr) << "copies were turned off";
  const auto &gru = half->model.dfn->encoder.enc_gru.layers[0];
  ASSERT_TRUE(gru.has_value());
  EXPECT_NE(gru->half_weight_ih, nullptr);
  EXPECT_NE(gru->half_weight_hh, nullptr);
  ASSERT_TRUE(half->model.dfn->df_decoder.coef_out.linears[0].has_value());
  EXPECT_NE(half->model.dfn->df_decoder.coef_out.linears[0]->half_weight, nullptr);

  auto a = make_runner(half->model), b = make_runner(single->model);
  ASSERT_TRUE(a && b);
  auto input = frames(half->model.num_bins, 30, 11);
  for (auto &frame : input) {
    auto copy = frame;
    a->process(frame);
    b->process(copy);
    for (size_t i = 0; i < frame.size(); ++i) {
      ASSERT_NEAR(frame[i], copy[i], 1e-6f * (1.0f + std::fabs(copy[i]))) << "value " << i;
    }
  }
  EXPECT_EQ(a->last_failure(), nullptr);
}

// A failure names the layer it arose in by the path of the layer's record, in
// the build and in a frame; a failure of the network as a whole names none.
TEST(RunnerFailures, NameTheLayerTheyAroseIn) {
  using qorv::tensor::DfnModel;
  struct Case {
    const char *what;
    void (*change)(DfnModel &);
    const char *layer;
    const char *text;
  };
  const Case builds[] = {
      {"grouped linear without a group", [](DfnModel &m) { m.df_decoder.coef_out.linears[0].reset(); },
       "df_decoder.coef_out.linears[0]", "Item should exist"},
      {"up-sampling block without its pointwise stage", [](DfnModel &m) { m.erb_decoder.up1.pointwise.reset(); },
       "erb_decoder.up1",
       "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided"},
      {"recurrent block without its layer", [](DfnModel &m) { m.encoder.enc_gru.layers[0].reset(); },
       "encoder.enc_gru.layers[0]", "GruParams missing layer parameters"},
      {"recurrent layer without a bias", [](DfnModel &m) { m.df_decoder.coef_gru.layers[0]->bias_hh = {}; },
       "df_decoder.coef_gru.layers[0]",
       "GRU layer was configured with bias but no hidden-hidden bias was provided"},
      {"recurrent block without its projection", [](DfnModel &m) { m.erb_decoder.dec_gru.linear_out.reset(); },
       "erb_decoder.dec_gru.linear_out", "No weights provided for output GroupedLinear layer"},
      {"a setting of the whole network", [](DfnModel &m) { m.upsample = qorv::tensor::UpsampleConv::Transposed; },
       "", "not implemented: Transposed upsampling convolution not supported yet"},
  };
  for (const Case &c : builds) {
    auto file = load_test_model();
    ASSERT_NE(file, nullptr);
    // The test owns the freshly decoded record; only the runner sees it const.
    c.change(const_cast<DfnModel &>(*file->model.dfn));
    auto created = ModelRunner::create(file->model);
    const auto *failure = std::get_if<qorv::Failure>(&created);
    ASSERT_NE(failure, nullptr) << c.what;
    EXPECT_STREQ(failure->layer.c_str(), c.layer) << c.what;
    EXPECT_STREQ(failure->text, c.text) << c.what;
  }

  auto file = load_test_model();
  ASSERT_NE(file, nullptr);
  const_cast<DfnModel &>(*file->model.dfn).df_output_activation = qorv::tensor::Activation::Sigmoid;
  auto runner = make_runner(file->model);
  ASSERT_NE(runner, nullptr);
  auto input = frames(file->model.num_bins, 1, 3);
  EXPECT_FALSE(runner->process(input[0]));
  ASSERT_NE(runner->failure(), nullptr);
  EXPECT_STREQ(runner->failure()->layer.c_str(), "df_decoder");
  EXPECT_STREQ(runner->failure()->text, "Unsupported activation Sigmoid in DfDecoder");
  // The processor's runner refuses such a network, and says where it failed.
  auto refused = ModelRunner::create_for_processor(file->model);
  const auto *failure = std::get_if<qorv::Failure>(&refused);
  ASSERT_NE(failure, nullptr);
  EXPECT_STREQ(failure->layer.c_str(), "df_decoder");
  EXPECT_STREQ(failure->text, "the network cannot run: Unsupported activation Sigmoid in DfDecoder");

  // A workspace without room for recurrent state fails in the first block
  // that keeps some.
  auto seed = load_test_model();
  ASSERT_NE(seed, nullptr);
  auto created = ModelRunner::create(seed->model, qorv::model::ArenaSizes{0, uint64_t{1} << 20, uint64_t{1} << 20});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ModelRunner>>(created));
  auto &starved = *std::get<std::unique_ptr<ModelRunner>>(created);
  auto frame = input[0];
  EXPECT_FALSE(starved.process(frame));
  ASSERT_NE(starved.failure(), nullptr);
  EXPECT_STREQ(starved.failure()->layer.c_str(), "encoder.enc_gru");
  EXPECT_EQ(frame, input[0]) << "a failed frame stays as it came";
}

}  // namespace

// An audio configuration of the allocation tests.
struct Config {
  uint32_t rate;
  uint16_t channels;
  uint64_t frames;
  bool variable;
};

TEST(ProcessorAllocations, ProcessingCallsAllocateNothing) {
  const char *path = std::getenv("QORV_TEST_MODEL");
  ASSERT_NE(path, nullptr);
  QorvModel *model = nullptr;
  ASSERT_EQ(qorv_model_create_from_file(&model, path), QorvErrorCode_Success);
  for (const Config &c : {Config{16000, 1, 48, false}, Config{44100, 2, 512, false}, Config{48000, 2, 100, true}}) {
    QorvProcessor *processor = nullptr;
    QorvVadContext *vad = nullptr;
    QorvProcessorContext *ctx = nullptr;
    ASSERT_EQ(qorv_processor_create(&processor, model), QorvErrorCode_Success);
    ASSERT_EQ(qorv_processor_initialize(processor, c.rate, c.channels, c.frames, c.variable), QorvErrorCode_Success);
    ASSERT_EQ(qorv_vad_context_create(&vad, processor), QorvErrorCode_Success);
    ASSERT_EQ(qorv_processor_context_create(&ctx, processor), QorvErrorCode_Success);
    std::vector<float> block(c.channels * c.frames, 0.1f);
    ASSERT_EQ(qorv_processor_process_sequential(processor, block.data(), c.channels, c.frames), QorvErrorCode_Success);
    g_allocations = 0;
    g_counting = true;
    for (int call = 0; call < 30; ++call) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(0.05f * static_cast<float>(call * 100 + i));
      const uint64_t n = c.variable ? 1 + static_cast<uint64_t>(call * 13) % c.frames : c.frames;
      qorv_processor_process_sequential(processor, block.data(), c.channels, n);
      if (call == 15) qorv_processor_context_reset(ctx);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u) << c.rate;
    qorv_processor_context_destroy(ctx);
    qorv_vad_context_destroy(vad);
    qorv_processor_destroy(processor);
  }
  qorv_model_destroy(model);
}

TEST(StreamGroupAllocations, GroupProcessingCallsAllocateNothing) {
  const char *path = std::getenv("QORV_TEST_MODEL");
  ASSERT_NE(path, nullptr);
  QorvModel *model = nullptr;
  ASSERT_EQ(qorv_model_create_from_file(&model, path), QorvErrorCode_Success);
  for (const Config &c : {Config{16000, 1, 48, false}, Config{44100, 2, 512, false}, Config{48000, 2, 100, true}}) {
    constexpr uint32_t kStreams = 4;
    QorvStreamGroup *group = nullptr;
    ASSERT_EQ(qorv_stream_group_create(&group, model, c.rate, c.channels, c.frames, c.variable, kStreams + 1),
              QorvErrorCode_Success);
    std::vector<QorvProcessorContext *> contexts(kStreams);
    std::vector<QorvVadContext *> vads(kStreams);
    std::vector<std::vector<float>> blocks(kStreams, std::vector<float>(c.channels * c.frames, 0.1f));
    std::vector<float *> audio(kStreams + 1, nullptr);
    for (uint32_t s = 0; s < kStreams; ++s) {
      uint32_t slot = 0;
      ASSERT_EQ(qorv_stream_group_add_stream(group, &slot), QorvErrorCode_Success);
      ASSERT_EQ(qorv_stream_group_processor_context_create(&contexts[s], group, slot), QorvErrorCode_Success);
      ASSERT_EQ(qorv_stream_group_vad_context_create(&vads[s], group, slot), QorvErrorCode_Success);
      audio[s] = blocks[s].data();
    }
    // One stream with a voice-activity context in bypass: its hops go
    // through the network for the detector, but its output is the input.
    ASSERT_EQ(qorv_processor_context_set_parameter(contexts[3], QorvProcessorParameter_Bypass, 1.0f), 0u);
    ASSERT_EQ(qorv_stream_group_process_sequential(group, audio.data(), kStreams, c.channels, c.frames), 0u);
    g_allocations = 0;
    g_counting = true;
    for (int call = 0; call < 30; ++call) {
      const uint64_t n = c.variable ? 1 + static_cast<uint64_t>(call * 13) % c.frames : c.frames;
      for (uint32_t s = 0; s < kStreams; ++s) {
        for (size_t i = 0; i < c.channels * n; ++i) blocks[s][i] = 0.3f * std::sin(0.05f * static_cast<float>(call * 100 + i + s));
        // Streams miss blocks now and then, so their hop counts differ.
        audio[s] = (call + s) % 4 == 0 ? nullptr : blocks[s].data();
      }
      ASSERT_EQ(qorv_stream_group_process_sequential(group, audio.data(), kStreams + 1, c.channels, n), 0u);
      if (call == 15) qorv_processor_context_reset(contexts[1]);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u) << c.rate;
    for (uint32_t s = 0; s < kStreams; ++s) {
      qorv_processor_context_destroy(contexts[s]);
      qorv_vad_context_destroy(vads[s]);
    }
    qorv_stream_group_destroy(group);
  }
  qorv_model_destroy(model);
}

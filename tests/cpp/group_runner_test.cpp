// The group runner against lone runners: a slot's frames come out bit for bit
// as a runner of its own gives them, whichever other slots share its passes
// and whatever they carry, through resets and failed frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "loaded_model_file.h"
#include "model/group_runner.h"
#include "model/model_file.h"
#include "model/runner.h"
#include "vector_widths.h"

namespace {

using qorv::model::GroupRunner;
using qorv::model::ModelRunner;
using qorv::model::deserialization::Model;

using ModelFile = qorv::testing::LoadedModelFile;

// A fuzzing seed beside the file QORV_TEST_MODEL names, or a bundled model
// (models/, in the source tree).
std::unique_ptr<ModelFile> load(const std::string &name) {
  std::filesystem::path path;
  if (name.rfind("speech_", 0) == 0) {
    path = std::filesystem::path(QORV_BUNDLED_MODELS) / name;
  } else {
    const char *test_model = std::getenv("QORV_TEST_MODEL");
    if (test_model == nullptr) return nullptr;
    path = std::filesystem::path(test_model).replace_filename(name);
  }
  return qorv::testing::load_model_file(path);
}

std::unique_ptr<GroupRunner> make_group(const Model &model, uint32_t capacity) {
  auto created = GroupRunner::create(model, capacity);
  if (auto *failure = std::get_if<qorv::Failure>(&created)) {
    ADD_FAILURE() << failure->layer.c_str() << ": " << failure->text;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<GroupRunner>>(created));
}

std::unique_ptr<ModelRunner> make_runner(const Model &model) {
  auto created = ModelRunner::create_for_processor(model);
  if (!std::holds_alternative<std::unique_ptr<ModelRunner>>(created)) return nullptr;
  return std::move(std::get<std::unique_ptr<ModelRunner>>(created));
}

// Random spectral values of about unit size, times `scale`.
std::vector<float> random_frame(uint32_t bins, std::mt19937 &rng, float scale) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> frame(2 * bins);
  for (float &x : frame) x = d(rng);
  return frame;
}

// Passes over random subsets of the slots, each slot with its own input and
// its own lone runner; some slots reset part-way. `input` gives slot s's
// frame at pass t. Adds the frames that failed to `failed`.
template <class Input>
void expect_lone_results(int &failed, const Model &model, uint32_t capacity, int passes, Input &&input) {
  auto group = make_group(model, capacity);
  ASSERT_NE(group, nullptr);
  std::vector<std::unique_ptr<ModelRunner>> lone;
  for (uint32_t s = 0; s < capacity; ++s) {
    lone.push_back(make_runner(model));
    ASSERT_NE(lone.back(), nullptr);
  }
  std::mt19937 rng(capacity);
  for (int t = 0; t < passes; ++t) {
    if (t == passes / 3) {
      group->reset(1);
      lone[1]->reset();
    }
    if (t == 2 * passes / 3) {
      group->reset(capacity - 1);
      lone[capacity - 1]->reset();
    }
    std::vector<uint32_t> slots;
    for (uint32_t s = 0; s < capacity; ++s) {
      if (rng() % 10 < 7) slots.push_back(s);
    }
    std::shuffle(slots.begin(), slots.end(), rng);  // rows in any order of slots
    std::vector<std::vector<float>> frames;
    for (uint32_t s : slots) frames.push_back(input(s, t));
    std::vector<float *> pointers;
    for (auto &f : frames) pointers.push_back(f.data());
    std::unique_ptr<bool[]> enhanced(new bool[slots.size() + 1]);
    group->process(slots.data(), pointers.data(), static_cast<uint32_t>(slots.size()), enhanced.get());
    for (size_t i = 0; i < slots.size(); ++i) {
      std::vector<float> alone = input(slots[i], t);
      const bool alone_enhanced = lone[slots[i]]->process(alone);
      ASSERT_EQ(enhanced[i], alone_enhanced) << "pass " << t << ", slot " << slots[i];
      failed += !alone_enhanced;
      ASSERT_EQ(frames[i], alone) << "pass " << t << ", slot " << slots[i] << " in a pass of " << slots.size();
    }
  }
}

class GroupAgainstLone : public ::testing::TestWithParam<const char *> {};

INSTANTIATE_TEST_SUITE_P(Models, GroupAgainstLone,
                         ::testing::Values("network.qorv", "network-half.qorv", "network-dfn2.qorv",
                                           "speech_16k.qorv", "speech_48k.qorv"));

TEST_P(GroupAgainstLone, EachSlotGetsWhatARunnerOfItsOwnGives) {
  auto file = load(GetParam());
  ASSERT_NE(file, nullptr) << GetParam();
  ASSERT_NE(file->model.dfn, nullptr);
  const uint32_t bins = file->model.num_bins;
  // Six slots: passes of 1 to 6 rows cover the products' blocks of four
  // rows and every remainder.
  int failed = 0;
  for_each_vector_width([&] {
    expect_lone_results(failed, file->model, 6, 36, [&](uint32_t slot, int t) {
      std::mt19937 rng(static_cast<unsigned>(slot * 1000 + t));
      return random_frame(bins, rng, 0.05f * static_cast<float>(slot + 1));
    });
  });
  EXPECT_EQ(failed, 0);
}

// Frames whose output overflows fail alone: the other rows of their pass are
// enhanced, the failed frame stays as it came, and its slot starts again from
// zero as a lone runner's states do.
TEST(GroupFailures, AnOverflowingFrameFailsAloneAndResetsItsSlot) {
  auto file = load("network.qorv");
  ASSERT_NE(file, nullptr);
  // Band gains 1e37 times too large: silence stays finite, audio overflows.
  const qorv::tensor::Tensor &inverse = file->model.dfn->erb_inverse_filterbank;
  float *gains = const_cast<float *>(inverse.data());
  for (uint64_t i = 0; i < inverse.len(); ++i) gains[i] *= 1e37f;
  const uint32_t bins = file->model.num_bins;
  int failed = 0;
  expect_lone_results(failed, file->model, 3, 24, [&](uint32_t slot, int t) {
    std::mt19937 rng(static_cast<unsigned>(slot * 1000 + t));
    // Slot 0 silent, slot 1 loud, slot 2 loud now and then and otherwise
    // quiet enough to stay in range, where its restarted state shows.
    const bool loud = slot == 1 || (slot == 2 && t % 8 == 0);
    return random_frame(bins, rng, loud ? 1.0f : slot == 2 ? 1e-28f : 0.0f);
  });
  EXPECT_GT(failed, 5);
  auto group = make_group(file->model, 2);
  ASSERT_NE(group, nullptr);
  std::mt19937 rng(5);
  std::vector<float> quiet(2 * bins, 0.0f), loud = random_frame(bins, rng, 1.0f), loud_in = loud;
  const uint32_t slots[2] = {1, 0};
  float *frames[2] = {loud.data(), quiet.data()};
  bool enhanced[2] = {true, false};
  group->process(slots, frames, 2, enhanced);
  EXPECT_FALSE(enhanced[0]);
  EXPECT_TRUE(enhanced[1]);
  EXPECT_EQ(loud, loud_in) << "a failed frame stays as it came";
  ASSERT_NE(group->failure(), nullptr);
  EXPECT_STREQ(group->failure()->text, "the network's output is not finite or beyond 1e+12");
  group->process(slots + 1, frames + 1, 1, enhanced);
  EXPECT_EQ(group->failure(), nullptr) << "a pass without failures clears it";
}

TEST(GroupFailures, ANetworkThatCannotRunIsRefusedWithItsLayer) {
  auto file = load("network.qorv");
  ASSERT_NE(file, nullptr);
  const_cast<qorv::tensor::DfnModel &>(*file->model.dfn).df_output_activation = qorv::tensor::Activation::Sigmoid;
  for (uint32_t capacity : {1u, 5u}) {
    auto created = GroupRunner::create(file->model, capacity);
    const auto *failure = std::get_if<qorv::Failure>(&created);
    ASSERT_NE(failure, nullptr);
    EXPECT_STREQ(failure->layer.c_str(), "df_decoder");
    EXPECT_STREQ(failure->text, "the network cannot run: Unsupported activation Sigmoid in DfDecoder");
  }
  auto none = GroupRunner::create(file->model, 0);
  ASSERT_TRUE(std::holds_alternative<qorv::Failure>(none));
  EXPECT_STREQ(std::get<qorv::Failure>(none).text, "a group needs at least one slot");
}

// A model without a network passes frames through; a slot's own model view
// runs passes of that slot alone and refuses frames of the wrong size.
TEST(GroupRunner, PassesFramesThroughWithoutANetworkAndServesSlotModels) {
  auto none = load("none.qorv");
  ASSERT_NE(none, nullptr);
  auto through = make_group(none->model, 2);
  ASSERT_NE(through, nullptr);
  std::vector<float> frame(2 * none->model.num_bins, 0.5f);
  float *frames[1] = {frame.data()};
  const uint32_t slot = 1;
  bool enhanced = false;
  through->process(&slot, frames, 1, &enhanced);
  EXPECT_TRUE(enhanced);
  EXPECT_EQ(frame, std::vector<float>(frame.size(), 0.5f));

  auto file = load("network.qorv");
  ASSERT_NE(file, nullptr);
  auto group = make_group(file->model, 3);
  auto lone = make_runner(file->model);
  ASSERT_TRUE(group && lone);
  auto model = group->slot_model(2);
  std::mt19937 rng(9);
  for (int t = 0; t < 5; ++t) {
    auto a = random_frame(file->model.num_bins, rng, 0.1f), b = a;
    EXPECT_TRUE(model->process(a));
    lone->process(b);
    EXPECT_EQ(a, b) << "frame " << t;
  }
  std::vector<float> short_frame(3);
  EXPECT_FALSE(model->process(short_frame));
}

}  // namespace

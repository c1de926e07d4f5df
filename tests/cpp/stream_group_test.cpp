// The stream group through the flat interface: every stream's output against
// a processor of its own, the argument checks, and the lifetimes of what the
// group hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qorv.h"
#include "model_bytes.h"

using namespace qorv::testing;

namespace {

// Loads a model file and hands its ownership to the caller. A failed load is recorded without
// ending the test, because EXPECT does not return, so the tests check the pointer for null before
// they use it.
QorvModel *load_model(const std::string &path) {
  QorvModel *model = nullptr;
  EXPECT_EQ(qorv_model_create_from_file(&model, path.c_str()), QorvErrorCode_Success) << path;
  return model;
}

std::string bundled_model(const char *name) { return std::string(QORV_BUNDLED_MODELS) + "/" + name; }

// The small network the test run's seed script writes (16 kHz, 49 bins).
QorvModel *test_network() {
  // Gives null when the variable is unset, which the tests turn into a failure with ASSERT_NE
  // rather than a skip.
  const char *path = std::getenv("QORV_TEST_MODEL");
  return path == nullptr ? nullptr : load_model(path);
}

// Owns a group for the length of a scope. A failed ASSERT returns from the test function at once,
// and the destructor still releases the handle then; if creation failed, it passes on the null the
// handle started with.
struct Group {
  QorvStreamGroup *handle = nullptr;
  ~Group() { qorv_stream_group_destroy(handle); }
};

// A stream in the group and the processor of its own it is compared with,
// each with both kinds of context; the same parameters go to both.
struct Pair {
  uint32_t slot = 0;
  QorvProcessor *lone = nullptr;
  QorvProcessorContext *lone_ctx = nullptr, *group_ctx = nullptr;
  QorvVadContext *lone_vad = nullptr, *group_vad = nullptr;
  // Pitch of the stream's test tone in Hz, drawn once when the stream joins.
  float frequency = 0.0f;
  // Frames generated so far. It stands still while blocks are missing, so the tone goes on where
  // the last delivered block ended.
  uint64_t time = 0;
  // Over the stream's life: the largest difference and the lone output's energy.
  double max_difference = 0.0;
  double energy = 0.0;
  // Counts the samples of all channels together, the same ones energy is summed over, so that
  // energy / samples is the mean square.
  uint64_t samples = 0;

  // The voice-activity handles are null for about half of the pairs, so these calls take null too.
  // The group's contexts may be destroyed after their stream has been removed, which is the order
  // the equality test uses.
  ~Pair() {
    qorv_vad_context_destroy(lone_vad);
    qorv_vad_context_destroy(group_vad);
    qorv_processor_context_destroy(lone_ctx);
    qorv_processor_context_destroy(group_ctx);
    qorv_processor_destroy(lone);
  }

  // The value may be refused, as long as both sides refuse it with the same code. Setting only one
  // of the two would make the outputs drift apart for reasons that have nothing to do with the
  // group.
  void set(QorvProcessorParameter parameter, float value) {
    const QorvErrorCode code = qorv_processor_context_set_parameter(lone_ctx, parameter, value);
    EXPECT_EQ(qorv_processor_context_set_parameter(group_ctx, parameter, value), code);
  }
};

// One configuration of the equality test. With variable set, frames is the largest block length
// instead of the only one. Each tick is one group call: 160 ticks of 480 frames at 48000 Hz cover
// 1.6 s of audio.
struct EqualityCase {
  const char *model;
  uint32_t rate;
  uint16_t channels;
  uint64_t frames;
  bool variable;
  uint32_t capacity;
  int ticks;
};

class StreamGroupEquality : public ::testing::TestWithParam<EqualityCase> {};

// Streams join and leave at random between calls, miss blocks at random (the
// processor of their own then gets none either), and carry their own level,
// voice gain, bypass, resets and voice-activity contexts; the group's output
// of each stream is its own processor's, sample for sample.
TEST_P(StreamGroupEquality, EveryStreamIsItsOwnProcessor) {
  const EqualityCase &c = GetParam();
  QorvModel *model = load_model(bundled_model(c.model));
  ASSERT_NE(model, nullptr);
  Group group;
  ASSERT_EQ(qorv_stream_group_create(&group.handle, model, c.rate, c.channels, c.frames, c.variable, c.capacity),
            QorvErrorCode_Success);
  // The seed depends only on the case, for example 48000 + 480 + 4 = 48484, so a failing run
  // repeats exactly. Decisions and noise share this generator: adding or removing a draw changes
  // everything that follows it.
  std::mt19937 rng(c.rate + c.frames + c.capacity);
  auto chance = [&rng](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // Indexed by slot, with null for a free one. This is the test's own record of what the group
  // should hold.
  std::vector<std::unique_ptr<Pair>> pairs(c.capacity);
  std::vector<std::vector<float>> group_blocks(c.capacity, std::vector<float>(c.channels * c.frames));
  std::vector<std::vector<float>> lone_blocks = group_blocks;
  // The argument of the group call, rebuilt at every tick: a null entry means no block for that
  // slot.
  std::vector<float *> audio(c.capacity);

  // Adds a stream to the group and sets up a lone processor with the same configuration beside it.
  // Returns null only if the slot is out of range, since that slot would index past the end of
  // pairs.
  auto join = [&]() -> Pair * {
    auto pair = std::make_unique<Pair>();
    EXPECT_EQ(qorv_stream_group_add_stream(group.handle, &pair->slot), QorvErrorCode_Success);
    EXPECT_LT(pair->slot, c.capacity);
    if (pair->slot >= c.capacity) return nullptr;
    EXPECT_FALSE(pairs[pair->slot]) << "the lowest free slot";
    EXPECT_EQ(qorv_processor_create(&pair->lone, model), QorvErrorCode_Success);
    EXPECT_EQ(qorv_processor_initialize(pair->lone, c.rate, c.channels, c.frames, c.variable), QorvErrorCode_Success);
    EXPECT_EQ(qorv_processor_context_create(&pair->lone_ctx, pair->lone), QorvErrorCode_Success);
    EXPECT_EQ(qorv_stream_group_processor_context_create(&pair->group_ctx, group.handle, pair->slot),
              QorvErrorCode_Success);
    // Only some streams get a detector, so the group has to cope with slots that have one next to
    // slots that have none. Both sides get one or neither does.
    if (chance(50)) {
      EXPECT_EQ(qorv_vad_context_create(&pair->lone_vad, pair->lone), QorvErrorCode_Success);
      EXPECT_EQ(qorv_stream_group_vad_context_create(&pair->group_vad, group.handle, pair->slot),
                QorvErrorCode_Success);
    }
    // The starting values differ on purpose: if neither getter wrote anything, 0 against 1 would
    // fail the comparison.
    uint64_t lone_delay = 0, group_delay = 1;
    qorv_processor_context_get_output_delay(pair->lone_ctx, &lone_delay);
    qorv_processor_context_get_output_delay(pair->group_ctx, &group_delay);
    EXPECT_EQ(group_delay, lone_delay);
    pair->frequency = 120.0f + static_cast<float>(rng() % 600);
    // std::move is only a cast here. The pointer changes hands inside the assignment, after
    // pair->slot has been read for the index, so reading it in the same expression is fine.
    return (pairs[pair->slot] = std::move(pair)).get();
  };
  // A model with a fixed mix ratio refuses level and gain alike for both.
  auto change_parameters = [&](Pair &pair) {
    const float levels[] = {1.0f, 0.7f, 0.3f, 0.0f};
    const float gains[] = {1.0f, 0.5f, 2.5f};
    pair.set(QorvProcessorParameter_EnhancementLevel, levels[rng() % 4]);
    pair.set(QorvProcessorParameter_VoiceGain, gains[rng() % 3]);
    // Bypass is written on every change, so a stream that got it leaves it again at a later change
    // with a chance of 85 in 100.
    pair.set(QorvProcessorParameter_Bypass, chance(15) ? 1.0f : 0.0f);
  };
  // Judges a stream over its whole life, just before its pair is dropped. It does not free the
  // slot; the caller does that. A stream can leave before it got a block, hence the case for
  // samples == 0.
  auto leave = [&](uint32_t slot) {
    const double rms = pairs[slot]->samples == 0 ? 0.0
                                                 : std::sqrt(pairs[slot]->energy / static_cast<double>(pairs[slot]->samples));
    // The group runner computes each slot's frame bit for bit as a lone
    // runner does, so nothing less than equality is right; the ratio to the
    // stream's level says by how much it missed.
    EXPECT_EQ(pairs[slot]->max_difference, 0.0)
        << "slot " << slot << ", rms " << rms << ", ratio " << pairs[slot]->max_difference / rms;
  };

  for (int tick = 0; tick < c.ticks; ++tick) {
    // Counted before this tick's join, so a stream that joins an empty group cannot leave again in
    // the same tick.
    const auto occupied = static_cast<uint32_t>(std::count_if(pairs.begin(), pairs.end(), [](const auto &p) { return p != nullptr; }));
    // An empty group always gets a stream; otherwise one tries to join in about a fifth of the
    // ticks. The chance is not drawn when the group is empty.
    if (occupied == 0 || chance(20)) {
      if (occupied == c.capacity) {
        // With all slots taken the call has to fail and leave the out-value alone, which the
        // otherwise unused 99 shows.
        uint32_t slot = 99;
        EXPECT_EQ(qorv_stream_group_add_stream(group.handle, &slot), QorvErrorCode_ParameterOutOfRange);
        EXPECT_EQ(slot, 99u);
      } else if (Pair *joined = join(); joined != nullptr && chance(70)) {
        change_parameters(*joined);
      }
    }
    if (occupied > 0 && chance(8)) {
      // Drawn from all slots, so it may hit a free one; then nobody leaves at this tick.
      const uint32_t slot = static_cast<uint32_t>(rng() % c.capacity);
      if (pairs[slot]) {
        // The verdict has to come first, because reset() deletes the figures it reads. The reset
        // also destroys the stream's contexts, at a point where the group no longer has the
        // stream.
        leave(slot);
        ASSERT_EQ(qorv_stream_group_remove_stream(group.handle, slot), QorvErrorCode_Success);
        pairs[slot].reset();
      }
    }
    // All streams of a call share one length. With variable blocks it lies between 1 and c.frames,
    // both included.
    const uint64_t n = c.variable ? 1 + rng() % c.frames : c.frames;
    const uint64_t samples = c.channels * n;
    std::fill(audio.begin(), audio.end(), nullptr);
    // One past the highest occupied slot, the shortest array that still reaches every stream. With
    // slots 0 and 2 taken it is 3.
    uint32_t last = 0;
    for (uint32_t s = 0; s < c.capacity; ++s) {
      Pair *pair = pairs[s].get();
      if (pair == nullptr) continue;
      last = s + 1;
      if (chance(6)) change_parameters(*pair);
      // Changes and resets come before the draw for a missing block, so they also reach streams
      // that get no audio in this call. Both sides must still agree at the next block.
      if (chance(4)) {
        ASSERT_EQ(qorv_processor_context_reset(pair->lone_ctx), QorvErrorCode_Success);
        ASSERT_EQ(qorv_processor_context_reset(pair->group_ctx), QorvErrorCode_Success);
      }
      if (chance(12)) continue;  // this stream's block is missing at this tick
      // Tones in bursts over noise, so that voice activity comes and goes.
      const float two_pi = 6.2831853f;
      for (uint16_t ch = 0; ch < c.channels; ++ch) {
        for (uint64_t f = 0; f < n; ++f) {
          const float t = static_cast<float>(pair->time + f) / static_cast<float>(c.rate);
          // The positive half of a 1.3 Hz sine: about 0.38 s of tone, then as long with only
          // noise.
          const float envelope = std::max(0.0f, std::sin(two_pi * 1.3f * t));
          // The cast to a signed 32-bit value centres the noise on zero; its peak is about 2^31 *
          // 2e-11 = 0.043, roughly a tenth of the tone's 0.4.
          const float noise = static_cast<float>(static_cast<int32_t>(rng())) * 2e-11f;
          // Channels lie one after another, n samples apart rather than c.frames: with n = 100 the
          // second channel starts at index 100 even if longer blocks are allowed. Each channel's
          // tone is detuned, 120 Hz against 132 Hz for the second, so swapped channels would show.
          group_blocks[s][ch * n + f] =
              0.4f * envelope * std::sin(two_pi * pair->frequency * (1.0f + 0.1f * ch) * t) + noise;
        }
      }
      pair->time += n;
      // Processing works in place, so the input is copied before either side overwrites it.
      std::copy(group_blocks[s].begin(), group_blocks[s].begin() + samples, lone_blocks[s].begin());
      ASSERT_EQ(qorv_processor_process_sequential(pair->lone, lone_blocks[s].data(), c.channels, n),
                QorvErrorCode_Success);
      audio[s] = group_blocks[s].data();
    }
    // The array may end after the last stream or run on over free slots.
    const uint32_t num_streams = chance(50) ? c.capacity : last;
    ASSERT_EQ(qorv_stream_group_process_sequential(group.handle, audio.data(), num_streams, c.channels, n),
              QorvErrorCode_Success)
        << "tick " << tick;
    for (uint32_t s = 0; s < c.capacity; ++s) {
      // Null covers free slots as well as missing blocks, so behind this check the pair is sure to
      // exist.
      if (audio[s] == nullptr) continue;
      Pair &pair = *pairs[s];
      for (uint64_t i = 0; i < samples; ++i) {
        const float expected = lone_blocks[s][i];
        // The lone processor's output is the reference. Only the maximum is kept, so one differing
        // sample anywhere in the stream's life is enough to fail it in leave().
        pair.max_difference = std::max(pair.max_difference, static_cast<double>(std::abs(group_blocks[s][i] - expected)));
        pair.energy += static_cast<double>(expected) * expected;
      }
      pair.samples += samples;
      if (pair.lone_vad != nullptr) {
        // The opposite starting values make the comparison fail if neither getter writes, as with
        // the failed-hop counts below.
        bool lone_speech = false, group_speech = true;
        qorv_vad_context_is_speech_detected(pair.lone_vad, &lone_speech);
        qorv_vad_context_is_speech_detected(pair.group_vad, &group_speech);
        EXPECT_EQ(group_speech, lone_speech) << "slot " << s << ", tick " << tick;
      }
      uint64_t lone_failed = 0, group_failed = 1;
      qorv_processor_get_failed_hops(pair.lone, &lone_failed);
      EXPECT_EQ(qorv_stream_group_get_failed_hops(group.handle, s, &group_failed), QorvErrorCode_Success);
      EXPECT_EQ(group_failed, lone_failed);
    }
  }
  // Streams still in the group at the end have not been judged yet.
  for (uint32_t s = 0; s < c.capacity; ++s) {
    if (pairs[s]) leave(s);
  }
  // Destroys the contexts and lone processors while the group still exists; the group itself goes
  // at the end of the scope, after the model handle.
  pairs.clear();
  qorv_model_destroy(model);
}

// Blocks of one hop, of more and of less than a hop (streams then hold
// different numbers of hops in one call), of varying length, and rates
// other than the model's.
INSTANTIATE_TEST_SUITE_P(
    BundledModels, StreamGroupEquality,
    ::testing::Values(EqualityCase{"speech_48k.qorv", 48000, 1, 480, false, 4, 160},
                      EqualityCase{"speech_48k.qorv", 48000, 2, 512, false, 3, 120},
                      EqualityCase{"speech_48k.qorv", 44100, 1, 300, true, 3, 120},
                      EqualityCase{"speech_16k.qorv", 16000, 1, 160, false, 5, 200},
                      EqualityCase{"speech_16k.qorv", 16000, 2, 100, true, 4, 200},
                      EqualityCase{"speech_16k.qorv", 44100, 1, 1000, false, 3, 80}),
    [](const ::testing::TestParamInfo<EqualityCase> &param_info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so the extension
      // is cut at the dot. The third case becomes speech_48k_at_44100_1x300_variable.
      const EqualityCase &c = param_info.param;
      std::string name = c.model;
      name = name.substr(0, name.find('.')) + "_at_" + std::to_string(c.rate) + "_" + std::to_string(c.channels) + "x" +
             std::to_string(c.frames) + (c.variable ? "_variable" : "");
      return name;
    });

TEST(StreamGroup, ArgumentChecks) {
  QorvModel *model = test_network();
  ASSERT_NE(model, nullptr) << "QORV_TEST_MODEL must name a model file with a network";
  // A record that decodes but whose network cannot be built.
  FileSpec spec;
  spec.definition = dfn_definition();
  spec.data_region = data_region(32);
  AlignedBuffer invalid_bytes(build_file(spec));
  QorvModel *invalid = nullptr;
  ASSERT_EQ(qorv_model_create_from_buffer(&invalid, invalid_bytes.data(), invalid_bytes.size()), QorvErrorCode_Success);
  QorvProcessor *refused = nullptr;
  ASSERT_EQ(qorv_processor_create(&refused, invalid), QorvErrorCode_ModelInvalid);

  Group group;
  // Two slots with only the first taken: the rows below can then use slot 1 as free and slot 2 as
  // beyond the capacity.
  ASSERT_EQ(qorv_stream_group_create(&group.handle, model, 16000, 1, 48, false, 2), QorvErrorCode_Success);
  uint32_t slot = 0;
  ASSERT_EQ(qorv_stream_group_add_stream(group.handle, &slot), QorvErrorCode_Success);
  ASSERT_EQ(slot, 0u);
  std::vector<float> first(48, 0.25f), second(48, 0.25f);
  // The second block is meant for slot 1, which is still free, so passing both must be refused.
  float *both[2] = {first.data(), second.data()};
  // Null after the first entry, so the row that passes three streams can fail only because of the
  // count and not because of a block for a free slot.
  float *one[3] = {first.data(), nullptr, nullptr};

  // Out-values that must stay as they are when a call fails.
  QorvStreamGroup *out_group = nullptr;
  QorvProcessorContext *out_ctx = nullptr;
  QorvVadContext *out_vad = nullptr;
  uint32_t out_slot = 77;
  uint64_t out_count = 77;
  QorvStreamGroup *g = group.handle;
  constexpr QorvErrorCode null = QorvErrorCode_NullPointer, range = QorvErrorCode_ParameterOutOfRange,
                          unsupported = QorvErrorCode_AudioConfigUnsupported;
  // The lambdas have different types, which std::function brings into one table. They capture by
  // reference and run only in the loop below.
  struct Row {
    const char *what;
    std::function<QorvErrorCode()> call;
    QorvErrorCode expected;
  };
  // Rows with two faults at once pin down which check wins: null before capacity, capacity before
  // audio configuration, and slot range before a block of the wrong shape.
  const Row rows[] = {
      {"create: out null", [&] { return qorv_stream_group_create(nullptr, model, 16000, 1, 48, false, 2); }, null},
      {"create: model null", [&] { return qorv_stream_group_create(&out_group, nullptr, 16000, 1, 48, false, 2); }, null},
      {"create: null before capacity",
       [&] { return qorv_stream_group_create(&out_group, nullptr, 16000, 1, 48, false, 0); }, null},
      {"create: capacity 0", [&] { return qorv_stream_group_create(&out_group, model, 16000, 1, 48, false, 0); }, range},
      {"create: capacity 1025",
       [&] { return qorv_stream_group_create(&out_group, model, 16000, 1, 48, false, 1025); }, range},
      {"create: capacity before configuration",
       [&] { return qorv_stream_group_create(&out_group, model, 7999, 1, 48, false, 0); }, range},
      {"create: rate 7999", [&] { return qorv_stream_group_create(&out_group, model, 7999, 1, 48, false, 2); },
       unsupported},
      {"create: rate 192001", [&] { return qorv_stream_group_create(&out_group, model, 192001, 1, 48, false, 2); },
       unsupported},
      {"create: no channels", [&] { return qorv_stream_group_create(&out_group, model, 16000, 0, 48, false, 2); },
       unsupported},
      {"create: no frames", [&] { return qorv_stream_group_create(&out_group, model, 16000, 1, 0, false, 2); },
       unsupported},
      {"create: block over a minute",
       [&] { return qorv_stream_group_create(&out_group, model, 16000, 1, 60 * 16000 + 1, true, 2); }, unsupported},
      {"create: network cannot be built",
       [&] { return qorv_stream_group_create(&out_group, invalid, 16000, 1, 48, false, 2); },
       QorvErrorCode_ModelInvalid},
      {"add: group null", [&] { return qorv_stream_group_add_stream(nullptr, &out_slot); }, null},
      {"add: out null", [&] { return qorv_stream_group_add_stream(g, nullptr); }, null},
      {"remove: group null", [&] { return qorv_stream_group_remove_stream(nullptr, 0); }, null},
      {"remove: free slot", [&] { return qorv_stream_group_remove_stream(g, 1); }, range},
      {"remove: beyond the capacity", [&] { return qorv_stream_group_remove_stream(g, 2); }, range},
      {"remove: largest index", [&] { return qorv_stream_group_remove_stream(g, UINT32_MAX); }, range},
      {"process: group null", [&] { return qorv_stream_group_process_sequential(nullptr, one, 1, 1, 48); }, null},
      {"process: audio null", [&] { return qorv_stream_group_process_sequential(g, nullptr, 1, 1, 48); }, null},
      {"process: audio null, none wanted", [&] { return qorv_stream_group_process_sequential(g, nullptr, 0, 1, 48); },
       null},
      {"process: more streams than slots", [&] { return qorv_stream_group_process_sequential(g, one, 3, 1, 48); },
       range},
      {"process: a block for a free slot", [&] { return qorv_stream_group_process_sequential(g, both, 2, 1, 48); },
       range},
      {"process: range before configuration",
       [&] { return qorv_stream_group_process_sequential(g, both, 2, 2, 47); }, range},
      {"context: out null", [&] { return qorv_stream_group_processor_context_create(nullptr, g, 0); }, null},
      {"context: group null", [&] { return qorv_stream_group_processor_context_create(&out_ctx, nullptr, 0); }, null},
      {"context: free slot", [&] { return qorv_stream_group_processor_context_create(&out_ctx, g, 1); }, range},
      {"context: beyond the capacity", [&] { return qorv_stream_group_processor_context_create(&out_ctx, g, 5); },
       range},
      {"vad: out null", [&] { return qorv_stream_group_vad_context_create(nullptr, g, 0); }, null},
      {"vad: group null", [&] { return qorv_stream_group_vad_context_create(&out_vad, nullptr, 0); }, null},
      {"vad: free slot", [&] { return qorv_stream_group_vad_context_create(&out_vad, g, 1); }, range},
      {"vad: beyond the capacity", [&] { return qorv_stream_group_vad_context_create(&out_vad, g, 2); }, range},
      {"failed hops: group null", [&] { return qorv_stream_group_get_failed_hops(nullptr, 0, &out_count); }, null},
      {"failed hops: out null", [&] { return qorv_stream_group_get_failed_hops(g, 0, nullptr); }, null},
      {"failed hops: free slot", [&] { return qorv_stream_group_get_failed_hops(g, 1, &out_count); }, range},
      {"failed hops: beyond the capacity", [&] { return qorv_stream_group_get_failed_hops(g, 9, &out_count); }, range},
  };
  // The out-values are compared after each row and not once at the end, so a stray write is
  // reported with the call that made it.
  for (const Row &row : rows) {
    EXPECT_EQ(row.call(), row.expected) << row.what;
    EXPECT_EQ(out_group, nullptr) << row.what;
    EXPECT_EQ(out_ctx, nullptr) << row.what;
    EXPECT_EQ(out_vad, nullptr) << row.what;
    EXPECT_EQ(out_slot, 77u) << row.what;
    EXPECT_EQ(out_count, 77u) << row.what;
    // A refused call processes nothing: the blocks are as they were.
    EXPECT_EQ(first, std::vector<float>(48, 0.25f)) << row.what;
    EXPECT_EQ(second, std::vector<float>(48, 0.25f)) << row.what;
  }
  qorv_stream_group_destroy(nullptr);

  // Blocks unlike the configuration are set to 0, every one of the call,
  // and the streams go on with the next block.
  ASSERT_EQ(qorv_stream_group_add_stream(g, &slot), QorvErrorCode_Success);
  struct Mismatch {
    const char *what;
    uint16_t channels;
    uint64_t frames;
  };
  // 2 channels of 24 frames are 48 samples, as many as the configured block has, so only the
  // channel count is off. The other two miss the length by one frame either way.
  for (const Mismatch &m : {Mismatch{"another channel count", 2, 24}, Mismatch{"shorter", 1, 47},
                            Mismatch{"longer", 1, 49}}) {
    // Longer than the largest block of 49 samples, so there is always a sample behind it that
    // shows whether the zeroing went too far.
    std::vector<float> a(64, 0.25f), b(64, 0.25f);
    float *blocks[2] = {a.data(), b.data()};
    EXPECT_EQ(qorv_stream_group_process_sequential(g, blocks, 2, m.channels, m.frames),
              QorvErrorCode_AudioConfigMismatch)
        << m.what;
    const uint64_t samples = m.channels * m.frames;
    for (const std::vector<float> &block : {a, b}) {
      EXPECT_EQ(std::count(block.begin(), block.begin() + samples, 0.0f), samples) << m.what;
      EXPECT_EQ(block[samples], 0.25f) << m.what << ": only the block itself is zeroed";
    }
    EXPECT_EQ(qorv_stream_group_process_sequential(g, blocks, 2, 1, 48), QorvErrorCode_Success) << m.what;
  }
  // Variable lengths: up to the configured one.
  Group variable;
  ASSERT_EQ(qorv_stream_group_create(&variable.handle, model, 16000, 1, 48, true, 1), QorvErrorCode_Success);
  ASSERT_EQ(qorv_stream_group_add_stream(variable.handle, &slot), QorvErrorCode_Success);
  std::vector<float> long_block(64, 0.25f);
  float *lone[1] = {long_block.data()};
  // One frame above the configured length is refused, while 17 and the full 48 pass.
  EXPECT_EQ(qorv_stream_group_process_sequential(variable.handle, lone, 1, 1, 49), QorvErrorCode_AudioConfigMismatch);
  EXPECT_EQ(qorv_stream_group_process_sequential(variable.handle, lone, 1, 1, 17), QorvErrorCode_Success);
  EXPECT_EQ(qorv_stream_group_process_sequential(variable.handle, lone, 1, 1, 48), QorvErrorCode_Success);
  qorv_model_destroy(invalid);
  qorv_model_destroy(model);
}

// The group keeps the model alive; contexts outlive their stream and the
// group, and one made for a stream that left reaches no later stream of its slot.
TEST(StreamGroup, ContextsAndModelOutliveWhatTheyCameFrom) {
  QorvModel *model = test_network();
  ASSERT_NE(model, nullptr);
  QorvStreamGroup *group = nullptr;
  ASSERT_EQ(qorv_stream_group_create(&group, model, 16000, 1, 48, false, 2), QorvErrorCode_Success);
  // Released right away, so everything below runs on the group's own hold on the model.
  qorv_model_destroy(model);
  uint32_t slot = 9;
  ASSERT_EQ(qorv_stream_group_add_stream(group, &slot), QorvErrorCode_Success);
  QorvProcessorContext *old_ctx = nullptr;
  QorvVadContext *old_vad = nullptr;
  ASSERT_EQ(qorv_stream_group_processor_context_create(&old_ctx, group, 0), QorvErrorCode_Success);
  ASSERT_EQ(qorv_stream_group_vad_context_create(&old_vad, group, 0), QorvErrorCode_Success);
  std::vector<float> block(48, 0.1f);
  float *audio[1] = {block.data()};
  ASSERT_EQ(qorv_stream_group_process_sequential(group, audio, 1, 1, 48), QorvErrorCode_Success);
  ASSERT_EQ(qorv_stream_group_remove_stream(group, 0), QorvErrorCode_Success);

  // 0.25 and 3.0 differ from the defaults of 1.0 and 6.0 expected below. If a context still
  // reached its old slot, the next stream there would show these values.
  EXPECT_EQ(qorv_processor_context_set_parameter(old_ctx, QorvProcessorParameter_EnhancementLevel, 0.25f),
            QorvErrorCode_Success);
  EXPECT_EQ(qorv_vad_context_set_parameter(old_vad, QorvVadParameter_Sensitivity, 3.0f), QorvErrorCode_Success);
  ASSERT_EQ(qorv_stream_group_add_stream(group, &slot), QorvErrorCode_Success);
  EXPECT_EQ(slot, 0u) << "the freed slot is the lowest";
  QorvProcessorContext *ctx = nullptr;
  QorvVadContext *vad = nullptr;
  ASSERT_EQ(qorv_stream_group_processor_context_create(&ctx, group, 0), QorvErrorCode_Success);
  ASSERT_EQ(qorv_stream_group_vad_context_create(&vad, group, 0), QorvErrorCode_Success);
  float value = 0.0f;
  ASSERT_EQ(qorv_processor_context_get_parameter(ctx, QorvProcessorParameter_EnhancementLevel, &value), 0u);
  EXPECT_EQ(value, 1.0f) << "the new stream starts with the default parameters";
  ASSERT_EQ(qorv_vad_context_get_parameter(vad, QorvVadParameter_Sensitivity, &value), 0u);
  EXPECT_EQ(value, 6.0f);
  ASSERT_EQ(qorv_stream_group_process_sequential(group, audio, 1, 1, 48), QorvErrorCode_Success);
  // Starts at 1, so the 0 expected below must have been written by the call.
  uint64_t failed = 1;
  EXPECT_EQ(qorv_stream_group_get_failed_hops(group, 0, &failed), QorvErrorCode_Success);
  EXPECT_EQ(failed, 0u);

  // All four contexts are still open here, two from the removed stream and two from the one that
  // was there to the end.
  qorv_stream_group_destroy(group);
  for (QorvProcessorContext *c : {old_ctx, ctx}) {
    EXPECT_EQ(qorv_processor_context_set_parameter(c, QorvProcessorParameter_VoiceGain, 2.0f), QorvErrorCode_Success);
    EXPECT_EQ(qorv_processor_context_get_parameter(c, QorvProcessorParameter_VoiceGain, &value), QorvErrorCode_Success);
    EXPECT_EQ(value, 2.0f);
    EXPECT_EQ(qorv_processor_context_reset(c), QorvErrorCode_Success);
    qorv_processor_context_destroy(c);
  }
  for (QorvVadContext *v : {old_vad, vad}) {
    // Only the success of the query is checked; its answer is left open once the group is gone.
    bool speech = true;
    EXPECT_EQ(qorv_vad_context_is_speech_detected(v, &speech), QorvErrorCode_Success);
    qorv_vad_context_destroy(v);
  }
}

// Checks that group calls keep succeeding while another thread changes parameters, reads state and
// resets. The output is not compared, as it depends on how the threads interleave.
TEST(StreamGroupConcurrency, ParametersSetFromAnotherThreadWhileTheGroupProcesses) {
  QorvModel *model = test_network();
  ASSERT_NE(model, nullptr);
  Group group;
  ASSERT_EQ(qorv_stream_group_create(&group.handle, model, 16000, 1, 48, true, 3), QorvErrorCode_Success);
  qorv_model_destroy(model);
  std::vector<QorvProcessorContext *> contexts(3);
  std::vector<QorvVadContext *> vads(3);
  for (uint32_t s = 0; s < 3; ++s) {
    uint32_t slot = 0;
    ASSERT_EQ(qorv_stream_group_add_stream(group.handle, &slot), QorvErrorCode_Success);
    ASSERT_EQ(qorv_stream_group_processor_context_create(&contexts[s], group.handle, slot), QorvErrorCode_Success);
    ASSERT_EQ(qorv_stream_group_vad_context_create(&vads[s], group.handle, slot), QorvErrorCode_Success);
  }
  std::atomic<bool> stop{false};
  // Captures the context vectors by reference, so they must stay unchanged and the contexts alive
  // until the thread is joined.
  std::thread control([&] {
    for (int i = 0; !stop.load(); ++i) {
      QorvProcessorContext *ctx = contexts[i % 3];
      QorvVadContext *vad = vads[i % 3];
      qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_EnhancementLevel, static_cast<float>(i % 10) / 10.0f);
      // Streams go round in threes and bypass in twos, so each stream sees both values: the first
      // gets 0 at i = 0 and 1 at i = 3.
      qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_Bypass, static_cast<float>(i % 2));
      qorv_processor_context_set_parameter(ctx, QorvProcessorParameter_VoiceGain, 0.5f + static_cast<float>(i % 3));
      qorv_vad_context_set_parameter(vad, QorvVadParameter_Sensitivity, 1.0f + static_cast<float>(i % 14));
      qorv_vad_context_set_parameter(vad, QorvVadParameter_SpeechHoldDuration, 0.01f);
      bool speech = false;
      qorv_vad_context_is_speech_detected(vad, &speech);
      uint64_t delay = 0;
      qorv_processor_context_get_output_delay(ctx, &delay);
      // 50 is not a multiple of 3, so the resets move through the streams: i = 0, 50 and 100 hit
      // contexts 0, 2 and 1.
      if (i % 50 == 0) qorv_processor_context_reset(ctx);
    }
  });
  std::vector<std::vector<float>> blocks(3, std::vector<float>(48));
  float *audio[3] = {blocks[0].data(), blocks[1].data(), blocks[2].data()};
  for (int call = 0; call < 300; ++call) {
    // 7 and 48 share no factor, so 48 calls in a row use every length from 1 to 48 once, starting
    // with 1, 8, 15.
    const uint64_t n = 1 + static_cast<uint64_t>(call * 7) % 48;
    for (uint32_t s = 0; s < 3; ++s) {
      for (uint64_t f = 0; f < n; ++f) blocks[s][f] = 0.3f * std::sin(0.01f * static_cast<float>(call * 48 + f + s));
    }
    // A stream now and then misses its block.
    audio[1] = call % 5 == 0 ? nullptr : blocks[1].data();
    ASSERT_EQ(qorv_stream_group_process_sequential(group.handle, audio, 3, 1, n), QorvErrorCode_Success);
  }
  // The control loop ends only on this flag, so it is set before the join. The contexts may be
  // destroyed only after the join, since the thread uses them until then.
  stop = true;
  control.join();
  for (uint32_t s = 0; s < 3; ++s) {
    qorv_processor_context_destroy(contexts[s]);
    qorv_vad_context_destroy(vads[s]);
  }
}

}  // namespace

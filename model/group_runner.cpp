/*
 * Enhances frames for several streams with one network, keeping a history ring and recurrent state
 * per slot. create() builds throwaway runners to measure the arenas, then the real one, and proves
 * each with a dry run of silence. process() writes the new frames into their rings, gathers one
 * row of pointers per frame, runs the network once over all rows and copies back the rows whose
 * output is bounded. The row tables, the arenas and the failure record are shared by all slots, so
 * passes on one runner must not overlap, even for different slots.
 */
#include "model/group_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "tensor/error.h"

namespace qorv::model {

GroupRunner::Created GroupRunner::build(const deserialization::Model &model, uint32_t capacity,
                                        const ArenaSizes &sizes) {
  // The unique_ptr owns the half-built runner from here on, so each early return below frees
  // whatever was already made.
  std::unique_ptr<GroupRunner> group(new GroupRunner(model, capacity));
  if (model.network == deserialization::ModelNetwork::None) return group;
  group->arenas_ = tensor::ArenaSet::create(sizes.state, sizes.stack, sizes.heap);
  if (!group->arenas_) return Failure::of("workspace cannot be allocated");
  const DfnModel &dfn = *model.dfn;
  // The ring needs at least one place per bin, because process() writes each new frame over an
  // existing one.
  if (dfn.df_frames == 0) return Failure::of("df_frames is 0: no history slot");
  try {
    group->network_ = std::make_unique<tensor::DeepFilterNet>(dfn, model.num_bins);
  } catch (const tensor::FatalError &e) {
    return e.failure();
  }
  const uint64_t state = group->network_->state_size();
  uint64_t history = 0, histories = 0, states = 0;
  // Sizes count floats, not bytes. With 481 bins, 5 frames and 4 slots, history is 2 * 481 * 5 =
  // 4810 per slot and histories is 19240. A product that overflows or exceeds 2^40 is refused
  // before anything is allocated.
  if (__builtin_mul_overflow(uint64_t{2} * model.num_bins, dfn.df_frames, &history) ||
      __builtin_mul_overflow(history, capacity, &histories) || histories > (uint64_t{1} << 40) ||
      __builtin_mul_overflow(state, capacity, &states) || states > (uint64_t{1} << 40)) {
    return Failure::of("history cannot be allocated");
  }
  // The trailing () zeroes history, ring positions and states, which is the same fresh slot that
  // reset() produces. The three per-pass tables stay uninitialised, as process() fills the entries
  // it hands over.
  group->history_.reset(new (std::nothrow) float[histories]());
  group->oldest_.reset(new (std::nothrow) uint32_t[capacity]());
  group->states_.reset(new (std::nothrow) float[states]());
  group->windows_.reset(new (std::nothrow) const float *[capacity]);
  group->pass_oldest_.reset(new (std::nothrow) uint32_t[capacity]);
  group->pass_states_.reset(new (std::nothrow) float *[capacity]);
  if (!group->history_ || !group->oldest_ || !group->states_ || !group->windows_ || !group->pass_oldest_ ||
      !group->pass_states_) {
    return Failure::of("history cannot be allocated");
  }
  group->history_frames_ = dfn.df_frames;
  group->history_size_ = history;
  group->state_size_ = state;
  return group;
}

GroupRunner::Created GroupRunner::create(const deserialization::Model &model, uint32_t capacity) {
  if (capacity == 0) return Failure::of("a group needs at least one slot");
  if (model.network == deserialization::ModelNetwork::None) return build(model, capacity, ArenaSizes{});
  const ArenaSizes file{model.state_arena_size, model.stack_arena_size, model.heap_arena_size};
  // Only the cause's text goes through the format, cut at 200 characters, so the layer has to be
  // copied separately.
  auto refused = [](const GroupRunner &measuring) {
    const Failure &cause = measuring.failure_;
    Failure failure = Failure::of("the network cannot run: %.200s", cause.text);
    failure.layer = cause.layer;
    return failure;
  };
  // What one slot needs sets the measuring workspace of a pass over all of
  // them: the network's blocks grow with the rows of a pass.
  ArenaSizes one;
  {
    Created probe = build(model, 1, ArenaSizes{std::max(kMeasuringArena, file.state),
                                               std::max(kMeasuringArena, file.stack),
                                               std::max(kMeasuringArena, file.heap)});
    auto *measuring = std::get_if<std::unique_ptr<GroupRunner>>(&probe);
    if (measuring == nullptr) return probe;
    if (!(*measuring)->dry_run()) return refused(**measuring);
    one = (*measuring)->arena_use();
  }
  // At least the file's own size, otherwise twice the padded need of one slot for each slot. This
  // is generous because the arena only serves to measure and is released afterwards.
  auto scaled = [&](uint64_t need, uint64_t least) {
    return std::max(least, 2 * with_headroom(need) * uint64_t{capacity});
  };
  ArenaSizes need;
  {
    Created probe = build(model, capacity, ArenaSizes{scaled(one.state, file.state), scaled(one.stack, file.stack),
                                                      scaled(one.heap, file.heap)});
    auto *measuring = std::get_if<std::unique_ptr<GroupRunner>>(&probe);
    if (measuring == nullptr) return probe;
    if (!(*measuring)->dry_run()) return refused(**measuring);
    need = (*measuring)->arena_use();
  }  // the measuring mapping goes before the runner's own is made
  ArenaSizes sizes{std::max(file.state, with_headroom(need.state)), std::max(file.stack, with_headroom(need.stack)),
                   std::max(file.heap, with_headroom(need.heap))};
  // As for a lone runner: checked in its own arenas, grown if short.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Created created = build(model, capacity, sizes);
    auto *group = std::get_if<std::unique_ptr<GroupRunner>>(&created);
    if (group == nullptr) return created;
    if ((*group)->dry_run()) return created;
    sizes = ArenaSizes{2 * sizes.state, 2 * sizes.stack, 2 * sizes.heap};
  }
  return Failure::of("the network does not run in the arenas measured for it");
}

bool GroupRunner::dry_run() {
  const size_t values = 2 * static_cast<size_t>(model_.num_bins);
  std::vector<float> silence(values * capacity_);
  std::vector<float *> frames(capacity_);
  std::vector<uint32_t> slots(capacity_);
  // A plain bool array, because process() writes through a bool pointer and std::vector<bool> has
  // none to give.
  std::unique_ptr<bool[]> enhanced(new bool[capacity_]);
  for (uint32_t s = 0; s < capacity_; ++s) {
    frames[s] = silence.data() + s * values;
    slots[s] = s;
  }
  bool ran = true;
  for (int frame = 0; frame < 2 && ran; ++frame) {
    // process() overwrites the frames with its output, so the silence is restored before the
    // second pass.
    std::fill(silence.begin(), silence.end(), 0.0f);
    process(slots.data(), frames.data(), capacity_, enhanced.get());
    ran = std::all_of(enhanced.get(), enhanced.get() + capacity_, [](bool e) { return e; });
  }
  // Clears what the silence left in rings and states, so that a stream's first real frame meets a
  // fresh slot. Arena high-water marks are untouched and can still be read.
  for (uint32_t s = 0; s < capacity_; ++s) reset(s);
  return ran;
}

ArenaSizes GroupRunner::arena_use() const {
  if (!arenas_) return ArenaSizes{};
  return ArenaSizes{arenas_->state().used(), arenas_->stack().high_water_mark(), arenas_->heap().high_water_mark()};
}

GroupRunner::~GroupRunner() = default;

void GroupRunner::process(const uint32_t *slots, float *const *frames, uint32_t count, bool *enhanced) {
  if (!network_) {
    for (uint32_t i = 0; i < count; ++i) enhanced[i] = true;
    return;
  }
  // Returns before failed_ is cleared, so failure() still reports on the last pass that had
  // frames.
  if (count == 0) return;
  const uint64_t F = model_.num_bins, T = history_frames_;
  for (uint32_t i = 0; i < count; ++i) {
    float *re = history_.get() + slots[i] * history_size_;
    float *im = re + F * T;
    // The frame takes the oldest one's place and becomes the newest: the
    // window a lone runner gets by moving its own by one.
    const uint32_t oldest = oldest_[slots[i]];
    const float *frame = frames[i];
    // Splits the interleaved pairs into the ring. With F = 3, T = 4 and oldest = 2, bin 1 goes to
    // re[6] and im[6], the latter 18 floats into the slot's history.
    for (uint64_t k = 0; k < F; ++k) {
      re[k * T + oldest] = frame[2 * k];
      im[k * T + oldest] = frame[2 * k + 1];
    }
    oldest_[slots[i]] = oldest + 1 == T ? 0 : oldest + 1;
    windows_[i] = re;
    // Taken after the advance: when the frame was written at 2 of 4, the network is told that the
    // oldest now lies at 3.
    pass_oldest_[i] = oldest_[slots[i]];
    pass_states_[i] = states_.get() + slots[i] * state_size_;
  }
  failed_ = false;
  try {
    tensor::TensorMut result =
        network_->forward_rows(count, windows_.get(), pass_oldest_.get(), pass_states_.get(), *arenas_);
    for (uint32_t i = 0; i < count; ++i) {
      const float *r = result.data() + i * 2 * F;
      // Counted rather than folded into one flag, so that the loop runs on
      // vectors; NaN fails the comparison and counts.
      uint32_t unbounded = 0;
      for (uint64_t k = 0; k < 2 * F; ++k) unbounded += !(std::fabs(r[k]) <= ModelRunner::kLargestOutputValue);
      if (unbounded != 0) {
        // The frame stays as it came in, and this slot's recurrent state,
        // which may hold the overflow now, starts again from zero.
        failed_ = true;
        failure_ = Failure::of("the network's output is not finite or beyond %g", ModelRunner::kLargestOutputValue);
        // Only the recurrent state is cleared; the input frame stays in the history ring.
        std::memset(pass_states_[i], 0, state_size_ * sizeof(float));
        enhanced[i] = false;
        continue;
      }
      float *frame = frames[i];
      // A result row holds F real parts and then F imaginary parts, while the frame wants them
      // interleaved.
      for (uint64_t k = 0; k < F; ++k) {
        frame[2 * k] = r[k];
        frame[2 * k + 1] = r[F + k];
      }
      enhanced[i] = true;
    }
  } catch (const tensor::FatalError &e) {
    // Every frame of the pass stays as it came in; the arenas were unwound
    // with the call.
    failed_ = true;
    failure_ = e.failure();
    // The rings have already taken these frames in, so the next pass sees them as history.
    for (uint32_t i = 0; i < count; ++i) enhanced[i] = false;
  }
}

void GroupRunner::reset(uint32_t slot) {
  // Without a network no history or state was allocated, so there is nothing to clear.
  if (!network_) return;
  std::memset(history_.get() + slot * history_size_, 0, history_size_ * sizeof(float));
  oldest_[slot] = 0;
  std::memset(states_.get() + slot * state_size_, 0, state_size_ * sizeof(float));
}

namespace {
// Presents one slot through the single-stream interface by running passes of one row. It holds a
// reference to the group and shares its failure record, so a pass here replaces what failure()
// reported before. A frame of the wrong size is turned away before it reaches the slot's history.
class SlotModel final : public ModelInterface {
 public:
  SlotModel(GroupRunner &group, uint32_t slot) : group_(group), slot_(slot) {}
  std::string_view id() const override { return group_.model().id; }
  bool process(std::span<float> frame) override {
    if (frame.size() != 2 * static_cast<std::size_t>(group_.model().num_bins)) return false;
    float *data = frame.data();
    bool enhanced = false;
    group_.process(&slot_, &data, 1, &enhanced);
    return enhanced;
  }
  void reset() override { group_.reset(slot_); }
  uint32_t sample_rate() const override { return group_.model().sample_rate; }
  uint32_t num_bins() const override { return group_.model().num_bins; }
  uint32_t spec_shift() const override { return group_.model().spec_shift; }
  std::optional<float> fixed_mix_ratio() const override { return group_.model().fixed_mix_ratio; }
  std::optional<float> smooth_mix_ratio() const override { return group_.model().smooth_mix_ratio; }

 private:
  GroupRunner &group_;
  uint32_t slot_;
};
}  // namespace

std::unique_ptr<ModelInterface> GroupRunner::slot_model(uint32_t slot) {
  return std::make_unique<SlotModel>(*this, slot);
}

}  // namespace qorv::model

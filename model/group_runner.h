// Runs one decoded model for a group of streams: each slot keeps its own
// spectral history and recurrent state, and one pass of one network enhances
// one frame of each slot that has one, its matrix products over all of them
// at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "model/model_file.h"
#include "model/model_interface.h"
#include "model/runner.h"
#include "tensor/arena/allocation.h"
#include "tensor/failure.h"
#include "tensor/network/deep_filter_net.h"

namespace qorv::model {

class GroupRunner {
 public:
  using Created = std::variant<std::unique_ptr<GroupRunner>, Failure>;

  // A runner for `capacity` slots (at least 1) of a decoded model, which must
  // outlive it; the workspace is measured by a dry run over every slot and
  // sized for a pass over all of them. Fails like
  // ModelRunner::create_for_processor.
  static Created create(const deserialization::Model &model, uint32_t capacity);
  ~GroupRunner();

  uint32_t capacity() const { return capacity_; }
  const deserialization::Model &model() const { return model_; }

  // One pass: frames[i] (num_bins (real, imaginary) pairs, enhanced in place)
  // belongs to slot slots[i], for i < count; a slot appears at most once.
  // enhanced[i] is false where the network failed on that frame, which is
  // then left as it came in. A slot's result does not depend on which other
  // slots take part. Allocates nothing.
  void process(const uint32_t *slots, float *const *frames, uint32_t count, bool *enhanced);
  // Makes the slot's next frame behave as if it were its first.
  void reset(uint32_t slot);

  // The slot as a model of its own, for a processor that drives one stream:
  // process() is a pass over that slot alone, reset() resets it. The runner
  // must outlive it.
  std::unique_ptr<ModelInterface> slot_model(uint32_t slot);

  // The failure of the last pass if the network failed in it (every frame
  // of that pass was then left unchanged), or why its last failed frame
  // failed when the pass ran; null after a pass without failures. For
  // diagnostics and tests.
  const Failure *failure() const { return failed_ ? &failure_ : nullptr; }
  // The workspace (null for a model without a network) and what it has held
  // at most since the runner was built.
  const tensor::ArenaSet *arenas() const { return arenas_.get(); }
  ArenaSizes arena_use() const;
  // Attaches a per-stage profile to the network (nullptr detaches it).
  void set_profile(tensor::StageProfile *profile) {
    if (network_) network_->set_profile(profile);
  }

 private:
  GroupRunner(const deserialization::Model &model, uint32_t capacity) : model_(model), capacity_(capacity) {}
  // The runner in arenas of the given sizes, every slot fresh.
  static Created build(const deserialization::Model &model, uint32_t capacity, const ArenaSizes &sizes);
  // Two passes of silence over every slot, then every slot reset; true when
  // both ran. Allocates the frames it feeds.
  bool dry_run();

  const deserialization::Model &model_;
  uint32_t capacity_ = 0;
  std::unique_ptr<tensor::DeepFilterNet> network_;  // null: frames pass through
  uint64_t history_frames_ = 0;                     // T
  uint64_t history_size_ = 0, state_size_ = 0;      // values per slot
  // Per slot 2 × F × T: real parts, then imaginary parts, each bin's T
  // frames a ring whose oldest frame lies in slot oldest_[slot]: a new frame
  // takes the place of the oldest, where a lone runner moves its whole
  // window by one.
  std::unique_ptr<float[]> history_;
  std::unique_ptr<uint32_t[]> oldest_;
  std::unique_ptr<float[]> states_;                 // per slot, the network's recurrent state
  std::unique_ptr<const float *[]> windows_;        // per row of a pass, its slot's history
  std::unique_ptr<uint32_t[]> pass_oldest_;         // where its oldest frame lies
  std::unique_ptr<float *[]> pass_states_;          // and its slot's state
  std::unique_ptr<tensor::ArenaSet> arenas_;
  bool failed_ = false;
  Failure failure_;
};

}  // namespace qorv::model

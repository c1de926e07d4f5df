// Runs one decoded model for a group of streams: each slot keeps its own
// spectral history and recurrent state, and one pass enhances one frame of
// each slot that has one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "model/model_file.h"
#include "model/model_interface.h"
#include "model/runner.h"
#include "tensor/failure.h"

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

 private:
  GroupRunner(const deserialization::Model &model, uint32_t capacity) : model_(model), capacity_(capacity) {}

  const deserialization::Model &model_;
  uint32_t capacity_ = 0;
  std::vector<std::unique_ptr<ModelRunner>> slots_;
};

}  // namespace qorv::model

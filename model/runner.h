// Runs a decoded model frame by frame: the network, its spectral history and
// the workspace it computes in.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "model/model_file.h"
#include "model/model_interface.h"
#include "tensor/arena/allocation.h"
#include "tensor/failure.h"
#include "tensor/network/deep_filter_net.h"

namespace qorv::model {

// Bytes of the three arenas of a runner's workspace.
struct ArenaSizes {
  uint64_t state = 0, stack = 0, heap = 0;
};

// The measuring workspace's least size per arena: far above one frame of any
// network of this kind (the largest bundled model needs under 64 KiB per
// arena), and mapped lazily, so only the pages a dry run touches cost memory.
inline constexpr uint64_t kMeasuringArena = uint64_t{64} << 20;

// A quarter more than measured plus 4 KiB, so that a slightly different
// allocation pattern still fits.
inline uint64_t with_headroom(uint64_t need) { return need + need / 4 + 4096; }

class ModelRunner final : public ModelInterface {
 public:
  // Output values beyond this magnitude (or not finite) fail the frame: a
  // frame of input samples within the processor's bound has values below
  // about 2^27, a sane network amplifies by a few times at most, and a larger
  // value would overflow the inverse transform or the energies after it.
  static constexpr float kLargestOutputValue = 1e12f;

  // The runner, or why it could not be built (with the failing layer when
  // the network's build or dry run failed in one).
  using Created = std::variant<std::unique_ptr<ModelRunner>, Failure>;

  // Builds the runner for a decoded model, which must outlive it, with the
  // arena sizes the model file records (or the given ones).
  static Created create(const deserialization::Model &model);
  static Created create(const deserialization::Model &model, const ArenaSizes &sizes);
  // The runner a processor gets: a dry run on silence measures what this
  // engine needs for the network, and the arenas are the file's sizes grown
  // to that need plus headroom, so a file whose sizes an engine change has
  // outgrown still runs. Fails when the network cannot run a frame at all.
  static Created create_for_processor(const deserialization::Model &model);
  ~ModelRunner() override;

  std::string_view id() const override { return model_.id; }
  bool process(std::span<float> frame) override;
  void reset() override;
  uint32_t sample_rate() const override { return model_.sample_rate; }
  uint32_t num_bins() const override { return model_.num_bins; }
  uint32_t spec_shift() const override { return model_.spec_shift; }
  std::optional<float> fixed_mix_ratio() const override { return model_.fixed_mix_ratio; }
  std::optional<float> smooth_mix_ratio() const override { return model_.smooth_mix_ratio; }

  // The failure of the last network call if it failed (the frame was then
  // left unchanged), or null; last_failure() is its text. For diagnostics
  // and tests.
  const Failure *failure() const { return failed_ ? &failure_ : nullptr; }
  const char *last_failure() const { return failed_ ? failure_.text : nullptr; }
  const tensor::ArenaSet &arenas() const { return *arenas_; }
  // What the arenas have held at most since the runner was built.
  ArenaSizes arena_use() const;
  // Attaches a per-stage profile to the network (nullptr detaches it); for
  // the profiling benchmark.
  void set_profile(tensor::StageProfile *profile) {
    if (network_) network_->set_profile(profile);
  }

 private:
  enum class Kind : uint8_t { Dfn1 = 0, Dfn2 = 1, None = 2 };
  explicit ModelRunner(const deserialization::Model &model) : model_(model) {}
  // Two frames of silence (the first call also creates the recurrent
  // states); true when both ran. Allocates the frame it feeds.
  bool dry_run();

  const deserialization::Model &model_;
  Kind kind_ = Kind::None;
  std::unique_ptr<tensor::DeepFilterNet> network_;
  std::unique_ptr<float[]> history_;  // 2 × F × T: real parts, then imaginary parts
  uint64_t history_frames_ = 0;       // T
  std::unique_ptr<tensor::ArenaSet> arenas_;
  bool failed_ = false;
  Failure failure_;
};

}  // namespace qorv::model

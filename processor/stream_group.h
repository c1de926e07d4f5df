// Many streams of one model and one audio configuration, processed together:
// each stream is a processor of its own (rings, transform, parameters, voice
// activity, reset, bypass), and the hops of all streams that need the
// network at the same point go through one pass of a group runner.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "qorv.h"
#include "model/group_runner.h"
#include "processor/realtime_processor.h"

namespace qorv::processor {

class StreamGroup {
 public:
  struct Config {
    uint32_t sample_rate = 0;
    uint16_t num_channels = 0;
    uint64_t num_frames = 0;
    bool allow_variable_frames = false;
  };
  using Created = std::variant<std::unique_ptr<StreamGroup>, QorvErrorCode>;

  // A group over every slot of `runner`, with no stream yet. Fails with
  // AudioConfigUnsupported for a configuration a processor refuses; may
  // throw std::bad_alloc.
  static Created create(std::unique_ptr<model::GroupRunner> runner, const Config &config);
  ~StreamGroup();
  StreamGroup(const StreamGroup &) = delete;
  StreamGroup &operator=(const StreamGroup &) = delete;

  uint32_t capacity() const { return runner_->capacity(); }
  const Config &config() const { return config_; }

  // A new stream in the lowest free slot, initialised as a new processor
  // would be: Success (and *out) or ParameterOutOfRange (every slot taken).
  // Allocates the stream's buffers; may throw std::bad_alloc.
  QorvErrorCode add_stream(uint32_t *out);
  // Success, or ParameterOutOfRange when no stream is in the slot.
  QorvErrorCode remove_stream(uint32_t slot);
  // The stream in a slot, or null when the slot is free (or beyond the capacity).
  RealtimeProcessor *stream(uint32_t slot) const {
    return slot < streams_.size() ? streams_[slot].get() : nullptr;
  }

  // One block per stream, in sequential layout: audio[i] for slot i <
  // num_streams, null to skip the slot. ParameterOutOfRange (more blocks
  // than slots, or a block for a free slot; nothing processed), else what
  // the streams' processors give: Success, or the first failure (each
  // failed block as process() leaves it). Allocates nothing, takes no lock,
  // throws nothing.
  QorvErrorCode process(float *const *audio, uint32_t num_streams, uint16_t num_channels, uint64_t num_frames);

  // Attaches a per-phase profile to every stream's processor, present and
  // future, and times the network's passes into it (nullptr detaches it).
  void set_profile(PhaseProfile *profile);

 private:
  StreamGroup(std::unique_ptr<model::GroupRunner> runner, const Config &config);

  std::unique_ptr<model::GroupRunner> runner_;
  Config config_;
  std::vector<std::unique_ptr<RealtimeProcessor>> streams_;  // null: a free slot
  // One pass's arguments and the streams with hops still to take, sized for
  // every slot at creation.
  std::vector<uint32_t> pending_;
  std::vector<uint32_t> pass_slots_;
  std::vector<float *> pass_frames_;
  std::unique_ptr<bool[]> pass_enhanced_;
  // The gates of a pass's hops, run together.
  std::vector<dsp::NoiseGate *> pass_gates_;
  std::vector<const float *> pass_gated_;
  std::vector<float> pass_energies_;
  PhaseProfile *profile_ = nullptr;
};

}  // namespace qorv::processor

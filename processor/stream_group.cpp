#include "processor/stream_group.h"

#include <new>

namespace qorv::processor {

StreamGroup::StreamGroup(std::unique_ptr<model::GroupRunner> runner, const Config &config)
    : runner_(std::move(runner)), config_(config) {
  const uint32_t slots = runner_->capacity();
  streams_.resize(slots);
  pending_.resize(slots);
  pass_slots_.resize(slots);
  pass_frames_.resize(slots);
  pass_enhanced_ = std::make_unique<bool[]>(slots);
  pass_gates_.resize(slots);
  pass_gated_.resize(slots);
  pass_energies_.resize(slots);
}

StreamGroup::~StreamGroup() {
  streams_.clear();  // the slot models go before the runner they point into
}

StreamGroup::Created StreamGroup::create(std::unique_ptr<model::GroupRunner> runner, const Config &config) {
  // The configuration is checked once, the way every stream's processor
  // will be initialised; the trial processor goes again, so that a group
  // without streams holds no stream buffers.
  {
    RealtimeProcessor trial(runner->slot_model(0));
    const QorvErrorCode code =
        trial.initialize(config.sample_rate, config.num_channels, config.num_frames, config.allow_variable_frames);
    if (code != QorvErrorCode_Success) return code;
  }
  return std::unique_ptr<StreamGroup>(new StreamGroup(std::move(runner), config));
}

QorvErrorCode StreamGroup::add_stream(uint32_t *out) {
  uint32_t slot = 0;
  while (slot < streams_.size() && streams_[slot]) ++slot;
  if (slot == streams_.size()) return QorvErrorCode_ParameterOutOfRange;
  auto stream = std::make_unique<RealtimeProcessor>(runner_->slot_model(slot));
  // Initialising resets the slot's network state too; a configuration the
  // trial processor took fails here only when memory runs out.
  if (stream->initialize(config_.sample_rate, config_.num_channels, config_.num_frames,
                         config_.allow_variable_frames) != QorvErrorCode_Success) {
    throw std::bad_alloc();
  }
  // The streams take turns within one call, so that one set of transform
  // tables and work buffers serves them all and stays in the cache.
  for (const auto &other : streams_) {
    if (other) {
      stream->share_transform(*other);
      break;
    }
  }
  stream->set_profile(profile_);
  streams_[slot] = std::move(stream);
  *out = slot;
  return QorvErrorCode_Success;
}

QorvErrorCode StreamGroup::remove_stream(uint32_t slot) {
  if (stream(slot) == nullptr) return QorvErrorCode_ParameterOutOfRange;
  streams_[slot].reset();
  return QorvErrorCode_Success;
}

QorvErrorCode StreamGroup::process(float *const *audio, uint32_t num_streams, uint16_t num_channels,
                                   uint64_t num_frames) {
  if (num_streams > streams_.size()) return QorvErrorCode_ParameterOutOfRange;
  for (uint32_t s = 0; s < num_streams; ++s) {
    if (audio[s] != nullptr && !streams_[s]) return QorvErrorCode_ParameterOutOfRange;
  }

  QorvErrorCode result = QorvErrorCode_Success;
  auto keep_first_failure = [&result](QorvErrorCode code) {
    if (result == QorvErrorCode_Success) result = code;
  };
  uint32_t pending = 0;
  for (uint32_t s = 0; s < num_streams; ++s) {
    if (audio[s] == nullptr) continue;
    const QorvErrorCode begun = streams_[s]->begin_block(
        BlockView{BlockView::Layout::Sequential, audio[s], nullptr, num_channels, num_frames});
    if (begun == QorvErrorCode_Success) {
      pending_[pending++] = s;
    } else {
      keep_first_failure(begun);
    }
  }
  // Blocks that are not a whole number of hops, and streams that joined at
  // different times, leave different numbers of hops in the streams' rings:
  // each round takes one hop of every stream that still holds one, until
  // none does; a stream without one ends its block. A stream's hops stay in
  // order, and each pass holds a slot at most once.
  while (pending > 0) {
    uint32_t count = 0, still = 0;
    for (uint32_t i = 0; i < pending; ++i) {
      const uint32_t s = pending_[i];
      const RealtimeProcessor::HopStep step = streams_[s]->next_hop();
      if (step == RealtimeProcessor::HopStep::NoHop) {
        keep_first_failure(streams_[s]->end_block());
        continue;
      }
      pending_[still++] = s;
      if (step == RealtimeProcessor::HopStep::NeedsNetwork) {
        pass_slots_[count] = s;
        pass_frames_[count] = streams_[s]->network_frame().data();
        ++count;
      }
    }
    if (count > 0) {
      PhaseClock clock(profile_);
      runner_->process(pass_slots_.data(), pass_frames_.data(), count, pass_enhanced_.get());
      clock.mark(PhaseProfile::Network);
    }
    for (uint32_t i = 0; i < count; ++i) {
      RealtimeProcessor &stream = *streams_[pass_slots_[i]];
      stream.synthesize_hop(pass_enhanced_[i]);
      pass_gates_[i] = &stream.gate();
      pass_gated_[i] = stream.synthesized_hop();
    }
    if (count > 0) {
      PhaseClock clock(profile_);
      dsp::NoiseGate::energies_of_many(pass_gates_.data(), pass_gated_.data(), count, streams_[pass_slots_[0]]->hop(),
                                   pass_energies_.data());
      clock.mark(PhaseProfile::Voice);
    }
    for (uint32_t i = 0; i < count; ++i) streams_[pass_slots_[i]]->complete_hop(pass_energies_[i]);
    pending = still;
  }
  return result;
}

void StreamGroup::set_profile(PhaseProfile *profile) {
  profile_ = profile;
  for (const auto &stream : streams_) {
    if (stream) stream->set_profile(profile);
  }
}

}  // namespace qorv::processor

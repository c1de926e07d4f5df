/*
 * Cuts host blocks of any length into whole hops, has the processor enhance each in place, and
 * plays the results back through one ring buffer per channel. create() picks and loads a model,
 * then allocates all buffers, so run() only moves samples between hop_buffer_ and queue_. Once
 * run() has decided the delay, filled_ + queued_ equals extra_ between blocks, which keeps the
 * output exactly extra_ frames behind the hops. hop_ is nonzero only in a usable instance, so
 * usable_ is checked before the hop arithmetic.
 */
#include "plugins/common/plugin_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugins/common/bundled_models.h"

namespace qorv::plugin {
namespace {

// The bundled model for a host rate: the one of highest rate below twice the
// host's (a full-band model only where the host carries its upper band), the
// lowest-rate one otherwise. The same rule picks qorv-enhance's model.
const BundledModel *bundled_model_for(double rate) {
  // With bundled rates of 16000 and 48000, a 44100 Hz host gets 48000 (below 88200) and a 16000 Hz
  // host gets 16000. An 8000 Hz host finds nothing strictly below 16000 and falls back to the
  // lowest. The result is null only when no model is bundled.
  const BundledModel *chosen = nullptr, *lowest = nullptr;
  for (const auto &model : kBundledModels) {
    if (lowest == nullptr || model.sample_rate < lowest->sample_rate) lowest = &model;
    if (model.sample_rate < 2 * rate && (chosen == nullptr || model.sample_rate > chosen->sample_rate)) {
      chosen = &model;
    }
  }
  return chosen != nullptr ? chosen : lowest;
}

// The caller owns the returned model and must destroy it. A file that is named but fails to load
// ends in null instead of falling back to the bundled model, so a wrong path does not go
// unnoticed.
QorvModel *load_model(double rate, const char *variable) {
  QorvModel *model = nullptr;
  char message[512];
  if (const char *path = std::getenv(variable); path != nullptr && *path != '\0') {
    const QorvErrorCode code = qorv_model_create_from_file(&model, path);
    if (code != QorvErrorCode_Success) {
      std::snprintf(message, sizeof message, "cannot load the model %s named by %s (error %u)", path, variable,
                    static_cast<unsigned>(code));
      report(message);
      return nullptr;
    }
    return model;
  }
  const BundledModel *bundled = bundled_model_for(rate);
  if (bundled == nullptr) {
    std::snprintf(message, sizeof message, "this plugin was built without a model; set %s to a model file",
                  variable);
    report(message);
    return nullptr;
  }
  const QorvErrorCode code = qorv_model_create_from_buffer(&model, bundled->data, bundled->size);
  if (code != QorvErrorCode_Success) {
    std::snprintf(message, sizeof message, "the bundled model %s does not load (error %u)", bundled->name,
                  static_cast<unsigned>(code));
    report(message);
    return nullptr;
  }
  return model;
}

}  // namespace

void report(const char *message) { std::fprintf(stderr, "qorv: %s\n", message); }

std::unique_ptr<PluginProcessor> PluginProcessor::create(double rate, unsigned channels,
                                                         const char *model_variable) noexcept {
  // Held in a unique_ptr from the start, so an early return releases through the destructor
  // whatever has been created by then.
  std::unique_ptr<PluginProcessor> self(new (std::nothrow) PluginProcessor);
  if (!self || channels == 0 || channels > kMaxChannels) return nullptr;
  self->channels_ = channels;
  // NaN equals nothing, so the first value of each connected control is always handed over.
  std::fill(std::begin(self->applied_), std::end(self->applied_), NAN);
  QorvModel *model = load_model(rate, model_variable);
  if (model == nullptr) return nullptr;
  // Only whole rates reach initialisation, which refuses those outside its
  // range; the hop bound keeps the buffers small whatever a model declares.
  const bool whole = rate >= 1.0 && rate <= double{UINT32_MAX} && rate == std::floor(rate);
  // Converting a double outside the integer's range is undefined, hence the test first; a NaN rate
  // fails it too.
  const uint32_t whole_rate = whole ? static_cast<uint32_t>(rate) : 0;
  const QorvErrorCode created = qorv_processor_create(&self->processor_, model);
  uint64_t hop = 0;
  if (created == QorvErrorCode_Success) qorv_model_get_optimal_num_frames(model, whole_rate, &hop);
  // Released before the results are checked, so none of the returns below can leak it; the hop has
  // to be read before this.
  qorv_model_destroy(model);  // the processor keeps its share
  if (created != QorvErrorCode_Success ||
      qorv_processor_context_create(&self->context_, self->processor_) != QorvErrorCode_Success ||
      qorv_vad_context_create(&self->vad_, self->processor_) != QorvErrorCode_Success) {
    report("cannot create a processor for the model");
    return nullptr;
  }
  if (!whole || hop == 0 || hop > (1u << 20) ||
      qorv_processor_initialize(self->processor_, whole_rate, static_cast<uint16_t>(channels), hop, false) !=
          QorvErrorCode_Success) {
    return self;
  }
  self->hop_ = static_cast<uint32_t>(hop);
  // Two hops are enough for the ring: at most hop - 1 frames are waiting when a finished hop of
  // hop frames is added.
  for (unsigned c = 0; c < channels; ++c) {
    self->hop_buffer_[c].reset(new (std::nothrow) float[hop]());
    self->queue_[c].reset(new (std::nothrow) float[2 * hop]());
    if (!self->hop_buffer_[c] || !self->queue_[c]) return nullptr;
  }
  qorv_processor_context_get_output_delay(self->context_, &self->processor_delay_);
  self->expected_extra_ = self->hop_ - 1;
  self->usable_ = true;
  return self;
}

PluginProcessor::~PluginProcessor() {
  qorv_vad_context_destroy(vad_);
  qorv_processor_context_destroy(context_);
  qorv_processor_destroy(processor_);
}

void PluginProcessor::expect_block_length(uint64_t frames) noexcept {
  // With a hop of 480, blocks of 960 give 0 and blocks of 512 give 479. Zero is ignored because
  // its remainder would pass for a whole number of hops.
  if (usable_ && frames > 0) expected_extra_ = frames % hop_ == 0 ? 0 : hop_ - 1;
}

void PluginProcessor::activate() noexcept {
  // A stream that starts again starts from silence, as after initialisation.
  if (usable_ && running_) qorv_processor_context_reset(context_);
  // Old samples can stay in the ring: with queued_ at 0, each position is written again before it
  // is read.
  running_ = decided_ = false;
  filled_ = queue_start_ = queued_ = 0;
}

void PluginProcessor::apply_controls(const float *level, const float *voice_gain, const float *bypass) noexcept {
  static constexpr QorvProcessorParameter kParameters[3] = {
      QorvProcessorParameter_EnhancementLevel, QorvProcessorParameter_VoiceGain, QorvProcessorParameter_Bypass};
  static constexpr float kLow[3] = {0.0f, 0.1f, 0.0f}, kHigh[3] = {1.0f, 4.0f, 1.0f};
  const float *ports[3] = {level, voice_gain, bypass};
  if (!usable_) return;
  for (int i = 0; i < 3; ++i) {
    // NaN has to be skipped before the clamp, since fmax would drop it and turn it into the lower
    // bound.
    if (ports[i] == nullptr || std::isnan(*ports[i])) continue;
    float value = std::fmin(std::fmax(*ports[i], kLow[i]), kHigh[i]);
    if (i == 2) value = value > 0.0f ? 1.0f : 0.0f;
    if (value == applied_[i]) continue;
    // Recorded whether or not the processor accepts the value, so a refused one is not offered
    // again on every block.
    applied_[i] = value;
    qorv_processor_context_set_parameter(context_, kParameters[i], value);  // a fixed level stays fixed
  }
}

// Appends frames behind those queued, in two copies where the ring wraps: at position 820 of 960,
// 480 frames go in as 140 and then 340 from the start. The caller must leave room, as nothing here
// checks for it. With zeros set, planes is not read and may be null.
void PluginProcessor::push(const float *const *planes, uint64_t frames, bool zeros) noexcept {
  const uint64_t capacity = 2 * uint64_t{hop_};
  for (uint64_t done = 0; done < frames;) {
    const uint64_t at = (queue_start_ + queued_ + done) % capacity;
    const uint64_t n = std::min(frames - done, capacity - at);
    for (unsigned c = 0; c < channels_; ++c) {
      if (zeros) {
        std::memset(queue_[c].get() + at, 0, n * sizeof(float));
      } else {
        std::memcpy(queue_[c].get() + at, planes[c] + done, n * sizeof(float));
      }
    }
    done += n;
  }
  queued_ += frames;
}

void PluginProcessor::pop(float *const *outputs, uint64_t offset, uint64_t frames) noexcept {
  const uint64_t capacity = 2 * uint64_t{hop_};
  for (uint64_t done = 0; done < frames;) {
    // queue_start_ moves inside the loop, so unlike in push() the position needs no done term.
    // frames must not exceed queued_.
    const uint64_t n = std::min(frames - done, capacity - queue_start_);
    for (unsigned c = 0; c < channels_; ++c) {
      std::memcpy(outputs[c] + offset + done, queue_[c].get() + queue_start_, n * sizeof(float));
    }
    queue_start_ = (queue_start_ + n) % capacity;
    done += n;
  }
  queued_ -= frames;
}

void PluginProcessor::run(const float *const *inputs, float *const *outputs, uint64_t frames) noexcept {
  if (!usable_) {
    for (unsigned c = 0; c < channels_; ++c) std::memset(outputs[c], 0, frames * sizeof(float));
    return;
  }
  // An empty block must not reach the decision below, where it would count as a whole number of
  // hops.
  if (frames == 0) return;
  running_ = true;
  if (!decided_) {
    decided_ = true;
    extra_ = frames % hop_ == 0 ? 0 : hop_ - 1;
    push(nullptr, extra_, true);
  }
  // Input frame i is read before output frame i is written, so an output may
  // share its input's buffer.
  float *hop_planes[kMaxChannels];
  for (unsigned c = 0; c < channels_; ++c) hop_planes[c] = hop_buffer_[c].get();
  uint64_t read = 0, written = 0;
  while (written < frames) {
    if (read < frames) {
      // filled_ is below hop_ here, so each pass takes at least one frame and stops at the hop's
      // end.
      const uint64_t n = std::min(frames - read, hop_ - filled_);
      for (unsigned c = 0; c < channels_; ++c) {
        std::memcpy(hop_planes[c] + filled_, inputs[c] + read, n * sizeof(float));
      }
      filled_ += n;
      read += n;
      if (filled_ == hop_) {
        qorv_processor_process_planar(processor_, hop_planes, static_cast<uint16_t>(channels_), hop_);
        // Queued whatever the processing call returned, so the frame counts stay in step even when
        // a hop fails.
        push(hop_planes, hop_, false);
        filled_ = 0;
      }
    }
    // For a hop of 480 and a first block of 512, 479 zeros are queued, the first hop raises that
    // to 959 and 480 go out. The other 32 input frames wait in hop_buffer_ while 32 more go out,
    // leaving 447 queued: 447 + 32 = 479.
    const uint64_t n = std::min(queued_, read - written);
    pop(outputs, written, n);
    written += n;
    // The queue is empty here, and the shortfall is filled_ - extra_, at most hop_ - 1 - extra_,
    // so this one padding lets the block finish. After a block of 480, one of 100 gets 479 zeros,
    // of which 100 go out and 379 stay.
    if (read == frames && written < frames) {
      // The block leaves more input waiting than the queue's delay covers:
      // from here on the delay is the one that covers any block.
      push(nullptr, hop_ - 1 - extra_, true);
      extra_ = hop_ - 1;
    }
  }
}

bool PluginProcessor::speech_detected() const noexcept {
  bool speech = false;
  if (usable_) qorv_vad_context_is_speech_detected(vad_, &speech);
  return speech;
}

void PluginProcessor::report_failed_hops() noexcept {
  if (!usable_) return;
  uint64_t failed = 0;
  if (qorv_processor_get_failed_hops(processor_, &failed) != QorvErrorCode_Success) return;
  // Comparing with the count already reported keeps a deactivation followed by an unload from
  // printing the same failures twice.
  if (failed <= reported_failures_) return;
  char message[200];
  std::snprintf(message, sizeof message, "the model's network failed on %llu hops; their audio passed through unenhanced",
                static_cast<unsigned long long>(failed));
  report(message);
  reported_failures_ = failed;
}

}  // namespace qorv::plugin

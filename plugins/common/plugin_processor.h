// The part of a host plugin that does not depend on the plugin standard: the
// model choice, the processor set-up, the controls and the hop buffering
// between the host's blocks and the processor's.
//
// The processor runs in fixed blocks of one hop, which gives the least delay
// it can (three hops: 1440 frames at 48 kHz). Host blocks pass through a
// first-in first-out queue that adds E frames of delay: E = 0 when the host's
// blocks are whole numbers of hops, since each hop is then complete within
// the block that brings it; otherwise E = hop - 1, the most input a block can
// leave waiting for the rest of its hop. The first run() after activate()
// decides E from its length; before that the latency assumes E = hop - 1,
// unless the host announced a block length (expect_block_length). A later
// block that E does not cover (a host whose block length changes) raises E to
// hop - 1 for the rest of the stream, leaving a gap of the difference in the
// output once; latency() always gives the delay of what run() outputs now.
#pragma once

#include <cstdint>
#include <memory>

#include "qorv.h"

namespace qorv::plugin {

// Writes "qorv: <message>" on standard error: the one channel a plugin has
// outside its host, used at instantiation only.
void report(const char *message);

class PluginProcessor {
 public:
  static constexpr unsigned kMaxChannels = 2;

  // Loads the model file named by the environment variable model_variable, or
  // else the bundled model for the rate, and sets up a processor for the rate
  // and 1 or 2 channels. Returns null, with the reason on standard error, when
  // there is no model or no memory. A rate the library refuses still gives a
  // processor: usable() is then false and run() outputs silence (said once on
  // standard error here).
  static std::unique_ptr<PluginProcessor> create(double rate, unsigned channels, const char *model_variable) noexcept;
  ~PluginProcessor();
  PluginProcessor(const PluginProcessor &) = delete;
  PluginProcessor &operator=(const PluginProcessor &) = delete;

  bool usable() const noexcept { return usable_; }
  unsigned channels() const noexcept { return channels_; }
  uint32_t hop() const noexcept { return hop_; }
  QorvProcessor *handle() const noexcept { return processor_; }

  // The host's block length, if it says so before running: only the latency
  // reported before the first run() follows it.
  void expect_block_length(uint64_t frames) noexcept;

  // A new stream: buffered audio is dropped and the next run() decides the
  // queue's delay again.
  void activate() noexcept;

  // Control values from the host, each null when not connected; out of range
  // values are clamped, changed ones handed to the processor.
  void apply_controls(const float *level, const float *voice_gain, const float *bypass) noexcept;

  // Enhances one host block of any length. inputs and outputs hold one
  // pointer per channel; an output may be the same buffer as its input.
  // Allocates nothing, takes no lock, cannot throw.
  void run(const float *const *inputs, float *const *outputs, uint64_t frames) noexcept;

  // The delay of run()'s output behind its input, in frames.
  uint64_t latency() const noexcept { return usable_ ? processor_delay_ + queue_delay() : 0; }
  bool speech_detected() const noexcept;

  // A model whose network fails leaves the audio unenhanced, and the host's
  // user hears no difference from a working model: says so on standard error
  // for the failed hops not reported yet. Called outside run() only (when the
  // host deactivates or unloads the plugin).
  void report_failed_hops() noexcept;

 private:
  PluginProcessor() = default;
  uint64_t queue_delay() const noexcept { return decided_ ? extra_ : expected_extra_; }
  void push(const float *const *planes, uint64_t frames, bool zeros) noexcept;
  void pop(float *const *outputs, uint64_t offset, uint64_t frames) noexcept;

  unsigned channels_ = 1;
  bool usable_ = false;
  bool running_ = false;  // run() was called since the last activate()
  bool decided_ = false;  // the queue's delay is fixed for this stream
  uint32_t hop_ = 0;
  uint64_t processor_delay_ = 0;
  uint64_t extra_ = 0, expected_extra_ = 0;
  QorvProcessor *processor_ = nullptr;
  QorvProcessorContext *context_ = nullptr;
  QorvVadContext *vad_ = nullptr;
  uint64_t reported_failures_ = 0;  // failed hops already reported on stderr
  float applied_[3];  // the control values last handed to the processor
  // Per channel: the hop being filled (filled_ frames so far), and the queue
  // of processed frames not yet output, a ring of 2 hops.
  std::unique_ptr<float[]> hop_buffer_[kMaxChannels], queue_[kMaxChannels];
  uint64_t filled_ = 0, queue_start_ = 0, queued_ = 0;
};

}  // namespace qorv::plugin

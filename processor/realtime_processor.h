// The engine behind a processor handle: caller blocks of a fixed or bounded
// length at any supported rate in, model hops through the STFT and the
// network, enhanced blocks out, in place.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qorv.h"
#include "dsp/delay.h"
#include "dsp/noise_gate.h"
#include "dsp/smooth_mixer.h"
#include "dsp/vad.h"
#include "dsp/ring_buffer.h"
#include "dsp/resampling_stft.h"
#include "model/model_interface.h"
#include "processor/phase_profile.h"
#include "processor/shared_state.h"

namespace qorv::processor {

// A caller's block in one of the three layouts of the flat interface.
struct BlockView {
  enum class Layout { Interleaved, Sequential, Planar };
  Layout layout = Layout::Sequential;
  float *data = nullptr;             // interleaved and sequential
  float *const *planes = nullptr;    // planar
  uint16_t num_channels = 0;
  uint64_t num_frames = 0;

  float *channel(uint16_t c) const {
    switch (layout) {
      case Layout::Interleaved: return data + c;
      case Layout::Sequential: return data + c * num_frames;
      case Layout::Planar: return planes[c];
    }
    return nullptr;
  }
  uint64_t stride() const { return layout == Layout::Interleaved ? num_channels : 1; }
};

class RealtimeProcessor {
 public:
  // Builds a processor around a model runner; cannot fail.
  explicit RealtimeProcessor(std::unique_ptr<model::ModelInterface> model);
  ~RealtimeProcessor();
  RealtimeProcessor(const RealtimeProcessor &) = delete;
  RealtimeProcessor &operator=(const RealtimeProcessor &) = delete;

  // Success or AudioConfigUnsupported (also for configurations beyond the
  // bounds of qorv.h, and when their buffers cannot be allocated).
  QorvErrorCode initialize(uint32_t sample_rate, uint16_t num_channels, uint64_t num_frames,
                           bool allow_variable_frames);
  // Success, ModelNotInitialized or AudioConfigMismatch (block zeroed). Allocates nothing.
  QorvErrorCode process(const BlockView &block);

  // process() in phases, so that a caller can run the network of many
  // processors in one pass: begin_block, then next_hop until it returns
  // NoHop (finish_hop after each NeedsNetwork, with the network's result on
  // network_frame()), then end_block. None of them allocates.
  enum class HopStep { NoHop, Finished, NeedsNetwork };
  // The checks, the parameters, a requested reset and the block's input into
  // the ring. On anything but Success the block is done (zeroed on a
  // mismatch, as process() leaves it): no hops, no end_block.
  QorvErrorCode begin_block(const BlockView &block);
  // Takes the next hop the input holds: NoHop when there is none left;
  // Finished when it went out without the network (the processor is
  // inactive); NeedsNetwork when network_frame() holds its spectrum.
  HopStep next_hop();
  // The spectrum of the hop next_hop() handed out, to enhance in place.
  std::span<float> network_frame() {
    return {reinterpret_cast<float *>(spectrum_.data()), 2 * spectrum_.size()};
  }
  // Completes that hop; `enhanced` is false when the network failed on it.
  void finish_hop(bool enhanced);
  // finish_hop in three steps, so that a caller can gate the hops of many
  // processors in one call: synthesize_hop, then the energy of the gate()
  // over synthesized_hop() (NoiseGate::energies_of_many), then complete_hop
  // with that energy.
  void synthesize_hop(bool enhanced);
  dsp::NoiseGate &gate() { return gate_; }
  const float *synthesized_hop() const { return mono_a_.data(); }
  uint64_t hop() const { return hop_; }
  void complete_hop(float energy);
  // The block's output out of the ring: Success or AudioConfigMismatch.
  QorvErrorCode end_block();

  // Shared records; each caller that keeps one takes a reference.
  ParameterState &parameters() { return *parameters_; }
  VadState &vad_state() { return *vad_state_; }
  uint64_t output_delay() const { return output_delay_; }
  bool initialized() const { return initialized_; }
  // Hops since the last initialisation on which the network failed; their
  // audio passed through unenhanced.
  uint64_t failed_hops() const { return failed_hops_; }
  uint16_t configured_channels() const { return channels_; }
  uint64_t buffer_latency() const { return buffer_latency_; }
  uint64_t ring_capacity() const { return input_ring_.capacity(); }
  // Gives this processor a fresh transform that shares `other`'s tables and
  // work buffers (ResamplingStft::share): for processors initialised alike
  // that never run at the same time, such as the streams of one group.
  // Allocates; may throw std::bad_alloc.
  void share_transform(const RealtimeProcessor &other) { stft_ = other.stft_->share(); }
  // Attaches a per-phase profile of the hops' own work (nullptr detaches it).
  void set_profile(PhaseProfile *profile) { profile_ = profile; }

 private:
  QorvErrorCode configure(uint32_t sample_rate, uint16_t num_channels, uint64_t num_frames,
                          bool allow_variable_frames);
  void reset_stream_state();
  QorvErrorCode fail_block();
  dsp::MultiBlock hop_block();

  std::unique_ptr<model::ModelInterface> model_;
  dsp::RingbufferLocal input_ring_, output_ring_;
  std::vector<std::vector<float>> hop_buffers_;
  std::vector<float *> hop_pointers_;
  uint64_t configured_frames_ = 0;
  uint64_t hop_ = 0;
  bool allow_variable_frames_ = false;
  uint64_t buffer_latency_ = 0;
  dsp::Delay delay_line_;
  std::unique_ptr<dsp::ResamplingStft> stft_;
  std::vector<std::complex<float>> spectrum_;
  dsp::VadDetector detector_;
  std::optional<dsp::SmoothVadMixer> mixer_;
  ParameterState *parameters_;
  VadState *vad_state_;
  std::vector<float> mono_a_, mono_b_;
  uint32_t sample_rate_ = 0;
  uint16_t channels_ = 0;
  uint64_t output_delay_ = 0;
  dsp::NoiseGate gate_;
  bool was_active_ = false;
  bool initialized_ = false;
  uint64_t failed_hops_ = 0;
  // The block between begin_block and end_block, and what its hops use.
  BlockView block_;
  float level_ = 0.0f;
  float voice_gain_ = 1.0f;
  bool active_ = false;
  bool block_failed_ = false;
  bool hop_enhanced_ = false;
  PhaseProfile *profile_ = nullptr;
};

// Input samples whose magnitude exceeds this (about 96 dB above full scale,
// twice the range of 16-bit audio) are not audio; they count as silence, as
// non-finite samples do, so nothing the caller passes can overflow the
// network or reach the output.
inline constexpr float kLargestInputSample = 65536.0f;

// Frames of silence the rings start with so that blocks of `num_frames`
// never find the output ring short: the worst remainder over the block and
// hop pattern, plus one hop when block lengths may vary.
uint64_t buffer_latency(uint64_t num_frames, uint64_t hop, bool allow_variable_frames);

}  // namespace qorv::processor

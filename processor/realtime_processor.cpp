#include "processor/realtime_processor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

#include "dsp/block_tools.h"

namespace qorv::processor {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint32_t kMinimumRate = 8000;
constexpr uint32_t kMaximumRate = 192000;
// The bounds of qorv.h: blocks of at most a minute, and at most 2^28
// samples (1 GiB) in the rings, hop buffers and delay line of all channels.
constexpr uint64_t kMaximumBlockSeconds = 60;
constexpr uint64_t kMaximumBufferSamples = uint64_t{1} << 28;
// Samples the transform holds per hop: windows, input, time and overlap
// buffers, the spectrum and the FFT's tables and work arrays, rounded up.
constexpr uint64_t kStftSamplesPerHop = 24;
// The largest hop a transform is built for (ResamplingStft::create).
constexpr uint64_t kLargestHop = uint64_t{1} << 28;
}  // namespace

// Finds the largest part of a hop that can be left over by trying each multiple of the block
// length until the pattern repeats. With 160 frames and a hop of 256, g is 32 and the seven
// remainders are 160, 64, 224, 128, 32, 192 and 96, so worst is 224. If num_frames is a multiple
// of hop the loop does not run and worst stays 0. hop must not be 0.
uint64_t buffer_latency(uint64_t num_frames, uint64_t hop, bool allow_variable_frames) {
  const uint64_t g = std::gcd(num_frames, hop);
  const uint64_t repeats = hop / g - 1;  // (lcm − N) / N
  uint64_t worst = 0;
  for (uint64_t k = 1; k <= repeats; ++k) worst = std::max(worst, (k * num_frames) % hop);
  return worst + (allow_variable_frames ? hop : 0);
}

RealtimeProcessor::RealtimeProcessor(std::unique_ptr<model::ModelInterface> model)
    : model_(std::move(model)), parameters_(ParameterState::create()), vad_state_(VadState::create()) {
  const uint32_t model_rate = model_->sample_rate();
  // Only the hop is needed before initialisation; the transform and the
  // spectrum are built there, within its bounds (a model file may give any
  // number of bins).
  const uint64_t hop = dsp::ResamplingStft::hop_for(model_rate, model_rate, model_->num_bins());
  hop_ = hop > kLargestHop ? 0 : hop;
  output_delay_ = static_cast<uint64_t>(model_->spec_shift()) * hop_ + hop_;
  parameters_->output_delay.store(output_delay_, kRelaxed);
  const std::optional<float> fixed = model_->fixed_mix_ratio();
  parameters_->enhancement_level.store(fixed.value_or(1.0f), kRelaxed);
  parameters_->parameters_fixed.store(fixed.has_value(), kRelaxed);
  detector_.setup(model_rate, std::max<uint64_t>(hop_, 1), 0.05f);
  configured_frames_ = hop_;
  sample_rate_ = model_rate;
}

RealtimeProcessor::~RealtimeProcessor() {
  parameters_->release();
  vad_state_->release();
}

QorvErrorCode RealtimeProcessor::initialize(uint32_t sample_rate, uint16_t num_channels, uint64_t num_frames,
                                            bool allow_variable_frames) {
  initialized_ = false;
  if (sample_rate < kMinimumRate || sample_rate > kMaximumRate) return QorvErrorCode_AudioConfigUnsupported;
  channels_ = num_channels;
  configured_frames_ = num_frames;
  sample_rate_ = sample_rate;
  // Memory runs out for absurd configurations long before any bound of the
  // types does; an allocation that fails anyway refuses the configuration
  // like the bounds do, and the processor stays uninitialised.
  try {
    return configure(sample_rate, num_channels, num_frames, allow_variable_frames);
  } catch (const std::bad_alloc &) {
    return QorvErrorCode_AudioConfigUnsupported;
  }
}

QorvErrorCode RealtimeProcessor::configure(uint32_t sample_rate, uint16_t num_channels, uint64_t num_frames,
                                           bool allow_variable_frames) {
  stft_.reset();
  // The transform's own buffers come from the model's bins, which a model
  // file may make of any size: they count towards the bound too, before
  // they are allocated.
  const uint64_t hop = dsp::ResamplingStft::hop_for(sample_rate, model_->sample_rate(), model_->num_bins());
  if (hop == 0 || hop > kMaximumBufferSamples / kStftSamplesPerHop ||
      model_->num_bins() > kMaximumBufferSamples / 2) {
    return QorvErrorCode_AudioConfigUnsupported;
  }
  stft_ = dsp::ResamplingStft::create(sample_rate, model_->sample_rate(), model_->num_bins());
  if (!stft_) return QorvErrorCode_AudioConfigUnsupported;
  if (num_channels == 0 || num_frames == 0) return QorvErrorCode_AudioConfigUnsupported;
  if (num_frames > kMaximumBlockSeconds * sample_rate) return QorvErrorCode_AudioConfigUnsupported;
  // A model file may give a network delay of any size too, so each step is
  // checked: an overflow refuses the configuration like the bound does.
  const uint64_t latency = processor::buffer_latency(num_frames, hop, allow_variable_frames);
  uint64_t capacity = 0, network_delay = 0, delay_capacity = 0, per_channel = 0, total = 0;
  const bool overflows =
      __builtin_add_overflow(latency, std::max(hop, num_frames), &capacity) ||
      __builtin_mul_overflow(static_cast<uint64_t>(model_->spec_shift()), hop, &network_delay) ||
      __builtin_add_overflow(network_delay, stft_->delay(), &network_delay) ||
      __builtin_add_overflow(network_delay, latency, &delay_capacity) ||
      __builtin_add_overflow(delay_capacity, 3 * hop, &delay_capacity) ||
      __builtin_add_overflow(2 * capacity, hop, &per_channel) ||
      __builtin_add_overflow(per_channel, delay_capacity, &per_channel) ||
      __builtin_mul_overflow(per_channel, uint64_t{num_channels}, &total) ||
      __builtin_add_overflow(total, kStftSamplesPerHop * hop + 2 * uint64_t{model_->num_bins()}, &total);
  if (overflows || total > kMaximumBufferSamples) return QorvErrorCode_AudioConfigUnsupported;

  hop_ = hop;
  allow_variable_frames_ = allow_variable_frames;
  hop_buffers_.assign(num_channels, std::vector<float>(hop_, 0.0f));
  hop_pointers_.resize(num_channels);
  for (uint16_t c = 0; c < num_channels; ++c) hop_pointers_[c] = hop_buffers_[c].data();

  buffer_latency_ = latency;
  // The silence goes where the stream would otherwise run short first.
  const bool hop_longer = hop_ > num_frames;
  input_ring_.prepare(num_channels, capacity, hop_longer ? buffer_latency_ : 0);
  output_ring_.prepare(num_channels, capacity, hop_longer ? 0 : buffer_latency_);

  output_delay_ = network_delay + buffer_latency_;
  parameters_->output_delay.store(output_delay_, kRelaxed);

  mono_a_.assign(hop_, 0.0f);
  mono_b_.assign(hop_, 0.0f);
  spectrum_.assign(model_->num_bins(), {});
  delay_line_.prepare(num_channels, delay_capacity, network_delay);

  gate_.set_sample_rate(static_cast<float>(sample_rate));
  gate_.reset();
  detector_.change_rate(sample_rate, hop_);
  vad_state_->maximum_speech_hold_duration.store(
      static_cast<float>(hop_) * 100.0f / static_cast<float>(sample_rate), kRelaxed);
  mixer_.reset();
  if (const std::optional<float> ratio = model_->smooth_mix_ratio()) {
    mixer_.emplace();
    mixer_->setup(sample_rate, hop_, *ratio);
  }
  model_->reset();
  was_active_ = false;
  failed_hops_ = 0;
  initialized_ = true;
  return QorvErrorCode_Success;
}

dsp::MultiBlock RealtimeProcessor::hop_block() { return {hop_pointers_.data(), channels_, hop_}; }

void RealtimeProcessor::reset_stream_state() {
  model_->reset();
  stft_->clear_stream();
  gate_.reset();
  detector_.clear();
  if (mixer_) mixer_->reset();
}

QorvErrorCode RealtimeProcessor::fail_block() {
  block_failed_ = true;
  for (uint16_t c = 0; c < block_.num_channels; ++c) {
    float *channel = block_.channel(c);
    const uint64_t stride = block_.stride();
    for (uint64_t i = 0; i < block_.num_frames; ++i) channel[i * stride] = 0.0f;
  }
  return QorvErrorCode_AudioConfigMismatch;
}

QorvErrorCode RealtimeProcessor::begin_block(const BlockView &block) {
  PhaseClock clock(profile_);
  block_ = block;
  block_failed_ = true;  // until the block is in the ring: no hops
  if (!initialized_) return QorvErrorCode_ModelNotInitialized;
  // A block with another channel count than configured would overflow the
  // rings of the missing channels after a few calls; it is refused at once.
  if (block.num_channels != channels_) return fail_block();

  level_ = parameters_->bypass.load(kRelaxed) ? 0.0f : parameters_->enhancement_level.load(kRelaxed);
  voice_gain_ = parameters_->voice_gain.load(kRelaxed);
  detector_.update_parameters(vad_state_->speech_hold_duration.load(kRelaxed),
                              vad_state_->minimum_speech_duration.load(kRelaxed),
                              vad_state_->sensitivity.load(kRelaxed));
  active_ = level_ > 0.0f || vad_state_->enabled.load(kRelaxed);

  if (parameters_->reset_request.load(kRelaxed)) {
    input_ring_.reset();
    output_ring_.reset();
    delay_line_.reset();
    reset_stream_state();
    parameters_->reset_request.store(false, kRelaxed);
  } else if (!active_ && was_active_) {
    // The rings and the delay line keep their contents: no gap in the output.
    reset_stream_state();
    was_active_ = false;
  }

  const bool length_ok = allow_variable_frames_ ? block.num_frames <= configured_frames_
                                                : block.num_frames == configured_frames_;
  if (!length_ok) return fail_block();
  bool complete = true;
  for (uint16_t c = 0; c < channels_; ++c) {
    complete &= input_ring_.push_channel(c, block.channel(c), block.stride(), block.num_frames) == block.num_frames;
  }
  if (!complete) return fail_block();
  block_failed_ = false;
  clock.mark(PhaseProfile::Input);
  return QorvErrorCode_Success;
}

RealtimeProcessor::HopStep RealtimeProcessor::next_hop() {
  if (block_failed_ || input_ring_.occupancy(0) < hop_) return HopStep::NoHop;
  PhaseClock clock(profile_);
  const dsp::MultiBlock hops = hop_block();
  input_ring_.pop_block(hops);
  dsp::silence_non_audio(hops, kLargestInputSample);
  if (!active_) {
    delay_line_.process(hops);
    if (!output_ring_.push_block(hops)) block_failed_ = true;
    clock.mark(PhaseProfile::TakeHop);
    return HopStep::Finished;
  }
  was_active_ = true;
  dsp::mix_down_to_mono(hops, mono_a_);
  delay_line_.process(hops);
  clock.mark(PhaseProfile::TakeHop);
  stft_->forward(mono_a_, spectrum_);
  clock.mark(PhaseProfile::Analysis);
  return HopStep::NeedsNetwork;
}

void RealtimeProcessor::finish_hop(bool enhanced) {
  synthesize_hop(enhanced);
  PhaseClock clock(profile_);
  // The gate shapes only the copy whose energy decides voice activity.
  std::copy(mono_a_.begin(), mono_a_.end(), mono_b_.begin());
  gate_.process(mono_b_);
  float energy = 0.0f;
  for (float x : mono_b_) energy += x * x;
  clock.mark(PhaseProfile::Voice);
  complete_hop(energy);
}

void RealtimeProcessor::synthesize_hop(bool enhanced) {
  PhaseClock clock(profile_);
  hop_enhanced_ = enhanced;
  stft_->inverse(spectrum_, mono_a_);
  if (!enhanced) {
    // The frame came back as it went in, but not delayed as the network
    // delays its output: the hop goes out as the delayed input, as in
    // bypass, and its mono mix is what the detector measures.
    ++failed_hops_;
    dsp::mix_down_to_mono(hop_block(), mono_a_);
  }
  clock.mark(PhaseProfile::Synthesis);
}

void RealtimeProcessor::complete_hop(float energy) {
  PhaseClock clock(profile_);
  const dsp::MultiBlock hops = hop_block();
  vad_state_->speech_detected.store(detector_.update(energy), kRelaxed);
  if (hop_enhanced_) {
    if (mixer_) {
      dsp::mix_down_to_mono(hops, mono_b_);
      mixer_->process(mono_b_, mono_a_);
    }
    dsp::apply_gain(std::span<float>(mono_a_), voice_gain_);
    dsp::mix_mono_into_each_channel(mono_a_, hops, level_);
  }
  if (!output_ring_.push_block(hops)) block_failed_ = true;
  clock.mark(PhaseProfile::Mix);
}

QorvErrorCode RealtimeProcessor::end_block() {
  PhaseClock clock(profile_);
  if (block_failed_ || output_ring_.occupancy(0) < block_.num_frames) return fail_block();
  bool complete = true;
  for (uint16_t c = 0; c < channels_; ++c) {
    complete &= output_ring_.pop_channel(c, block_.channel(c), block_.stride(), block_.num_frames) ==
                block_.num_frames;
  }
  if (!complete) return fail_block();
  clock.mark(PhaseProfile::Output);
  return QorvErrorCode_Success;
}

QorvErrorCode RealtimeProcessor::process(const BlockView &block) {
  const QorvErrorCode begun = begin_block(block);
  if (begun != QorvErrorCode_Success) return begun;
  for (HopStep step = next_hop(); step != HopStep::NoHop; step = next_hop()) {
    if (step == HopStep::NeedsNetwork) finish_hop(model_->process(network_frame()));
  }
  return end_block();
}

}  // namespace qorv::processor

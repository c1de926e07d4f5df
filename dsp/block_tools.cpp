/*
 * Sample loops that average channels into mono, blend mono back, scale, and zero out-of-range
 * values, writing straight through the caller's pointers and keeping no state between calls.
 */
#include "dsp/block_tools.h"

#include <cmath>

#include <algorithm>
#include <cstring>

namespace qorv::dsp {

void mix_down_to_mono(const MultiBlock &input, std::span<float> output) {
  // The shorter length wins, so output samples past the input's frames keep their old values.
  const uint64_t n = std::min<uint64_t>(input.num_frames, output.size());
  std::memcpy(output.data(), input.channels[0], n * sizeof(float));
  for (uint16_t c = 1; c < input.num_channels; ++c) {
    const float *channel = input.channels[c];
    for (uint64_t i = 0; i < n; ++i) output[i] += channel[i];
  }
  const float scale = 1.0f / static_cast<float>(input.num_channels);
  for (uint64_t i = 0; i < n; ++i) output[i] *= scale;
}

void mix_mono_into_each_channel(std::span<const float> mono, const MultiBlock &output, float ratio) {
  // Beyond saving work, this keeps a NaN in mono out of the channels, since NaN times 0 is still
  // NaN.
  if (ratio == 0.0f) return;
  const uint64_t n = std::min<uint64_t>(output.num_frames, mono.size());
  const float keep = 1.0f - ratio;
  for (uint16_t c = 0; c < output.num_channels; ++c) {
    float *channel = output.channels[c];
    for (uint64_t i = 0; i < n; ++i) channel[i] = mono[i] * ratio + channel[i] * keep;
  }
}

void apply_gain(std::span<float> mono, float gain) {
  if (gain == 1.0f) return;
  for (float &x : mono) x *= gain;
}

void apply_gain(const MultiBlock &block, float gain) {
  if (gain == 1.0f) return;
  // The braces build a span, which selects the mono overload.
  for (uint16_t c = 0; c < block.num_channels; ++c) apply_gain({block.channels[c], block.num_frames}, gain);
}

// The bound is inclusive: with 10, a sample of -10 stays and -12 becomes 0.
void silence_non_audio(const MultiBlock &block, float bound) {
  for (uint16_t c = 0; c < block.num_channels; ++c) {
    float *samples = block.channels[c];
    // The comparison is false for NaN as well; written as a select, it
    // vectorises.
    for (uint64_t i = 0; i < block.num_frames; ++i) samples[i] = std::fabs(samples[i]) <= bound ? samples[i] : 0.0f;
  }
}

}  // namespace qorv::dsp

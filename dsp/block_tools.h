// Small tools on blocks of 32-bit float audio. Blocks are views: a
// multi-channel block is an array of channel pointers with a visible frame
// count; a mono block is one run of samples.
#pragma once

#include <cstdint>
#include <span>

namespace qorv::dsp {

struct MultiBlock {
  float *const *channels = nullptr;
  uint16_t num_channels = 0;
  uint64_t num_frames = 0;
};

// output = average of the input channels (input needs at least one channel).
void mix_down_to_mono(const MultiBlock &input, std::span<float> output);
// Every channel sample becomes mono·ratio + sample·(1 − ratio); ratio 0 does nothing.
void mix_mono_into_each_channel(std::span<const float> mono, const MultiBlock &output, float ratio);
// Multiplies every visible sample by gain; gain 1 does nothing.
void apply_gain(const MultiBlock &block, float gain);
void apply_gain(std::span<float> mono, float gain);
// Every visible sample that is not finite or whose magnitude exceeds `bound`
// becomes 0.
void silence_non_audio(const MultiBlock &block, float bound);

}  // namespace qorv::dsp

/*
 * Measures the energy of the enhanced block, lets the detector turn it into a target gain of 0 or
 * 1, mixes in the reference, then moves the gain towards the target sample by sample. The gain
 * carries over between calls, so a fade continues across blocks.
 */
#include "dsp/smooth_mixer.h"

#include <algorithm>
#include <cmath>

namespace qorv::dsp {

void SmoothVadMixer::setup(uint32_t sample_rate, uint64_t hop, float mix_ratio) {
  detector_.setup(sample_rate, hop, 0.05f);
  const float length = std::round(0.03f * static_cast<float>(sample_rate));
  if (std::isnan(length)) {
    fade_length_ = 0;
  } else if (length >= 2147483647.0f) {
    fade_length_ = INT32_MAX;
  } else if (length <= -2147483648.0f) {
    fade_length_ = INT32_MIN;
  } else {
    fade_length_ = static_cast<int32_t>(length);
  }
  // After fade_length_ steps 1% of the distance to the target is left; at 48000 Hz that is 1440
  // steps.
  coefficient_ = std::pow(0.01f, 1.0f / static_cast<float>(fade_length_));
  gain_ = 0.0f;
  target_ = 0.0f;
  countdown_ = 0;
  mix_ratio_ = mix_ratio;
}

void SmoothVadMixer::reset() {
  detector_.clear();
  gain_ = 0.0f;
  target_ = 0.0f;
  countdown_ = 0;
}

void SmoothVadMixer::process(std::span<const float> reference, std::span<float> enhanced) {
  float energy = 0.0f;
  // Taken before the mix, so the reference has no influence on the decision.
  for (float x : enhanced) energy += x * x;
  target_ = detector_.update(energy) ? 1.0f : 0.0f;
  countdown_ = fade_length_;
  const size_t n = std::min(reference.size(), enhanced.size());
  for (size_t i = 0; i < n; ++i) enhanced[i] = enhanced[i] * mix_ratio_ + reference[i] * (1.0f - mix_ratio_);
  for (float &x : enhanced) {
    if (countdown_ > 0) {
      --countdown_;
      // The countdown restarts with each block, so the jump to the exact target needs a block of
      // at least fade_length_ samples.
      gain_ = countdown_ == 0 ? target_ : gain_ * coefficient_ + (1.0f - coefficient_) * target_;
    }
    x *= gain_;
  }
}

}  // namespace qorv::dsp

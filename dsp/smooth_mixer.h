// Blends enhanced and unprocessed mono signal in a fixed ratio and fades the
// result in and out with voice activity.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/vad.h"

namespace qorv::dsp {

class SmoothVadMixer {
 public:
  void setup(uint32_t sample_rate, uint64_t hop, float mix_ratio);
  // Clears the detector and the fade.
  void reset();
  // enhanced = fade · (enhanced · ratio + reference · (1 − ratio)), in place.
  void process(std::span<const float> reference, std::span<float> enhanced);

  float gain() const { return gain_; }
  int32_t fade_length() const { return fade_length_; }
  float coefficient() const { return coefficient_; }
  const VadDetector &detector() const { return detector_; }

 private:
  VadDetector detector_;
  float gain_ = 0.0f;
  float target_ = 0.0f;
  float coefficient_ = 0.0f;
  int32_t countdown_ = 0;
  int32_t fade_length_ = 0;
  float mix_ratio_ = 1.0f;
};

}  // namespace qorv::dsp

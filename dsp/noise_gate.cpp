#include "dsp/noise_gate.h"

#include <algorithm>
#include <cmath>

namespace qorv::dsp {

void NoiseGate::set_sample_rate(float sr) {
  sample_rate_ = sr;
  release_step_ = 1.0f / (release_ms_ * 0.001f * sr);
  attack_step_ = 1.0f / (attack_ms_ * 0.001f * sr);
  hold_increment_ = 1.0f / sr;
  envelope_decay_ = (open_threshold_db_ - close_threshold_db_) / (sr * 0.013333334f);
}

void NoiseGate::reset() {
  gain_ = 0.0f;
  envelope_ = 0.0f;
  hold_timer_ = 0.0f;
  open_ = false;
}

void NoiseGate::process(std::span<float> block) {
  constexpr float kPi = 3.1415927f;
  for (float &x : block) {
    const float level = std::fabs(x);
    if (level > open_threshold_ && !open_) open_ = true;
    // A not-a-number on either side of the maximum is ignored.
    float peak = envelope_;
    if (std::isnan(peak)) {
      peak = level;
    } else if (!std::isnan(level)) {
      peak = std::max(peak, level);
    }
    envelope_ = peak - envelope_decay_;
    bool closed_now = false;
    if (open_ && close_threshold_ > envelope_) {
      open_ = false;
      hold_timer_ = 0.0f;
      closed_now = true;
    }
    if (open_ && !closed_now) {
      gain_ = std::min(gain_ + attack_step_, 1.0f);
    } else {
      hold_timer_ += hold_increment_;
      if (hold_timer_ > hold_time_) gain_ = std::max(gain_ - release_step_, 0.0f);
    }
    if (gain_ != ramp_gain_) {
      ramp_gain_ = gain_;
      ramp_ = 1.0f - std::cos(kPi * gain_);
    }
    x = x * ramp_ * 0.5f;
  }
}

}  // namespace qorv::dsp

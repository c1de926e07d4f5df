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
  // The state lives in locals for the loop: the block could alias the
  // members as far as the compiler knows, which would store and reload every
  // one of them on each sample.
  bool open = open_;
  float envelope = envelope_, gain = gain_, hold_timer = hold_timer_;
  float ramp_gain = ramp_gain_, ramp = ramp_;
  for (float &x : block) {
    const float level = std::fabs(x);
    if (level > open_threshold_ && !open) open = true;
    // A not-a-number on either side of the maximum is ignored.
    float peak = envelope;
    if (std::isnan(peak)) {
      peak = level;
    } else if (!std::isnan(level)) {
      peak = std::max(peak, level);
    }
    envelope = peak - envelope_decay_;
    bool closed_now = false;
    if (open && close_threshold_ > envelope) {
      open = false;
      hold_timer = 0.0f;
      closed_now = true;
    }
    if (open && !closed_now) {
      gain = std::min(gain + attack_step_, 1.0f);
    } else {
      hold_timer += hold_increment_;
      if (hold_timer > hold_time_) gain = std::max(gain - release_step_, 0.0f);
    }
    if (gain != ramp_gain) {
      ramp_gain = gain;
      ramp = 1.0f - std::cos(kPi * gain);
    }
    x = x * ramp * 0.5f;
  }
  open_ = open;
  envelope_ = envelope;
  gain_ = gain;
  hold_timer_ = hold_timer;
  ramp_gain_ = ramp_gain;
  ramp_ = ramp;
}

}  // namespace qorv::dsp

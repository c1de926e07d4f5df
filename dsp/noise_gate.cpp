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

namespace {
constexpr float kPi = 3.1415927f;
}  // namespace

void NoiseGate::process(std::span<float> block) {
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

namespace {
// Four gates in the lanes of a vector. The kernel is built for the baseline
// instruction set only: with fused multiply-adds the energy's sum would
// round differently from the one-gate path.
typedef float v4 __attribute__((vector_size(16)));
typedef int32_t m4 __attribute__((vector_size(16)));
constexpr int kLanes = 4;

v4 select(m4 mask, v4 yes, v4 no) {
  const m4 y = reinterpret_cast<m4>(yes), o = reinterpret_cast<m4>(no);
  return reinterpret_cast<v4>((y & mask) | (o & ~mask));
}
v4 absolute(v4 x) { return reinterpret_cast<v4>(reinterpret_cast<m4>(x) & 0x7fffffff); }
bool any_lane(m4 mask) {
  const m4 folded = mask | __builtin_shufflevector(mask, mask, 2, 3, 0, 1);
  return (folded[0] | folded[1]) != 0;
}
void transpose_4x4(v4 *r) {
  const v4 a = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5), b = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  const v4 c = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5), d = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(a, c, 0, 1, 4, 5), r[1] = __builtin_shufflevector(a, c, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(b, d, 0, 1, 4, 5), r[3] = __builtin_shufflevector(b, d, 2, 3, 6, 7);
}
}  // namespace

// G groups of four gates, one sample of every lane per step; each lane takes
// process()'s steps, written as selects (std::max(a, b) is a < b ? b : a,
// std::min(a, b) is b < a ? b : a).
template <int G>
void NoiseGate::energies_of_lanes(NoiseGate *const *gates, const float *const *blocks, uint64_t n, float *energies) {
  constexpr int L = G * kLanes;
  v4 open_threshold[G], close_threshold[G], decay[G], attack[G], release[G], hold_increment[G], hold_time[G];
  v4 envelope[G], gain[G], hold_timer[G], ramp_gain[G], ramp[G], energy[G];
  m4 open[G];
  for (int g = 0; g < G; ++g) {
    for (int l = 0; l < kLanes; ++l) {
      const NoiseGate &gate = *gates[g * kLanes + l];
      open_threshold[g][l] = gate.open_threshold_, close_threshold[g][l] = gate.close_threshold_;
      decay[g][l] = gate.envelope_decay_, attack[g][l] = gate.attack_step_, release[g][l] = gate.release_step_;
      hold_increment[g][l] = gate.hold_increment_, hold_time[g][l] = gate.hold_time_;
      envelope[g][l] = gate.envelope_, gain[g][l] = gate.gain_, hold_timer[g][l] = gate.hold_timer_;
      ramp_gain[g][l] = gate.ramp_gain_, ramp[g][l] = gate.ramp_;
      open[g][l] = gate.open_ ? -1 : 0;
      energy[g][l] = 0.0f;
    }
  }
  const v4 zero{}, one = zero + 1.0f;
  // The gate's state through one sample of each lane of group g, to the gain.
  auto advance = [&](int g, v4 x) {
    const v4 level = absolute(x);
    open[g] |= level > open_threshold[g];
    // A not-a-number envelope takes the level; a not-a-number level keeps the envelope.
    const m4 take_level = (envelope[g] != envelope[g]) | (envelope[g] < level);
    envelope[g] = select(take_level, level, envelope[g]) - decay[g];
    const m4 closed_now = open[g] & (close_threshold[g] > envelope[g]);
    open[g] &= ~closed_now;
    hold_timer[g] = select(closed_now, zero, hold_timer[g]);
    const v4 up = gain[g] + attack[g];
    const v4 opened = select(one < up, one, up);
    const v4 held = hold_timer[g] + hold_increment[g];
    const v4 down = gain[g] - release[g];
    const v4 released = select(held > hold_time[g], select(down < zero, zero, down), gain[g]);
    gain[g] = select(open[g], opened, released);
    hold_timer[g] = select(open[g], hold_timer[g], held);
    return gain[g];
  };
  // The sample shaped by the ramp of its gain, its square into the energy.
  auto shape = [&](int g, v4 x) {
    x = x * ramp[g] * 0.5f;
    energy[g] += x * x;
  };
  // The ramp brought to the gain of one sample: a cosine for each lane whose gain moved.
  auto follow = [&](int g, v4 sample_gain) {
    const m4 changed = sample_gain != ramp_gain[g];
    if (!any_lane(changed)) return;
    for (int l = 0; l < kLanes; ++l) {
      if (changed[l] == 0) continue;
      ramp_gain[g][l] = sample_gain[l];
      ramp[g][l] = 1.0f - std::cos(kPi * sample_gain[l]);
    }
  };
  // Four samples of each of four lanes at a time, turned from one vector per
  // lane into one per sample. The gains do not depend on the ramp:
  // one test over the four samples finds the usual case of a steady gain.
  uint64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int g = 0; g < G; ++g) {
      v4 r[kLanes], gains[kLanes];
      for (int l = 0; l < kLanes; ++l) __builtin_memcpy(&r[l], blocks[g * kLanes + l] + i, sizeof(v4));
      transpose_4x4(r);
      for (int t = 0; t < kLanes; ++t) gains[t] = advance(g, r[t]);
      const m4 moved = (gains[0] != ramp_gain[g]) | (gains[1] != ramp_gain[g]) | (gains[2] != ramp_gain[g]) |
                       (gains[3] != ramp_gain[g]);
      if (any_lane(moved)) {
        for (int t = 0; t < kLanes; ++t) {
          follow(g, gains[t]);
          shape(g, r[t]);
        }
      } else {
        for (int t = 0; t < kLanes; ++t) shape(g, r[t]);
      }
    }
  }
  for (; i < n; ++i) {
    for (int g = 0; g < G; ++g) {
      v4 x;
      for (int l = 0; l < kLanes; ++l) x[l] = blocks[g * kLanes + l][i];
      follow(g, advance(g, x));
      shape(g, x);
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int l = 0; l < kLanes; ++l) {
      NoiseGate &gate = *gates[g * kLanes + l];
      gate.envelope_ = envelope[g][l], gate.gain_ = gain[g][l], gate.hold_timer_ = hold_timer[g][l];
      gate.ramp_gain_ = ramp_gain[g][l], gate.ramp_ = ramp[g][l];
      gate.open_ = open[g][l] != 0;
      energies[g * kLanes + l] = energy[g][l];
    }
  }
  static_assert(L % kLanes == 0);
}

void NoiseGate::energies_of_many(NoiseGate *const *gates, const float *const *blocks, uint32_t count, uint64_t n,
                                 float *energies) {
  uint32_t i = 0;
  for (; i + 2 * kLanes <= count; i += 2 * kLanes) energies_of_lanes<2>(gates + i, blocks + i, n, energies + i);
  for (; i + kLanes <= count; i += kLanes) energies_of_lanes<1>(gates + i, blocks + i, n, energies + i);
  // The rest one at a time, through process() on a copy of each sample.
  for (; i < count; ++i) {
    float energy = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      float x = blocks[i][j];
      gates[i]->process({&x, 1});
      energy += x * x;
    }
    energies[i] = energy;
  }
}

}  // namespace qorv::dsp

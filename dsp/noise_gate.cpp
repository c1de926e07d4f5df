#include "dsp/noise_gate.h"

#include <algorithm>
#include <cmath>

#include "dsp/vector_lanes.h"

namespace qorv::dsp {

void NoiseGate::set_sample_rate(float sr) {
  sample_rate_ = sr;
  // At 48000 Hz a full release takes 19200 samples and a full attack 288.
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

// Eight gates' parameters and state, lane by lane, as the lane kernel takes them.
struct NoiseGate::Lanes {
  static constexpr int kWidth = 8;
  float open_threshold[kWidth], close_threshold[kWidth], decay[kWidth], attack[kWidth], release[kWidth];
  float hold_increment[kWidth], hold_time[kWidth];
  float envelope[kWidth], gain[kWidth], hold_timer[kWidth], ramp_gain[kWidth], ramp[kWidth];
  int32_t open[kWidth];
};

namespace {

using lanes::f8;
using lanes::i8;
using Lanes = NoiseGate::Lanes;
constexpr int kWidth = Lanes::kWidth;
// Samples per call of the lane kernel: its shaped samples fit on the stack.
constexpr uint64_t kChunk = 64;
// Up to this many gates run one after the other, not in the lanes: the lane
// kernel costs about what three gates alone cost.
constexpr uint32_t kFewLanes = 2;

// The lane kernel is compiled for several x86-64 levels, the best picked when
// the library is loaded. It only adds, subtracts, multiplies and compares, so
// every level gives the same bits as the one-gate path; the squares are
// summed outside it, at the baseline level, where no multiply-add fuses.
#if defined(QORV_NO_TARGET_CLONES)
#define QORV_GATE_KERNEL
#else
#define QORV_GATE_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

// Helpers over the vector types as template parameters, and the kernel's
// body as a template the kernel calls with pointers only: clang refuses
// vector values across a call in code built without AVX, the baseline clone
// included, unless templates that are always inlined carry them.
template <class V, class T>
[[gnu::always_inline]] inline V load8(const T *p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class T, class V>
[[gnu::always_inline]] inline void store8(T *p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}
template <class F, class M>
[[gnu::always_inline]] inline F select(M mask, F yes, F no) {
  return reinterpret_cast<F>((reinterpret_cast<M>(yes) & mask) | (reinterpret_cast<M>(no) & ~mask));
}
template <class M>
[[gnu::always_inline]] inline bool any_lane(M mask) {
  int any = 0;
  for (int l = 0; l < kWidth; ++l) any |= mask[l];
  return any != 0;
}

// process()'s steps for eight gates over `count` samples from `start` of
// their blocks, written as selects (std::max(a, b) is a < b ? b : a,
// std::min(a, b) is b < a ? b : a); sample t of lane l goes to
// shaped[t · 8 + l].
template <class f8, class i8>
[[gnu::always_inline]] inline void shape_lanes_body(Lanes &s, const float *const *blocks, uint64_t start,
                                                    uint64_t count, float *shaped) {
  const f8 open_threshold = load8<f8>(s.open_threshold), close_threshold = load8<f8>(s.close_threshold);
  const f8 decay = load8<f8>(s.decay), attack = load8<f8>(s.attack), release = load8<f8>(s.release);
  const f8 hold_increment = load8<f8>(s.hold_increment), hold_time = load8<f8>(s.hold_time);
  f8 envelope = load8<f8>(s.envelope), gain = load8<f8>(s.gain), hold_timer = load8<f8>(s.hold_timer);
  f8 ramp_gain = load8<f8>(s.ramp_gain), ramp = load8<f8>(s.ramp);
  i8 open = load8<i8>(s.open);
  const f8 zero{}, one = zero + 1.0f;
  // The gate's state through one sample of each lane, to the gain: the gains
  // do not depend on the ramp.
  auto advance = [&](f8 x) {
    const f8 level = reinterpret_cast<f8>(reinterpret_cast<i8>(x) & 0x7fffffff);
    open |= level > open_threshold;
    // A not-a-number envelope takes the level; a not-a-number level keeps the envelope.
    const i8 take_level = (envelope != envelope) | (envelope < level);
    envelope = select(take_level, level, envelope) - decay;
    const i8 closed_now = open & (close_threshold > envelope);
    open &= ~closed_now;
    hold_timer = select(closed_now, zero, hold_timer);
    const f8 up = gain + attack;
    const f8 opened = select(one < up, one, up);
    const f8 held = hold_timer + hold_increment;
    const f8 down = gain - release;
    const f8 released = select(held > hold_time, select(down < zero, zero, down), gain);
    gain = select(open, opened, released);
    hold_timer = select(open, hold_timer, held);
    return gain;
  };
  // The ramp brought to the gain of one sample: a cosine for each lane whose gain moved.
  auto follow = [&](f8 sample_gain) {
    const i8 changed = sample_gain != ramp_gain;
    if (!any_lane(changed)) return;
    for (int l = 0; l < kWidth; ++l) {
      if (changed[l] == 0) continue;
      ramp_gain[l] = sample_gain[l];
      ramp[l] = 1.0f - std::cos(kPi * sample_gain[l]);
    }
  };
  // Eight samples of each lane at a time, turned from one vector per lane
  // into one per sample; one test over the eight finds the usual case of a
  // steady gain.
  uint64_t t = 0;
  for (; t + kWidth <= count; t += kWidth) {
    f8 r[kWidth], gains[kWidth];
    for (int l = 0; l < kWidth; ++l) r[l] = load8<f8>(blocks[l] + start + t);
    lanes::transpose_8x8(r);
    i8 moved{};
    for (int k = 0; k < kWidth; ++k) {
      gains[k] = advance(r[k]);
      moved |= gains[k] != ramp_gain;
    }
    const bool steady = !any_lane(moved);
    for (int k = 0; k < kWidth; ++k) {
      if (!steady) follow(gains[k]);
      store8(shaped + (t + k) * kWidth, r[k] * ramp * 0.5f);
    }
  }
  for (; t < count; ++t) {
    f8 x;
    for (int l = 0; l < kWidth; ++l) x[l] = blocks[l][start + t];
    follow(advance(x));
    store8(shaped + t * kWidth, x * ramp * 0.5f);
  }
  store8(s.envelope, envelope), store8(s.gain, gain), store8(s.hold_timer, hold_timer);
  store8(s.ramp_gain, ramp_gain), store8(s.ramp, ramp), store8(s.open, open);
}

QORV_GATE_KERNEL void shape_lanes(Lanes &s, const float *const *blocks, uint64_t start, uint64_t count,
                                  float *shaped) {
  shape_lanes_body<f8, i8>(s, blocks, start, count, shaped);
}

}  // namespace

void NoiseGate::energies_of_many(NoiseGate *const *gates, const float *const *blocks, uint32_t count, uint64_t n,
                                 float *energies) {
  for (uint32_t first = 0; first < count; first += kWidth) {
    // A last group of fewer than eight fills its lanes with its last gate
    // again, on its block, which is only read; those lanes' results are
    // dropped.
    const uint32_t used = std::min<uint32_t>(kWidth, count - first);
    if (used <= kFewLanes) {
      // The lanes would mostly run idle: each gate alone, on copies.
      for (uint32_t i = first; i < count; ++i) {
        float energy = 0.0f, copy[kChunk];
        for (uint64_t start = 0; start < n; start += kChunk) {
          const uint64_t chunk = std::min(kChunk, n - start);
          std::copy(blocks[i] + start, blocks[i] + start + chunk, copy);
          gates[i]->process({copy, chunk});
          for (uint64_t t = 0; t < chunk; ++t) energy += copy[t] * copy[t];
        }
        energies[i] = energy;
      }
      break;
    }
    Lanes s;
    const float *lane_blocks[kWidth];
    for (int l = 0; l < kWidth; ++l) {
      const uint32_t i = first + std::min<uint32_t>(static_cast<uint32_t>(l), used - 1);
      const NoiseGate &g = *gates[i];
      lane_blocks[l] = blocks[i];
      s.open_threshold[l] = g.open_threshold_, s.close_threshold[l] = g.close_threshold_;
      s.decay[l] = g.envelope_decay_, s.attack[l] = g.attack_step_, s.release[l] = g.release_step_;
      s.hold_increment[l] = g.hold_increment_, s.hold_time[l] = g.hold_time_;
      s.envelope[l] = g.envelope_, s.gain[l] = g.gain_, s.hold_timer[l] = g.hold_timer_;
      s.ramp_gain[l] = g.ramp_gain_, s.ramp[l] = g.ramp_;
      s.open[l] = g.open_ ? -1 : 0;
    }
    float energy[kWidth] = {};
    float shaped[kChunk * kWidth];
    for (uint64_t start = 0; start < n; start += kChunk) {
      const uint64_t chunk = std::min(kChunk, n - start);
      shape_lanes(s, lane_blocks, start, chunk, shaped);
      // Each lane's squares summed in the samples' order, as energy += x · x does.
      for (uint64_t t = 0; t < chunk; ++t) {
        for (int l = 0; l < kWidth; ++l) energy[l] += shaped[t * kWidth + l] * shaped[t * kWidth + l];
      }
    }
    for (uint32_t l = 0; l < used; ++l) {
      NoiseGate &g = *gates[first + l];
      g.envelope_ = s.envelope[l], g.gain_ = s.gain[l], g.hold_timer_ = s.hold_timer[l];
      g.ramp_gain_ = s.ramp_gain[l], g.ramp_ = s.ramp[l];
      g.open_ = s.open[l] != 0;
      energies[first + l] = energy[l];
    }
  }
}

}  // namespace qorv::dsp

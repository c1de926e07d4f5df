// A noise gate with a peak envelope, hold time and raised-cosine ramps.
#pragma once

#include <cstdint>
#include <span>

namespace qorv::dsp {

class NoiseGate {
 public:
  // Recomputes the rate-dependent steps; thresholds and hold time stay.
  void set_sample_rate(float sample_rate);
  // Clears the running state.
  void reset();
  // Gates a mono block in place, sample by sample.
  void process(std::span<float> block);
  // For many gates at once, the energy of what process() would make of a
  // block: gates[i] over blocks[i] (n samples each, i < count, left as they
  // are), its gated samples' squares summed in order into energies[i]; each
  // gate's state and each energy the same bits as process() and that sum one
  // gate after the other. Several gates run in the lanes of one vector, since
  // one gate's samples depend on each other's.
  static void energies_of_many(NoiseGate *const *gates, const float *const *blocks, uint32_t count, uint64_t n,
                               float *energies);

  float gain() const { return gain_; }
  float envelope() const { return envelope_; }
  bool is_open() const { return open_; }

 private:
  float open_threshold_db_ = -35.0f;
  float close_threshold_db_ = -40.0f;
  float release_ms_ = 400.0f;
  float attack_ms_ = 6.0f;
  float hold_ms_ = 100.0f;
  float open_threshold_ = 0.017782794f;
  float close_threshold_ = 0.01f;
  float sample_rate_ = 48000.0f;
  float release_step_ = 1.0f / (0.4f * 48000.0f);
  float attack_step_ = 1.0f / (0.006f * 48000.0f);
  float hold_time_ = hold_ms_ * 0.001f;  // seconds, fixed from the setting
  float hold_increment_ = 1.0f / 48000.0f;
  float envelope_decay_ = 0.0078125f;
  float gain_ = 0.0f;
  float envelope_ = 0.0f;
  float hold_timer_ = 0.0f;
  bool open_ = false;
  // 1 − cos(π · gain) for the gain it was last computed at: the gain sits at
  // 0 or 1 for most of a stream, so most samples take no cosine.
  float ramp_gain_ = 0.0f;
  float ramp_ = 0.0f;

 public:
  struct Lanes;  // the state of eight gates side by side, for energies_of_many
};

}  // namespace qorv::dsp

// Hop-by-hop speech detector on signal energy.
#pragma once

#include <array>
#include <cstdint>

namespace qorv::dsp {

class VadDetector {
 public:
  static constexpr uint64_t kHistory = 101;  // the current hop and up to 100 earlier ones

  // A detector for `hop` frames at `sample_rate` Hz with a hold of
  // `hold_seconds`, no minimum speech count and threshold 1e-6.
  void setup(uint32_t sample_rate, uint64_t hop, float hold_seconds);
  // The parameter update at the start of a processing call.
  void update_parameters(float hold_seconds, float minimum_seconds, float sensitivity);
  // Carries the durations over to a new rate and hop and clears the history.
  void change_rate(uint32_t sample_rate, uint64_t hop);
  // One hop's energy (sum of squares) in, the decision out.
  bool update(float energy);
  // Clears position, run counter, history and decision.
  void clear();

  bool speech() const { return speech_; }
  uint64_t window() const { return window_; }
  uint64_t majority() const { return majority_; }
  uint64_t minimum_speech_count() const { return minimum_count_; }
  float threshold() const { return threshold_; }
  uint64_t hop() const { return hop_; }
  uint32_t sample_rate() const { return sample_rate_; }

 private:
  uint64_t hops_for(float seconds) const;
  void set_window(uint64_t window);

  uint64_t position_ = 0;
  uint64_t window_ = 1;
  uint64_t minimum_count_ = 0;
  uint64_t majority_ = 1;
  uint64_t run_counter_ = 0;
  uint64_t hop_ = 1;
  float threshold_ = 1e-6f;
  uint32_t sample_rate_ = 48000;
  std::array<bool, kHistory> history_{};
  bool speech_ = false;
};

}  // namespace qorv::dsp

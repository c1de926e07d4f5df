// Where a processor's hops spend their time outside the network, phase by
// phase, for the profiling benchmark. A processor or group with a profile
// attached adds each phase's time to it; without one it reads no clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace qorv::processor {

struct PhaseProfile {
  enum Phase : uint8_t {
    Input,      // begin_block: parameters, a requested reset, the block into the input ring
    TakeHop,    // the hop out of the ring, non-audio silenced, mono mix, delay line
    Analysis,   // the forward transform
    Network,    // the network's pass (a group's, over all its streams)
    Synthesis,  // the inverse transform
    Voice,      // the gate on a copy of the hop and its energy
    Mix,        // the voice-activity detector, smooth mixer, voice gain, the mix into each channel, the output ring
    Output,     // end_block: the block out of the output ring
    kPhaseCount
  };
  static constexpr std::array<const char *, kPhaseCount> kNames = {
      "input", "take_hop", "analysis", "network", "synthesis", "voice", "mix", "output"};

  std::array<double, kPhaseCount> seconds{};
};

// Marks phase ends; does nothing without a profile.
class PhaseClock {
 public:
  explicit PhaseClock(PhaseProfile *profile) : profile_(profile) {
    if (profile_ != nullptr) last_ = std::chrono::steady_clock::now();
  }
  void mark(PhaseProfile::Phase phase) {
    if (profile_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    profile_->seconds[phase] += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  PhaseProfile *profile_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace qorv::processor

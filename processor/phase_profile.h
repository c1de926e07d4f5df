// Where a processor's hops spend their time outside the network, phase by
// phase, for the profiling benchmark. A processor or group with a profile
// attached adds each phase's time to it; without one it reads no clock.
#pragma once

#include <array>
#include <cstdint>

#include "tensor/section_clock.h"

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

using PhaseClock = tensor::SectionClock<PhaseProfile>;

}  // namespace qorv::processor

#pragma once

#include <cstdint>
#include <vector>

namespace qorv::dsp {

// Periodic Hann window of length n: 0.5 − 0.5·cos(2πi/n), in 32-bit floats.
std::vector<float> hann_window(uint64_t n);
// The synthesis window that makes overlap-add with hop `hop` an identity:
// window[i] / Σ over frames of window[f·hop + i mod hop]².
std::vector<float> synthesis_window(const std::vector<float> &window, uint64_t hop);

}  // namespace qorv::dsp

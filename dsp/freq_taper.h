#pragma once

#include <cstdint>
#include <vector>

namespace qorv::dsp {

// n gains: 1 up to bin a − b, a raised-cosine fall to 0 at bin a + b (or the
// last bin), 0 beyond; gain[0] is always 1. n must be at least 1.
std::vector<float> make_freq_taper(uint64_t n, uint64_t a, uint64_t b);

}  // namespace qorv::dsp

/*
 * Computes the gain curve that fades a spectrum out around a chosen bin.
 */
#include "dsp/freq_taper.h"

#include <algorithm>
#include <cmath>

namespace qorv::dsp {

std::vector<float> make_freq_taper(uint64_t n, uint64_t a, uint64_t b) {
  constexpr float kPi = 3.1415927f;
  const uint64_t c = a >= b ? a - b : 0;
  // For n = 481, a = 480 and b = 24 the fall runs from bin 456 to bin 480, passing 0.5 at bin 468.
  const uint64_t m = std::min(a + b, n - 1);
  const float d = static_cast<float>(m) - static_cast<float>(c);
  std::vector<float> gain(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (i <= c) {
      gain[i] = 1.0f;
    } else if (i < m) {
      gain[i] = 0.5f * (std::cos(kPi * static_cast<float>(i - c) / d) + 1.0f);
    } else {
      gain[i] = 0.0f;
    }
  }
  gain[0] = 1.0f;
  gain[n - 1] = std::clamp(gain[n - 1], 0.0f, 1.0f);
  return gain;
}

}  // namespace qorv::dsp

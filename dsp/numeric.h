// Conversions from 32-bit float values to counts.
#pragma once

#include <cmath>
#include <cstdint>

namespace qorv::dsp {

// Rounds half away from zero and converts to an unsigned count, saturating:
// negative or not-a-number gives 0, values past the range the largest count.
inline uint64_t round_to_count(float x) {
  const float r = std::round(x);
  if (!(r > 0.0f)) return 0;
  if (r >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

}  // namespace qorv::dsp

/*
 * Converts between single and half precision by integer work on the bit patterns, without
 * rounding. Narrowing builds a truncated candidate and accepts it only if half_to_float widens it
 * back to the same bits, so the two directions must stay exact inverses. The array form repeats
 * that test and stops at the first failure.
 */
#include "tensor/ops/half_precision.h"

#include <cstring>

namespace qorv::tensor {
namespace {
uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
float float_of(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
}  // namespace

float half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0x1f) return float_of(sign | 0x7f800000u | (mantissa << 13));
  // 112 is the difference of the exponent biases, 127 - 15: 1.0 is 0x3c00, whose exponent 15
  // becomes 127.
  if (exponent != 0) return float_of(sign | ((exponent + 112) << 23) | (mantissa << 13));
  if (mantissa == 0) return float_of(sign);
  // Subnormal half: normalise into the single-precision exponent range.
  uint32_t e = 113;
  // Terminates because zero has already returned; mantissa 1 shifts ten times, leaving e = 103,
  // which is 2^-24.
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --e;
  }
  return float_of(sign | (e << 23) | ((mantissa & 0x3ffu) << 13));
}

bool to_half_exactly(float v, uint16_t *half) {
  const uint32_t b = bits_of(v);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  const uint32_t exponent = (b >> 23) & 0xffu;
  const uint32_t mantissa = b & 0x7fffffu;
  uint16_t candidate;
  if (exponent == 0xff) {
    if (mantissa != 0) return false;  // NaN: its payload would not survive
    candidate = static_cast<uint16_t>(sign | 0x7c00u);
  } else if (exponent == 0 && mantissa == 0) {
    candidate = sign;
  } else if (exponent >= 113 && exponent <= 142) {
    candidate = static_cast<uint16_t>(sign | ((exponent - 112) << 10) | (mantissa >> 13));
  } else if (exponent >= 103 && exponent < 113) {
    // Below 2^-14 only multiples of 2^-24 are halves (subnormal).
    const uint32_t shift = 126 - exponent;  // 14 .. 23
    const uint64_t full = (uint64_t{1} << 23) | mantissa;
    candidate = static_cast<uint16_t>(sign | (full >> shift));
  } else {
    return false;
  }
  // Catches bits lost in the shifts: 0.1f widens back to a different pattern, so it is refused and
  // *half stays untouched.
  if (bits_of(half_to_float(candidate)) != b) return false;
  *half = candidate;
  return true;
}

bool to_half_exactly(const float *values, uint64_t n, uint16_t *out) {
  for (uint64_t i = 0; i < n; ++i) {
    if (!to_half_exactly(values[i], out + i)) return false;
  }
  return true;
}

}  // namespace qorv::tensor

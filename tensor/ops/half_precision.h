// Half-precision (IEEE binary16) copies of weight matrices.
//
// A network's matrix-vector products stream their weights from memory on
// every frame, so the bytes per weight set their cost. A matrix whose every
// value is exactly a half-precision number (a network exported that way) is
// kept a second time in half precision and read from there: converting a
// half to single precision is exact, so the products compute the same
// single-precision arithmetic on the same values from half the bytes.
#pragma once

#include <cstdint>

namespace qorv::tensor {

// The half-precision number equal to v, if there is one (zeros, infinities,
// normal and subnormal halves); false for every other value, NaN included.
bool to_half_exactly(float v, uint16_t *half);

// The single-precision value of a half-precision number (exact).
float half_to_float(uint16_t half);

// Converts n values; false (and *out left partly written) as soon as one is
// not exactly a half-precision number.
bool to_half_exactly(const float *values, uint64_t n, uint16_t *out);

}  // namespace qorv::tensor

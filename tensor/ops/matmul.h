// Matrix products on raw operands and matrix-vector products over a model's
// weights, in single or half precision.
#pragma once

#include <cstdint>

#include "tensor/tensor.h"

namespace qorv::tensor {

// c = a · b (a: m × k, b: k × n, c: m × n) with signed element strides (row
// stride, column stride) for each operand; negative strides are allowed. c
// is overwritten, not accumulated.
void matmul_raw(uint64_t m, uint64_t n, uint64_t k, const float *a, int64_t rsa, int64_t csa, const float *b,
                int64_t rsb, int64_t csb, float *c, int64_t rsc, int64_t csc);

// y[0..n) = bias + x · a for a contiguous vector x[0..k) and a matrix a
// [k, n] already checked to lie inside its elements (require_matrix); bias
// (n contiguous values) may be null. y must not overlap x or a.
void vector_times_matrix(const float *x, uint64_t k, const Tensor &a, const float *bias, float *y);
// The same for a contiguous [k, m] matrix in half precision (half_precision.h);
// only where half_weights() was true when the copy was made.
void vector_times_half_matrix(const float *x, uint64_t k, const uint16_t *a, uint64_t m, const float *bias, float *y);
// vector_times_matrix from the model's half-precision copy of a when it has
// one (half not null, a's [k, m] values), else from a itself.
void vector_times_weights(const float *x, uint64_t k, const Tensor &a, const uint16_t *half, const float *bias,
                          float *y);

// vector_times_weights for `rows` rows: y[r·ldy + (0..n)] = bias + x[r·ldx +
// (0..k)] · a for r < rows, each row's values exactly those of
// vector_times_weights on that row alone, whatever the other rows hold. The
// rows share each weight read, so the matrix streams from memory once for
// all of them. y's rows must not overlap x, a or each other.
void rows_times_weights(uint64_t rows, const float *x, uint64_t ldx, uint64_t k, const Tensor &a,
                        const uint16_t *half, const float *bias, float *y, uint64_t ldy);

// Floating-point operations of all matrix products on this thread so far
// (2·m·n·k each), for throughput figures.
uint64_t matmul_flop_count();

}  // namespace qorv::tensor

// Operations on tensors. Outputs come from the arenas; nothing here touches
// the general-purpose heap. Violated shapes, ranks and indices are fatal
// errors (tensor/error.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tensor/arena/allocation.h"
#include "tensor/tensor.h"

namespace qorv::tensor {

using Permutation = std::array<uint64_t, 4>;

// Padding in elements: left and right apply to the last dimension, top and
// bottom to the one before it.
struct Padding {
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
};

// out = a · b over the first two dimensions of each operand (a: m × k,
// b: k × n, out: m × n), any strides. out is overwritten, not accumulated.
void matmul(const Tensor &a, const Tensor &b, const TensorMut &out);

// The same product on raw operands with signed element strides (row stride,
// column stride). Negative strides are allowed.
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

// Floating-point operations of all matrix products on this thread so far
// (2·m·n·k each), for throughput figures.
uint64_t matmul_flop_count();

// Concatenation of up to 8 standard-layout inputs of equal rank along axis.
Dims create_output_shape(std::span<const Tensor *const> inputs, uint64_t axis);
void concat(std::span<const Tensor *const> inputs, uint64_t axis, const TensorMut &out);
// Concatenates along the last dimension into a new heap block, consuming the inputs.
TensorMut concat_into_output(std::span<Tensor> inputs, ArenaSet &arenas);

// Reorders the view's dimensions without copying.
template <bool M>
void permute(BasicTensor<M> &tensor, const Permutation &permutation);
// A new temporary holding the permuted rank-4 tensor in standard layout.
TensorMut permute_copy(const Tensor &tensor, const Permutation &permutation, ArenaSet &arenas);
// Fills dst (of the permuted shape) from src; ranks 1 to 4.
void permute_into_tensor(const Tensor &src, const TensorMut &dst, const Permutation &permutation);

// dst[j, i, ...] = src[i, j, ...].
void transpose_standard_layout(const Tensor &src, const TensorMut &dst);

// A new zero-padded temporary; the input must be in standard layout.
TensorMut pad_copy(const Tensor &tensor, const Padding &padding, ArenaSet &arenas);

// Shape changes without copying; the tensor must be in standard layout.
template <bool M>
void flatten_range(BasicTensor<M> &tensor);
// Removes a leading dimension of extent 1.
template <bool M>
void squeeze_leading(BasicTensor<M> &tensor);
// Splits the last extent e into (e / inner, inner).
template <bool M>
void split_last(BasicTensor<M> &tensor, uint64_t inner);
template <bool M>
void reshape(BasicTensor<M> &tensor, std::span<const int64_t> targets);
template <bool M>
void unsqueeze(BasicTensor<M> &tensor);

// a += b element by element (no broadcasting).
void add(const TensorMut &a, const Tensor &b);
void relu(const TensorMut &tensor);
// x[i] = max(x[i], 0); NaN becomes 0.
void relu_array(float *x, uint64_t n);
void tanh(const TensorMut &tensor);
void sigmoid(const TensorMut &tensor);
// Multiplies every element by a scalar.
void scale(const TensorMut &tensor, float factor);

// A new heap block of rank 4: a · b with broadcasting over right-aligned shapes.
TensorMut broadcast_mul(const Tensor &a, const Tensor &b, ArenaSet &arenas);

// Copies src into dst element by element.
void copy_from_tensor(const TensorMut &dst, const Tensor &src);

// Row-major walk of two tensors in step, each over its own shape, stopping
// when either runs out; f(dst_offset, src_offset). Offsets past a tensor's
// len are fatal.
template <class F>
void walk_in_step(const Dims &shape_a, const Dims &strides_a, uint64_t len_a, const Dims &shape_b,
                  const Dims &strides_b, uint64_t len_b, F &&f);

}  // namespace qorv::tensor

#include "tensor/ops/walk.h"

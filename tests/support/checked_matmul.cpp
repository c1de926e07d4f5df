/*
 * Checks ranks first, then that each operand's furthest element lies inside its tensor, and only
 * then passes bare pointers and strides to the kernel.
 */
#include "checked_matmul.h"

#include <cinttypes>

#include "tensor/error.h"
#include "tensor/ops/matmul.h"

namespace qorv::test {
namespace {

// Largest element offset a two-dimensional walk reaches, which must lie
// inside the tensor.
void check_reach(const char *name, uint64_t rows, uint64_t cols, uint64_t rs, uint64_t cs, uint64_t len) {
  // An empty walk touches no element, and rows - 1 would wrap around for zero.
  if (rows == 0 || cols == 0) return;
  uint64_t reach = 0, part = 0;
  // The last element sits at (rows - 1) * rs + (cols - 1) * cs: 2 rows by 3 columns with strides 3
  // and 1 reach offset 5, which needs at least 6 elements. Overflow counts as out of reach, since
  // a wrapped sum could look small enough to pass.
  if (__builtin_mul_overflow(rows - 1, rs, &reach) || __builtin_mul_overflow(cols - 1, cs, &part) ||
      __builtin_add_overflow(reach, part, &reach) || reach >= len) {
    QORV_FATAL("matmul: %s reaches past its %" PRIu64 " elements", name, len);
  }
}

}  // namespace

void matmul(const tensor::Tensor &a, const tensor::Tensor &b, const tensor::TensorMut &out) {
  if (a.ndim() < 2 || b.ndim() < 2 || out.ndim() < 2) {
    QORV_FATAL("index out of bounds: matmul needs operands of rank 2 or more (ranks %" PRIu64 ", %" PRIu64
               ", %" PRIu64 ")",
               a.ndim(), b.ndim(), out.ndim());
  }
  const uint64_t m = a.shape()[0], k = a.shape()[1], n = b.shape()[1];
  const uint64_t rsa = a.strides()[0], csa = a.strides()[1];
  const uint64_t rsb = b.strides()[0], csb = b.strides()[1];
  const uint64_t rsc = out.strides()[0], csc = out.strides()[1];
  check_reach("left operand", m, k, rsa, csa, a.len());
  check_reach("right operand", k, n, rsb, csb, b.len());
  check_reach("output", m, n, rsc, csc, out.len());
  tensor::matmul_raw(m, n, k, a.data(), static_cast<int64_t>(rsa), static_cast<int64_t>(csa), b.data(),
                     static_cast<int64_t>(rsb), static_cast<int64_t>(csb), out.data(), static_cast<int64_t>(rsc),
                     static_cast<int64_t>(csc));
}

}  // namespace qorv::test

// The product of two tensor views through the library's matrix kernels, with
// every operand's reach checked against its elements first: the tests walk
// the kernels' paths with it over every layout of the operands.
#pragma once

#include "tensor/tensor.h"

namespace qorv::test {

// out = a · b over the first two dimensions of each operand (a: m × k,
// b: k × n, out: m × n), any strides; out is overwritten. Fatal
// (tensor::FatalError) for ranks below 2 and for an operand whose strides
// reach past its elements.
void matmul(const tensor::Tensor &a, const tensor::Tensor &b, const tensor::TensorMut &out);

}  // namespace qorv::test

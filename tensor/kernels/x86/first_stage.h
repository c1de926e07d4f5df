// The first convolution of a block: the path its shape takes.
#pragma once

#include <cstdint>

#include "tensor/kernels/frame_shape.h"
#include "tensor/kernels/x86/along_positions.h"
#include "tensor/kernels/x86/depthwise.h"
#include "tensor/kernels/x86/dot.h"
#include "tensor/kernels/x86/grouped.h"

namespace qorv::tensor {
namespace {

// One output row of the first convolution: depthwise by the depthwise
// blocks, a single dense output by dot products, a 1 × 1 convolution to
// fewer outputs than a vector per group along positions, every other shape by
// the grouped blocks, with P4 … P1 positions per block of 4 … 1 vectors.
// Many: over several frames (their positions walked), else over one; each
// its own function, so that a lone frame's code stays as tight as it was.
template <class Vec, int P4, int P3, int P2, int P1, bool Many>
inline __attribute__((always_inline)) void first_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                       uint64_t width, const float *weight, const float *bias,
                                                       const Finish &f, float *out) {
  if (runs_depthwise(d.in_channels, d.out_channels, d.groups)) {
    depthwise_blocks<Vec>(d, in, rows, width, weight, bias, f, out);
  } else if (runs_as_dot(d.in_channels, d.out_channels, d.groups)) {
    dot_stage<Vec, Many>(d, in, rows, width, weight, bias, f, out);
  } else if (runs_along_positions(d, kLanesOf<Vec>)) {
    position_stage<Vec, Many>(d, in, rows, width, weight, bias, f, out);
  } else {
    grouped_stage<Vec, P4, P3, P2, P1, Many>(d, in, rows, width, weight, bias, f, out);
  }
}

}  // namespace
}  // namespace qorv::tensor

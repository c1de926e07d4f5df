// The kernels of a convolution block's output row: the entry points, which
// take the 16-lane variant where wide_vectors() says it runs and the 8-lane
// one otherwise, on each call.
#pragma once

#include <cstdint>

#include "tensor/kernels/frame_shape.h"
#include "tensor/kernels/x86/frame_conv_variants.h"
#include "tensor/ops/kernel.h"

namespace qorv::tensor {

// One output row of the first convolution from `rows` input rows of `width`
// positions (per frame, for d.frames frames), with weights in the layout the path of its shape reads
// (tensor/network/frame_conv_weights.h).
inline void first_stage_kernel(const FrameShape &d, const float *in, uint64_t rows, uint64_t width,
                               const float *weight, const float *bias, const Finish &f, float *out) {
#if QORV_HAS_WIDE_KERNELS
  if (wide_vectors()) {
    if (d.frames > 1) return first_stage_frames_wide(d, in, rows, width, weight, bias, f, out);
    return first_stage_wide(d, in, rows, width, weight, bias, f, out);
  }
#endif
  if (d.frames > 1) return first_stage_frames_narrow(d, in, rows, width, weight, bias, f, out);
  first_stage_narrow(d, in, rows, width, weight, bias, f, out);
}

// The pointwise stage: out[x][0..C) = finish(bias + sum over c of
// in[x][c] · weight[c][0..C)); C a multiple of 8.
inline void pointwise_kernel(const float *in, uint64_t positions, uint64_t cin, const float *weight, uint64_t C,
                             const float *bias, const Finish &f, float *out) {
#if QORV_HAS_WIDE_KERNELS
  if (wide_vectors()) return pointwise_wide(in, positions, cin, weight, C, bias, f, out);
#endif
  pointwise_narrow(in, positions, cin, weight, C, bias, f, out);
}

}  // namespace qorv::tensor

// The convolution kernels on 16-lane vectors (frame_conv_variants.h).
#include "tensor/kernels/x86/first_stage.h"
#include "tensor/kernels/x86/frame_conv_variants.h"
#include "tensor/kernels/x86/pointwise.h"
#include "tensor/ops/kernel.h"

namespace qorv::tensor {

#if QORV_HAS_WIDE_KERNELS
namespace {

// Internal to this file behind pointwise_wide, a function of the default
// target that cannot inline it: only so may the compiler pass the finish's
// fields in registers rather than the record on the stack.
QORV_WIDE_KERNEL void pointwise_lanes(const float *__restrict in, uint64_t positions, uint64_t cin,
                                      const float *__restrict weight, uint64_t C, const float *bias, const Finish f,
                                      float *__restrict out) {
  // 24 sums, two weight vectors and the broadcast of AVX-512's 32 registers.
  uint64_t o0 = 0;
  // Rows of 8, 16 or 32 positions (the bands of a halving encoder) would
  // leave a third of the last block of 12 idle: blocks of 8 fit them exactly.
  const bool eights = positions % 8 == 0 && positions % 12 != 0;
  for (; o0 + 32 <= C; o0 += 32) {
    if (eights) {
      pointwise_block<v16, 2, 8>(in, positions, cin, weight, C, bias, f, out, o0);
    } else {
      pointwise_block<v16, 2, 12>(in, positions, cin, weight, C, bias, f, out, o0);
    }
  }
  if (o0 + 16 <= C) {
    pointwise_block<v16, 1, 16>(in, positions, cin, weight, C, bias, f, out, o0);
    o0 += 16;
  }
  if (o0 < C) pointwise_block<v8, 1, 8>(in, positions, cin, weight, C, bias, f, out, o0);
}

}  // namespace

void pointwise_wide(const float *__restrict in, uint64_t positions, uint64_t cin, const float *__restrict weight,
                    uint64_t C, const float *bias, const Finish f, float *__restrict out) {
  pointwise_lanes(in, positions, cin, weight, C, bias, f, out);
}

// At most 24 accumulators of AVX-512's 32 registers.
QORV_WIDE_KERNEL void first_stage_wide(const FrameShape d, const float *__restrict in, uint64_t rows,
                                       uint64_t width, const float *__restrict weight, const float *bias,
                                       const Finish f, float *__restrict out) {
  first_stage<v16, 6, 8, 12, 16, false>(d, in, rows, width, weight, bias, f, out);
}

QORV_WIDE_KERNEL void first_stage_frames_wide(const FrameShape d, const float *__restrict in, uint64_t rows,
                                              uint64_t width, const float *__restrict weight, const float *bias,
                                              const Finish f, float *__restrict out) {
  first_stage<v16, 6, 8, 12, 16, true>(d, in, rows, width, weight, bias, f, out);
}
#endif

}  // namespace qorv::tensor

// The convolution kernels' variants, one per instruction-set family:
// frame_conv_kernels.h picks one on each call.
#pragma once

#include <cstdint>

#include "tensor/kernels/frame_shape.h"
#include "tensor/ops/kernel.h"

namespace qorv::tensor {

// Bias, batch norm and activation over `positions` rows of `channels`, then
// the added row: the output pass of a stage that stored its sums unfinished
// (avx2/, beside the 8-lane kernels, whose clones call its clone for their
// own level directly).
void finish_rows(float *__restrict out, uint64_t positions, uint64_t channels, const float *bias, const Finish &f);

// 8 lanes (avx2/): the register blocking of AVX2's 16 vector registers,
// compiled as clones for x86-64-v4, v3 and the baseline, one of which the
// loader picks.
void first_stage_narrow(FrameShape d, const float *__restrict in, uint64_t rows, uint64_t width,
                        const float *__restrict weight, const float *bias, Finish f, float *__restrict out);
// The same over several frames (d.frames > 1).
void first_stage_frames_narrow(FrameShape d, const float *__restrict in, uint64_t rows, uint64_t width,
                               const float *__restrict weight, const float *bias, Finish f, float *__restrict out);
void pointwise_narrow(const float *__restrict in, uint64_t positions, uint64_t cin, const float *__restrict weight,
                      uint64_t C, const float *bias, Finish f, float *__restrict out);

#if QORV_HAS_WIDE_KERNELS
// 16 lanes (avx512/): AVX-512's 32 registers, where wide_vectors() is true.
void first_stage_wide(FrameShape d, const float *__restrict in, uint64_t rows, uint64_t width,
                      const float *__restrict weight, const float *bias, Finish f, float *__restrict out);
void first_stage_frames_wide(FrameShape d, const float *__restrict in, uint64_t rows, uint64_t width,
                             const float *__restrict weight, const float *bias, Finish f, float *__restrict out);
void pointwise_wide(const float *__restrict in, uint64_t positions, uint64_t cin, const float *__restrict weight,
                    uint64_t C, const float *bias, Finish f, float *__restrict out);
#endif

}  // namespace qorv::tensor

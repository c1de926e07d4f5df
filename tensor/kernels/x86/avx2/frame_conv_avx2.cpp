// The convolution kernels on 8-lane vectors (frame_conv_variants.h).
#include "tensor/kernels/x86/first_stage.h"
#include "tensor/kernels/x86/frame_conv_variants.h"
#include "tensor/kernels/x86/pointwise.h"
#include "tensor/ops/kernel.h"

namespace qorv::tensor {

QORV_KERNEL void finish_rows(float *__restrict out, uint64_t positions, uint64_t channels, const float *bias,
                             const Finish &f) {
  for (uint64_t x = 0; x < positions; ++x) {
    float *__restrict row = out + x * channels;
    if (bias != nullptr) {
      for (uint64_t o = 0; o < channels; ++o) row[o] += bias[o];
    }
    if (f.scale != nullptr) {
      for (uint64_t o = 0; o < channels; ++o) row[o] = f.shift[o] + row[o] * f.scale[o];
    }
    if (f.relu) {
      // As relu_array(): NaN compares false and becomes 0.
      for (uint64_t o = 0; o < channels; ++o) row[o] = row[o] > 0.0f ? row[o] : 0.0f;
    }
    if (f.add != nullptr) {
      const float *__restrict a = f.add + x * channels;
      for (uint64_t o = 0; o < channels; ++o) row[o] += a[o];
    }
  }
}

// Needs C to be a multiple of 8.
QORV_KERNEL void pointwise_narrow(const float *__restrict in, uint64_t positions, uint64_t cin,
                                  const float *__restrict weight, uint64_t C, const float *bias, const Finish f,
                                  float *__restrict out) {
  // Twelve sums, two weight vectors and the broadcast: 15 of AVX2's 16
  // vector registers, and eight loads for twelve multiply-adds.
  uint64_t o0 = 0;
  for (; o0 + 16 <= C; o0 += 16) pointwise_block<v8, 2, 6>(in, positions, cin, weight, C, bias, f, out, o0);
  if (o0 < C) pointwise_block<v8, 1, 8>(in, positions, cin, weight, C, bias, f, out, o0);
}

// Twelve accumulators: with the weight and the broadcast, 14 of AVX2's 16 registers.
QORV_KERNEL void first_stage_narrow(const FrameShape d, const float *__restrict in, uint64_t rows, uint64_t width,
                                    const float *__restrict weight, const float *bias, const Finish f,
                                    float *__restrict out) {
  first_stage<v8, 3, 4, 6, 8, false>(d, in, rows, width, weight, bias, f, out);
}

QORV_KERNEL void first_stage_frames_narrow(const FrameShape d, const float *__restrict in, uint64_t rows,
                                           uint64_t width, const float *__restrict weight, const float *bias,
                                           const Finish f, float *__restrict out) {
  first_stage<v8, 3, 4, 6, 8, true>(d, in, rows, width, weight, bias, f, out);
}

}  // namespace qorv::tensor

// The pointwise stage: a dense 1 × 1 convolution over positions.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tensor/kernels/x86/rows.h"

namespace qorv::tensor {
namespace {

// The pointwise stage: out[x][0..C) = finish(bias + sum over c of
// in[x][c] · weight[c][0..C)). Blocks of P positions by V vectors of
// outputs stay in registers: each step loads the V weight vectors once for
// all P positions, whose P·V sums are independent chains.
template <class Vec, int V, int P>
inline __attribute__((always_inline)) void pointwise_block(const float *in, uint64_t positions, uint64_t cin,
                                                           const float *weight, uint64_t C, const float *bias,
                                                           const Finish &f, float *out, uint64_t o0) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const Vec zero = {};
  constexpr uint64_t kPositions = P;
  for (uint64_t x0 = 0; x0 < positions; x0 += kPositions) {
    const uint64_t count = std::min(kPositions, positions - x0);
    Vec acc[kPositions][V];
    for (uint64_t r = 0; r < kPositions; ++r) {
      for (int k = 0; k < V; ++k) acc[r][k] = bias != nullptr ? load<Vec>(bias + o0 + L * k) : zero;
    }
    const float *rows[kPositions];
    for (uint64_t r = 0; r < kPositions; ++r) rows[r] = in + (x0 + std::min(r, count - 1)) * cin;
    for (uint64_t c = 0; c < cin; ++c) {
      Vec w[V];
      for (int k = 0; k < V; ++k) w[k] = load<Vec>(weight + c * C + o0 + L * k);
      for (uint64_t r = 0; r < kPositions; ++r) {
        QORV_BROADCAST(v, rows[r][c]);
        for (int k = 0; k < V; ++k) acc[r][k] += w[k] * v;
      }
    }
    for (uint64_t r = 0; r < count; ++r) {
      float *row = out + (x0 + r) * C;
      const float *add = f.add != nullptr ? f.add + (x0 + r) * C : nullptr;
      for (int k = 0; k < V; ++k) finish_store(acc[r][k], f, o0 + L * k, add, row);
    }
  }
}

}  // namespace
}  // namespace qorv::tensor

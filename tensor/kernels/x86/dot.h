// A convolution to a single output as dot products over channels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tensor/kernels/x86/rows.h"

namespace qorv::tensor {
namespace {

// Lane p of one step of the fold below: vectors a and b, in blocks of 2H
// lanes, become the sum of the block's halves, a's in the block's first H
// lanes and b's in its last H.
template <uint64_t L, uint64_t H, bool High>
constexpr int32_t fold_lane(uint64_t p) {
  const uint64_t block = p / (2 * H) * (2 * H), r = p % (2 * H);
  return static_cast<int32_t>((r >= H ? L : 0) + block + r % H + (High ? H : 0));
}

template <class Vec, uint64_t H, size_t... P>
[[gnu::always_inline]] inline Vec fold(const Vec &a, const Vec &b, std::index_sequence<P...>) {
  constexpr uint64_t L = sizeof...(P);
  return __builtin_shufflevector(a, b, fold_lane<L, H, false>(P)...) +
         __builtin_shufflevector(a, b, fold_lane<L, H, true>(P)...);
}

// Leaves in lane p of v[0] the sum of the lanes of v[p], for p < L: a
// transposing tree of L − 1 folds of two shuffles and an addition, where
// summing the lanes of each vector alone would be a dependent chain per
// vector. The order stays put: after the folds of half-width H, lanes
// [k · 2H, k · 2H + H) of v[i] hold partial sums of the original
// v[i + k · 2H], and the next H lanes those of v[i + H + k · 2H].
template <class Vec, uint64_t H>
[[gnu::always_inline]] inline void fold_step(Vec *v) {
  for (uint64_t i = 0; i < H; ++i) v[i] = fold<Vec, H>(v[i], v[i + H], std::make_index_sequence<kLanesOf<Vec>>{});
  if constexpr (H > 1) fold_step<Vec, H / 2>(v);
}

// A single dense output, L positions at a time: per position the vector
// sum over taps and channel vectors of weights times inputs (a remainder of
// 8 channels on 16 lanes fills the lower half), the weights loaded once for
// the L positions, then the lanes of the L sums folded into one vector; the
// finish is a second pass over the one-channel row.
template <class Vec, bool Many>
inline __attribute__((always_inline)) void dot_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                  uint64_t width, const float *weight, const float *bias,
                                                  const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t cin = d.in_channels, positions = d.positions();
  PositionWalk walk(d);
  for (uint64_t x0 = 0; x0 < positions; x0 += L) {
    const uint64_t count = std::min<uint64_t>(L, positions - x0);
    uint64_t offsets[L];
    position_offsets<L, Many>(d, walk, x0, count, offsets);
    Vec acc[L];
    for (uint64_t l = 0; l < L; ++l) acc[l] = Vec{};
    for (uint64_t i = 0; i < d.kernel_h; ++i) {
      const float *row = kernel_row(d, in, rows, width, i);
      if (row == nullptr) continue;
      for (uint64_t j = 0; j < d.kernel_w; ++j) {
        const float *src = row + j * d.dilation_w * cin;
        const float *w = weight + (i * d.kernel_w + j) * cin;
        uint64_t c = 0;
        for (; c + L <= cin; c += L) {
          const Vec wv = load<Vec>(w + c);
#pragma GCC unroll 16
          for (uint64_t l = 0; l < L; ++l) acc[l] += wv * load<Vec>(src + offsets[l] + c);
        }
        if (c < cin) {
          Vec wv = {};
          __builtin_memcpy(&wv, w + c, 8 * sizeof(float));
#pragma GCC unroll 16
          for (uint64_t l = 0; l < L; ++l) {
            Vec v = {};
            __builtin_memcpy(&v, src + offsets[l] + c, 8 * sizeof(float));
            acc[l] += wv * v;
          }
        }
      }
    }
    fold_step<Vec, L / 2>(acc);
    const float b = bias != nullptr ? bias[0] : 0.0f;
    for (uint64_t l = 0; l < count; ++l) out[x0 + l] = acc[0][l] + b;
  }
  finish_rows(out, positions, 1, nullptr, f);
}

}  // namespace
}  // namespace qorv::tensor

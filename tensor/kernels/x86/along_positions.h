// A 1 × 1 convolution to few outputs per group, run along positions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tensor/kernels/x86/rows.h"

namespace qorv::tensor {
namespace {

// Lane p of the first (Second false) or second row of a pair whose H × H
// blocks off the diagonal swap places: the step of a transpose by blocks.
template <uint64_t L, uint64_t H, bool Second>
constexpr int32_t swap_lane(uint64_t p) {
  const bool upper = (p & H) != 0;
  return static_cast<int32_t>(Second ? (upper ? L + p : p + H) : (upper ? L + p - H : p));
}

template <class Vec, uint64_t H, size_t... P>
[[gnu::always_inline]] inline void swap_blocks(Vec &a, Vec &b, std::index_sequence<P...>) {
  constexpr uint64_t L = sizeof...(P);
  const Vec first = __builtin_shufflevector(a, b, swap_lane<L, H, false>(P)...);
  b = __builtin_shufflevector(a, b, swap_lane<L, H, true>(P)...);
  a = first;
}

// Transposes L vectors of L lanes in place: log2(L) steps of L shuffles.
template <class Vec, uint64_t H>
[[gnu::always_inline]] inline void transpose_step(Vec *v) {
  for (uint64_t i = 0; i < kLanesOf<Vec>; ++i) {
    if ((i & H) == 0) swap_blocks<Vec, H>(v[i], v[i + H], std::make_index_sequence<kLanesOf<Vec>>{});
  }
  if constexpr (H > 1) transpose_step<Vec, H / 2>(v);
}

// Whether a convolution runs along positions: 1 × 1 with stride 1 and fewer
// outputs than a vector per group over whole vectors of inputs per group (the
// five filter taps of each group of the coefficient skip), where vectors of
// outputs would leave lanes idle and broadcast one input per product.
inline bool runs_along_positions(const FrameShape &d, uint64_t lanes) {
  const uint64_t per_group = d.in_channels / d.groups, out_per_group = d.out_channels / d.groups;
  return d.kernel_h == 1 && d.kernel_w == 1 && d.stride_w == 1 && out_per_group < 8 && per_group % lanes == 0;
}

// The most outputs whose finished sums a block of positions gathers, to
// store them position by position.
constexpr uint64_t kPositionTile = 32;

// Stores the finished sums of L positions from x0 on, tile[o] holding output
// o along the positions (zero from C up to a whole vector): each L outputs
// transposed back to position rows and stored as whole vectors. A row's last
// vector runs past its end into the next position's row, whose first vector
// is stored after it (the last outputs go first), so a caller keeps this to
// blocks that another position follows and to an added row that is not the
// output itself.
template <class Vec>
[[gnu::always_inline]] inline void store_position_rows(Vec *tile, uint64_t C, const float *add, float *out,
                                                       uint64_t x0) {
  constexpr uint64_t L = kLanesOf<Vec>;
  for (uint64_t c0 = (C - 1) / L * L;; c0 -= L) {
    Vec v[L];
    for (uint64_t l = 0; l < L; ++l) v[l] = tile[c0 + l];
    transpose_step<Vec, L / 2>(v);
    for (uint64_t l = 0; l < L; ++l) {
      const uint64_t at = (x0 + l) * C + c0;
      Vec row = v[l];
      if (add != nullptr) row += load<Vec>(add + at);
      store(out + at, row);
    }
    if (c0 == 0) break;
  }
}

// That convolution, L positions at a time: each block of L inputs of L
// positions is transposed in registers, so that a vector holds one input
// channel along the positions, and each output of the group adds that vector
// times its weight, broadcast (the grouped layout: per group, [in of group]
// [outputs padded to 8]). The sums, finished, are transposed back and stored
// by position where few outputs allow (store_position_rows), else output by
// output.
template <class Vec, bool Many>
inline __attribute__((always_inline)) void position_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                       uint64_t width, const float *weight, const float *bias,
                                                       const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t C = d.out_channels, cin = d.in_channels;
  const uint64_t per_group = cin / d.groups, out_per_group = C / d.groups;
  const float *row = kernel_row(d, in, rows, width, 0);
  const uint64_t positions = d.positions();
  const uint64_t values = positions * C;
  const bool apart = f.add == nullptr || f.add + values <= out || out + values <= f.add;
  const bool tiles = C <= kPositionTile && apart;
  Vec tile[kPositionTile + L];
  for (uint64_t o = C; o < kPositionTile + L; ++o) tile[o] = Vec{};
  PositionWalk walk(d);
  for (uint64_t x0 = 0; x0 < positions; x0 += L) {
    const uint64_t count = std::min<uint64_t>(L, positions - x0);
    const bool tiled = tiles && x0 + L < positions;
    uint64_t offsets[L];
    if constexpr (Many) position_offsets<L, Many>(d, walk, x0, count, offsets);
    for (uint64_t g = 0; g < d.groups; ++g) {
      Vec acc[8];
      for (int k = 0; k < 8; ++k) acc[k] = Vec{};
      for (uint64_t c0 = 0; c0 < per_group; c0 += L) {
        // Positions past the row's end repeat the last one and are not stored.
        Vec v[L];
        for (uint64_t l = 0; l < L; ++l) {
          const uint64_t at = Many ? offsets[l] : (x0 + std::min<uint64_t>(l, count - 1)) * cin;
          v[l] = load<Vec>(row + at + g * per_group + c0);
        }
        transpose_step<Vec, L / 2>(v);
        const float *w = weight + (g * per_group + c0) * 8;
        for (uint64_t i = 0; i < L; ++i, w += 8) {
#pragma GCC unroll 8
          for (uint64_t k = 0; k < 8; ++k) {
            if (k >= out_per_group) break;
            QORV_BROADCAST(b, w[k]);
            acc[k] += b * v[i];
          }
        }
      }
      for (uint64_t k = 0; k < out_per_group; ++k) {
        const uint64_t o = g * out_per_group + k;
        Vec sums = acc[k];
        if (bias != nullptr) sums += bias[o];
        if (f.scale != nullptr) sums = f.shift[o] + sums * f.scale[o];
        if (f.relu) sums = sums > Vec{} ? sums : Vec{};  // NaN compares false and becomes 0, as relu_array()
        if (tiled) {
          tile[o] = sums;
          continue;
        }
        for (uint64_t l = 0; l < count; ++l) {
          const uint64_t at = (x0 + l) * C + o;
          out[at] = f.add != nullptr ? sums[l] + f.add[at] : sums[l];
        }
      }
    }
    if (tiled) store_position_rows<Vec>(tile, C, f.add, out, x0);
  }
}

}  // namespace
}  // namespace qorv::tensor

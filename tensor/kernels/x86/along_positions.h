// A 1 × 1 convolution to few outputs per group, run along positions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tensor/kernels/x86/rows.h"

namespace qorv::tensor {
namespace {

// The lanes of the shuffles a transpose takes, each one instruction that
// moves whole values without a copy of its operands: within each 128-bit
// block, the low or high pairs interleaved (unpack) or two lanes from each
// source (Shufps: lanes 0, 1 or 2, 3 of both); and 128-bit blocks picked from
// the two sources (Blocks: on 16 lanes, blocks 0, 2 or 1, 3 of each; on 8,
// block 0 or 1 of each). Lane p's source: below L from a, else from b.
enum class Shuffle { UnpackLow, UnpackHigh, ShufpsLow, ShufpsHigh, BlocksLow, BlocksHigh };

template <uint64_t L, Shuffle S>
constexpr int32_t shuffle_lane(uint64_t p) {
  const uint64_t block = p / 4 * 4, q = p % 4;
  switch (S) {
    case Shuffle::UnpackLow: return static_cast<int32_t>((q % 2 ? L : 0) + block + q / 2);
    case Shuffle::UnpackHigh: return static_cast<int32_t>((q % 2 ? L : 0) + block + 2 + q / 2);
    case Shuffle::ShufpsLow: return static_cast<int32_t>((q >= 2 ? L : 0) + block + q % 2);
    case Shuffle::ShufpsHigh: return static_cast<int32_t>((q >= 2 ? L : 0) + block + 2 + q % 2);
    case Shuffle::BlocksLow:
    case Shuffle::BlocksHigh: {
      const uint64_t high = S == Shuffle::BlocksHigh ? 1 : 0;
      if (L == 8) return static_cast<int32_t>((p >= 4 ? L : 0) + 4 * high + q);
      const uint64_t k = p / 4;  // result block: blocks 0, 1 from a, 2, 3 from b
      return static_cast<int32_t>((k >= 2 ? L : 0) + 4 * (2 * (k % 2) + high) + q);
    }
  }
  return 0;
}

template <Shuffle S, class Vec, size_t... P>
[[gnu::always_inline]] inline Vec shuffle(const Vec &a, const Vec &b, std::index_sequence<P...>) {
  return __builtin_shufflevector(a, b, shuffle_lane<sizeof...(P), S>(P)...);
}

template <Shuffle S, class Vec>
[[gnu::always_inline]] inline Vec shuffle(const Vec &a, const Vec &b) {
  return shuffle<S>(a, b, std::make_index_sequence<kLanesOf<Vec>>{});
}

// Transposes L vectors of L lanes in place: pairs of rows interleaved, then
// pairs of those, leaving in block j of u[4k + m] rows 4k … 4k + 3 of column
// 4j + m; the 128-bit blocks then go to their columns (one step on 8 lanes,
// two on 16). 4 · L shuffles on 16 lanes, 3 · L on 8.
template <class Vec>
[[gnu::always_inline]] inline void transpose(Vec *v) {
  constexpr uint64_t L = kLanesOf<Vec>;
  Vec t[L], u[L];
  for (uint64_t k = 0; k < L / 2; ++k) {
    t[2 * k] = shuffle<Shuffle::UnpackLow>(v[2 * k], v[2 * k + 1]);
    t[2 * k + 1] = shuffle<Shuffle::UnpackHigh>(v[2 * k], v[2 * k + 1]);
  }
  for (uint64_t k = 0; k < L / 4; ++k) {
    u[4 * k] = shuffle<Shuffle::ShufpsLow>(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = shuffle<Shuffle::ShufpsHigh>(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = shuffle<Shuffle::ShufpsLow>(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = shuffle<Shuffle::ShufpsHigh>(t[4 * k + 1], t[4 * k + 3]);
  }
  for (uint64_t m = 0; m < 4; ++m) {
    if constexpr (L == 8) {
      v[m] = shuffle<Shuffle::BlocksLow>(u[m], u[4 + m]);
      v[4 + m] = shuffle<Shuffle::BlocksHigh>(u[m], u[4 + m]);
    } else {
      // Blocks 0, 2 and 1, 3 of rows 0 … 7, and of rows 8 … 15.
      const Vec a_low = shuffle<Shuffle::BlocksLow>(u[m], u[4 + m]);
      const Vec a_high = shuffle<Shuffle::BlocksHigh>(u[m], u[4 + m]);
      const Vec b_low = shuffle<Shuffle::BlocksLow>(u[8 + m], u[12 + m]);
      const Vec b_high = shuffle<Shuffle::BlocksHigh>(u[8 + m], u[12 + m]);
      v[m] = shuffle<Shuffle::BlocksLow>(a_low, b_low);
      v[8 + m] = shuffle<Shuffle::BlocksHigh>(a_low, b_low);
      v[4 + m] = shuffle<Shuffle::BlocksLow>(a_high, b_high);
      v[12 + m] = shuffle<Shuffle::BlocksHigh>(a_high, b_high);
    }
  }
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
// vector runs past its end into the next positions' rows, whose own stores
// come after it (the next position's first vector after this row's last:
// the last outputs go first), so a caller keeps this to blocks whose stores
// end inside the output and to an added row that is not the output itself.
template <class Vec>
[[gnu::always_inline]] inline void store_position_rows(Vec *tile, uint64_t C, const float *add, float *out,
                                                       uint64_t x0) {
  constexpr uint64_t L = kLanesOf<Vec>;
  for (uint64_t c0 = (C - 1) / L * L;; c0 -= L) {
    Vec v[L];
    for (uint64_t l = 0; l < L; ++l) v[l] = tile[c0 + l];
    transpose<Vec>(v);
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
// output. K, the outputs per group, is a constant, so that the products of
// a transposed block run without a test per output.
template <class Vec, bool Many, uint64_t K>
inline __attribute__((always_inline)) void position_stage_of(const FrameShape &d, const float *in, uint64_t rows,
                                                          uint64_t width, const float *weight, const float *bias,
                                                          const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t C = d.out_channels, cin = d.in_channels;
  const uint64_t per_group = cin / d.groups;
  constexpr uint64_t out_per_group = K;
  const float *row = kernel_row(d, in, rows, width, 0);
  const uint64_t positions = d.positions();
  const uint64_t values = positions * C;
  const auto address = [](const float *p) { return reinterpret_cast<uintptr_t>(p); };
  const bool apart =
      f.add == nullptr || address(f.add + values) <= address(out) || address(out + values) <= address(f.add);
  const bool tiles = C <= kPositionTile && apart;
  const uint64_t last_vector = (C - 1) / L * L;  // where a row's last stored vector starts
  Vec tile[kPositionTile + L];
  for (uint64_t o = C; o < kPositionTile + L; ++o) tile[o] = Vec{};
  PositionWalk walk(d);
  for (uint64_t x0 = 0; x0 < positions; x0 += L) {
    const uint64_t count = std::min<uint64_t>(L, positions - x0);
    const bool tiled = tiles && x0 + L <= positions && (x0 + L - 1) * C + last_vector + L <= values;
    uint64_t offsets[L];
    if constexpr (Many) position_offsets<L, Many>(d, walk, x0, count, offsets);
    for (uint64_t g = 0; g < d.groups; ++g) {
      Vec acc[K];
      for (uint64_t k = 0; k < K; ++k) acc[k] = Vec{};
      for (uint64_t c0 = 0; c0 < per_group; c0 += L) {
        // Positions past the row's end repeat the last one and are not stored.
        Vec v[L];
        for (uint64_t l = 0; l < L; ++l) {
          const uint64_t at = Many ? offsets[l] : (x0 + std::min<uint64_t>(l, count - 1)) * cin;
          v[l] = load<Vec>(row + at + g * per_group + c0);
        }
        transpose<Vec>(v);
        const float *w = weight + (g * per_group + c0) * 8;
        for (uint64_t i = 0; i < L; ++i, w += 8) {
          for (uint64_t k = 0; k < K; ++k) {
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

template <class Vec, bool Many>
inline __attribute__((always_inline)) void position_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                       uint64_t width, const float *weight, const float *bias,
                                                       const Finish &f, float *out) {
  switch (d.out_channels / d.groups) {
    case 1: return position_stage_of<Vec, Many, 1>(d, in, rows, width, weight, bias, f, out);
    case 2: return position_stage_of<Vec, Many, 2>(d, in, rows, width, weight, bias, f, out);
    case 3: return position_stage_of<Vec, Many, 3>(d, in, rows, width, weight, bias, f, out);
    case 4: return position_stage_of<Vec, Many, 4>(d, in, rows, width, weight, bias, f, out);
    case 5: return position_stage_of<Vec, Many, 5>(d, in, rows, width, weight, bias, f, out);
    case 6: return position_stage_of<Vec, Many, 6>(d, in, rows, width, weight, bias, f, out);
    default: return position_stage_of<Vec, Many, 7>(d, in, rows, width, weight, bias, f, out);
  }
}

}  // namespace
}  // namespace qorv::tensor

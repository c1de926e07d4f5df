// The grouped and dense first convolutions: each input broadcast over a
// group's outputs.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tensor/kernels/x86/rows.h"

namespace qorv::tensor {
namespace {

// A group's outputs [o0, o0 + L·V) (of out_per_group, padded to whole
// 8-lane vectors in `padded`) for P positions at a time, held in registers
// over all taps and inputs: each input value, broadcast, times a row of
// output weights ([tap][input][padded outputs] per group) loaded once for the
// P positions, whose sums form independent chains. Whole vectors take the
// finish before their store; a partial last vector stores its real lanes,
// which the caller finishes after.
template <class Vec, int V, int P, bool Many>
inline __attribute__((always_inline)) void group_block(const FrameShape &d, const float *in, uint64_t rows,
                                                       uint64_t width, const float *weight, const float *bias,
                                                       const Finish &f, float *out, uint64_t g, uint64_t o0,
                                                       uint64_t padded) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t C = d.out_channels, per_group = d.in_channels / d.groups, out_per_group = C / d.groups;
  const uint64_t first = g * out_per_group + o0;
  const Vec zero = {};
  const float *group_weight = weight + g * d.kernel_h * d.kernel_w * per_group * padded + o0;
  const uint64_t positions = d.positions();
  PositionWalk walk(d);
  for (uint64_t x0 = 0; x0 < positions; x0 += P) {
    const uint64_t count = std::min<uint64_t>(P, positions - x0);
    Vec acc[P][V];
    for (int r = 0; r < P; ++r) {
      for (int k = 0; k < V; ++k) acc[r][k] = zero;
    }
    uint64_t offsets[P];
    position_offsets<P, Many>(d, walk, x0, count, offsets);
    for (uint64_t i = 0; i < d.kernel_h; ++i) {
      const float *row = kernel_row(d, in, rows, width, i);
      if (row == nullptr) continue;
      for (uint64_t j = 0; j < d.kernel_w; ++j) {
        const float *src = row + j * d.dilation_w * d.in_channels + g * per_group;
        const float *w = group_weight + (i * d.kernel_w + j) * per_group * padded;
        for (uint64_t c = 0; c < per_group; ++c, w += padded) {
          for (int r = 0; r < P; ++r) {
            QORV_BROADCAST(v, src[offsets[r] + c]);
            for (int k = 0; k < V; ++k) acc[r][k] += load<Vec>(w + L * k) * v;
          }
        }
      }
    }
    // Vector by vector, each over the block's positions: what a vector's
    // finish reads, and whether it is whole, stay put over the positions.
    for (int k = 0; k < V; ++k) {
      const uint64_t o = first + L * k;
      const uint64_t lanes = std::min<uint64_t>(L, out_per_group - std::min(out_per_group, o0 + L * k));
      if (lanes == L) {
        const Vec b = bias != nullptr ? load<Vec>(bias + o) : zero;
        const auto finish = [&](uint64_t r) {
          Vec v = acc[r][k];
          if (bias != nullptr) v += b;
          finish_store(v, f, o, f.add != nullptr ? f.add + (x0 + r) * C : nullptr, out + (x0 + r) * C);
        };
        // A whole block's positions unrolled, so that its sums stay in registers.
        if (count == P) {
          for (int r = 0; r < P; ++r) finish(r);
        } else {
          for (uint64_t r = 0; r < count; ++r) finish(r);
        }
      } else {
        for (uint64_t r = 0; r < count; ++r) {
          float *row = out + (x0 + r) * C;
          for (uint64_t l = 0; l < lanes; ++l) row[o + l] = acc[r][k][l] + (bias != nullptr ? bias[o + l] : 0.0f);
        }
      }
    }
  }
}

// The first convolution when it is not depthwise: group by group, each input
// broadcast over the group's outputs. Outputs that are not whole 8-lane
// vectors are finished in a second pass.
// Blocks of 4, 3, 2 or 1 vectors by P positions; 16-lane blocks may leave
// one 8-lane vector of the padded outputs at the end.
template <class Vec, int P4, int P3, int P2, int P1, bool Many>
inline __attribute__((always_inline)) void grouped_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                      uint64_t width, const float *weight, const float *bias,
                                                      const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t C = d.out_channels, out_per_group = C / d.groups;
  const uint64_t padded = (out_per_group + 7) / 8 * 8;
  // With a partial vector per group every output is finished afterwards.
  const bool whole = out_per_group % 8 == 0;
  const Finish inner = whole ? f : Finish{};
  for (uint64_t g = 0; g < d.groups; ++g) {
    uint64_t o0 = 0;
    for (; o0 + 4 * L <= padded; o0 += 4 * L) group_block<Vec, 4, P4, Many>(d, in, rows, width, weight, bias, inner, out, g, o0, padded);
    switch ((padded - o0) / L) {
      case 3: group_block<Vec, 3, P3, Many>(d, in, rows, width, weight, bias, inner, out, g, o0, padded); break;
      case 2: group_block<Vec, 2, P2, Many>(d, in, rows, width, weight, bias, inner, out, g, o0, padded); break;
      case 1: group_block<Vec, 1, P1, Many>(d, in, rows, width, weight, bias, inner, out, g, o0, padded); break;
      default: break;
    }
    o0 += (padded - o0) / L * L;
    if (o0 < padded) group_block<v8, 1, 8, Many>(d, in, rows, width, weight, bias, inner, out, g, o0, padded);
  }
  if (!whole) finish_rows(out, d.positions(), C, nullptr, f);
}

}  // namespace
}  // namespace qorv::tensor

// The depthwise first convolution: one input and one output per channel.
#pragma once

#include <cstdint>

#include "tensor/kernels/x86/rows.h"

namespace qorv::tensor {
namespace {

// Depthwise: V vectors of outputs from channel o0 on, for every position,
// held in registers over all taps, each tap a vector of weights times the
// inputs of the same channels. The rows are unpadded (`width` real
// positions): a tap on the d.pad_w zero positions at either end adds its
// weights times zero, the very operation a padded row would take. The finish
// is applied before the one store.
//
// Each output's taps are one chain of dependent multiply-adds, so P
// positions whose taps all lie on real positions go side by side (P · V
// chains, each tap's weights loaded once for them); positions at the ends
// go one by one.
template <class Vec, int V>
inline __attribute__((always_inline)) void depthwise_block(const FrameShape &d, const float *in, uint64_t rows,
                                                        uint64_t width, const float *weight, const float *bias,
                                                        const Finish &f, float *out, uint64_t o0) {
  constexpr uint64_t L = kLanesOf<Vec>;
  constexpr int P = V >= 3 ? 2 : 8 / V;
  const uint64_t C = d.out_channels, cin = d.in_channels;
  const Vec zero = {};
  const uint64_t span = (d.kernel_w - 1) * d.dilation_w, column = d.stride_w * cin;
  // Frame by frame: each position's taps are its own, so blocks of
  // positions across frames would share nothing.
  for (uint64_t frame = 0; frame < d.frames; ++frame, in += d.frame_step, out += d.w_out * C) {
    const float *frame_add = f.add != nullptr ? f.add + frame * d.w_out * C : nullptr;
    for (uint64_t x = 0; x < d.w_out;) {
      // Position of the first tap in padded coordinates.
      const uint64_t first = x * d.stride_w;
      if (x + P <= d.w_out && first >= d.pad_w && (x + P - 1) * d.stride_w + span < width + d.pad_w) {
        Vec acc[P][V];
        for (int p = 0; p < P; ++p) {
          for (int k = 0; k < V; ++k) acc[p][k] = bias != nullptr ? load<Vec>(bias + o0 + L * k) : zero;
        }
        for (uint64_t i = 0; i < d.kernel_h; ++i) {
          const float *row = kernel_row(d, in, rows, width, i);
          if (row == nullptr) continue;
          for (uint64_t j = 0; j < d.kernel_w; ++j) {
            const float *w = weight + (i * d.kernel_w + j) * C + o0;
            const float *src = row + (first + j * d.dilation_w - d.pad_w) * cin + o0;
            Vec wv[V];
            for (int k = 0; k < V; ++k) wv[k] = load<Vec>(w + L * k);
            for (int p = 0; p < P; ++p) {
              for (int k = 0; k < V; ++k) acc[p][k] += wv[k] * load<Vec>(src + p * column + L * k);
            }
          }
        }
        for (int p = 0; p < P; ++p) {
          const float *add = frame_add != nullptr ? frame_add + (x + p) * C : nullptr;
          for (int k = 0; k < V; ++k) finish_store(acc[p][k], f, o0 + L * k, add, out + (x + p) * C);
        }
        x += P;
        continue;
      }
      Vec acc[V];
      for (int k = 0; k < V; ++k) acc[k] = bias != nullptr ? load<Vec>(bias + o0 + L * k) : zero;
      // Whether every tap lies on a real position.
      const bool inside = first >= d.pad_w && first + span < width + d.pad_w;
      for (uint64_t i = 0; i < d.kernel_h; ++i) {
        const float *row = kernel_row(d, in, rows, width, i);
        if (row == nullptr) continue;
        for (uint64_t j = 0; j < d.kernel_w; ++j) {
          const uint64_t at = first + j * d.dilation_w;
          const float *w = weight + (i * d.kernel_w + j) * C + o0;
          if (inside || (at >= d.pad_w && at - d.pad_w < width)) {
            const float *src = row + (at - d.pad_w) * cin;
            for (int k = 0; k < V; ++k) acc[k] += load<Vec>(w + L * k) * load<Vec>(src + o0 + L * k);
          } else {
            for (int k = 0; k < V; ++k) acc[k] += load<Vec>(w + L * k) * zero;
          }
        }
      }
      const float *add = frame_add != nullptr ? frame_add + x * C : nullptr;
      for (int k = 0; k < V; ++k) finish_store(acc[k], f, o0 + L * k, add, out + x * C);
      ++x;
    }
  }
}

// Channels in blocks of four vectors, then what is left; the channel count is
// a multiple of 8, so 16-lane vectors may leave one 8-lane vector at the end.
template <class Vec>
inline __attribute__((always_inline)) void depthwise_blocks(const FrameShape &d, const float *in, uint64_t rows,
                                                         uint64_t width, const float *weight, const float *bias,
                                                         const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  uint64_t o0 = 0;
  for (; o0 + 4 * L <= d.out_channels; o0 += 4 * L) depthwise_block<Vec, 4>(d, in, rows, width, weight, bias, f, out, o0);
  switch ((d.out_channels - o0) / L) {
    case 3: depthwise_block<Vec, 3>(d, in, rows, width, weight, bias, f, out, o0); break;
    case 2: depthwise_block<Vec, 2>(d, in, rows, width, weight, bias, f, out, o0); break;
    case 1: depthwise_block<Vec, 1>(d, in, rows, width, weight, bias, f, out, o0); break;
    default: break;
  }
  o0 += (d.out_channels - o0) / L * L;
  if (o0 < d.out_channels) depthwise_block<v8, 1>(d, in, rows, width, weight, bias, f, out, o0);
}

}  // namespace
}  // namespace qorv::tensor

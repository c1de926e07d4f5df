// Where a kernel finds its input rows, and how it stores finished sums.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tensor/kernels/frame_shape.h"
#include "tensor/kernels/x86/frame_conv_variants.h"
#include "tensor/kernels/x86/vectors.h"

namespace qorv::tensor {
namespace {

// The kernels read rows already padded along frequency, so every tap of an
// output position lies inside its row and the position's input under tap j
// of kernel row i is row(i) + (x · stride + j · dilation) · channels. Kernel
// rows before or after the input rows (time padding) are skipped, which is
// what zero rows would contribute; each position accumulates its taps in
// kernel order.
inline __attribute__((always_inline)) const float *kernel_row(const FrameShape &d, const float *in, uint64_t rows,
                                                              uint64_t width, uint64_t i) {
  if (i < d.pad_top || i - d.pad_top >= rows) return nullptr;
  return in + (i - d.pad_top) * width * d.in_channels;
}

// Where the inputs of positions 0, 1, … lie relative to their frame's
// kernel rows: the frame's start plus the position's column (stride
// included), walked without a division per position.
class PositionWalk {
 public:
  explicit PositionWalk(const FrameShape &d)
      : w_out_(d.w_out), frame_step_(d.frame_step), column_step_(d.stride_w * d.in_channels) {}
  uint64_t offset() const { return frame_ + x_; }
  void next() {
    x_ += column_step_;
    if (++column_ == w_out_) {
      column_ = 0;
      x_ = 0;
      frame_ += frame_step_;
    }
  }

 private:
  uint64_t w_out_, frame_step_, column_step_, frame_ = 0, x_ = 0, column_ = 0;
};

// The offsets of the P positions from x0 on, of which `count` are real:
// positions past the last real one repeat it (and are not stored). A pass
// over many frames walks them; a lone frame's (Many false) are plain
// multiples of the column step, the walk left unused.
template <uint64_t P, bool Many>
[[gnu::always_inline]] inline void position_offsets(const FrameShape &d, PositionWalk &walk, uint64_t x0,
                                                    uint64_t count, uint64_t *offsets) {
  if constexpr (Many) {
    for (uint64_t r = 0; r < P; ++r) {
      if (r < count) {
        offsets[r] = walk.offset();
        walk.next();
      } else {
        offsets[r] = offsets[count - 1];
      }
    }
  } else {
    const uint64_t step = d.stride_w * d.in_channels;
    for (uint64_t r = 0; r < P; ++r) offsets[r] = (x0 + std::min<uint64_t>(r, count - 1)) * step;
  }
}

// Stores a vector of finished sums at column o of a row whose added row is `add`.
template <class Vec>
inline __attribute__((always_inline)) void finish_store(const Vec &sums, const Finish &f, uint64_t o,
                                                        const float *add, float *row) {
  const Vec zero = {};
  Vec v = sums;
  if (f.scale != nullptr) v = load<Vec>(f.shift + o) + v * load<Vec>(f.scale + o);
  if (f.relu) v = v > zero ? v : zero;  // NaN compares false and becomes 0, as relu_array()
  if (add != nullptr) v += load<Vec>(add + o);
  store(row + o, v);
}

}  // namespace
}  // namespace qorv::tensor

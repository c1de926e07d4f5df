// FrameConv: a convolution block over its weights in the kernels' layout.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/arena/allocation.h"
#include "tensor/kernels/frame_conv_kernels.h"
#include "tensor/layers.h"

namespace qorv::tensor {

// Blocks pass one time row at a time between them in channel-last order
// (tensor/kernels/frame_shape.h). The network's projections read frequency-major,
// channel-fastest rows, and the sub-pixel shuffle of the up-sampling blocks
// is this same order, so neither needs a permute; per-position channel
// vectors also make the depthwise stages plain vector arithmetic.
//
// A convolution block's arithmetic for one output row: the first
// convolution (depthwise, grouped or dense), an optional pointwise one, the
// batch norm and the activation, with the result optionally added to another
// row, in one pass per stage. A pointwise stage after a first convolution of
// few inputs is composed with it into one dense convolution, which costs fewer
// products than the two.
class FrameConv {
 public:
  FrameConv() = default;
  // `pad_w` zero positions on each side of a row, `pad_top` and
  // `pad_bottom` zero rows around the input rows, which leaves
  // kernel_h − pad_top − pad_bottom rows for one output row; `pointwise` and
  // `norm` may be absent.
  FrameConv(const Conv2d &main, uint64_t pad_w, uint64_t pad_top, uint64_t pad_bottom, const Conv2d &pointwise,
            const BatchNorm2d &norm, Activation activation);
  uint64_t out_width(uint64_t width) const;
  uint64_t out_channels() const { return out_channels_; }
  // `rows` rows of `width` positions in; out_width(width) × out_channels()
  // values out, plus `add` (same size) when it is not null. Temporaries come
  // from the stack arena.
  void forward(const float *in, uint64_t rows, uint64_t width, float *out, const float *add, ArenaSet &arenas) const;
  // forward() over `frames` frames at once (one per stream of a group):
  // frame f's input rows at in + f · in_step, its output row, and its added
  // row, at f · out_step from out and add. Each frame's values are bit for
  // bit those of forward() on it alone; where the output rows follow each
  // other (out_step the size of one) the kernels run over all the frames'
  // positions in one pass.
  void forward_rows(uint64_t frames, const float *in, uint64_t in_step, uint64_t rows, uint64_t width, float *out,
                    uint64_t out_step, const float *add, ArenaSet &arenas) const;

 private:
  FrameShape shape(uint64_t w_out, uint64_t frames, uint64_t frame_step) const;

  uint64_t in_channels_ = 0, mid_channels_ = 0, out_channels_ = 0, groups_ = 1;
  uint64_t kernel_h_ = 1, kernel_w_ = 1, stride_w_ = 1, dilation_w_ = 1, pad_w_ = 0, pad_top_ = 0, input_rows_ = 1;
  std::vector<float> weight_;     // depthwise [tap][channel]; else [group][tap][input][output, padded]
  std::vector<float> bias_;       // of the first convolution (may be empty)
  std::vector<float> pointwise_;  // [mid channel][out channel] (may be empty)
  std::vector<float> pointwise_bias_;
  std::vector<float> scale_, shift_;  // the batch norm (may be empty)
  Activation activation_ = Activation::Linear;
};

}  // namespace qorv::tensor

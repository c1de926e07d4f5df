/*
 * Turns a few input rows per frame into one output row per frame: a first convolution, an optional
 * pointwise one, the batch norm, the activation, then an added row. The constructor checks the
 * geometry and takes weights already laid out for the kernels; forward() is forward_rows() with
 * one frame. forward_rows() pads the input unless the kernel is depthwise, then picks a path by
 * whether a pointwise stage remains and whether its output channels are a multiple of 8. Sigmoid
 * and Tanh run as separate sweeps after the kernels.
 */
#include "tensor/network/frame_conv.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "tensor/error.h"
#include "tensor/network/frame_conv_weights.h"
#include "tensor/ops/matmul.h"
#include "tensor/ops/vector_math.h"

namespace qorv::tensor {

FrameConv::FrameConv(const Conv2d &main, uint64_t pad_w, uint64_t pad_top, uint64_t pad_bottom,
                     const Conv2d &pointwise, const BatchNorm2d &norm, Activation activation)
    : activation_(activation) {
  const Conv2dConfig &c = main.config();
  if (c.stride_h != 1 || c.dilation_h != 1) QORV_FATAL("Conv2dNormAct: time strides and dilations must be 1");
  in_channels_ = c.in_channels;
  kernel_h_ = c.kernel_h;
  kernel_w_ = c.kernel_w;
  stride_w_ = c.stride_w;
  dilation_w_ = c.dilation_w;
  pad_w_ = pad_w;
  pad_top_ = pad_top;
  // Tested before the subtraction, whose unsigned result would wrap. A kernel of 3 rows with 2
  // zero rows on top leaves 1 input row.
  if (pad_top + pad_bottom >= kernel_h_) QORV_FATAL("Conv2dNormAct: time padding leaves no input row");
  input_rows_ = kernel_h_ - pad_top - pad_bottom;
  FrameConvWeights weights = frame_conv_weights(main, pointwise);
  // Channel counts and groups come from the re-laid weights, not the configuration, since the
  // pointwise stage may have been composed into the first. With 2 inputs, 2 groups, 3 taps and 64
  // middle and output channels, 384 products beat 192 + 4096, so pointwise comes back empty and
  // groups is 1.
  mid_channels_ = weights.mid_channels;
  out_channels_ = weights.out_channels;
  groups_ = weights.groups;
  weight_ = std::move(weights.weight);
  bias_ = std::move(weights.bias);
  pointwise_ = std::move(weights.pointwise);
  pointwise_bias_ = std::move(weights.pointwise_bias);
  if (norm.present()) {
    scale_ = norm.scale();
    shift_ = norm.shift();
    if (scale_.size() != out_channels_) QORV_FATAL("Conv2dNormAct: batch norm and convolution disagree on channels");
  }
}

FrameShape FrameConv::shape(uint64_t w_out, uint64_t frames, uint64_t frame_step) const {
  return FrameShape{in_channels_, mid_channels_, groups_,  kernel_h_, kernel_w_, stride_w_,
                    dilation_w_,  pad_top_,      w_out,    frames,    frame_step};
}

uint64_t FrameConv::out_width(uint64_t width) const {
  const uint64_t span = dilation_w_ * (kernel_w_ - 1) + 1;
  // Keeps the unsigned subtraction below from wrapping. A width of 32 with 1 zero on each side, 3
  // undilated taps and stride 2 gives (34 − 3) / 2 + 1 = 16 positions.
  if (width + 2 * pad_w_ < span) QORV_FATAL("Conv2d: input width %" PRIu64 " is smaller than the kernel", width);
  return (width + 2 * pad_w_ - span) / stride_w_ + 1;
}

void FrameConv::forward(const float *in, uint64_t rows, uint64_t width, float *out, const float *add,
                        ArenaSet &arenas) const {
  forward_rows(1, in, rows * width * in_channels_, rows, width, out, 0, add, arenas);
}

void FrameConv::forward_rows(uint64_t frames, const float *in, uint64_t in_step, uint64_t rows, uint64_t width,
                             float *out, uint64_t out_step, const float *add, ArenaSet &arenas) const {
  if (rows != input_rows_) {
    QORV_FATAL("Conv2dNormAct: %" PRIu64 " input rows make no single output row (%" PRIu64 " do)", rows,
               input_rows_);
  }
  const uint64_t w_out = out_width(width);
  const uint64_t row_values = w_out * out_channels_;
  // The inner calls have one frame, so they skip this branch and the recursion ends after one
  // level.
  if (frames > 1 && out_step != row_values) {
    // Output rows apart (a half of a wider row): frame by frame.
    for (uint64_t f = 0; f < frames; ++f) {
      forward_rows(1, in + f * in_step, in_step, rows, width, out + f * out_step, 0,
                   add != nullptr ? add + f * out_step : nullptr, arenas);
    }
    return;
  }
  const float *scale = scale_.empty() ? nullptr : scale_.data();
  const float *shift = shift_.empty() ? nullptr : shift_.data();
  const bool relu = activation_ == Activation::ReLU;
  const float *bias = bias_.empty() ? nullptr : bias_.data();
  // The added row must come after the activation. The kernels are asked for ReLU at most, so with
  // another activation the row is held back until the end of this method.
  const Finish finish{scale, shift, relu, relu ? add : nullptr};
  // The rows padded along frequency: a copy with zero borders, frame after
  // frame, except for the depthwise kernel, which reads them as they are.
  const bool depthwise = runs_depthwise(in_channels_, mid_channels_, groups_);
  TensorMut padded;
  if (pad_w_ != 0 && !depthwise) {
    const uint64_t padded_width = width + 2 * pad_w_, line = padded_width * in_channels_, border = pad_w_ * in_channels_;
    const uint64_t extents[1] = {frames * rows * line};
    padded = temporary_uninit(extents, arenas);
    for (uint64_t f = 0; f < frames; ++f) {
      for (uint64_t r = 0; r < rows; ++r) {
        float *dst = padded.data() + (f * rows + r) * line;
        std::memset(dst, 0, border * sizeof(float));
        std::memcpy(dst + border, in + f * in_step + r * width * in_channels_, width * in_channels_ * sizeof(float));
        std::memset(dst + line - border, 0, border * sizeof(float));
      }
    }
    in = padded.data();
    // From here width and in_step describe the padded copy. w_out was taken from the bare width,
    // since out_width() adds the padding itself.
    width = padded_width;
    in_step = rows * line;
  }
  FrameShape d = shape(w_out, frames, in_step);
  if (depthwise) d.pad_w = pad_w_;
  const uint64_t positions = d.positions();
  if (pointwise_.empty()) {
    first_stage_kernel(d, in, rows, width, weight_.data(), bias, finish, out);
  } else if (out_channels_ % 8 == 0) {
    // A few frames at a time, so that the first stage's outputs are still in
    // the first-level cache when the pointwise stage reads them.
    constexpr uint64_t kMidValues = 6144;
    // With 16 positions of 64 channels a frame gives 1024 values, so 6 frames go at a time and 20
    // frames run as 6, 6, 6 and 2. A frame larger than the limit gives 0, raised to 1 so that the
    // loop advances.
    const uint64_t chunk = std::max<uint64_t>(1, kMidValues / (w_out * mid_channels_));
    const uint64_t extents[1] = {std::min(chunk, frames) * w_out * mid_channels_};
    TensorMut mid = temporary_uninit(extents, arenas);
    const float *pointwise_bias = pointwise_bias_.empty() ? nullptr : pointwise_bias_.data();
    for (uint64_t f0 = 0; f0 < frames; f0 += chunk) {
      FrameShape part = d;
      part.frames = std::min(chunk, frames - f0);
      first_stage_kernel(part, in + f0 * in_step, rows, width, weight_.data(), bias, Finish{}, mid.data());
      Finish part_finish = finish;
      if (part_finish.add != nullptr) part_finish.add += f0 * row_values;
      pointwise_kernel(mid.data(), part.positions(), mid_channels_, pointwise_.data(), out_channels_, pointwise_bias,
                       part_finish, out + f0 * row_values);
    }
  } else {
    const uint64_t extents[1] = {positions * mid_channels_};
    TensorMut mid = temporary_uninit(extents, arenas);
    first_stage_kernel(d, in, rows, width, weight_.data(), bias, Finish{}, mid.data());
    const float *pointwise_bias = pointwise_bias_.empty() ? nullptr : pointwise_bias_.data();
    // Frame by frame: the general product's sums may take another order
    // over more columns.
    for (uint64_t f = 0; f < frames; ++f) {
      // Row stride 1 makes the channels the matrix rows and the positions its columns, so the
      // [mid][out] weights and the channel-last values multiply without a transposed copy.
      matmul_raw(out_channels_, w_out, mid_channels_, pointwise_.data(), 1, static_cast<int64_t>(out_channels_),
                 mid.data() + f * w_out * mid_channels_, 1, static_cast<int64_t>(mid_channels_),
                 out + f * row_values, 1, static_cast<int64_t>(out_channels_));
    }
    finish_rows(out, positions, out_channels_, pointwise_bias, finish);
  }
  // ReLU and its added row are already in the output; going on would add the row twice.
  if (relu) return;
  const uint64_t count = positions * out_channels_;
  if (activation_ == Activation::Sigmoid) sigmoid_array(out, out, count);
  if (activation_ == Activation::Tanh) tanh_array(out, out, count);
  if (add != nullptr) {
    for (uint64_t i = 0; i < count; ++i) out[i] += add[i];
  }
}

}  // namespace qorv::tensor

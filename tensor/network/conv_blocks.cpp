/*
 * Turns a block's settings and weight records into one FrameConv, which callers run through
 * frame(). Both constructors work out the grouping and padding of the main convolution, attach a
 * pointwise convolution where one is needed, and merge the bias in front of the batch norm into
 * that norm. Pointwise weights that are needed but absent end in QORV_FATAL.
 */
#include "tensor/network/conv_blocks.h"

#include <cinttypes>
#include <numeric>

#include "tensor/error.h"

namespace qorv::tensor {

Conv2dNormAct::Conv2dNormAct(const Conv2dNormActConfig &config, const Conv2dNormActParams &params) {
  // The common divisor sets the split: 1 to 16 channels gives 1, a dense convolution with no
  // pointwise stage, while 16 to 16 gives one group per channel. A 1x1 kernel keeps its groups but
  // gets no pointwise stage.
  const uint64_t groups = config.separable ? std::gcd(config.in_channels, config.out_channels) : 1;
  const bool one_by_one = config.kernel_t == 1 && config.kernel_f == 1;
  Conv2d pointwise;
  if (groups != 1 && !one_by_one) {
    if (!params.pointwise.has_value()) {
      QORV_FATAL("Conv2dNormAct is configured with a separable layer but no weights were provided");
    }
    Conv2dConfig pw;
    pw.in_channels = pw.out_channels = config.out_channels;
    pointwise = Conv2d(pw, *params.pointwise);
  }
  Conv2dConfig main;
  main.in_channels = config.in_channels;
  main.out_channels = config.out_channels;
  main.groups = groups;
  main.kernel_h = config.kernel_t;
  main.kernel_w = config.kernel_f;
  main.stride_w = config.fstride;
  main.dilation_w = config.dilation;
  main.pad_w = config.fpad ? config.kernel_f / 2 + config.dilation - 1 : 0;
  Conv2d conv(main, params.conv);
  uint64_t pad_top = 0, pad_bottom = 0;
  if (config.time_pad) {
    // Tested before the unsigned subtraction below, which would otherwise wrap. A kernel of 3 with
    // look-ahead 1 pads one frame on each side.
    if (config.lookahead + 1 > config.kernel_t) {
      QORV_FATAL("Conv2dNormAct: look-ahead %" PRIu64 " needs a time kernel longer than %" PRIu64, config.lookahead,
                 config.kernel_t);
    }
    pad_top = config.kernel_t - 1 - config.lookahead;
    pad_bottom = config.lookahead;
  }
  BatchNorm2d norm;
  if (params.norm.has_value()) {
    norm = BatchNorm2d(config.out_channels, *params.norm);
    // Only the convolution that directly feeds the norm can hand over its bias; dropping it
    // afterwards keeps it from being added twice.
    Conv2d &last = pointwise.present() ? pointwise : conv;
    if (last.bias().is_present()) {
      norm.fold_bias(last.bias());
      last.drop_bias();
    }
  }
  frame_ = FrameConv(conv, main.pad_w, pad_top, pad_bottom, pointwise, norm, config.activation);
}

Conv2dNormActPixelShuffle::Conv2dNormActPixelShuffle(uint64_t kernel_t, uint64_t kernel_f, uint64_t channels,
                                                     const Conv2dNormActPixelShuffleParams &params) {
  Conv2dConfig main;
  main.in_channels = main.out_channels = channels;
  main.groups = channels;  // depthwise; dense when there is one channel
  main.kernel_h = kernel_t;
  main.kernel_w = kernel_f;
  const Conv2d conv(main, params.conv);
  if (!params.pointwise.has_value()) {
    QORV_FATAL("Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided");
  }
  Conv2dConfig pw;
  pw.in_channels = channels;
  pw.out_channels = 2 * channels;
  Conv2d pointwise(pw, *params.pointwise);
  BatchNorm2d norm(2 * channels, params.norm);
  if (pointwise.bias().is_present()) {
    norm.fold_bias(pointwise.bias());
    pointwise.drop_bias();
  }
  frame_ = FrameConv(conv, kernel_f / 2, kernel_t - 1, 0, pointwise, norm, Activation::ReLU);
}

}  // namespace qorv::tensor

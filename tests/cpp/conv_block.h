// A convolution block of a given shape with random parameters, for the block
// tests and the per-block benchmark; the parameters stay readable for a
// reference sum.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "random_values.h"
#include "tensor/layers.h"
#include "tensor/network/frame_conv.h"

struct BlockShape {
  const char *name;
  uint64_t in, out, groups, kh, kw, stride, pad_w, dilation, pad_top, pad_bottom;
  uint64_t width;
  uint64_t pointwise_out;  // 0: no pointwise stage
  bool norm;
  qorv::tensor::Activation activation;
  bool add;

  // The division drops any remainder, so in must be a multiple of groups. With in = 64, 64 groups
  // leave 1 input channel for each filter and 1 group leaves 64.
  uint64_t per_group() const { return in / groups; }
  uint64_t taps() const { return kh * kw; }
  // Kernel rows not covered by padding: kh 3 with one row at the top and one at the bottom leaves
  // 1. The values are unsigned, so the two pads together must not exceed kh.
  uint64_t rows() const { return kh - pad_top - pad_bottom; }
  // The channel count that leaves the block; the normalisation parameters are sized by it, with or
  // without a pointwise stage.
  uint64_t final_out() const { return pointwise_out != 0 ? pointwise_out : out; }
};

// The block and the parameters it was built from.
struct ConvBlock {
  // The arrays for the pointwise stage and the normalisation are filled even if the shape has
  // neither. In that case the default-constructed stage is handed to the frame instead.
  explicit ConvBlock(const BlockShape &k)
      : weight(random_values(k.out * k.per_group() * k.taps(), 1)),
        bias(random_values(k.out, 2)),
        pw_weight(random_values(k.final_out() * k.out, 3)),
        pw_bias(random_values(k.final_out(), 4)),
        gamma(random_values(k.final_out(), 5)),
        beta(random_values(k.final_out(), 6)),
        mean(random_values(k.final_out(), 7)),
        var(random_values(k.final_out(), 8)) {
    using namespace qorv::tensor;
    // Normalisation divides by the root of the variance, so the values are made positive and kept
    // at 0.5 or more: -0.3 becomes 0.8.
    for (float &v : var) v = 0.5f + std::fabs(v);
    Conv2dConfig main;
    main.in_channels = k.in, main.out_channels = k.out, main.groups = k.groups;
    main.kernel_h = k.kh, main.kernel_w = k.kw, main.stride_w = k.stride, main.dilation_w = k.dilation;
    const Conv2d conv(main, Conv2dParams{matrix(weight, k.out, k.per_group() * k.taps()), vector(bias)});
    Conv2d pointwise;
    if (k.pointwise_out != 0) {
      Conv2dConfig pc;
      pc.in_channels = k.out, pc.out_channels = k.pointwise_out;
      pointwise = Conv2d(pc, Conv2dParams{matrix(pw_weight, k.final_out(), k.out), vector(pw_bias)});
    }
    BatchNorm2d norm;
    if (k.norm) {
      norm = BatchNorm2d(k.final_out(), BatchNorm2dParams{vector(gamma), vector(beta), vector(mean), vector(var)});
    }
    frame = FrameConv(conv, k.pad_w, k.pad_top, k.pad_bottom, pointwise, norm, k.activation);
  }

  static qorv::tensor::Tensor vector(const std::vector<float> &v) {
    const uint64_t extent[1] = {v.size()};
    return qorv::tensor::Tensor::borrowed(v.data(), v.size(), extent);
  }
  static qorv::tensor::Tensor matrix(const std::vector<float> &v, uint64_t rows, uint64_t cols) {
    const uint64_t extents[2] = {rows, cols};
    return qorv::tensor::Tensor::borrowed(v.data(), v.size(), extents);
  }

  // Declared before frame, so they are built before it and destroyed after it: the constructor
  // makes frame from tensors that borrow their storage.
  std::vector<float> weight, bias, pw_weight, pw_bias, gamma, beta, mean, var;
  qorv::tensor::FrameConv frame;
};

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "random_values.h"
#include "tensor/arena/allocation.h"
#include "tensor/layers.h"
#include "tensor/network/composite_layers.h"

using namespace qorv::tensor;

namespace {

struct BlockCase {
  const char *name;
  uint64_t in, out, groups, kh, kw, stride, pad_w, dilation, pad_top, pad_bottom;
  uint64_t width;
  uint64_t pointwise_out;  // 0: no pointwise stage
  bool norm;
  Activation activation;
  bool add;
};

Tensor vector_tensor(const std::vector<float> &v) {
  const uint64_t extent[1] = {v.size()};
  return Tensor::borrowed(v.data(), v.size(), extent);
}

Tensor matrix_tensor(const std::vector<float> &v, uint64_t rows, uint64_t cols) {
  const uint64_t extents[2] = {rows, cols};
  return Tensor::borrowed(v.data(), v.size(), extents);
}

double activate(Activation a, double v) {
  switch (a) {
    case Activation::ReLU: return v > 0.0 ? v : 0.0;
    case Activation::Sigmoid: return 1.0 / (1.0 + std::exp(-v));
    case Activation::Tanh: return std::tanh(v);
    case Activation::Linear: return v;
  }
  return v;
}

}  // namespace

// A block's one output row against a direct sum in double precision over
// zero-padded channel-last rows, through the shapes the network uses
// (depthwise 1 × 3 with stride 2, channel multipliers from one or two inputs,
// time padding, a pointwise stage, a dense single output, grouped 1 × 1) and
// the corners the kernels treat apart: channels that are not whole vectors,
// pointwise outputs that are not, dilation, each activation, and the added row.
TEST(TensorLayers, ConvolutionBlockAgreesWithADirectSum) {
  const auto R = Activation::ReLU;
  const BlockCase cases[] = {
      {"depthwise 1x3 stride 1, norm, relu, add", 32, 32, 32, 1, 3, 1, 1, 1, 0, 0, 16, 0, true, R, true},
      {"depthwise 1x3 stride 2 and pointwise", 16, 16, 16, 1, 3, 2, 1, 1, 0, 0, 33, 16, true, R, false},
      {"depthwise 40 channels", 40, 40, 40, 1, 3, 1, 1, 1, 0, 0, 9, 0, true, R, false},
      {"depthwise 12 channels", 12, 12, 12, 1, 3, 2, 1, 1, 0, 0, 10, 0, false, R, false},
      {"depthwise dilated 1x5", 8, 8, 8, 1, 5, 1, 4, 2, 0, 0, 20, 0, false, Activation::Linear, false},
      {"time-padded 3x3, one row", 8, 8, 8, 3, 3, 1, 1, 1, 2, 0, 12, 16, true, R, true},
      {"look-ahead 3x3, one row", 8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 12, 0, true, R, false},
      {"multiplier 32 from one input, three rows", 1, 32, 1, 3, 3, 1, 1, 1, 0, 0, 32, 0, true, R, false},
      {"multiplier 16 from two inputs and pointwise", 2, 32, 2, 3, 3, 1, 1, 1, 0, 0, 24, 32, true, R, false},
      {"multiplier 12 from one input, norm, relu, add", 1, 12, 1, 4, 5, 1, 2, 1, 0, 0, 32, 0, true, R, true},
      {"depthwise 12 channels 2x5, time-padded", 12, 12, 12, 2, 5, 2, 2, 1, 1, 0, 16, 12, true, R, true},
      {"dense to one output, sigmoid", 32, 1, 1, 1, 3, 1, 1, 1, 0, 0, 16, 0, true, Activation::Sigmoid, false},
      {"grouped 1x1 to 10", 32, 10, 2, 1, 1, 1, 0, 1, 0, 0, 24, 0, false, Activation::Linear, false},
      {"pointwise to 12, tanh, add", 8, 8, 8, 1, 3, 1, 1, 1, 0, 0, 11, 12, true, Activation::Tanh, true},
  };
  for (const BlockCase &k : cases) {
    SCOPED_TRACE(k.name);
    const uint64_t per_group = k.in / k.groups, out_per_group = k.out / k.groups, taps = k.kh * k.kw;
    const uint64_t rows = k.kh - k.pad_top - k.pad_bottom;
    const uint64_t final_out = k.pointwise_out != 0 ? k.pointwise_out : k.out;
    const auto weight = random_values(k.out * per_group * taps, 1), bias = random_values(k.out, 2);
    const auto pw_weight = random_values(final_out * k.out, 3), pw_bias = random_values(final_out, 4);
    auto gamma = random_values(final_out, 5), beta = random_values(final_out, 6);
    auto mean = random_values(final_out, 7), var = random_values(final_out, 8);
    for (float &v : var) v = 0.5f + std::fabs(v);
    const auto input = random_values(rows * k.width * k.in, 9);

    Conv2dConfig main;
    main.in_channels = k.in, main.out_channels = k.out, main.groups = k.groups;
    main.kernel_h = k.kh, main.kernel_w = k.kw, main.stride_w = k.stride, main.dilation_w = k.dilation;
    const Conv2d conv(main, Conv2dParams{matrix_tensor(weight, k.out, per_group * taps), vector_tensor(bias)});
    Conv2d pointwise;
    if (k.pointwise_out != 0) {
      Conv2dConfig pc;
      pc.in_channels = k.out, pc.out_channels = k.pointwise_out;
      pointwise = Conv2d(pc, Conv2dParams{matrix_tensor(pw_weight, final_out, k.out), vector_tensor(pw_bias)});
    }
    BatchNorm2d norm;
    if (k.norm) {
      norm = BatchNorm2d(final_out, BatchNorm2dParams{vector_tensor(gamma), vector_tensor(beta), vector_tensor(mean),
                                                      vector_tensor(var)});
    }
    const FrameConv block(conv, k.pad_w, k.pad_top, k.pad_bottom, pointwise, norm, k.activation);
    const uint64_t w_out = block.out_width(k.width);
    ASSERT_EQ(block.out_channels(), final_out);
    const auto add = random_values(w_out * final_out, 10);
    std::vector<float> out(w_out * final_out);
    auto arenas = ArenaSet::create(0, 1 << 20, 0);
    block.forward(input.data(), rows, k.width, out.data(), k.add ? add.data() : nullptr, *arenas);

    for (uint64_t x = 0; x < w_out; ++x) {
      std::vector<double> mid(k.out);
      for (uint64_t o = 0; o < k.out; ++o) {
        double sum = bias[o];
        const uint64_t g = o / out_per_group;
        for (uint64_t ci = 0; ci < per_group; ++ci) {
          for (uint64_t i = 0; i < k.kh; ++i) {
            const int64_t r = int64_t(i) - int64_t(k.pad_top);
            if (r < 0 || r >= int64_t(rows)) continue;
            for (uint64_t j = 0; j < k.kw; ++j) {
              const int64_t at = int64_t(x * k.stride + j * k.dilation) - int64_t(k.pad_w);
              if (at < 0 || at >= int64_t(k.width)) continue;
              sum += double(weight[o * per_group * taps + (ci * k.kh + i) * k.kw + j]) *
                     double(input[(uint64_t(r) * k.width + uint64_t(at)) * k.in + g * per_group + ci]);
            }
          }
        }
        mid[o] = sum;
      }
      for (uint64_t o = 0; o < final_out; ++o) {
        double v = mid[o];
        if (k.pointwise_out != 0) {
          v = pw_bias[o];
          for (uint64_t c = 0; c < k.out; ++c) v += double(pw_weight[o * k.out + c]) * mid[c];
        }
        if (k.norm) v = (v - mean[o]) / std::sqrt(double(var[o]) + 1e-5) * gamma[o] + beta[o];
        v = activate(k.activation, v);
        if (k.add) v += add[x * final_out + o];
        ASSERT_NEAR(out[x * final_out + o], v, 1e-4 * (1.0 + std::fabs(v))) << "position " << x << ", channel " << o;
      }
    }
  }
}

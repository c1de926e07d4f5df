#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "random_values.h"
#include "tensor/arena/allocation.h"
#include "tensor/layers.h"
#include "tensor/ops/ops.h"

using namespace qorv::tensor;

namespace {


struct ConvCase {
  const char *name;
  Conv2dConfig c;
  uint64_t height, width;
  uint64_t column_stride;  // of the input; above 1 the input is a strided view
};

Conv2dConfig conv(uint64_t in, uint64_t out, uint64_t groups, uint64_t kh, uint64_t kw, uint64_t sw, uint64_t pw,
                  uint64_t dw = 1, uint64_t ph = 0, uint64_t sh = 1, uint64_t dh = 1) {
  Conv2dConfig c;
  c.in_channels = in, c.out_channels = out, c.groups = groups;
  c.kernel_h = kh, c.kernel_w = kw, c.stride_w = sw, c.pad_w = pw, c.dilation_w = dw;
  c.pad_h = ph, c.stride_h = sh, c.dilation_h = dh;
  return c;
}

}  // namespace

// Every convolution mode against a direct sum over a zero-padded input, with
// the shapes the network uses (1 × 3 taps, stride 2, width padding) and the
// corners the kernels special-case: dilation, several kernel rows, channel
// multipliers, strided inputs and rows too wide to stage.
TEST(TensorLayers, ConvolutionAgreesWithADirectSum) {
  const ConvCase cases[] = {
      {"depthwise 1x3 stride 1", conv(8, 8, 8, 1, 3, 1, 1), 1, 32, 1},
      {"depthwise 1x3 stride 2", conv(8, 8, 8, 1, 3, 2, 1), 1, 33, 1},
      {"depthwise 1x1", conv(6, 6, 6, 1, 1, 1, 0), 2, 9, 1},
      {"depthwise 1x5 dilated", conv(4, 4, 4, 1, 5, 1, 4, 2), 1, 20, 1},
      {"depthwise 3x3 with row padding", conv(3, 3, 3, 3, 3, 1, 1, 1, 1), 5, 7, 1},
      {"depthwise 2x3 row stride and dilation", conv(3, 3, 3, 2, 3, 2, 1, 1, 0, 2, 2), 7, 11, 1},
      {"depthwise multiplier 2", conv(4, 8, 4, 1, 3, 1, 1), 1, 16, 1},
      {"depthwise strided input", conv(5, 5, 5, 1, 3, 2, 1), 2, 12, 3},
      {"depthwise wider than staging", conv(2, 2, 2, 1, 3, 1, 1), 1, 1500, 1},
      {"dense 3x3", conv(2, 6, 1, 3, 3, 1, 1), 3, 10, 1},
      {"grouped 1x3", conv(4, 6, 2, 1, 3, 2, 1), 1, 17, 1},
      {"pointwise", conv(8, 12, 1, 1, 1, 1, 0), 2, 13, 1},
      {"pointwise strided input", conv(8, 12, 1, 1, 1, 1, 0), 1, 13, 2},
      {"grouped 1x1", conv(6, 10, 2, 1, 1, 1, 0), 1, 21, 1},
  };
  for (const ConvCase &k : cases) {
    SCOPED_TRACE(k.name);
    const Conv2dConfig &c = k.c;
    const uint64_t in_per_group = c.in_channels / c.groups, out_per_group = c.out_channels / c.groups;
    const uint64_t taps = in_per_group * c.kernel_h * c.kernel_w;
    const auto weights = random_values(c.out_channels * taps, 1);
    const auto bias = random_values(c.out_channels, 2);
    const uint64_t cs = k.column_stride;
    const uint64_t plane = k.height * k.width * cs;
    const auto input = random_values(c.in_channels * plane, 3);
    const uint64_t w_shape[2] = {c.out_channels, taps}, b_shape[1] = {c.out_channels};
    const Conv2d layer(c, Conv2dParams{Tensor::borrowed(weights.data(), weights.size(), w_shape),
                                       Tensor::borrowed(bias.data(), bias.size(), b_shape)});
    const Tensor x(Storage{StorageKind::Borrowed}, input.data(), input.size(), 3,
                   Dims{1, c.in_channels, k.height, k.width}, Dims{c.in_channels * plane, plane, k.width * cs, cs});
    auto set = ArenaSet::create(0, 1 << 20, 1 << 20);
    const TensorMut y = layer.forward(x, *set);
    const uint64_t h_out = layer.out_height(k.height), w_out = layer.out_width(k.width);
    ASSERT_EQ(y.element_count(), c.out_channels * h_out * w_out);
    for (uint64_t o = 0; o < c.out_channels; ++o) {
      const uint64_t g = o / out_per_group;
      for (uint64_t oy = 0; oy < h_out; ++oy) {
        for (uint64_t ox = 0; ox < w_out; ++ox) {
          double expected = bias[o];
          for (uint64_t ci = 0; ci < in_per_group; ++ci) {
            const uint64_t channel = g * in_per_group + ci;
            for (uint64_t i = 0; i < c.kernel_h; ++i) {
              for (uint64_t j = 0; j < c.kernel_w; ++j) {
                const int64_t iy = int64_t(oy * c.stride_h + i * c.dilation_h) - int64_t(c.pad_h);
                const int64_t ix = int64_t(ox * c.stride_w + j * c.dilation_w) - int64_t(c.pad_w);
                if (iy < 0 || ix < 0 || iy >= int64_t(k.height) || ix >= int64_t(k.width)) continue;
                expected += double(weights[o * taps + (ci * c.kernel_h + i) * c.kernel_w + j]) *
                            double(input[channel * plane + uint64_t(iy) * k.width * cs + uint64_t(ix) * cs]);
              }
            }
          }
          ASSERT_NEAR(y.data()[(o * h_out + oy) * w_out + ox], expected, 1e-5)
              << "channel " << o << " at " << oy << "," << ox;
        }
      }
    }
  }
}

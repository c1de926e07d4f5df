#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <span>
#include <vector>

#include "conv_block.h"
#include "random_values.h"
#include "tensor/arena/allocation.h"
#include "vector_widths.h"

using namespace qorv::tensor;

namespace {

double activate(Activation a, double v) {
  switch (a) {
    case Activation::ReLU: return v > 0.0 ? v : 0.0;
    case Activation::Sigmoid: return 1.0 / (1.0 + std::exp(-v));
    case Activation::Tanh: return std::tanh(v);
    case Activation::Linear: return v;
  }
  return v;
}

void check_blocks(const BlockShape *cases, size_t count) {
  for (const BlockShape &k : std::span(cases, count)) {
    SCOPED_TRACE(k.name);
    const uint64_t per_group = k.per_group(), out_per_group = k.out / k.groups, taps = k.taps();
    const uint64_t rows = k.rows(), final_out = k.final_out();
    const ConvBlock block(k);
    const auto &weight = block.weight, &bias = block.bias, &pw_weight = block.pw_weight, &pw_bias = block.pw_bias;
    const auto &gamma = block.gamma, &beta = block.beta, &mean = block.mean, &var = block.var;
    const auto input = random_values(rows * k.width * k.in, 9);
    const uint64_t w_out = block.frame.out_width(k.width);
    ASSERT_EQ(block.frame.out_channels(), final_out);
    const auto add = random_values(w_out * final_out, 10);
    std::vector<float> out(w_out * final_out);
    auto arenas = ArenaSet::create(0, 1 << 20, 0);
    block.frame.forward(input.data(), rows, k.width, out.data(), k.add ? add.data() : nullptr, *arenas);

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
        double v;
        if (k.pointwise_out != 0) {
          v = pw_bias[o];
          for (uint64_t c = 0; c < k.out; ++c) v += double(pw_weight[o * k.out + c]) * mid[c];
        } else {
          v = mid[o];
        }
        if (k.norm) v = (v - mean[o]) / std::sqrt(double(var[o]) + 1e-5) * gamma[o] + beta[o];
        v = activate(k.activation, v);
        if (k.add) v += add[x * final_out + o];
        ASSERT_NEAR(out[x * final_out + o], v, 1e-4 * (1.0 + std::fabs(v))) << "position " << x << ", channel " << o;
      }
    }
  }
}

}  // namespace

namespace {

constexpr auto R = Activation::ReLU;
constexpr BlockShape kBlockShapes[] = {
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
    {"dense 24 to one output, two rows, stride 2, add", 24, 1, 1, 2, 3, 2, 1, 1, 0, 0, 15, 0, true, R, true},
    {"grouped 1x1 to 10", 32, 10, 2, 1, 1, 1, 0, 1, 0, 0, 24, 0, false, Activation::Linear, false},
    {"grouped 1x1 64 to 10, norm, relu, add", 64, 10, 2, 1, 1, 1, 0, 1, 0, 0, 37, 0, true, R, true},
    {"1x1 32 to 3 over 17 positions, add", 32, 3, 1, 1, 1, 1, 0, 1, 0, 0, 17, 0, true, R, true},
    {"pointwise to 12, tanh, add", 8, 8, 8, 1, 3, 1, 1, 1, 0, 0, 11, 12, true, Activation::Tanh, true},
    {"pointwise to 40", 8, 8, 8, 1, 3, 1, 1, 1, 0, 0, 13, 40, true, R, false},
    {"pointwise to 64 over 16 positions, add", 16, 16, 16, 1, 3, 1, 1, 1, 0, 0, 16, 64, true, R, true},
    {"multiplier 20 from one input", 1, 20, 1, 3, 3, 1, 1, 1, 0, 0, 19, 0, true, R, false},
};

}  // namespace

// A block's one output row against a direct sum in double precision over
// zero-padded channel-last rows, through the shapes the network uses
// (depthwise 1 × 3 with stride 2, channel multipliers from one or two inputs,
// the latter with a pointwise stage composed into one dense convolution, time
// padding, a pointwise stage, a dense single output, grouped 1 × 1 to five
// outputs per group) and the corners the kernels treat apart: partial blocks
// of positions, channels that are not whole vectors,
// pointwise outputs that are not, dilation, each activation, and the added row;
// on 8-lane vectors and, where the processor has them, on 16-lane ones.
TEST(TensorLayers, ConvolutionBlockAgreesWithADirectSum) {
  for_each_vector_width([&] { check_blocks(kBlockShapes, std::size(kBlockShapes)); });
}

// A block over several frames at once (the streams of a group) against the
// block on each frame alone, bit for bit, through the same shapes: frames
// whose inputs lie apart (a wider row's half), ragged counts that end
// position blocks inside a frame and start them in the one before, enough
// frames that a separable block takes them in parts, the added rows, and
// output rows apart (a half of a wider row); on both vector widths.
TEST(TensorLayers, ConvolutionBlockOverFramesGivesEachFramesOwnRow) {
  auto arenas = ArenaSet::create(0, 1 << 22, 0);
  for_each_vector_width([&] {
    for (const BlockShape &k : kBlockShapes) {
      SCOPED_TRACE(k.name);
      const ConvBlock block(k);
      const uint64_t w_out = block.frame.out_width(k.width), row = w_out * block.frame.out_channels();
      const uint64_t in_values = k.rows() * k.width * k.in, in_step = in_values + 5;
      for (const uint64_t frames : {uint64_t{2}, uint64_t{3}, uint64_t{7}, uint64_t{40}}) {
        for (const uint64_t out_step : {row, row + 3}) {
          SCOPED_TRACE(testing::Message() << frames << " frames, output rows " << out_step << " apart");
          const auto input = random_values(frames * in_step, 11 + static_cast<unsigned>(frames));
          const auto add = random_values(frames * out_step, 12);
          std::vector<float> out(frames * out_step, -7.0f);
          block.frame.forward_rows(frames, input.data(), in_step, k.rows(), k.width, out.data(), out_step,
                                   k.add ? add.data() : nullptr, *arenas);
          for (uint64_t f = 0; f < frames; ++f) {
            std::vector<float> alone(row);
            block.frame.forward(input.data() + f * in_step, k.rows(), k.width, alone.data(),
                                k.add ? add.data() + f * out_step : nullptr, *arenas);
            const std::vector<float> got(out.begin() + f * out_step, out.begin() + f * out_step + row);
            ASSERT_EQ(got, alone) << "frame " << f;
            for (uint64_t i = row; i < out_step; ++i) ASSERT_EQ(out[f * out_step + i], -7.0f) << "frame " << f;
          }
        }
      }
    }
  });
}

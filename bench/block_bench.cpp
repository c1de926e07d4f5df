// Cost of each convolution block of the bundled 16 kHz network's shape
// (32 channels, 32 bands, 64 deep-filter bins) on its own, with weights and
// rows in cache: what the blocks' arithmetic costs apart from the weight
// streaming the recurrent layers do around them.
#include <cmath>
#include <memory>
#include <vector>

#include "../tests/cpp/random_values.h"
#include "bench_util.h"
#include "tensor/arena/allocation.h"
#include "tensor/network/composite_layers.h"

using namespace qorv::tensor;

namespace {

struct BlockShape {
  const char *name;
  uint64_t in, out, groups, kh, kw, stride, pad_w, rows, width, pointwise_out;
  Activation activation;
};

// The blocks of one frame, in the order the network runs them.
constexpr BlockShape kBlocks[] = {
    {"erb_in", 1, 32, 1, 3, 3, 1, 1, 3, 32, 0, Activation::ReLU},
    {"erb_conv1", 32, 32, 32, 1, 3, 2, 1, 1, 32, 32, Activation::ReLU},
    {"erb_conv2", 32, 32, 32, 1, 3, 2, 1, 1, 16, 32, Activation::ReLU},
    {"spec_in", 2, 32, 2, 3, 3, 1, 1, 3, 64, 32, Activation::ReLU},
    {"spec_in_first", 2, 32, 2, 3, 3, 1, 1, 3, 64, 0, Activation::ReLU},
    {"spec_conv1", 32, 32, 32, 1, 3, 2, 1, 1, 64, 32, Activation::ReLU},
    {"skip0", 32, 32, 32, 1, 1, 1, 0, 1, 32, 0, Activation::ReLU},
    {"up1", 32, 32, 32, 1, 3, 1, 1, 1, 16, 64, Activation::ReLU},
    {"mask_out", 32, 1, 1, 1, 3, 1, 1, 1, 32, 0, Activation::Sigmoid},
    {"coef_skip", 32, 10, 2, 1, 1, 1, 0, 1, 64, 0, Activation::Linear},
};

Tensor matrix(const std::vector<float> &v, uint64_t rows, uint64_t cols) {
  const uint64_t extents[2] = {rows, cols};
  return Tensor::borrowed(v.data(), v.size(), extents);
}

void block(benchmark::State &state, const BlockShape *b) {
  const uint64_t per_group = b->in / b->groups, taps = b->kh * b->kw;
  const uint64_t final_out = b->pointwise_out != 0 ? b->pointwise_out : b->out;
  const auto weight = random_values(b->out * per_group * taps, 1), pw = random_values(final_out * b->out, 2);
  const auto input = random_values(b->rows * b->width * b->in, 3);
  Conv2dConfig main;
  main.in_channels = b->in, main.out_channels = b->out, main.groups = b->groups;
  main.kernel_h = b->kh, main.kernel_w = b->kw, main.stride_w = b->stride;
  const Conv2d conv(main, Conv2dParams{matrix(weight, b->out, per_group * taps), Tensor()});
  Conv2d pointwise;
  if (b->pointwise_out != 0) {
    Conv2dConfig pc;
    pc.in_channels = b->out, pc.out_channels = b->pointwise_out;
    pointwise = Conv2d(pc, Conv2dParams{matrix(pw, final_out, b->out), Tensor()});
  }
  const FrameConv frame(conv, b->pad_w, 0, 0, pointwise, BatchNorm2d(), b->activation);
  std::vector<float> out(frame.out_width(b->width) * final_out);
  auto arenas = ArenaSet::create(0, 1 << 20, 0);
  for (auto _ : state) {
    frame.forward(input.data(), b->rows, b->width, out.data(), nullptr, *arenas);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (const BlockShape &b : kBlocks) {
    benchmark::RegisterBenchmark((std::string("Block/") + b.name).c_str(), block, &b)->Unit(benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

// Cost of each convolution block of the bundled 16 kHz network's shape
// (32 channels, 32 bands, 64 deep-filter bins) on its own, with parameters and
// rows in cache: the blocks' arithmetic alone. Inside the network a block's
// parameters come back from the third-level cache after the recurrent
// layers' weight streams, which costs more on top.
#include <string>
#include <vector>

#include "../tests/cpp/conv_block.h"
#include "bench_util.h"
#include "tensor/arena/allocation.h"
#include "tensor/ops/kernel.h"

using namespace qorv::tensor;

namespace {

// The blocks of one frame, in the order the network runs them.
constexpr Activation R = Activation::ReLU;
constexpr BlockShape kBlocks[] = {
    {"erb_in", 1, 32, 1, 3, 3, 1, 1, 1, 0, 0, 32, 0, true, R, false},
    {"erb_conv1", 32, 32, 32, 1, 3, 2, 1, 1, 0, 0, 32, 32, true, R, false},
    {"erb_conv2", 32, 32, 32, 1, 3, 2, 1, 1, 0, 0, 16, 32, true, R, false},
    {"spec_in", 2, 32, 2, 3, 3, 1, 1, 1, 0, 0, 64, 32, true, R, false},
    {"spec_conv1", 32, 32, 32, 1, 3, 2, 1, 1, 0, 0, 64, 32, true, R, false},
    {"skip0", 32, 32, 32, 1, 1, 1, 0, 1, 0, 0, 32, 0, true, R, true},
    {"up1", 32, 32, 32, 1, 3, 1, 1, 1, 0, 0, 16, 64, true, R, false},
    {"mask_out", 32, 1, 1, 1, 3, 1, 1, 1, 0, 0, 32, 0, true, Activation::Sigmoid, false},
    {"coef_skip", 32, 10, 2, 1, 1, 1, 0, 1, 0, 0, 64, 0, false, Activation::Linear, false},
};

void block(benchmark::State &state, const BlockShape *b, bool wide) {
  set_wide_vectors(wide);
  const ConvBlock block(*b);
  const uint64_t w_out = block.frame.out_width(b->width), out_size = w_out * b->final_out();
  const auto input = random_values(b->rows() * b->width * b->in, 9), add = random_values(out_size, 10);
  std::vector<float> out(out_size);
  auto arenas = ArenaSet::create(0, 1 << 20, 0);
  for (auto _ : state) {
    block.frame.forward(input.data(), b->rows(), b->width, out.data(), b->add ? add.data() : nullptr, *arenas);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

// Each block on 8-lane vectors and, where the processor has AVX-512, on 16-lane ones.
int main(int argc, char **argv) {
  const bool wide_available = wide_vectors();
  for (const bool wide : {false, true}) {
    if (wide && !wide_available) continue;
    for (const BlockShape &b : kBlocks) {
      benchmark::RegisterBenchmark((std::string("Block/") + (wide ? "16/" : "8/") + b.name).c_str(), block, &b, wide)
          ->Unit(benchmark::kNanosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

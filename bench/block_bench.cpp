// Cost of each convolution block of the bundled 16 kHz network's shape
// (32 channels, 32 bands, 64 deep-filter bins) and a few of the large
// network's on its own, with parameters and rows in cache: the blocks'
// arithmetic alone, for one frame and for the 32 frames of a group's pass. Inside the network a block's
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
    // The large network's (64 channels, 96 deep-filter bins) that differ in kind.
    {"large_spec_in", 2, 64, 2, 3, 3, 1, 1, 1, 0, 0, 96, 64, true, R, false},
    {"large_spec_conv1", 64, 64, 64, 1, 3, 2, 1, 1, 0, 0, 96, 64, true, R, false},
    {"large_mask_out", 64, 1, 1, 1, 3, 1, 1, 1, 0, 0, 32, 0, true, Activation::Sigmoid, false},
    {"large_coef_skip", 64, 10, 2, 1, 1, 1, 0, 1, 0, 0, 96, 0, true, R, false},
};

// `frames` frames in one call (a group's pass over as many streams, output
// rows one after another); the time is per frame.
void block(benchmark::State &state, const BlockShape *b, bool wide, uint64_t frames) {
  set_wide_vectors(wide);
  const ConvBlock block(*b);
  const uint64_t w_out = block.frame.out_width(b->width), out_size = w_out * b->final_out();
  const uint64_t in_size = b->rows() * b->width * b->in;
  const auto input = random_values(frames * in_size, 9), add = random_values(frames * out_size, 10);
  std::vector<float> out(frames * out_size);
  auto arenas = ArenaSet::create(0, 1 << 24, 0);
  for (auto _ : state) {
    block.frame.forward_rows(frames, input.data(), in_size, b->rows(), b->width, out.data(), out_size,
                             b->add ? add.data() : nullptr, *arenas);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(frames) * 1e-9,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

}  // namespace

// Each block on 8-lane vectors and, where the processor has AVX-512, on 16-lane ones.
int main(int argc, char **argv) {
  const bool wide_available = wide_vectors();
  for (const bool wide : {false, true}) {
    if (wide && !wide_available) continue;
    for (const uint64_t frames : {1, 32}) {
      for (const BlockShape &b : kBlocks) {
        const std::string name = std::string(frames == 1 ? "Block/" : "Frames32/") + (wide ? "16/" : "8/") + b.name;
        benchmark::RegisterBenchmark(name.c_str(), block, &b, wide, frames)->Unit(benchmark::kNanosecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

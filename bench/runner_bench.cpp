// Per-frame cost of the model runner for the benchmark models (written by
// tools/bench_models.py into $QORV_BENCH_MODELS, default build/bench_models)
// and the bundled models ($QORV_BUNDLED_MODELS, default models/), as a
// real-time factor against the model's hop, next to the floor a plain
// vectorised matrix-vector pass over the same number of weight bytes sets.
// The bundled models also run through the whole processor, one hop per call at
// their own rate, so their per-hop costs compare within one run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cpp/model_bytes.h"
#include "bench_util.h"
#include "loaded_model.h"
#include "qorv.h"
#include "model/group_runner.h"
#include "model/model_file.h"
#include "model/runner.h"
#include "processor/realtime_processor.h"
#include "tensor/ops/half_precision.h"
#include "tensor/ops/kernel.h"
#include "tensor/ops/matmul.h"

namespace {

using qorv::bench::LoadedModel;
using qorv::bench::load;

double hop_seconds(const qorv::model::deserialization::Model &m) {
  return static_cast<double>(m.dfn->hop_size) / static_cast<double>(m.sample_rate);
}

void runner_frame(benchmark::State &state, const LoadedModel *loaded) {
  auto created = qorv::model::ModelRunner::create(loaded->model);
  auto &runner = *std::get<std::unique_ptr<qorv::model::ModelRunner>>(created);
  std::vector<float> frame(2 * loaded->model.num_bins);
  uint32_t seed = 1;
  auto refill = [&] {
    for (float &x : frame) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(static_cast<int32_t>(seed)) * 4.6e-10f;
    }
  };
  for (int i = 0; i < 20; ++i) {  // warm the caches and create the recurrent states
    refill();
    runner.process(frame);
  }
  const uint64_t flops_before = qorv::tensor::matmul_flop_count();
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    runner.process(frame);
    benchmark::DoNotOptimize(frame.data());
  }
  if (runner.last_failure()) state.SkipWithError(runner.last_failure());
  const double frames = static_cast<double>(state.iterations());
  state.counters["RTF"] = benchmark::Counter(frames * hop_seconds(loaded->model),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["GFLOP/s"] =
      benchmark::Counter(static_cast<double>(qorv::tensor::matmul_flop_count() - flops_before) / 1e9,
                         benchmark::Counter::kIsRate);
}

// Where a frame's time goes: the runner's frames with the network's per-stage
// profile attached, each stage as microseconds per frame and as a share of the
// whole frame (the runner's own work, moving the window, is the rest).
void stage_profile(benchmark::State &state, const LoadedModel *loaded) {
  auto created = qorv::model::ModelRunner::create(loaded->model);
  auto &runner = *std::get<std::unique_ptr<qorv::model::ModelRunner>>(created);
  std::vector<float> frame(2 * loaded->model.num_bins, 0.0f);
  uint32_t seed = 1;
  for (int i = 0; i < 20; ++i) runner.process(frame);
  qorv::tensor::StageProfile profile;
  runner.set_profile(&profile);
  double total = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    for (float &x : frame) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(static_cast<int32_t>(seed)) * 4.6e-10f;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    runner.process(frame);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  runner.set_profile(nullptr);
  const double passes = static_cast<double>(profile.passes);
  for (size_t i = 0; i < profile.seconds.size(); ++i) {
    const std::string name = qorv::tensor::StageProfile::kNames[i];
    state.counters[name + "_us"] = profile.seconds[i] / passes * 1e6;
    state.counters[name + "_%"] = 100.0 * profile.seconds[i] / total;
  }
}

// One pass of y = x · W over as many float32 weights as the model holds, the
// least time a frame can take when every weight is read once from memory.
void weight_stream_floor(benchmark::State &state, const LoadedModel *loaded) {
  qorv::bench::WeightStreamFloor floor(loaded->data_bytes);
  for (auto _ : state) {
    floor.pass();
    benchmark::DoNotOptimize(floor.result());
  }
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * hop_seconds(loaded->model),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(floor.bytes()) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// One processing call of the whole processor (STFT, rings, gate, voice
// activity, mixing and the network) for a block of `frames` at `rate`.
// A mono processor for blocks of `frames` at `rate` with voice activity on,
// or null (the benchmark skipped) when it cannot be initialised.
std::unique_ptr<qorv::processor::RealtimeProcessor> mono_processor(benchmark::State &state, const LoadedModel *loaded,
                                                                   uint32_t rate, uint64_t frames) {
  auto created = qorv::model::ModelRunner::create(loaded->model);
  auto processor = std::make_unique<qorv::processor::RealtimeProcessor>(
      std::move(std::get<std::unique_ptr<qorv::model::ModelRunner>>(created)));
  if (processor->initialize(rate, 1, frames, false) != QorvErrorCode_Success) {
    state.SkipWithError("initialisation failed");
    return nullptr;
  }
  processor->vad_state().enabled.store(true);
  return processor;
}

void processor_call(benchmark::State &state, const LoadedModel *loaded, uint32_t rate, uint64_t frames) {
  auto owned = mono_processor(state, loaded, rate, frames);
  if (!owned) return;
  qorv::processor::RealtimeProcessor &processor = *owned;
  std::vector<float> block(frames);
  uint64_t position = 0;
  auto refill = [&] {
    for (float &x : block) x = 0.3f * std::sin(0.0571f * static_cast<float>(position++ % 100000));
  };
  const qorv::processor::BlockView view{qorv::processor::BlockView::Layout::Sequential, block.data(), nullptr, 1,
                                        frames};
  for (int i = 0; i < 50; ++i) {
    refill();
    processor.process(view);
  }
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    if (processor.process(view) != QorvErrorCode_Success) state.SkipWithError("processing failed");
  }
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations() * frames) / rate,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Rounds of a block of floor passes, a block of network frames and a block
// of processor hops, each call timed on its own: a shared machine's speed
// drifts by several percent over the seconds that separate whole benchmark
// families, which the ratios of one family to another would carry, while
// within a round all three see the same machine. Each block starts with a few
// untimed calls, so that every part is measured in its own steady state of
// the caches (the floor's matrix and the large network do not fit together
// in the last-level cache). The floor pass, a fixed computation of about a
// hop's length, also shows the machine's own tail: its 99th percentile
// against its median.
void interleaved(benchmark::State &state, const LoadedModel *loaded) {
  const uint32_t rate = loaded->model.sample_rate;
  const uint64_t frames = loaded->model.dfn->hop_size;
  auto created = qorv::model::ModelRunner::create(loaded->model);
  auto &runner = *std::get<std::unique_ptr<qorv::model::ModelRunner>>(created);
  auto owned = mono_processor(state, loaded, rate, frames);
  if (!owned) return;
  qorv::processor::RealtimeProcessor &processor = *owned;
  qorv::bench::WeightStreamFloor floor(loaded->data_bytes);
  std::vector<float> frame(2 * loaded->model.num_bins), block(frames);
  uint32_t seed = 1;
  uint64_t position = 0;
  const qorv::processor::BlockView view{qorv::processor::BlockView::Layout::Sequential, block.data(), nullptr, 1,
                                        frames};
  constexpr int kRounds = 100, kBlock = 40, kUntimed = 10;
  std::vector<double> floor_us, network_us, processor_us;
  for (auto *v : {&floor_us, &network_us, &processor_us}) v->reserve(kRounds * (kBlock - kUntimed));
  bool failed = false;
  const std::function<void()> parts[3] = {
      [&] {
        floor.pass();
        benchmark::DoNotOptimize(floor.result());
      },
      [&] {
        runner.process(frame);
        benchmark::DoNotOptimize(frame.data());
      },
      [&] { failed |= processor.process(view) != QorvErrorCode_Success; },
  };
  std::vector<double> *times[3] = {&floor_us, &network_us, &processor_us};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int part = 0; part < 3; ++part) {
        for (int call = 0; call < kBlock; ++call) {
          for (float &v : frame) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<float>(static_cast<int32_t>(seed)) * 4.6e-10f;
          }
          for (float &v : block) v = 0.3f * std::sin(0.0571f * static_cast<float>(position++ % 100000));
          const auto start = std::chrono::steady_clock::now();
          parts[part]();
          const auto end = std::chrono::steady_clock::now();
          if (call >= kUntimed) times[part]->push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
      }
    }
  }
  if (failed) state.SkipWithError("processing failed");
  if (runner.last_failure()) state.SkipWithError(runner.last_failure());
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (auto [name, values] : {std::pair<const char *, const std::vector<double> *>{"floor", &floor_us},
                              {"network", &network_us},
                              {"processor", &processor_us}}) {
    state.counters[std::string(name) + "_median_us"] = median(*values);
    state.counters[std::string(name) + "_p99_us"] = qorv::bench::percentile_99(*values);
    // The share of calls slower than 1.5 times the median: a host that stops the core now and then
    // shows the same share in the floor's fixed computation as in the model's calls.
    const double slow = 1.5 * median(*values);
    state.counters[std::string(name) + "_slow_share"] =
        static_cast<double>(std::count_if(values->begin(), values->end(), [&](double t) { return t > slow; })) /
        static_cast<double>(values->size());
  }
  state.counters["hop_ms"] = 1000.0 * static_cast<double>(frames) / rate;
}

// The frames of a pass over `rows` slots 0, 1, 2, ...: one frame of `bins`
// (real, imaginary) pairs per slot, one after another.
struct PassFrames {
  PassFrames(uint32_t bins, uint32_t rows) : frames(2 * uint64_t{bins} * rows), pointers(rows), slots(rows) {
    for (uint32_t s = 0; s < rows; ++s) {
      pointers[s] = frames.data() + 2 * uint64_t{bins} * s;
      slots[s] = s;
    }
  }
  std::vector<float> frames;
  std::vector<float *> pointers;
  std::vector<uint32_t> slots;
};

// Per-stream cost of a group's pass against a lone runner's frame, in the
// same rounds: a block of lone frames, then a block of passes for each group
// size, each call timed on its own (as the interleaved benchmark does, so
// that the ratios see one machine). A pass's time over its rows is the
// per-stream cost; every row gets a new random frame before each call.
constexpr uint32_t kGroupSizes[] = {1, 8, 32, 128};

void group_interleaved(benchmark::State &state, const LoadedModel *loaded) {
  const uint32_t bins = loaded->model.num_bins;
  auto lone_created = qorv::model::ModelRunner::create_for_processor(loaded->model);
  auto &lone = *std::get<std::unique_ptr<qorv::model::ModelRunner>>(lone_created);
  std::vector<std::unique_ptr<qorv::model::GroupRunner>> groups;
  for (uint32_t size : kGroupSizes) {
    auto created = qorv::model::GroupRunner::create(loaded->model, size);
    if (auto *failure = std::get_if<qorv::Failure>(&created)) {
      state.SkipWithError(failure->text);
      return;
    }
    groups.push_back(std::move(std::get<std::unique_ptr<qorv::model::GroupRunner>>(created)));
  }
  constexpr uint32_t kMost = 128;
  PassFrames pass(bins, kMost);
  auto &frames = pass.frames;
  std::unique_ptr<bool[]> enhanced(new bool[kMost]);
  uint32_t seed = 1;
  auto refill = [&](uint32_t rows) {
    for (uint64_t i = 0; i < 2 * bins * uint64_t{rows}; ++i) {
      seed = seed * 1664525u + 1013904223u;
      frames[i] = static_cast<float>(static_cast<int32_t>(seed)) * 4.6e-10f;
    }
  };
  constexpr int kRounds = 30, kBlock = 12, kUntimed = 2;
  constexpr size_t kParts = 1 + std::size(kGroupSizes);
  std::vector<double> us[kParts];  // per stream: lone, then each group size
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t part = 0; part < kParts; ++part) {
        const uint32_t rows = part == 0 ? 1 : kGroupSizes[part - 1];
        for (int call = 0; call < kBlock; ++call) {
          refill(rows);
          const auto start = std::chrono::steady_clock::now();
          if (part == 0) {
            failed |= !lone.process(std::span<float>(frames.data(), 2 * bins));
          } else {
            groups[part - 1]->process(pass.slots.data(), pass.pointers.data(), rows, enhanced.get());
          }
          const auto end = std::chrono::steady_clock::now();
          if (part != 0) failed |= !std::all_of(enhanced.get(), enhanced.get() + rows, [](bool e) { return e; });
          if (call >= kUntimed) {
            us[part].push_back(std::chrono::duration<double, std::micro>(end - start).count() / rows);
          }
        }
      }
    }
  }
  if (failed) state.SkipWithError("a frame failed");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double alone = median(us[0]);
  state.counters["lone_us"] = alone;
  for (size_t g = 0; g < std::size(kGroupSizes); ++g) {
    std::string name = std::to_string(kGroupSizes[g]);
    name.insert(0, 1, 'K');
    const double per_stream = median(us[g + 1]);
    state.counters[name + "_us"] = per_stream;
    state.counters[name + "_lone/group"] = alone / per_stream;
  }
}

// Where a group's pass spends its time, per stream: a group of 32 with the
// network's per-stage profile attached, each stage's time over the rows.
void group_profile(benchmark::State &state, const LoadedModel *loaded) {
  constexpr uint32_t kRows = 32;
  auto created = qorv::model::GroupRunner::create(loaded->model, kRows);
  auto &group = *std::get<std::unique_ptr<qorv::model::GroupRunner>>(created);
  const uint32_t bins = loaded->model.num_bins;
  PassFrames pass(bins, kRows);
  auto &frames = pass.frames;
  bool enhanced[kRows];
  uint32_t seed = 1;
  auto refill = [&] {
    for (float &x : frames) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(static_cast<int32_t>(seed)) * 4.6e-10f;
    }
  };
  for (int i = 0; i < 5; ++i) {
    refill();
    group.process(pass.slots.data(), pass.pointers.data(), kRows, enhanced);
  }
  qorv::tensor::StageProfile profile;
  group.set_profile(&profile);
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    group.process(pass.slots.data(), pass.pointers.data(), kRows, enhanced);
  }
  group.set_profile(nullptr);
  const double rows = static_cast<double>(profile.passes) * kRows;
  for (size_t i = 0; i < profile.seconds.size(); ++i) {
    state.counters[std::string(qorv::tensor::StageProfile::kNames[i]) + "_us"] = profile.seconds[i] / rows * 1e6;
  }
}

// The multi-row product over one recurrent layer's [256, 768] matrix (the
// large network's GRU), single or half precision, on 8 or 16 lanes: its
// arithmetic rate per row count. The matrix stays in the second-level cache,
// so the kernel, not memory, sets the rate.
void row_products(benchmark::State &state, bool wide, bool half, uint64_t rows) {
  if (wide && !qorv::tensor::wide_vectors()) {
    state.SkipWithError("no 16-lane vectors here");
    return;
  }
  if (half && !qorv::tensor::half_weights()) {
    state.SkipWithError("no half-precision conversions here");
    return;
  }
  const bool restore = qorv::tensor::wide_vectors();
  qorv::tensor::set_wide_vectors(wide);
  const uint64_t k = 256, m = 768;
  std::vector<uint16_t> halves(k * m);
  std::vector<float> single(k * m), bias(m, 0.1f), x(rows * k), y(rows * m);
  uint32_t seed = 7;
  for (uint64_t i = 0; i < k * m; ++i) {
    seed = seed * 1664525u + 1013904223u;
    halves[i] = static_cast<uint16_t>((seed >> 8) % 0x3c00);  // halves in [0, 1)
    single[i] = qorv::tensor::half_to_float(halves[i]);
  }
  for (uint64_t i = 0; i < x.size(); ++i) x[i] = 0.001f * static_cast<float>(i % 997);
  const qorv::tensor::Tensor a =
      qorv::tensor::Tensor::borrowed(single.data(), single.size(), std::array<uint64_t, 2>{k, m});
  for (auto _ : state) {
    qorv::tensor::rows_times_weights(rows, x.data(), k, k, a, half ? halves.data() : nullptr, bias.data(), y.data(),
                                     m);
    benchmark::DoNotOptimize(y.data());
  }
  qorv::tensor::set_wide_vectors(restore);
  state.counters["GFLOP/s"] = benchmark::Counter(static_cast<double>(2 * k * m * rows) / 1e9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["us_per_row"] = benchmark::Counter(static_cast<double>(rows) * 1e-6,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// The machine's own interruptions: a loop that does nothing but read the
// clock sees every stop of the core (a timer interrupt, the host running
// something else on the physical core) as a gap between two reads. Their
// rate and lengths tell whether a hop's 99th percentile can be the code's:
// a hop of t µs is hit with a probability of about rate × t, and once that
// passes 1 % the percentile carries a gap's length (and the refill of the
// caches the interruption cooled).
void machine_interruptions(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  constexpr double kSeconds = 2.0, kGapUs = 5.0;  // an uninterrupted clock read takes well under 1 µs
  std::vector<double> gaps;
  gaps.reserve(1 << 16);
  double lost_us = 0.0;
  for (auto _ : state) {
    const auto end = clock::now() + std::chrono::duration<double>(kSeconds);
    for (auto previous = clock::now(); previous < end;) {
      const auto now = clock::now();
      const double us = std::chrono::duration<double, std::micro>(now - previous).count();
      if (us > kGapUs && gaps.size() < gaps.capacity()) {
        gaps.push_back(us);
        lost_us += us;
      }
      previous = now;
    }
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["per_second"] = static_cast<double>(gaps.size()) / kSeconds;
  state.counters["median_us"] = gaps.empty() ? 0.0 : gaps[gaps.size() / 2];
  state.counters["p99_us"] = gaps.empty() ? 0.0 : qorv::bench::percentile_99(gaps);
  state.counters["lost_share"] = lost_us * 1e-6 / kSeconds;
}

// The flat interface's sequential processing of a 2 × 480 block with a model
// without a network (48 kHz, 481 bins): the core cost that the Python
// benchmark's Processor.process adds its overhead to.
void flat_process(benchmark::State &state) {
  qorv::testing::FileSpec spec;
  spec.definition = qorv::testing::none_definition();
  const qorv::testing::AlignedBuffer buffer(qorv::testing::build_file(spec));
  QorvModel *model = nullptr;
  QorvProcessor *processor = nullptr;
  if (qorv_model_create_from_buffer(&model, buffer.data(), buffer.size()) != QorvErrorCode_Success ||
      qorv_processor_create(&processor, model) != QorvErrorCode_Success ||
      qorv_processor_initialize(processor, 48000, 2, 480, false) != QorvErrorCode_Success) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<float> block(960, 0.1f);
  for (auto _ : state) {
    qorv_processor_process_sequential(processor, block.data(), 2, 480);
    benchmark::DoNotOptimize(block.data());
  }
  qorv_processor_destroy(processor);
  qorv_model_destroy(model);
}

}  // namespace

void register_processor_call(const std::string &name, const LoadedModel *m, uint32_t rate, uint64_t frames) {
  benchmark::RegisterBenchmark(
      ("Processor/" + name + "/" + std::to_string(rate) + "/" + std::to_string(frames)).c_str(), processor_call, m,
      rate, frames)
      ->Iterations(1)
      ->Repetitions(1000)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p99", qorv::bench::percentile_99)
      ->Unit(benchmark::kMicrosecond);
}

// The bundled model files (speech_*.qorv) in name order.
std::vector<std::pair<std::string, std::string>> bundled_models() {
  const char *dir_env = std::getenv("QORV_BUNDLED_MODELS");
  const std::filesystem::path dir = dir_env ? dir_env : "models";
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() == ".qorv" && stem.rfind("speech_", 0) == 0) {
      found.emplace_back(stem, entry.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

int main(int argc, char **argv) {
  const char *dir_env = std::getenv("QORV_BENCH_MODELS");
  const std::string dir = dir_env ? dir_env : "build/bench_models";
  static std::vector<std::unique_ptr<LoadedModel>> models;
  std::vector<std::pair<std::string, std::string>> files;
  for (const char *name : {"large", "small"}) files.emplace_back(name, dir + "/" + name + ".qorv");
  const size_t bench_models = files.size();
  for (const auto &bundled : bundled_models()) files.push_back(bundled);
  for (size_t index = 0; index < files.size(); ++index) {
    const std::string &name = files[index].first;
    auto loaded = load(files[index].second);
    if (!loaded) continue;
    const LoadedModel *m = loaded.get();
    models.push_back(std::move(loaded));
    // Single frames, many repetitions: the median and the 99th percentile are
    // those of one frame's cost.
    benchmark::RegisterBenchmark(("Runner/" + name).c_str(), runner_frame, m)
        ->Iterations(1)
        ->Repetitions(2000)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("p99", qorv::bench::percentile_99)
        ->Unit(benchmark::kMicrosecond);
    if (name == "large") {
      for (auto [rate, frames] : {std::pair<uint32_t, uint64_t>{48000, 480}, {16000, 160}, {44100, 512}}) {
        register_processor_call(name, m, rate, frames);
      }
    } else if (index >= bench_models) {
      register_processor_call(name, m, m->model.sample_rate, m->model.dfn->hop_size);
    }
    benchmark::RegisterBenchmark(("Profile/" + name).c_str(), stage_profile, m)
        ->Iterations(2000)
        ->Unit(benchmark::kMicrosecond);
    if (name == "large" || index >= bench_models) {
      benchmark::RegisterBenchmark(("Interleaved/" + name).c_str(), interleaved, m)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("GroupInterleaved/" + name).c_str(), group_interleaved, m)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("GroupProfile/" + name).c_str(), group_profile, m)
          ->Iterations(200)
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("WeightStreamFloor/" + name).c_str(), weight_stream_floor, m)
        ->Unit(benchmark::kMicrosecond)
        ->Apply([](auto *b) { qorv::bench::with_percentiles(b, 20); });
  }
  for (const bool wide : {false, true}) {
    for (const bool half : {false, true}) {
      for (const uint64_t rows : {1, 8, 32, 128}) {
        const std::string name = std::string("RowProducts/") + (wide ? "16-lane/" : "8-lane/") +
                                 (half ? "half/" : "single/") + std::to_string(rows);
        benchmark::RegisterBenchmark(name.c_str(), row_products, wide, half, rows)->Unit(benchmark::kMicrosecond);
      }
    }
  }
  benchmark::RegisterBenchmark("MachineInterruptions", machine_interruptions)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("FlatProcess/no_network/2x480", flat_process)
      ->Unit(benchmark::kMicrosecond)
      ->Apply([](auto *b) { qorv::bench::with_percentiles(b, 20); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// What a stream group saves: per-stream cost of one hop through the group's
// whole processing call (qorv_stream_group_process_sequential: rings,
// transforms, gates, voice activity, mixing and the network over every
// stream), for groups of 1, 8, 32 and 128 streams, beside a lone processor's
// hop and the single-stream weight-streaming floor, for the large benchmark
// network ($QORV_BENCH_MODELS, default build/bench_models) and the bundled
// models ($QORV_BUNDLED_MODELS, default models/). Blocks are one hop, mono,
// at the model's rate, and every stream carries its own signal.
//
// GroupInterleaved/<model>: rounds that run a block of calls of each part in
// turn (floor, lone processor, each group size), each call timed on its own,
// so that all ratios are taken under the same load; medians and 99th
// percentiles. Run it pinned to one core.
// GroupPhases/<model>: where a group of 32 spends each hop outside the
// network: the group's calls with a per-phase profile attached (phase
// marks read the clock, which the sum of phases includes), as µs per stream
// and hop, beside the network's pass and the unprofiled call's median. Run
// it pinned to one core.
// GroupTransforms/<rate>: the forward and inverse transforms of 32 streams'
// hops at that rate for a 48 kHz model, one stream after the other, µs per
// stream and hop.
// GroupMachine/<model>: one thread per core of the process's affinity mask,
// each pinned to its core with a group of 32 and a lone processor of its own;
// phases in which every thread runs its group alternate with phases in which
// every thread runs its lone processor, so that the two see the same machine.
// Streams per machine: the sum over the cores of hop duration over per-stream
// cost.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "bench_util.h"
#include "loaded_model.h"
#include "qorv.h"
#include "model/group_runner.h"
#include "processor/phase_profile.h"
#include "processor/stream_group.h"
#include "dsp/resampling_stft.h"
#include "tensor/ops/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kGroupSizes[] = {1, 8, 32, 128};
constexpr uint32_t kMachineGroupSize = 32;

struct Subject {
  std::string name;
  std::string path;
  std::unique_ptr<qorv::bench::LoadedModel> loaded;
  uint32_t rate = 0;
  uint64_t hop = 0;
  double hop_us() const { return 1e6 * static_cast<double>(hop) / rate; }
};

// A long test signal, a tone with a little noise, from which every stream
// reads its blocks at its own offset.
class Signal {
 public:
  Signal() : samples_(kLength) {
    uint32_t seed = 1;
    for (size_t i = 0; i < kLength; ++i) {
      seed = seed * 1664525u + 1013904223u;
      samples_[i] = 0.3f * std::sin(0.0571f * static_cast<float>(i)) +
                    0.02f * static_cast<float>(static_cast<int32_t>(seed)) * 4.6e-10f;
    }
  }
  void fill(float *out, uint64_t frames, uint64_t stream, uint64_t position) const {
    const uint64_t start = (position + stream * 7919) % (kLength - frames);
    std::copy(samples_.begin() + static_cast<std::ptrdiff_t>(start),
              samples_.begin() + static_cast<std::ptrdiff_t>(start + frames), out);
  }

 private:
  static constexpr size_t kLength = 1 << 17;
  std::vector<float> samples_;
};

const Signal &signal() {
  static const Signal s;
  return s;
}

// A model handle that goes with the benchmark.
struct ModelHandle {
  QorvModel *model = nullptr;
  explicit ModelHandle(const std::string &path) {
    if (qorv_model_create_from_file(&model, path.c_str()) != QorvErrorCode_Success) model = nullptr;
  }
  ~ModelHandle() { qorv_model_destroy(model); }
  ModelHandle(const ModelHandle &) = delete;
  ModelHandle &operator=(const ModelHandle &) = delete;
};

// A group of `size` streams, every slot joined, voice activity on for each
// (as for the lone processor), with one hop of each stream's signal.
class Group {
 public:
  Group(const QorvModel *model, const Subject &s, uint32_t size) : size_(size), hop_(s.hop), samples_(size * s.hop) {
    if (qorv_stream_group_create(&group_, model, s.rate, 1, s.hop, false, size) != QorvErrorCode_Success) return;
    for (uint32_t i = 0; i < size; ++i) {
      uint32_t slot = 0;
      QorvVadContext *vad = nullptr;
      if (qorv_stream_group_add_stream(group_, &slot) != QorvErrorCode_Success ||
          qorv_stream_group_vad_context_create(&vad, group_, slot) != QorvErrorCode_Success) {
        qorv_stream_group_destroy(group_);
        group_ = nullptr;
        return;
      }
      qorv_vad_context_destroy(vad);  // detection stays on
      blocks_.push_back(samples_.data() + slot * hop_);
    }
  }
  ~Group() { qorv_stream_group_destroy(group_); }
  Group(const Group &) = delete;
  Group &operator=(const Group &) = delete;
  bool ok() const { return group_ != nullptr; }
  uint32_t size() const { return size_; }
  void refill(uint64_t position) {
    for (uint32_t i = 0; i < size_; ++i) signal().fill(blocks_[i], hop_, i, position);
  }
  bool process() {
    return qorv_stream_group_process_sequential(group_, blocks_.data(), size_, 1, hop_) == QorvErrorCode_Success;
  }

 private:
  QorvStreamGroup *group_ = nullptr;
  uint32_t size_;
  uint64_t hop_;
  std::vector<float> samples_;
  std::vector<float *> blocks_;
};

class Lone {
 public:
  Lone(const QorvModel *model, const Subject &s) : hop_(s.hop), block_(s.hop) {
    QorvVadContext *vad = nullptr;
    if (qorv_processor_create(&processor_, model) != QorvErrorCode_Success ||
        qorv_processor_initialize(processor_, s.rate, 1, s.hop, false) != QorvErrorCode_Success ||
        qorv_vad_context_create(&vad, processor_) != QorvErrorCode_Success) {
      qorv_processor_destroy(processor_);
      processor_ = nullptr;
      return;
    }
    qorv_vad_context_destroy(vad);
  }
  ~Lone() { qorv_processor_destroy(processor_); }
  Lone(const Lone &) = delete;
  Lone &operator=(const Lone &) = delete;
  bool ok() const { return processor_ != nullptr; }
  void refill(uint64_t position) { signal().fill(block_.data(), hop_, 0, position); }
  bool process() {
    return qorv_processor_process_sequential(processor_, block_.data(), 1, hop_) == QorvErrorCode_Success;
  }

 private:
  QorvProcessor *processor_ = nullptr;
  uint64_t hop_;
  std::vector<float> block_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One part of a round: untimed set-up of the next call (its input), the call,
// and the number of streams the call serves (its time is divided by it).
struct Part {
  std::string name;
  std::function<void(uint64_t)> refill;
  std::function<bool()> call;
  double streams;
  std::vector<double> per_stream_us;
};

void interleaved(benchmark::State &state, const Subject *s) {
  ModelHandle model(s->path);
  if (model.model == nullptr) return state.SkipWithError("the model does not load");
  qorv::bench::WeightStreamFloor floor(s->loaded->data_bytes);
  Lone lone(model.model, *s);
  std::vector<std::unique_ptr<Group>> groups;
  for (uint32_t size : kGroupSizes) groups.push_back(std::make_unique<Group>(model.model, *s, size));
  if (!lone.ok() || std::any_of(groups.begin(), groups.end(), [](const auto &g) { return !g->ok(); })) {
    return state.SkipWithError("set-up failed");
  }
  std::vector<Part> parts;
  parts.push_back({"floor", [](uint64_t) {},
                   [&] {
                     floor.pass();
                     benchmark::DoNotOptimize(floor.result());
                     return true;
                   },
                   1.0, {}});
  parts.push_back({"lone", [&](uint64_t p) { lone.refill(p); }, [&] { return lone.process(); }, 1.0, {}});
  for (auto &group : groups) {
    Group *g = group.get();
    parts.push_back({"group" + std::to_string(g->size()), [g](uint64_t p) { g->refill(p); },
                     [g] { return g->process(); }, static_cast<double>(g->size()), {}});
  }
  // Each block of calls starts with untimed ones, so that every part is
  // timed in its own steady state of the caches.
  constexpr int kRounds = 30, kBlock = 8, kUntimed = 2;
  bool failed = false;
  uint64_t position = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (Part &part : parts) {
        for (int call = 0; call < kBlock; ++call) {
          part.refill(position);
          position += s->hop;
          const auto start = Clock::now();
          failed |= !part.call();
          const auto end = Clock::now();
          if (call >= kUntimed) {
            part.per_stream_us.push_back(std::chrono::duration<double, std::micro>(end - start).count() /
                                         part.streams);
          }
        }
      }
    }
  }
  if (failed) return state.SkipWithError("processing failed");
  for (const Part &part : parts) {
    state.counters[part.name + "_median_us"] = median(part.per_stream_us);
    state.counters[part.name + "_p99_us"] = qorv::bench::percentile_99(part.per_stream_us);
  }
  state.counters["hop_ms"] = s->hop_us() / 1000.0;
}

void phases(benchmark::State &state, const Subject *s) {
  constexpr uint32_t kStreams = 32;
  auto runner = qorv::model::GroupRunner::create(s->loaded->model, kStreams);
  if (!std::holds_alternative<std::unique_ptr<qorv::model::GroupRunner>>(runner)) {
    return state.SkipWithError("the group runner cannot be built");
  }
  using qorv::processor::StreamGroup;
  auto created = StreamGroup::create(std::move(std::get<std::unique_ptr<qorv::model::GroupRunner>>(runner)),
                                     StreamGroup::Config{s->rate, 1, s->hop, false});
  if (!std::holds_alternative<std::unique_ptr<StreamGroup>>(created)) return state.SkipWithError("set-up failed");
  StreamGroup &group = *std::get<std::unique_ptr<StreamGroup>>(created);
  std::vector<float> samples(kStreams * s->hop);
  std::vector<float *> blocks;
  for (uint32_t i = 0; i < kStreams; ++i) {
    uint32_t slot = 0;
    if (group.add_stream(&slot) != QorvErrorCode_Success) return state.SkipWithError("set-up failed");
    group.stream(slot)->vad_state().enabled.store(true);  // as for the other cases
    blocks.push_back(samples.data() + slot * s->hop);
  }
  uint64_t position = 0;
  auto call = [&] {
    for (uint32_t i = 0; i < kStreams; ++i) signal().fill(blocks[i], s->hop, i, position);
    position += s->hop;
    const auto start = Clock::now();
    const bool ok = group.process(blocks.data(), kStreams, 1, s->hop) == QorvErrorCode_Success;
    return ok ? std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kStreams : -1.0;
  };
  constexpr int kWarm = 20, kCalls = 400;
  qorv::processor::PhaseProfile profile;
  std::vector<double> plain;
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < kWarm; ++i) failed |= call() < 0.0;
    // Profiled and unprofiled calls alternate, so that both see the same load.
    for (int i = 0; i < kCalls; ++i) {
      group.set_profile(i % 2 == 0 ? &profile : nullptr);
      const double us = call();
      failed |= us < 0.0;
      if (i % 2 == 1) plain.push_back(us);
    }
    group.set_profile(nullptr);
  }
  if (failed) return state.SkipWithError("processing failed");
  const double per_stream = 1e6 / (static_cast<double>(kCalls / 2) * kStreams);
  double outside = 0.0;
  for (size_t i = 0; i < profile.seconds.size(); ++i) {
    const double us = profile.seconds[i] * per_stream;
    state.counters[std::string(qorv::processor::PhaseProfile::kNames[i]) + "_us"] = us;
    if (i != qorv::processor::PhaseProfile::Network) outside += us;
  }
  state.counters["outside_network_us"] = outside;
  state.counters["call_median_us"] = median(plain);
}

void transforms(benchmark::State &state, uint32_t rate) {
  constexpr uint32_t kStreams = 32;
  std::vector<std::unique_ptr<qorv::dsp::ResamplingStft>> stfts;
  for (uint32_t i = 0; i < kStreams; ++i) stfts.push_back(qorv::dsp::ResamplingStft::create(rate, 48000, 481));
  const uint64_t hop = stfts[0]->hop_len();
  std::vector<std::vector<float>> hops(kStreams, std::vector<float>(hop));
  std::vector<std::vector<std::complex<float>>> spectra(kStreams, std::vector<std::complex<float>>(481));
  uint64_t position = 0;
  double forward = 0.0, inverse = 0.0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kStreams; ++i) signal().fill(hops[i].data(), hop, i, position);
    position += hop;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kStreams; ++i) stfts[i]->forward(hops[i], spectra[i]);
    const auto middle = Clock::now();
    for (uint32_t i = 0; i < kStreams; ++i) stfts[i]->inverse(spectra[i], hops[i]);
    const auto end = Clock::now();
    forward += std::chrono::duration<double, std::micro>(middle - start).count();
    inverse += std::chrono::duration<double, std::micro>(end - middle).count();
    benchmark::DoNotOptimize(hops[0].data());
  }
  const double calls = static_cast<double>(state.iterations()) * kStreams;
  state.counters["forward_us"] = forward / calls;
  state.counters["inverse_us"] = inverse / calls;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void machine(benchmark::State &state, const Subject *s) {
  ModelHandle model(s->path);
  if (model.model == nullptr) return state.SkipWithError("the model does not load");
  const std::vector<int> cpus = allowed_cpus();
  const size_t threads = cpus.size();
  if (threads == 0) return state.SkipWithError("no CPU in the affinity mask");
  constexpr int kPhases = 6;  // group, lone, group, ...
  constexpr double kPhaseSeconds = 0.4;
  std::vector<std::vector<double>> group_us(threads), lone_us(threads);
  std::vector<char> failed(threads, 0);
  std::barrier sync(static_cast<std::ptrdiff_t>(threads));
  auto work = [&](size_t index) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[index], &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    // Made on its own core, so that its memory is first touched there.
    Group group(model.model, *s, kMachineGroupSize);
    Lone lone(model.model, *s);
    failed[index] = !group.ok() || !lone.ok();
    sync.arrive_and_wait();
    if (std::any_of(failed.begin(), failed.end(), [](char f) { return f != 0; })) return;
    uint64_t position = index * 100003;
    for (int phase = 0; phase < kPhases; ++phase) {
      const bool grouped = phase % 2 == 0;
      sync.arrive_and_wait();
      const auto end = Clock::now() + std::chrono::duration<double>(kPhaseSeconds);
      for (int call = 0; Clock::now() < end; ++call) {
        position += s->hop;
        grouped ? group.refill(position) : lone.refill(position);
        const auto start = Clock::now();
        const bool ok = grouped ? group.process() : lone.process();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        failed[index] |= !ok;
        if (call >= 2) (grouped ? group_us : lone_us)[index].push_back(grouped ? us / kMachineGroupSize : us);
      }
    }
  };
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i) pool.emplace_back(work, i);
    for (auto &t : pool) t.join();
  }
  if (std::any_of(failed.begin(), failed.end(), [](char f) { return f != 0; })) {
    return state.SkipWithError("set-up or processing failed");
  }
  double group_streams = 0.0, lone_streams = 0.0;
  std::vector<double> group_medians, lone_medians;
  for (size_t i = 0; i < threads; ++i) {
    group_medians.push_back(median(group_us[i]));
    lone_medians.push_back(median(lone_us[i]));
    group_streams += s->hop_us() / group_medians.back();
    lone_streams += s->hop_us() / lone_medians.back();
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["group_streams"] = group_streams;
  state.counters["lone_streams"] = lone_streams;
  // The median core's per-stream cost, and the slowest core's.
  state.counters["group_median_us"] = median(group_medians);
  state.counters["lone_median_us"] = median(lone_medians);
  state.counters["group_slowest_us"] = *std::max_element(group_medians.begin(), group_medians.end());
  state.counters["lone_slowest_us"] = *std::max_element(lone_medians.begin(), lone_medians.end());
  state.counters["hop_ms"] = s->hop_us() / 1000.0;
}

std::vector<std::unique_ptr<Subject>> subjects() {
  std::vector<std::pair<std::string, std::string>> files;
  const char *bench_env = std::getenv("QORV_BENCH_MODELS");
  files.emplace_back("large", std::string(bench_env ? bench_env : "build/bench_models") + "/large.qorv");
  const char *bundled_env = std::getenv("QORV_BUNDLED_MODELS");
  const std::filesystem::path bundled = bundled_env ? bundled_env : "models";
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(bundled, error)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() == ".qorv" && stem.rfind("speech_", 0) == 0) found.emplace_back(stem, entry.path().string());
  }
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  std::vector<std::unique_ptr<Subject>> out;
  for (auto &[name, path] : files) {
    auto s = std::make_unique<Subject>();
    s->loaded = qorv::bench::load(path);
    if (!s->loaded) continue;
    s->name = name;
    s->path = path;
    s->rate = s->loaded->model.sample_rate;
    s->hop = s->loaded->model.dfn->hop_size;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  // --lanes=8 runs the 8-lane kernels where the processor has 16-lane ones:
  // the arithmetic of an AVX2 machine, though not its caches or memory.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--lanes=8") continue;
    qorv::tensor::set_wide_vectors(false);
    std::copy(argv + i + 1, argv + argc + 1, argv + i);
    --argc;
    --i;
  }
  static const std::vector<std::unique_ptr<Subject>> all = subjects();
  for (const auto &s : all) {
    benchmark::RegisterBenchmark(("GroupInterleaved/" + s->name).c_str(), interleaved, s.get())
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("GroupPhases/" + s->name).c_str(), phases, s.get())
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("GroupMachine/" + s->name).c_str(), machine, s.get())
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (const uint32_t rate : {48000u, 16000u, 44100u}) {
    benchmark::RegisterBenchmark(("GroupTransforms/" + std::to_string(rate)).c_str(), transforms, rate)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

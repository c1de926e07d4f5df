#include "model/runner.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "tensor/error.h"

namespace qorv::model {

ModelRunner::Created ModelRunner::create(const deserialization::Model &model) {
  return create(model, ArenaSizes{model.state_arena_size, model.stack_arena_size, model.heap_arena_size});
}

ModelRunner::Created ModelRunner::create(const deserialization::Model &model, const ArenaSizes &sizes) {
  std::unique_ptr<ModelRunner> runner(new ModelRunner(model));
  runner->arenas_ = tensor::ArenaSet::create(sizes.state, sizes.stack, sizes.heap);
  if (!runner->arenas_) return Failure::of("workspace cannot be allocated");

  if (model.network == deserialization::ModelNetwork::None) {
    runner->kind_ = Kind::None;
    return runner;
  }
  runner->kind_ = model.network == deserialization::ModelNetwork::Dfn1 ? Kind::Dfn1 : Kind::Dfn2;
  const DfnModel &dfn = *model.dfn;
  if (dfn.df_frames == 0) return Failure::of("df_frames is 0: no history slot");
  try {
    runner->network_ = std::make_unique<tensor::DeepFilterNet>(dfn, model.num_bins);
  } catch (const tensor::FatalError &e) {
    return e.failure();
  }
  uint64_t count = 0;
  if (__builtin_mul_overflow(uint64_t{2} * model.num_bins, dfn.df_frames, &count) || count > (uint64_t{1} << 40)) {
    return Failure::of("history cannot be allocated");
  }
  runner->history_.reset(new (std::nothrow) float[count]());
  if (!runner->history_) return Failure::of("history cannot be allocated");
  runner->history_frames_ = dfn.df_frames;
  return runner;
}

ModelRunner::Created ModelRunner::create_for_processor(const deserialization::Model &model) {
  if (model.network == deserialization::ModelNetwork::None) return create(model);
  // A file whose sizes are larger is measured in them: they may be needed.
  Created probe = create(model, ArenaSizes{std::max(kMeasuringArena, model.state_arena_size),
                                           std::max(kMeasuringArena, model.stack_arena_size),
                                           std::max(kMeasuringArena, model.heap_arena_size)});
  auto *measuring = std::get_if<std::unique_ptr<ModelRunner>>(&probe);
  if (measuring == nullptr) return probe;
  if (!(*measuring)->dry_run()) {
    const Failure &cause = (*measuring)->failure_;
    Failure failure = Failure::of("the network cannot run: %.200s", cause.text);
    failure.layer = cause.layer;
    return failure;
  }
  const ArenaSizes need = (*measuring)->arena_use();
  measuring->reset();  // its mapping goes before the runner's own is made
  ArenaSizes sizes{std::max(model.state_arena_size, with_headroom(need.state)),
                   std::max(model.stack_arena_size, with_headroom(need.stack)),
                   std::max(model.heap_arena_size, with_headroom(need.heap))};
  // The heap's best fit may place blocks differently in a smaller region;
  // the runner is checked with its own arenas and grown if it falls short.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Created created = create(model, sizes);
    auto *runner = std::get_if<std::unique_ptr<ModelRunner>>(&created);
    if (runner == nullptr) return created;
    if ((*runner)->dry_run()) {
      (*runner)->reset();
      return created;
    }
    sizes = ArenaSizes{2 * sizes.state, 2 * sizes.stack, 2 * sizes.heap};
  }
  return Failure::of("the network does not run in the arenas measured for it");
}

bool ModelRunner::dry_run() {
  std::vector<float> silence(2 * static_cast<size_t>(model_.num_bins));
  for (int frame = 0; frame < 2; ++frame) {
    std::fill(silence.begin(), silence.end(), 0.0f);
    if (!process(silence)) return false;
  }
  return true;
}

ArenaSizes ModelRunner::arena_use() const {
  return ArenaSizes{arenas_->state().used(), arenas_->stack().high_water_mark(), arenas_->heap().high_water_mark()};
}

// The network goes first: its recurrent states point into the arenas.
ModelRunner::~ModelRunner() { network_.reset(); }

bool ModelRunner::process(std::span<float> frame) {
  if (kind_ == Kind::None) return true;
  const uint64_t F = model_.num_bins, T = history_frames_;
  if (frame.size() != 2 * F) return false;  // the processor always passes num_bins values
  float *re = history_.get();
  float *im = history_.get() + F * T;
  // Age the history by one slot and store the frame as the newest: one move
  // of the whole [2][F][T] block by one value ages every row, and the value
  // each row's last slot takes from the next row is overwritten.
  std::memmove(re, re + 1, (2 * F * T - 1) * sizeof(float));
  for (uint64_t k = 0; k < F; ++k) {
    re[k * T + T - 1] = frame[2 * k];
    im[k * T + T - 1] = frame[2 * k + 1];
  }
  const tensor::Dims shape{1, 2, F, T};
  const tensor::Dims strides{2 * F * T, F * T, T, 1};
  tensor::Tensor window(tensor::Storage{tensor::StorageKind::Borrowed}, history_.get(), 2 * F * T, 4, shape,
                        strides);
  try {
    tensor::TensorMut result = network_->forward(std::move(window), *arenas_);
    const uint64_t s1 = result.strides4()[1], s2 = result.strides4()[2];
    if (s1 + (F - 1) * s2 >= result.len()) {
      QORV_FATAL("network result holds %" PRIu64 " values, too few for %" PRIu64 " bins", result.len(), F);
    }
    const float *r = result.data();
    bool bounded = true;
    for (uint64_t k = 0; k < F; ++k) {
      bounded &= std::fabs(r[k * s2]) <= kLargestOutputValue && std::fabs(r[s1 + k * s2]) <= kLargestOutputValue;
    }
    if (!bounded) {
      // Weights that overflow on some input: the frame stays as it came in,
      // and the recurrent states, which may hold the overflow now, start
      // again from zero rather than spoil every later frame.
      failed_ = true;
      failure_ = Failure::of("the network's output is not finite or beyond %g", kLargestOutputValue);
      network_->reset_states();
      return false;
    }
    for (uint64_t k = 0; k < F; ++k) {
      frame[2 * k] = r[k * s2];
      frame[2 * k + 1] = r[s1 + k * s2];
    }
    failed_ = false;
    return true;
  } catch (const tensor::FatalError &e) {
    // The frame stays as it came in; the arenas were unwound with the call.
    failed_ = true;
    failure_ = e.failure();
    return false;
  }
}

void ModelRunner::reset() {
  if (kind_ == Kind::None) return;
  // Clearing the history alone is not enough, since the network's recurrent states also carry over
  // from past frames.
  std::memset(history_.get(), 0, 2 * model_.num_bins * history_frames_ * sizeof(float));
  network_->reset_states();
}

}  // namespace qorv::model

#include "model/runner.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "tensor/error.h"

namespace qorv::model {

namespace {
RunnerError runner_error(RunnerError::Kind kind, const char *text) {
  RunnerError e{kind, {}};
  std::snprintf(e.text, sizeof e.text, "%s", text);
  return e;
}
}  // namespace

std::variant<std::unique_ptr<ModelRunner>, RunnerError> ModelRunner::create(const deserialization::Model &model) {
  std::unique_ptr<ModelRunner> runner(new ModelRunner(model));
  runner->arenas_ = tensor::ArenaSet::create(model.state_arena_size, model.stack_arena_size, model.heap_arena_size);
  if (!runner->arenas_) return runner_error(RunnerError::Kind::WorkspaceTooLarge, "workspace cannot be allocated");

  if (model.network == deserialization::ModelNetwork::None) {
    runner->kind_ = Kind::None;
    return runner;
  }
  runner->kind_ = model.network == deserialization::ModelNetwork::Dfn1 ? Kind::Dfn1 : Kind::Dfn2;
  const DfnModel &dfn = *model.dfn;
  if (dfn.df_frames == 0) return runner_error(RunnerError::Kind::NoFrames, "df_frames is 0: no history slot");
  try {
    runner->network_ = std::make_unique<tensor::DeepFilterNet>(dfn, model.num_bins);
  } catch (const tensor::FatalError &e) {
    return runner_error(RunnerError::Kind::NetworkNotBuildable, e.what());
  }
  uint64_t count = 0;
  if (__builtin_mul_overflow(uint64_t{2} * model.num_bins, dfn.df_frames, &count) || count > (uint64_t{1} << 40)) {
    return runner_error(RunnerError::Kind::HistoryTooLarge, "history cannot be allocated");
  }
  runner->history_.reset(new (std::nothrow) float[count]());
  if (!runner->history_) return runner_error(RunnerError::Kind::HistoryTooLarge, "history cannot be allocated");
  runner->history_frames_ = dfn.df_frames;
  return runner;
}

// The network goes first: its recurrent states point into the arenas.
ModelRunner::~ModelRunner() { network_.reset(); }

void ModelRunner::process(std::span<float> frame) {
  if (kind_ == Kind::None) return;
  const uint64_t F = model_.num_bins, T = history_frames_;
  if (frame.size() != 2 * F) return;  // the processor always passes num_bins values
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
    for (uint64_t k = 0; k < F; ++k) {
      frame[2 * k] = r[k * s2];
      frame[2 * k + 1] = r[s1 + k * s2];
    }
    failed_ = false;
  } catch (const tensor::FatalError &e) {
    // The frame stays as it came in; the arenas were unwound with the call.
    failed_ = true;
    std::snprintf(failure_, sizeof failure_, "%s", e.what());
  }
}

void ModelRunner::reset() {
  if (kind_ == Kind::None) return;
  std::memset(history_.get(), 0, 2 * model_.num_bins * history_frames_ * sizeof(float));
  network_->reset_states();
}

}  // namespace qorv::model

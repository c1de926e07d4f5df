/*
 * Implements the processor half of the C interface: each entry point checks its pointers and then
 * hands the work to a RealtimeProcessor or to one of its shared state records. A processor handle
 * holds one reference to the loaded model from creation to destruction, because its runner reads
 * that model. Audio in three memory layouts is described by a BlockView and goes through one
 * common call. Context handles keep a counted reference to a state record instead of the
 * processor, and exchange flags and values with it through atomics.
 */
#include <memory>
#include <new>
#include <variant>

#include "core/contexts.h"
#include "core/model_record.h"
#include "qorv.h"
#include "model/runner.h"
#include "processor/realtime_processor.h"

using qorv::processor::BlockView;
using qorv::processor::ParameterState;
using qorv::processor::RealtimeProcessor;
using qorv::processor::VadState;

// Pairs a processor with the model it reads. Deleting the struct frees the processor but not the
// model reference, which has to be dropped by hand.
struct QorvProcessor {
  std::unique_ptr<RealtimeProcessor> processor;  // owns the model runner
  // Stands for one counted reference, taken in qorv_processor_create and given back in
  // qorv_processor_destroy.
  qorv::core::SharedModel *model;
};

namespace qorv::core {

// Each call makes a separate handle with its own reference, so two contexts of one processor share
// the same parameters and each needs its own destroy call.
QorvProcessorContext *make_processor_context(ParameterState &state) {
  state.retain();
  return new QorvProcessorContext{&state};
}

// Making the handle also changes the processor's state: detection is switched on here, and
// destroying the handle does not switch it off again.
QorvVadContext *make_vad_context(VadState &state) {
  state.enabled.store(true, std::memory_order_relaxed);
  state.retain();
  return new QorvVadContext{&state};
}

}  // namespace qorv::core

namespace {
// Size of the pointer table on the stack in the planar call. The other two layouts need no table,
// so this limit does not apply to them.
constexpr uint16_t kMaxPlanarChannels = 16;

// Common path of the three layouts. Channel and frame counts are passed on as given, and the
// result code of RealtimeProcessor::process goes back to the caller unchanged.
QorvErrorCode process(QorvProcessor *processor, const BlockView &block) {
  return processor->processor->process(block);
}
}  // namespace

extern "C" QorvErrorCode qorv_processor_create(QorvProcessor **out, const QorvModel *model) noexcept {
  if (out == nullptr || model == nullptr) return QorvErrorCode_NullPointer;
  // No reference is taken yet: until the retain below, the caller's model handle is what keeps the
  // record alive, so it must not be destroyed during this call.
  qorv::core::SharedModel *shared = qorv::core::shared_model_of(model);
  try {
    auto created = qorv::model::ModelRunner::create_for_processor(shared->model);
    // A runner the model's records do not allow, or a network that cannot
    // run a frame, is a fault of the model file.
    if (!std::holds_alternative<std::unique_ptr<qorv::model::ModelRunner>>(created)) return QorvErrorCode_ModelInvalid;
    auto processor = std::make_unique<RealtimeProcessor>(
        std::move(std::get<std::unique_ptr<qorv::model::ModelRunner>>(created)));
    auto handle = std::make_unique<QorvProcessor>(QorvProcessor{std::move(processor), shared});
    // Taken only after the last step that can throw. If an allocation above fails, the unique_ptrs
    // free what was built and the model's count is still unchanged, so no error path has to
    // release it.
    qorv::core::retain(shared);
    *out = handle.release();
    return QorvErrorCode_Success;
  } catch (const std::bad_alloc &) {
    // Out of memory is no fault of the model, and no reason to end the host.
    return QorvErrorCode_InternalError;
  }
}

extern "C" void qorv_processor_destroy(QorvProcessor *processor) noexcept {
  if (processor == nullptr) return;
  // Copied out because the handle is deleted before the reference is dropped.
  qorv::core::SharedModel *model = processor->model;
  processor->processor.reset();  // the runner goes before the model it reads
  delete processor;
  // Must come last: if the model handle is already gone, this may be the final reference, and the
  // decoded model and any file mapping go with it.
  qorv::core::release(model);
}

extern "C" QorvErrorCode qorv_processor_initialize(QorvProcessor *processor, uint32_t sample_rate,
                                                   uint16_t num_channels, uint64_t num_frames,
                                                   bool allow_variable_frames) noexcept {
  if (processor == nullptr) return QorvErrorCode_NullPointer;
  // The configuration is judged entirely by the processor; only the handle is checked at this
  // level.
  return processor->processor->initialize(sample_rate, num_channels, num_frames, allow_variable_frames);
}

extern "C" QorvErrorCode qorv_processor_process_interleaved(QorvProcessor *processor, float *audio,
                                                            uint16_t num_channels, uint64_t num_frames) noexcept {
  if (processor == nullptr || audio == nullptr) return QorvErrorCode_NullPointer;
  // One contiguous buffer holds all channels, so the view carries the buffer pointer and no
  // channel table; the planar call does the reverse.
  return process(processor, BlockView{BlockView::Layout::Interleaved, audio, nullptr, num_channels, num_frames});
}

extern "C" QorvErrorCode qorv_processor_process_sequential(QorvProcessor *processor, float *audio,
                                                           uint16_t num_channels, uint64_t num_frames) noexcept {
  if (processor == nullptr || audio == nullptr) return QorvErrorCode_NullPointer;
  // Differs from the interleaved call only in the layout tag. With 2 channels of 480 frames,
  // sample 10 of channel 1 is at index 490 here, but at index 21 when interleaved.
  return process(processor, BlockView{BlockView::Layout::Sequential, audio, nullptr, num_channels, num_frames});
}

extern "C" QorvErrorCode qorv_processor_process_planar(QorvProcessor *processor, float *const *audio,
                                                       uint16_t num_channels, uint64_t num_frames) noexcept {
  if (processor == nullptr || audio == nullptr) return QorvErrorCode_NullPointer;
  // Has to precede the loop, which would otherwise write past the table: with 17 channels the last
  // write would go to table[16].
  if (num_channels > kMaxPlanarChannels) return QorvErrorCode_AudioConfigUnsupported;
  // The channel pointers go into a fixed table, so the call allocates nothing.
  float *table[kMaxPlanarChannels];
  // A count of 0 skips the loop, and the block still goes to process, which decides the result.
  for (uint16_t c = 0; c < num_channels; ++c) {
    if (audio[c] == nullptr) return QorvErrorCode_NullPointer;  // before any channel is touched
    table[c] = audio[c];
  }
  // The view points into this function's stack, so the table must not be used after process
  // returns.
  return process(processor, BlockView{BlockView::Layout::Planar, nullptr, table, num_channels, num_frames});
}

// Reads through the processor handle, not a context, so it falls under the rule of one thread at a
// time.
extern "C" QorvErrorCode qorv_processor_get_failed_hops(const QorvProcessor *processor, uint64_t *out) noexcept {
  if (processor == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  *out = processor->processor->failed_hops();
  return QorvErrorCode_Success;
}

extern "C" QorvErrorCode qorv_processor_context_create(QorvProcessorContext **out, QorvProcessor *processor) noexcept {
  if (out == nullptr || processor == nullptr) return QorvErrorCode_NullPointer;
  *out = qorv::core::make_processor_context(processor->processor->parameters());
  return QorvErrorCode_Success;
}

extern "C" void qorv_processor_context_destroy(QorvProcessorContext *context) noexcept {
  if (context == nullptr) return;
  // Drops this handle's reference only; the state lives on while the processor or another context
  // still holds one.
  context->state->release();
  delete context;
}

// Reads the shared record, so it needs no processor handle. The load is relaxed because the delay
// is a single value and no other data is read on the strength of it.
extern "C" QorvErrorCode qorv_processor_context_get_output_delay(const QorvProcessorContext *context,
                                                                 uint64_t *out) noexcept {
  if (context == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  *out = context->state->output_delay.load(std::memory_order_relaxed);
  return QorvErrorCode_Success;
}

extern "C" QorvErrorCode qorv_processor_context_get_parameter(const QorvProcessorContext *context,
                                                              QorvProcessorParameter parameter, float *out) noexcept {
  if (context == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  return qorv::processor::get_processor_parameter(*context->state, parameter, out);
}

extern "C" QorvErrorCode qorv_processor_context_set_parameter(QorvProcessorContext *context,
                                                              QorvProcessorParameter parameter, float value) noexcept {
  if (context == nullptr) return QorvErrorCode_NullPointer;
  // Parameter id and value are not examined here; the code of set_processor_parameter is returned
  // as it is.
  return qorv::processor::set_processor_parameter(*context->state, parameter, value);
}

extern "C" QorvErrorCode qorv_processor_context_reset(QorvProcessorContext *context) noexcept {
  if (context == nullptr) return QorvErrorCode_NullPointer;
  // Only raises a flag, which is why a context may do this from another thread. Success means the
  // request was recorded, not that a reset has taken place, and repeated calls leave the same
  // single flag set.
  context->state->reset_request.store(true, std::memory_order_relaxed);
  return QorvErrorCode_Success;
}

extern "C" QorvErrorCode qorv_vad_context_create(QorvVadContext **out, QorvProcessor *processor) noexcept {
  if (out == nullptr || processor == nullptr) return QorvErrorCode_NullPointer;
  *out = qorv::core::make_vad_context(processor->processor->vad_state());
  return QorvErrorCode_Success;
}

extern "C" void qorv_vad_context_destroy(QorvVadContext *context) noexcept {
  if (context == nullptr) return;
  // Detection stays enabled after this, even when the last context is destroyed.
  context->state->release();
  delete context;
}

extern "C" QorvErrorCode qorv_vad_context_get_parameter(const QorvVadContext *context, QorvVadParameter parameter,
                                                        float *out) noexcept {
  if (context == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  return qorv::processor::get_vad_parameter(*context->state, parameter, out);
}

extern "C" QorvErrorCode qorv_vad_context_set_parameter(QorvVadContext *context, QorvVadParameter parameter,
                                                        float value) noexcept {
  if (context == nullptr) return QorvErrorCode_NullPointer;
  return qorv::processor::set_vad_parameter(*context->state, parameter, value);
}

// Gives a momentary reading: the flag may change between this load and the caller's use of it.
extern "C" QorvErrorCode qorv_vad_context_is_speech_detected(const QorvVadContext *context, bool *out) noexcept {
  if (context == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  *out = context->state->speech_detected.load(std::memory_order_relaxed);
  return QorvErrorCode_Success;
}

/*
 * Exposes groups of streams that share one model and one configuration. Creation builds a group
 * runner from the model and hands it, with the configuration, to a StreamGroup; adding a stream
 * then yields the slot number by which later calls name it. Processing takes the blocks of the
 * whole group at once, while the context and counter calls look up the RealtimeProcessor of a
 * single slot. The handle holds one reference to the shared model from creation to destruction.
 */
#include <memory>
#include <new>
#include <variant>

#include "core/contexts.h"
#include "core/model_record.h"
#include "qorv.h"
#include "model/group_runner.h"
#include "processor/stream_group.h"

using qorv::processor::RealtimeProcessor;
using qorv::processor::StreamGroup;

struct QorvStreamGroup {
  std::unique_ptr<StreamGroup> group;  // owns the group runner
  // One counted reference, which deleting the struct does not give back; qorv_stream_group_destroy
  // releases it explicitly.
  qorv::core::SharedModel *model;
};

namespace {
// Largest accepted capacity: 1 and 1024 pass, while 0 and 1025 are refused before anything is
// built.
constexpr uint32_t kMaximumCapacity = 1024;

// The result may be null, so each caller tests it and reports ParameterOutOfRange before using the
// processor.
RealtimeProcessor *stream_of(const QorvStreamGroup *group, uint32_t stream) { return group->group->stream(stream); }
}  // namespace

extern "C" QorvErrorCode qorv_stream_group_create(QorvStreamGroup **out, const QorvModel *model,
                                                  uint32_t sample_rate, uint16_t num_channels, uint64_t num_frames,
                                                  bool allow_variable_frames, uint32_t capacity) noexcept {
  if (out == nullptr || model == nullptr) return QorvErrorCode_NullPointer;
  if (capacity == 0 || capacity > kMaximumCapacity) return QorvErrorCode_ParameterOutOfRange;
  qorv::core::SharedModel *shared = qorv::core::shared_model_of(model);
  try {
    auto runner = qorv::model::GroupRunner::create(shared->model, capacity);
    // As for a processor: a runner the model's records do not allow, or a
    // network that cannot run a frame, is a fault of the model file.
    if (!std::holds_alternative<std::unique_ptr<qorv::model::GroupRunner>>(runner)) return QorvErrorCode_ModelInvalid;
    // The configuration is fixed here, so there is no separate initialise call as for a single
    // processor, and a refused configuration makes creation itself fail with the group's own code.
    auto created = StreamGroup::create(std::move(std::get<std::unique_ptr<qorv::model::GroupRunner>>(runner)),
                                       {sample_rate, num_channels, num_frames, allow_variable_frames});
    if (const QorvErrorCode *code = std::get_if<QorvErrorCode>(&created)) return *code;
    auto handle = std::make_unique<QorvStreamGroup>(
        QorvStreamGroup{std::move(std::get<std::unique_ptr<StreamGroup>>(created)), shared});
    // Comes after the last step that can throw, so the failure returns above have no model
    // reference to undo.
    qorv::core::retain(shared);
    *out = handle.release();
    return QorvErrorCode_Success;
  } catch (const std::bad_alloc &) {
    return QorvErrorCode_InternalError;
  }
}

extern "C" void qorv_stream_group_destroy(QorvStreamGroup *group) noexcept {
  if (group == nullptr) return;
  // Saved before the handle is deleted, since the reference may be dropped only once the runner is
  // gone.
  qorv::core::SharedModel *model = group->model;
  group->group.reset();  // the runner goes before the model it reads
  delete group;
  qorv::core::release(model);
}

extern "C" QorvErrorCode qorv_stream_group_add_stream(QorvStreamGroup *group, uint32_t *out) noexcept {
  if (group == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  // Running out of memory while joining becomes a result code; an exception leaving this noexcept
  // function would end the process.
  try {
    return group->group->add_stream(out);
  } catch (const std::bad_alloc &) {
    return QorvErrorCode_InternalError;
  }
}

extern "C" QorvErrorCode qorv_stream_group_remove_stream(QorvStreamGroup *group, uint32_t stream) noexcept {
  if (group == nullptr) return QorvErrorCode_NullPointer;
  return group->group->remove_stream(stream);
}

// `audio` is an array with one block pointer per slot. Only the array itself is checked for null:
// a null entry is not an error here, because it marks a slot to be skipped in this pass.
extern "C" QorvErrorCode qorv_stream_group_process_sequential(QorvStreamGroup *group, float *const *audio,
                                                              uint32_t num_streams, uint16_t num_channels,
                                                              uint64_t num_frames) noexcept {
  if (group == nullptr || audio == nullptr) return QorvErrorCode_NullPointer;
  return group->group->process(audio, num_streams, num_channels, num_frames);
}

extern "C" QorvErrorCode qorv_stream_group_processor_context_create(QorvProcessorContext **out,
                                                                    QorvStreamGroup *group,
                                                                    uint32_t stream) noexcept {
  if (out == nullptr || group == nullptr) return QorvErrorCode_NullPointer;
  RealtimeProcessor *processor = stream_of(group, stream);
  if (processor == nullptr) return QorvErrorCode_ParameterOutOfRange;
  *out = qorv::core::make_processor_context(processor->parameters());
  return QorvErrorCode_Success;
}

// Switches detection on for this stream, since it uses the same helper as a single processor.
extern "C" QorvErrorCode qorv_stream_group_vad_context_create(QorvVadContext **out, QorvStreamGroup *group,
                                                              uint32_t stream) noexcept {
  if (out == nullptr || group == nullptr) return QorvErrorCode_NullPointer;
  RealtimeProcessor *processor = stream_of(group, stream);
  if (processor == nullptr) return QorvErrorCode_ParameterOutOfRange;
  *out = qorv::core::make_vad_context(processor->vad_state());
  return QorvErrorCode_Success;
}

extern "C" QorvErrorCode qorv_stream_group_get_failed_hops(const QorvStreamGroup *group, uint32_t stream,
                                                           uint64_t *out) noexcept {
  if (group == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  // Counts belong to the stream, so the slot must resolve to a processor; otherwise `out` stays
  // unwritten.
  const RealtimeProcessor *processor = stream_of(group, stream);
  if (processor == nullptr) return QorvErrorCode_ParameterOutOfRange;
  *out = processor->failed_hops();
  return QorvErrorCode_Success;
}

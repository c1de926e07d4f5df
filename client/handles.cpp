/*
 * Wraps the core's C functions in client objects that return Result values. A call passes the held
 * handle and an out parameter, and the code that comes back is treated in one of two ways: check()
 * translates failures the caller can cause, while calls held to be unable to fail turn a nonzero
 * code into an InternalFault. A Processor must be initialized before it processes audio; a
 * StreamGroup is configured at creation and needs streams added. The group mirrors the core's
 * slots in active_ and rebuilds blocks_ from it for each processing call.
 */
#include "client/handles.h"

#include <algorithm>

namespace qorv::client {

namespace {
// For a call that reported success yet left the out pointer null; the fault keeps such a handle
// from being wrapped and passed to the core later.
InternalFault null_handle(const char *function) {
  return InternalFault{std::string(function) + " reported success but returned a null handle."};
}
InternalFault impossible_failure(const char *text) { return InternalFault{text}; }
}  // namespace

Result<Model> Model::from_file(std::string_view path) {
  // A string_view need not end in NUL, so the path is copied to get a terminated one. The core
  // sees it only up to an embedded NUL.
  const std::string text(path);
  QorvModel *handle = nullptr;
  const Status status = check(qorv_model_create_from_file(&handle, text.c_str()));
  if (!status.ok()) return Result<Model>::failure_of(status);
  if (handle == nullptr) return null_handle("qorv_model_create_from_file");
  return Model(handle);
}

std::string Model::id() const { return text_or_unknown(qorv_model_get_id(handle_.get())); }

Result<uint32_t> Model::optimal_sample_rate() const {
  uint32_t rate = 0;
  // This does not go through check(): the call is held to be unable to fail, so even a code that
  // maps to an ordinary error becomes a fault.
  if (qorv_model_get_optimal_sample_rate(handle_.get(), &rate) != QorvErrorCode_Success) {
    return impossible_failure(
        "`qorv_model_get_optimal_sample_rate` failed. This is a bug, please open an issue on GitHub for further "
        "investigation.");
  }
  return rate;
}

Result<uint64_t> Model::optimal_num_frames(uint32_t sample_rate) const {
  uint64_t frames = 0;
  if (qorv_model_get_optimal_num_frames(handle_.get(), sample_rate, &frames) != QorvErrorCode_Success) {
    return impossible_failure(
        "`qorv_model_get_optimal_num_frames` failed. This is a bug, please open an issue on GitHub for further "
        "investigation.");
  }
  return frames;
}

Status ProcessorContext::reset() { return check(qorv_processor_context_reset(handle_.get())); }

Result<float> ProcessorContext::parameter(QorvProcessorParameter id) const {
  float value = 0.0f;
  const Status status = check(qorv_processor_context_get_parameter(handle_.get(), id, &value));
  // On failure the initial 0 in `value` is dropped, so it cannot be mistaken for a real setting.
  if (!status.ok()) return Result<float>::failure_of(status);
  return value;
}

Status ProcessorContext::set_parameter(QorvProcessorParameter id, float value) {
  // The range is not tested here: the core decides, and check() translates a refusal.
  return check(qorv_processor_context_set_parameter(handle_.get(), id, value));
}

Result<uint64_t> ProcessorContext::output_delay() const {
  uint64_t delay = 0;
  if (qorv_processor_context_get_output_delay(handle_.get(), &delay) != QorvErrorCode_Success) {
    return impossible_failure(
        "`qorv_get_output_delay` failed. This is a bug, please open an issue on GitHub for further investigation.");
  }
  return delay;
}

Result<bool> VadContext::is_speech_detected() const {
  bool speech = false;
  if (qorv_vad_context_is_speech_detected(handle_.get(), &speech) != QorvErrorCode_Success) {
    return impossible_failure("qorv_vad_context_is_speech_detected returned an error code, which it cannot.");
  }
  return speech;
}

Result<float> VadContext::parameter(QorvVadParameter id) const {
  float value = 0.0f;
  const Status status = check(qorv_vad_context_get_parameter(handle_.get(), id, &value));
  if (!status.ok()) return Result<float>::failure_of(status);
  return value;
}

Status VadContext::set_parameter(QorvVadParameter id, float value) {
  return check(qorv_vad_context_set_parameter(handle_.get(), id, value));
}

Result<Processor> Processor::create(const Model &model, const ProcessorConfig *config) {
  QorvProcessor *handle = nullptr;
  const Status status = check(qorv_processor_create(&handle, model.handle()));
  if (!status.ok()) return Result<Processor>::failure_of(status);
  if (handle == nullptr) return null_handle("qorv_processor_create");
  Processor processor(handle);
  // Without a config the processor comes back uninitialized, and process_sequential answers
  // ModelNotInitialized until initialize() has succeeded.
  if (config != nullptr) {
    const Status initialized = processor.initialize(*config);
    if (!initialized.ok()) return Result<Processor>::failure_of(initialized);  // destroys the core processor
  }
  return processor;
}

Status Processor::initialize(const ProcessorConfig &config) {
  const Status status = check(qorv_processor_initialize(handle_.get(), config.sample_rate, config.num_channels,
                                                        config.num_frames, config.allow_variable_frames));
  // Recorded only once the core has accepted the configuration, since process_sequential measures
  // buffers against it. After a failed call the earlier count stays.
  if (status.ok()) channels_ = config.num_channels;
  return status;
}

Status Processor::process_sequential(std::span<float> audio, uint64_t rows) {
  if (!channels_) return QorvError::of(QorvError::Kind::ModelNotInitialized);
  const uint64_t channels = *channels_;
  // Zero channels is ruled out first because the remainder would divide by it. The row count is
  // tested apart from the total: 960 samples in one row also divide by 2 channels, but are not two
  // rows of 480.
  if (channels == 0 || rows != channels || audio.size() % channels != 0) {
    return QorvError::of(QorvError::Kind::AudioConfigMismatch);
  }
  // The core takes frames per channel: 960 samples in 2 channels are 480. Whether that length
  // suits the configuration is left to the core.
  return check(qorv_processor_process_sequential(handle_.get(), audio.data(), static_cast<uint16_t>(channels),
                                                 audio.size() / channels));
}

Result<ProcessorContext> Processor::processor_context() {
  QorvProcessorContext *handle = nullptr;
  // A failure is a fault here, unlike in the stream group's version, where the caller's stream
  // index can be wrong.
  if (qorv_processor_context_create(&handle, handle_.get()) != QorvErrorCode_Success) {
    return impossible_failure("qorv_processor_context_create returned an error code, which it cannot.");
  }
  if (handle == nullptr) return null_handle("qorv_processor_context_create");
  return ProcessorContext(handle);
}

Result<uint64_t> Processor::failed_hops() const {
  uint64_t count = 0;
  if (qorv_processor_get_failed_hops(handle_.get(), &count) != QorvErrorCode_Success) {
    return impossible_failure("qorv_processor_get_failed_hops returned an error code, which it cannot.");
  }
  return count;
}

Result<VadContext> Processor::vad_context() {
  QorvVadContext *handle = nullptr;
  if (qorv_vad_context_create(&handle, handle_.get()) != QorvErrorCode_Success) {
    return impossible_failure("qorv_vad_context_create returned an error code, which it cannot.");
  }
  if (handle == nullptr) return null_handle("qorv_vad_context_create");
  return VadContext(handle);
}

Result<StreamGroup> StreamGroup::create(const Model &model, const ProcessorConfig &config, uint32_t capacity) {
  QorvStreamGroup *handle = nullptr;
  // The configuration goes in with creation, so the group has no separate initialize step; a copy
  // is kept to check the shape of later buffers.
  const Status status = check(qorv_stream_group_create(&handle, model.handle(), config.sample_rate,
                                                       config.num_channels, config.num_frames,
                                                       config.allow_variable_frames, capacity));
  if (!status.ok()) return Result<StreamGroup>::failure_of(status);
  if (handle == nullptr) return null_handle("qorv_stream_group_create");
  return StreamGroup(handle, config, capacity);
}

// The trailing `()` zeroes both arrays, so each slot starts inactive with a null block. They hold
// one element per slot, and process_sequential refills blocks_ at each call instead of allocating.
StreamGroup::StreamGroup(QorvStreamGroup *handle, const ProcessorConfig &config, uint32_t capacity)
    : handle_(handle),
      config_(config),
      capacity_(capacity),
      active_(new bool[capacity]()),
      blocks_(new float *[capacity]()) {}

Result<uint32_t> StreamGroup::add_stream() {
  uint32_t slot = 0;
  const Status status = check(qorv_stream_group_add_stream(handle_.get(), &slot));
  if (!status.ok()) return Result<uint32_t>::failure_of(status);
  // The slot is about to index active_, so the range test must come first. With capacity 4 only 0
  // to 3 pass, and a slot already in use would leave two callers sharing it.
  if (slot >= capacity_ || active_[slot]) {
    return impossible_failure("qorv_stream_group_add_stream reported success but returned a slot it cannot.");
  }
  active_[slot] = true;
  return slot;
}

Status StreamGroup::remove_stream(uint32_t stream) {
  const Status status = check(qorv_stream_group_remove_stream(handle_.get(), stream));
  // Cleared only once the core agrees, so a refused removal leaves the stream active and its audio
  // still handed over.
  if (status.ok()) active_[stream] = false;
  return status;
}

Result<bool> StreamGroup::is_active(uint32_t stream) const {
  // The answer comes from the local flags without asking the core, so the index has to be checked
  // here.
  if (stream >= capacity_) return QorvError::of(QorvError::Kind::ParameterOutOfRange);
  return active_[stream];
}

Status StreamGroup::process_sequential(std::span<float> audio, uint64_t streams, uint64_t rows,
                                       std::span<const bool> present) {
  const uint64_t channels = config_.num_channels;
  // As for a processor: the row counts must be the configured ones, whatever
  // the total, since the core sees only one length per block.
  if (streams != capacity_ || channels == 0 || rows != channels || audio.size() % (streams * channels) != 0) {
    return QorvError::of(QorvError::Kind::AudioConfigMismatch);
  }
  // An empty `present` means that all active streams take part; otherwise it needs one flag per
  // slot. This is the last test before audio is written, so a call refused up to here leaves the
  // buffer unchanged.
  if (!present.empty() && present.size() != streams) return QorvError::of(QorvError::Kind::ParameterOutOfRange);
  // With 3 streams of 2 channels and 2880 samples, 2880 / 6 = 480 frames, a block is 960 samples,
  // and slot 2 starts at sample 1920.
  const uint64_t frames = audio.size() / (streams * channels);
  const uint64_t block = channels * frames;
  for (uint32_t slot = 0; slot < capacity_; ++slot) {
    float *samples = audio.data() + slot * block;
    // A present flag on an inactive slot is no error: the slot is treated like an absent one.
    if (active_[slot] && (present.empty() || present[slot])) {
      blocks_[slot] = samples;
    } else {
      // blocks_ keeps its pointers between calls, so a skipped slot must be reset or the core
      // would get a pointer into an earlier buffer. The samples are zeroed so that the caller does
      // not take untouched input for output.
      blocks_[slot] = nullptr;
      std::fill(samples, samples + block, 0.0f);
    }
  }
  // All capacity_ entries are passed, null ones included. If the core fails here, the zeros
  // already written stay in the caller's buffer.
  return check(qorv_stream_group_process_sequential(handle_.get(), blocks_.get(), capacity_,
                                                    static_cast<uint16_t>(channels), frames));
}

Result<ProcessorContext> StreamGroup::processor_context(uint32_t stream) {
  QorvProcessorContext *handle = nullptr;
  // The stream index is not tested here; check() turns the core's refusal into an ordinary error.
  const Status status = check(qorv_stream_group_processor_context_create(&handle, handle_.get(), stream));
  if (!status.ok()) return Result<ProcessorContext>::failure_of(status);
  if (handle == nullptr) return null_handle("qorv_stream_group_processor_context_create");
  return ProcessorContext(handle);
}

Result<VadContext> StreamGroup::vad_context(uint32_t stream) {
  QorvVadContext *handle = nullptr;
  const Status status = check(qorv_stream_group_vad_context_create(&handle, handle_.get(), stream));
  if (!status.ok()) return Result<VadContext>::failure_of(status);
  if (handle == nullptr) return null_handle("qorv_stream_group_vad_context_create");
  return VadContext(handle);
}

Result<uint64_t> StreamGroup::failed_hops(uint32_t stream) const {
  uint64_t count = 0;
  // Goes through check(), unlike Processor::failed_hops, because `stream` comes from the caller
  // and a refusal of it is an ordinary error.
  const Status status = check(qorv_stream_group_get_failed_hops(handle_.get(), stream, &count));
  if (!status.ok()) return Result<uint64_t>::failure_of(status);
  return count;
}

}  // namespace qorv::client

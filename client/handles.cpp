#include "client/handles.h"

namespace qorv::client {

namespace {
InternalFault null_handle(const char *function) {
  return InternalFault{std::string(function) + " reported success but returned a null handle."};
}
InternalFault impossible_failure(const char *text) { return InternalFault{text}; }
}  // namespace

Result<Model> Model::from_file(std::string_view path) {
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
  if (!status.ok()) return Result<float>::failure_of(status);
  return value;
}

Status ProcessorContext::set_parameter(QorvProcessorParameter id, float value) {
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
  if (config != nullptr) {
    const Status initialized = processor.initialize(*config);
    if (!initialized.ok()) return Result<Processor>::failure_of(initialized);  // destroys the core processor
  }
  return processor;
}

Status Processor::initialize(const ProcessorConfig &config) {
  const Status status = check(qorv_processor_initialize(handle_.get(), config.sample_rate, config.num_channels,
                                                        config.num_frames, config.allow_variable_frames));
  if (status.ok()) channels_ = config.num_channels;
  return status;
}

Status Processor::process_sequential(std::span<float> audio, uint64_t rows) {
  if (!channels_) return QorvError::of(QorvError::Kind::ModelNotInitialized);
  const uint64_t channels = *channels_;
  if (channels == 0 || rows != channels || audio.size() % channels != 0) {
    return QorvError::of(QorvError::Kind::AudioConfigMismatch);
  }
  return check(qorv_processor_process_sequential(handle_.get(), audio.data(), static_cast<uint16_t>(channels),
                                                 audio.size() / channels));
}

Result<ProcessorContext> Processor::processor_context() {
  QorvProcessorContext *handle = nullptr;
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

}  // namespace qorv::client

// Owning wrappers over the core's handles: each releases its handle exactly
// once, none is copyable, all may move between threads. The processor wrapper
// also remembers the channel count of its last successful initialisation and
// checks blocks against it before the core sees them; the stream group's
// wrapper remembers which of its slots hold a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/error.h"
#include "qorv.h"

namespace qorv::client {

template <class Handle, void (*Destroy)(Handle *)>
class Owned {
 public:
  explicit Owned(Handle *handle) : handle_(handle) {}
  ~Owned() { Destroy(handle_); }
  Owned(Owned &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Owned &operator=(Owned &&other) noexcept {
    if (this != &other) {
      Destroy(handle_);
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  Handle *get() const { return handle_; }

 private:
  Handle *handle_;
};

struct ProcessorConfig {
  uint32_t sample_rate = 0;
  uint16_t num_channels = 0;
  uint64_t num_frames = 0;
  bool allow_variable_frames = false;
};

class Model {
 public:
  // The path may hold any text; invalid UTF-8 never reaches here from Python.
  static Result<Model> from_file(std::string_view path);
  std::string id() const;
  Result<uint32_t> optimal_sample_rate() const;
  Result<uint64_t> optimal_num_frames(uint32_t sample_rate) const;
  const QorvModel *handle() const { return handle_.get(); }

 private:
  explicit Model(QorvModel *handle) : handle_(handle) {}
  Owned<QorvModel, qorv_model_destroy> handle_;
};

class ProcessorContext {
 public:
  explicit ProcessorContext(QorvProcessorContext *handle) : handle_(handle) {}
  Status reset();
  Result<float> parameter(QorvProcessorParameter id) const;
  Status set_parameter(QorvProcessorParameter id, float value);
  Result<uint64_t> output_delay() const;

 private:
  Owned<QorvProcessorContext, qorv_processor_context_destroy> handle_;
};

class VadContext {
 public:
  explicit VadContext(QorvVadContext *handle) : handle_(handle) {}
  Result<bool> is_speech_detected() const;
  Result<float> parameter(QorvVadParameter id) const;
  Status set_parameter(QorvVadParameter id, float value);

 private:
  Owned<QorvVadContext, qorv_vad_context_destroy> handle_;
};

class Processor {
 public:
  // Creates the core processor and, when a configuration is given,
  // initialises it; on failure nothing stays alive.
  static Result<Processor> create(const Model &model, const ProcessorConfig *config);
  Status initialize(const ProcessorConfig &config);
  // audio: `rows` channels of equal length, channel after channel; processed
  // in place. A row count other than the configured channel count is a
  // mismatch, whatever the total: the core sees only the total.
  Status process_sequential(std::span<float> audio, uint64_t rows);
  Result<ProcessorContext> processor_context();
  Result<VadContext> vad_context();
  // Hops since initialisation on which the network failed (unenhanced audio).
  Result<uint64_t> failed_hops() const;
  std::optional<uint16_t> configured_channels() const { return channels_; }

 private:
  explicit Processor(QorvProcessor *handle) : handle_(handle) {}
  Owned<QorvProcessor, qorv_processor_destroy> handle_;
  std::optional<uint16_t> channels_;
};

// A stream group: streams of one model and configuration enhanced in one
// pass per block. Every buffer a pass needs is allocated at creation.
class StreamGroup {
 public:
  // A group of `capacity` slots, none of them joined yet.
  static Result<StreamGroup> create(const Model &model, const ProcessorConfig &config, uint32_t capacity);
  uint32_t capacity() const { return capacity_; }
  const ProcessorConfig &config() const { return config_; }
  // The slot of a new stream (the lowest free one).
  Result<uint32_t> add_stream();
  Status remove_stream(uint32_t stream);
  // ParameterOutOfRange for a slot beyond the capacity.
  Result<bool> is_active(uint32_t stream) const;
  // audio: `streams` blocks of `rows` channels of equal length, block after
  // block, each channel after channel; processed in place. `streams` must be
  // the capacity and `rows` the configured channels (a mismatch otherwise,
  // whatever the total). present[i] false (or an empty `present`: none
  // false) skips the block of slot i as a free slot is skipped; a skipped
  // block comes back as silence. Allocates nothing.
  Status process_sequential(std::span<float> audio, uint64_t streams, uint64_t rows, std::span<const bool> present);
  Result<ProcessorContext> processor_context(uint32_t stream);
  Result<VadContext> vad_context(uint32_t stream);
  // Hops since the stream joined on which the network failed.
  Result<uint64_t> failed_hops(uint32_t stream) const;

 private:
  StreamGroup(QorvStreamGroup *handle, const ProcessorConfig &config, uint32_t capacity);
  Owned<QorvStreamGroup, qorv_stream_group_destroy> handle_;
  ProcessorConfig config_;
  uint32_t capacity_;
  std::unique_ptr<bool[]> active_;
  std::unique_ptr<float *[]> blocks_;  // one pass's block pointers, null for a skipped slot
};

}  // namespace qorv::client

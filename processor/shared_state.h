// The two records a processor shares with its contexts: run-time parameters
// and voice activity. Every field is one atomic value, read and written
// without ordering constraints and without locks; the records are
// reference-counted so a context may outlive its processor.
#pragma once

#include <atomic>
#include <cstdint>

#include "qorv.h"

namespace qorv::processor {

template <class Derived>
class Shared {
 public:
  // The creator holds the first reference.
  static Derived *create() { return new Derived(); }
  void retain() { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<Derived *>(this);
  }

 private:
  std::atomic<uint64_t> count_{1};
};

struct ParameterState : Shared<ParameterState> {
  std::atomic<uint64_t> output_delay{0};
  std::atomic<float> enhancement_level{1.0f};
  std::atomic<float> voice_gain{1.0f};
  std::atomic<bool> reset_request{false};
  std::atomic<bool> bypass{false};
  std::atomic<bool> parameters_fixed{false};
};

struct VadState : Shared<VadState> {
  std::atomic<float> maximum_speech_hold_duration{0.05f};
  std::atomic<float> speech_hold_duration{0.05f};
  std::atomic<float> minimum_speech_duration{0.0f};
  std::atomic<float> sensitivity{6.0f};
  std::atomic<bool> enabled{false};
  std::atomic<bool> speech_detected{false};
};

// Parameter rules of the flat interface: ranges, not-a-number and fixed
// parameters. Unknown identifiers are refused as out of range.
QorvErrorCode get_processor_parameter(const ParameterState &state, uint32_t parameter, float *out);
QorvErrorCode set_processor_parameter(ParameterState &state, uint32_t parameter, float value);
QorvErrorCode get_vad_parameter(const VadState &state, uint32_t parameter, float *out);
QorvErrorCode set_vad_parameter(VadState &state, uint32_t parameter, float value);

}  // namespace qorv::processor

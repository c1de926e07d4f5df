/*
 * Checks single parameter values and moves them between callers and the shared atomic records. A
 * setter stores only after its checks pass, so a refusal leaves the old value in force. Each field
 * stands alone: relaxed access promises no order between two fields, and a reader may see one new
 * value beside an old one.
 */
#include "processor/shared_state.h"

namespace qorv::processor {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

// Not-a-number fails every comparison, so it is refused by every range.
bool within(float value, float low, float high) { return value >= low && value <= high; }
}  // namespace

// An unknown identifier returns before *out is written, so the caller's variable keeps its
// content. Fixed parameters can still be read.
QorvErrorCode get_processor_parameter(const ParameterState &state, uint32_t parameter, float *out) {
  switch (parameter) {
    case QorvProcessorParameter_Bypass: *out = state.bypass.load(kRelaxed) ? 1.0f : 0.0f; break;
    case QorvProcessorParameter_EnhancementLevel: *out = state.enhancement_level.load(kRelaxed); break;
    case QorvProcessorParameter_VoiceGain: *out = state.voice_gain.load(kRelaxed); break;
    default: return QorvErrorCode_ParameterOutOfRange;
  }
  return QorvErrorCode_Success;
}

QorvErrorCode set_processor_parameter(ParameterState &state, uint32_t parameter, float value) {
  switch (parameter) {
    case QorvProcessorParameter_Bypass:
      if (!within(value, 0.0f, 1.0f)) return QorvErrorCode_ParameterOutOfRange;
      // The range test admits fractions, but the record holds a bool: setting 0.25 turns bypass
      // on, and reading it back gives 1.0.
      state.bypass.store(value > 0.0f, kRelaxed);
      return QorvErrorCode_Success;
    case QorvProcessorParameter_EnhancementLevel:
      // Tested ahead of the range, so a fixed parameter reports ParameterFixed even for a value
      // that would also be out of range. Bypass has no such test and stays adjustable.
      if (state.parameters_fixed.load(kRelaxed)) return QorvErrorCode_ParameterFixed;
      if (!within(value, 0.0f, 1.0f)) return QorvErrorCode_ParameterOutOfRange;
      state.enhancement_level.store(value, kRelaxed);
      return QorvErrorCode_Success;
    case QorvProcessorParameter_VoiceGain:
      if (state.parameters_fixed.load(kRelaxed)) return QorvErrorCode_ParameterFixed;
      if (!within(value, 0.1f, 4.0f)) return QorvErrorCode_ParameterOutOfRange;
      state.voice_gain.store(value, kRelaxed);
      return QorvErrorCode_Success;
    default: return QorvErrorCode_ParameterOutOfRange;
  }
}

QorvErrorCode get_vad_parameter(const VadState &state, uint32_t parameter, float *out) {
  switch (parameter) {
    case QorvVadParameter_SpeechHoldDuration: *out = state.speech_hold_duration.load(kRelaxed); break;
    case QorvVadParameter_Sensitivity: *out = state.sensitivity.load(kRelaxed); break;
    case QorvVadParameter_MinimumSpeechDuration: *out = state.minimum_speech_duration.load(kRelaxed); break;
    default: return QorvErrorCode_ParameterOutOfRange;
  }
  return QorvErrorCode_Success;
}

QorvErrorCode set_vad_parameter(VadState &state, uint32_t parameter, float value) {
  switch (parameter) {
    case QorvVadParameter_SpeechHoldDuration:
      // The upper bound lives in the record because it depends on the stream: it starts at 0.05
      // and initialize() replaces it. A hold of 0.5 is therefore refused at first, but accepted
      // once a hop of 480 at 48000 Hz has raised the bound to 1.0.
      if (!within(value, 0.0f, state.maximum_speech_hold_duration.load(kRelaxed))) {
        return QorvErrorCode_ParameterOutOfRange;
      }
      state.speech_hold_duration.store(value, kRelaxed);
      return QorvErrorCode_Success;
    case QorvVadParameter_Sensitivity:
      if (!within(value, 1.0f, 15.0f)) return QorvErrorCode_ParameterOutOfRange;
      state.sensitivity.store(value, kRelaxed);
      return QorvErrorCode_Success;
    case QorvVadParameter_MinimumSpeechDuration:
      if (!within(value, 0.0f, 1.0f)) return QorvErrorCode_ParameterOutOfRange;
      state.minimum_speech_duration.store(value, kRelaxed);
      return QorvErrorCode_Success;
    default: return QorvErrorCode_ParameterOutOfRange;
  }
}

}  // namespace qorv::processor

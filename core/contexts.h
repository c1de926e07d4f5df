// The context handles, made by processors and stream groups alike: each
// holds one reference to the shared record it reaches, so it stays valid
// after the processor or stream is gone.
#pragma once

#include "qorv.h"
#include "processor/shared_state.h"

struct QorvProcessorContext {
  qorv::processor::ParameterState *state;
};

struct QorvVadContext {
  qorv::processor::VadState *state;
};

namespace qorv::core {

QorvProcessorContext *make_processor_context(processor::ParameterState &state);
// Switches voice-activity detection on for good.
QorvVadContext *make_vad_context(processor::VadState &state);

}  // namespace qorv::core

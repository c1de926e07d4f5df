// qorv as a LADSPA effect: a mono and a stereo plugin over the flat C
// interface, for hosts such as PipeWire's filter-chain, ffmpeg, sox, Ardour
// and Audacity.
//
// Each instance owns one processor, initialised for the host's rate with
// variable block lengths up to kMaxBlock frames (longer host blocks are taken
// in pieces). run() only reads the control ports, copies the input into the
// output buffers and processes them in place: it allocates nothing, takes no
// lock and cannot throw. The bundled models are linked into the plugin and
// loaded from memory; QORV_LADSPA_MODEL names another model file.
#include <ladspa.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qorv.h"
#include "plugins/ladspa/bundled_models.h"

namespace {

constexpr unsigned long kMaxBlock = 8192;
constexpr unsigned long kMaxChannels = 2;
constexpr const char *kModelVariable = "QORV_LADSPA_MODEL";

// Control ports follow the audio ports, in this order, for both plugins.
enum Control : unsigned long { kLevel, kVoiceGain, kBypass, kLatency, kVoiceActivity, kControlCount };

struct Instance {
  unsigned long channels = 1;
  unsigned long rate = 0;
  QorvProcessor *processor = nullptr;
  QorvProcessorContext *context = nullptr;
  QorvVadContext *vad = nullptr;
  bool usable = false;     // false: the rate was refused, the output is silence
  bool running = false;    // run() has been called since the last activate()
  float latency = 0.0f;
  float applied[3] = {NAN, NAN, NAN};  // the control values last handed to the processor
  LADSPA_Data *inputs[kMaxChannels] = {};
  LADSPA_Data *outputs[kMaxChannels] = {};
  LADSPA_Data *controls[kControlCount] = {};
};

void report(const char *message) { std::fprintf(stderr, "qorv: %s\n", message); }

// The bundled model for a host rate: the one of highest rate below twice the
// host's (a full-band model only where the host carries its upper band), the
// lowest-rate one otherwise. The same rule picks qorv-enhance's model.
const qorv::plugin::BundledModel *bundled_model_for(unsigned long rate) {
  const qorv::plugin::BundledModel *chosen = nullptr, *lowest = nullptr;
  for (const auto &model : qorv::plugin::kBundledModels) {
    if (lowest == nullptr || model.sample_rate < lowest->sample_rate) lowest = &model;
    if (model.sample_rate < 2 * rate && (chosen == nullptr || model.sample_rate > chosen->sample_rate)) {
      chosen = &model;
    }
  }
  return chosen != nullptr ? chosen : lowest;
}

QorvModel *load_model(unsigned long rate) {
  QorvModel *model = nullptr;
  char message[512];
  if (const char *path = std::getenv(kModelVariable); path != nullptr && *path != '\0') {
    const QorvErrorCode code = qorv_model_create_from_file(&model, path);
    if (code != QorvErrorCode_Success) {
      std::snprintf(message, sizeof message, "cannot load the model %s named by %s (error %u)", path,
                    kModelVariable, static_cast<unsigned>(code));
      report(message);
      return nullptr;
    }
    return model;
  }
  const qorv::plugin::BundledModel *bundled = bundled_model_for(rate);
  if (bundled == nullptr) {
    report("this plugin was built without a model; set QORV_LADSPA_MODEL to a model file");
    return nullptr;
  }
  const QorvErrorCode code = qorv_model_create_from_buffer(&model, bundled->data, bundled->size);
  if (code != QorvErrorCode_Success) {
    std::snprintf(message, sizeof message, "the bundled model %s does not load (error %u)", bundled->name,
                  static_cast<unsigned>(code));
    report(message);
    return nullptr;
  }
  return model;
}

void destroy(Instance *instance) {
  qorv_vad_context_destroy(instance->vad);
  qorv_processor_context_destroy(instance->context);
  qorv_processor_destroy(instance->processor);
  delete instance;
}

LADSPA_Handle instantiate(const LADSPA_Descriptor *descriptor, unsigned long rate) {
  Instance *instance = new (std::nothrow) Instance;
  if (instance == nullptr) return nullptr;
  instance->channels = descriptor->PortCount == 4 + kControlCount ? 2 : 1;
  instance->rate = rate;
  QorvModel *model = load_model(rate);
  if (model == nullptr) {
    delete instance;
    return nullptr;
  }
  const QorvErrorCode created = qorv_processor_create(&instance->processor, model);
  qorv_model_destroy(model);  // the processor keeps its share
  if (created != QorvErrorCode_Success ||
      qorv_processor_context_create(&instance->context, instance->processor) != QorvErrorCode_Success ||
      qorv_vad_context_create(&instance->vad, instance->processor) != QorvErrorCode_Success) {
    report("cannot create a processor for the model");
    destroy(instance);
    return nullptr;
  }
  const bool too_wide = rate > UINT32_MAX;
  if (too_wide || qorv_processor_initialize(instance->processor, static_cast<uint32_t>(rate),
                                            static_cast<uint16_t>(instance->channels), kMaxBlock,
                                            true) != QorvErrorCode_Success) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "the sample rate %lu Hz is not supported (8000 to 192000 Hz); the plugin outputs silence", rate);
    report(message);
    return instance;
  }
  uint64_t delay = 0;
  qorv_processor_context_get_output_delay(instance->context, &delay);
  instance->latency = static_cast<float>(delay);
  instance->usable = true;
  return instance;
}

void connect_port(LADSPA_Handle handle, unsigned long port, LADSPA_Data *location) {
  Instance *instance = static_cast<Instance *>(handle);
  const unsigned long channels = instance->channels;
  if (port < channels) {
    instance->inputs[port] = location;
  } else if (port < 2 * channels) {
    instance->outputs[port - channels] = location;
  } else if (port < 2 * channels + kControlCount) {
    instance->controls[port - 2 * channels] = location;
  }
}

void activate(LADSPA_Handle handle) {
  Instance *instance = static_cast<Instance *>(handle);
  // A stream that starts again starts from silence, as after initialisation.
  if (instance->usable && instance->running) qorv_processor_context_reset(instance->context);
  instance->running = false;
}

// Hands changed control values to the processor; values outside a control's
// range are clamped to it (hosts are asked to keep them inside, not all do).
void apply_controls(Instance *instance) {
  static constexpr QorvProcessorParameter kParameters[3] = {
      QorvProcessorParameter_EnhancementLevel, QorvProcessorParameter_VoiceGain, QorvProcessorParameter_Bypass};
  static constexpr float kLow[3] = {0.0f, 0.1f, 0.0f}, kHigh[3] = {1.0f, 4.0f, 1.0f};
  for (int i = 0; i < 3; ++i) {
    const LADSPA_Data *port = instance->controls[i];
    if (port == nullptr || std::isnan(*port)) continue;
    float value = std::fmin(std::fmax(*port, kLow[i]), kHigh[i]);
    if (i == kBypass) value = value > 0.0f ? 1.0f : 0.0f;
    if (value == instance->applied[i]) continue;
    instance->applied[i] = value;
    qorv_processor_context_set_parameter(instance->context, kParameters[i], value);  // a fixed level stays fixed
  }
}

void run(LADSPA_Handle handle, unsigned long frames) {
  Instance *instance = static_cast<Instance *>(handle);
  instance->running = true;
  const unsigned long channels = instance->channels;
  if (LADSPA_Data *port = instance->controls[kLatency]) *port = instance->latency;
  for (unsigned long c = 0; c < channels; ++c) {
    if (instance->inputs[c] == nullptr || instance->outputs[c] == nullptr) return;
  }
  if (!instance->usable) {
    for (unsigned long c = 0; c < channels; ++c) std::memset(instance->outputs[c], 0, frames * sizeof(LADSPA_Data));
    if (LADSPA_Data *port = instance->controls[kVoiceActivity]) *port = 0.0f;
    return;
  }
  apply_controls(instance);
  // Hosts may hand the same buffer as input and output; memmove is safe then.
  for (unsigned long c = 0; c < channels; ++c) {
    if (instance->outputs[c] != instance->inputs[c]) {
      std::memmove(instance->outputs[c], instance->inputs[c], frames * sizeof(LADSPA_Data));
    }
  }
  for (unsigned long done = 0; done < frames;) {
    const unsigned long count = frames - done < kMaxBlock ? frames - done : kMaxBlock;
    float *planes[kMaxChannels];
    for (unsigned long c = 0; c < channels; ++c) planes[c] = instance->outputs[c] + done;
    qorv_processor_process_planar(instance->processor, planes, static_cast<uint16_t>(channels), count);
    done += count;
  }
  if (LADSPA_Data *port = instance->controls[kVoiceActivity]) {
    bool speech = false;
    qorv_vad_context_is_speech_detected(instance->vad, &speech);
    *port = speech ? 1.0f : 0.0f;
  }
}

void cleanup(LADSPA_Handle handle) { destroy(static_cast<Instance *>(handle)); }

// ---- descriptors ----

constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kControlOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;

constexpr LADSPA_PortRangeHint kLevelHint{
    LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_1, 0.0f, 1.0f};
constexpr LADSPA_PortRangeHint kVoiceGainHint{
    LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_1, 0.1f, 4.0f};
constexpr LADSPA_PortRangeHint kToggleHint{LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_0, 0.0f, 0.0f};
constexpr LADSPA_PortRangeHint kLatencyHint{LADSPA_HINT_INTEGER, 0.0f, 0.0f};
constexpr LADSPA_PortRangeHint kAudioHint{0, 0.0f, 0.0f};

const char *const kMonoNames[] = {"Input", "Output", "Enhancement level", "Voice gain", "Bypass", "latency",
                                  "Voice activity"};
const LADSPA_PortDescriptor kMonoPorts[] = {kAudioIn,   kAudioOut,  kControlIn, kControlIn,
                                            kControlIn, kControlOut, kControlOut};
const LADSPA_PortRangeHint kMonoHints[] = {kAudioHint,  kAudioHint,   kLevelHint, kVoiceGainHint,
                                           kToggleHint, kLatencyHint, kToggleHint};

const char *const kStereoNames[] = {"Input L",    "Input R", "Output L", "Output R",      "Enhancement level",
                                    "Voice gain", "Bypass",  "latency",  "Voice activity"};
const LADSPA_PortDescriptor kStereoPorts[] = {kAudioIn,   kAudioIn,   kAudioOut,   kAudioOut,  kControlIn,
                                              kControlIn, kControlIn, kControlOut, kControlOut};
const LADSPA_PortRangeHint kStereoHints[] = {kAudioHint,     kAudioHint,  kAudioHint,   kAudioHint, kLevelHint,
                                             kVoiceGainHint, kToggleHint, kLatencyHint, kToggleHint};

static_assert(sizeof kMonoNames / sizeof *kMonoNames == 2 + kControlCount);
static_assert(sizeof kStereoNames / sizeof *kStereoNames == 4 + kControlCount);

constexpr LADSPA_Descriptor describe(unsigned long id, const char *label, const char *name,
                                     unsigned long port_count, const LADSPA_PortDescriptor *ports,
                                     const char *const *names, const LADSPA_PortRangeHint *hints) {
  return LADSPA_Descriptor{id,      label,    LADSPA_PROPERTY_HARD_RT_CAPABLE,
                           name,    "qorv",   "qorv developers",
                           port_count, ports, names,
                           hints,   nullptr,  instantiate,
                           connect_port, activate, run,
                           nullptr, nullptr,  nullptr,
                           cleanup};
}

const LADSPA_Descriptor kDescriptors[] = {
    describe(5371, "qorv_mono", "qorv speech enhancer (mono)", 2 + kControlCount, kMonoPorts, kMonoNames,
             kMonoHints),
    describe(5372, "qorv_stereo", "qorv speech enhancer (stereo)", 4 + kControlCount, kStereoPorts, kStereoNames,
             kStereoHints),
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor *ladspa_descriptor(unsigned long index) {
  return index < sizeof kDescriptors / sizeof *kDescriptors ? &kDescriptors[index] : nullptr;
}

// qorv as a LADSPA effect: a mono and a stereo plugin over the flat C
// interface, for hosts such as PipeWire's filter-chain, ffmpeg, sox, Ardour
// and Audacity.
//
// Each instance owns one plugin processor (plugins/common), which takes host
// blocks of any length and reports the delay it adds. LADSPA hosts do not
// say their block length in advance: the first run() after activate() sets
// it, and the latency port reads the delay of the output from then on. run()
// allocates nothing, takes no lock and cannot throw. The bundled models are
// linked into the plugin and loaded from memory; QORV_LADSPA_MODEL names
// another model file.
#include <ladspa.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "plugins/common/plugin_processor.h"

namespace {

using qorv::plugin::PluginProcessor;

constexpr unsigned long kMaxChannels = PluginProcessor::kMaxChannels;
constexpr const char *kModelVariable = "QORV_LADSPA_MODEL";

// Control ports follow the audio ports, in this order, for both plugins.
enum Control : unsigned long { kLevel, kVoiceGain, kBypass, kLatency, kVoiceActivity, kControlCount };

struct Instance {
  unsigned long channels = 1;
  std::unique_ptr<PluginProcessor> processor;
  LADSPA_Data *inputs[kMaxChannels] = {};
  LADSPA_Data *outputs[kMaxChannels] = {};
  LADSPA_Data *controls[kControlCount] = {};
};

void destroy(Instance *instance) { delete instance; }

LADSPA_Handle instantiate(const LADSPA_Descriptor *descriptor, unsigned long rate) {
  Instance *instance = new (std::nothrow) Instance;
  if (instance == nullptr) return nullptr;
  instance->channels = descriptor->PortCount == 4 + kControlCount ? 2 : 1;
  instance->processor = PluginProcessor::create(static_cast<double>(rate), static_cast<unsigned>(instance->channels),
                                                kModelVariable);
  if (!instance->processor) {
    destroy(instance);
    return nullptr;
  }
  if (!instance->processor->usable()) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "the sample rate %lu Hz is not supported (8000 to 192000 Hz); the plugin outputs silence", rate);
    qorv::plugin::report(message);
  }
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

void activate(LADSPA_Handle handle) { static_cast<Instance *>(handle)->processor->activate(); }

void run(LADSPA_Handle handle, unsigned long frames) {
  Instance *instance = static_cast<Instance *>(handle);
  PluginProcessor &processor = *instance->processor;
  bool connected = true;
  for (unsigned long c = 0; c < instance->channels; ++c) {
    connected = connected && instance->inputs[c] != nullptr && instance->outputs[c] != nullptr;
  }
  if (connected) {
    processor.apply_controls(instance->controls[kLevel], instance->controls[kVoiceGain],
                             instance->controls[kBypass]);
    processor.run(instance->inputs, instance->outputs, frames);
  }
  if (LADSPA_Data *port = instance->controls[kLatency]) *port = static_cast<float>(processor.latency());
  if (LADSPA_Data *port = instance->controls[kVoiceActivity]) *port = processor.speech_detected() ? 1.0f : 0.0f;
}

void deactivate(LADSPA_Handle handle) {
  if (auto &processor = static_cast<Instance *>(handle)->processor) processor->report_failed_hops();
}

void cleanup(LADSPA_Handle handle) {
  Instance *instance = static_cast<Instance *>(handle);
  if (instance->processor) instance->processor->report_failed_hops();
  destroy(instance);
}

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
                           nullptr, nullptr,  deactivate,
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

// qorv as an LV2 effect: a mono and a stereo plugin over the flat C
// interface, for hosts such as Ardour, Carla, PipeWire's filter-chain,
// GStreamer's lv2 elements and ffmpeg. qorv.ttl describes their ports.
//
// Each instance owns one plugin processor (plugins/common), which takes host
// blocks of any length. A host that passes bufsz:nominalBlockLength (or
// bufsz:maxBlockLength with bufsz:fixedBlockLength) through the options
// feature sets the latency reported before the first run(); the first run()
// after activate() fixes it, and the port designated lv2:latency reads the
// delay of the output from then on. run() allocates nothing, takes no lock
// and cannot throw. The bundled models are linked into the plugin and loaded
// from memory; QORV_LV2_MODEL names another model file.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "plugins/common/plugin_processor.h"

namespace {

using qorv::plugin::PluginProcessor;

constexpr unsigned kMaxChannels = PluginProcessor::kMaxChannels;
constexpr const char *kModelVariable = "QORV_LV2_MODEL";
constexpr const char *kMonoUri = "urn:qorv:enhancer:mono";
constexpr const char *kStereoUri = "urn:qorv:enhancer:stereo";

// Control ports follow the audio ports (inputs, then outputs), in this order,
// for both plugins; qorv.ttl gives the same indices.
enum Control : uint32_t { kLevel, kVoiceGain, kBypass, kLatency, kVoiceActivity, kControlCount };

struct Instance {
  unsigned channels = 1;
  std::unique_ptr<PluginProcessor> processor;
  const float *inputs[kMaxChannels] = {};
  float *outputs[kMaxChannels] = {};
  float *controls[kControlCount] = {};
};

// The block length the host announces, or 0: its nominal length, or its
// maximum where it promises fixed blocks. Either needs urid:map to read.
int64_t announced_block_length(const LV2_Feature *const *features) {
  const LV2_URID_Map *map = nullptr;
  const LV2_Options_Option *options = nullptr;
  bool fixed = false;
  for (const LV2_Feature *const *f = features; f != nullptr && *f != nullptr; ++f) {
    const char *uri = (*f)->URI;
    if (std::strcmp(uri, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map *>((*f)->data);
    if (std::strcmp(uri, LV2_OPTIONS__options) == 0) options = static_cast<const LV2_Options_Option *>((*f)->data);
    if (std::strcmp(uri, LV2_BUF_SIZE__fixedBlockLength) == 0) fixed = true;
  }
  if (map == nullptr || options == nullptr) return 0;
  const LV2_URID atom_int = map->map(map->handle, LV2_ATOM__Int);
  const LV2_URID nominal = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);
  const LV2_URID maximum = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  int64_t found_nominal = 0, found_maximum = 0;
  for (const LV2_Options_Option *o = options; o->key != 0; ++o) {
    if (o->type != atom_int || o->size != sizeof(int32_t) || o->value == nullptr) continue;
    const int32_t value = *static_cast<const int32_t *>(o->value);
    if (o->key == nominal) found_nominal = value;
    if (o->key == maximum) found_maximum = value;
  }
  if (found_nominal > 0) return found_nominal;
  return fixed && found_maximum > 0 ? found_maximum : 0;
}

LV2_Handle instantiate(const LV2_Descriptor *descriptor, double rate, const char *, const LV2_Feature *const *features) {
  std::unique_ptr<Instance> instance(new (std::nothrow) Instance);
  if (!instance) return nullptr;
  instance->channels = std::strcmp(descriptor->URI, kStereoUri) == 0 ? 2 : 1;
  instance->processor = PluginProcessor::create(rate, instance->channels, kModelVariable);
  if (!instance->processor) return nullptr;
  if (!instance->processor->usable()) {
    // An LV2 host can tell its user that instantiation failed, so a refused
    // rate fails it, instead of an instance that outputs silence.
    char message[160];
    std::snprintf(message, sizeof message, "the sample rate %.10g Hz is not supported (8000 to 192000 Hz)", rate);
    qorv::plugin::report(message);
    return nullptr;
  }
  if (const int64_t frames = announced_block_length(features); frames > 0) {
    instance->processor->expect_block_length(static_cast<uint64_t>(frames));
  }
  return instance.release();
}

void connect_port(LV2_Handle handle, uint32_t port, void *location) {
  Instance *instance = static_cast<Instance *>(handle);
  const unsigned channels = instance->channels;
  if (port < channels) {
    instance->inputs[port] = static_cast<const float *>(location);
  } else if (port < 2 * channels) {
    instance->outputs[port - channels] = static_cast<float *>(location);
  } else if (port < 2 * channels + kControlCount) {
    instance->controls[port - 2 * channels] = static_cast<float *>(location);
  }
}

void activate(LV2_Handle handle) { static_cast<Instance *>(handle)->processor->activate(); }

void run(LV2_Handle handle, uint32_t frames) {
  Instance *instance = static_cast<Instance *>(handle);
  PluginProcessor &processor = *instance->processor;
  bool connected = true;
  for (unsigned c = 0; c < instance->channels; ++c) {
    connected = connected && instance->inputs[c] != nullptr && instance->outputs[c] != nullptr;
  }
  if (connected) {
    processor.apply_controls(instance->controls[kLevel], instance->controls[kVoiceGain],
                             instance->controls[kBypass]);
    processor.run(instance->inputs, instance->outputs, frames);
  }
  if (float *port = instance->controls[kLatency]) *port = static_cast<float>(processor.latency());
  if (float *port = instance->controls[kVoiceActivity]) *port = processor.speech_detected() ? 1.0f : 0.0f;
}

void deactivate(LV2_Handle handle) {
  if (auto &processor = static_cast<Instance *>(handle)->processor) processor->report_failed_hops();
}

void cleanup(LV2_Handle handle) {
  Instance *instance = static_cast<Instance *>(handle);
  if (instance->processor) instance->processor->report_failed_hops();
  delete instance;
}

const void *extension_data(const char *) { return nullptr; }

const LV2_Descriptor kDescriptors[] = {
    {kMonoUri, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data},
    {kStereoUri, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data},
};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
  return index < sizeof kDescriptors / sizeof *kDescriptors ? &kDescriptors[index] : nullptr;
}

// The model files linked into the plugin at build time (every
// models/speech_*.qorv), each 64-byte aligned as the buffer loader requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qorv::plugin {

struct BundledModel {
  const char *name;      // file name without .qorv
  uint32_t sample_rate;  // the rate the model runs at, from its name (speech_16k: 16000)
  const uint8_t *data;
  size_t size;
};

extern const std::span<const BundledModel> kBundledModels;

}  // namespace qorv::plugin

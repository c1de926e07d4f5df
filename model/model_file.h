// The decoded model file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "model/error.h"
#include "model/network_records.h"

namespace qorv::model::deserialization {

inline constexpr std::array<uint8_t, 5> kSignature = {0x3D, 0x8B, 0x52, 0xE7, 0x19};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint64_t kAlignment = 64;

struct ModelHeader {
  std::array<uint8_t, 5> signature{};
  uint32_t version = 0;
  uint64_t body_length = 0;
  uint32_t body_checksum = 0;
  uint32_t header_checksum = 0;
};

enum class ModelNetwork : uint8_t { None = 0, Dfn1 = 1, Dfn2 = 2 };

// Immutable after decoding. Its tensors borrow `bytes`, which must outlive it.
struct Model {
  ModelNetwork network = ModelNetwork::None;
  std::unique_ptr<const DfnModel> dfn;  // for Dfn1 and Dfn2
  std::optional<float> fixed_mix_ratio;
  std::optional<float> smooth_mix_ratio;
  uint64_t state_arena_size = 0;
  uint64_t stack_arena_size = 0;
  uint64_t heap_arena_size = 0;
  uint32_t sample_rate = 0;
  uint32_t num_bins = 0;
  uint32_t spec_shift = 0;
  std::string id;
  ModelHeader header;
  std::span<const uint8_t> bytes;

  // Checks and decodes one whole file held at a 64-byte aligned address.
  static std::variant<Model, error::Error> deserialize(std::span<const uint8_t> bytes);
};

}  // namespace qorv::model::deserialization

// The data region of the file whose definition section this thread is
// decoding; tensor records resolve their offsets against it.
#pragma once

#include <cstdint>

namespace qorv::model::deserialization {

struct DataRegion {
  const uint8_t *data = nullptr;
  uint64_t length = 0;
};

// Installs a region for the current thread for the lifetime of the object.
class DecodeContextScope {
 public:
  explicit DecodeContextScope(DataRegion region);
  ~DecodeContextScope();
  DecodeContextScope(const DecodeContextScope &) = delete;
  DecodeContextScope &operator=(const DecodeContextScope &) = delete;
};

// The installed region; null when none is installed on this thread.
const DataRegion *current_data_region();

}  // namespace qorv::model::deserialization

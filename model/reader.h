// Bounded reader for the variable-length encoding of model files.
//
// The first failure sticks: later reads return zeros and change nothing, so a
// record decoder can read its fields straight through and check failed() once
// before it builds anything. No read goes past the reader's limit and nothing
// is allocated by a length that was not checked against the bytes left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/error.h"

namespace qorv::model::deserialization {

class Reader {
 public:
  Reader(const uint8_t *data, uint64_t length) : data_(data), length_(length) {}

  bool failed() const { return error_.has_value(); }
  const error::Error &error() const { return *error_; }
  uint64_t consumed() const { return position_; }
  uint64_t remaining() const { return length_ - position_; }
  void fail(const error::Error &error) {
    if (!error_) error_ = error;
  }
  // Puts `outer` in front of the failure's record path: a record decoder
  // names itself in a failure that arose while it read.
  void name_failure(const char *outer) {
    if (error_) error_->layer.enclose(outer);
  }

  uint32_t u32() { return static_cast<uint32_t>(varint(false)); }
  uint64_t u64() { return varint(true); }
  uint64_t size() { return varint(true); }
  float f32();
  bool flag();
  std::string text();
  // An optional's tag: true when the value follows.
  bool tag(const char *type_name);
  // An enumeration's discriminant, checked against its largest value.
  uint32_t discriminant(const char *type_name, uint32_t largest);

 private:
  bool need(uint64_t bytes);
  uint64_t varint(bool allow_64);
  uint64_t little_endian(unsigned bytes);

  const uint8_t *data_;
  uint64_t length_;
  uint64_t position_ = 0;
  std::optional<error::Error> error_;
};

// Length of the shortest variable-length encoding of a value (1, 3, 5 or 9).
unsigned shortest_varint_length(uint64_t value);

}  // namespace qorv::model::deserialization

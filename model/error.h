// Failures of the model-file reader.
#pragma once

#include <cstdint>
#include <string>

#include "tensor/failure.h"

namespace qorv::model::error {

struct DecodeFailure {
  enum class Kind : uint8_t { Truncated, InvalidMarker, InvalidUtf8, InvalidFlag, UnexpectedVariant, Other };
  Kind kind = Kind::Other;
  uint64_t missing = 0;             // Truncated: bytes missing
  uint8_t byte = 0;                 // InvalidMarker, InvalidFlag: the byte found
  const char *type_name = nullptr;  // UnexpectedVariant: enumeration or optional type
  uint64_t discriminant = 0;        // UnexpectedVariant: the value found
  const char *message = nullptr;    // Other: a fixed text
};

struct Error {
  enum class Variant : uint8_t {
    Decode,
    BadSignature,
    UnsupportedVersion,
    LengthMismatch,
    HeaderChecksum,
    BodyChecksum,
    Unaligned,
    Io,
    Encode,
  };
  Variant variant = Variant::Decode;
  DecodeFailure decode{};           // Decode
  uint32_t supported_version = 0;   // UnsupportedVersion
  uint32_t found_version = 0;       // UnsupportedVersion
  uint64_t expected_length = 0;     // LengthMismatch
  uint64_t actual_length = 0;       // LengthMismatch
  uint64_t alignment = 0;           // Unaligned
  int os_error = 0;                 // Io: errno
  // The network record the failure arose in, by its path
  // ("erb_decoder.up1.pointwise.weight"); empty outside the network record.
  LayerPath layer;

  static Error of(Variant variant) {
    Error e;
    e.variant = variant;
    return e;
  }
  static Error decoding(const DecodeFailure &failure) {
    Error e;
    e.decode = failure;
    return e;
  }
  static Error truncated(uint64_t missing) {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::Truncated;
    f.missing = missing;
    return decoding(f);
  }
  static Error other(const char *message) {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::Other;
    f.message = message;
    return decoding(f);
  }
  static Error io(int os_error) {
    Error e = of(Variant::Io);
    e.os_error = os_error;
    return e;
  }

  // A one-line description for diagnostics and tests, e.g. "Decode: Truncated(3)".
  std::string describe() const;
  // The description and the record, in the form every part of the library
  // reports a failure in.
  Failure failure() const;
};

}  // namespace qorv::model::error

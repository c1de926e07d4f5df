/*
 * Renders an Error as one line of text and wraps it as the Failure the rest of the library passes
 * around. The variant decides which fields are read, so the others may hold their defaults.
 */
#include "model/error.h"

#include <cstring>

namespace qorv::model::error {

std::string Error::describe() const {
  using K = DecodeFailure::Kind;
  // Neither switch has a default: a value outside its enumeration drops out to "unknown" at the
  // end.
  switch (variant) {
    case Variant::Decode:
      switch (decode.kind) {
        case K::Truncated: return "Decode: Truncated(" + std::to_string(decode.missing) + ")";
        case K::InvalidMarker: return "Decode: InvalidMarker(" + std::to_string(decode.byte) + ")";
        case K::InvalidUtf8: return "Decode: InvalidUtf8";
        case K::InvalidFlag: return "Decode: InvalidFlag(" + std::to_string(decode.byte) + ")";
        case K::UnexpectedVariant:
          return std::string("Decode: UnexpectedVariant(") + decode.type_name + ", " +
                 std::to_string(decode.discriminant) + ")";
        // The message must be set for this kind, since a std::string cannot be built from null;
        // Error::other() fills it in.
        case K::Other: return std::string("Decode: ") + decode.message;
      }
      break;
    case Variant::BadSignature: return "BadSignature";
    case Variant::UnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(supported_version) + ", " + std::to_string(found_version) + ")";
    case Variant::LengthMismatch:
      return "LengthMismatch(" + std::to_string(expected_length) + ", " + std::to_string(actual_length) + ")";
    case Variant::HeaderChecksum: return "HeaderChecksum";
    case Variant::BodyChecksum: return "BodyChecksum";
    case Variant::Unaligned: return "Unaligned(" + std::to_string(alignment) + ")";
    case Variant::Io: return std::string("Io: ") + std::strerror(os_error);
    case Variant::Encode: return "Encode";
  }
  return "unknown";
}

Failure Error::failure() const {
  // Passing the text as an argument keeps a percent sign in it from being read as a format.
  Failure f = Failure::of("%s", describe().c_str());
  f.layer = layer;
  return f;
}

}  // namespace qorv::model::error

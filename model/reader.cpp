/*
 * Turns the bytes of a bounded range into numbers, flags, floats and text. Multi-byte reads first
 * ask need() whether enough bytes remain, then advance the position, and a refused read records
 * its error and leaves the position alone. Integers are varints: one marker byte that is either
 * the value itself or announces a wider little-endian number.
 */
#include "model/reader.h"

#include <bit>
#include <cstring>

#include "text/utf8.h"

namespace qorv::model::deserialization {

static_assert(std::endian::native == std::endian::little, "model data is read in place as little-endian floats");

using error::DecodeFailure;
using error::Error;

// The error carries the shortfall: asking for 4 bytes with 3 left reports 1 missing.
bool Reader::need(uint64_t bytes) {
  if (failed()) return false;
  if (remaining() < bytes) {
    fail(Error::truncated(bytes - remaining()));
    return false;
  }
  return true;
}

// Does no bounds check of its own; callers must have passed need() for these bytes.
uint64_t Reader::little_endian(unsigned bytes) {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{data_[position_ + i]} << (8 * i);
  position_ += bytes;
  return value;
}

// The bytes 251, 0x2C, 0x01 decode to 300. A wider form than necessary is accepted too, so 251, 5,
// 0 is 5. Marker 253 is valid only where 64-bit values are allowed.
uint64_t Reader::varint(bool allow_64) {
  if (!need(1)) return 0;
  const uint8_t marker = data_[position_];
  unsigned width = 0;
  if (marker <= 250) {
    ++position_;
    return marker;
  } else if (marker == 251) {
    width = 2;
  } else if (marker == 252) {
    width = 4;
  } else if (marker == 253 && allow_64) {
    width = 8;
  } else {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::InvalidMarker;
    f.byte = marker;
    fail(Error::decoding(f));
    return 0;
  }
  // Marker and payload are checked together, before the marker is consumed.
  if (!need(1 + uint64_t{width})) return 0;
  ++position_;
  return little_endian(width);
}

float Reader::f32() {
  if (!need(4)) return 0.0f;
  const auto bits = static_cast<uint32_t>(little_endian(4));
  return std::bit_cast<float>(bits);
}

bool Reader::flag() {
  if (!need(1)) return false;
  const uint8_t b = data_[position_];
  if (b > 1) {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::InvalidFlag;
    f.byte = b;
    fail(Error::decoding(f));
    return false;
  }
  ++position_;
  return b == 1;
}

std::string Reader::text() {
  const uint64_t length = size();
  if (!need(length)) return {};
  const char *bytes = reinterpret_cast<const char *>(data_ + position_);
  if (!qorv::text::is_valid_utf8(bytes, length)) {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::InvalidUtf8;
    fail(Error::decoding(f));
    return {};
  }
  position_ += length;
  return std::string(bytes, length);
}

bool Reader::tag(const char *type_name) {
  // One raw byte, not a variable-length number.
  if (!need(1)) return false;
  const uint8_t b = data_[position_];
  if (b > 1) {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::UnexpectedVariant;
    f.type_name = type_name;
    f.discriminant = b;
    fail(Error::decoding(f));
    return false;
  }
  ++position_;
  return b == 1;
}

uint32_t Reader::discriminant(const char *type_name, uint32_t largest) {
  const uint32_t value = u32();
  if (!failed() && value > largest) {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::UnexpectedVariant;
    f.type_name = type_name;
    f.discriminant = value;
    fail(Error::decoding(f));
    return 0;
  }
  return value;
}

// The limits mirror the markers in varint(): 250 fits in the marker, 251 needs 3 bytes with its
// 2-byte payload.
unsigned shortest_varint_length(uint64_t value) {
  if (value <= 250) return 1;
  if (value <= 0xFFFF) return 3;
  if (value <= 0xFFFFFFFF) return 5;
  return 9;
}

}  // namespace qorv::model::deserialization

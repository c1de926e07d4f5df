/*
 * Decodes a whole model file from memory. The file is a two-byte header length, a header, and a
 * body made of a four-byte definition length, the definition section, padding and tensor data.
 * Framing, signature, version and both checksums are checked before the definition is decoded, and
 * the first problem found is returned as an Error. The definition is then read through a Reader
 * while a DecodeContextScope tells the tensor decoder where the tensor data lies. Lengths are
 * compared by subtracting from what is known to be present, so a huge stored length cannot wrap
 * around.
 */
#include "model/model_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "model/decode_context.h"
#include "model/reader.h"
#include "model/records.h"
#include "tensor/network/half_weights.h"

namespace qorv::model::deserialization {

using error::Error;
using Variant = error::Error::Variant;

namespace {

uint32_t crc32_of(const uint8_t *data, uint64_t length) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, length));
}

// Fuzzing builds accept any checksum, so that mutated inputs reach the
// decoding of the definition section instead of stopping at the checksums.
bool checksum_differs(uint32_t computed, uint32_t stored) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  (void)computed, (void)stored;
  return false;
#else
  return computed != stored;
#endif
}

// Assembles the value byte by byte, so p needs no alignment, but the caller must have checked that
// the bytes exist. The bytes 0x10 0x01 give 0x0110, which is 272.
uint64_t read_le(const uint8_t *p, unsigned bytes) {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

}  // namespace

std::variant<Model, Error> Model::deserialize(std::span<const uint8_t> bytes) {
  const uint8_t *p = bytes.data();
  const uint64_t length = bytes.size();

  // Padding is later computed from file offsets, so those offsets match memory alignment only if
  // the buffer itself starts on a 64-byte boundary. An empty span with a null pointer passes here
  // and is refused by the length check that follows.
  if (reinterpret_cast<uintptr_t>(p) % kAlignment != 0) {
    Error e = Error::of(Variant::Unaligned);
    e.alignment = kAlignment;
    return e;
  }
  if (length < 2) return Error::truncated(2 - length);
  const uint64_t header_length = read_le(p, 2);
  if (header_length > length - 2) return Error::truncated(header_length - (length - 2));
  if (header_length < 5) return Error::truncated(5 - header_length);

  // Header fields, read only from the header's own bytes.
  Reader header_reader(p + 7, header_length - 5);
  ModelHeader header;
  std::copy_n(p + 2, 5, header.signature.begin());
  header.version = header_reader.u32();
  std::string id = header_reader.text();
  header.body_length = header_reader.u64();
  header.body_checksum = header_reader.u32();
  header.header_checksum = header_reader.u32();
  if (header_reader.failed()) return header_reader.error();

  // The signature is compared only once the header has decoded.
  if (header.signature != kSignature) return Error::of(Variant::BadSignature);
  if (header.version != kFormatVersion) {
    Error e = Error::of(Variant::UnsupportedVersion);
    e.supported_version = kFormatVersion;
    e.found_version = header.version;
    return e;
  }
  // The header checksum covers the signature and the fields before the
  // checksum field, whose start is found assuming its shortest encoding.
  const uint64_t covered_end =
      2 + header_length - header_reader.remaining() - shortest_varint_length(header.header_checksum);
  // With a header length of 40, nothing left over and a checksum of 300000, which takes 5 bytes,
  // covered_end is 2 + 40 - 0 - 5 = 37, so 35 bytes from offset 2 are summed.
  if (checksum_differs(crc32_of(p + 2, covered_end - 2), header.header_checksum)) return Error::of(Variant::HeaderChecksum);

  const uint64_t body_start = 2 + header_length;
  const uint64_t actual_body = length - body_start;
  if (header.body_length != actual_body) {
    Error e = Error::of(Variant::LengthMismatch);
    // Saturates instead of wrapping, so an absurd stored length is still reported as a large one.
    e.expected_length = header.body_length > UINT64_MAX - body_start ? UINT64_MAX : body_start + header.body_length;
    e.actual_length = length;
    return e;
  }
  if (header.body_length < 4) return Error::truncated(4 - header.body_length);
  const uint64_t definition_length = read_le(p + body_start, 4);
  if (definition_length > header.body_length - 4) {
    return Error::truncated(definition_length - (header.body_length - 4));
  }
  if (checksum_differs(crc32_of(p + body_start, header.body_length), header.body_checksum)) return Error::of(Variant::BodyChecksum);

  const uint64_t definition_start = body_start + 4;
  const uint64_t definition_end = definition_start + definition_length;
  // A definition ending at offset 130 needs 64 - 2 = 62 bytes to reach 192. The outer modulo turns
  // 64 into 0 when the end is already aligned, as at 128.
  const uint64_t padding = (kAlignment - definition_end % kAlignment) % kAlignment;
  const uint64_t following = length - definition_end;
  if (following < padding) return Error::truncated(padding - following);

  Model model;
  Reader r(p + definition_start, definition_length);
  {
    // Must be alive while tensors are decoded, since their offsets count from the first byte after
    // the padding.
    DecodeContextScope context(DataRegion{p + definition_end + padding, following - padding});
    model.state_arena_size = r.size();
    model.stack_arena_size = r.size();
    model.heap_arena_size = r.size();
    model.sample_rate = r.u32();
    model.num_bins = r.u32();
    model.spec_shift = r.u32();
    model.network = static_cast<ModelNetwork>(r.discriminant("ModelNetwork", 2));
    if (!r.failed() && model.network != ModelNetwork::None) {
      DfnModel dfn = decode_dfn_model(r);
      if (!r.failed()) {
        // Done while the record is still a mutable local; afterwards it is reachable only as
        // const.
        tensor::attach_half_weights(dfn);
        model.dfn = std::make_unique<const DfnModel>(std::move(dfn));
      }
    }
    // The mix ratios are present only while bytes of the section remain.
    if (!r.failed() && r.consumed() < definition_length && r.tag("Option<f32>")) model.fixed_mix_ratio = r.f32();
    // A zero tag uses one byte and sets nothing, so this ratio can be present without the fixed
    // one.
    if (!r.failed() && r.consumed() < definition_length && r.tag("Option<f32>")) model.smooth_mix_ratio = r.f32();
  }
  // Tested before the trailing-byte check, because a failed reader stops early and would otherwise
  // be reported as having bytes left over.
  if (r.failed()) return r.error();
  if (r.consumed() != definition_length) return Error::other("Trailing bytes in model definition section");

  model.id = std::move(id);
  model.header = header;
  model.bytes = bytes;
  return model;
}

}  // namespace qorv::model::deserialization

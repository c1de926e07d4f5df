// Byte-level construction of model files for reader tests, so that each test
// can place exactly the malformation it is about.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorv::testing {

class Bytes {
 public:
  std::vector<uint8_t> data;

  Bytes &u8(uint8_t v) {
    data.push_back(v);
    return *this;
  }
  Bytes &le(uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Shortest variable-length form.
  Bytes &varint(uint64_t v) {
    if (v <= 250) return u8(static_cast<uint8_t>(v));
    if (v <= 0xFFFF) return u8(251).le(v, 2);
    if (v <= 0xFFFFFFFF) return u8(252).le(v, 4);
    return u8(253).le(v, 8);
  }
  Bytes &f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return le(bits, 4);
  }
  Bytes &text(const std::string &s) {
    varint(s.size());
    data.insert(data.end(), s.begin(), s.end());
    return *this;
  }
  Bytes &append(const Bytes &other) {
    data.insert(data.end(), other.data.begin(), other.data.end());
    return *this;
  }
  // A tensor record: offsets into the data region, rank, right-aligned shape
  // and strides of four entries each.
  Bytes &tensor(uint64_t start, uint64_t end, uint64_t ndim, std::array<uint64_t, 4> shape,
                std::array<uint64_t, 4> strides) {
    varint(start).varint(end).varint(ndim);
    for (uint64_t v : shape) varint(v);
    for (uint64_t v : strides) varint(v);
    return *this;
  }
  size_t size() const { return data.size(); }
};

inline uint32_t crc(const uint8_t *p, size_t n) { return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n))); }

struct FileSpec {
  std::string id = "test-model";
  uint32_t version = 1;
  std::array<uint8_t, 5> signature = {0x3D, 0x8B, 0x52, 0xE7, 0x19};
  Bytes definition;
  std::vector<uint8_t> data_region;
  std::vector<uint8_t> header_tail;  // bytes placed after the header checksum
  size_t drop_padding = 0;           // padding bytes left out (for a file without data region)
};

// A complete file: header with both checksums, D, definition, padding, data.
inline std::vector<uint8_t> build_file(const FileSpec &spec) {
  const uint64_t definition_end_without_header = 4 + spec.definition.size();
  // The header's own length depends on the body length's encoding, so the
  // header is laid out until it settles.
  Bytes header;
  uint64_t body_length = 0;
  for (int round = 0; round < 4; ++round) {
    Bytes fields;
    fields.varint(spec.version).text(spec.id);
    const uint64_t h_guess = header.size() == 0 ? 5 + fields.size() + 1 + 1 : header.size();
    const uint64_t unpadded = 2 + h_guess + definition_end_without_header;
    const uint64_t padding = (64 - unpadded % 64) % 64 - spec.drop_padding;
    body_length = definition_end_without_header + padding + spec.data_region.size();
    Bytes body;
    body.le(spec.definition.size(), 4).append(spec.definition);
    body.data.resize(body.size() + padding, 0);
    body.data.insert(body.data.end(), spec.data_region.begin(), spec.data_region.end());
    fields.varint(body_length).varint(crc(body.data.data(), body.size()));
    Bytes covered;
    covered.data.assign(spec.signature.begin(), spec.signature.end());
    covered.append(fields);
    Bytes next;
    next.append(covered).varint(crc(covered.data.data(), covered.size()));
    next.data.insert(next.data.end(), spec.header_tail.begin(), spec.header_tail.end());
    const bool settled = next.size() == header.size();
    header = next;
    if (settled) {
      Bytes file;
      file.le(header.size(), 2).append(header).append(body);
      return file.data;
    }
  }
  std::abort();  // the header length always settles within a few rounds
}

// A buffer at a chosen distance from a 64-byte boundary.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(const std::vector<uint8_t> &bytes, size_t misalign = 0)
      : storage_(static_cast<uint8_t *>(std::aligned_alloc(64, ((bytes.size() + misalign) / 64 + 1) * 64))),
        size_(bytes.size()),
        misalign_(misalign) {
    if (!bytes.empty()) std::memcpy(storage_.get() + misalign_, bytes.data(), bytes.size());
  }
  const uint8_t *data() const { return storage_.get() + misalign_; }
  uint8_t *mutable_data() { return storage_.get() + misalign_; }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t *p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> storage_;
  size_t size_;
  size_t misalign_;
};

// Definition section of a model without a network.
inline Bytes none_definition(std::optional<float> fixed = std::nullopt, std::optional<float> smooth = std::nullopt,
                             bool explicit_tags = false) {
  Bytes d;
  d.varint(1000).varint(70000).varint(5000000).varint(48000).varint(481).varint(2);
  d.varint(0);  // ModelNetwork::None
  if (fixed || smooth || explicit_tags) {
    if (fixed) {
      d.u8(1).f32(*fixed);
    } else {
      d.u8(0);
    }
  }
  if (smooth || explicit_tags) {
    if (smooth) {
      d.u8(1).f32(*smooth);
    } else {
      d.u8(0);
    }
  }
  return d;
}

// Knobs for malformed DfnModel records.
struct DfnOptions {
  uint8_t separable = 0;
  uint32_t upsample = 0;
  uint32_t erb_activation = 1;
  uint32_t df_activation = 2;
  uint8_t grouped_linear_tag = 1;  // tag of the first entry of the encoder's embedding
  // The filterbank tensor record (the first tensor of the record).
  uint64_t fb_start = 0, fb_end = 64, fb_ndim = 2;
  std::array<uint64_t, 4> fb_shape = {1, 1, 4, 4};
  std::array<uint64_t, 4> fb_strides = {16, 16, 4, 1};
};

// Every parameter tensor other than the filterbank points at bytes [64, 80)
// of the data region; decoding does not relate shapes to the settings.
inline Bytes small_tensor() {
  Bytes b;
  b.tensor(64, 80, 1, {1, 1, 1, 4}, {4, 4, 4, 1});
  return b;
}

inline Bytes conv(bool bias) {
  Bytes b;
  b.append(small_tensor());
  if (bias) {
    b.u8(1).append(small_tensor());
  } else {
    b.u8(0);
  }
  return b;
}

inline Bytes batch_norm() {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.append(small_tensor());
  return b;
}

inline Bytes conv_norm_act(bool pointwise, bool norm) {
  Bytes b;
  b.append(conv(true));
  if (pointwise) {
    b.u8(1).append(conv(false));
  } else {
    b.u8(0);
  }
  if (norm) {
    b.u8(1).append(batch_norm());
  } else {
    b.u8(0);
  }
  return b;
}

inline Bytes conv_norm_act_pixel_shuffle() {
  Bytes b;
  b.append(conv(false)).u8(0).append(batch_norm());
  return b;
}

inline Bytes grouped_linear(int present, uint8_t first_tag = 1) {
  Bytes b;
  b.varint(static_cast<uint64_t>(present));
  for (int i = 0; i < 8; ++i) {
    const uint8_t tag = i == 0 ? first_tag : (i < present ? 1 : 0);
    b.u8(tag);
    if (tag == 1) b.append(small_tensor()).u8(1).append(small_tensor());
  }
  return b;
}

inline Bytes squeezed_gru(int layers, bool linear_out) {
  Bytes b;
  b.append(grouped_linear(1)).varint(static_cast<uint64_t>(layers));
  for (int i = 0; i < 2; ++i) {
    if (i < layers) {
      b.u8(1).append(small_tensor()).append(small_tensor()).u8(1).append(small_tensor()).u8(1).append(small_tensor());
    } else {
      b.u8(0);
    }
  }
  if (linear_out) {
    b.u8(1).append(grouped_linear(1));
  } else {
    b.u8(0);
  }
  return b;
}

// A complete DfnModel record (discriminant `network` first).
inline Bytes dfn_definition(const DfnOptions &o = {}, uint32_t network = 2) {
  Bytes d;
  d.varint(4096).varint(65536).varint(1 << 20).varint(48000).varint(481).varint(2);
  d.varint(network);
  d.varint(960).varint(480).varint(32).varint(96).varint(5).varint(2).varint(2);  // fft..conv_lookahead
  d.varint(3).varint(3).varint(1).varint(3);                                      // input_kernel, conv_kernel
  d.varint(64).u8(o.separable).varint(o.upsample);
  d.varint(256).varint(1).varint(2).varint(2).varint(8);  // gru size, layer counts, linear_groups
  d.varint(o.erb_activation).varint(o.df_activation);
  d.tensor(o.fb_start, o.fb_end, o.fb_ndim, o.fb_shape, o.fb_strides);
  // Encoder: six convolutions, the embedding, the recurrent block.
  for (int i = 0; i < 6; ++i) d.append(conv_norm_act(i % 2 == 1, true));
  d.append(grouped_linear(8, o.grouped_linear_tag));
  d.append(squeezed_gru(1, false));
  // ERB decoder.
  d.append(squeezed_gru(2, true));
  d.append(conv_norm_act(false, true)).append(conv_norm_act(false, true)).append(conv_norm_act(false, true));
  d.append(conv_norm_act_pixel_shuffle());
  d.append(conv_norm_act(false, true));
  d.append(conv_norm_act_pixel_shuffle());
  d.append(conv_norm_act(false, false)).append(conv_norm_act(false, false));
  // Deep-filter decoder.
  d.append(squeezed_gru(2, false)).append(conv_norm_act(false, true)).append(grouped_linear(8));
  d.tensor(0, 64, 2, {1, 1, 4, 4}, {16, 16, 1, 4});  // inverse filterbank: a transposed view
  return d;
}

inline std::vector<uint8_t> data_region(size_t floats) {
  std::vector<uint8_t> bytes(floats * 4);
  for (size_t i = 0; i < floats; ++i) {
    const float v = static_cast<float>(i) * 0.5f;
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  return bytes;
}

}  // namespace qorv::testing

/*
 * Decodes the network's parameter records in the order their fields are stored. Larger records are
 * built from smaller ones down to decode_tensor, which turns a pair of offsets into a tensor that
 * points into the data region installed for the current thread. Nothing returns early between
 * fields: the reader's first failure sticks, later reads yield zeros, and the caller checks
 * failed() at the end. On the way out, the within helpers add record names to that failure, so it
 * carries the path to the field that caused it.
 */
#include "model/records.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "model/decode_context.h"

namespace qorv::model::deserialization {

namespace {
// Per thread, so that files can be decoded on several threads at once, each with its own region.
// The separate flag distinguishes no region from an installed region that is empty.
thread_local DataRegion t_region;
thread_local bool t_installed = false;
}  // namespace

DecodeContextScope::DecodeContextScope(DataRegion region) {
  // Only the container reader installs a region, once per call; a second
  // installation would be a defect of the reader itself.
  if (t_installed) {
    std::fputs("tensor decode context already in use\n", stderr);
    std::abort();
  }
  t_region = region;
  t_installed = true;
}

DecodeContextScope::~DecodeContextScope() {
  // Running in the destructor, this frees the thread for its next decode however the enclosing
  // block is left.
  t_region = DataRegion{};
  t_installed = false;
}

// The pointer refers to this thread's variable and is meaningful only while a DecodeContextScope
// is alive.
const DataRegion *current_data_region() { return t_installed ? &t_region : nullptr; }

// The stored order is start, end, rank, four extents, four strides. Offsets are bytes from the
// start of the data region, so start 64 and end 128 describe 16 floats.
Tensor decode_tensor(Reader &r) {
  const DataRegion *region = current_data_region();
  const uint64_t start = r.u64();
  const uint64_t end = r.u64();
  if (r.failed()) return {};
  // The order test comes first so that end - start cannot wrap below. With start no larger than
  // end, bounding end bounds both.
  if (region == nullptr || end < start || end > region->length) {
    r.fail(error::Error::other("Tensor offsets outside of data region"));
    return {};
  }
  if ((end - start) % 4 != 0) {
    r.fail(error::Error::other("Tensor byte length is not a multiple of element size"));
    return {};
  }
  // The floats are read in place, so the final address must suit a float, not just the offset.
  if ((reinterpret_cast<uintptr_t>(region->data) + start) % 4 != 0) {
    r.fail(error::Error::other("Tensor data is not properly aligned"));
    return {};
  }
  const uint64_t ndim = r.size();
  tensor::Dims shape{}, strides{};
  // Four extents and four strides are stored whatever the rank, so a tensor of lower rank still
  // takes up all eight numbers.
  for (uint64_t &extent : shape) extent = r.size();
  for (uint64_t &stride : strides) stride = r.size();
  if (r.failed()) return {};
  // A tensor holds at most four dimensions; refusing more here keeps every
  // decoded tensor well formed.
  if (ndim > 4) {
    r.fail(error::Error::other("Tensor rank is above 4"));
    return {};
  }
  const auto *data = reinterpret_cast<const float *>(region->data + start);
  // No weights are copied: the tensor borrows the file's bytes, which must stay in place while it
  // is used.
  return Tensor(tensor::Storage{tensor::StorageKind::Borrowed}, data, (end - start) / 4, ndim, shape, strides);
}

namespace {

// Decodes the record `name` with `decode`; a failure that arises in it
// names it.
template <class Decode>
auto within(Reader &r, const char *name, Decode &&decode) {
  // Remembers whether the failure is older than this record. Without it, records read after the
  // failing one would add their names as well. Inner calls finish first and outer ones put their
  // name in front, giving a path such as encoder, erb_conv1, conv, weight.
  const bool failed_before = r.failed();
  auto value = decode();
  if (!failed_before && r.failed()) r.name_failure(name);
  return value;
}

// The same for a record that is an entry of a fixed-size list ("linears[1]").
template <class Decode>
auto within_entry(Reader &r, const char *list, size_t index, Decode &&decode) {
  const bool failed_before = r.failed();
  auto value = decode();
  if (!failed_before && r.failed()) {
    char name[40];
    // The list name is cut to 24 characters so that the index still fits in the buffer.
    std::snprintf(name, sizeof name, "%.24s[%zu]", list, index);
    r.name_failure(name);
  }
  return value;
}

Tensor tensor(Reader &r, const char *name) {
  return within(r, name, [&] { return decode_tensor(r); });
}

Tensor optional_tensor(Reader &r, const char *name) {
  // An absent tensor becomes a default-constructed Tensor rather than an empty optional, and so
  // does one whose tag could not be read.
  return within(r, name, [&] { return r.tag("Option<Tensor>") ? decode_tensor(r) : Tensor(); });
}

Conv2dParams conv2d(Reader &r) {
  Conv2dParams p;
  p.weight = tensor(r, "weight");
  p.bias = optional_tensor(r, "bias");
  return p;
}

std::optional<Conv2dParams> optional_conv2d(Reader &r) {
  if (!r.tag("Option<Conv2dParams>")) return std::nullopt;
  return conv2d(r);
}

BatchNorm2dParams batch_norm(Reader &r) {
  BatchNorm2dParams p;
  p.weight = tensor(r, "weight");
  p.bias = tensor(r, "bias");
  p.running_mean = tensor(r, "running_mean");
  p.running_var = tensor(r, "running_var");
  return p;
}

Conv2dNormActParams conv_norm_act(Reader &r) {
  Conv2dNormActParams p;
  p.conv = within(r, "conv", [&] { return conv2d(r); });
  p.pointwise = within(r, "pointwise", [&] { return optional_conv2d(r); });
  // The return type is spelled out because the two returns, nullopt and a record, have different
  // types.
  p.norm = within(r, "norm", [&]() -> std::optional<BatchNorm2dParams> {
    if (!r.tag("Option<BatchNorm2dParams>")) return std::nullopt;
    return batch_norm(r);
  });
  return p;
}

Conv2dNormActPixelShuffleParams conv_norm_act_pixel_shuffle(Reader &r) {
  Conv2dNormActPixelShuffleParams p;
  p.conv = within(r, "conv", [&] { return conv2d(r); });
  p.pointwise = within(r, "pointwise", [&] { return optional_conv2d(r); });
  // Here the normalisation is mandatory and has no tag byte, unlike in conv_norm_act. Using the
  // optional form would take the first byte of the weight's offset for a tag.
  p.norm = within(r, "norm", [&] { return batch_norm(r); });
  return p;
}

LinearParams linear(Reader &r) {
  LinearParams p;
  p.weight = tensor(r, "weight");
  p.bias = optional_tensor(r, "bias");
  return p;
}

GroupedLinearParams grouped_linear(Reader &r) {
  GroupedLinearParams p;
  p.group_count = r.size();
  // The loop runs over the fixed slots, not group_count, because the file stores a tag for unused
  // slots too. A large stored count therefore cannot push the index past the array.
  for (size_t g = 0; g < p.linears.size(); ++g) {
    p.linears[g] = within_entry(r, "linears", g, [&]() -> std::optional<LinearParams> {
      if (!r.tag("Option<LinearParams>")) return std::nullopt;
      return linear(r);
    });
  }
  return p;
}

GruLayerParams gru_layer(Reader &r) {
  GruLayerParams p;
  p.weight_ih = tensor(r, "weight_ih");
  p.weight_hh = tensor(r, "weight_hh");
  p.bias_ih = optional_tensor(r, "bias_ih");
  p.bias_hh = optional_tensor(r, "bias_hh");
  return p;
}

SqueezedGruParams squeezed_gru(Reader &r) {
  SqueezedGruParams p;
  p.linear_in = within(r, "linear_in", [&] { return grouped_linear(r); });
  p.layer_count = r.size();
  // As with the linears, the slot count sets the number of reads; layer_count is only stored.
  for (size_t l = 0; l < p.layers.size(); ++l) {
    p.layers[l] = within_entry(r, "layers", l, [&]() -> std::optional<GruLayerParams> {
      if (!r.tag("Option<GruLayerParams>")) return std::nullopt;
      return gru_layer(r);
    });
  }
  p.linear_out = within(r, "linear_out", [&]() -> std::optional<GroupedLinearParams> {
    if (!r.tag("Option<GroupedLinearParams>")) return std::nullopt;
    return grouped_linear(r);
  });
  return p;
}

Pair pair(Reader &r) {
  Pair p;
  p.first = r.size();
  p.second = r.size();
  return p;
}

// Values 0 to 3 are accepted. Anything larger fails the reader and yields 0, so the cast never
// sees a number out of that range.
Activation activation(Reader &r) { return static_cast<Activation>(r.discriminant("Activation", 3)); }

EncoderParams encoder(Reader &r) {
  EncoderParams enc;
  // The statement order is the file's field order. Swapping two lines of the same record type
  // would still decode, but would put weights in the wrong layers.
  enc.erb_in_conv = within(r, "erb_in_conv", [&] { return conv_norm_act(r); });
  enc.erb_conv1 = within(r, "erb_conv1", [&] { return conv_norm_act(r); });
  enc.erb_conv2 = within(r, "erb_conv2", [&] { return conv_norm_act(r); });
  enc.erb_conv3 = within(r, "erb_conv3", [&] { return conv_norm_act(r); });
  enc.spec_in_conv = within(r, "spec_in_conv", [&] { return conv_norm_act(r); });
  enc.spec_conv1 = within(r, "spec_conv1", [&] { return conv_norm_act(r); });
  enc.spec_embed = within(r, "spec_embed", [&] { return grouped_linear(r); });
  enc.enc_gru = within(r, "enc_gru", [&] { return squeezed_gru(r); });
  return enc;
}

ErbDecoderParams erb_decoder(Reader &r) {
  ErbDecoderParams erb;
  erb.dec_gru = within(r, "dec_gru", [&] { return squeezed_gru(r); });
  erb.skip3 = within(r, "skip3", [&] { return conv_norm_act(r); });
  // This stage is a plain convolution record, while up2 and up1 use the pixel-shuffle form, whose
  // encoding differs in the normalisation tag.
  erb.up3 = within(r, "up3", [&] { return conv_norm_act(r); });
  erb.skip2 = within(r, "skip2", [&] { return conv_norm_act(r); });
  erb.up2 = within(r, "up2", [&] { return conv_norm_act_pixel_shuffle(r); });
  erb.skip1 = within(r, "skip1", [&] { return conv_norm_act(r); });
  erb.up1 = within(r, "up1", [&] { return conv_norm_act_pixel_shuffle(r); });
  erb.skip0 = within(r, "skip0", [&] { return conv_norm_act(r); });
  erb.mask_out = within(r, "mask_out", [&] { return conv_norm_act(r); });
  return erb;
}

DfDecoderParams df_decoder(Reader &r) {
  DfDecoderParams df;
  df.coef_gru = within(r, "coef_gru", [&] { return squeezed_gru(r); });
  df.coef_skip = within(r, "coef_skip", [&] { return conv_norm_act(r); });
  df.coef_out = within(r, "coef_out", [&] { return grouped_linear(r); });
  return df;
}

}  // namespace

DfnModel decode_dfn_model(Reader &r) {
  DfnModel m;
  m.fft_size = r.size();
  m.hop_size = r.size();
  m.erb_bands = r.size();
  m.df_bins = r.size();
  m.df_frames = r.size();
  m.df_lookahead = r.size();
  m.conv_lookahead = r.size();
  m.input_kernel = pair(r);
  m.conv_kernel = pair(r);
  m.conv_channels = r.size();
  m.separable = r.flag();
  // Only 0 and 1 are valid here.
  m.upsample = static_cast<UpsampleConv>(r.discriminant("UpsampleConv", 1));
  m.gru_hidden_size = r.size();
  m.encoder_gru_layers = r.size();
  m.erb_decoder_gru_layers = r.size();
  m.df_decoder_gru_layers = r.size();
  m.linear_groups = r.size();
  m.erb_output_activation = activation(r);
  m.df_output_activation = activation(r);
  m.erb_filterbank = tensor(r, "erb_filterbank");

  m.encoder = within(r, "encoder", [&] { return encoder(r); });
  m.erb_decoder = within(r, "erb_decoder", [&] { return erb_decoder(r); });
  m.df_decoder = within(r, "df_decoder", [&] { return df_decoder(r); });
  // Stored after the three sub-networks, apart from erb_filterbank, so it has to be read last.
  m.erb_inverse_filterbank = tensor(r, "erb_inverse_filterbank");
  return m;
}

}  // namespace qorv::model::deserialization

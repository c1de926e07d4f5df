/*
 * Turns the byte stream of a model file into the network's parameter records. Small values come
 * straight from the Reader, while a tensor record holds only offsets, which decode_tensor()
 * resolves against the data region that a DecodeContextScope has installed on the same thread. The
 * helpers for layers nest into larger records and end in decode_dfn_model(). They do not stop at a
 * failure: the reader then yields zeros, and the caller checks failed() at the end.
 */
#include "model/records.h"

#include <cstdio>
#include <cstdlib>

#include "model/decode_context.h"

namespace qorv::model::deserialization {

namespace {
// Held per thread, so decodes on different threads can each have their own region installed.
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
  // From here on current_data_region() gives null again, and decode_tensor() refuses any record.
  t_region = DataRegion{};
  t_installed = false;
}

const DataRegion *current_data_region() { return t_installed ? &t_region : nullptr; }

Tensor decode_tensor(Reader &r) {
  const DataRegion *region = current_data_region();
  const uint64_t start = r.u64();
  const uint64_t end = r.u64();
  if (r.failed()) return {};
  // Testing end < start first keeps the unsigned end - start below from wrapping. With a region of
  // 64 bytes, offsets 16 and 48 pass and describe 32 bytes, which is 8 floats.
  if (region == nullptr || end < start || end > region->length) {
    r.fail(error::Error::other("Tensor offsets outside of data region"));
    return {};
  }
  if ((end - start) % 4 != 0) {
    r.fail(error::Error::other("Tensor byte length is not a multiple of element size"));
    return {};
  }
  // The address itself is tested, not just the offset, because the floats are read in place and
  // the region may begin anywhere.
  if ((reinterpret_cast<uintptr_t>(region->data) + start) % 4 != 0) {
    r.fail(error::Error::other("Tensor data is not properly aligned"));
    return {};
  }
  const uint64_t ndim = r.size();
  tensor::Dims shape{}, strides{};
  // All four extents and all four strides are stored whatever the rank, so both loops run in full;
  // stopping at ndim would leave the reader in the middle of the record.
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
  // The tensor points into the region instead of owning its values, so the region's bytes must
  // outlive it. The length is passed in floats, not bytes.
  return Tensor(tensor::Storage{tensor::StorageKind::Borrowed}, data, (end - start) / 4, ndim, shape, strides);
}

namespace {

// An absent tensor becomes a default-constructed one. A failed tag read takes the same path, so
// only failed() tells the two apart.
Tensor optional_tensor(Reader &r) { return r.tag("Option<Tensor>") ? decode_tensor(r) : Tensor(); }

Conv2dParams conv2d(Reader &r) {
  Conv2dParams p;
  p.weight = decode_tensor(r);
  p.bias = optional_tensor(r);
  return p;
}

std::optional<Conv2dParams> optional_conv2d(Reader &r) {
  if (!r.tag("Option<Conv2dParams>")) return std::nullopt;
  return conv2d(r);
}

BatchNorm2dParams batch_norm(Reader &r) {
  BatchNorm2dParams p;
  p.weight = decode_tensor(r);
  p.bias = decode_tensor(r);
  p.running_mean = decode_tensor(r);
  p.running_var = decode_tensor(r);
  return p;
}

Conv2dNormActParams conv_norm_act(Reader &r) {
  Conv2dNormActParams p;
  p.conv = conv2d(r);
  p.pointwise = optional_conv2d(r);
  // The normalisation is optional here and has a tag byte before it, unlike in
  // conv_norm_act_pixel_shuffle().
  if (r.tag("Option<BatchNorm2dParams>")) p.norm = batch_norm(r);
  return p;
}

Conv2dNormActPixelShuffleParams conv_norm_act_pixel_shuffle(Reader &r) {
  Conv2dNormActPixelShuffleParams p;
  p.conv = conv2d(r);
  p.pointwise = optional_conv2d(r);
  p.norm = batch_norm(r);
  return p;
}

LinearParams linear(Reader &r) {
  LinearParams p;
  p.weight = decode_tensor(r);
  p.bias = optional_tensor(r);
  return p;
}

GroupedLinearParams grouped_linear(Reader &r) {
  GroupedLinearParams p;
  p.group_count = r.size();
  // Runs over the slots of the array, not up to group_count: each slot has its own tag in the
  // file, even when it is empty.
  for (auto &entry : p.linears) {
    if (r.tag("Option<LinearParams>")) entry = linear(r);
  }
  return p;
}

GruLayerParams gru_layer(Reader &r) {
  GruLayerParams p;
  p.weight_ih = decode_tensor(r);
  p.weight_hh = decode_tensor(r);
  p.bias_ih = optional_tensor(r);
  p.bias_hh = optional_tensor(r);
  return p;
}

SqueezedGruParams squeezed_gru(Reader &r) {
  SqueezedGruParams p;
  p.linear_in = grouped_linear(r);
  p.layer_count = r.size();
  // As with the grouped linears, a tag is read for each slot, independent of layer_count.
  for (auto &layer : p.layers) {
    if (r.tag("Option<GruLayerParams>")) layer = gru_layer(r);
  }
  if (r.tag("Option<GroupedLinearParams>")) p.linear_out = grouped_linear(r);
  return p;
}

Pair pair(Reader &r) {
  Pair p;
  // Two separate statements fix the order of the reads; as arguments of one call their order would
  // be unspecified.
  p.first = r.size();
  p.second = r.size();
  return p;
}

// The bound keeps the cast within 0 to 3; a larger value fails the reader and yields 0.
Activation activation(Reader &r) { return static_cast<Activation>(r.discriminant("Activation", 3)); }

}  // namespace

// The order of these statements is the file's field order, since nothing in the stream names a
// field. Moving, adding or dropping one shifts the meaning of everything after it.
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
  m.upsample = static_cast<UpsampleConv>(r.discriminant("UpsampleConv", 1));
  m.gru_hidden_size = r.size();
  m.encoder_gru_layers = r.size();
  m.erb_decoder_gru_layers = r.size();
  m.df_decoder_gru_layers = r.size();
  m.linear_groups = r.size();
  m.erb_output_activation = activation(r);
  m.df_output_activation = activation(r);
  m.erb_filterbank = decode_tensor(r);

  EncoderParams &enc = m.encoder;
  enc.erb_in_conv = conv_norm_act(r);
  enc.erb_conv1 = conv_norm_act(r);
  enc.erb_conv2 = conv_norm_act(r);
  enc.erb_conv3 = conv_norm_act(r);
  enc.spec_in_conv = conv_norm_act(r);
  enc.spec_conv1 = conv_norm_act(r);
  enc.spec_embed = grouped_linear(r);
  enc.enc_gru = squeezed_gru(r);

  ErbDecoderParams &erb = m.erb_decoder;
  erb.dec_gru = squeezed_gru(r);
  erb.skip3 = conv_norm_act(r);
  erb.up3 = conv_norm_act(r);
  erb.skip2 = conv_norm_act(r);
  // up2 and up1 use the pixel shuffle record, whose normalisation has no tag, while up3 above is a
  // plain one. Reading one kind as the other would put the reader a byte off.
  erb.up2 = conv_norm_act_pixel_shuffle(r);
  erb.skip1 = conv_norm_act(r);
  erb.up1 = conv_norm_act_pixel_shuffle(r);
  erb.skip0 = conv_norm_act(r);
  erb.mask_out = conv_norm_act(r);

  DfDecoderParams &df = m.df_decoder;
  df.coef_gru = squeezed_gru(r);
  df.coef_skip = conv_norm_act(r);
  df.coef_out = grouped_linear(r);

  m.erb_inverse_filterbank = decode_tensor(r);
  return m;
}

}  // namespace qorv::model::deserialization

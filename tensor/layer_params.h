// The parameter records the network's layers are built from: the settings
// and tensors of each layer as a model file holds them. Every tensor borrows
// the file's data region; optional tensors are absent tensors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "tensor/tensor.h"

namespace qorv::tensor {

enum class Activation : uint8_t { ReLU = 0, Sigmoid = 1, Tanh = 2, Linear = 3 };
enum class UpsampleConv : uint8_t { PixelShuffle = 0, Transposed = 1 };

struct Conv2dParams {
  Tensor weight;
  Tensor bias;  // may be absent
};

struct BatchNorm2dParams {
  Tensor weight;  // scale
  Tensor bias;    // shift
  Tensor running_mean;
  Tensor running_var;
};

struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
};

struct Conv2dNormActPixelShuffleParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  BatchNorm2dParams norm;
};

struct LinearParams {
  Tensor weight;
  Tensor bias;  // may be absent
  // The weight's values in half precision, when every one is exactly a
  // half-precision number (half_weights.h); owned by the DfnModel.
  const uint16_t *half_weight = nullptr;
};

struct GroupedLinearParams {
  static constexpr std::size_t kMaxGroups = 8;
  uint64_t group_count = 0;  // kept; the network uses linear_groups
  std::array<std::optional<LinearParams>, kMaxGroups> linears;
};

struct GruLayerParams {
  Tensor weight_ih;
  Tensor weight_hh;
  Tensor bias_ih;  // may be absent
  Tensor bias_hh;  // may be absent
  const uint16_t *half_weight_ih = nullptr, *half_weight_hh = nullptr;  // as in LinearParams
};

struct SqueezedGruParams {
  static constexpr std::size_t kMaxLayers = 2;
  GroupedLinearParams linear_in;
  uint64_t layer_count = 0;  // kept; the network uses the settings' layer counts
  std::array<std::optional<GruLayerParams>, kMaxLayers> layers;
  std::optional<GroupedLinearParams> linear_out;
};

struct EncoderParams {
  Conv2dNormActParams erb_in_conv, erb_conv1, erb_conv2, erb_conv3;
  Conv2dNormActParams spec_in_conv, spec_conv1;
  GroupedLinearParams spec_embed;
  SqueezedGruParams enc_gru;
};

struct ErbDecoderParams {
  SqueezedGruParams dec_gru;
  Conv2dNormActParams skip3, up3, skip2;
  Conv2dNormActPixelShuffleParams up2;
  Conv2dNormActParams skip1;
  Conv2dNormActPixelShuffleParams up1;
  Conv2dNormActParams skip0, mask_out;
};

struct DfDecoderParams {
  SqueezedGruParams coef_gru;
  Conv2dNormActParams coef_skip;
  GroupedLinearParams coef_out;
};

struct Pair {
  uint64_t first = 0;
  uint64_t second = 0;
};

struct DfnModel {
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
  uint64_t erb_bands = 0;
  uint64_t df_bins = 0;
  uint64_t df_frames = 0;
  uint64_t df_lookahead = 0;
  uint64_t conv_lookahead = 0;
  Pair input_kernel;
  Pair conv_kernel;
  uint64_t conv_channels = 0;
  bool separable = false;
  UpsampleConv upsample = UpsampleConv::PixelShuffle;
  uint64_t gru_hidden_size = 0;
  uint64_t encoder_gru_layers = 0;
  uint64_t erb_decoder_gru_layers = 0;
  uint64_t df_decoder_gru_layers = 0;
  uint64_t linear_groups = 0;
  Activation erb_output_activation = Activation::Sigmoid;
  Activation df_output_activation = Activation::Tanh;
  Tensor erb_filterbank;
  EncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  Tensor erb_inverse_filterbank;
  // Storage of the parameters' half-precision copies.
  std::unique_ptr<uint16_t[]> half_weights;
};

}  // namespace qorv::tensor

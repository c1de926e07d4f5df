// The network's composite layers.
#pragma once

#include <array>
#include <cstdint>

#include "tensor/layer_params.h"
#include "tensor/layers.h"
#include "tensor/ops/ops.h"

namespace qorv::tensor {


// The printed name of an activation.
const char *activation_name(Activation activation);
// Applies an activation in place (Linear leaves the tensor unchanged).
void apply_activation(Activation activation, const TensorMut &tensor);

struct Conv2dNormActConfig {
  uint64_t kernel_t = 1, kernel_f = 1;
  uint64_t in_channels = 1, out_channels = 1;
  uint64_t lookahead = 0;
  uint64_t fstride = 1;
  uint64_t dilation = 1;
  Activation activation = Activation::ReLU;
  bool fpad = true;
  bool time_pad = false;
  bool separable = false;
};

class Conv2dNormAct {
 public:
  Conv2dNormAct() = default;
  Conv2dNormAct(const Conv2dNormActConfig &config, const Conv2dNormActParams &params);
  // [N, C, T, F] in; a heap block out. The input is not consumed.
  TensorMut forward(const Tensor &input, ArenaSet &arenas) const;

  const Conv2d &conv() const { return conv_; }
  const Conv2d &pointwise() const { return pointwise_; }
  bool has_norm() const { return norm_.present(); }
  const Padding &time_padding() const { return padding_; }
  bool pads_time() const { return time_pad_; }

 private:
  bool time_pad_ = false;
  Padding padding_{};
  Conv2d conv_;
  Conv2d pointwise_;
  BatchNorm2d norm_;
  Activation activation_ = Activation::Linear;
};

class Conv2dNormActPixelShuffle {
 public:
  Conv2dNormActPixelShuffle() = default;
  // Separable configuration: depthwise kernel_t × kernel_f, pointwise C -> 2C,
  // batch norm over 2C, factor 2 along frequency.
  Conv2dNormActPixelShuffle(uint64_t kernel_t, uint64_t kernel_f, uint64_t channels,
                            const Conv2dNormActPixelShuffleParams &params);
  // [N, C, T, F] in; a heap block [N, C, T, 2F] out. The input is not consumed.
  TensorMut forward(const Tensor &input, ArenaSet &arenas) const;

 private:
  Padding padding_{};
  BatchNorm2d norm_;
  Conv2d pointwise_;
  uint64_t factor_ = 2;
  uint64_t channels_ = 0;
  Conv2d conv_;
};

class GroupedLinear {
 public:
  static constexpr uint64_t kMaxGroups = 8;
  GroupedLinear() = default;
  GroupedLinear(uint64_t input_size, uint64_t output_size, uint64_t groups, const GroupedLinearParams &params);
  // Rank 2 or 3 input, consumed; a heap block [..., output_size].
  TensorMut forward(Tensor input, ArenaSet &arenas) const;

 private:
  std::array<Linear, kMaxGroups> linears_{};
  uint64_t groups_ = 0;
  uint64_t in_per_group_ = 0;
};

struct SqueezedGruConfig {
  bool has_output = false;
  uint64_t output_size = 0;
  uint64_t num_layers = 1;
  uint64_t groups = 1;
  bool batch_first = true;
  bool linear_act = true;
  uint64_t input_size = 0;
  uint64_t hidden_size = 0;
};

class SqueezedGru {
 public:
  static constexpr uint64_t kMaxLayers = 2;
  SqueezedGru() = default;
  SqueezedGru(const SqueezedGruConfig &config, const SqueezedGruParams &params);
  // Consumes the input; updates the hidden state, created on the first call.
  TensorMut forward(Tensor input, ArenaSet &arenas);
  // Zeroes the hidden state if it exists.
  void reset_state();
  bool has_state() const { return state_.is_present(); }

 private:
  bool has_output_ = false;
  GroupedLinear output_;
  TensorMut state_;
  uint64_t num_layers_ = 0;
  uint64_t hidden_size_ = 0;
  std::array<GruLayer, kMaxLayers> layers_{};
  bool batch_first_ = true;
  GroupedLinear input_;
  bool linear_act_ = true;
};

}  // namespace qorv::tensor

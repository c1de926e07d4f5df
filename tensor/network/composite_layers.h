// The network's composite layers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tensor/arena/allocation.h"
#include "tensor/layer_params.h"
#include "tensor/layers.h"

namespace qorv::tensor {

// The printed name of an activation.
const char *activation_name(Activation activation);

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

// Blocks pass one time row at a time between them in channel-last order:
// value c of position x in row t sits at (t · width + x) · channels + c. The
// network's projections read frequency-major, channel-fastest rows, and the
// sub-pixel shuffle of the up-sampling blocks is this same order, so neither
// needs a permute; per-position channel vectors also make the depthwise
// stages plain vector arithmetic.
//
// The first convolution's geometry for one output row, over rows already
// padded along frequency.
struct FrameShape {
  uint64_t in_channels, out_channels, groups, kernel_h, kernel_w, stride_w, dilation_w, pad_top, w_out;
};

// A convolution block's arithmetic for one output row: the first
// convolution (depthwise, grouped or dense), an optional pointwise one, the
// batch norm and the activation, with the result optionally added to another
// row, in one pass per stage. A pointwise stage after a first convolution of
// few inputs is composed with it into one dense convolution, which costs fewer
// products than the two.
class FrameConv {
 public:
  FrameConv() = default;
  // `pad_w` zero positions on each side of a row, `pad_top` and
  // `pad_bottom` zero rows around the input rows, which leaves
  // kernel_h − pad_top − pad_bottom rows for one output row; `pointwise` and
  // `norm` may be absent.
  FrameConv(const Conv2d &main, uint64_t pad_w, uint64_t pad_top, uint64_t pad_bottom, const Conv2d &pointwise,
            const BatchNorm2d &norm, Activation activation);
  uint64_t out_width(uint64_t width) const;
  uint64_t out_channels() const { return out_channels_; }
  // `rows` rows of `width` positions in; out_width(width) × out_channels()
  // values out, plus `add` (same size) when it is not null. Temporaries come
  // from the stack arena.
  void forward(const float *in, uint64_t rows, uint64_t width, float *out, const float *add, ArenaSet &arenas) const;

 private:
  FrameShape shape(uint64_t w_out) const;

  uint64_t in_channels_ = 0, mid_channels_ = 0, out_channels_ = 0, groups_ = 1;
  uint64_t kernel_h_ = 1, kernel_w_ = 1, stride_w_ = 1, dilation_w_ = 1, pad_w_ = 0, pad_top_ = 0, input_rows_ = 1;
  std::vector<float> weight_;     // depthwise [tap][channel]; else [group][tap][input][output, padded]
  std::vector<float> bias_;       // of the first convolution (may be empty)
  std::vector<float> pointwise_;  // [mid channel][out channel] (may be empty)
  std::vector<float> pointwise_bias_;
  std::vector<float> scale_, shift_;  // the batch norm (may be empty)
  Activation activation_ = Activation::Linear;
};

class Conv2dNormAct {
 public:
  Conv2dNormAct() = default;
  Conv2dNormAct(const Conv2dNormActConfig &config, const Conv2dNormActParams &params);
  const FrameConv &frame() const { return frame_; }

 private:
  FrameConv frame_;
};

class Conv2dNormActPixelShuffle {
 public:
  Conv2dNormActPixelShuffle() = default;
  // Separable configuration: depthwise kernel_t × kernel_f, pointwise C -> 2C,
  // batch norm over 2C, factor 2 along frequency. In channel-last order the
  // pointwise output [F][2C] already is the shuffled [2F][C].
  Conv2dNormActPixelShuffle(uint64_t kernel_t, uint64_t kernel_f, uint64_t channels,
                            const Conv2dNormActPixelShuffleParams &params);
  const FrameConv &frame() const { return frame_; }

 private:
  FrameConv frame_;
};

class GroupedLinear {
 public:
  static constexpr uint64_t kMaxGroups = 8;
  GroupedLinear() = default;
  GroupedLinear(uint64_t input_size, uint64_t output_size, uint64_t groups, const GroupedLinearParams &params);
  // One row: y[0..output_size) from x[0..input_size).
  void forward_row(const float *x, float *y) const;
  uint64_t output_size() const { return groups_ * out_per_group_; }

 private:
  std::array<Linear, kMaxGroups> linears_{};
  uint64_t groups_ = 0;
  uint64_t in_per_group_ = 0, out_per_group_ = 0;
};

struct SqueezedGruConfig {
  bool has_output = false;
  uint64_t output_size = 0;
  uint64_t num_layers = 1;
  uint64_t groups = 1;
  bool linear_act = true;
  uint64_t input_size = 0;
  uint64_t hidden_size = 0;
};

class SqueezedGru {
 public:
  static constexpr uint64_t kMaxLayers = 2;
  SqueezedGru() = default;
  SqueezedGru(const SqueezedGruConfig &config, const SqueezedGruParams &params);
  // One frame: input_size values in, output_size (or hidden_size) out;
  // updates the hidden state, created in the state arena on the first call.
  void forward(const float *input, float *output, ArenaSet &arenas);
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
  GroupedLinear input_;
  bool linear_act_ = true;
};

}  // namespace qorv::tensor

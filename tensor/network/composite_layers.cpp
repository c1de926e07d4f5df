#include "tensor/network/composite_layers.h"

#include <cinttypes>
#include <cstring>
#include <numeric>

#include "tensor/error.h"

namespace qorv::tensor {

const char *activation_name(Activation activation) {
  switch (activation) {
    case Activation::ReLU: return "ReLU";
    case Activation::Sigmoid: return "Sigmoid";
    case Activation::Tanh: return "Tanh";
    case Activation::Linear: return "Linear";
  }
  return "unknown";
}

void apply_activation(Activation activation, const TensorMut &tensor) {
  switch (activation) {
    case Activation::ReLU: relu(tensor); break;
    case Activation::Sigmoid: sigmoid(tensor); break;
    case Activation::Tanh: tanh(tensor); break;
    case Activation::Linear: break;
  }
}

// ---- Conv2dNormAct ----

Conv2dNormAct::Conv2dNormAct(const Conv2dNormActConfig &config, const Conv2dNormActParams &params)
    : activation_(config.activation) {
  const uint64_t groups = config.separable ? std::gcd(config.in_channels, config.out_channels) : 1;
  const bool one_by_one = config.kernel_t == 1 && config.kernel_f == 1;
  if (groups != 1 && !one_by_one) {
    if (!params.pointwise.has_value()) {
      QORV_FATAL("Conv2dNormAct is configured with a separable layer but no weights were provided");
    }
    Conv2dConfig pw;
    pw.in_channels = pw.out_channels = config.out_channels;
    pointwise_ = Conv2d(pw, *params.pointwise);
  }
  Conv2dConfig main;
  main.in_channels = config.in_channels;
  main.out_channels = config.out_channels;
  main.groups = groups;
  main.kernel_h = config.kernel_t;
  main.kernel_w = config.kernel_f;
  main.stride_w = config.fstride;
  main.dilation_w = config.dilation;
  main.pad_w = config.fpad ? config.kernel_f / 2 + config.dilation - 1 : 0;
  conv_ = Conv2d(main, params.conv);
  if (config.time_pad) {
    if (config.lookahead + 1 > config.kernel_t) {
      QORV_FATAL("Conv2dNormAct: look-ahead %" PRIu64 " needs a time kernel longer than %" PRIu64, config.lookahead,
                 config.kernel_t);
    }
    padding_ = Padding{0, 0, config.kernel_t - 1 - config.lookahead, config.lookahead};
    time_pad_ = padding_.top != 0 || padding_.bottom != 0;
  }
  if (params.norm.has_value()) {
    norm_ = BatchNorm2d(config.out_channels, *params.norm);
    Conv2d &last = pointwise_.present() ? pointwise_ : conv_;
    if (last.bias().is_present()) {
      norm_.fold_bias(last.bias());
      last.drop_bias();
    }
  }
}

TensorMut Conv2dNormAct::forward(const Tensor &input, ArenaSet &arenas) const {
  TensorMut y;
  if (time_pad_) {
    TensorMut padded = pad_copy(input, padding_, arenas);
    y = conv_.forward(padded.view(), arenas);
  } else {
    y = conv_.forward(input, arenas);
  }
  if (pointwise_.present()) y = pointwise_.forward(y.view(), arenas);
  if (norm_.present() && y.is_standard_layout() && y.len() >= y.element_count()) {
    const bool fused_relu = activation_ == Activation::ReLU;
    norm_.forward_in_place(y, fused_relu);
    if (!fused_relu) apply_activation(activation_, y);
    return y;
  }
  if (norm_.present()) y = norm_.forward(std::move(y), arenas);
  apply_activation(activation_, y);
  return y;
}

// ---- Conv2dNormActPixelShuffle ----

Conv2dNormActPixelShuffle::Conv2dNormActPixelShuffle(uint64_t kernel_t, uint64_t kernel_f, uint64_t channels,
                                                     const Conv2dNormActPixelShuffleParams &params)
    : padding_{kernel_f / 2, kernel_f / 2, kernel_t - 1, 0}, channels_(channels) {
  Conv2dConfig main;
  main.in_channels = main.out_channels = channels;
  main.groups = channels;  // depthwise; dense when there is one channel
  main.kernel_h = kernel_t;
  main.kernel_w = kernel_f;
  conv_ = Conv2d(main, params.conv);
  if (!params.pointwise.has_value()) {
    QORV_FATAL("Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided");
  }
  Conv2dConfig pw;
  pw.in_channels = channels;
  pw.out_channels = 2 * channels;
  pointwise_ = Conv2d(pw, *params.pointwise);
  norm_ = BatchNorm2d(2 * channels, params.norm);
  if (pointwise_.bias().is_present()) {
    norm_.fold_bias(pointwise_.bias());
    pointwise_.drop_bias();
  }
}

TensorMut Conv2dNormActPixelShuffle::forward(const Tensor &input, ArenaSet &arenas) const {
  TensorMut y;
  {
    TensorMut padded = pad_copy(input, padding_, arenas);
    y = conv_.forward(padded.view(), arenas);
  }
  y = pointwise_.forward(y.view(), arenas);
  if (y.is_standard_layout() && y.len() >= y.element_count()) {
    norm_.forward_in_place(y, true);
  } else {
    y = norm_.forward(std::move(y), arenas);
    relu(y);
  }
  // Sub-pixel rearrangement along frequency: out[n, c, t, 2f + r] = y[n, rC + c, t, f].
  // Both batch-norm paths leave y a fresh block in standard layout.
  const Dims s = y.shape4();  // [N, 2C, T, F]
  if (!y.is_standard_layout() || y.len() < y.element_count() || s[1] != factor_ * channels_) {
    QORV_FATAL("Conv2dNormActPixelShuffle: unexpected pointwise output");
  }
  const uint64_t c = channels_, plane = s[2] * s[3];
  const uint64_t out_extents[4] = {s[0], c, s[2], s[3] * factor_};
  TensorMut out = heap_uninit(out_extents, arenas);
  for (uint64_t n = 0; n < s[0]; ++n) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      float *o = out.data() + (n * c + ch) * plane * factor_;
      for (uint64_t r = 0; r < factor_; ++r) {
        const float *src = y.data() + (n * s[1] + r * c + ch) * plane;
        for (uint64_t q = 0; q < plane; ++q) o[q * factor_ + r] = src[q];
      }
    }
  }
  return out;
}

// ---- GroupedLinear ----

GroupedLinear::GroupedLinear(uint64_t input_size, uint64_t output_size, uint64_t groups,
                             const GroupedLinearParams &params)
    : groups_(groups) {
  if (groups == 0) QORV_FATAL("attempt to divide by zero");
  if (groups > kMaxGroups) QORV_FATAL("index out of bounds: the len is 8 but the index is %" PRIu64, groups - 1);
  in_per_group_ = input_size / groups;
  const uint64_t out_per_group = output_size / groups;
  for (uint64_t g = 0; g < groups; ++g) {
    if (!params.linears[g].has_value()) QORV_FATAL("Item should exist");
    linears_[g] = Linear(in_per_group_, out_per_group, *params.linears[g]);
  }
}

TensorMut GroupedLinear::forward(Tensor input, ArenaSet &arenas) const {
  const uint64_t rank = input.ndim();
  if (rank != 2 && rank != 3) QORV_FATAL("%" PRIu64 "-dimensional inputs are not supported", rank);
  const uint64_t width = input.shape()[rank - 1];
  const uint64_t out_per_group = linears_[0].out_features();
  bool direct = width == groups_ * in_per_group_ && input.is_standard_layout() && input.len() >= input.element_count();
  for (uint64_t g = 0; g < groups_; ++g) {
    direct = direct && linears_[g].row_ready() && linears_[g].out_features() == out_per_group;
  }
  if (direct) {
    // Every group's product lands in its columns of the output; no per-group
    // blocks to join afterwards.
    const uint64_t rows = input.element_count() / width;
    Dims shape = input.shape4();
    shape[3] = groups_ * out_per_group;
    TensorMut out = heap_uninit(std::span<const uint64_t>(shape.data() + 4 - rank, rank), arenas);
    for (uint64_t r = 0; r < rows; ++r) {
      const float *x = input.data() + r * width;
      float *y = out.data() + r * groups_ * out_per_group;
      for (uint64_t g = 0; g < groups_; ++g) linears_[g].forward_row(x + g * in_per_group_, y + g * out_per_group);
    }
    return out;
  }
  Tensor pieces[kMaxGroups];
  for (uint64_t g = 0; g < groups_; ++g) {
    const int64_t start = static_cast<int64_t>(g * in_per_group_);
    const ViewRange all{0, kToEnd};
    const ViewRange part{start, start + static_cast<int64_t>(in_per_group_)};
    const ViewRange ranges3[3] = {all, all, part};
    const ViewRange ranges2[2] = {all, part};
    Tensor view = rank == 3 ? slice(input, ranges3) : slice(input, ranges2);
    pieces[g] = linears_[g].forward(std::move(view), arenas);
  }
  return concat_into_output(std::span<Tensor>(pieces, groups_), arenas);
}

// ---- SqueezedGru ----

SqueezedGru::SqueezedGru(const SqueezedGruConfig &config, const SqueezedGruParams &params)
    : has_output_(config.has_output),
      num_layers_(config.num_layers),
      hidden_size_(config.hidden_size),
      batch_first_(config.batch_first),
      linear_act_(config.linear_act) {
  input_ = GroupedLinear(config.input_size, config.hidden_size, config.groups, params.linear_in);
  const uint64_t h = config.hidden_size;
  for (uint64_t l = 0; l < config.num_layers; ++l) {
    if (l >= kMaxLayers) QORV_FATAL("index out of bounds: the len is 2 but the index is %" PRIu64, l);
    const auto &p = params.layers[l];
    if (!p.has_value()) QORV_FATAL("GruParams missing layer parameters");
    if (p->bias_ih.is_absent()) {
      QORV_FATAL("GRU layer was configured with bias but no input-hidden bias was provided");
    }
    if (p->bias_hh.is_absent()) {
      QORV_FATAL("GRU layer was configured with bias but no hidden-hidden bias was provided");
    }
    require_matrix(p->weight_ih, h, 3 * h, "GRU weight_ih");
    require_matrix(p->weight_hh, h, 3 * h, "GRU weight_hh");
    require_vector(p->bias_ih, 3 * h, "GRU bias_ih");
    require_vector(p->bias_hh, 3 * h, "GRU bias_hh");
    layers_[l] = GruLayer{p->weight_ih.view(), p->weight_hh.view(), p->bias_ih.view(), p->bias_hh.view()};
  }
  if (config.has_output) {
    if (!params.linear_out.has_value()) QORV_FATAL("No weights provided for output GroupedLinear layer");
    output_ = GroupedLinear(config.hidden_size, config.output_size, config.groups, *params.linear_out);
  }
}

void SqueezedGru::reset_state() {
  if (state_.is_present()) std::memset(state_.data(), 0, state_.len() * sizeof(float));
}

TensorMut SqueezedGru::forward(Tensor input, ArenaSet &arenas) {
  TensorMut x = input_.forward(std::move(input), arenas);
  if (linear_act_) relu(x);
  const uint64_t rank = x.ndim();
  if (rank != 2 && rank != 3) QORV_FATAL("Input must have 2 or 3 dimensions");
  const uint64_t h = hidden_size_;
  if (x.shape()[rank - 1] != h) QORV_FATAL("SqueezedGru: projected input is not %" PRIu64 " wide", h);

  // Time-major sequence [T, B, H]; a rank-2 input is [T, H] with B = 1.
  const bool batch_major = rank == 3 && batch_first_;
  const uint64_t steps = batch_major ? x.shape()[1] : x.shape()[0];
  const uint64_t batch = rank == 3 ? (batch_major ? x.shape()[0] : x.shape()[1]) : 1;
  // With one step or one row, [B, T, H] and [T, B, H] are the same memory.
  const bool transpose = batch_major && steps > 1 && batch > 1;
  if (state_.is_absent()) {
    state_ = state_zeros(num_layers_ * batch, h, arenas);
    if (rank == 3) {
      const int64_t shape[3] = {static_cast<int64_t>(num_layers_), static_cast<int64_t>(batch),
                                static_cast<int64_t>(h)};
      reshape(state_, shape);
    }
  }
  if (state_.element_count() != num_layers_ * batch * h) {
    QORV_FATAL("SqueezedGru: hidden state holds %" PRIu64 " values, the input needs %" PRIu64,
               state_.element_count(), num_layers_ * batch * h);
  }

  TensorMut time_major;
  if (transpose) {
    const uint64_t extents[3] = {steps, batch, h};
    time_major = temporary_uninit(extents, arenas);
    transpose_standard_layout(x.view(), time_major);
    x = TensorMut();
  }
  const float *sequence = transpose ? time_major.data() : x.data();
  if (!transpose && !x.is_standard_layout()) QORV_FATAL("SqueezedGru: input must be in standard layout");

  const uint64_t state_extents[2] = {num_layers_ * batch, h};
  TensorMut hidden = temporary_uninit(state_extents, arenas);
  std::memcpy(hidden.data(), state_.data(), hidden.len() * sizeof(float));
  const uint64_t out3[3] = {steps, batch, h};
  const uint64_t out2[2] = {steps, h};
  TensorMut out = rank == 3 ? heap_uninit(out3, arenas) : heap_uninit(out2, arenas);
  const uint64_t step_size = batch * h;
  const uint64_t row_extents[2] = {batch, h};
  TensorMut layer_input;  // a copy of the previous layer's output
  for (uint64_t l = 0; l < num_layers_; ++l) {
    if (layers_[l].weight_ih.is_absent()) QORV_FATAL("Layer parameters should be present");
    const float *source = l == 0 ? sequence : layer_input.data();
    TensorMut h_l = TensorMut::borrowed(hidden.data() + l * step_size, step_size, row_extents);
    for (uint64_t t = 0; t < steps; ++t) {
      const Tensor step = Tensor::borrowed(source + t * step_size, step_size, row_extents);
      gru_cell(h, arenas, h_l, step, layers_[l]);
      std::memcpy(out.data() + t * step_size, h_l.data(), step_size * sizeof(float));
    }
    std::memcpy(state_.data() + l * step_size, h_l.data(), step_size * sizeof(float));
    if (l + 1 < num_layers_) layer_input = copy(out.view(), arenas);
  }

  TensorMut result;
  if (transpose) {
    const uint64_t extents[3] = {batch, steps, h};
    result = heap_uninit(extents, arenas);
    transpose_standard_layout(out.view(), result);
    out = TensorMut();
  } else {
    result = std::move(out);
    if (batch_major) {
      const int64_t extents[3] = {static_cast<int64_t>(batch), static_cast<int64_t>(steps), static_cast<int64_t>(h)};
      reshape(result, extents);
    }
  }
  layer_input = TensorMut();
  hidden = TensorMut();
  time_major = TensorMut();
  if (!has_output_) return result;
  TensorMut y = output_.forward(std::move(result), arenas);
  if (linear_act_) relu(y);
  return y;
}

}  // namespace qorv::tensor

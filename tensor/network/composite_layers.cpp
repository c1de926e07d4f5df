#include "tensor/network/composite_layers.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <numeric>

#include "tensor/error.h"
#include "tensor/ops/kernel.h"
#include "tensor/ops/vector_math.h"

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

// ---- FrameConv ----

namespace {

std::vector<float> contiguous_vector(const Tensor &t) {
  if (t.is_absent()) return {};
  return std::vector<float>(t.data(), t.data() + t.element_count());
}

// Bias, batch norm and activation over `positions` rows of `channels`, then
// the added row: the output pass of the block's last stage.
QORV_KERNEL void finish_rows(float *__restrict out, uint64_t positions, uint64_t channels, const float *bias,
                             const float *scale, const float *shift, bool relu, const float *__restrict add) {
  for (uint64_t x = 0; x < positions; ++x) {
    float *__restrict row = out + x * channels;
    if (bias != nullptr) {
      for (uint64_t o = 0; o < channels; ++o) row[o] += bias[o];
    }
    if (scale != nullptr) {
      for (uint64_t o = 0; o < channels; ++o) row[o] = shift[o] + row[o] * scale[o];
    }
    if (relu) {
      // As relu(): NaN compares false and becomes 0.
      for (uint64_t o = 0; o < channels; ++o) row[o] = row[o] > 0.0f ? row[o] : 0.0f;
    }
    if (add != nullptr) {
      const float *__restrict a = add + x * channels;
      for (uint64_t o = 0; o < channels; ++o) row[o] += a[o];
    }
  }
}

}  // namespace

FrameConv::FrameConv(const Conv2d &main, uint64_t pad_w, uint64_t pad_top, uint64_t pad_bottom,
                     const Conv2d &pointwise, const BatchNorm2d &norm, Activation activation)
    : activation_(activation) {
  const Conv2dConfig &c = main.config();
  if (c.stride_h != 1 || c.dilation_h != 1) QORV_FATAL("Conv2dNormAct: time strides and dilations must be 1");
  in_channels_ = c.in_channels;
  mid_channels_ = out_channels_ = c.out_channels;
  groups_ = c.groups;
  kernel_h_ = c.kernel_h;
  kernel_w_ = c.kernel_w;
  stride_w_ = c.stride_w;
  dilation_w_ = c.dilation_w;
  pad_w_ = pad_w;
  pad_top_ = pad_top;
  if (pad_top + pad_bottom >= kernel_h_) QORV_FATAL("Conv2dNormAct: time padding leaves no input row");
  input_rows_ = kernel_h_ - pad_top - pad_bottom;
  // [out][in of group][kh][kw] becomes [kh · kw][out][in of group]: with one
  // input per group a tap runs along contiguous output channels, with more
  // each output's tap is a contiguous dot product.
  const uint64_t per_group = in_channels_ / groups_, taps = kernel_h_ * kernel_w_;
  const Tensor &w = main.weight();
  weight_.resize(taps * per_group * mid_channels_);
  for (uint64_t o = 0; o < mid_channels_; ++o) {
    for (uint64_t ci = 0; ci < per_group; ++ci) {
      for (uint64_t tap = 0; tap < taps; ++tap) {
        weight_[(tap * mid_channels_ + o) * per_group + ci] =
            w.data()[o * w.strides()[0] + (ci * taps + tap) * w.strides()[1]];
      }
    }
  }
  bias_ = contiguous_vector(main.bias());
  if (pointwise.present()) {
    const Conv2dConfig &p = pointwise.config();
    if (p.in_channels != mid_channels_ || p.groups != 1 || p.kernel_h != 1 || p.kernel_w != 1) {
      QORV_FATAL("Conv2dNormAct: the pointwise stage must be a dense 1 x 1 convolution");
    }
    out_channels_ = p.out_channels;
    const Tensor &pw = pointwise.weight();
    pointwise_.resize(mid_channels_ * out_channels_);
    for (uint64_t o = 0; o < out_channels_; ++o) {
      for (uint64_t ci = 0; ci < mid_channels_; ++ci) {
        pointwise_[ci * out_channels_ + o] = pw.data()[o * pw.strides()[0] + ci * pw.strides()[1]];
      }
    }
    pointwise_bias_ = contiguous_vector(pointwise.bias());
  }
  if (norm.present()) {
    scale_ = norm.scale();
    shift_ = norm.shift();
    if (scale_.size() != out_channels_) QORV_FATAL("Conv2dNormAct: batch norm and convolution disagree on channels");
  }
}

FrameShape FrameConv::shape(uint64_t w_out) const {
  return FrameShape{in_channels_, mid_channels_, groups_, kernel_h_, kernel_w_, stride_w_, dilation_w_, pad_w_,
                    pad_top_, w_out};
}

uint64_t FrameConv::out_width(uint64_t width) const {
  const uint64_t span = dilation_w_ * (kernel_w_ - 1) + 1;
  if (width + 2 * pad_w_ < span) QORV_FATAL("Conv2d: input width %" PRIu64 " is smaller than the kernel", width);
  return (width + 2 * pad_w_ - span) / stride_w_ + 1;
}

namespace {

// Unaligned 8-lane vectors; on machines without AVX the compiler splits them.
typedef float v8 __attribute__((vector_size(32), aligned(4)));

// What the block does to a stage's sums before they are stored: the batch
// norm, a ReLU and an added row (each optional).
struct Finish {
  const float *scale = nullptr, *shift = nullptr;
  bool relu = false;
  const float *add = nullptr;
};

// Each output position accumulates its taps in kernel order; taps that fall
// into the padding are skipped, which is what zeros would contribute.
inline __attribute__((always_inline)) const float *tap_source(const FrameShape &d, const float *in, uint64_t rows,
                                                              uint64_t width, uint64_t x, uint64_t i, uint64_t j) {
  if (i < d.pad_top || i - d.pad_top >= rows) return nullptr;
  const uint64_t at = x * d.stride_w + j * d.dilation_w;
  if (at < d.pad_w || at - d.pad_w >= width) return nullptr;
  return in + ((i - d.pad_top) * width + (at - d.pad_w)) * d.in_channels;
}

// V vectors of outputs from channel o0 on, for every position, held in
// registers over all taps: each tap is a vector of weights times the inputs
// of the same channels (kOwn, depthwise) or times the one input that group of
// outputs reads. The finish is applied before the one store.
template <int V, bool kOwn>
inline __attribute__((always_inline)) void vector_block(const FrameShape &d, const float *in, uint64_t rows,
                                                        uint64_t width, const float *weight, const float *bias,
                                                        const Finish &f, float *out, uint64_t o0) {
  const uint64_t C = d.out_channels, out_per_group = C / d.groups;
  const v8 zero = {};
  uint64_t reads[V];
  for (int k = 0; k < V; ++k) reads[k] = kOwn ? o0 + 8 * k : (o0 + 8 * k) / out_per_group;
  for (uint64_t x = 0; x < d.w_out; ++x) {
    v8 acc[V];
    for (int k = 0; k < V; ++k) acc[k] = bias != nullptr ? *reinterpret_cast<const v8 *>(bias + o0 + 8 * k) : zero;
    for (uint64_t i = 0; i < d.kernel_h; ++i) {
      for (uint64_t j = 0; j < d.kernel_w; ++j) {
        const float *src = tap_source(d, in, rows, width, x, i, j);
        if (src == nullptr) continue;
        const float *w = weight + (i * d.kernel_w + j) * C + o0;
        for (int k = 0; k < V; ++k) {
          const float s = src[reads[k]];
          const v8 v = kOwn ? *reinterpret_cast<const v8 *>(src + reads[k]) : v8{s, s, s, s, s, s, s, s};
          acc[k] += *reinterpret_cast<const v8 *>(w + 8 * k) * v;
        }
      }
    }
    for (int k = 0; k < V; ++k) {
      const uint64_t o = o0 + 8 * k;
      v8 v = acc[k];
      if (f.scale != nullptr) {
        v = *reinterpret_cast<const v8 *>(f.shift + o) + v * *reinterpret_cast<const v8 *>(f.scale + o);
      }
      if (f.relu) v = v > zero ? v : zero;  // NaN compares false and becomes 0, as relu()
      if (f.add != nullptr) v += *reinterpret_cast<const v8 *>(f.add + x * C + o);
      *reinterpret_cast<v8 *>(out + x * C + o) = v;
    }
  }
}

template <bool kOwn>
inline __attribute__((always_inline)) void vector_blocks(const FrameShape &d, const float *in, uint64_t rows,
                                                         uint64_t width, const float *weight, const float *bias,
                                                         const Finish &f, float *out) {
  uint64_t o0 = 0;
  for (; o0 + 32 <= d.out_channels; o0 += 32) vector_block<4, kOwn>(d, in, rows, width, weight, bias, f, out, o0);
  switch ((d.out_channels - o0) / 8) {
    case 3: vector_block<3, kOwn>(d, in, rows, width, weight, bias, f, out, o0); break;
    case 2: vector_block<2, kOwn>(d, in, rows, width, weight, bias, f, out, o0); break;
    case 1: vector_block<1, kOwn>(d, in, rows, width, weight, bias, f, out, o0); break;
    default: break;
  }
}

// The pointwise stage: out[x][0..C) = finish(bias + sum over c of
// in[x][c] · weight[c][0..C)). Blocks of two positions by up to 32 outputs
// stay in registers (with the weight row and the broadcast input, 13 of the
// 16 vector registers AVX2 has): each step loads a row of weight vectors
// once for both positions.
template <int V>
inline __attribute__((always_inline)) void pointwise_block(const float *in, uint64_t positions, uint64_t cin,
                                                           const float *weight, uint64_t C, const float *bias,
                                                           const Finish &f, float *out, uint64_t o0) {
  const v8 zero = {};
  constexpr uint64_t kPositions = 2;
  for (uint64_t x0 = 0; x0 < positions; x0 += kPositions) {
    const uint64_t count = std::min(kPositions, positions - x0);
    v8 acc[kPositions][V];
    for (uint64_t r = 0; r < kPositions; ++r) {
      for (int k = 0; k < V; ++k) acc[r][k] = bias != nullptr ? *reinterpret_cast<const v8 *>(bias + o0 + 8 * k) : zero;
    }
    const float *rows[kPositions];
    for (uint64_t r = 0; r < kPositions; ++r) rows[r] = in + (x0 + std::min(r, count - 1)) * cin;
    for (uint64_t c = 0; c < cin; ++c) {
      v8 w[V];
      for (int k = 0; k < V; ++k) w[k] = *reinterpret_cast<const v8 *>(weight + c * C + o0 + 8 * k);
      for (uint64_t r = 0; r < kPositions; ++r) {
        const float x = rows[r][c];
        const v8 v = {x, x, x, x, x, x, x, x};  // one broadcast
        for (int k = 0; k < V; ++k) acc[r][k] += w[k] * v;
      }
    }
    for (uint64_t r = 0; r < count; ++r) {
      for (int k = 0; k < V; ++k) {
        const uint64_t o = o0 + 8 * k, at = (x0 + r) * C + o;
        v8 v = acc[r][k];
        if (f.scale != nullptr) {
          v = *reinterpret_cast<const v8 *>(f.shift + o) + v * *reinterpret_cast<const v8 *>(f.scale + o);
        }
        if (f.relu) v = v > zero ? v : zero;
        if (f.add != nullptr) v += *reinterpret_cast<const v8 *>(f.add + at);
        *reinterpret_cast<v8 *>(out + at) = v;
      }
    }
  }
}

// Needs C to be a multiple of 8.
QORV_KERNEL void pointwise_kernel(const float *__restrict in, uint64_t positions, uint64_t cin,
                                  const float *__restrict weight, uint64_t C, const float *bias, const Finish f,
                                  float *__restrict out) {
  uint64_t o0 = 0;
  for (; o0 + 32 <= C; o0 += 32) pointwise_block<4>(in, positions, cin, weight, C, bias, f, out, o0);
  switch ((C - o0) / 8) {
    case 3: pointwise_block<3>(in, positions, cin, weight, C, bias, f, out, o0); break;
    case 2: pointwise_block<2>(in, positions, cin, weight, C, bias, f, out, o0); break;
    case 1: pointwise_block<1>(in, positions, cin, weight, C, bias, f, out, o0); break;
    default: break;
  }
}

// One output row of the first convolution. When every group has one input
// and the output channels come in whole vectors, the vector blocks above;
// other shapes take a general loop, with each output's tap a dot product
// over its group's inputs, and finish in a second pass.
QORV_KERNEL void first_stage_kernel(const FrameShape d, const float *__restrict in, uint64_t rows, uint64_t width,
                                    const float *__restrict weight, const float *bias, const Finish f,
                                    float *__restrict out) {
  const uint64_t C = d.out_channels, per_group = d.in_channels / d.groups, out_per_group = C / d.groups;
  if (per_group == 1 && C % 8 == 0 && out_per_group == 1) {
    vector_blocks<true>(d, in, rows, width, weight, bias, f, out);
    return;
  }
  if (per_group == 1 && C % 8 == 0 && out_per_group % 8 == 0) {
    vector_blocks<false>(d, in, rows, width, weight, bias, f, out);
    return;
  }
  for (uint64_t x = 0; x < d.w_out; ++x) {
    float *__restrict acc = out + x * C;
    for (uint64_t o = 0; o < C; ++o) acc[o] = bias == nullptr ? 0.0f : bias[o];
    for (uint64_t i = 0; i < d.kernel_h; ++i) {
      for (uint64_t j = 0; j < d.kernel_w; ++j) {
        const float *__restrict src = tap_source(d, in, rows, width, x, i, j);
        if (src == nullptr) continue;
        const float *__restrict w = weight + (i * d.kernel_w + j) * per_group * C;
        for (uint64_t g = 0; g < d.groups; ++g) {
          const float *__restrict so = src + g * per_group;
          for (uint64_t o = g * out_per_group; o < (g + 1) * out_per_group; ++o) {
            const float *__restrict wo = w + o * per_group;
            // Eight partial sums, so the products run as vectors rather than
            // as one chain of dependent additions.
            v8 partial = {};
            uint64_t c = 0;
            for (; c + 8 <= per_group; c += 8) {
              partial += *reinterpret_cast<const v8 *>(wo + c) * *reinterpret_cast<const v8 *>(so + c);
            }
            float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                        ((partial[4] + partial[5]) + (partial[6] + partial[7]));
            for (; c < per_group; ++c) sum += wo[c] * so[c];
            acc[o] += sum;
          }
        }
      }
    }
  }
  finish_rows(out, d.w_out, C, nullptr, f.scale, f.shift, f.relu, f.add);
}

}  // namespace

void FrameConv::forward(const float *in, uint64_t rows, uint64_t width, float *out, const float *add,
                        ArenaSet &arenas) const {
  if (rows != input_rows_) {
    QORV_FATAL("Conv2dNormAct: %" PRIu64 " input rows make no single output row (%" PRIu64 " do)", rows,
               input_rows_);
  }
  const uint64_t w_out = out_width(width);
  const float *scale = scale_.empty() ? nullptr : scale_.data();
  const float *shift = shift_.empty() ? nullptr : shift_.data();
  const bool relu = activation_ == Activation::ReLU;
  const float *bias = bias_.empty() ? nullptr : bias_.data();
  const Finish finish{scale, shift, relu, relu ? add : nullptr};
  if (pointwise_.empty()) {
    first_stage_kernel(shape(w_out), in, rows, width, weight_.data(), bias, finish, out);
  } else {
    const uint64_t extents[1] = {w_out * mid_channels_};
    TensorMut mid = temporary_uninit(extents, arenas);
    first_stage_kernel(shape(w_out), in, rows, width, weight_.data(), bias, Finish{}, mid.data());
    const float *pointwise_bias = pointwise_bias_.empty() ? nullptr : pointwise_bias_.data();
    if (out_channels_ % 8 == 0) {
      pointwise_kernel(mid.data(), w_out, mid_channels_, pointwise_.data(), out_channels_, pointwise_bias, finish,
                       out);
    } else {
      matmul_raw(out_channels_, w_out, mid_channels_, pointwise_.data(), 1, static_cast<int64_t>(out_channels_),
                 mid.data(), 1, static_cast<int64_t>(mid_channels_), out, 1, static_cast<int64_t>(out_channels_));
      finish_rows(out, w_out, out_channels_, pointwise_bias, scale, shift, relu, finish.add);
    }
  }
  if (relu) return;
  const uint64_t count = w_out * out_channels_;
  if (activation_ == Activation::Sigmoid) sigmoid_array(out, out, count);
  if (activation_ == Activation::Tanh) tanh_array(out, out, count);
  if (add != nullptr) {
    for (uint64_t i = 0; i < count; ++i) out[i] += add[i];
  }
}

// ---- Conv2dNormAct ----

Conv2dNormAct::Conv2dNormAct(const Conv2dNormActConfig &config, const Conv2dNormActParams &params) {
  const uint64_t groups = config.separable ? std::gcd(config.in_channels, config.out_channels) : 1;
  const bool one_by_one = config.kernel_t == 1 && config.kernel_f == 1;
  Conv2d pointwise;
  if (groups != 1 && !one_by_one) {
    if (!params.pointwise.has_value()) {
      QORV_FATAL("Conv2dNormAct is configured with a separable layer but no weights were provided");
    }
    Conv2dConfig pw;
    pw.in_channels = pw.out_channels = config.out_channels;
    pointwise = Conv2d(pw, *params.pointwise);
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
  Conv2d conv(main, params.conv);
  uint64_t pad_top = 0, pad_bottom = 0;
  if (config.time_pad) {
    if (config.lookahead + 1 > config.kernel_t) {
      QORV_FATAL("Conv2dNormAct: look-ahead %" PRIu64 " needs a time kernel longer than %" PRIu64, config.lookahead,
                 config.kernel_t);
    }
    pad_top = config.kernel_t - 1 - config.lookahead;
    pad_bottom = config.lookahead;
  }
  BatchNorm2d norm;
  if (params.norm.has_value()) {
    norm = BatchNorm2d(config.out_channels, *params.norm);
    Conv2d &last = pointwise.present() ? pointwise : conv;
    if (last.bias().is_present()) {
      norm.fold_bias(last.bias());
      last.drop_bias();
    }
  }
  frame_ = FrameConv(conv, main.pad_w, pad_top, pad_bottom, pointwise, norm, config.activation);
}

// ---- Conv2dNormActPixelShuffle ----

Conv2dNormActPixelShuffle::Conv2dNormActPixelShuffle(uint64_t kernel_t, uint64_t kernel_f, uint64_t channels,
                                                     const Conv2dNormActPixelShuffleParams &params) {
  Conv2dConfig main;
  main.in_channels = main.out_channels = channels;
  main.groups = channels;  // depthwise; dense when there is one channel
  main.kernel_h = kernel_t;
  main.kernel_w = kernel_f;
  const Conv2d conv(main, params.conv);
  if (!params.pointwise.has_value()) {
    QORV_FATAL("Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided");
  }
  Conv2dConfig pw;
  pw.in_channels = channels;
  pw.out_channels = 2 * channels;
  Conv2d pointwise(pw, *params.pointwise);
  BatchNorm2d norm(2 * channels, params.norm);
  if (pointwise.bias().is_present()) {
    norm.fold_bias(pointwise.bias());
    pointwise.drop_bias();
  }
  frame_ = FrameConv(conv, kernel_f / 2, kernel_t - 1, 0, pointwise, norm, Activation::ReLU);
}

// ---- GroupedLinear ----

GroupedLinear::GroupedLinear(uint64_t input_size, uint64_t output_size, uint64_t groups,
                             const GroupedLinearParams &params)
    : groups_(groups) {
  if (groups == 0) QORV_FATAL("attempt to divide by zero");
  if (groups > kMaxGroups) QORV_FATAL("index out of bounds: the len is 8 but the index is %" PRIu64, groups - 1);
  in_per_group_ = input_size / groups;
  out_per_group_ = output_size / groups;
  for (uint64_t g = 0; g < groups; ++g) {
    if (!params.linears[g].has_value()) QORV_FATAL("Item should exist");
    linears_[g] = Linear(in_per_group_, out_per_group_, *params.linears[g]);
  }
}

void GroupedLinear::forward_row(const float *x, float *y) const {
  for (uint64_t g = 0; g < groups_; ++g) {
    // A bias record of no values is refused here, as the batched path did.
    if (!linears_[g].row_ready()) QORV_FATAL("chunk size must be non-zero");
    linears_[g].forward_row(x + g * in_per_group_, y + g * out_per_group_);
  }
}

// ---- SqueezedGru ----

SqueezedGru::SqueezedGru(const SqueezedGruConfig &config, const SqueezedGruParams &params)
    : has_output_(config.has_output),
      num_layers_(config.num_layers),
      hidden_size_(config.hidden_size),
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

void SqueezedGru::forward(const float *input, float *output, ArenaSet &arenas) {
  const uint64_t h = hidden_size_;
  if (state_.is_absent()) state_ = state_zeros(num_layers_, h, arenas);
  const uint64_t extents[1] = {7 * h};
  TensorMut work = temporary_uninit(extents, arenas);
  float *x = work.data(), *gi = x + h, *gh = gi + 3 * h;
  input_.forward_row(input, x);
  if (linear_act_) relu_array(x, h);
  const float *source = x;
  for (uint64_t l = 0; l < num_layers_; ++l) {
    const GruLayer &layer = layers_[l];
    float *state = state_.data() + l * h;
    // Both products start from their biases and go straight into the gates.
    vector_times_matrix(source, h, layer.weight_ih, layer.bias_ih.data(), gi);
    vector_times_matrix(state, h, layer.weight_hh, layer.bias_hh.data(), gh);
    gru_gates(state, 1, gi, gh, h);
    source = state;
  }
  if (!has_output_) {
    std::memcpy(output, source, h * sizeof(float));
    return;
  }
  output_.forward_row(source, output);
  if (linear_act_) relu_array(output, output_.output_size());
}

}  // namespace qorv::tensor

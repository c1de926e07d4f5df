#include "tensor/network/composite_layers.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <numeric>
#include <utility>

#include "tensor/error.h"
#include "tensor/ops/kernel.h"
#include "tensor/ops/matmul.h"
#include "tensor/ops/vector_math.h"

#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
#include <immintrin.h>
#endif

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

// ---- FrameConv ----

namespace {

// Whether the first convolution runs as depthwise (one input and one output
// per group, whole vectors of channels): its weights are laid out for that
// kernel, so the layout and the kernel's choice both follow this one test.
bool runs_depthwise(uint64_t in_channels, uint64_t out_channels, uint64_t groups) {
  return in_channels == groups && out_channels == groups && out_channels % 8 == 0;
}

// Likewise for a dense convolution to a single output over whole vectors of
// input channels (a mask layer): each position is a dot product of the
// weights with its taps' contiguous channels.
bool runs_as_dot(uint64_t in_channels, uint64_t out_channels, uint64_t groups) {
  return out_channels == 1 && groups == 1 && in_channels % 8 == 0;
}

std::vector<float> contiguous_vector(const Tensor &t) {
  if (t.is_absent()) return {};
  return std::vector<float>(t.data(), t.data() + t.element_count());
}

// What the block does to a stage's sums before they are stored: the batch
// norm, a ReLU and an added row (each optional).
struct Finish {
  const float *scale = nullptr, *shift = nullptr;
  bool relu = false;
  const float *add = nullptr;
};

// Bias, batch norm and activation over `positions` rows of `channels`, then
// the added row: the output pass of a stage that stored its sums unfinished.
QORV_KERNEL void finish_rows(float *__restrict out, uint64_t positions, uint64_t channels, const float *bias,
                             const Finish &f) {
  for (uint64_t x = 0; x < positions; ++x) {
    float *__restrict row = out + x * channels;
    if (bias != nullptr) {
      for (uint64_t o = 0; o < channels; ++o) row[o] += bias[o];
    }
    if (f.scale != nullptr) {
      for (uint64_t o = 0; o < channels; ++o) row[o] = f.shift[o] + row[o] * f.scale[o];
    }
    if (f.relu) {
      // As relu_array(): NaN compares false and becomes 0.
      for (uint64_t o = 0; o < channels; ++o) row[o] = row[o] > 0.0f ? row[o] : 0.0f;
    }
    if (f.add != nullptr) {
      const float *__restrict a = f.add + x * channels;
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
  const uint64_t taps = kernel_h_ * kernel_w_;
  // The first convolution's weights as [out][in of group][tap].
  const uint64_t per_output = in_channels_ / groups_ * taps;
  std::vector<float> first(mid_channels_ * per_output);
  const Tensor &w = main.weight();
  for (uint64_t o = 0; o < mid_channels_; ++o) {
    for (uint64_t k = 0; k < per_output; ++k) {
      first[o * per_output + k] = w.data()[o * w.strides()[0] + k * w.strides()[1]];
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
    const auto pw_at = [&](uint64_t o, uint64_t m) { return pw.data()[o * pw.strides()[0] + m * pw.strides()[1]]; };
    const uint64_t per_group = in_channels_ / groups_, out_per_group = mid_channels_ / groups_;
    // Nothing nonlinear stands between the two stages, so they are one dense
    // convolution; with few inputs (real and imaginary values) it takes a
    // fraction of the pointwise stage's products.
    if (out_channels_ * in_channels_ * taps < mid_channels_ * per_group * taps + out_channels_ * mid_channels_) {
      std::vector<double> dense(out_channels_ * in_channels_ * taps, 0.0), dense_bias(out_channels_, 0.0);
      for (uint64_t o = 0; o < out_channels_; ++o) {
        for (uint64_t m = 0; m < mid_channels_; ++m) {
          const double scale = pw_at(o, m);
          const float *from = first.data() + m * per_group * taps;
          double *to = dense.data() + (o * in_channels_ + m / out_per_group * per_group) * taps;
          for (uint64_t k = 0; k < per_group * taps; ++k) to[k] += scale * from[k];
          if (!bias_.empty()) dense_bias[o] += scale * bias_[m];
        }
      }
      const Tensor &pw_bias = pointwise.bias();
      if (pw_bias.is_present()) {
        for (uint64_t o = 0; o < out_channels_; ++o) dense_bias[o] += pw_bias.data()[o];
      }
      if (!bias_.empty() || pw_bias.is_present()) {
        bias_.assign(dense_bias.begin(), dense_bias.end());
      }
      first.assign(dense.begin(), dense.end());
      groups_ = 1;
      mid_channels_ = out_channels_;
    } else {
      pointwise_.resize(mid_channels_ * out_channels_);
      for (uint64_t o = 0; o < out_channels_; ++o) {
        for (uint64_t m = 0; m < mid_channels_; ++m) pointwise_[m * out_channels_ + o] = pw_at(o, m);
      }
      pointwise_bias_ = contiguous_vector(pointwise.bias());
    }
  }
  // The first convolution's weights become, when depthwise, [tap][channel]
  // (a tap runs along contiguous channels), and otherwise, per group,
  // [tap][in of group][out of group, padded to whole vectors with zeros]: a
  // row of output weights for each broadcast input; a single dense output
  // keeps [tap][in] unpadded for its dot products.
  const uint64_t per_group = in_channels_ / groups_, out_per_group = mid_channels_ / groups_;
  const bool depthwise = runs_depthwise(in_channels_, mid_channels_, groups_);
  const uint64_t padded = depthwise                                          ? mid_channels_
                          : runs_as_dot(in_channels_, mid_channels_, groups_) ? 1
                                                                             : (out_per_group + 7) / 8 * 8;
  weight_.assign(depthwise ? taps * mid_channels_ : groups_ * taps * per_group * padded, 0.0f);
  for (uint64_t o = 0; o < mid_channels_; ++o) {
    const uint64_t g = o / out_per_group, og = o % out_per_group;
    for (uint64_t ci = 0; ci < per_group; ++ci) {
      for (uint64_t tap = 0; tap < taps; ++tap) {
        const uint64_t at = depthwise ? tap * mid_channels_ + o : ((g * taps + tap) * per_group + ci) * padded + og;
        weight_[at] = first[(o * per_group + ci) * taps + tap];
      }
    }
  }
  if (norm.present()) {
    scale_ = norm.scale();
    shift_ = norm.shift();
    if (scale_.size() != out_channels_) QORV_FATAL("Conv2dNormAct: batch norm and convolution disagree on channels");
  }
}

FrameShape FrameConv::shape(uint64_t w_out) const {
  return FrameShape{in_channels_, mid_channels_, groups_, kernel_h_, kernel_w_, stride_w_, dilation_w_, pad_top_,
                    w_out};
}

uint64_t FrameConv::out_width(uint64_t width) const {
  const uint64_t span = dilation_w_ * (kernel_w_ - 1) + 1;
  if (width + 2 * pad_w_ < span) QORV_FATAL("Conv2d: input width %" PRIu64 " is smaller than the kernel", width);
  return (width + 2 * pad_w_ - span) / stride_w_ + 1;
}

namespace {

// Unaligned vectors of 8 lanes (AVX; split on machines without it) and of 16
// (the AVX-512 variants only).
typedef float v8 __attribute__((vector_size(32), aligned(4)));
typedef float v16 __attribute__((vector_size(64), aligned(4)));

template <class Vec>
constexpr uint64_t kLanesOf = sizeof(Vec) / sizeof(float);

#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
// Not always_inline: the 16-lane kernel templates that call it carry no
// target of their own, and only once they are inlined into the AVX-512
// functions does the call become one that may be inlined. (Clang refuses
// such a call outright, and splats well from the generic form.)
QORV_WIDE_KERNEL inline v16 wide_broadcast(float x) {
  const __m512 v = _mm512_set1_ps(x);
  v16 out;
  __builtin_memcpy(&out, &v, sizeof out);
  return out;
}
#else
[[gnu::always_inline]] inline v16 wide_broadcast(float x) { return v16{} + x; }
#endif

// Loads and stores through memcpy: a template argument loses the typedef's
// alignment attribute, so a dereference would assume whole-vector alignment.
template <class Vec>
[[gnu::always_inline]] inline Vec load(const float *p) {
  Vec v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class Vec>
[[gnu::always_inline]] inline void store(float *p, const Vec &v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// `const Vec name` with every lane set to x, written in the loop that uses
// it: GCC makes one broadcast instruction of an 8-lane initialiser list of
// the plain typedef there (and not when a helper returns it, nor of a list of
// the template's type); sixteen lanes take the AVX-512 broadcast above, which
// reads its value straight from memory (adding x to a zero vector would cost
// an addition and a shuffle besides, since x + 0 is not x for x = −0).
#define QORV_BROADCAST(name, value)                   \
  Vec name;                                           \
  {                                                   \
    const float x_ = (value);                         \
    if constexpr (kLanesOf<Vec> == 8) {               \
      const v8 lanes_ = {x_, x_, x_, x_, x_, x_, x_, x_}; \
      name = lanes_;                                  \
    } else {                                          \
      name = wide_broadcast(x_);                      \
    }                                                 \
  }

// The kernels read rows already padded along frequency, so every tap of an
// output position lies inside its row and the position's input under tap j
// of kernel row i is row(i) + (x · stride + j · dilation) · channels. Kernel
// rows before or after the input rows (time padding) are skipped, which is
// what zero rows would contribute; each position accumulates its taps in
// kernel order.
inline __attribute__((always_inline)) const float *kernel_row(const FrameShape &d, const float *in, uint64_t rows,
                                                              uint64_t width, uint64_t i) {
  if (i < d.pad_top || i - d.pad_top >= rows) return nullptr;
  return in + (i - d.pad_top) * width * d.in_channels;
}

// Stores a vector of finished sums at column o of a row whose added row is `add`.
template <class Vec>
inline __attribute__((always_inline)) void finish_store(const Vec &sums, const Finish &f, uint64_t o,
                                                        const float *add, float *row) {
  const Vec zero = {};
  Vec v = sums;
  if (f.scale != nullptr) v = load<Vec>(f.shift + o) + v * load<Vec>(f.scale + o);
  if (f.relu) v = v > zero ? v : zero;  // NaN compares false and becomes 0, as relu_array()
  if (add != nullptr) v += load<Vec>(add + o);
  store(row + o, v);
}

// Depthwise: V vectors of outputs from channel o0 on, for every position,
// held in registers over all taps, each tap a vector of weights times the
// inputs of the same channels. The finish is applied before the one store.
template <class Vec, int V>
inline __attribute__((always_inline)) void depthwise_block(const FrameShape &d, const float *in, uint64_t rows,
                                                        uint64_t width, const float *weight, const float *bias,
                                                        const Finish &f, float *out, uint64_t o0) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t C = d.out_channels;
  const Vec zero = {};
  for (uint64_t x = 0; x < d.w_out; ++x) {
    Vec acc[V];
    for (int k = 0; k < V; ++k) acc[k] = bias != nullptr ? load<Vec>(bias + o0 + L * k) : zero;
    for (uint64_t i = 0; i < d.kernel_h; ++i) {
      const float *row = kernel_row(d, in, rows, width, i);
      if (row == nullptr) continue;
      for (uint64_t j = 0; j < d.kernel_w; ++j) {
        const float *src = row + (x * d.stride_w + j * d.dilation_w) * d.in_channels;
        const float *w = weight + (i * d.kernel_w + j) * C + o0;
        for (int k = 0; k < V; ++k) acc[k] += load<Vec>(w + L * k) * load<Vec>(src + o0 + L * k);
      }
    }
    const float *add = f.add != nullptr ? f.add + x * C : nullptr;
    for (int k = 0; k < V; ++k) finish_store(acc[k], f, o0 + L * k, add, out + x * C);
  }
}

// Channels in blocks of four vectors, then what is left; the channel count is
// a multiple of 8, so 16-lane vectors may leave one 8-lane vector at the end.
template <class Vec>
inline __attribute__((always_inline)) void depthwise_blocks(const FrameShape &d, const float *in, uint64_t rows,
                                                         uint64_t width, const float *weight, const float *bias,
                                                         const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  uint64_t o0 = 0;
  for (; o0 + 4 * L <= d.out_channels; o0 += 4 * L) depthwise_block<Vec, 4>(d, in, rows, width, weight, bias, f, out, o0);
  switch ((d.out_channels - o0) / L) {
    case 3: depthwise_block<Vec, 3>(d, in, rows, width, weight, bias, f, out, o0); break;
    case 2: depthwise_block<Vec, 2>(d, in, rows, width, weight, bias, f, out, o0); break;
    case 1: depthwise_block<Vec, 1>(d, in, rows, width, weight, bias, f, out, o0); break;
    default: break;
  }
  o0 += (d.out_channels - o0) / L * L;
  if (o0 < d.out_channels) depthwise_block<v8, 1>(d, in, rows, width, weight, bias, f, out, o0);
}

// The pointwise stage: out[x][0..C) = finish(bias + sum over c of
// in[x][c] · weight[c][0..C)). Blocks of P positions by V vectors of
// outputs stay in registers: each step loads the V weight vectors once for
// all P positions, whose P·V sums are independent chains.
template <class Vec, int V, int P>
inline __attribute__((always_inline)) void pointwise_block(const float *in, uint64_t positions, uint64_t cin,
                                                           const float *weight, uint64_t C, const float *bias,
                                                           const Finish &f, float *out, uint64_t o0) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const Vec zero = {};
  constexpr uint64_t kPositions = P;
  for (uint64_t x0 = 0; x0 < positions; x0 += kPositions) {
    const uint64_t count = std::min(kPositions, positions - x0);
    Vec acc[kPositions][V];
    for (uint64_t r = 0; r < kPositions; ++r) {
      for (int k = 0; k < V; ++k) acc[r][k] = bias != nullptr ? load<Vec>(bias + o0 + L * k) : zero;
    }
    const float *rows[kPositions];
    for (uint64_t r = 0; r < kPositions; ++r) rows[r] = in + (x0 + std::min(r, count - 1)) * cin;
    for (uint64_t c = 0; c < cin; ++c) {
      Vec w[V];
      for (int k = 0; k < V; ++k) w[k] = load<Vec>(weight + c * C + o0 + L * k);
      for (uint64_t r = 0; r < kPositions; ++r) {
        QORV_BROADCAST(v, rows[r][c]);
        for (int k = 0; k < V; ++k) acc[r][k] += w[k] * v;
      }
    }
    for (uint64_t r = 0; r < count; ++r) {
      float *row = out + (x0 + r) * C;
      const float *add = f.add != nullptr ? f.add + (x0 + r) * C : nullptr;
      for (int k = 0; k < V; ++k) finish_store(acc[r][k], f, o0 + L * k, add, row);
    }
  }
}

// Needs C to be a multiple of 8.
QORV_KERNEL void pointwise_narrow(const float *__restrict in, uint64_t positions, uint64_t cin,
                                  const float *__restrict weight, uint64_t C, const float *bias, const Finish f,
                                  float *__restrict out) {
  // Twelve sums, two weight vectors and the broadcast: 15 of AVX2's 16
  // vector registers, and eight loads for twelve multiply-adds.
  uint64_t o0 = 0;
  for (; o0 + 16 <= C; o0 += 16) pointwise_block<v8, 2, 6>(in, positions, cin, weight, C, bias, f, out, o0);
  if (o0 < C) pointwise_block<v8, 1, 8>(in, positions, cin, weight, C, bias, f, out, o0);
}

#if QORV_HAS_WIDE_KERNELS
QORV_WIDE_KERNEL void pointwise_wide(const float *__restrict in, uint64_t positions, uint64_t cin,
                                     const float *__restrict weight, uint64_t C, const float *bias, const Finish f,
                                     float *__restrict out) {
  // 24 sums, two weight vectors and the broadcast of AVX-512's 32 registers.
  uint64_t o0 = 0;
  // Rows of 8, 16 or 32 positions (the bands of a halving encoder) would
  // leave a third of the last block of 12 idle: blocks of 8 fit them exactly.
  const bool eights = positions % 8 == 0 && positions % 12 != 0;
  for (; o0 + 32 <= C; o0 += 32) {
    if (eights) {
      pointwise_block<v16, 2, 8>(in, positions, cin, weight, C, bias, f, out, o0);
    } else {
      pointwise_block<v16, 2, 12>(in, positions, cin, weight, C, bias, f, out, o0);
    }
  }
  if (o0 + 16 <= C) {
    pointwise_block<v16, 1, 16>(in, positions, cin, weight, C, bias, f, out, o0);
    o0 += 16;
  }
  if (o0 < C) pointwise_block<v8, 1, 8>(in, positions, cin, weight, C, bias, f, out, o0);
}
#endif

void pointwise_kernel(const float *in, uint64_t positions, uint64_t cin, const float *weight, uint64_t C,
                      const float *bias, const Finish &f, float *out) {
#if QORV_HAS_WIDE_KERNELS
  if (wide_vectors()) return pointwise_wide(in, positions, cin, weight, C, bias, f, out);
#endif
  pointwise_narrow(in, positions, cin, weight, C, bias, f, out);
}

// A group's outputs [o0, o0 + L·V) (of out_per_group, padded to whole
// 8-lane vectors in `padded`) for P positions at a time, held in registers
// over all taps and inputs: each input value, broadcast, times a row of
// output weights ([tap][input][padded outputs] per group) loaded once for the
// P positions, whose sums form independent chains. Whole vectors take the
// finish before their store; a partial last vector stores its real lanes,
// which the caller finishes after.
template <class Vec, int V, int P>
inline __attribute__((always_inline)) void group_block(const FrameShape &d, const float *in, uint64_t rows,
                                                       uint64_t width, const float *weight, const float *bias,
                                                       const Finish &f, float *out, uint64_t g, uint64_t o0,
                                                       uint64_t padded) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t C = d.out_channels, per_group = d.in_channels / d.groups, out_per_group = C / d.groups;
  const uint64_t first = g * out_per_group + o0;
  const Vec zero = {};
  const float *group_weight = weight + g * d.kernel_h * d.kernel_w * per_group * padded + o0;
  const uint64_t step = d.stride_w * d.in_channels;
  for (uint64_t x0 = 0; x0 < d.w_out; x0 += P) {
    const uint64_t count = std::min<uint64_t>(P, d.w_out - x0);
    Vec acc[P][V];
    for (int r = 0; r < P; ++r) {
      for (int k = 0; k < V; ++k) acc[r][k] = zero;
    }
    // Positions past the row's end repeat the last one and are not stored.
    uint64_t offsets[P];
    for (int r = 0; r < P; ++r) offsets[r] = (x0 + std::min<uint64_t>(r, count - 1)) * step;
    for (uint64_t i = 0; i < d.kernel_h; ++i) {
      const float *row = kernel_row(d, in, rows, width, i);
      if (row == nullptr) continue;
      for (uint64_t j = 0; j < d.kernel_w; ++j) {
        const float *src = row + j * d.dilation_w * d.in_channels + g * per_group;
        const float *w = group_weight + (i * d.kernel_w + j) * per_group * padded;
        for (uint64_t c = 0; c < per_group; ++c, w += padded) {
          for (int r = 0; r < P; ++r) {
            QORV_BROADCAST(v, src[offsets[r] + c]);
            for (int k = 0; k < V; ++k) acc[r][k] += load<Vec>(w + L * k) * v;
          }
        }
      }
    }
    for (uint64_t r = 0; r < count; ++r) {
      float *row = out + (x0 + r) * C;
      const float *add = f.add != nullptr ? f.add + (x0 + r) * C : nullptr;
      for (int k = 0; k < V; ++k) {
        const uint64_t o = first + L * k;
        const uint64_t lanes = std::min<uint64_t>(L, out_per_group - std::min(out_per_group, o0 + L * k));
        if (lanes == L) {
          Vec v = acc[r][k];
          if (bias != nullptr) v += load<Vec>(bias + o);
          finish_store(v, f, o, add, row);
        } else {
          for (uint64_t l = 0; l < lanes; ++l) row[o + l] = acc[r][k][l] + (bias != nullptr ? bias[o + l] : 0.0f);
        }
      }
    }
  }
}

// The first convolution when it is not depthwise: group by group, each input
// broadcast over the group's outputs. Outputs that are not whole 8-lane
// vectors are finished in a second pass.
// Blocks of 4, 3, 2 or 1 vectors by P positions; 16-lane blocks may leave
// one 8-lane vector of the padded outputs at the end.
template <class Vec, int P4, int P3, int P2, int P1>
inline __attribute__((always_inline)) void grouped_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                      uint64_t width, const float *weight, const float *bias,
                                                      const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t C = d.out_channels, out_per_group = C / d.groups;
  const uint64_t padded = (out_per_group + 7) / 8 * 8;
  // With a partial vector per group every output is finished afterwards.
  const bool whole = out_per_group % 8 == 0;
  const Finish inner = whole ? f : Finish{};
  for (uint64_t g = 0; g < d.groups; ++g) {
    uint64_t o0 = 0;
    for (; o0 + 4 * L <= padded; o0 += 4 * L) group_block<Vec, 4, P4>(d, in, rows, width, weight, bias, inner, out, g, o0, padded);
    switch ((padded - o0) / L) {
      case 3: group_block<Vec, 3, P3>(d, in, rows, width, weight, bias, inner, out, g, o0, padded); break;
      case 2: group_block<Vec, 2, P2>(d, in, rows, width, weight, bias, inner, out, g, o0, padded); break;
      case 1: group_block<Vec, 1, P1>(d, in, rows, width, weight, bias, inner, out, g, o0, padded); break;
      default: break;
    }
    o0 += (padded - o0) / L * L;
    if (o0 < padded) group_block<v8, 1, 8>(d, in, rows, width, weight, bias, inner, out, g, o0, padded);
  }
  if (!whole) finish_rows(out, d.w_out, C, nullptr, f);
}

// Lane p of one step of the fold below: vectors a and b, in blocks of 2H
// lanes, become the sum of the block's halves, a's in the block's first H
// lanes and b's in its last H.
template <uint64_t L, uint64_t H, bool High>
constexpr int32_t fold_lane(uint64_t p) {
  const uint64_t block = p / (2 * H) * (2 * H), r = p % (2 * H);
  return static_cast<int32_t>((r >= H ? L : 0) + block + r % H + (High ? H : 0));
}

template <class Vec, uint64_t H, size_t... P>
[[gnu::always_inline]] inline Vec fold(const Vec &a, const Vec &b, std::index_sequence<P...>) {
  constexpr uint64_t L = sizeof...(P);
  return __builtin_shufflevector(a, b, fold_lane<L, H, false>(P)...) +
         __builtin_shufflevector(a, b, fold_lane<L, H, true>(P)...);
}

// Leaves in lane p of v[0] the sum of the lanes of v[p], for p < L: a
// transposing tree of L − 1 folds of two shuffles and an addition, where
// summing the lanes of each vector alone would be a dependent chain per
// vector. The order stays put: after the folds of half-width H, lanes
// [k · 2H, k · 2H + H) of v[i] hold partial sums of the original
// v[i + k · 2H], and the next H lanes those of v[i + H + k · 2H].
template <class Vec, uint64_t H>
[[gnu::always_inline]] inline void fold_step(Vec *v) {
  for (uint64_t i = 0; i < H; ++i) v[i] = fold<Vec, H>(v[i], v[i + H], std::make_index_sequence<kLanesOf<Vec>>{});
  if constexpr (H > 1) fold_step<Vec, H / 2>(v);
}

// A single dense output, L positions at a time: per position the vector
// sum over taps and channel vectors of weights times inputs (a remainder of
// 8 channels on 16 lanes fills the lower half), the weights loaded once for
// the L positions, then the lanes of the L sums folded into one vector; the
// finish is a second pass over the one-channel row.
template <class Vec>
inline __attribute__((always_inline)) void dot_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                  uint64_t width, const float *weight, const float *bias,
                                                  const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t cin = d.in_channels;
  for (uint64_t x0 = 0; x0 < d.w_out; x0 += L) {
    const uint64_t count = std::min<uint64_t>(L, d.w_out - x0);
    // Positions past the row's end repeat the last one and are not stored.
    uint64_t offsets[L];
    for (uint64_t l = 0; l < L; ++l) offsets[l] = (x0 + std::min<uint64_t>(l, count - 1)) * d.stride_w * cin;
    Vec acc[L];
    for (uint64_t l = 0; l < L; ++l) acc[l] = Vec{};
    for (uint64_t i = 0; i < d.kernel_h; ++i) {
      const float *row = kernel_row(d, in, rows, width, i);
      if (row == nullptr) continue;
      for (uint64_t j = 0; j < d.kernel_w; ++j) {
        const float *src = row + j * d.dilation_w * cin;
        const float *w = weight + (i * d.kernel_w + j) * cin;
        uint64_t c = 0;
        for (; c + L <= cin; c += L) {
          const Vec wv = load<Vec>(w + c);
#pragma GCC unroll 16
          for (uint64_t l = 0; l < L; ++l) acc[l] += wv * load<Vec>(src + offsets[l] + c);
        }
        if (c < cin) {
          Vec wv = {};
          __builtin_memcpy(&wv, w + c, 8 * sizeof(float));
#pragma GCC unroll 16
          for (uint64_t l = 0; l < L; ++l) {
            Vec v = {};
            __builtin_memcpy(&v, src + offsets[l] + c, 8 * sizeof(float));
            acc[l] += wv * v;
          }
        }
      }
    }
    fold_step<Vec, L / 2>(acc);
    const float b = bias != nullptr ? bias[0] : 0.0f;
    for (uint64_t l = 0; l < count; ++l) out[x0 + l] = acc[0][l] + b;
  }
  finish_rows(out, d.w_out, 1, nullptr, f);
}

// Lane p of the first (Second false) or second row of a pair whose H × H
// blocks off the diagonal swap places: the step of a transpose by blocks.
template <uint64_t L, uint64_t H, bool Second>
constexpr int32_t swap_lane(uint64_t p) {
  const bool upper = (p & H) != 0;
  return static_cast<int32_t>(Second ? (upper ? L + p : p + H) : (upper ? L + p - H : p));
}

template <class Vec, uint64_t H, size_t... P>
[[gnu::always_inline]] inline void swap_blocks(Vec &a, Vec &b, std::index_sequence<P...>) {
  constexpr uint64_t L = sizeof...(P);
  const Vec first = __builtin_shufflevector(a, b, swap_lane<L, H, false>(P)...);
  b = __builtin_shufflevector(a, b, swap_lane<L, H, true>(P)...);
  a = first;
}

// Transposes L vectors of L lanes in place: log2(L) steps of L shuffles.
template <class Vec, uint64_t H>
[[gnu::always_inline]] inline void transpose_step(Vec *v) {
  for (uint64_t i = 0; i < kLanesOf<Vec>; ++i) {
    if ((i & H) == 0) swap_blocks<Vec, H>(v[i], v[i + H], std::make_index_sequence<kLanesOf<Vec>>{});
  }
  if constexpr (H > 1) transpose_step<Vec, H / 2>(v);
}

// Whether a convolution runs along positions: 1 × 1 with stride 1 and fewer
// outputs than a vector per group over whole vectors of inputs per group (the
// five filter taps of each group of the coefficient skip), where vectors of
// outputs would leave lanes idle and broadcast one input per product.
bool runs_along_positions(const FrameShape &d, uint64_t lanes) {
  const uint64_t per_group = d.in_channels / d.groups, out_per_group = d.out_channels / d.groups;
  return d.kernel_h == 1 && d.kernel_w == 1 && d.stride_w == 1 && out_per_group < 8 && per_group % lanes == 0;
}

// That convolution, L positions at a time: each block of L inputs of L
// positions is transposed in registers, so that a vector holds one input
// channel along the positions, and each output of the group adds that vector
// times its weight, broadcast (the grouped layout: per group, [in of group]
// [outputs padded to 8]). The sums, finished, are stored output by output.
template <class Vec>
inline __attribute__((always_inline)) void position_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                       uint64_t width, const float *weight, const float *bias,
                                                       const Finish &f, float *out) {
  constexpr uint64_t L = kLanesOf<Vec>;
  const uint64_t C = d.out_channels, cin = d.in_channels;
  const uint64_t per_group = cin / d.groups, out_per_group = C / d.groups;
  const float *row = kernel_row(d, in, rows, width, 0);
  for (uint64_t x0 = 0; x0 < d.w_out; x0 += L) {
    const uint64_t count = std::min<uint64_t>(L, d.w_out - x0);
    for (uint64_t g = 0; g < d.groups; ++g) {
      Vec acc[8];
      for (int k = 0; k < 8; ++k) acc[k] = Vec{};
      for (uint64_t c0 = 0; c0 < per_group; c0 += L) {
        // Positions past the row's end repeat the last one and are not stored.
        Vec v[L];
        for (uint64_t l = 0; l < L; ++l) {
          v[l] = load<Vec>(row + (x0 + std::min<uint64_t>(l, count - 1)) * cin + g * per_group + c0);
        }
        transpose_step<Vec, L / 2>(v);
        const float *w = weight + (g * per_group + c0) * 8;
        for (uint64_t i = 0; i < L; ++i, w += 8) {
#pragma GCC unroll 8
          for (uint64_t k = 0; k < 8; ++k) {
            if (k >= out_per_group) break;
            QORV_BROADCAST(b, w[k]);
            acc[k] += b * v[i];
          }
        }
      }
      for (uint64_t k = 0; k < out_per_group; ++k) {
        const uint64_t o = g * out_per_group + k;
        Vec sums = acc[k];
        if (bias != nullptr) sums += bias[o];
        if (f.scale != nullptr) sums = f.shift[o] + sums * f.scale[o];
        if (f.relu) sums = sums > Vec{} ? sums : Vec{};  // NaN compares false and becomes 0, as relu_array()
        for (uint64_t l = 0; l < count; ++l) {
          const uint64_t at = (x0 + l) * C + o;
          out[at] = f.add != nullptr ? sums[l] + f.add[at] : sums[l];
        }
      }
    }
  }
}

// One output row of the first convolution: depthwise by the depthwise
// blocks above, a single dense output by dot products, a 1 × 1 convolution
// to fewer outputs than a vector per group along positions, every other shape by
// the grouped blocks, with P4 … P1 positions per block of 4 … 1 vectors.
template <class Vec, int P4, int P3, int P2, int P1>
inline __attribute__((always_inline)) void first_stage(const FrameShape &d, const float *in, uint64_t rows,
                                                    uint64_t width, const float *weight, const float *bias,
                                                    const Finish &f, float *out) {
  if (runs_depthwise(d.in_channels, d.out_channels, d.groups)) {
    depthwise_blocks<Vec>(d, in, rows, width, weight, bias, f, out);
  } else if (runs_as_dot(d.in_channels, d.out_channels, d.groups)) {
    dot_stage<Vec>(d, in, rows, width, weight, bias, f, out);
  } else if (runs_along_positions(d, kLanesOf<Vec>)) {
    position_stage<Vec>(d, in, rows, width, weight, bias, f, out);
  } else {
    grouped_stage<Vec, P4, P3, P2, P1>(d, in, rows, width, weight, bias, f, out);
  }
}

// Twelve accumulators: with the weight and the broadcast, 14 of AVX2's 16 registers.
QORV_KERNEL void first_stage_narrow(const FrameShape d, const float *__restrict in, uint64_t rows, uint64_t width,
                                    const float *__restrict weight, const float *bias, const Finish f,
                                    float *__restrict out) {
  first_stage<v8, 3, 4, 6, 8>(d, in, rows, width, weight, bias, f, out);
}

#if QORV_HAS_WIDE_KERNELS
// At most 24 accumulators of AVX-512's 32 registers.
QORV_WIDE_KERNEL void first_stage_wide(const FrameShape d, const float *__restrict in, uint64_t rows,
                                       uint64_t width, const float *__restrict weight, const float *bias,
                                       const Finish f, float *__restrict out) {
  first_stage<v16, 6, 8, 12, 16>(d, in, rows, width, weight, bias, f, out);
}
#endif

void first_stage_kernel(const FrameShape &d, const float *in, uint64_t rows, uint64_t width, const float *weight,
                        const float *bias, const Finish &f, float *out) {
#if QORV_HAS_WIDE_KERNELS
  if (wide_vectors()) return first_stage_wide(d, in, rows, width, weight, bias, f, out);
#endif
  first_stage_narrow(d, in, rows, width, weight, bias, f, out);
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
  // The rows padded along frequency: a copy with zero borders.
  TensorMut padded;
  if (pad_w_ != 0) {
    const uint64_t padded_width = width + 2 * pad_w_, line = padded_width * in_channels_, border = pad_w_ * in_channels_;
    const uint64_t extents[1] = {rows * line};
    padded = temporary_uninit(extents, arenas);
    for (uint64_t r = 0; r < rows; ++r) {
      float *dst = padded.data() + r * line;
      std::memset(dst, 0, border * sizeof(float));
      std::memcpy(dst + border, in + r * width * in_channels_, width * in_channels_ * sizeof(float));
      std::memset(dst + line - border, 0, border * sizeof(float));
    }
    in = padded.data();
    width = padded_width;
  }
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
      finish_rows(out, w_out, out_channels_, pointwise_bias, finish);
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
    layers_[l] = GruLayer{p->weight_ih.view(), p->weight_hh.view(), p->bias_ih.view(), p->bias_hh.view(),
                          p->half_weight_ih, p->half_weight_hh};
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
    vector_times_weights(source, h, layer.weight_ih, layer.half_weight_ih, layer.bias_ih.data(), gi);
    vector_times_weights(state, h, layer.weight_hh, layer.half_weight_hh, layer.bias_hh.data(), gh);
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

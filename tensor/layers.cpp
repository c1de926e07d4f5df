#include "tensor/layers.h"
#include "tensor/ops/kernel.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "tensor/error.h"
#include "tensor/ops/ops.h"
#include "tensor/ops/vector_math.h"

namespace qorv::tensor {

void require_matrix(const Tensor &t, uint64_t rows, uint64_t cols, const char *what) {
  if (t.is_absent()) QORV_FATAL("%s is missing", what);
  if (t.ndim() < 2 || t.shape()[0] != rows || t.shape()[1] != cols) {
    QORV_FATAL("%s must be a [%" PRIu64 ", %" PRIu64 "] matrix", what, rows, cols);
  }
  if (rows == 0 || cols == 0) return;
  uint64_t reach = 0, part = 0;
  if (__builtin_mul_overflow(rows - 1, t.strides()[0], &reach) ||
      __builtin_mul_overflow(cols - 1, t.strides()[1], &part) || __builtin_add_overflow(reach, part, &reach) ||
      reach >= t.len()) {
    QORV_FATAL("%s reaches past its %" PRIu64 " elements", what, t.len());
  }
}

void require_vector(const Tensor &t, uint64_t n, const char *what) {
  if (t.is_absent()) QORV_FATAL("%s is missing", what);
  if (t.element_count() != n || !t.is_standard_layout() || t.len() < n) {
    QORV_FATAL("%s must hold %" PRIu64 " contiguous values", what, n);
  }
}

// ---- Conv2d ----

Conv2d::Conv2d(const Conv2dConfig &config, const Conv2dParams &params) : c_(config) {
  if (c_.groups == 0 || c_.in_channels % c_.groups != 0 || c_.out_channels % c_.groups != 0) {
    QORV_FATAL("Conv2d: %" PRIu64 " groups do not divide %" PRIu64 " -> %" PRIu64 " channels", c_.groups,
               c_.in_channels, c_.out_channels);
  }
  if (c_.stride_h == 0 || c_.stride_w == 0) QORV_FATAL("attempt to divide by zero");
  if (c_.kernel_h == 0 || c_.kernel_w == 0 || c_.dilation_h == 0 || c_.dilation_w == 0) {
    QORV_FATAL("Conv2d: kernel extents and dilations must be non-zero");
  }
  if (c_.groups == 1) {
    mode_ = Mode::Dense;
  } else if (c_.groups == c_.in_channels && c_.out_channels % c_.groups == 0) {
    mode_ = Mode::Depthwise;
  } else {
    mode_ = Mode::Grouped;
  }
  require_matrix(params.weight, c_.out_channels, c_.in_channels / c_.groups * c_.kernel_h * c_.kernel_w,
                 "Conv2d weight");
  weight_ = params.weight.view();
  if (params.bias.is_present()) {
    require_vector(params.bias, c_.out_channels, "Conv2d bias");
    bias_ = params.bias.view();
  }
}

uint64_t Conv2d::out_height(uint64_t h) const {
  const uint64_t span = c_.dilation_h * (c_.kernel_h - 1) + 1;
  if (h + 2 * c_.pad_h < span) QORV_FATAL("Conv2d: input height %" PRIu64 " is smaller than the kernel", h);
  return (h + 2 * c_.pad_h - span) / c_.stride_h + 1;
}

uint64_t Conv2d::out_width(uint64_t w) const {
  const uint64_t span = c_.dilation_w * (c_.kernel_w - 1) + 1;
  if (w + 2 * c_.pad_w < span) QORV_FATAL("Conv2d: input width %" PRIu64 " is smaller than the kernel", w);
  return (w + 2 * c_.pad_w - span) / c_.stride_w + 1;
}

TensorMut Conv2d::forward(const Tensor &input, ArenaSet &arenas) const {
  const uint64_t rank = input.ndim();
  if (rank != 3 && rank != 4) QORV_FATAL("Conv2D only works for 3D and 4D inputs");
  const Dims &s = input.shape4();
  const uint64_t h_out = out_height(s[2]), w_out = out_width(s[3]);
  if (rank == 3) return forward_single_volume(input, arenas, h_out, w_out);
  if (s[0] == 1) {
    // One item, as every streaming frame: its volume is the whole output.
    const Dims &st = input.strides4();
    const Tensor item(Storage{StorageKind::Borrowed}, input.data(), input.len(), 3, Dims{1, s[1], s[2], s[3]},
                      Dims{st[1] * s[1], st[1], st[2], st[3]});
    TensorMut out = forward_single_volume(item, arenas, h_out, w_out);
    const Dims shape{1, c_.out_channels, h_out, w_out};
    out.set_layout(4, shape, standard_strides(shape));
    return out;
  }

  const uint64_t extents[4] = {s[0], c_.out_channels, h_out, w_out};
  TensorMut out = heap_uninit(extents, arenas);
  const uint64_t per_item = c_.out_channels * h_out * w_out;
  const Dims &st = input.strides4();
  for (uint64_t n = 0; n < s[0]; ++n) {
    if (n * st[0] >= input.len()) index_out_of_bounds(input.len(), n * st[0]);
    const Tensor item(Storage{StorageKind::Borrowed}, input.data() + n * st[0], input.len() - n * st[0], 3,
                      Dims{1, s[1], s[2], s[3]}, Dims{st[1] * s[1], st[1], st[2], st[3]});
    TensorMut result = forward_single_volume(item, arenas, h_out, w_out);
    std::memcpy(out.data() + n * per_item, result.data(), per_item * sizeof(float));
  }
  return out;
}

TensorMut Conv2d::forward_single_volume(const Tensor &input, ArenaSet &arenas, uint64_t h_out,
                                        uint64_t w_out) const {
  if (mode_ == Mode::Absent) QORV_FATAL("Conv2d: forward of an absent convolution");
  const uint64_t channels = input.shape4()[1];
  if (input.ndim() != 3 || channels != c_.in_channels) {
    QORV_FATAL("Conv2d: expected [%" PRIu64 ", H, W] input, got rank %" PRIu64 " with %" PRIu64 " channels",
               c_.in_channels, input.ndim(), channels);
  }
  const uint64_t positions = h_out * w_out;
  const uint64_t extents[2] = {c_.out_channels, positions};
  TensorMut out = heap_uninit(extents, arenas);

  const Dims &st = input.strides4();
  // A 1 × 1 kernel without stride or padding reads each channel's plane as
  // it is: when the planes are contiguous the input is its own column matrix.
  const bool plain_columns = c_.kernel_h == 1 && c_.kernel_w == 1 && c_.stride_h == 1 && c_.stride_w == 1 &&
                             c_.pad_h == 0 && c_.pad_w == 0 && st[3] == 1 && st[2] == w_out &&
                             (channels - 1) * st[1] + positions <= input.len();
  const auto columns_of = [&](uint64_t first_channel, uint64_t count) {
    const uint64_t start = first_channel * st[1];
    return Tensor(Storage{StorageKind::Borrowed}, input.data() + start, input.len() - start, 2,
                  Dims{1, 1, count, positions}, Dims{count * st[1], count * st[1], st[1], 1});
  };
  if (mode_ == Mode::Dense && plain_columns) {
    matmul(weight_, columns_of(0, channels), out);
  } else if (mode_ == Mode::Dense) {
    TensorMut columns = im2col(input, arenas, c_.kernel_h, c_.kernel_w, c_.stride_h, c_.stride_w, c_.pad_h,
                               c_.pad_w, c_.dilation_h, c_.dilation_w, h_out, w_out);
    matmul(weight_, columns.view(), out);
  } else if (mode_ == Mode::Grouped) {
    const uint64_t in_per_group = c_.in_channels / c_.groups, out_per_group = c_.out_channels / c_.groups;
    const Dims &is = input.shape4();
    for (uint64_t g = 0; g < c_.groups; ++g) {
      const uint64_t row0 = g * out_per_group * weight_.strides()[0];
      const Tensor rows(Storage{StorageKind::Borrowed}, weight_.data() + row0, weight_.len() - row0, 2,
                        Dims{1, 1, out_per_group, weight_.shape()[1]},
                        Dims{out_per_group * weight_.strides()[0], out_per_group * weight_.strides()[0],
                             weight_.strides()[0], weight_.strides()[1]});
      // Each group's product goes straight into its rows of the output.
      const uint64_t block = out_per_group * positions;
      const TensorMut product(Storage{StorageKind::Borrowed}, out.data() + g * block, out.len() - g * block, 2,
                              Dims{1, 1, out_per_group, positions}, Dims{block, block, positions, 1});
      if (plain_columns) {
        matmul(rows, columns_of(g * in_per_group, in_per_group), product);
        continue;
      }
      const uint64_t start = g * in_per_group * st[1];
      const Tensor part(Storage{StorageKind::Borrowed}, input.data() + start, input.len() - start, 3,
                        Dims{1, in_per_group, is[2], is[3]}, Dims{st[1] * in_per_group, st[1], st[2], st[3]});
      TensorMut columns = im2col(part, arenas, c_.kernel_h, c_.kernel_w, c_.stride_h, c_.stride_w, c_.pad_h,
                                 c_.pad_w, c_.dilation_h, c_.dilation_w, h_out, w_out);
      matmul(rows, columns.view(), product);
    }
  } else {
    depthwise(input, out, h_out, w_out);
  }

  if (bias_.is_present()) {
    for (uint64_t c = 0; c < c_.out_channels; ++c) {
      const float b = bias_.data()[c];
      float *row = out.data() + c * positions;
      for (uint64_t q = 0; q < positions; ++q) row[q] += b;
    }
  }
  const Dims shape{1, c_.out_channels, h_out, w_out};
  out.set_layout(3, shape, standard_strides(shape));
  return out;
}

namespace {


struct DepthwiseShape {
  uint64_t out_channels, multiplier, h_out, w_out;
  int64_t height, width;
  uint64_t kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w, pad_h, pad_w;
  uint64_t channel_stride, row_stride, column_stride;  // input
  uint64_t weight_row_stride, weight_column_stride;
};

// Output channel o = c · multiplier + j reads input channel c. Each output row
// accumulates its taps in kernel order, one tap over the whole row at a time;
// taps that fall into the padding are skipped, which is what a zero-padded
// input would contribute.
QORV_KERNEL void depthwise_kernel(const DepthwiseShape d, const float *__restrict input,
                                  const float *__restrict weight, float *__restrict out) {
  const int64_t sw = static_cast<int64_t>(d.stride_w);
  const uint64_t step = d.stride_w * d.column_stride;
  const uint64_t h_out = d.h_out, w_out = d.w_out, kernel_h = d.kernel_h, kernel_w = d.kernel_w;
  const int64_t height = d.height, width = d.width;
  for (uint64_t i = 0; i < d.out_channels * h_out * w_out; ++i) out[i] = 0.0f;
  // Input column of output column x for tap j: x · sw + offset_j. The range of
  // x that stays inside [0, width) depends on the tap only; it is worked out
  // once per tap here rather than once per channel and row (two divisions).
  constexpr uint64_t kMaxTaps = 64;
  int64_t firsts[kMaxTaps], lasts[kMaxTaps], offsets[kMaxTaps];
  const auto tap_range = [&](uint64_t j, int64_t *first, int64_t *last, int64_t *offset) {
    *offset = static_cast<int64_t>(j * d.dilation_w) - static_cast<int64_t>(d.pad_w);
    *first = *offset >= 0 ? 0 : (-*offset + sw - 1) / sw;
    *last = *offset >= width ? 0 : std::min<int64_t>(static_cast<int64_t>(w_out), (width - 1 - *offset) / sw + 1);
  };
  for (uint64_t j = 0; j < kernel_w && j < kMaxTaps; ++j) tap_range(j, &firsts[j], &lasts[j], &offsets[j]);
  for (uint64_t o = 0; o < d.out_channels; ++o) {
    const float *w = weight + o * d.weight_row_stride;
    const float *plane = input + (o / d.multiplier) * d.channel_stride;
    for (uint64_t y = 0; y < h_out; ++y) {
      float *__restrict row = out + (o * h_out + y) * w_out;
      for (uint64_t i = 0; i < kernel_h; ++i) {
        const int64_t iy = static_cast<int64_t>(y * d.stride_h + i * d.dilation_h) - static_cast<int64_t>(d.pad_h);
        if (iy < 0 || iy >= height) continue;
        const float *src_row = plane + static_cast<uint64_t>(iy) * d.row_stride;
        for (uint64_t j = 0; j < kernel_w; ++j) {
          int64_t first, last, offset;
          if (j < kMaxTaps) {
            first = firsts[j], last = lasts[j], offset = offsets[j];
          } else {
            tap_range(j, &first, &last, &offset);
          }
          if (last <= first) continue;
          const float tap = w[(i * kernel_w + j) * d.weight_column_stride];
          float *__restrict dst = row + first;
          const float *__restrict src = src_row + (first * sw + offset) * static_cast<int64_t>(d.column_stride);
          const uint64_t count = static_cast<uint64_t>(last - first);
          if (step == 1) {
            for (uint64_t x = 0; x < count; ++x) dst[x] += tap * src[x];
          } else {
            for (uint64_t x = 0; x < count; ++x) dst[x] += tap * src[x * step];
          }
        }
      }
    }
  }
}

// The same for rows short enough to stage: each input row is copied once into
// a zero-bordered buffer, so every tap reads a plain (strided) run and the
// row's taps fold into one pass without any per-tap bounds work. Network
// widths are a few dozen to a few hundred bins.
constexpr uint64_t kStagedRow = 1024;

QORV_KERNEL void depthwise_staged(const DepthwiseShape d, const float *__restrict input,
                                  const float *__restrict weight, float *__restrict out) {
  if (d.kernel_h == 1 && d.kernel_w == 1 && d.stride_h == 1 && d.stride_w == 1 && d.pad_h == 0 && d.pad_w == 0 &&
      d.column_stride == 1 && d.row_stride == d.w_out) {
    // A 1 × 1 kernel scales each channel's plane: no staging, one pass.
    const uint64_t plane = d.h_out * d.w_out;
    for (uint64_t o = 0; o < d.out_channels; ++o) {
      const float tap = weight[o * d.weight_row_stride];
      const float *__restrict src = input + (o / d.multiplier) * d.channel_stride;
      float *__restrict dst = out + o * plane;
      for (uint64_t q = 0; q < plane; ++q) dst[q] = tap * src[q];
    }
    return;
  }
  float buffer[kStagedRow + 8];
  const uint64_t pad = d.pad_w, width = static_cast<uint64_t>(d.width);
  const uint64_t sw = d.stride_w, dw = d.dilation_w, w_out = d.w_out, kw = d.kernel_w, wcs = d.weight_column_stride;
  for (uint64_t i = 0; i < pad; ++i) buffer[i] = buffer[pad + width + i] = 0.0f;
  for (uint64_t i = 0; i < d.out_channels * d.h_out * w_out; ++i) out[i] = 0.0f;
  // Each staged input row serves all `multiplier` output channels it feeds.
  for (uint64_t c = 0; c < d.out_channels / d.multiplier; ++c) {
    const float *plane = input + c * d.channel_stride;
    for (uint64_t y = 0; y < d.h_out; ++y) {
      for (uint64_t i = 0; i < d.kernel_h; ++i) {
        const int64_t iy = static_cast<int64_t>(y * d.stride_h + i * d.dilation_h) - static_cast<int64_t>(d.pad_h);
        if (iy < 0 || iy >= d.height) continue;
        const float *src = plane + static_cast<uint64_t>(iy) * d.row_stride;
        if (d.column_stride == 1) {
          for (uint64_t x = 0; x < width; ++x) buffer[pad + x] = src[x];
        } else {
          for (uint64_t x = 0; x < width; ++x) buffer[pad + x] = src[x * d.column_stride];
        }
        for (uint64_t o = c * d.multiplier; o < (c + 1) * d.multiplier; ++o) {
          float *__restrict row = out + (o * d.h_out + y) * w_out;
          const float *taps = weight + o * d.weight_row_stride + i * kw * wcs;
          if (kw == 3 && dw == 1) {
            const float t0 = taps[0], t1 = taps[wcs], t2 = taps[2 * wcs];
            if (sw == 1) {
              for (uint64_t x = 0; x < w_out; ++x) row[x] += (t0 * buffer[x] + t1 * buffer[x + 1]) + t2 * buffer[x + 2];
            } else {
              for (uint64_t x = 0; x < w_out; ++x) {
                const float *b = buffer + x * sw;
                row[x] += (t0 * b[0] + t1 * b[1]) + t2 * b[2];
              }
            }
            continue;
          }
          for (uint64_t j = 0; j < kw; ++j) {
            const float tap = taps[j * wcs];
            const float *b = buffer + j * dw;
            if (sw == 1) {
              for (uint64_t x = 0; x < w_out; ++x) row[x] += tap * b[x];
            } else {
              for (uint64_t x = 0; x < w_out; ++x) row[x] += tap * b[x * sw];
            }
          }
        }
      }
    }
  }
}

}  // namespace

void Conv2d::depthwise(const Tensor &input, const TensorMut &out, uint64_t h_out, uint64_t w_out) const {
  const Dims &is = input.shape4();
  const Dims &st = input.strides4();
  const uint64_t reach = (c_.in_channels - 1) * st[1] + (is[2] - 1) * st[2] + (is[3] - 1) * st[3];
  if (reach >= input.len()) index_out_of_bounds(input.len(), reach);
  const DepthwiseShape d{c_.out_channels, c_.out_channels / c_.in_channels, h_out, w_out,
                         static_cast<int64_t>(is[2]), static_cast<int64_t>(is[3]), c_.kernel_h, c_.kernel_w,
                         c_.stride_h, c_.stride_w, c_.dilation_h, c_.dilation_w, c_.pad_h, c_.pad_w,
                         st[1], st[2], st[3], weight_.strides()[0], weight_.strides()[1]};
  if (is[3] + 2 * c_.pad_w <= kStagedRow) {
    depthwise_staged(d, input.data(), weight_.data(), out.data());
  } else {
    depthwise_kernel(d, input.data(), weight_.data(), out.data());
  }
}

TensorMut im2col(const Tensor &input, ArenaSet &arenas, uint64_t kernel_h, uint64_t kernel_w, uint64_t stride_h,
                 uint64_t stride_w, uint64_t pad_h, uint64_t pad_w, uint64_t dilation_h, uint64_t dilation_w,
                 uint64_t h_out, uint64_t w_out) {
  Tensor padded;
  const Tensor *source = &input;
  if (pad_h != 0 || pad_w != 0) {
    padded = pad_copy(input, Padding{pad_w, pad_w, pad_h, pad_h}, arenas);
    source = &padded;
  }
  const Dims &s = source->shape4();
  const Dims &st = source->strides4();
  const uint64_t channels = s[1], height = s[2], width = s[3];
  const uint64_t extents[2] = {channels * kernel_h * kernel_w, h_out * w_out};
  TensorMut columns = temporary_uninit(extents, arenas);
  if ((h_out - 1) * stride_h + (kernel_h - 1) * dilation_h >= height ||
      (w_out - 1) * stride_w + (kernel_w - 1) * dilation_w >= width) {
    QORV_FATAL("im2col: output extent reaches past the input");
  }
  const uint64_t reach = (channels - 1) * st[1] + (height - 1) * st[2] + (width - 1) * st[3];
  if (reach >= source->len()) index_out_of_bounds(source->len(), reach);

  const float *src = source->data();
  float *dst = columns.data();
  for (uint64_t c = 0; c < channels; ++c) {
    for (uint64_t i = 0; i < kernel_h; ++i) {
      for (uint64_t j = 0; j < kernel_w; ++j) {
        for (uint64_t oh = 0; oh < h_out; ++oh) {
          const float *row = src + c * st[1] + (oh * stride_h + i * dilation_h) * st[2] + j * dilation_w * st[3];
          if (stride_w == 1 && st[3] == 1) {
            std::memcpy(dst, row, w_out * sizeof(float));
            dst += w_out;
          } else {
            for (uint64_t ow = 0; ow < w_out; ++ow) *dst++ = row[ow * stride_w * st[3]];
          }
        }
      }
    }
  }
  // The padded copy is released here; being below the columns on the stack,
  // its memory returns when the columns are released too.
  return columns;
}

// ---- BatchNorm2d ----

BatchNorm2d::BatchNorm2d(uint64_t num_features, const BatchNorm2dParams &params)
    : num_features_(num_features) {
  require_vector(params.weight, num_features, "BatchNorm2d weight");
  require_vector(params.bias, num_features, "BatchNorm2d bias");
  require_vector(params.running_mean, num_features, "BatchNorm2d running_mean");
  require_vector(params.running_var, num_features, "BatchNorm2d running_var");
  scale_.resize(num_features);
  shift_.resize(num_features);
  for (uint64_t c = 0; c < num_features; ++c) {
    scale_[c] = (1.0f / std::sqrt(params.running_var.data()[c] + kEps)) * params.weight.data()[c];
    shift_[c] = params.bias.data()[c] - params.running_mean.data()[c] * scale_[c];
  }
}

TensorMut BatchNorm2d::forward(Tensor input, ArenaSet &arenas) const {
  if (input.ndim() != 4) QORV_FATAL("index out of bounds: BatchNorm2d needs a rank-4 input");
  const Dims &s = input.shape4();
  if (s[1] != num_features_) {
    QORV_FATAL("BatchNorm2d over %" PRIu64 " features got %" PRIu64 " channels", num_features_, s[1]);
  }
  TensorMut out = heap_uninit(input.shape(), arenas);
  const uint64_t plane = s[2] * s[3];
  float *o = out.data();
  const bool flat = input.is_standard_layout() && input.len() >= input.element_count();
  RowMajorCursor cursor(s, input.strides4());
  for (uint64_t n = 0; n < s[0]; ++n) {
    for (uint64_t c = 0; c < s[1]; ++c) {
      const float scale = scale_[c], shift = shift_[c];
      if (flat) {
        const float *x = input.data() + (n * s[1] + c) * plane;
        for (uint64_t q = 0; q < plane; ++q) o[q] = shift + x[q] * scale;
        o += plane;
        continue;
      }
      for (uint64_t q = 0; q < plane; ++q, cursor.next()) {
        if (cursor.offset() >= input.len()) index_out_of_bounds(input.len(), cursor.offset());
        *o++ = shift + input.data()[cursor.offset()] * scale;
      }
    }
  }
  return out;  // the input is released on return
}

namespace {

// Channel c of `channels` planes of `plane` values: x = shift[c] + x · scale[c].
QORV_KERNEL void scale_shift_planes(float *x, uint64_t channels, uint64_t plane, const float *scale,
                                    const float *shift, bool then_relu) {
  for (uint64_t c = 0; c < channels; ++c, x += plane) {
    const float a = scale[c], b = shift[c];
    if (then_relu) {
      // As relu(): NaN compares false and becomes 0.
      for (uint64_t i = 0; i < plane; ++i) {
        const float v = b + x[i] * a;
        x[i] = v > 0.0f ? v : 0.0f;
      }
    } else {
      for (uint64_t i = 0; i < plane; ++i) x[i] = b + x[i] * a;
    }
  }
}

}  // namespace

void BatchNorm2d::fold_bias(const Tensor &bias) {
  require_vector(bias, num_features_, "BatchNorm2d folded bias");
  for (uint64_t c = 0; c < num_features_; ++c) shift_[c] += bias.data()[c] * scale_[c];
}

void BatchNorm2d::forward_in_place(const TensorMut &tensor, bool then_relu) const {
  if (tensor.ndim() != 4) QORV_FATAL("index out of bounds: BatchNorm2d needs a rank-4 input");
  const Dims &s = tensor.shape4();
  if (s[1] != num_features_) {
    QORV_FATAL("BatchNorm2d over %" PRIu64 " features got %" PRIu64 " channels", num_features_, s[1]);
  }
  if (!tensor.is_standard_layout() || tensor.len() < tensor.element_count()) {
    QORV_FATAL("BatchNorm2d in place needs a tensor in standard layout");
  }
  const uint64_t plane = s[2] * s[3];
  for (uint64_t n = 0; n < s[0]; ++n) {
    scale_shift_planes(tensor.data() + n * s[1] * plane, s[1], plane, scale_.data(), shift_.data(), then_relu);
  }
}

// ---- Linear ----

Linear::Linear(uint64_t in_features, uint64_t out_features, const LinearParams &params)
    : in_(in_features), out_(out_features) {
  require_matrix(params.weight, in_features, out_features, "Linear weight");
  weight_ = params.weight.view();
  if (params.bias.is_present()) {
    if (params.bias.element_count() != 0) require_vector(params.bias, out_features, "Linear bias");
    bias_ = params.bias.view();
  }
}

TensorMut Linear::forward(Tensor input, ArenaSet &arenas) const {
  const uint64_t rank = input.ndim();
  if (rank < 2) QORV_FATAL("index out of bounds: Linear needs an input of rank 2 to 4");
  if (input.shape()[rank - 1] != in_) {
    QORV_FATAL("Linear with %" PRIu64 " inputs got %" PRIu64 " features", in_, input.shape()[rank - 1]);
  }
  uint64_t rows = 1;
  for (uint64_t d = 0; d + 1 < rank; ++d) rows *= input.shape()[d];
  Tensor contiguous;
  Tensor matrix;
  if (rank == 2) {
    matrix = input.view();
  } else {
    const Tensor *source = &input;
    if (!input.is_standard_layout()) {
      contiguous = copy(input, arenas);
      source = &contiguous;
    }
    const Dims shape{1, 1, rows, in_};
    matrix = Tensor(Storage{StorageKind::Borrowed}, source->data(), source->len(), 2, shape, standard_strides(shape));
  }
  const uint64_t extents[2] = {rows, out_};
  TensorMut out = heap_uninit(extents, arenas);
  matmul(matrix, weight_, out);
  if (bias_.is_present()) {
    if (bias_.element_count() == 0) QORV_FATAL("chunk size must be non-zero");
    const float *b = bias_.data();
    for (uint64_t r = 0; r < rows; ++r) {
      float *row = out.data() + r * out_;
      for (uint64_t j = 0; j < out_; ++j) row[j] += b[j];
    }
  }
  Dims shape = input.shape4();
  shape[3] = out_;
  out.set_layout(rank, shape, standard_strides(shape));
  return out;
}

void Linear::forward_row(const float *x, float *y) const {
  vector_times_matrix(x, in_, weight_, bias_.is_present() ? bias_.data() : nullptr, y);
}

// ---- GRU ----

void gru_cell(uint64_t hidden_size, ArenaSet &arenas, const TensorMut &hidden, const Tensor &input,
              const GruLayer &layer) {
  const uint64_t rows = hidden.shape()[0];
  const uint64_t extents[2] = {rows, 3 * hidden_size};
  TensorMut gi = temporary_uninit(extents, arenas);
  const bool biased = layer.bias_ih.is_present() && layer.bias_hh.is_present();
  const uint64_t h = hidden_size;
  const uint64_t hrs = hidden.strides()[0], hcs = hidden.strides()[1];
  const auto fits = [](const Tensor &t, uint64_t n) { return t.is_standard_layout() && t.element_count() == n && t.len() >= n; };
  if (rows == 1 && hcs == 1 && hidden.shape()[1] == h && hidden.len() >= h && input.ndim() == 2 &&
      fits(input, input.shape()[1]) && layer.weight_ih.ndim() >= 2 && layer.weight_hh.ndim() >= 2 &&
      layer.weight_ih.shape()[0] == input.shape()[1] && layer.weight_ih.shape()[1] == 3 * h &&
      layer.weight_hh.shape()[0] == h && layer.weight_hh.shape()[1] == 3 * h &&
      (!biased || (fits(layer.bias_ih, 3 * h) && fits(layer.bias_hh, 3 * h)))) {
    // One frame through one layer, as every streaming call runs: both
    // products start from their biases and go straight into the gates.
    require_matrix(layer.weight_ih, input.shape()[1], 3 * h, "GRU weight_ih");
    require_matrix(layer.weight_hh, h, 3 * h, "GRU weight_hh");
    TensorMut gh = temporary_uninit(extents, arenas);
    vector_times_matrix(input.data(), input.shape()[1], layer.weight_ih, biased ? layer.bias_ih.data() : nullptr,
                        gi.data());
    vector_times_matrix(hidden.data(), h, layer.weight_hh, biased ? layer.bias_hh.data() : nullptr, gh.data());
    gru_gates(hidden.data(), 1, gi.data(), gh.data(), h);
    return;
  }
  matmul(input, layer.weight_ih, gi);
  TensorMut gh = temporary_uninit(extents, arenas);
  matmul(hidden.view(), layer.weight_hh, gh);
  for (uint64_t b = 0; b < rows; ++b) {
    float *xi = gi.data() + b * 3 * h;
    float *xh = gh.data() + b * 3 * h;
    if (biased) {
      for (uint64_t j = 0; j < 3 * h; ++j) {
        xi[j] += layer.bias_ih.data()[j];
        xh[j] += layer.bias_hh.data()[j];
      }
    }
    gru_gates(hidden.data() + b * hrs, hcs, xi, xh, h);
  }
}

}  // namespace qorv::tensor

/*
 * Checks the shapes of model tensors and prepares them for use by the network's blocks. Each
 * constructor validates a tensor before reading it or keeping a view, so the later passes can
 * index without checks. Batch norm constants are worked out here, while linear products are handed
 * to the matmul kernels and convolutions are run elsewhere from the stored settings and views.
 */
#include "tensor/layers.h"

#include <cinttypes>
#include <cmath>

#include "tensor/error.h"
#include "tensor/ops/matmul.h"

namespace qorv::tensor {

void require_matrix(const Tensor &t, uint64_t rows, uint64_t cols, const char *what) {
  if (t.is_absent()) QORV_FATAL("%s is missing", what);
  if (t.ndim() < 2 || t.shape()[0] != rows || t.shape()[1] != cols) {
    QORV_FATAL("%s must be a [%" PRIu64 ", %" PRIu64 "] matrix", what, rows, cols);
  }
  // An empty matrix has no last element, and rows - 1 would wrap to a huge value below.
  if (rows == 0 || cols == 0) return;
  // The furthest element read is (rows - 1) · stride 0 + (cols - 1) · stride 1: a 3 × 4 matrix
  // with strides 4 and 1 reaches 11, so needs 12 elements. Overflow is fatal too, since a wrapped
  // result could look in range.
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
  // The zero test must come first, as the remainders divide by groups.
  if (c_.groups == 0 || c_.in_channels % c_.groups != 0 || c_.out_channels % c_.groups != 0) {
    QORV_FATAL("Conv2d: %" PRIu64 " groups do not divide %" PRIu64 " -> %" PRIu64 " channels", c_.groups,
               c_.in_channels, c_.out_channels);
  }
  if (c_.stride_h == 0 || c_.stride_w == 0) QORV_FATAL("Conv2d: strides must be non-zero");
  if (c_.kernel_h == 0 || c_.kernel_w == 0 || c_.dilation_h == 0 || c_.dilation_w == 0) {
    QORV_FATAL("Conv2d: kernel extents and dilations must be non-zero");
  }
  // One group counts as dense even for 1 -> 1 channels; 8 -> 16 in 8 groups is depthwise, 8 -> 8
  // in 4 is grouped.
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
    // kEps keeps the root above zero when a channel's variance is 0.
    scale_[c] = (1.0f / std::sqrt(params.running_var.data()[c] + kEps)) * params.weight.data()[c];
    shift_[c] = params.bias.data()[c] - params.running_mean.data()[c] * scale_[c];
  }
}

void BatchNorm2d::fold_bias(const Tensor &bias) {
  require_vector(bias, num_features_, "BatchNorm2d folded bias");
  // Adds on every call, so the caller must then drop the convolution's own bias or it counts
  // twice.
  for (uint64_t c = 0; c < num_features_; ++c) shift_[c] += bias.data()[c] * scale_[c];
}

// ---- Linear ----

Linear::Linear(uint64_t in_features, uint64_t out_features, const LinearParams &params)
    : in_(in_features), out_(out_features) {
  require_matrix(params.weight, in_features, out_features, "Linear weight");
  weight_ = params.weight.view();
  half_weight_ = params.half_weight;
  if (params.bias.is_present()) {
    // A bias of zero elements is let through here and makes row_ready() false;
    // GroupedLinear::forward_row() stops on it.
    if (params.bias.element_count() != 0) require_vector(params.bias, out_features, "Linear bias");
    bias_ = params.bias.view();
  }
}

void Linear::forward_row(const float *x, float *y) const {
  vector_times_weights(x, in_, weight_, half_weight_, bias_.is_present() ? bias_.data() : nullptr, y);
}

void Linear::forward_rows(uint64_t rows, const float *x, uint64_t ldx, float *y, uint64_t ldy) const {
  rows_times_weights(rows, x, ldx, in_, weight_, half_weight_, bias_.is_present() ? bias_.data() : nullptr, y, ldy);
}

}  // namespace qorv::tensor

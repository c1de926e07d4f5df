// The standard layers' parameters, checked once: convolution, batch
// normalisation, linear and GRU. They are read-only tensors borrowed from the
// decoded model; the network's blocks run them.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/layer_params.h"
#include "tensor/tensor.h"

namespace qorv::tensor {

// Checks at construction that a parameter has the extents a layer reads and
// that its strides stay inside its elements; fatal otherwise. A model file
// carries shapes and strides as written, so this keeps every later read in
// bounds whatever the file says.
void require_matrix(const Tensor &t, uint64_t rows, uint64_t cols, const char *what);
void require_vector(const Tensor &t, uint64_t n, const char *what);

struct Conv2dConfig {
  uint64_t in_channels = 1, out_channels = 1, groups = 1;
  uint64_t pad_h = 0, pad_w = 0;
  uint64_t dilation_h = 1, dilation_w = 1;
  uint64_t stride_h = 1, stride_w = 1;
  uint64_t kernel_h = 1, kernel_w = 1;
};

class Conv2d {
 public:
  enum class Mode : uint8_t { Dense = 0, Grouped = 1, Depthwise = 2, Absent = 3 };

  // An absent convolution (optional pointwise stage not present).
  Conv2d() = default;
  Conv2d(const Conv2dConfig &config, const Conv2dParams &params);

  bool present() const { return mode_ != Mode::Absent; }
  const Conv2dConfig &config() const { return c_; }
  const Tensor &bias() const { return bias_; }
  const Tensor &weight() const { return weight_; }
  // Leaves the bias to the layer that follows (a batch norm that took it in).
  void drop_bias() { bias_ = Tensor(); }

 private:
  Conv2dConfig c_{};
  Tensor weight_;
  Tensor bias_;
  Mode mode_ = Mode::Absent;
};

class BatchNorm2d {
 public:
  BatchNorm2d() = default;
  BatchNorm2d(uint64_t num_features, const BatchNorm2dParams &params);
  bool present() const { return num_features_ != 0; }
  // Takes in the bias b of the convolution before it: (x + b)·scale + shift
  // becomes x·scale + (b·scale + shift), one pass fewer over the output.
  void fold_bias(const Tensor &bias);
  // x · scale[c] + shift[c] for channel c.
  const std::vector<float> &scale() const { return scale_; }
  const std::vector<float> &shift() const { return shift_; }

 private:
  uint64_t num_features_ = 0;
  // Per channel, worked out once: y = shift + x · scale.
  std::vector<float> scale_, shift_;
  static constexpr float kEps = 1e-5f;
};

class Linear {
 public:
  Linear() = default;
  Linear(uint64_t in_features, uint64_t out_features, const LinearParams &params);
  // y[0..out) = bias + x[0..in) · weight; only when row_ready().
  void forward_row(const float *x, float *y) const;
  // forward_row on `rows` rows of x (row stride ldx) into rows of y (row
  // stride ldy); each row's values are those forward_row gives it.
  void forward_rows(uint64_t rows, const float *x, uint64_t ldx, float *y, uint64_t ldy) const;
  bool row_ready() const { return bias_.is_absent() || bias_.element_count() != 0; }
  uint64_t in_features() const { return in_; }
  uint64_t out_features() const { return out_; }

 private:
  Tensor weight_, bias_;
  const uint16_t *half_weight_ = nullptr;  // the model's half-precision copy, if any
  uint64_t in_ = 0, out_ = 0;
};

// One GRU layer's parameters; the hidden state belongs to its block.
struct GruLayer {
  Tensor weight_ih, weight_hh, bias_ih, bias_hh;
  const uint16_t *half_weight_ih = nullptr, *half_weight_hh = nullptr;  // the model's copies, if any
};

}  // namespace qorv::tensor

// The standard layers: convolution, batch normalisation, linear and GRU cell.
// Parameters are read-only tensors borrowed from the decoded model; outputs
// come from the arenas.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/layer_params.h"
#include "tensor/arena/allocation.h"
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
  Mode mode() const { return mode_; }
  const Conv2dConfig &config() const { return c_; }
  const Tensor &bias() const { return bias_; }
  const Tensor &weight() const { return weight_; }
  // Leaves the bias to the layer that follows (a batch norm that took it in).
  void drop_bias() { bias_ = Tensor(); }
  uint64_t out_height(uint64_t h) const;
  uint64_t out_width(uint64_t w) const;

  // [C, H, W] or [N, C, H, W] in, a heap block [out, H_out, W_out] or
  // [N, out, H_out, W_out] out.
  TensorMut forward(const Tensor &input, ArenaSet &arenas) const;
  TensorMut forward_single_volume(const Tensor &input, ArenaSet &arenas, uint64_t h_out, uint64_t w_out) const;

 private:
  void depthwise(const Tensor &input, const TensorMut &out, uint64_t h_out, uint64_t w_out) const;

  Conv2dConfig c_{};
  Tensor weight_;
  Tensor bias_;
  Mode mode_ = Mode::Absent;
};

// Column matrix [C·kh·kw, H_out·W_out] of an input [C, H, W], as a stack
// temporary; a zero-padded copy of the input is made first when padding is set.
TensorMut im2col(const Tensor &input, ArenaSet &arenas, uint64_t kernel_h, uint64_t kernel_w, uint64_t stride_h,
                 uint64_t stride_w, uint64_t pad_h, uint64_t pad_w, uint64_t dilation_h, uint64_t dilation_w,
                 uint64_t h_out, uint64_t w_out);

class BatchNorm2d {
 public:
  BatchNorm2d() = default;
  BatchNorm2d(uint64_t num_features, const BatchNorm2dParams &params);
  bool present() const { return num_features_ != 0; }
  // Rank-4 input, consumed; a heap block of the same shape.
  TensorMut forward(Tensor input, ArenaSet &arenas) const;
  // The same on a rank-4 tensor in standard layout, in place, with ReLU in
  // the same pass when asked: the producing layer's fresh output is passed
  // over once instead of being copied into a new block and passed over again.
  void forward_in_place(const TensorMut &tensor, bool then_relu) const;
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
  // Rank 2 to 4 input, consumed; a heap block [..., out_features].
  TensorMut forward(Tensor input, ArenaSet &arenas) const;
  // y[0..out) = bias + x[0..in) · weight, for callers that place rows
  // themselves; only when row_ready().
  void forward_row(const float *x, float *y) const;
  bool row_ready() const { return bias_.is_absent() || bias_.element_count() != 0; }
  uint64_t in_features() const { return in_; }
  uint64_t out_features() const { return out_; }

 private:
  Tensor weight_, bias_;
  uint64_t in_ = 0, out_ = 0;
};

// One GRU layer's parameters; the hidden state belongs to the caller.
struct GruLayer {
  Tensor weight_ih, weight_hh, bias_ih, bias_hh;
};

// One time step for B rows: hidden [B, hidden] is updated in place from
// input [B, input_size].
void gru_cell(uint64_t hidden_size, ArenaSet &arenas, const TensorMut &hidden, const Tensor &input,
              const GruLayer &layer);

}  // namespace qorv::tensor

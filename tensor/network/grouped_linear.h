// A linear layer in independent groups of inputs and outputs.
#pragma once

#include <array>
#include <cstdint>

#include "tensor/layer_params.h"
#include "tensor/layers.h"

namespace qorv::tensor {

class GroupedLinear {
 public:
  static constexpr uint64_t kMaxGroups = 8;
  GroupedLinear() = default;
  GroupedLinear(uint64_t input_size, uint64_t output_size, uint64_t groups, const GroupedLinearParams &params);
  // One row: y[0..output_size) from x[0..input_size).
  void forward_row(const float *x, float *y) const;
  // forward_row on `rows` rows of x (row stride ldx) into rows of y (row
  // stride ldy).
  void forward_rows(uint64_t rows, const float *x, uint64_t ldx, float *y, uint64_t ldy) const;
  uint64_t input_size() const { return groups_ * in_per_group_; }
  uint64_t output_size() const { return groups_ * out_per_group_; }

 private:
  std::array<Linear, kMaxGroups> linears_{};
  uint64_t groups_ = 0;
  uint64_t in_per_group_ = 0, out_per_group_ = 0;
};

}  // namespace qorv::tensor

/*
 * Applies a linear layer as independent smaller ones: group g maps its slice of the input to its
 * slice of the output. The constructor builds the groups from their records, and forward_row() is
 * forward_rows() with one row. An error from a group leaves with that group's index added to its
 * layer path.
 */
#include "tensor/network/grouped_linear.h"

#include <cinttypes>
#include <cstdio>

#include "tensor/error.h"

namespace qorv::tensor {

GroupedLinear::GroupedLinear(uint64_t input_size, uint64_t output_size, uint64_t groups,
                             const GroupedLinearParams &params)
    : groups_(groups) {
  if (groups == 0) QORV_FATAL("GroupedLinear: the number of groups must be non-zero");
  // More groups would run past the fixed linears_ array.
  if (groups > kMaxGroups) {
    QORV_FATAL("GroupedLinear: %" PRIu64 " groups, at most %" PRIu64 " are supported", groups, kMaxGroups);
  }
  in_per_group_ = input_size / groups;
  out_per_group_ = output_size / groups;
  for (uint64_t g = 0; g < groups; ++g) {
    try {
      if (!params.linears[g].has_value()) QORV_FATAL("Item should exist");
      linears_[g] = Linear(in_per_group_, out_per_group_, *params.linears[g]);
    } catch (FatalError &error) {
      error.layer().enclose("linears", g);
      throw;
    }
  }
}

void GroupedLinear::forward_row(const float *x, float *y) const {
  forward_rows(1, x, input_size(), y, output_size());
}

void GroupedLinear::forward_rows(uint64_t rows, const float *x, uint64_t ldx, float *y, uint64_t ldy) const {
  for (uint64_t g = 0; g < groups_; ++g) {
    try {
      // A bias record of no values is refused here, as the batched path did.
      if (!linears_[g].row_ready()) QORV_FATAL("chunk size must be non-zero");
      // With 64 inputs and 32 outputs per group, group 2 starts at x + 128 and y + 64; ldx and ldy
      // still step whole rows.
      linears_[g].forward_rows(rows, x + g * in_per_group_, ldx, y + g * out_per_group_, ldy);
    } catch (FatalError &error) {
      error.layer().enclose("linears", g);
      throw;
    }
  }
}

}  // namespace qorv::tensor

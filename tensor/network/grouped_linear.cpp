#include "tensor/network/grouped_linear.h"

#include <cinttypes>

#include "tensor/error.h"

namespace qorv::tensor {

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

}  // namespace qorv::tensor

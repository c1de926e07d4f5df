// Row-major iteration of two differently shaped tensors in step.
#pragma once

#include <cinttypes>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qorv::tensor {

// Yields the element offsets of a four-slot shape in row-major order.
class RowMajorCursor {
 public:
  RowMajorCursor(const Dims &shape, const Dims &strides) : shape_(shape), strides_(strides) {
    // A zero extent leaves nothing to visit. Starting as done also keeps next() from computing an
    // extent minus one on zero, which would wrap.
    done_ = shape[0] == 0 || shape[1] == 0 || shape[2] == 0 || shape[3] == 0;
  }
  bool done() const { return done_; }
  uint64_t offset() const { return offset_; }
  void next() {
    // Counts like an odometer: a slot that runs out is rewound to index 0 and the carry moves one
    // slot left. With extents 2 × 3 and strides 3 and 1, the step from offset 2 first rewinds to
    // 0, then adds 3.
    for (int d = 3; d >= 0; --d) {
      if (++index_[d] < shape_[d]) {
        offset_ += strides_[d];
        return;
      }
      offset_ -= (shape_[d] - 1) * strides_[d];
      index_[d] = 0;
    }
    done_ = true;
  }

 private:
  Dims shape_, strides_;
  Dims index_{0, 0, 0, 0};
  uint64_t offset_ = 0;
  bool done_;
};

[[noreturn]] inline void index_out_of_bounds(uint64_t len, uint64_t index) {
  QORV_FATAL("index out of bounds: the len is %" PRIu64 " but the index is %" PRIu64, len, index);
}

template <class F>
void walk_in_step(const Dims &shape_a, const Dims &strides_a, uint64_t len_a, const Dims &shape_b,
                  const Dims &strides_b, uint64_t len_b, F &&f) {
  RowMajorCursor a(shape_a, strides_a), b(shape_b, strides_b);
  // Each pair is checked just before f sees it, so f has already run on the earlier pairs when an
  // offset is fatal.
  for (; !a.done() && !b.done(); a.next(), b.next()) {
    if (a.offset() >= len_a) index_out_of_bounds(len_a, a.offset());
    if (b.offset() >= len_b) index_out_of_bounds(len_b, b.offset());
    f(a.offset(), b.offset());
  }
}

}  // namespace qorv::tensor

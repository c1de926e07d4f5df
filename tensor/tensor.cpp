/*
 * Turns per-dimension ranges into bounded views and copies strided elements into dense memory. A
 * slice resolves its ranges to a start, an end and a shape, checks them against the source's len,
 * and only then offsets the data pointer, so the view shares the source's memory and strides.
 * Gathering checks the farthest element once, merges adjacent dimensions and copies run by run.
 */
#include "tensor/tensor.h"

#include <cinttypes>
#include <cstring>

#include "tensor/error.h"

namespace qorv::tensor {

Dims right_aligned(std::span<const uint64_t> extents) {
  if (extents.size() > 4) QORV_FATAL("tensor rank %zu is above 4", extents.size());
  Dims shape{1, 1, 1, 1};
  // Extents {2, 3} become {1, 1, 2, 3}; an empty list gives four ones, a single element.
  const std::size_t lead = 4 - extents.size();
  for (std::size_t i = 0; i < extents.size(); ++i) shape[lead + i] = extents[i];
  return shape;
}

namespace {
int64_t resolve(int64_t index, int64_t extent) {
  // kToEnd is tested first because it is a positive sentinel, not an index. Negative values count
  // from the end: -1 with extent 5 gives 4.
  if (index == kToEnd) return extent;
  return index < 0 ? index + extent : index;
}
}  // namespace

ViewInfo calculate_view_info(std::span<const ViewRange> ranges, std::span<const uint64_t> shape,
                             std::span<const uint64_t> strides) {
  if (ranges.size() != shape.size() || shape.size() != strides.size() || shape.size() > 4) {
    QORV_FATAL("view of a rank-%zu tensor needs %zu ranges, got %zu", shape.size(), shape.size(), ranges.size());
  }
  int64_t start = 0;
  // Offset of the last selected element, inclusive until the return adds 1. Rows 1 to the end and
  // columns 0 to 2 of a 2 × 3 tensor with strides 3 and 1 give start 3, last 4 and end 5.
  int64_t last = 0;
  uint64_t extents[4] = {};
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto d = static_cast<int64_t>(shape[k]);
    const auto s = static_cast<int64_t>(strides[k]);
    const int64_t end_k = resolve(ranges[k].end, d);
    const int64_t start_k = resolve(ranges[k].start, d);
    const int64_t extent = end_k - start_k;
    if (start_k < 0 || extent < 0) {
      QORV_FATAL("slice index starts at %" PRId64 " but ends at %" PRId64, start_k, end_k);
    }
    int64_t step = 0, tail = 0;
    // Extents and strides above INT64_MAX turn negative in the casts and are rejected here, along
    // with products and sums that overflow.
    if (d < 0 || s < 0 || __builtin_mul_overflow(start_k, s, &step) ||
        __builtin_mul_overflow(extent - 1, s, &tail) || __builtin_add_overflow(start, step, &start) ||
        __builtin_add_overflow(last, step + tail, &last)) {
      QORV_FATAL("slice index out of range");
    }
    extents[k] = static_cast<uint64_t>(extent);
  }
  return ViewInfo{right_aligned({extents, ranges.size()}), static_cast<uint64_t>(start),
                  static_cast<uint64_t>(last + 1)};
}

void gather(const float *src, uint64_t len, const Dims &shape, const Dims &strides, float *dst) {
  if (shape[0] == 0 || shape[1] == 0 || shape[2] == 0 || shape[3] == 0) return;
  // One bounds check for the farthest element instead of one per element.
  uint64_t reach = 0;
  // Strides are unsigned, so the last index of each dimension gives the largest offset: extents 2
  // × 3 with strides 3 and 1 reach 5 and need a len of at least 6. Overflow saturates, which fails
  // the check below.
  for (int d = 0; d < 4; ++d) {
    uint64_t part = 0;
    if (__builtin_mul_overflow(shape[d] - 1, strides[d], &part) || __builtin_add_overflow(reach, part, &reach)) {
      reach = UINT64_MAX;
      break;
    }
  }
  if (reach >= len) {
    // Report the first offending element in walk order, as an element-wise walk would.
    for_each_offset(shape, strides, [&](uint64_t offset) {
      if (offset >= len) QORV_FATAL("index out of bounds: the len is %" PRIu64 " but the index is %" PRIu64, len, offset);
    });
  }
  // Dimensions whose elements lie back to back merge into one run, so a
  // contiguous source is a single copy and short rows do not cost a call each.
  Dims s = shape, st = strides;
  // Extents {1, 2, 3, 4} with strides {24, 12, 4, 1} merge to a run of 12, then 24. Requiring s[2]
  // > 1 ends the loop once only unit extents are left to shift in.
  while (s[2] > 1 && st[2] == s[3] * st[3] && st[3] == 1) {
    s[3] *= s[2];
    s[2] = s[1], st[2] = st[1];
    s[1] = s[0], st[1] = st[0];
    s[0] = 1;
  }
  const uint64_t run = s[3];
  const Dims &sh = s;
  const Dims &str = st;
  for (uint64_t i0 = 0; i0 < sh[0]; ++i0) {
    for (uint64_t i1 = 0; i1 < sh[1]; ++i1) {
      for (uint64_t i2 = 0; i2 < sh[2]; ++i2) {
        const float *row = src + i0 * str[0] + i1 * str[1] + i2 * str[2];
        if (str[3] == 1) {
          std::memcpy(dst, row, run * sizeof(float));
        } else {
          for (uint64_t i3 = 0; i3 < run; ++i3) dst[i3] = row[i3 * str[3]];
        }
        dst += run;
      }
    }
  }
}

template <bool Mutable>
BasicTensor<Mutable> slice(const BasicTensor<Mutable> &source, std::span<const ViewRange> ranges) {
  const ViewInfo info = calculate_view_info(ranges, source.shape(), source.strides());
  if (info.start > info.end) {
    QORV_FATAL("slice index starts at %" PRIu64 " but ends at %" PRIu64, info.start, info.end);
  }
  if (info.end > source.len()) {
    QORV_FATAL("range end index %" PRIu64 " out of range for slice of length %" PRIu64, info.end, source.len());
  }
  // The strides stay as they were because a range only moves the origin and shrinks extents. The
  // new len covers just the selected span, so later bounds checks apply to the view, not the whole
  // source.
  return BasicTensor<Mutable>(Storage{StorageKind::Borrowed}, source.data() + info.start, info.end - info.start,
                              source.ndim(), info.shape, source.strides4());
}

// The template body is visible only here, so both tensor kinds are instantiated for other
// translation units to link against.
template Tensor slice(const Tensor &, std::span<const ViewRange>);
template TensorMut slice(const TensorMut &, std::span<const ViewRange>);

}  // namespace qorv::tensor

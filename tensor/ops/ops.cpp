/*
 * Joins, permutes, pads, reshapes and combines tensors of up to four dimensions. Shapes and
 * strides are handled in a four-slot form aligned to the right, so axis i of a rank-r tensor sits
 * in slot 4 − r + i and the unused leading slots hold 1. Layout changes such as permute and
 * reshape only rewrite this metadata, while the copying operations fill a caller's tensor or a new
 * block taken from the arenas. Element-wise operations run a flat loop when the layout is standard
 * and otherwise follow the strides element by element. Inconsistent ranks or extents end in
 * QORV_FATAL.
 */
#include "tensor/ops/ops.h"
#include "tensor/ops/kernel.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "tensor/error.h"
#include "tensor/ops/vector_math.h"

namespace qorv::tensor {
namespace {


// __restrict promises that the two ranges are disjoint, which lets the compiler vectorize without
// considering aliasing. add() tests for overlap before it comes here; calling this with
// overlapping ranges would be undefined behaviour.
QORV_KERNEL void add_flat(float *__restrict a, const float *__restrict b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) a[i] += b[i];
}

// The same loop without the promise, so its result is that of strictly ascending order. If b is a
// − 1, for example, each step reads the sum just stored, and a becomes a running sum.
void add_flat_overlapping(float *a, const float *b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) a[i] += b[i];
}

QORV_KERNEL void scale_flat(float *x, uint64_t n, float factor) {
  for (uint64_t i = 0; i < n; ++i) x[i] *= factor;
}

// Scalar tanh for tensors that are not in standard layout. A float exponential overflows a little
// above x = 88.7, so x = 100 would yield NaN without the infinity test below. A NaN input passes
// that test and stays NaN.
float tanh_one(float x) {
  const float ep = std::exp(x), en = std::exp(-x);
  // When an exponential overflows the quotient is inf/inf; the limit is ±1.
  if (std::isinf(ep) || std::isinf(en)) return x > 0.0f ? 1.0f : -1.0f;
  return (ep - en) / (ep + en);
}

// Needs no overflow case: for a very negative x the exponential becomes infinite and 1/inf is the
// correct limit 0.
float sigmoid_one(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// Applies f to the elements in place. In standard layout the elements are one contiguous run and
// strides can be ignored; otherwise offsets are derived from shape and strides, and are checked
// against the length before the access because the strides alone do not guarantee that they stay
// inside the block.
template <class F>
void map_in_place(const TensorMut &t, F &&f) {
  float *d = t.data();
  if (t.is_standard_layout()) {
    const uint64_t n = t.len();
    for (uint64_t i = 0; i < n; ++i) d[i] = f(d[i]);
    return;
  }
  const uint64_t len = t.len();
  for_each_offset(t.shape4(), t.strides4(), [&](uint64_t offset) {
    if (offset >= len) index_out_of_bounds(len, offset);
    d[offset] = f(d[offset]);
  });
}

// Treats both ranges as half-open, so blocks that merely touch do not overlap: with a = [0, 4) and
// b = [4, 8) the second comparison, 4 < 4, fails.
bool overlaps(const float *a, uint64_t na, const float *b, uint64_t nb) { return a < b + nb && b < a + na; }

void check_permutation(const Permutation &p, uint64_t rank) {
  for (uint64_t i = 0; i < 4; ++i) {
    // Entries beyond the rank are unused and need only be below 4. This lets one constant such as
    // {1, 0, 2, 3} serve ranks 2, 3 and 4, while an entry within the rank may not refer to an axis
    // that the tensor lacks.
    if (p[i] >= 4 || (i < rank && p[i] >= rank)) {
      QORV_FATAL("index out of bounds: permutation entry %" PRIu64 " is %" PRIu64 " for rank %" PRIu64, i, p[i],
                 rank);
    }
  }
}

}  // namespace

// ---- concatenation ----

Dims create_output_shape(std::span<const Tensor *const> inputs, uint64_t axis) {
  // The result takes the summed extent along the axis and the remaining extents from the first
  // input, so the inputs have to agree on those.
  if (inputs.empty() || inputs.size() > 8) QORV_FATAL("concat takes 1 to 8 inputs, got %zu", inputs.size());
  const uint64_t rank = inputs[0]->ndim();
  if (axis >= rank) QORV_FATAL("index out of bounds: concat axis %" PRIu64 " of rank %" PRIu64, axis, rank);
  Dims shape = inputs[0]->shape4();
  uint64_t total = 0;
  for (const Tensor *t : inputs) {
    if (t->ndim() != rank) QORV_FATAL("concat inputs must have equal rank");
    total += t->shape4()[4 - rank + axis];
  }
  shape[4 - rank + axis] = total;
  return shape;
}

void concat(std::span<const Tensor *const> inputs, uint64_t axis, const TensorMut &out) {
  const Dims shape = create_output_shape(inputs, axis);
  const uint64_t rank = inputs[0]->ndim();
  const uint64_t slot = 4 - rank + axis;
  // Output is built from runs: outer counts the positions before the axis, inner the elements
  // behind one step along it. Joining [2, 3] and [2, 1] along axis 1 gives outer = 2 and inner =
  // 1, so each output row receives 3 elements from the first input and then 1 from the second.
  uint64_t outer = 1, inner = 1;
  for (uint64_t d = 0; d < slot; ++d) outer *= shape[d];
  for (uint64_t d = slot + 1; d < 4; ++d) inner *= shape[d];
  if (outer * shape[slot] * inner > out.len()) QORV_FATAL("slice index: concat output too small");
  float *dst = out.data();
  for (uint64_t o = 0; o < outer; ++o) {
    for (const Tensor *t : inputs) {
      // Run o of an input starts at o · run, which holds only for densely packed row-major data.
      // Strides are not consulted, so inputs and output must be in standard layout.
      const uint64_t run = t->shape4()[slot] * inner;
      if ((o + 1) * run > t->len()) {
        QORV_FATAL("range end index %" PRIu64 " out of range for slice of length %" PRIu64, (o + 1) * run, t->len());
      }
      std::memcpy(dst, t->data() + o * run, run * sizeof(float));
      dst += run;
    }
  }
}

TensorMut concat_into_output(std::span<Tensor> inputs, ArenaSet &arenas) {
  if (inputs.empty() || inputs.size() > 8) QORV_FATAL("concat takes 1 to 8 inputs, got %zu", inputs.size());
  // The array has room for 8 entries; the size check above keeps the loop within it.
  const Tensor *pointers[8];
  for (std::size_t i = 0; i < inputs.size(); ++i) pointers[i] = &inputs[i];
  const std::span<const Tensor *const> views(pointers, inputs.size());
  const uint64_t rank = inputs[0].ndim();
  const Dims shape = create_output_shape(views, rank - 1);
  // Uninitialized memory is enough because concat writes the whole shape. The span skips the 4 −
  // rank leading slots, so the result has the rank of the inputs.
  TensorMut out = heap_uninit(std::span<const uint64_t>(shape.data() + 4 - rank, rank), arenas);
  concat(views, rank - 1, out);
  // The caller's tensors are emptied, last one first, and only after concat has read them.
  for (std::size_t i = inputs.size(); i-- > 0;) inputs[i] = Tensor();
  return out;
}

// ---- permutation and transposition ----

template <bool M>
void permute(BasicTensor<M> &tensor, const Permutation &permutation) {
  const uint64_t rank = tensor.ndim();
  check_permutation(permutation, rank);
  // Works on copies, since the loop still reads the old layout from the tensor. Extents and
  // strides move together and the data stays put: [2, 3] with strides [3, 1] under {1, 0} becomes
  // [3, 2] with strides [1, 3]. The result is generally no longer in standard layout, which the
  // reshaping functions below insist on.
  Dims shape = tensor.shape4(), strides = tensor.strides4();
  const uint64_t lead = 4 - rank;
  for (uint64_t i = 0; i < rank; ++i) {
    shape[lead + i] = tensor.shape4()[lead + permutation[i]];
    strides[lead + i] = tensor.strides4()[lead + permutation[i]];
  }
  tensor.set_layout(rank, shape, strides);
}
template void permute(Tensor &, const Permutation &);
template void permute(TensorMut &, const Permutation &);

void permute_into_tensor(const Tensor &src, const TensorMut &dst, const Permutation &permutation) {
  const uint64_t rank = src.ndim();
  if (rank < 1 || rank > 4) QORV_FATAL("internal error: entered unreachable code: ndim must be between 1 and 4");
  check_permutation(permutation, rank);
  // Source strides in destination order: walking dst row-major reads src.
  const uint64_t lead = 4 - rank;
  // Leading slots keep extent 1, so the strides left in them never contribute to an offset.
  Dims shape{1, 1, 1, 1}, strides = src.strides4();
  for (uint64_t i = 0; i < rank; ++i) {
    shape[lead + i] = src.shape4()[lead + permutation[i]];
    strides[lead + i] = src.strides4()[lead + permutation[i]];
  }
  // The destination is filled as one contiguous row-major run; only its length is checked, and its
  // own shape and strides are not used.
  const uint64_t count = shape[0] * shape[1] * shape[2] * shape[3];
  if (count > dst.len()) index_out_of_bounds(dst.len(), dst.len());
  gather(src.data(), src.len(), shape, strides, dst.data());
}

TensorMut permute_copy(const Tensor &tensor, const Permutation &permutation, ArenaSet &arenas) {
  if (tensor.ndim() != 4) QORV_FATAL("permute_copy needs a rank-4 tensor, got rank %" PRIu64, tensor.ndim());
  check_permutation(permutation, 4);
  const Dims &d = tensor.shape4();
  // Extents are listed in destination order, matching the order in which permute_into_tensor
  // writes.
  const uint64_t extents[4] = {d[permutation[0]], d[permutation[1]], d[permutation[2]], d[permutation[3]]};
  TensorMut out = temporary_uninit(extents, arenas);
  permute_into_tensor(tensor, out, permutation);
  return out;
}

void transpose_standard_layout(const Tensor &src, const TensorMut &dst) {
  const uint64_t rank = src.ndim();
  if (rank < 2) QORV_FATAL("index out of bounds: transpose needs rank 2 or more");
  if (rank == 2 && src.is_standard_layout()) {
    const uint64_t rows = src.shape()[0], cols = src.shape()[1];
    if (rows * cols > src.len() || rows * cols > dst.len()) QORV_FATAL("slice index: transpose out of range");
    const float *s = src.data();
    float *d = dst.data();
    // Small matrices are transposed directly. Larger ones go in tiles of 32 × 32, because one side
    // is always accessed with a long stride, and a tile of 4 KiB per side keeps the touched lines
    // in cache until they are used up. For 2 × 3, element (0, 2) moves from s[2] to d[4].
    if (rows <= 64 && cols <= 64) {
      for (uint64_t j = 0; j < cols; ++j) {
        for (uint64_t i = 0; i < rows; ++i) d[j * rows + i] = s[i * cols + j];
      }
      return;
    }
    constexpr uint64_t kTile = 32;
    for (uint64_t i0 = 0; i0 < rows; i0 += kTile) {
      for (uint64_t j0 = 0; j0 < cols; j0 += kTile) {
        // Clips the tiles at the edges: with 70 rows the last one covers rows 64 to 69.
        const uint64_t i1 = std::min(rows, i0 + kTile), j1 = std::min(cols, j0 + kTile);
        for (uint64_t i = i0; i < i1; ++i) {
          for (uint64_t j = j0; j < j1; ++j) d[j * rows + i] = s[i * cols + j];
        }
      }
    }
    return;
  }
  // Any other rank or layout: swap the first two dimensions element by element.
  Permutation swap_first_two{1, 0, 2, 3};
  permute_into_tensor(src, dst, swap_first_two);
}

// ---- padding and shape changes ----

TensorMut pad_copy(const Tensor &tensor, const Padding &padding, ArenaSet &arenas) {
  if (!tensor.is_standard_layout()) QORV_FATAL("pad_copy needs a tensor in standard layout");
  const uint64_t rank = tensor.ndim();
  if (rank < 2) QORV_FATAL("index out of bounds: pad_copy needs rank 2 or more");
  const Dims &in = tensor.shape4();
  Dims out_shape = in;
  // Slots 3 and 2 are the last two dimensions whatever the rank, and planes below counts
  // everything in front of them, which is 1 for rank 2.
  out_shape[3] += padding.left + padding.right;
  out_shape[2] += padding.top + padding.bottom;
  TensorMut out = temporary_uninit(std::span<const uint64_t>(out_shape.data() + 4 - rank, rank), arenas);
  const uint64_t rows = in[2], width = in[3], out_width = out_shape[3], out_rows = out_shape[2];
  const uint64_t planes = in[0] * in[1];
  if (planes * rows * width > tensor.len()) QORV_FATAL("slice index: pad_copy input shorter than its shape");
  float *d = out.data();
  const float *s = tensor.data();
  // Without vertical padding, each output row is written exactly once as zeros, data, zeros, which
  // saves clearing the whole block first.
  if (padding.top == 0 && padding.bottom == 0) {
    for (uint64_t r = 0; r < planes * rows; ++r) {
      float *row = d + r * out_width;
      std::memset(row, 0, padding.left * sizeof(float));
      std::memcpy(row + padding.left, s + r * width, width * sizeof(float));
      std::memset(row + padding.left + width, 0, padding.right * sizeof(float));
    }
    return out;
  }
  // The block comes uninitialized, so it is cleared before the rows are copied into its interior.
  // With top = 1, left = 2 and output planes of 4 × 5, row 0 of plane 1 starts at (4 + 1 + 0) · 5
  // + 2 = 27.
  std::memset(d, 0, out.len() * sizeof(float));
  for (uint64_t p = 0; p < planes; ++p) {
    for (uint64_t r = 0; r < rows; ++r) {
      std::memcpy(d + (p * out_rows + padding.top + r) * out_width + padding.left, s + (p * rows + r) * width,
                  width * sizeof(float));
    }
  }
  return out;
}

namespace {
// The reshaping functions below reinterpret the same memory under new extents, which is only valid
// while the elements lie contiguously in row-major order.
template <bool M>
void require_standard(const BasicTensor<M> &t, const char *what) {
  if (!t.is_standard_layout()) QORV_FATAL("%s needs a tensor in standard layout", what);
}

template <bool M>
void set_standard(BasicTensor<M> &t, uint64_t rank, const Dims &shape) {
  t.set_layout(rank, shape, standard_strides(shape));
}
}  // namespace

template <bool M>
void flatten_range(BasicTensor<M> &tensor) {
  require_standard(tensor, "flatten_range");
  if (tensor.ndim() != 4) return;
  const Dims &s = tensor.shape4();
  // Merges the last two dimensions, turning [1, 2, 3, 4] into [1, 2, 12]. Tensors of another rank
  // were returned unchanged above, though they too must be in standard layout.
  set_standard(tensor, 3, Dims{1, s[0], s[1], s[2] * s[3]});
}
template void flatten_range(Tensor &);
template void flatten_range(TensorMut &);

template <bool M>
void squeeze_leading(BasicTensor<M> &tensor) {
  require_standard(tensor, "squeeze_leading");
  const uint64_t rank = tensor.ndim();
  if (rank == 0 || tensor.shape()[0] != 1) QORV_FATAL("index out of bounds: no leading extent of 1 to remove");
  // Right alignment makes lowering the rank sufficient: the removed extent of 1 simply becomes an
  // unused leading slot.
  set_standard(tensor, rank - 1, tensor.shape4());
}
template void squeeze_leading(Tensor &);
template void squeeze_leading(TensorMut &);

template <bool M>
void split_last(BasicTensor<M> &tensor, uint64_t inner) {
  require_standard(tensor, "split_last");
  const uint64_t rank = tensor.ndim();
  const Dims &s = tensor.shape4();
  // inner == 0 is tested before the remainder, which would otherwise divide by zero. Rank 4 is
  // refused because the new dimension needs a free slot.
  if (rank == 0 || rank >= 4 || inner == 0 || s[3] % inner != 0) {
    QORV_FATAL("index out of bounds: cannot split extent %" PRIu64 " of a rank-%" PRIu64 " tensor by %" PRIu64, s[3],
               rank, inner);
  }
  // Shifts the extents one slot to the left, dropping the unused first one: [2, 12] split by 4
  // becomes [2, 3, 4].
  set_standard(tensor, rank + 1, Dims{s[1], s[2], s[3] / inner, inner});
}
template void split_last(Tensor &, uint64_t);
template void split_last(TensorMut &, uint64_t);

template <bool M>
void reshape(BasicTensor<M> &tensor, std::span<const int64_t> targets) {
  require_standard(tensor, "reshape");
  if (targets.size() > 4) QORV_FATAL("reshape to rank %zu is above 4", targets.size());
  int wildcards = 0;
  uint64_t known = 1;
  for (int64_t t : targets) {
    if (t == -1) {
      ++wildcards;
    } else if (t < 0) {
      QORV_FATAL("Invalid reshape input");
    } else {
      known *= static_cast<uint64_t>(t);
    }
  }
  if (wildcards > 1) QORV_FATAL("Cannot have multiple wildcards in reshape");
  // A target of 0 is refused even without a wildcard, which also keeps the division below defined.
  if (known == 0) QORV_FATAL("attempt to divide by zero");
  const uint64_t count = tensor.element_count();
  uint64_t extents[4];
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The wildcard takes what the known extents leave over: 24 elements with targets {2, -1, 4}
    // give 24 / 8 = 3.
    extents[i] = targets[i] == -1 ? count / known : static_cast<uint64_t>(targets[i]);
  }
  set_standard(tensor, targets.size(), right_aligned({extents, targets.size()}));
}
template void reshape(Tensor &, std::span<const int64_t>);
template void reshape(TensorMut &, std::span<const int64_t>);

template <bool M>
void unsqueeze(BasicTensor<M> &tensor) {
  require_standard(tensor, "unsqueeze");
  if (tensor.ndim() >= 4) QORV_FATAL("index out of bounds: cannot unsqueeze a rank-4 tensor");
  // The slot in front already holds 1, so raising the rank is enough; this undoes squeeze_leading.
  set_standard(tensor, tensor.ndim() + 1, tensor.shape4());
}
template void unsqueeze(Tensor &);
template void unsqueeze(TensorMut &);

// ---- element-wise ----

void add(const TensorMut &a, const Tensor &b) {
  if (a.is_standard_layout() && b.is_standard_layout()) {
    // In this path shapes are not compared: elements are paired by position, up to the shorter
    // length.
    const uint64_t n = std::min(a.len(), b.len());
    if (overlaps(a.data(), n, b.data(), n)) {
      add_flat_overlapping(a.data(), b.data(), n);
    } else {
      add_flat(a.data(), b.data(), n);
    }
    return;
  }
  float *d = a.data();
  const float *s = b.data();
  walk_in_step(a.shape4(), a.strides4(), a.len(), b.shape4(), b.strides4(), b.len(),
               [&](uint64_t da, uint64_t db) { d[da] += s[db]; });
}

QORV_KERNEL void relu_array(float *x, uint64_t n) {
  // NaN compares false, so it becomes 0 like any value that is not above 0.
  for (uint64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

void relu(const TensorMut &tensor) {
  if (tensor.is_standard_layout()) {
    relu_array(tensor.data(), tensor.len());
    return;
  }
  // Uses the same comparison as relu_array, so NaN becomes 0 on both paths.
  map_in_place(tensor, [](float x) { return x > 0.0f ? x : 0.0f; });
}

void tanh(const TensorMut &tensor) {
  if (tensor.is_standard_layout()) {
    // Source and destination are the same array, so the result replaces the input.
    tanh_array(tensor.data(), tensor.data(), tensor.len());
    return;
  }
  map_in_place(tensor, tanh_one);
}

void sigmoid(const TensorMut &tensor) {
  if (tensor.is_standard_layout()) {
    sigmoid_array(tensor.data(), tensor.data(), tensor.len());
    return;
  }
  map_in_place(tensor, sigmoid_one);
}

void scale(const TensorMut &tensor, float factor) {
  if (tensor.is_standard_layout()) {
    scale_flat(tensor.data(), tensor.len(), factor);
    return;
  }
  map_in_place(tensor, [factor](float x) { return x * factor; });
}

TensorMut broadcast_mul(const Tensor &a, const Tensor &b, ArenaSet &arenas) {
  // A dimension of extent 1 is stretched by setting its stride to 0, which makes the cursor reread
  // the same element. With a = [1, 2, 3, 4] and b = [1, 1, 3, 1], b gets stride 0 in dimensions 1
  // and 3, and one factor per row of a is applied to both planes. Extents that differ without one
  // being 1 are fatal.
  Dims shape{}, sa = a.strides4(), sb = b.strides4();
  for (int d = 0; d < 4; ++d) {
    const uint64_t ea = a.shape4()[d], eb = b.shape4()[d];
    shape[d] = std::max(ea, eb);
    if (ea != shape[d]) {
      if (ea != 1) QORV_FATAL("Cannot broadcast dimension %d: original=%" PRIu64 " target=%" PRIu64, d, ea, shape[d]);
      sa[d] = 0;
    }
    if (eb != shape[d]) {
      if (eb != 1) QORV_FATAL("Cannot broadcast dimension %d: original=%" PRIu64 " target=%" PRIu64, d, eb, shape[d]);
      sb[d] = 0;
    }
  }
  TensorMut out = heap_uninit(shape, arenas);
  float *o = out.data();
  const float *pa = a.data(), *pb = b.data();
  // Both cursors walk the output shape and advance together, so testing one for the end covers
  // both, and the output can be written sequentially. The result has rank 4 whatever the ranks of
  // the operands.
  RowMajorCursor ca(shape, sa), cb(shape, sb);
  for (; !ca.done(); ca.next(), cb.next()) {
    if (ca.offset() >= a.len()) index_out_of_bounds(a.len(), ca.offset());
    if (cb.offset() >= b.len()) index_out_of_bounds(b.len(), cb.offset());
    *o++ = pa[ca.offset()] * pb[cb.offset()];
  }
  return out;
}

void copy_from_tensor(const TensorMut &dst, const Tensor &src) {
  if (dst.is_standard_layout() && src.is_standard_layout()) {
    // Two standard layouts need only equal lengths, not equal shapes, as the data is copied as one
    // run.
    if (dst.len() != src.len()) {
      QORV_FATAL("source slice length (%" PRIu64 ") does not match destination slice length (%" PRIu64 ")",
                 src.len(), dst.len());
    }
    // memmove rather than memcpy, so source and destination may overlap.
    std::memmove(dst.data(), src.data(), dst.len() * sizeof(float));
    return;
  }
  float *d = dst.data();
  const float *s = src.data();
  walk_in_step(dst.shape4(), dst.strides4(), dst.len(), src.shape4(), src.strides4(), src.len(),
               [&](uint64_t od, uint64_t os) { d[od] = s[os]; });
}

}  // namespace qorv::tensor

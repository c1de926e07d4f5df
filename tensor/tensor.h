// Tensors: strided views of at most four dimensions over 32-bit floats.
//
// Shapes and strides are right-aligned in four slots: the real extents sit in
// the last ndim slots and the leading slots hold extent 1 with the stride a
// contiguous tensor would have there, so every rank can be walked as four
// dimensions. A tensor also records who owns its memory; dropping it releases
// that memory (an arena slot or block, or a heap buffer).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace qorv::tensor {

class StackArena;
class HeapArena;

using Dims = std::array<uint64_t, 4>;

enum class StorageKind : uint8_t {
  Owned,           // heap buffer owned by the tensor
  StackTemporary,  // a StackArena slot
  HeapBlock,       // a HeapArena block
  Borrowed,        // someone else's memory: a model file, the StateArena, another tensor
  Absent,          // no tensor (an optional parameter left out, state not created yet)
};

struct Storage {
  StorageKind kind = StorageKind::Absent;
  float *owned_buffer = nullptr;  // Owned
  uint64_t owned_capacity = 0;    // Owned, in elements
  StackArena *stack = nullptr;    // StackTemporary
  HeapArena *heap = nullptr;      // HeapBlock
  uint8_t slot = 0;               // StackTemporary, HeapBlock
};

// Row-major strides of a four-slot shape (d1*d2*d3, d2*d3, d3, 1).
constexpr Dims standard_strides(const Dims &shape) {
  return {shape[1] * shape[2] * shape[3], shape[2] * shape[3], shape[3], 1};
}

// Right-aligns up to four extents into a four-slot shape.
Dims right_aligned(std::span<const uint64_t> extents);

// Releases the memory a storage record owns. Defined with the arenas.
void release_storage(Storage &storage) noexcept;

template <bool Mutable>
class BasicTensor {
 public:
  using Element = std::conditional_t<Mutable, float, const float>;

  // An absent tensor.
  BasicTensor() = default;
  ~BasicTensor() { release_storage(storage_); }

  BasicTensor(const BasicTensor &) = delete;
  BasicTensor &operator=(const BasicTensor &) = delete;
  BasicTensor(BasicTensor &&other) noexcept { take(other); }
  BasicTensor &operator=(BasicTensor &&other) noexcept {
    if (this != &other) {
      release_storage(storage_);
      take(other);
    }
    return *this;
  }
  // A writable tensor becomes a read-only one, keeping its storage.
  template <bool M = Mutable, std::enable_if_t<!M, int> = 0>
  BasicTensor(BasicTensor<true> &&other) noexcept {
    take(other);
  }

  // Builds a tensor from its parts; the caller vouches for the storage.
  BasicTensor(Storage storage, Element *data, uint64_t len, uint64_t ndim, const Dims &shape, const Dims &strides)
      : storage_(storage), data_(data), len_(len), ndim_(ndim), shape_(shape), strides_(strides) {}

  // A Borrowed tensor in standard layout over len elements.
  static BasicTensor borrowed(Element *data, uint64_t len, std::span<const uint64_t> extents) {
    const Dims shape = right_aligned(extents);
    return BasicTensor(Storage{StorageKind::Borrowed}, data, len, extents.size(), shape, standard_strides(shape));
  }

  bool is_absent() const { return storage_.kind == StorageKind::Absent; }
  bool is_present() const { return !is_absent(); }
  StorageKind storage_kind() const { return storage_.kind; }
  const Storage &storage() const { return storage_; }
  Element *data() const { return data_; }
  uint64_t len() const { return len_; }
  uint64_t ndim() const { return ndim_; }
  const Dims &shape4() const { return shape_; }
  const Dims &strides4() const { return strides_; }
  // The logical extents: the last ndim slots.
  std::span<const uint64_t> shape() const { return {shape_.data() + 4 - ndim_, static_cast<std::size_t>(ndim_)}; }
  std::span<const uint64_t> strides() const {
    return {strides_.data() + 4 - ndim_, static_cast<std::size_t>(ndim_)};
  }
  // Product of the extents.
  uint64_t element_count() const { return shape_[0] * shape_[1] * shape_[2] * shape_[3]; }

  bool is_standard_layout() const {
    const Dims standard = standard_strides(shape_);
    for (uint64_t i = 4 - ndim_; i < 4; ++i) {
      if (strides_[i] != standard[i]) return false;
    }
    return true;
  }

  // A Borrowed read-only view of the same elements.
  BasicTensor<false> view() const {
    return BasicTensor<false>(Storage{StorageKind::Borrowed}, data_, len_, ndim_, shape_, strides_);
  }
  // A Borrowed writable view of the same elements.
  template <bool M = Mutable, std::enable_if_t<M, int> = 0>
  BasicTensor<true> view_mut() const {
    return BasicTensor<true>(Storage{StorageKind::Borrowed}, data_, len_, ndim_, shape_, strides_);
  }

  // Rewrites shape and strides in place (the shape-only operations).
  void set_layout(uint64_t ndim, const Dims &shape, const Dims &strides) {
    ndim_ = ndim;
    shape_ = shape;
    strides_ = strides;
  }

 private:
  template <bool>
  friend class BasicTensor;

  template <bool M>
  void take(BasicTensor<M> &other) {
    storage_ = other.storage_;
    data_ = other.data_;
    len_ = other.len_;
    ndim_ = other.ndim_;
    shape_ = other.shape_;
    strides_ = other.strides_;
    other.storage_ = Storage{};
    other.data_ = nullptr;
    other.len_ = 0;
  }

  Storage storage_{};
  Element *data_ = nullptr;
  uint64_t len_ = 0;
  uint64_t ndim_ = 0;
  Dims shape_{1, 1, 1, 1};
  Dims strides_{1, 1, 1, 1};
};

using Tensor = BasicTensor<false>;
using TensorMut = BasicTensor<true>;

// One dimension's range of a view; kToEnd as end (or start) means the extent.
struct ViewRange {
  int64_t start;
  int64_t end;
};
inline constexpr int64_t kToEnd = INT64_MAX;

struct ViewInfo {
  Dims shape;      // right-aligned, leading slots 1
  uint64_t start;  // first element, relative to the source's data
  uint64_t end;    // one past the last element
};

// Shape and element range of a view; one range per dimension of the source.
ViewInfo calculate_view_info(std::span<const ViewRange> ranges, std::span<const uint64_t> shape,
                             std::span<const uint64_t> strides);

// A Borrowed view of part of a tensor; fatal "slice index" error if the range
// is reversed or reaches past the source's len.
template <bool Mutable>
BasicTensor<Mutable> slice(const BasicTensor<Mutable> &source, std::span<const ViewRange> ranges);

// Visits every element offset of a four-slot shape in row-major order.
template <class F>
inline void for_each_offset(const Dims &shape, const Dims &strides, F &&f) {
  for (uint64_t i0 = 0; i0 < shape[0]; ++i0) {
    for (uint64_t i1 = 0; i1 < shape[1]; ++i1) {
      for (uint64_t i2 = 0; i2 < shape[2]; ++i2) {
        const uint64_t base = i0 * strides[0] + i1 * strides[1] + i2 * strides[2];
        for (uint64_t i3 = 0; i3 < shape[3]; ++i3) f(base + i3 * strides[3]);
      }
    }
  }
}

// Copies the elements a four-slot shape and strides address, in row-major
// order, to dst; fatal if any lies at or beyond len.
void gather(const float *src, uint64_t len, const Dims &shape, const Dims &strides, float *dst);

}  // namespace qorv::tensor

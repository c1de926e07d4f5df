// The workspace of one processor's network: one zeroed, 64-byte aligned block
// divided into a state, a stack and a heap arena, and the tensor allocations
// made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tensor/arena/heap_arena.h"
#include "tensor/arena/stack_arena.h"
#include "tensor/tensor.h"

namespace qorv::tensor {

// Bump allocator for recurrent state, allocated once and never released.
class StateArena {
 public:
  StateArena(uint8_t *base, uint64_t capacity) : base_(base), capacity_(capacity) {}
  StateArena(const StateArena &) = delete;
  StateArena &operator=(const StateArena &) = delete;

  // 64-byte aligned zeroed room for `elements` floats; fatal past capacity.
  float *allocate_zeroed(uint64_t elements);

  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }

 private:
  uint8_t *base_;
  uint64_t capacity_;
  bool in_use_ = false;
  uint64_t used_ = 0;
};

class ArenaSet {
 public:
  // Null when the rounded total does not fit a signed 64-bit size or the
  // block cannot be allocated: the sizes come from a model file.
  static std::unique_ptr<ArenaSet> create(uint64_t state_size, uint64_t stack_size, uint64_t heap_size);
  ~ArenaSet();
  ArenaSet(const ArenaSet &) = delete;
  ArenaSet &operator=(const ArenaSet &) = delete;

  StateArena &state() { return state_; }
  StackArena &stack() { return stack_; }
  HeapArena &heap() { return heap_; }
  const StateArena &state() const { return state_; }
  const StackArena &stack() const { return stack_; }
  const HeapArena &heap() const { return heap_; }
  const uint8_t *block() const { return block_; }
  uint64_t block_size() const { return block_size_; }

 private:
  ArenaSet(uint8_t *block, uint64_t block_size, uint64_t state_size, uint64_t stack_size, uint64_t heap_size);

  uint8_t *block_;
  uint64_t block_size_;
  StateArena state_;
  StackArena stack_;
  HeapArena heap_;
};

// A StackTemporary tensor of the given extents (rank 0 to 4) in standard
// layout; its contents are whatever the arena last held.
TensorMut temporary_uninit(std::span<const uint64_t> extents, ArenaSet &arenas);
// A HeapBlock tensor of the given extents in standard layout, uninitialised.
TensorMut heap_uninit(std::span<const uint64_t> extents, ArenaSet &arenas);
// A Borrowed rank-2 tensor of zeros in the StateArena.
TensorMut state_zeros(uint64_t rows, uint64_t cols, ArenaSet &arenas);
// A new temporary with the same extents and elements, in standard layout.
TensorMut copy(const Tensor &source, ArenaSet &arenas);
inline TensorMut copy(const TensorMut &source, ArenaSet &arenas) { return copy(source.view(), arenas); }

}  // namespace qorv::tensor

// Temporaries of one network call, released in any order but reclaimed only
// from the top.
#pragma once

#include <cstdint>

namespace qorv::tensor {

class StackArena {
 public:
  static constexpr uint64_t kSlots = 64;

  StackArena(uint8_t *base, uint64_t capacity) : base_(base), capacity_(capacity) {}
  StackArena(const StackArena &) = delete;
  StackArena &operator=(const StackArena &) = delete;

  struct Allocation {
    float *data;
    uint8_t slot;
  };
  // 64-byte aligned room for `elements` floats; the alignment padding is
  // charged to the slot. Fatal beyond 64 outstanding slots or past capacity.
  Allocation allocate(uint64_t elements);
  // Frees slot `slot`; memory returns once every later slot is free too.
  void release(uint8_t slot) noexcept;

  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }
  uint64_t count() const { return count_; }
  uint64_t live_mask() const { return live_; }
  uint64_t high_water_mark() const { return high_water_; }
  uint64_t charged(uint8_t slot) const { return sizes_[slot]; }

 private:
  uint8_t *base_;
  uint64_t capacity_;
  bool in_use_ = false;
  uint64_t sizes_[kSlots] = {};
  uint64_t count_ = 0;
  uint64_t used_ = 0;
  uint64_t live_ = 0;
  uint64_t high_water_ = 0;
};

}  // namespace qorv::tensor

// Long-lived layer outputs: best-fit blocks over a fixed table of 64 records,
// split on allocation and coalesced with free neighbours on release.
#pragma once

#include <cstdint>

namespace qorv::tensor {

class HeapArena {
 public:
  static constexpr uint8_t kSlots = 64;
  static constexpr uint8_t kNone = 0xFF;  // no neighbour

  struct Block {
    uint64_t size = 0;    // bytes
    uint64_t offset = 0;  // from base
    uint8_t next = kNone;
    uint8_t previous = kNone;
    bool free = false;
  };

  HeapArena(uint8_t *base, uint64_t capacity);
  HeapArena(const HeapArena &) = delete;
  HeapArena &operator=(const HeapArena &) = delete;

  struct Allocation {
    float *data;  // 64-byte aligned
    uint64_t elements;
    uint8_t slot;
  };
  // Fatal when no free block fits or a split finds no free slot.
  Allocation create_allocation(uint64_t elements);
  void release(uint8_t slot) noexcept;

  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }
  uint64_t high_water_mark() const { return high_water_; }
  uint8_t head() const { return head_; }
  uint8_t free_slot_count() const { return free_count_; }
  // The slot that the next split would take.
  uint8_t next_free_slot() const { return free_count_ ? free_slots_[free_count_ - 1] : kNone; }
  const Block &block(uint8_t slot) const { return blocks_[slot]; }

 private:
  void absorb_next(uint8_t slot) noexcept;

  uint8_t *base_;
  uint64_t capacity_;
  bool in_use_ = false;
  Block blocks_[kSlots];
  uint64_t used_ = 0;
  uint64_t high_water_ = 0;
  uint8_t free_slots_[kSlots] = {};
  uint8_t free_count_ = 0;
  uint8_t head_ = 0;
};

}  // namespace qorv::tensor

/*
 * Bump allocator whose slot numbers follow address order. Allocation appends a slot and records
 * its bytes; release clears a live bit and lowers the top past dead slots, so a later live slot
 * holds back memory released below it.
 */
#include "tensor/arena/stack_arena.h"

#include <bit>
#include <cinttypes>

#include "tensor/arena/guard.h"
#include "tensor/error.h"

namespace qorv::tensor {

StackArena::Allocation StackArena::allocate(uint64_t elements) {
  ArenaGuard guard(in_use_);
  const uint64_t slot = count_;
  if (slot >= kSlots) QORV_FATAL("index out of bounds: the len is 64 but the index is %" PRIu64, slot);
  const uintptr_t current = reinterpret_cast<uintptr_t>(base_) + used_;
  const uint64_t padding = align_up_64(current) - current;
  // The first test keeps 4 * elements from wrapping in the second.
  if (elements > capacity_ / 4 || padding + 4 * elements > capacity_ - used_) {
    QORV_FATAL("StackArena capacity exceeded: %" PRIu64 " elements requested, %" PRIu64 " of %" PRIu64
               " bytes in use",
               elements, used_, capacity_);
  }
  const uint64_t charged = padding + 4 * elements;
  live_ |= uint64_t{1} << slot;
  sizes_[slot] = charged;
  count_ = slot + 1;
  used_ += charged;
  if (used_ > high_water_) high_water_ = used_;
  return {reinterpret_cast<float *>(current + padding), static_cast<uint8_t>(slot)};
}

void StackArena::release(uint8_t slot) noexcept {
  live_ &= ~(uint64_t{1} << slot);
  // One past the highest live slot: with only 0 and 2 live, releasing 2 gives top 1 and reclaims
  // slots 1 and 2.
  const uint64_t top = live_ == 0 ? 0 : 64 - static_cast<uint64_t>(std::countl_zero(live_));
  for (uint64_t s = top; s < count_; ++s) {
    used_ -= sizes_[s];
    sizes_[s] = 0;
  }
  count_ = top;
}

}  // namespace qorv::tensor

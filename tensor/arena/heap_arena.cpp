/*
 * Hands out float ranges from one caller-supplied buffer. Block records form a doubly linked list
 * in address order that covers the whole capacity, while unused record numbers sit on a stack.
 * Allocation returns the chosen block's slot, the handle that release needs to merge the block
 * back.
 */
#include "tensor/arena/heap_arena.h"

#include <cinttypes>

#include "tensor/arena/guard.h"
#include "tensor/error.h"

namespace qorv::tensor {

HeapArena::HeapArena(uint8_t *base, uint64_t capacity) : base_(base), capacity_(capacity) {
  blocks_[0] = Block{capacity, 0, kNone, kNone, true};
  // Slots 63..1 from bottom to top, so splits take 1, 2, 3, ... first.
  for (uint8_t i = 0; i < kSlots - 1; ++i) free_slots_[i] = static_cast<uint8_t>(kSlots - 1 - i);
  free_count_ = kSlots - 1;
  head_ = 0;
}

HeapArena::Allocation HeapArena::create_allocation(uint64_t elements) {
  ArenaGuard guard(in_use_);
  const uintptr_t base = reinterpret_cast<uintptr_t>(base_);
  // Bounding the count first keeps 4 * elements from wrapping; an oversized request skips the
  // search and fails below.
  const bool representable = elements <= capacity_ / 4;
  const uint64_t bytes = 4 * elements;
  uint8_t best = kNone;
  uint64_t best_need = 0;
  for (uint8_t s = head_; representable && s != kNone; s = blocks_[s].next) {
    const Block &b = blocks_[s];
    if (!b.free) continue;
    // Alignment padding belongs to the block: with an aligned base, offset 40 and 10 floats need
    // 24 + 40 = 64 bytes.
    const uint64_t need = align_up_64(base + b.offset) + bytes - (base + b.offset);
    if (b.size >= need && (best == kNone || b.size < blocks_[best].size)) {
      best = s;
      best_need = need;
    }
  }
  if (best == kNone) {
    QORV_FATAL("Failed to allocate %" PRIu64 " bytes: memory is too fragmented (%" PRIu64 " bytes free)",
               representable ? bytes : UINT64_MAX, capacity_ - used_);
  }
  Block &chosen = blocks_[best];
  if (chosen.size > best_need) {
    if (free_count_ == 0) QORV_FATAL("HeapArena has no block record left to split a block");
    const uint8_t rest = free_slots_[--free_count_];
    // Takes chosen's old size and link before they are overwritten below.
    blocks_[rest] = Block{chosen.size - best_need, chosen.offset + best_need, chosen.next, best, true};
    if (chosen.next != kNone) blocks_[chosen.next].previous = rest;
    chosen.next = rest;
    chosen.size = best_need;
  }
  chosen.free = false;
  used_ += best_need;
  if (chosen.offset + chosen.size > high_water_) high_water_ = chosen.offset + chosen.size;
  return {reinterpret_cast<float *>(align_up_64(base + chosen.offset)), elements, best};
}

void HeapArena::absorb_next(uint8_t slot) noexcept {
  Block &b = blocks_[slot];
  const uint8_t absorbed = b.next;
  b.size += blocks_[absorbed].size;
  b.next = blocks_[absorbed].next;
  if (b.next != kNone) blocks_[b.next].previous = slot;
  blocks_[absorbed] = Block{};
  free_slots_[free_count_++] = absorbed;
}

void HeapArena::release(uint8_t slot) noexcept {
  Block &b = blocks_[slot];
  b.free = true;
  // Must precede the merges, which grow b.size by bytes already counted as free.
  used_ -= b.size;
  if (b.next != kNone && blocks_[b.next].free) absorb_next(slot);
  // The earlier block survives, so slot 0, which has no predecessor, stays the head.
  if (b.previous != kNone && blocks_[b.previous].free) absorb_next(b.previous);
}

}  // namespace qorv::tensor

/*
 * Maps one block of memory for a network and hands out tensors from its three regions. Sizes are
 * checked before mapping, and a failure there gives null, while a later request with too high a
 * rank or an overflowing count is fatal. Temporary and heap tensors carry their arena and slot in
 * a Storage, which release_storage uses to give the slot back. State tensors are only borrowed.
 * None of them may be used once the ArenaSet is destroyed, since that unmaps the block.
 */
#include "tensor/arena/allocation.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstring>

#include "tensor/arena/guard.h"
#include "tensor/error.h"

namespace qorv::tensor {

float *StateArena::allocate_zeroed(uint64_t elements) {
  ArenaGuard guard(in_use_);
  const uintptr_t base = reinterpret_cast<uintptr_t>(base_);
  // Aligns the address, not the offset, so the result holds for any base. With an aligned base and
  // 20 bytes used, start is 64.
  const uint64_t start = align_up_64(base + used_) - base;
  // Testing start first keeps the subtraction from wrapping, and dividing the room avoids overflow
  // in 4 * elements. With capacity 128 and start 64, 16 elements fit and 17 are fatal.
  if (start > capacity_ || elements > (capacity_ - start) / 4) {
    QORV_FATAL("StateArena capacity exceeded: %" PRIu64 " elements requested, %" PRIu64 " of %" PRIu64
               " bytes in use",
               elements, used_, capacity_);
  }
  float *data = reinterpret_cast<float *>(base_ + start);
  std::memset(data, 0, 4 * elements);
  used_ = start + 4 * elements;
  return data;
}

namespace {
constexpr uint64_t kMaxBlock = static_cast<uint64_t>(INT64_MAX);

bool rounded(uint64_t size, uint64_t *out) {
  // Rounding adds at most 63, so this test keeps the result within kMaxBlock; 100 becomes 128 and
  // 0 stays 0.
  if (size > kMaxBlock - 63) return false;
  *out = align_up_64(size);
  return true;
}
}  // namespace

std::unique_ptr<ArenaSet> ArenaSet::create(uint64_t state_size, uint64_t stack_size, uint64_t heap_size) {
  uint64_t state = 0, stack = 0;
  if (!rounded(state_size, &state) || !rounded(stack_size, &stack)) return nullptr;
  // Each subtraction relies on the check before it and so cannot wrap. Sizes 100, 10 and 50 give
  // arenas at offsets 0, 128 and 192 and a total of 242; the heap comes last and needs no
  // rounding.
  if (state > kMaxBlock - stack || heap_size > kMaxBlock - state - stack) return nullptr;
  uint64_t total = state + stack + heap_size;
  // mmap rejects a length of zero.
  if (total == 0) total = 1;
  // An anonymous mapping is zero-filled and page aligned, costs no memory for
  // pages the network never touches, and fails cleanly for absurd sizes.
  void *block = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  return std::unique_ptr<ArenaSet>(
      new ArenaSet(static_cast<uint8_t *>(block), total, state, stack, heap_size));
}

ArenaSet::ArenaSet(uint8_t *block, uint64_t block_size, uint64_t state_size, uint64_t stack_size,
                   uint64_t heap_size)
    : block_(block),
      block_size_(block_size),
      state_(block, state_size),
      stack_(block + state_size, stack_size),
      heap_(block + state_size + stack_size, heap_size) {}

ArenaSet::~ArenaSet() { munmap(block_, block_size_); }

namespace {
// No extents give 1, a scalar, and a zero extent gives 0. The overflow check runs at each step, so
// a later zero does not excuse an earlier overflow.
uint64_t checked_count(std::span<const uint64_t> extents) {
  if (extents.size() > 4) QORV_FATAL("tensor rank %zu is above 4", extents.size());
  uint64_t count = 1;
  for (uint64_t e : extents) {
    if (__builtin_mul_overflow(count, e, &count)) QORV_FATAL("tensor element count overflows");
  }
  return count;
}

// A tensor in standard layout over freshly allocated arena memory.
TensorMut standard_tensor(const Storage &storage, float *data, uint64_t count, std::span<const uint64_t> extents) {
  const Dims shape = right_aligned(extents);
  return TensorMut(storage, data, count, extents.size(), shape, standard_strides(shape));
}

}  // namespace

TensorMut temporary_uninit(std::span<const uint64_t> extents, ArenaSet &arenas) {
  const uint64_t count = checked_count(extents);
  const StackArena::Allocation a = arenas.stack().allocate(count);
  Storage storage{StorageKind::StackTemporary};
  storage.stack = &arenas.stack();
  storage.slot = a.slot;
  return standard_tensor(storage, a.data, count, extents);
}

TensorMut heap_uninit(std::span<const uint64_t> extents, ArenaSet &arenas) {
  const uint64_t count = checked_count(extents);
  const HeapArena::Allocation a = arenas.heap().create_allocation(count);
  Storage storage{StorageKind::HeapBlock};
  storage.heap = &arenas.heap();
  storage.slot = a.slot;
  return standard_tensor(storage, a.data, count, extents);
}

TensorMut state_zeros(uint64_t rows, uint64_t cols, ArenaSet &arenas) {
  const uint64_t extents[] = {rows, cols};
  const uint64_t count = checked_count(extents);
  float *data = arenas.state().allocate_zeroed(count);
  return TensorMut::borrowed(data, count, extents);
}

// The source may have other strides; gather reads through them and writes the elements in standard
// order.
TensorMut copy(const Tensor &source, ArenaSet &arenas) {
  TensorMut out = temporary_uninit(source.shape(), arenas);
  gather(source.data(), source.len(), source.shape4(), source.strides4(), out.data());
  return out;
}

void release_storage(Storage &storage) noexcept {
  switch (storage.kind) {
    case StorageKind::Owned:
      if (storage.owned_capacity != 0) std::free(storage.owned_buffer);
      break;
    case StorageKind::StackTemporary: storage.stack->release(storage.slot); break;
    case StorageKind::HeapBlock: storage.heap->release(storage.slot); break;
    case StorageKind::Borrowed:
    case StorageKind::Absent: break;
  }
  // Clears the arena pointer and slot, so the same slot is not released again through this
  // Storage.
  storage = Storage{};
}

}  // namespace qorv::tensor

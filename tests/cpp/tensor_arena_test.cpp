/*
 * Checks the memory arenas and the tensors placed in them, mostly by comparing addresses, slot
 * numbers and byte counts with values worked out by hand. One block is divided into state, stack
 * and heap regions, in that order. Stack and heap tensors give their memory back when destroyed,
 * so scopes, reset() and moves in these tests decide when a release happens. Refused requests
 * surface as FatalError, whose text is compared, and the counters are then read again to see that
 * nothing changed. The last tests cover shapes, strides, slices and copies over plain arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/arena/allocation.h"
#include "tensor/arena/guard.h"
#include "tensor/error.h"

using namespace qorv::tensor;

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A null set is
// therefore still returned to the caller after the failure is recorded.
std::unique_ptr<ArenaSet> arenas(uint64_t state, uint64_t stack, uint64_t heap) {
  auto set = ArenaSet::create(state, stack, heap);
  EXPECT_NE(set, nullptr);
  return set;
}

bool aligned64(const void *p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

// Runs f and returns the text of the FatalError it throws, or a fixed marker if it throws nothing.
// Tests that accept any message compare against that marker. Exceptions of other types pass
// through and fail the test.
template <class F>
std::string fatal_message(F &&f) {
  try {
    f();
  } catch (const FatalError &e) {
    return e.what();
  }
  return "(no fatal error)";
}

}  // namespace

TEST(ArenaSet, RegionsFollowEachOtherRoundedTo64) {
  auto set = arenas(100, 130, 1000);
  EXPECT_TRUE(aligned64(set->block()));
  // State 100 rounds up to 128 and stack 130 to 192, so that the next region starts aligned. The
  // heap comes last and keeps its 1000 bytes, for 1320 in all.
  EXPECT_EQ(set->block_size(), 128u + 192u + 1000u);
  EXPECT_EQ(set->state().capacity(), 128u);
  EXPECT_EQ(set->stack().capacity(), 192u);
  EXPECT_EQ(set->heap().capacity(), 1000u);
  // A new block reads as zero throughout. ASSERT stops at the first wrong byte instead of
  // reporting up to 1320 of them.
  for (uint64_t i = 0; i < set->block_size(); ++i) ASSERT_EQ(set->block()[i], 0) << i;
  // The first temporary starts right after the 128-byte state region.
  const uint64_t one[] = {1};
  TensorMut t = temporary_uninit(one, *set);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(t.data()), set->block() + 128);
}

TEST(ArenaSet, RefusesSizesThatDoNotFitAndAcceptsZero) {
  // Rounding this size up to a multiple of 64 would wrap around in 64 bits.
  EXPECT_EQ(ArenaSet::create(UINT64_MAX, 0, 0), nullptr);
  EXPECT_EQ(ArenaSet::create(0, uint64_t{INT64_MAX}, 64), nullptr);
  // Each size fits alone and the sum does not wrap in uint64_t, but 2^63 is one more than
  // INT64_MAX.
  EXPECT_EQ(ArenaSet::create(uint64_t{1} << 62, uint64_t{1} << 62, 0), nullptr);
  auto empty = ArenaSet::create(0, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->block_size(), 1u);
}

TEST(StackArena, ZeroElementTemporaryTakesASlotAndOnlyPadding) {
  auto set = arenas(0, 1024, 0);
  const uint64_t three[] = {3};
  const uint64_t none[] = {0};
  TensorMut a = temporary_uninit(three, *set);  // 12 bytes
  TensorMut b = temporary_uninit(none, *set);
  EXPECT_EQ(set->stack().count(), 2u);
  // The first tensor ends at byte 12, so the empty one is charged 64 - 12 = 52 bytes of padding
  // and nothing for data.
  EXPECT_EQ(set->stack().charged(1), 52u) << "only the padding up to the next 64-byte boundary";
  EXPECT_EQ(b.len(), 0u);
  EXPECT_TRUE(aligned64(a.data()) && aligned64(b.data()));
}

TEST(StackArena, MemoryReturnsOnlyFromTheTop) {
  auto set = arenas(0, 4096, 0);
  StackArena &stack = set->stack();
  const uint64_t e[] = {16};  // 64 bytes each
  auto a = std::make_unique<TensorMut>(temporary_uninit(e, *set));
  auto b = std::make_unique<TensorMut>(temporary_uninit(e, *set));
  auto c = std::make_unique<TensorMut>(temporary_uninit(e, *set));
  EXPECT_EQ(stack.used(), 192u);
  a.reset();
  b.reset();
  EXPECT_EQ(stack.used(), 192u) << "released below a live slot: still charged";
  EXPECT_EQ(stack.count(), 3u);
  // Bit i stands for slot i: a and b have cleared bits 0 and 1, and c still holds bit 2.
  EXPECT_EQ(stack.live_mask(), 0b100u);
  // Releasing the top slot also reclaims the dead slots below it, so all 192 bytes come back at
  // once.
  c.reset();
  EXPECT_EQ(stack.used(), 0u);
  EXPECT_EQ(stack.count(), 0u);
  EXPECT_EQ(stack.high_water_mark(), 192u);
  // Releasing the newest first reclaims step by step.
  TensorMut x = temporary_uninit(e, *set);
  { TensorMut y = temporary_uninit(e, *set); }
  // y was on top when its scope ended, so its 64 bytes returned immediately and x alone remains.
  EXPECT_EQ(stack.used(), 64u);
  EXPECT_EQ(stack.count(), 1u);
}

TEST(StackArena, SixtyFifthTemporaryAndOverflowAreFatalAndLeaveStateIntact) {
  auto set = arenas(0, 64 * 64, 0);
  const uint64_t e[] = {1};
  std::vector<TensorMut> held;
  // Moves made while the vector grows must not release anything, or the count of 64 below would be
  // short.
  for (int i = 0; i < 64; ++i) held.push_back(temporary_uninit(e, *set));
  // The 64th tensor ends at 63 * 64 + 4 = 4036, and another would start at 4096, the end of the
  // region. The expected text names the slot index, so the slot limit has to be tested before the
  // capacity.
  EXPECT_EQ(fatal_message([&] { temporary_uninit(e, *set); }),
            "index out of bounds: the len is 64 but the index is 64");
  EXPECT_EQ(set->stack().count(), 64u);
  held.clear();
  EXPECT_EQ(set->stack().used(), 0u);

  // 1025 floats take 4100 bytes, 4 more than the region holds.
  const uint64_t too_many[] = {64 * 16 + 1};
  EXPECT_NE(fatal_message([&] { temporary_uninit(too_many, *set); }).find("StackArena capacity exceeded"),
            std::string::npos);
  EXPECT_EQ(set->stack().count(), 0u);
  EXPECT_EQ(set->stack().used(), 0u);
  // 2^62 floats of 4 bytes make 2^64, which wraps to 0. Without an overflow check this would look
  // like an empty request.
  const uint64_t huge[] = {uint64_t{1} << 62};
  EXPECT_NE(fatal_message([&] { temporary_uninit(huge, *set); }), "(no fatal error)");
  // The arena still works after the refused requests.
  const uint64_t exact[] = {64 * 16};
  // 1024 floats fill the 4096 bytes exactly, so the limit itself is allowed.
  EXPECT_EQ(temporary_uninit(exact, *set).len(), 1024u);
}

TEST(HeapArena, SplitsHandOutSlotsInOrderAndExactFitsDoNotSplit) {
  auto set = arenas(0, 0, 64 * 4);
  HeapArena &heap = set->heap();
  EXPECT_EQ(heap.head(), 0);
  // The whole region begins as one free block in slot 0, which leaves 63 slots unused.
  EXPECT_EQ(heap.free_slot_count(), 63);
  EXPECT_EQ(heap.next_free_slot(), 1);
  const uint64_t e[] = {16};
  TensorMut a = heap_uninit(e, *set);
  TensorMut b = heap_uninit(e, *set);
  TensorMut c = heap_uninit(e, *set);
  EXPECT_EQ(a.storage().slot, 0);
  EXPECT_EQ(b.storage().slot, 1);
  EXPECT_EQ(c.storage().slot, 2);
  // Each of the three requests split the free block and took one new slot for the remainder, so 63
  // falls to 60.
  EXPECT_EQ(heap.free_slot_count(), 60);
  TensorMut d = heap_uninit(e, *set);  // exactly the 64 bytes left: no split
  // The remainder of the third split already sits in slot 3 and is handed out whole.
  EXPECT_EQ(d.storage().slot, 3);
  EXPECT_EQ(heap.free_slot_count(), 60);
  EXPECT_EQ(heap.used(), 256u);
  EXPECT_EQ(heap.high_water_mark(), 256u);
  for (const TensorMut *t : {&a, &b, &c, &d}) EXPECT_TRUE(aligned64(t->data()));
}

TEST(HeapArena, ReleaseCoalescesWithBothNeighbours) {
  auto set = arenas(0, 0, 64 * 4);
  HeapArena &heap = set->heap();
  const uint64_t e[] = {16};
  auto a = std::make_unique<TensorMut>(heap_uninit(e, *set));
  auto b = std::make_unique<TensorMut>(heap_uninit(e, *set));
  auto c = std::make_unique<TensorMut>(heap_uninit(e, *set));
  // Holding the last 64 bytes keeps c from merging with free space behind it, so a, b and c stay
  // separate until b goes.
  TensorMut rest = heap_uninit(e, *set);
  a.reset();
  c.reset();
  const uint8_t slots_before = heap.free_slot_count();
  b.reset();  // middle of three: both neighbours free
  // Three blocks become one in slot 0, which gives back the slots of b and c.
  EXPECT_EQ(heap.free_slot_count(), slots_before + 2);
  const HeapArena::Block &first = heap.block(0);
  EXPECT_TRUE(first.free);
  EXPECT_EQ(first.size, 192u);
  EXPECT_EQ(first.offset, 0u);
  ASSERT_NE(first.next, HeapArena::kNone);
  // The list is linked both ways, so the block after the merged one must now point back to slot 0.
  EXPECT_EQ(heap.block(first.next).previous, 0);
  EXPECT_FALSE(heap.block(first.next).free);
  EXPECT_EQ(heap.used(), 64u);
  // The freed slots come back in last-pushed-first order.
  EXPECT_EQ(heap.next_free_slot(), 1);
}

TEST(HeapArena, BestFitPicksTheSmallestFittingBlockFirstInAddressOrder) {
  auto set = arenas(0, 0, 64 * 10);
  const uint64_t two[] = {32};  // 128 bytes
  const uint64_t one[] = {16};  // 64 bytes
  auto big = std::make_unique<TensorMut>(heap_uninit(two, *set));   // [0,128)
  // The separators stay allocated, so the blocks freed on either side of them cannot merge.
  TensorMut sep1 = heap_uninit(one, *set);                            // [128,192)
  auto small = std::make_unique<TensorMut>(heap_uninit(one, *set));  // [192,256)
  TensorMut sep2 = heap_uninit(one, *set);                            // [256,320)
  big.reset();
  small.reset();
  // Free: 128 at 0, 64 at 192, 320 at 320. A 64-byte request takes the 64 one.
  TensorMut pick = heap_uninit(one, *set);
  // Taking the first block that fits would have given offset 0.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(pick.data()) - set->block(), 192);
  // 448 bytes are free, but no single block holds 384.
  const uint64_t wide[] = {16 * 6};
  // Free now are 128 bytes at 0 and 320 at 320. The total covers the request for 384, so the
  // message reports fragmentation and not a lack of memory.
  EXPECT_EQ(fatal_message([&] { heap_uninit(wide, *set); }),
            "Failed to allocate 384 bytes: memory is too fragmented (448 bytes free)");
}

TEST(StateArena, ZeroedAlignedAndBounded) {
  auto set = arenas(256, 64, 0);
  // Dirty the region to see that allocation zeroes it.
  std::memset(const_cast<uint8_t *>(set->block()), 0x7F, 256);
  TensorMut h1 = state_zeros(1, 5, *set);
  TensorMut h2 = state_zeros(2, 3, *set);
  EXPECT_EQ(h1.storage_kind(), StorageKind::Borrowed);
  EXPECT_TRUE(aligned64(h1.data()) && aligned64(h2.data()));
  // h1 needs 20 bytes, and h2 starts at the next multiple of 64.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(h2.data()) - set->block(), 64);
  for (uint64_t i = 0; i < h2.len(); ++i) EXPECT_EQ(h2.data()[i], 0.0f);
  EXPECT_EQ(set->state().used(), 64u + 24u);
  // The padding decides this case: 88 + 160 = 248 would fit, but the data has to start at 128 and
  // would end at 288, past 256.
  EXPECT_NE(fatal_message([&] { state_zeros(1, 40, *set); }).find("StateArena capacity exceeded"),
            std::string::npos);
  EXPECT_EQ(set->state().used(), 88u);
}

TEST(Arena, NestedUseIsFatal) {
  bool in_use = false;
  ArenaGuard outer(in_use);
  // The inner guard throws from its constructor, so its destructor does not run and the flag
  // remains the outer guard's to clear.
  EXPECT_EQ(fatal_message([&] { ArenaGuard inner(in_use); }), "arena already in use: nested allocation");
}

TEST(Tensor, MovesTransferTheReleaseAndConvertToReadOnly) {
  auto set = arenas(0, 1024, 1024);
  const uint64_t e[] = {2, 3};
  {
    TensorMut t = temporary_uninit(e, *set);
    TensorMut moved = std::move(t);
    // Reading t after the move is deliberate: a moved-from tensor is absent and has nothing left
    // to release.
    EXPECT_TRUE(t.is_absent());
    Tensor read_only = std::move(moved);
    EXPECT_EQ(read_only.storage_kind(), StorageKind::StackTemporary);
    // Two moves later there is still one slot, and it is freed once, when read_only leaves the
    // scope.
    EXPECT_EQ(set->stack().count(), 1u);
  }
  EXPECT_EQ(set->stack().count(), 0u);
  {
    Tensor h = heap_uninit(e, *set);
    // Six floats are counted as 24 bytes, without rounding up to 64.
    EXPECT_EQ(set->heap().used(), 24u);
  }
  EXPECT_EQ(set->heap().used(), 0u);
  EXPECT_TRUE(Tensor().is_absent());
}

TEST(Tensor, StandardLayoutAndRightAlignment) {
  float data[24] = {};
  const uint64_t e[] = {2, 3, 4};
  Tensor t = Tensor::borrowed(data, 24, e);
  EXPECT_EQ(t.shape4(), (Dims{1, 2, 3, 4}));
  // Shapes are padded on the left with 1. Each stride is the product of the extents to its right:
  // 4, then 3 * 4 = 12, then 2 * 12 = 24.
  EXPECT_EQ(t.strides4(), (Dims{24, 12, 4, 1}));
  EXPECT_TRUE(t.is_standard_layout());
  EXPECT_EQ(std::vector<uint64_t>(t.shape().begin(), t.shape().end()), (std::vector<uint64_t>{2, 3, 4}));
  // A transposed view is not in standard layout; the leading slot is not compared.
  Tensor transposed(Storage{StorageKind::Borrowed}, data, 24, 2, Dims{1, 1, 4, 6}, Dims{99, 24, 1, 4});
  // A standard 4 by 6 layout has strides 6 and 1, where this view has 1 and 4.
  EXPECT_FALSE(transposed.is_standard_layout());
  Tensor leading(Storage{StorageKind::Borrowed}, data, 24, 2, Dims{1, 1, 4, 6}, Dims{99, 24, 6, 1});
  EXPECT_TRUE(leading.is_standard_layout());
}

TEST(TensorView, RangesSelectAndOutOfRangeIsFatal) {
  float data[24];
  // Each element holds its own index, so a value read through a view tells the offset it came
  // from.
  for (int i = 0; i < 24; ++i) data[i] = static_cast<float>(i);
  const uint64_t e[] = {2, 3, 4};
  Tensor t = Tensor::borrowed(data, 24, e);

  const ViewRange all[] = {{0, kToEnd}, {0, kToEnd}, {0, kToEnd}};
  Tensor whole = slice(t, all);
  EXPECT_EQ(whole.shape4(), t.shape4());
  EXPECT_EQ(whole.data(), data);
  EXPECT_EQ(whole.len(), 24u);

  // A negative start counts from the end: -1 on an extent of 2 selects index 1, which begins at
  // element 12.
  const ViewRange last[] = {{-1, kToEnd}, {0, kToEnd}, {0, kToEnd}};
  Tensor second = slice(t, last);
  EXPECT_EQ(second.shape4(), (Dims{1, 1, 3, 4}));
  EXPECT_EQ(second.data()[0], 12.0f);
  EXPECT_EQ(second.len(), 12u);

  // On the last axis, with extent 4, -2 to -1 means 2 to 3, a single column. The end of a range is
  // exclusive.
  const ViewRange column[] = {{0, kToEnd}, {1, 3}, {-2, -1}};
  const ViewInfo info = calculate_view_info(column, t.shape(), t.strides());
  EXPECT_EQ(info.shape, (Dims{1, 2, 2, 1}));
  EXPECT_EQ(info.start, 6u);                   // (0, 1, 2)
  EXPECT_EQ(info.end, 12u + 8u + 2u + 1u);     // last element (1, 2, 2) plus one
  auto set = arenas(0, 1024, 0);
  // The copy packs the scattered elements together, so the result is in standard layout although
  // the slice is not.
  TensorMut c = copy(slice(t, column), *set);
  EXPECT_TRUE(c.is_standard_layout());
  // Row-major: (0,1,2)=6, (0,2,2)=10, (1,1,2)=18, (1,2,2)=22.
  EXPECT_EQ(std::vector<float>(c.data(), c.data() + c.len()), (std::vector<float>{6, 10, 18, 22}));

  const ViewRange reversed[] = {{0, kToEnd}, {2, 1}, {0, kToEnd}};
  EXPECT_EQ(fatal_message([&] { slice(t, reversed); }), "slice index starts at 2 but ends at 1");
  Tensor short_len(Storage{StorageKind::Borrowed}, data, 20, 3, t.shape4(), t.strides4());
  // The shape reaches element 23 and so needs 24 elements, but the tensor states a length of 20.
  // The stated length is what counts, even though the array behind it is longer.
  EXPECT_EQ(fatal_message([&] { slice(short_len, all); }), "range end index 24 out of range for slice of length 20");
}

TEST(TensorCopy, ReadingPastTheSourceLenIsFatal) {
  float data[6] = {1, 2, 3, 4, 5, 6};
  auto set = arenas(0, 1024, 0);
  // With a row stride of 4, element (1, 2) lies at 4 + 2 = 6, one past the end. The reads before
  // it, at 0, 1, 2, 4 and 5, are in range.
  Tensor bad(Storage{StorageKind::Borrowed}, data, 6, 2, Dims{1, 1, 2, 3}, Dims{6, 6, 4, 1});
  EXPECT_EQ(fatal_message([&] { copy(bad, *set); }), "index out of bounds: the len is 6 but the index is 6");
  EXPECT_EQ(set->stack().count(), 0u) << "the abandoned copy released its temporary";
}

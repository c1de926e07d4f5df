// Counts heap allocations by interposing malloc and friends: include it in
// exactly one file of a test program, built without sanitizers (which
// interpose them too). Calls between g_counting = true and = false add to
// g_allocations; the program's own and its libraries' calls alike, as long as
// the program exports these symbols to them.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
void count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void *malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
  count();
  return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
extern "C" void *memalign(size_t alignment, size_t n) {
  count();
  return __libc_memalign(alignment, n);
}
extern "C" void *aligned_alloc(size_t alignment, size_t n) {
  count();
  return __libc_memalign(alignment, n);
}
extern "C" int posix_memalign(void **out, size_t alignment, size_t n) {
  count();
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : 12;
}

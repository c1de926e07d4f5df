#include "tensor/ops/kernel.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qorv::tensor {
namespace {

bool processor_has_wide_vectors() {
#if QORV_HAS_WIDE_KERNELS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
#else
  return false;
#endif
}

bool processor_has_half_conversions() {
#if QORV_HAS_HALF_KERNELS
  __builtin_cpu_init();
  // F16C by its CPUID bit (leaf 1, ECX bit 29): not every compiler's
  // __builtin_cpu_supports knows it. AVX2 also tells that the system saves
  // the vector registers the conversions use.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
  return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Settled when the library is loaded, so the processing path reads a plain
// flag: no guard of a function-local static, no lock.
const bool g_processor_has_wide = processor_has_wide_vectors();
bool g_wide = g_processor_has_wide;
const bool g_processor_has_half = processor_has_half_conversions();
std::atomic<bool> g_half{g_processor_has_half};

}  // namespace

bool wide_vectors() { return g_wide; }

void set_wide_vectors(bool enabled) { g_wide = enabled && g_processor_has_wide; }

// Read when a model is loaded, which may happen on any thread.
bool half_weights() { return g_half.load(std::memory_order_relaxed); }

void set_half_weights(bool enabled) { g_half.store(enabled && g_processor_has_half, std::memory_order_relaxed); }

}  // namespace qorv::tensor

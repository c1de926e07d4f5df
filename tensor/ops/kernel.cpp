#include "tensor/ops/kernel.h"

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

// Settled when the library is loaded, so the processing path reads a plain
// flag: no guard of a function-local static, no lock.
const bool g_processor_has_wide = processor_has_wide_vectors();
bool g_wide = g_processor_has_wide;

}  // namespace

bool wide_vectors() { return g_wide; }

void set_wide_vectors(bool enabled) { g_wide = enabled && g_processor_has_wide; }

}  // namespace qorv::tensor

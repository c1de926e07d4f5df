// Hot kernels are compiled for several x86-64 levels and the best one for
// the running processor is picked when the library is loaded.
#pragma once

#if defined(QORV_NO_TARGET_CLONES)
// ThreadSanitizer instruments the load-time resolver, which then runs before
// the sanitizer's runtime exists; such builds use the baseline code only.
#define QORV_KERNEL
#else
#define QORV_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

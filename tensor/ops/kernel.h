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

// Kernels whose arithmetic, not their memory traffic, sets their speed also
// have a variant on 16-lane vectors, compiled for AVX-512 and chosen by
// wide_vectors() on each call: the clones above keep 8-lane vectors, whose
// register blocking the 16-register AVX2 file dictates.
#if !defined(QORV_NO_TARGET_CLONES) && defined(__x86_64__)
#define QORV_HAS_WIDE_KERNELS 1
#define QORV_WIDE_KERNEL __attribute__((target("arch=x86-64-v4")))
#else
#define QORV_HAS_WIDE_KERNELS 0
#endif

// Matrix-vector products over half-precision weights (half_precision.h) need
// the conversion instructions of x86-64-v3 (F16C); there is no baseline
// variant: without them a model's weights stay in single precision.
#if !defined(QORV_NO_TARGET_CLONES) && defined(__x86_64__)
#define QORV_HAS_HALF_KERNELS 1
#define QORV_HALF_KERNEL __attribute__((target("arch=x86-64-v3")))
#else
#define QORV_HAS_HALF_KERNELS 0
#endif

namespace qorv::tensor {

// Whether the 16-lane variants run: the processor has AVX-512 (F, VL, BW,
// DQ) and they have not been turned off.
bool wide_vectors();
// Turns the 16-lane variants off or back on (where the processor has them),
// so that tests can check both on one machine. Not for use while another
// thread runs a network.
void set_wide_vectors(bool enabled);

// Whether models loaded from now on keep half-precision copies of the
// weights that are exactly half-precision numbers: the processor has AVX2,
// FMA and F16C and they have not been turned off. Turning them off (for
// tests) leaves models already loaded as they are.
bool half_weights();
void set_half_weights(bool enabled);

}  // namespace qorv::tensor

// The vector types of the convolution kernels and their loads, stores and
// broadcasts.
//
// The helpers of tensor/kernels/x86/ live in an unnamed namespace: every
// kernel file compiles its own copy for its instruction set and inlines it
// there, and no copy is shared between files built for different targets.
#pragma once

#include <cstdint>

#include "tensor/ops/kernel.h"

#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
#include <immintrin.h>
#endif

namespace qorv::tensor {
namespace {

// Unaligned vectors of 8 lanes (AVX; split on machines without it) and of 16
// (the AVX-512 variants only).
typedef float v8 __attribute__((vector_size(32), aligned(4)));
typedef float v16 __attribute__((vector_size(64), aligned(4)));

template <class Vec>
constexpr uint64_t kLanesOf = sizeof(Vec) / sizeof(float);

#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
// Not always_inline: the 16-lane kernel templates that call it carry no
// target of their own, and only once they are inlined into the AVX-512
// functions does the call become one that may be inlined. (Clang refuses
// such a call outright, and splats well from the generic form.)
QORV_WIDE_KERNEL inline v16 wide_broadcast(float x) {
  const __m512 v = _mm512_set1_ps(x);
  v16 out;
  __builtin_memcpy(&out, &v, sizeof out);
  return out;
}
#else
[[gnu::always_inline]] inline v16 wide_broadcast(float x) { return v16{} + x; }
#endif

// Loads and stores through memcpy: a template argument loses the typedef's
// alignment attribute, so a dereference would assume whole-vector alignment.
template <class Vec>
[[gnu::always_inline]] inline Vec load(const float *p) {
  Vec v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class Vec>
[[gnu::always_inline]] inline void store(float *p, const Vec &v) {
  __builtin_memcpy(p, &v, sizeof v);
}

}  // namespace
}  // namespace qorv::tensor

// `const Vec name` with every lane set to x, written in the loop that uses
// it: GCC makes one broadcast instruction of an 8-lane initialiser list of
// the plain typedef there (and not when a helper returns it, nor of a list of
// the template's type); sixteen lanes take the AVX-512 broadcast above, which
// reads its value straight from memory (adding x to a zero vector would cost
// an addition and a shuffle besides, since x + 0 is not x for x = −0).
#define QORV_BROADCAST(name, value)                   \
  Vec name;                                           \
  {                                                   \
    const float x_ = (value);                         \
    if constexpr (kLanesOf<Vec> == 8) {               \
      const v8 lanes_ = {x_, x_, x_, x_, x_, x_, x_, x_}; \
      name = lanes_;                                  \
    } else {                                          \
      name = wide_broadcast(x_);                      \
    }                                                 \
  }

#include "tensor/ops/vector_math.h"
#include "tensor/ops/kernel.h"

#include <cmath>
#include <cstring>

// The vector helpers below are always inlined into the clones of each kernel,
// so no vector value ever crosses a call boundary whose ABI could differ.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qorv::tensor {
namespace {


// Written with vector extensions so that every clone is vector code without
// relying on the auto-vectoriser. Eight lanes; four under clang, which refuses
// 32-byte vector values in the baseline clone even in always-inlined helpers.
#if defined(__clang__)
constexpr uint64_t kLanes = 4;
#else
constexpr uint64_t kLanes = 8;
#endif
typedef float v8 __attribute__((vector_size(4 * kLanes)));
typedef int32_t v8i __attribute__((vector_size(4 * kLanes)));

[[gnu::always_inline]] inline v8 splat(float x) { return v8{} + x; }
[[gnu::always_inline]] inline v8 select(v8i mask, v8 a, v8 b) { return mask ? a : b; }

// e^x for x clamped to [-87.3, 88.7], always finite; NaN lanes give 1.
[[gnu::always_inline]] inline v8 exp_core(v8 x) {
  x = select(x > 88.7f, splat(88.7f), x);
  x = select(x < -87.3f, splat(-87.3f), x);
  x = select(x == x, x, splat(0.0f));
  const v8 v = x * 1.44269504088896341f + 0.5f;
  v8 n = __builtin_convertvector(__builtin_convertvector(v, v8i), v8);
  n = select(n > v, n - 1.0f, n);  // floor
  const v8 r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
  v8 p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const v8 e = p * r * r + r + 1.0f;
  // 2^n for n in [-126, 128], in two factors so that 2^128 stays finite.
  const v8i ni = __builtin_convertvector(n, v8i);
  const v8i half = ni >> 1;
  const v8i b1 = (half + 127) << 23, b2 = (ni - half + 127) << 23;
  v8 s1, s2;
  std::memcpy(&s1, &b1, sizeof s1);
  std::memcpy(&s2, &b2, sizeof s2);
  return e * s1 * s2;
}

// e^x with overflow to infinity and underflow to zero, NaN kept.
[[gnu::always_inline]] inline v8 exp_full(v8 x) {
  const v8 e = exp_core(x);
  const v8 limited = select(x > 88.72284f, splat(INFINITY), select(x < -103.97208f, splat(0.0f), e));
  return select(x != x, x, limited);
}

[[gnu::always_inline]] inline v8 sigmoid8(v8 x) { return 1.0f / (exp_full(-x) + 1.0f); }

// Finite exponentials make the quotient exactly ±1 where the true ones overflow.
[[gnu::always_inline]] inline v8 tanh8(v8 x) {
  const v8 ep = exp_core(x), en = exp_core(-x);
  return select(x != x, x, (ep - en) / (ep + en));
}

// log10(x) for normal positive finite x: x = m · 2^e with m in [√½, √2), the
// natural logarithm of m from the classic degree-8 polynomial in m − 1, then
// scaled. Other lanes (zero, negative, subnormal, infinite, NaN) are left to
// the caller, which takes the library's scalar function for them.
[[gnu::always_inline]] inline v8 log10_normal(v8 x) {
  v8i bits;
  std::memcpy(&bits, &x, sizeof bits);
  v8i exponent = ((bits >> 23) & 0xff) - 126;
  v8i mantissa_bits = (bits & 0x007fffff) | 0x3f000000;  // m in [0.5, 1)
  v8 m;
  std::memcpy(&m, &mantissa_bits, sizeof m);
  const v8i small = m < 0.70710678118654752f;
  exponent += small;  // true lanes are -1
  m = select(small, m + m, m) - 1.0f;
  const v8 z = m * m;
  v8 p = splat(7.0376836292e-2f);
  p = p * m - 1.1514610310e-1f;
  p = p * m + 1.1676998740e-1f;
  p = p * m - 1.2420140846e-1f;
  p = p * m + 1.4249322787e-1f;
  p = p * m - 1.6668057665e-1f;
  p = p * m + 2.0000714765e-1f;
  p = p * m - 2.4999993993e-1f;
  p = p * m + 3.3333331174e-1f;
  const v8 e = __builtin_convertvector(exponent, v8);
  v8 ln = p * m * z;
  ln += e * -2.12194440e-4f;
  ln -= 0.5f * z;
  ln = m + ln;
  ln += e * 0.693359375f;
  return ln * 0.43429448190325182765f;
}

// Loads and stores of n ≤ kLanes lanes; full vectors take the direct path (a
// variable-length copy would become a library call).
[[gnu::always_inline]] inline v8 load(const float *p, uint64_t n) {
  v8 v = splat(0.0f);
  if (n == kLanes) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (uint64_t l = 0; l < n; ++l) v[l] = p[l];
  }
  return v;
}

[[gnu::always_inline]] inline void store(float *p, v8 v, uint64_t n) {
  if (n == kLanes) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (uint64_t l = 0; l < n; ++l) p[l] = v[l];
  }
}

template <class F>
[[gnu::always_inline]] inline void map8(float *y, const float *x, uint64_t n, F &&f) {
  for (uint64_t i = 0; i < n; i += kLanes) {
    const uint64_t lanes = n - i < kLanes ? n - i : kLanes;
    store(y + i, f(load(x + i, lanes)), lanes);
  }
}

}  // namespace

QORV_KERNEL void log10_array(float *y, const float *x, uint64_t n) {
  for (uint64_t i = 0; i < n; i += kLanes) {
    const uint64_t lanes = n - i < kLanes ? n - i : kLanes;
    const v8 v = load(x + i, lanes);
    v8 r = log10_normal(v);
    for (uint64_t l = 0; l < lanes; ++l) {
      if (!(v[l] >= 1.17549435e-38f && v[l] <= 3.40282347e+38f)) r[l] = std::log10(v[l]);
    }
    store(y + i, r, lanes);
  }
}

QORV_KERNEL void sigmoid_array(float *y, const float *x, uint64_t n) { map8(y, x, n, sigmoid8); }

QORV_KERNEL void tanh_array(float *y, const float *x, uint64_t n) { map8(y, x, n, tanh8); }

QORV_KERNEL void gru_gates(float *state, uint64_t state_stride, const float *gi, const float *gh, uint64_t hidden) {
  const uint64_t h = hidden;
  for (uint64_t i = 0; i < h; i += kLanes) {
    const uint64_t lanes = h - i < kLanes ? h - i : kLanes;
    const v8 r = sigmoid8(load(gi + i, lanes) + load(gh + i, lanes));
    // tanh(x) = 2σ(2x) − 1: one exponential instead of two; its absolute
    // error (a few 1e-8) is far below what the state can resolve.
    const v8 n = 2.0f * sigmoid8(2.0f * (r * load(gh + 2 * h + i, lanes) + load(gi + 2 * h + i, lanes))) - 1.0f;
    const v8 z = sigmoid8(load(gi + h + i, lanes) + load(gh + h + i, lanes));
    if (state_stride == 1) {
      store(state + i, z * load(state + i, lanes) + (1.0f - z) * n, lanes);
      continue;
    }
    v8 s = splat(0.0f);
    for (uint64_t l = 0; l < lanes; ++l) s[l] = state[(i + l) * state_stride];
    s = z * s + (1.0f - z) * n;
    for (uint64_t l = 0; l < lanes; ++l) state[(i + l) * state_stride] = s[l];
  }
}

}  // namespace qorv::tensor

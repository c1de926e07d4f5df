#include "tensor/ops/vector_math.h"
#include "tensor/ops/kernel.h"

#include <cmath>
#include <cstring>

#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
#include <immintrin.h>
#endif

// The vector helpers below are always inlined into the clones of each kernel,
// so no vector value ever crosses a call boundary whose ABI could differ.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qorv::tensor {
namespace {


// Written with vector extensions so that every clone is vector code without
// relying on the auto-vectoriser: N lanes of float and of int32. The clones
// use eight lanes (four under clang, which refuses 32-byte vector values in
// the baseline clone even in always-inlined helpers); the AVX-512 variants
// sixteen.
#if defined(__clang__)
constexpr uint64_t kNarrow = 4;
#else
constexpr uint64_t kNarrow = 8;
#endif

template <uint64_t N>
struct Lanes {
  typedef float F __attribute__((vector_size(4 * N)));
  typedef int32_t I __attribute__((vector_size(4 * N)));
};

template <uint64_t N>
using vf = typename Lanes<N>::F;
template <uint64_t N>
using vi = typename Lanes<N>::I;

template <uint64_t N>
[[gnu::always_inline]] inline vf<N> splat(float x) {
  return vf<N>{} + x;
}
template <uint64_t N>
[[gnu::always_inline]] inline vf<N> select(vi<N> mask, vf<N> a, vf<N> b) {
  return mask ? a : b;
}

#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
// floor(v) in one instruction. Not always_inline: only once the templates
// below are inlined into an AVX-512 function may it be inlined (Clang
// refuses such a call outright, and takes the generic floor).
QORV_WIDE_KERNEL inline vf<16> wide_floor(vf<16> v) {
  __m512 w;
  std::memcpy(&w, &v, sizeof w);
  // The masked form: GCC 12 warns that the plain one reads an undefined register.
  w = _mm512_maskz_roundscale_ps(0xffff, w, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  std::memcpy(&v, &w, sizeof v);
  return v;
}

// x clamped to [-87.3, 88.7] in two instructions; the constant goes first,
// so a NaN lane, which the minimum and maximum answer with their second
// operand, stays NaN.
QORV_WIDE_KERNEL inline vf<16> wide_clamp(vf<16> v) {
  __m512 w;
  std::memcpy(&w, &v, sizeof w);
  w = _mm512_maskz_min_ps(0xffff, _mm512_set1_ps(88.7f), w);
  w = _mm512_maskz_max_ps(0xffff, _mm512_set1_ps(-87.3f), w);
  std::memcpy(&v, &w, sizeof v);
  return v;
}

// e · 2^n in one instruction, for an integral n in [-126, 128]: the same
// single rounding of the exact product as the two factors below, since e ·
// 2^⌊n/2⌋ is exact.
QORV_WIDE_KERNEL inline vf<16> wide_scale(vf<16> e, vf<16> n) {
  __m512 a, b;
  std::memcpy(&a, &e, sizeof a);
  std::memcpy(&b, &n, sizeof b);
  a = _mm512_maskz_scalef_ps(0xffff, a, b);  // the masked form, as above
  std::memcpy(&e, &a, sizeof e);
  return e;
}
#endif

// e^x for x clamped to [-87.3, 88.7], always finite; NaN lanes give 1 (on
// sixteen lanes NaN, which needs no integer conversion of the floor and
// which every caller replaces or lets through).
template <uint64_t N>
[[gnu::always_inline]] inline vf<N> exp_core(vf<N> x) {
#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
  if constexpr (N == 16) {
    x = wide_clamp(x);
  } else
#endif
  {
    x = select<N>(x > 88.7f, splat<N>(88.7f), x);
    x = select<N>(x < -87.3f, splat<N>(-87.3f), x);
    x = select<N>(x == x, x, splat<N>(0.0f));
  }
  const vf<N> v = x * 1.44269504088896341f + 0.5f;
  // floor(v): v lies in [-126, 129) and is never −0 (x · log2 e = −½ sums
  // to +0), so truncating and stepping down where that rose is exact, and
  // so is the rounding instruction of sixteen lanes.
  vf<N> n;
#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
  if constexpr (N == 16) {
    n = wide_floor(v);
  } else
#endif
  {
    n = __builtin_convertvector(__builtin_convertvector(v, vi<N>), vf<N>);
    n = select<N>(n > v, n - 1.0f, n);
  }
  const vf<N> r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
  vf<N> p = splat<N>(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const vf<N> e = p * r * r + r + 1.0f;
#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
  if constexpr (N == 16) return wide_scale(e, n);
#endif
  // 2^n for n in [-126, 128], in two factors so that 2^128 stays finite.
  const vi<N> ni = __builtin_convertvector(n, vi<N>);
  const vi<N> half = ni >> 1;
  const vi<N> b1 = (half + 127) << 23, b2 = (ni - half + 127) << 23;
  vf<N> s1, s2;
  std::memcpy(&s1, &b1, sizeof s1);
  std::memcpy(&s2, &b2, sizeof s2);
  return e * s1 * s2;
}

// e^x with overflow to infinity and underflow to zero, NaN kept.
template <uint64_t N>
[[gnu::always_inline]] inline vf<N> exp_full(vf<N> x) {
  const vf<N> e = exp_core<N>(x);
  const vf<N> limited = select<N>(x > 88.72284f, splat<N>(INFINITY), select<N>(x < -103.97208f, splat<N>(0.0f), e));
  return select<N>(x != x, x, limited);
}

template <uint64_t N>
[[gnu::always_inline]] inline vf<N> sigmoid(vf<N> x) {
#if QORV_HAS_WIDE_KERNELS && !defined(__clang__)
  // Without the underflow to zero (below e^-87.3 the clamped exponential
  // adds nothing to 1 either, so the quotient is the same 1) nor the NaN
  // test (the exponential carries NaN through here).
  if constexpr (N == 16) {
    const vf<N> m = -x;
    return 1.0f / (select<N>(m > 88.72284f, splat<N>(INFINITY), exp_core<N>(m)) + 1.0f);
  }
#endif
  return 1.0f / (exp_full<N>(-x) + 1.0f);
}

// Finite exponentials make the quotient exactly ±1 where the true ones overflow.
template <uint64_t N>
[[gnu::always_inline]] inline vf<N> tanh(vf<N> x) {
  const vf<N> ep = exp_core<N>(x), en = exp_core<N>(-x);
  return select<N>(x != x, x, (ep - en) / (ep + en));
}

// log10(x) for normal positive finite x: x = m · 2^e with m in [√½, √2), the
// natural logarithm of m from the classic degree-8 polynomial in m − 1, then
// scaled. Other lanes (zero, negative, subnormal, infinite, NaN) are left to
// the caller, which takes the library's scalar function for them.
template <uint64_t N>
[[gnu::always_inline]] inline vf<N> log10_normal(vf<N> x) {
  vi<N> bits;
  std::memcpy(&bits, &x, sizeof bits);
  vi<N> exponent = ((bits >> 23) & 0xff) - 126;
  vi<N> mantissa_bits = (bits & 0x007fffff) | 0x3f000000;  // m in [0.5, 1)
  vf<N> m;
  std::memcpy(&m, &mantissa_bits, sizeof m);
  const vi<N> small = m < 0.70710678118654752f;
  exponent += small;  // true lanes are -1
  m = select<N>(small, m + m, m) - 1.0f;
  const vf<N> z = m * m;
  vf<N> p = splat<N>(7.0376836292e-2f);
  p = p * m - 1.1514610310e-1f;
  p = p * m + 1.1676998740e-1f;
  p = p * m - 1.2420140846e-1f;
  p = p * m + 1.4249322787e-1f;
  p = p * m - 1.6668057665e-1f;
  p = p * m + 2.0000714765e-1f;
  p = p * m - 2.4999993993e-1f;
  p = p * m + 3.3333331174e-1f;
  const vf<N> e = __builtin_convertvector(exponent, vf<N>);
  vf<N> ln = p * m * z;
  ln += e * -2.12194440e-4f;
  ln -= 0.5f * z;
  ln = m + ln;
  ln += e * 0.693359375f;
  return ln * 0.43429448190325182765f;
}

// Loads and stores of n ≤ N lanes; full vectors take the direct path (a
// variable-length copy would become a library call).
template <uint64_t N>
[[gnu::always_inline]] inline vf<N> load(const float *p, uint64_t n) {
  vf<N> v = splat<N>(0.0f);
  if (n == N) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (uint64_t l = 0; l < n; ++l) v[l] = p[l];
  }
  return v;
}

template <uint64_t N>
[[gnu::always_inline]] inline void store(float *p, vf<N> v, uint64_t n) {
  if (n == N) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (uint64_t l = 0; l < n; ++l) p[l] = v[l];
  }
}

// The activation is named by a tag, not passed as a function: a function's
// address makes a copy of it outside the AVX-512 variants, in which the
// floor and scale instructions stay calls, and those calls (with their
// spills) are what the variants would then inline.
enum class Squash { Sigmoid, Tanh };

template <uint64_t N, Squash A>
[[gnu::always_inline]] inline void map(float *y, const float *x, uint64_t n) {
  for (uint64_t i = 0; i < n; i += N) {
    const uint64_t lanes = n - i < N ? n - i : N;
    const vf<N> v = load<N>(x + i, lanes);
    store<N>(y + i, A == Squash::Sigmoid ? sigmoid<N>(v) : tanh<N>(v), lanes);
  }
}

template <uint64_t N>
[[gnu::always_inline]] inline void log10_lanes(float *y, const float *x, uint64_t n) {
  for (uint64_t i = 0; i < n; i += N) {
    const uint64_t lanes = n - i < N ? n - i : N;
    const vf<N> v = load<N>(x + i, lanes);
    vf<N> r = log10_normal<N>(v);
    for (uint64_t l = 0; l < lanes; ++l) {
      if (!(v[l] >= 1.17549435e-38f && v[l] <= 3.40282347e+38f)) r[l] = std::log10(v[l]);
    }
    store<N>(y + i, r, lanes);
  }
}

// The GRU state's lanes [j, j + lanes), contiguous or with a stride (the
// batched layout).
template <uint64_t N>
[[gnu::always_inline]] inline vf<N> load_state(const float *state, uint64_t stride, uint64_t j, uint64_t lanes) {
  if (stride == 1) return load<N>(state + j, lanes);
  vf<N> s = splat<N>(0.0f);
  for (uint64_t l = 0; l < lanes; ++l) s[l] = state[(j + l) * stride];
  return s;
}
template <uint64_t N>
[[gnu::always_inline]] inline void store_state(float *state, uint64_t stride, uint64_t j, vf<N> s, uint64_t lanes) {
  if (stride == 1) return store<N>(state + j, s, lanes);
  for (uint64_t l = 0; l < lanes; ++l) state[(j + l) * stride] = s[l];
}

// tanh(x) = 2σ(2x) − 1 for the candidate: one exponential instead of two; its
// absolute error (a few 1e-8) is far below what the state can resolve.
template <uint64_t N>
[[gnu::always_inline]] inline vf<N> candidate(vf<N> r, const float *gi, const float *gh, uint64_t h, uint64_t j,
                                              uint64_t lanes) {
  return 2.0f * sigmoid<N>(2.0f * (r * load<N>(gh + 2 * h + j, lanes) + load<N>(gi + 2 * h + j, lanes))) - 1.0f;
}

template <uint64_t N>
[[gnu::always_inline]] inline void gru_gates_lanes(float *state, uint64_t state_stride, const float *gi,
                                                   const float *gh, uint64_t hidden) {
  const uint64_t h = hidden;
  uint64_t i = 0;
  // Each vector's gates are one long chain of dependent steps (the reset
  // gate's exponential, then the candidate's); K vectors at a time give the
  // processor K independent chains to interleave.
  constexpr uint64_t K = 4;
  for (; i + K * N <= h; i += K * N) {
    vf<N> r[K], z[K], n[K];
    for (uint64_t k = 0; k < K; ++k) {
      const uint64_t j = i + k * N;
      r[k] = sigmoid<N>(load<N>(gi + j, N) + load<N>(gh + j, N));
      z[k] = sigmoid<N>(load<N>(gi + h + j, N) + load<N>(gh + h + j, N));
    }
    for (uint64_t k = 0; k < K; ++k) n[k] = candidate<N>(r[k], gi, gh, h, i + k * N, N);
    for (uint64_t k = 0; k < K; ++k) {
      const uint64_t j = i + k * N;
      const vf<N> s = load_state<N>(state, state_stride, j, N);
      store_state<N>(state, state_stride, j, z[k] * s + (1.0f - z[k]) * n[k], N);
    }
  }
  for (; i < h; i += N) {
    const uint64_t lanes = h - i < N ? h - i : N;
    const vf<N> r = sigmoid<N>(load<N>(gi + i, lanes) + load<N>(gh + i, lanes));
    const vf<N> n = candidate<N>(r, gi, gh, h, i, lanes);
    const vf<N> z = sigmoid<N>(load<N>(gi + h + i, lanes) + load<N>(gh + h + i, lanes));
    const vf<N> s = load_state<N>(state, state_stride, i, lanes);
    store_state<N>(state, state_stride, i, z * s + (1.0f - z) * n, lanes);
  }
}

// Each public function: the clones on narrow vectors and, where the
// processor has AVX-512, a variant on sixteen lanes.
QORV_KERNEL void log10_narrow(float *y, const float *x, uint64_t n) { log10_lanes<kNarrow>(y, x, n); }
QORV_KERNEL void sigmoid_narrow(float *y, const float *x, uint64_t n) { map<kNarrow, Squash::Sigmoid>(y, x, n); }
QORV_KERNEL void tanh_narrow(float *y, const float *x, uint64_t n) { map<kNarrow, Squash::Tanh>(y, x, n); }
QORV_KERNEL void gru_gates_narrow(float *state, uint64_t state_stride, const float *gi, const float *gh,
                                  uint64_t hidden) {
  gru_gates_lanes<kNarrow>(state, state_stride, gi, gh, hidden);
}

#if QORV_HAS_WIDE_KERNELS
QORV_WIDE_KERNEL void log10_wide(float *y, const float *x, uint64_t n) { log10_lanes<16>(y, x, n); }
QORV_WIDE_KERNEL void sigmoid_wide(float *y, const float *x, uint64_t n) { map<16, Squash::Sigmoid>(y, x, n); }
QORV_WIDE_KERNEL void tanh_wide(float *y, const float *x, uint64_t n) { map<16, Squash::Tanh>(y, x, n); }
QORV_WIDE_KERNEL void gru_gates_wide(float *state, uint64_t state_stride, const float *gi, const float *gh,
                                     uint64_t hidden) {
  gru_gates_lanes<16>(state, state_stride, gi, gh, hidden);
}
#define QORV_DISPATCH(name, ...)               \
  do {                                         \
    if (wide_vectors()) return name##_wide(__VA_ARGS__); \
    return name##_narrow(__VA_ARGS__);         \
  } while (false)
#else
#define QORV_DISPATCH(name, ...) return name##_narrow(__VA_ARGS__)
#endif

}  // namespace

QORV_KERNEL void relu_array(float *x, uint64_t n) {
  // NaN compares false, so it becomes 0 like any value that is not above 0.
  for (uint64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

QORV_KERNEL void relu_rows(uint64_t rows, float *x, uint64_t ld, uint64_t n) {
  for (uint64_t r = 0; r < rows; ++r) {
    float *row = x + r * ld;
    for (uint64_t i = 0; i < n; ++i) row[i] = row[i] > 0.0f ? row[i] : 0.0f;
  }
}

void log10_array(float *y, const float *x, uint64_t n) { QORV_DISPATCH(log10, y, x, n); }

void sigmoid_array(float *y, const float *x, uint64_t n) { QORV_DISPATCH(sigmoid, y, x, n); }

void tanh_array(float *y, const float *x, uint64_t n) { QORV_DISPATCH(tanh, y, x, n); }

void gru_gates(float *state, uint64_t state_stride, const float *gi, const float *gh, uint64_t hidden) {
  QORV_DISPATCH(gru_gates, state, state_stride, gi, gh, hidden);
}

// Each row through the very code of the one-row call, on the caller's
// stride: compiled anew for a loop over rows, or specialised for a constant
// stride, the gates come out with other fused multiply-adds, and a row's
// values would no longer be bit for bit those of a stream on its own.
void gru_gates_rows(uint64_t rows, float *state, uint64_t ld_state, uint64_t state_stride, const float *gi,
                    const float *gh, uint64_t ld_gates, uint64_t hidden) {
  for (uint64_t r = 0; r < rows; ++r) {
    gru_gates(state + r * ld_state, state_stride, gi + r * ld_gates, gh + r * ld_gates, hidden);
  }
}

}  // namespace qorv::tensor

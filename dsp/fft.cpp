#include "dsp/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "dsp/vector_lanes.h"

namespace qorv::dsp {
namespace {

bool smooth_235(uint64_t n) {
  for (uint64_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// The butterfly and pass kernels are compiled for several x86-64 levels, the
// best picked when the library is loaded (as the network's kernels are).
#if defined(QORV_NO_TARGET_CLONES)
#define QORV_FFT_KERNEL
#else
#define QORV_FFT_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

// Eight lanes of split complex values (real parts in one vector, imaginary
// in another); memcpy loads and stores, since a template argument drops an
// alignment attribute.
typedef lanes::f8 v8;
constexpr uint64_t kLanes = 8;

template <class T>
[[gnu::always_inline]] inline T load(const float *p) {
  if constexpr (sizeof(T) == sizeof(float)) {
    return *p;
  } else {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class T>
[[gnu::always_inline]] inline void store(float *p, T v) {
  if constexpr (sizeof(T) == sizeof(float)) {
    *p = v;
  } else {
    __builtin_memcpy(p, &v, sizeof v);
  }
}

// The forward DFT of R values, b[u] = Σ_t a[t] · exp(−2πi · t · u / R), on
// split real and imaginary parts.
template <int R, class T>
[[gnu::always_inline]] inline void butterfly(const T *ar, const T *ai, T *br, T *bi) {
  if constexpr (R == 2) {
    br[0] = ar[0] + ar[1], bi[0] = ai[0] + ai[1];
    br[1] = ar[0] - ar[1], bi[1] = ai[0] - ai[1];
  } else if constexpr (R == 3) {
    constexpr float c = -0.5f, sn = 0.866025403784438647f;
    const T sr = ar[1] + ar[2], si = ai[1] + ai[2], dr = ar[1] - ar[2], di = ai[1] - ai[2];
    const T mr = ar[0] + c * sr, mi = ai[0] + c * si;
    br[0] = ar[0] + sr, bi[0] = ai[0] + si;
    br[1] = mr + sn * di, bi[1] = mi - sn * dr;
    br[2] = mr - sn * di, bi[2] = mi + sn * dr;
  } else if constexpr (R == 4) {
    const T t0r = ar[0] + ar[2], t0i = ai[0] + ai[2], t1r = ar[0] - ar[2], t1i = ai[0] - ai[2];
    const T t2r = ar[1] + ar[3], t2i = ai[1] + ai[3], t3r = ar[1] - ar[3], t3i = ai[1] - ai[3];
    br[0] = t0r + t2r, bi[0] = t0i + t2i;
    br[2] = t0r - t2r, bi[2] = t0i - t2i;
    br[1] = t1r + t3i, bi[1] = t1i - t3r;
    br[3] = t1r - t3i, bi[3] = t1i + t3r;
  } else {
    static_assert(R == 5);
    constexpr float c1 = 0.309016994374947424f, c2 = -0.809016994374947424f;
    constexpr float s1 = 0.951056516295153572f, s2 = 0.587785252292473129f;
    const T s1r = ar[1] + ar[4], s1i = ai[1] + ai[4], d1r = ar[1] - ar[4], d1i = ai[1] - ai[4];
    const T s2r = ar[2] + ar[3], s2i = ai[2] + ai[3], d2r = ar[2] - ar[3], d2i = ai[2] - ai[3];
    br[0] = ar[0] + s1r + s2r, bi[0] = ai[0] + s1i + s2i;
    const T a1r = ar[0] + c1 * s1r + c2 * s2r, a1i = ai[0] + c1 * s1i + c2 * s2i;
    const T b1r = s1 * d1r + s2 * d2r, b1i = s1 * d1i + s2 * d2i;
    const T a2r = ar[0] + c2 * s1r + c1 * s2r, a2i = ai[0] + c2 * s1i + c1 * s2i;
    const T b2r = s2 * d1r - s1 * d2r, b2i = s2 * d1i - s1 * d2i;
    br[1] = a1r + b1i, bi[1] = a1i - b1r;
    br[4] = a1r - b1i, bi[4] = a1i + b1r;
    br[2] = a2r + b2i, bi[2] = a2i - b2r;
    br[3] = a2r - b2i, bi[3] = a2i + b2r;
  }
}

// One step of a pass: the R inputs at `in + t · in_step`, their butterfly,
// and the outputs, times their twiddles, at `out + u · out_step`.
template <int R, class T, class W>
[[gnu::always_inline]] inline void step(const float *xr, const float *xi, uint64_t in_step, float *yr, float *yi,
                                        uint64_t out_step, const W *wr, const W *wi) {
  T ar[R], ai[R], br[R], bi[R];
  for (int t = 0; t < R; ++t) ar[t] = load<T>(xr + t * in_step), ai[t] = load<T>(xi + t * in_step);
  butterfly<R, T>(ar, ai, br, bi);
  store(yr, br[0]);
  store(yi, bi[0]);
  for (int u = 1; u < R; ++u) {
    store(yr + u * out_step, br[u] * wr[u - 1] - bi[u] * wi[u - 1]);
    store(yi + u * out_step, br[u] * wi[u - 1] + bi[u] * wr[u - 1]);
  }
}

// A pass over data stored column-major (row q of the s rows holds its n
// values contiguously): vectors run along the m butterflies of a row, whose
// twiddles differ from one to the next.
template <int R>
[[gnu::always_inline]] inline void pass_along_columns(const float *xr, const float *xi, float *yr, float *yi, uint64_t n,
                                        uint64_t s, const float *twr, const float *twi) {
  const uint64_t m = n / R;
  for (uint64_t q = 0; q < s; ++q) {
    const float *inr = xr + q * n, *ini = xi + q * n;
    uint64_t p = 0;
    for (; p + kLanes <= m; p += kLanes) {
      v8 wr[R - 1], wi[R - 1];
      for (int u = 1; u < R; ++u) wr[u - 1] = load<v8>(twr + (u - 1) * m + p), wi[u - 1] = load<v8>(twi + (u - 1) * m + p);
      step<R, v8>(inr + p, ini + p, m, yr + q * m + p, yi + q * m + p, s * m, wr, wi);
    }
    // The rest as one more vector that ends at m, when there are a vector's
    // worth: its first values come out again, the same, since the pass
    // writes to another buffer than it reads.
    if (p < m && m >= kLanes) {
      p = m - kLanes;
      v8 wr[R - 1], wi[R - 1];
      for (int u = 1; u < R; ++u) wr[u - 1] = load<v8>(twr + (u - 1) * m + p), wi[u - 1] = load<v8>(twi + (u - 1) * m + p);
      step<R, v8>(inr + p, ini + p, m, yr + q * m + p, yi + q * m + p, s * m, wr, wi);
      p = m;
    }
    for (; p < m; ++p) {
      float wr[R - 1], wi[R - 1];
      for (int u = 1; u < R; ++u) wr[u - 1] = twr[(u - 1) * m + p], wi[u - 1] = twi[(u - 1) * m + p];
      step<R, float>(inr + p, ini + p, m, yr + q * m + p, yi + q * m + p, s * m, wr, wi);
    }
  }
}

// A pass over data stored row-major (value j of row q at q + s · j): vectors
// run along the rows, which share each butterfly's twiddles.
template <int R>
[[gnu::always_inline]] inline void pass_along_rows(const float *xr, const float *xi, float *yr, float *yi, uint64_t n, uint64_t s,
                                     const float *twr, const float *twi) {
  const uint64_t m = n / R;
  for (uint64_t p = 0; p < m; ++p) {
    float wr[R - 1], wi[R - 1];
    for (int u = 1; u < R; ++u) wr[u - 1] = twr[(u - 1) * m + p], wi[u - 1] = twi[(u - 1) * m + p];
    const float *inr = xr + s * p, *ini = xi + s * p;
    float *outr = yr + s * R * p, *outi = yi + s * R * p;
    uint64_t q = 0;
    for (; q + kLanes <= s; q += kLanes) step<R, v8>(inr + q, ini + q, s * m, outr + q, outi + q, s, wr, wi);
    for (; q < s; ++q) step<R, float>(inr + q, ini + q, s * m, outr + q, outi + q, s, wr, wi);
  }
}

// The packing of real data into the half-length complex transform and back,
// and the one transpose, each a vectorisable loop over restrict pointers.

// re[j] = x[2j], im[j] = x[2j + 1].
QORV_FFT_KERNEL void deinterleave(const float *__restrict x, float *__restrict re, float *__restrict im,
                                  uint64_t half) {
  for (uint64_t j = 0; j < half; ++j) re[j] = x[2 * j], im[j] = x[2 * j + 1];
}

// x[2j] = re[j], x[2j + 1] = im[j].
QORV_FFT_KERNEL void interleave(const float *__restrict re, const float *__restrict im, float *__restrict x,
                                uint64_t half) {
  for (uint64_t j = 0; j < half; ++j) x[2 * j] = re[j], x[2 * j + 1] = im[j];
}

// Value j of row q moves from q · n + j to q + s · j: tiles of eight rows
// and eight values through registers, the edges one value at a time. (A
// template, as the passes are: clang refuses vector values across a call in
// code built without AVX unless an always-inlined template carries them.)
template <class V>
[[gnu::always_inline]] inline void transpose_tiles(const float *__restrict xr, const float *__restrict xi,
                                                   float *__restrict yr, float *__restrict yi, uint64_t s,
                                                   uint64_t n) {
  const uint64_t rows = s - s % kLanes, columns = n - n % kLanes;
  for (uint64_t q = 0; q < rows; q += kLanes) {
    for (uint64_t j = 0; j < columns; j += kLanes) {
      for (const auto &[x, y] : {std::pair{xr, yr}, std::pair{xi, yi}}) {
        V r[kLanes];
        for (uint64_t i = 0; i < kLanes; ++i) r[i] = load<V>(x + (q + i) * n + j);
        lanes::transpose_8x8(r);
        for (uint64_t i = 0; i < kLanes; ++i) store(y + q + s * (j + i), r[i]);
      }
    }
    // The last columns as one more tile that ends at n (its first columns
    // moved again), when there are eight.
    if (columns < n && n >= kLanes) {
      const uint64_t j = n - kLanes;
      for (const auto &[x, y] : {std::pair{xr, yr}, std::pair{xi, yi}}) {
        V r[kLanes];
        for (uint64_t i = 0; i < kLanes; ++i) r[i] = load<V>(x + (q + i) * n + j);
        lanes::transpose_8x8(r);
        for (uint64_t i = 0; i < kLanes; ++i) store(y + q + s * (j + i), r[i]);
      }
    } else {
      for (uint64_t j = columns; j < n; ++j) {
        for (uint64_t i = q; i < q + kLanes; ++i) yr[i + s * j] = xr[i * n + j], yi[i + s * j] = xi[i * n + j];
      }
    }
  }
  for (uint64_t j = 0; j < n; ++j) {
    for (uint64_t q = rows; q < s; ++q) yr[q + s * j] = xr[q * n + j], yi[q + s * j] = xi[q * n + j];
  }
}

QORV_FFT_KERNEL void transpose(const float *__restrict xr, const float *__restrict xi, float *__restrict yr,
                               float *__restrict yi, uint64_t s, uint64_t n) {
  transpose_tiles<v8>(xr, xi, yr, yi, s, n);
}

// With Z the transform of z[j] = x[2j] + i·x[2j+1], the even and odd
// samples' transforms are E = (Z[k] + Z*[M−k]) / 2 and O = −i(Z[k] − Z*[M−k]) / 2,
// and X[k] = E[k] + exp(−2πik/N) · O[k]; out holds (re, im) pairs, k ≤ M.
QORV_FFT_KERNEL void unpack_forward(const float *__restrict zr, const float *__restrict zi,
                                    const float *__restrict wr, const float *__restrict wi, float *__restrict out,
                                    uint64_t half) {
  // Bins 0 and M: Z[0] alone, its real part plus or minus its imaginary one.
  out[0] = zr[0] + zi[0], out[1] = 0.0f;
  out[2 * half] = zr[0] - zi[0], out[2 * half + 1] = 0.0f;
  for (uint64_t k = 1; k < half; ++k) {
    const float ar = zr[k], ai = zi[k], cr = zr[half - k], ci = -zi[half - k];
    const float er = 0.5f * (ar + cr), ei = 0.5f * (ai + ci);
    const float orr = 0.5f * (ai - ci), oi = -0.5f * (ar - cr);
    out[2 * k] = er + (orr * wr[k] - oi * wi[k]);
    out[2 * k + 1] = ei + (orr * wi[k] + oi * wr[k]);
  }
}

// The packing undone: Z[k] = E[k] + i·O[k] with E[k] = X[k] + X*[M−k] and
// O[k] = (X[k] − X*[M−k]) · exp(2πik/N), twice the half-length transforms (so
// the inverse comes out N times the signal); the imaginary parts of bins 0 and
// M do not enter. The bins come split (xr, xi, k ≤ M), so that the mirrored
// reads run backwards through plain arrays and the loop vectorises.
QORV_FFT_KERNEL void pack_inverse(const float *__restrict xr, const float *__restrict xi,
                                  const float *__restrict wr, const float *__restrict wi, float *__restrict zr,
                                  float *__restrict zi, uint64_t half) {
  // k = 0: E = X[0] + X[M], O = X[0] − X[M], both real.
  zr[0] = xr[0] + xr[half];
  zi[0] = xr[0] - xr[half];
  for (uint64_t k = 1; k < half; ++k) {
    const float ar = xr[k], ai = xi[k], cr = xr[half - k], ci = -xi[half - k];
    const float er = ar + cr, ei = ai + ci, dr = ar - cr, di = ai - ci;
    const float orr = dr * wr[k] + di * wi[k], oi = di * wr[k] - dr * wi[k];
    zr[k] = er - oi;
    zi[k] = ei + orr;
  }
}

// One kernel per radix and direction (multiversioned functions cannot be
// templates).
#define QORV_FFT_PASS(R)                                                                                     \
  QORV_FFT_KERNEL void rows_##R(const float *xr, const float *xi, float *yr, float *yi, uint64_t n, uint64_t s, \
                                const float *twr, const float *twi) {                                        \
    pass_along_rows<R>(xr, xi, yr, yi, n, s, twr, twi);                                                      \
  }                                                                                                          \
  QORV_FFT_KERNEL void columns_##R(const float *xr, const float *xi, float *yr, float *yi, uint64_t n,        \
                                   uint64_t s, const float *twr, const float *twi) {                         \
    pass_along_columns<R>(xr, xi, yr, yi, n, s, twr, twi);                                                   \
  }
QORV_FFT_PASS(2)
QORV_FFT_PASS(3)
QORV_FFT_PASS(4)
QORV_FFT_PASS(5)
#undef QORV_FFT_PASS

void run_pass(uint32_t radix, bool normal, const float *xr, const float *xi, float *yr, float *yi, uint64_t n,
              uint64_t s, const float *twr, const float *twi) {
  switch (radix * 2 + (normal ? 1 : 0)) {
    case 4: return columns_2(xr, xi, yr, yi, n, s, twr, twi);
    case 5: return rows_2(xr, xi, yr, yi, n, s, twr, twi);
    case 6: return columns_3(xr, xi, yr, yi, n, s, twr, twi);
    case 7: return rows_3(xr, xi, yr, yi, n, s, twr, twi);
    case 8: return columns_4(xr, xi, yr, yi, n, s, twr, twi);
    case 9: return rows_4(xr, xi, yr, yi, n, s, twr, twi);
    case 10: return columns_5(xr, xi, yr, yi, n, s, twr, twi);
    default: return rows_5(xr, xi, yr, yi, n, s, twr, twi);
  }
}

}  // namespace

// Radix 4 first, then 2, 3 and 5. The data starts column-major (one row of
// all L values) and turns row-major, with one transpose, at the first pass
// with at least a vector of rows; either way the last pass leaves the
// transform in natural order.
void RealFft::plan(uint64_t length) {
  length_ = length;
  uint64_t rest = length, rows = 1;
  bool columns = true;
  for (uint32_t radix : {4u, 2u, 3u, 5u}) {
    while (rest % radix == 0) {
      Pass pass{radix, rows >= kLanes, false, rest, rest / radix, rows, twiddle_re_.size()};
      pass.transpose_first = pass.normal && columns;
      columns = columns && !pass.normal;
      for (uint64_t u = 1; u < radix; ++u) {
        for (uint64_t p = 0; p < pass.m; ++p) {
          const double angle = -2.0 * std::numbers::pi * static_cast<double>(p * u) / static_cast<double>(rest);
          twiddle_re_.push_back(static_cast<float>(std::cos(angle)));
          twiddle_im_.push_back(static_cast<float>(std::sin(angle)));
        }
      }
      passes_.push_back(pass);
      rest /= radix;
      rows *= radix;
    }
  }
  for (auto *buffer : {&re_a_, &im_a_, &re_b_, &im_b_}) buffer->assign(length, 0.0f);
}

std::unique_ptr<RealFft> RealFft::create(uint64_t n) {
  if (n == 0 || n % 2 != 0 || n > (uint64_t{1} << 30)) return nullptr;
  std::unique_ptr<RealFft> fft(new RealFft());
  fft->n_ = n;
  const uint64_t half = n / 2;
  if (smooth_235(half)) {
    fft->plan(half);
    for (uint64_t k = 0; k <= half; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      fft->unpack_re_.push_back(static_cast<float>(std::cos(angle)));
      fft->unpack_im_.push_back(static_cast<float>(std::sin(angle)));
    }
    fft->bins_re_.assign(half + 1, 0.0f);
    fft->bins_im_.assign(half + 1, 0.0f);
    return fft;
  }
  // Chirp-z: X[k] = c[k] · Σ x[j] c[j] · conj(c[k − j]) with c[j] = exp(−iπ j²/N),
  // a convolution computed with the same mixed-radix transforms at a power
  // of two P ≥ 2N − 1. The library uses no FFT from elsewhere: a host may
  // hold another copy of a common FFT library under the same unversioned
  // names, and the dynamic linker would bind ours to it.
  fft->chirp_ = true;
  uint64_t p = 1;
  while (p < 2 * n - 1) p *= 2;
  fft->padded_ = p;
  fft->plan(p);
  fft->chirp_table_.resize(n);
  for (uint64_t j = 0; j < n; ++j) {
    // j² mod 2N keeps the angle exact for large j.
    const double angle = std::numbers::pi * static_cast<double>((j * j) % (2 * n)) / static_cast<double>(n);
    fft->chirp_table_[j] = {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
  }
  fft->filter_forward_.assign(p, {});
  fft->filter_inverse_.assign(p, {});
  for (uint64_t j = 0; j < n; ++j) {
    fft->filter_forward_[j] = std::conj(fft->chirp_table_[j]);
    fft->filter_inverse_[j] = fft->chirp_table_[j];
    if (j != 0) {
      fft->filter_forward_[p - j] = std::conj(fft->chirp_table_[j]);
      fft->filter_inverse_[p - j] = fft->chirp_table_[j];
    }
  }
  for (auto *filter : {&fft->filter_forward_, &fft->filter_inverse_}) {
    float *re = fft->re_a_.data(), *im = fft->im_a_.data();
    for (uint64_t j = 0; j < p; ++j) re[j] = (*filter)[j].real(), im[j] = (*filter)[j].imag();
    fft->complex_forward(re, im);
    for (uint64_t j = 0; j < p; ++j) (*filter)[j] = {re[j], im[j]};
  }
  fft->work_a_.assign(n, {});
  return fft;
}

RealFft::~RealFft() = default;

namespace {
// The complex products of the chirp-z path as std::complex<float> forms them:
// (ar·br − ai·bi) + (ar·bi + ai·br)i, written out so that they vectorise (at
// the baseline level, where no multiply-add fuses); std::complex redoes a
// product whose parts both come out not-a-number (infinite operands or
// overflow), which the callers then do the same way. Each returns whether
// any did. a and b come as (re, im) pairs or split arrays; b is conjugated
// on request.

// y (split) = a (pairs) · b (pairs).
bool multiply_pairs_into_split(const float *__restrict a, const float *__restrict b, bool conjugate,
                               float *__restrict yr, float *__restrict yi, uint64_t n) {
  const float sign = conjugate ? -1.0f : 1.0f;
  int lost = 0;
  for (uint64_t j = 0; j < n; ++j) {
    const float ar = a[2 * j], ai = a[2 * j + 1], br = b[2 * j], bi = sign * b[2 * j + 1];
    const float r = ar * br - ai * bi, i = ar * bi + ai * br;
    yr[j] = r, yi[j] = i;
    lost |= (r != r) & (i != i);
  }
  return lost != 0;
}

// y (split) = a (split) · b (pairs).
bool multiply_split(const float *__restrict ar_, const float *__restrict ai_, const float *__restrict b,
                    float *__restrict yr, float *__restrict yi, uint64_t n) {
  int lost = 0;
  for (uint64_t j = 0; j < n; ++j) {
    const float ar = ar_[j], ai = ai_[j], br = b[2 * j], bi = b[2 * j + 1];
    const float r = ar * br - ai * bi, i = ar * bi + ai * br;
    yr[j] = r, yi[j] = i;
    lost |= (r != r) & (i != i);
  }
  return lost != 0;
}

// y (pairs) = a (split) · scale · b (pairs).
bool multiply_scaled_into_pairs(const float *__restrict ar_, const float *__restrict ai_, float scale,
                                const float *__restrict b, bool conjugate, float *__restrict y, uint64_t n) {
  const float sign = conjugate ? -1.0f : 1.0f;
  int lost = 0;
  for (uint64_t j = 0; j < n; ++j) {
    const float ar = ar_[j] * scale, ai = ai_[j] * scale, br = b[2 * j], bi = sign * b[2 * j + 1];
    const float r = ar * br - ai * bi, i = ar * bi + ai * br;
    y[2 * j] = r, y[2 * j + 1] = i;
    lost |= (r != r) & (i != i);
  }
  return lost != 0;
}

bool both_nan(std::complex<float> v) { return std::isnan(v.real()) && std::isnan(v.imag()); }
float *pairs(std::complex<float> *v) { return reinterpret_cast<float *>(v); }
const float *pairs(const std::complex<float> *v) { return reinterpret_cast<const float *>(v); }
}  // namespace

// work_a_ holds the N input values; on return it holds the N transform values.
void RealFft::bluestein(bool inverse_direction) {
  const uint64_t n = n_, p = padded_;
  float *re = re_a_.data(), *im = im_a_.data();
  // The inverse direction uses conjugate chirps: exp(+iπ j²/N).
  auto chirp = [&](uint64_t j) { return inverse_direction ? std::conj(chirp_table_[j]) : chirp_table_[j]; };
  if (multiply_pairs_into_split(pairs(work_a_.data()), pairs(chirp_table_.data()), inverse_direction, re, im, n)) {
    for (uint64_t j = 0; j < n; ++j) {
      const std::complex<float> v(re[j], im[j]);
      if (both_nan(v)) {
        const std::complex<float> redone = work_a_[j] * chirp(j);
        re[j] = redone.real(), im[j] = redone.imag();
      }
    }
  }
  std::fill(re + n, re + p, 0.0f);
  std::fill(im + n, im + p, 0.0f);
  complex_forward(re, im);
  // Into the other buffers, so that a product to redo still has its operands.
  const auto &filter = inverse_direction ? filter_inverse_ : filter_forward_;
  float *out_re = re_b_.data(), *out_im = im_b_.data();
  if (multiply_split(re, im, pairs(filter.data()), out_re, out_im, p)) {
    for (uint64_t j = 0; j < p; ++j) {
      if (both_nan({out_re[j], out_im[j]})) {
        const std::complex<float> redone = std::complex<float>(re[j], im[j]) * filter[j];
        out_re[j] = redone.real(), out_im[j] = redone.imag();
      }
    }
  }
  std::copy(out_re, out_re + p, re);
  std::copy(out_im, out_im + p, im);
  // The inverse transform is the forward one on swapped parts.
  complex_forward(im, re);
  const float scale = 1.0f / static_cast<float>(p);
  if (multiply_scaled_into_pairs(re, im, scale, pairs(chirp_table_.data()), inverse_direction, pairs(work_a_.data()),
                                 n)) {
    for (uint64_t k = 0; k < n; ++k) {
      if (both_nan(work_a_[k])) work_a_[k] = std::complex<float>(re[k], im[k]) * scale * chirp(k);
    }
  }
}

// The passes run between the given arrays (re_a_/im_a_ in either order) and
// the b buffers; the result is copied back if it ends in the b buffers.
void RealFft::complex_forward(float *re, float *im) {
  float *xr = re, *xi = im;
  float *yr = re == re_a_.data() ? re_b_.data() : im_b_.data();
  float *yi = re == re_a_.data() ? im_b_.data() : re_b_.data();
  for (const Pass &pass : passes_) {
    if (pass.transpose_first) {
      // s rows of n contiguous values become n rows of s.
      transpose(xr, xi, yr, yi, pass.s, pass.n);
      std::swap(xr, yr);
      std::swap(xi, yi);
    }
    run_pass(pass.radix, pass.normal, xr, xi, yr, yi, pass.n, pass.s, twiddle_re_.data() + pass.twiddles,
             twiddle_im_.data() + pass.twiddles);
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  if (xr != re) {
    std::copy(xr, xr + length_, re);
    std::copy(xi, xi + length_, im);
  }
}

void RealFft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
  if (!chirp_) {
    const uint64_t half = n_ / 2;
    deinterleave(input.data(), re_a_.data(), im_a_.data(), half);
    complex_forward(re_a_.data(), im_a_.data());
    unpack_forward(re_a_.data(), im_a_.data(), unpack_re_.data(), unpack_im_.data(),
                   reinterpret_cast<float *>(output.data()), half);
    return;
  }
  for (uint64_t j = 0; j < n_; ++j) work_a_[j] = {input[j], 0.0f};
  bluestein(false);
  for (uint64_t k = 0; k <= n_ / 2; ++k) output[k] = work_a_[k];
}

void RealFft::inverse(std::span<const std::complex<float>> input, std::span<float> output) {
  if (!chirp_) {
    // The inverse transform is the forward one on swapped parts.
    const uint64_t half = n_ / 2;
    deinterleave(reinterpret_cast<const float *>(input.data()), bins_re_.data(), bins_im_.data(), half + 1);
    pack_inverse(bins_re_.data(), bins_im_.data(), unpack_re_.data(), unpack_im_.data(), re_a_.data(), im_a_.data(),
                 half);
    complex_forward(im_a_.data(), re_a_.data());
    interleave(re_a_.data(), im_a_.data(), output.data(), half);
    return;
  }
  // Hermitian extension of the half spectrum, with real bins 0 and N/2.
  const uint64_t half = n_ / 2;
  work_a_[0] = {input[0].real(), 0.0f};
  work_a_[half] = {input[half].real(), 0.0f};
  for (uint64_t k = 1; k < half; ++k) {
    work_a_[k] = input[k];
    work_a_[n_ - k] = std::conj(input[k]);
  }
  bluestein(true);
  for (uint64_t j = 0; j < n_; ++j) output[j] = work_a_[j].real();
}

}  // namespace qorv::dsp

// Matrix product.
//
// Nearly every product of the network has one side of extent 1 (one frame at
// a time through linear and recurrent layers), or a small inner matrix that
// stays in cache (a pointwise stage whose outputs are not whole vectors).
// General-purpose GEMM libraries pack both operands on every call, which
// costs far more than the arithmetic at these shapes, so those products run
// on the matrix-vector kernels below; BLIS takes what is left: large products
// with strides the kernels do not cover.
#include <blis.h>

#include <cstdlib>
#include <cstring>

#include "tensor/error.h"
#include "tensor/ops/kernel.h"
#include "tensor/ops/matmul.h"

#if QORV_HAS_HALF_KERNELS
#include <immintrin.h>
#endif

namespace qorv::tensor {
namespace {

// Unaligned 8-lane vectors; on machines without AVX the compiler splits them.
typedef float v8 __attribute__((vector_size(32), aligned(4)));


// y[0..m) = bias[0..m) + sum over p of x[p * incx] * a[p * lda + (0..m)]:
// the columns of a are contiguous; a null bias starts from zero, so the
// per-frame products of the linear and recurrent layers take their biases
// without a second pass. The matrix is read row after row, eight rows at a
// time, as contiguous streams (which the hardware prefetches well and which
// touch each page once); y stays in the first-level cache.
QORV_KERNEL void axpy_columns(uint64_t m, uint64_t k, const float *a, int64_t lda, const float *x, int64_t incx,
                              const float *bias, float *y) {
  for (uint64_t i = 0; i < m; ++i) y[i] = bias != nullptr ? bias[i] : 0.0f;
  uint64_t p = 0;
  for (; p + 8 <= k; p += 8) {
    float s[8];
    for (int q = 0; q < 8; ++q) s[q] = x[static_cast<int64_t>(p + q) * incx];
    const float *r = a + static_cast<int64_t>(p) * lda;
    uint64_t i = 0;
    for (; i + 8 <= m; i += 8) {
      const v8 t0 = s[0] * *reinterpret_cast<const v8 *>(r + i) + s[1] * *reinterpret_cast<const v8 *>(r + lda + i);
      const v8 t1 = s[2] * *reinterpret_cast<const v8 *>(r + 2 * lda + i) +
                    s[3] * *reinterpret_cast<const v8 *>(r + 3 * lda + i);
      const v8 t2 = s[4] * *reinterpret_cast<const v8 *>(r + 4 * lda + i) +
                    s[5] * *reinterpret_cast<const v8 *>(r + 5 * lda + i);
      const v8 t3 = s[6] * *reinterpret_cast<const v8 *>(r + 6 * lda + i) +
                    s[7] * *reinterpret_cast<const v8 *>(r + 7 * lda + i);
      *reinterpret_cast<v8 *>(y + i) += (t0 + t1) + (t2 + t3);
    }
    for (; i < m; ++i) {
      float t = 0.0f;
      for (int q = 0; q < 8; ++q) t += s[q] * r[q * lda + static_cast<int64_t>(i)];
      y[i] += t;
    }
  }
  for (; p < k; ++p) {
    const float s = x[static_cast<int64_t>(p) * incx];
    const float *r = a + static_cast<int64_t>(p) * lda;
    for (uint64_t i = 0; i < m; ++i) y[i] += s * r[i];
  }
}

// The products of many rows (one frame of each stream of a group) over one
// matrix. Each row's sums are those of axpy_columns (or axpy_columns_half)
// on that row alone, term for term: per block of eight inner rows a tree of
// products added to the output, the inner rows past the last block one by
// one, and the columns past the kernel's last whole vector as plain running
// sums. What changes is the order of the loops: a tile of columns is kept
// in registers for R rows at a time over the whole inner dimension, so each
// weight read serves R rows and the column strip, read again for the next R
// rows, comes from the near caches instead of memory.
struct FloatLoad {
  template <class V>
  [[gnu::always_inline]] static inline void convert(const float *p, V &out) {
    __builtin_memcpy(&out, p, sizeof out);
  }
  static inline float scalar(float w) { return w; }
};

template <class V, class Ld, int R, int NV, class W>
[[gnu::always_inline]] inline void rows_tile(uint64_t k, const W *a, int64_t lda, const float *x, uint64_t ldx,
                                             const float *bias, float *y, uint64_t ldy, uint64_t i) {
  constexpr uint64_t L = sizeof(V) / sizeof(float);
  V acc[R][NV];
  for (int v = 0; v < NV; ++v) {
    V b = {};
    if (bias != nullptr) __builtin_memcpy(&b, bias + i + v * L, sizeof b);
    for (int r = 0; r < R; ++r) acc[r][v] = b;
  }
  uint64_t p = 0;
  for (; p + 8 <= k; p += 8) {
    const W *col = a + static_cast<int64_t>(p) * lda + static_cast<int64_t>(i);
    V w[8][NV];
    for (int q = 0; q < 8; ++q) {
      for (int v = 0; v < NV; ++v) Ld::convert(col + q * lda + v * static_cast<int64_t>(L), w[q][v]);
    }
    for (int r = 0; r < R; ++r) {
      const float *xr = x + r * ldx + p;
      const float s0 = xr[0], s1 = xr[1], s2 = xr[2], s3 = xr[3], s4 = xr[4], s5 = xr[5], s6 = xr[6], s7 = xr[7];
      for (int v = 0; v < NV; ++v) {
        const V t0 = s0 * w[0][v] + s1 * w[1][v];
        const V t1 = s2 * w[2][v] + s3 * w[3][v];
        const V t2 = s4 * w[4][v] + s5 * w[5][v];
        const V t3 = s6 * w[6][v] + s7 * w[7][v];
        acc[r][v] += (t0 + t1) + (t2 + t3);
      }
    }
  }
  for (; p < k; ++p) {
    const W *col = a + static_cast<int64_t>(p) * lda + static_cast<int64_t>(i);
    V w[NV];
    for (int v = 0; v < NV; ++v) Ld::convert(col + v * static_cast<int64_t>(L), w[v]);
    for (int r = 0; r < R; ++r) {
      const float s = x[r * ldx + p];
      for (int v = 0; v < NV; ++v) acc[r][v] += s * w[v];
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < NV; ++v) __builtin_memcpy(y + r * ldy + i + v * L, &acc[r][v], sizeof(V));
  }
}

// The last rows of a tile, fewer than a full block: one block of `rest`.
template <class V, class Ld, int NV, int N, class W>
[[gnu::always_inline]] inline void rows_rest(uint64_t rest, uint64_t i, uint64_t k, const W *a, int64_t lda,
                                             const float *x, uint64_t ldx, const float *bias, float *y,
                                             uint64_t ldy) {
  if constexpr (N > 0) {
    if (rest == N) {
      rows_tile<V, Ld, N, NV>(k, a, lda, x, ldx, bias, y, ldy, i);
    } else {
      rows_rest<V, Ld, NV, N - 1>(rest, i, k, a, lda, x, ldx, bias, y, ldy);
    }
  }
}

// One column tile of every row, R rows at a time.
template <class V, class Ld, int R, int NV, class W>
[[gnu::always_inline]] inline void rows_pass(uint64_t rows, uint64_t i, uint64_t k, const W *a, int64_t lda,
                                             const float *x, uint64_t ldx, const float *bias, float *y,
                                             uint64_t ldy) {
  uint64_t r = 0;
  for (; r + R <= rows; r += R) rows_tile<V, Ld, R, NV>(k, a, lda, x + r * ldx, ldx, bias, y + r * ldy, ldy, i);
  rows_rest<V, Ld, NV, R - 1>(rows - r, i, k, a, lda, x + r * ldx, ldx, bias, y + r * ldy, ldy);
}

// Columns [begin, end) of every row: tiles of NV vectors, then single
// vectors, each tile passing over all the rows while its strip of the
// matrix stays in the near caches. (Templates rather than lambdas: a lambda
// would be compiled for the baseline target, not the caller's.)
template <class V, class Ld, int R, int NV, class W>
[[gnu::always_inline]] inline void rows_columns(uint64_t rows, uint64_t begin, uint64_t end, uint64_t k,
                                                const W *a, int64_t lda, const float *x, uint64_t ldx,
                                                const float *bias, float *y, uint64_t ldy) {
  constexpr uint64_t L = sizeof(V) / sizeof(float);
  uint64_t i = begin;
  if constexpr (NV > 1) {
    for (; i + NV * L <= end; i += NV * L) rows_pass<V, Ld, R, NV>(rows, i, k, a, lda, x, ldx, bias, y, ldy);
  }
  for (; i + L <= end; i += L) rows_pass<V, Ld, R, 1>(rows, i, k, a, lda, x, ldx, bias, y, ldy);
}

// The columns the single-row kernel sums one by one (past its last whole
// vector), in its order.
template <class Ld, class W>
[[gnu::always_inline]] inline void rows_tail_columns(uint64_t rows, uint64_t begin, uint64_t m, uint64_t k,
                                                     const W *a, int64_t lda, const float *x, uint64_t ldx,
                                                     const float *bias, float *y, uint64_t ldy) {
  for (uint64_t row = 0; row < rows; ++row) {
    const float *xr = x + row * ldx;
    float *yr = y + row * ldy;
    for (uint64_t i = begin; i < m; ++i) {
      float acc = bias != nullptr ? bias[i] : 0.0f;
      uint64_t p = 0;
      for (; p + 8 <= k; p += 8) {
        float t = 0.0f;
        for (int q = 0; q < 8; ++q) t += xr[p + q] * Ld::scalar(a[static_cast<int64_t>(p + q) * lda + static_cast<int64_t>(i)]);
        acc += t;
      }
      for (; p < k; ++p) acc += xr[p] * Ld::scalar(a[static_cast<int64_t>(p) * lda + static_cast<int64_t>(i)]);
      yr[i] = acc;
    }
  }
}

#if QORV_HAS_HALF_KERNELS
// axpy_columns over half-precision weights: the same sums in the same order
// on the same values (the conversion is exact), from half the bytes. Lanes
// converts L weights to a vector; the sixteen-lane variant converts twice the
// weights per instruction, which is what holds the eight-lane one back from
// the memory's speed. The conversions are written through a reference (a
// vector return value would cross the template's default-target boundary).
template <class V, class Lanes>
[[gnu::always_inline]] inline void axpy_columns_half(uint64_t m, uint64_t k, const uint16_t *a, int64_t lda,
                                                     const float *x, const float *bias, float *y) {
  constexpr uint64_t L = sizeof(V) / sizeof(float);
  // A template argument drops the typedef's alignment: y is not aligned.
  typedef V Unaligned __attribute__((aligned(4)));
  for (uint64_t i = 0; i < m; ++i) y[i] = bias != nullptr ? bias[i] : 0.0f;
  uint64_t p = 0;
  for (; p + 8 <= k; p += 8) {
    float s[8];
    for (int q = 0; q < 8; ++q) s[q] = x[p + q];
    const uint16_t *r = a + static_cast<int64_t>(p) * lda;
    uint64_t i = 0;
    for (; i + L <= m; i += L) {
      V w[8];
      for (int q = 0; q < 8; ++q) Lanes::convert(r + q * lda + static_cast<int64_t>(i), w[q]);
      const V t0 = s[0] * w[0] + s[1] * w[1];
      const V t1 = s[2] * w[2] + s[3] * w[3];
      const V t2 = s[4] * w[4] + s[5] * w[5];
      const V t3 = s[6] * w[6] + s[7] * w[7];
      *reinterpret_cast<Unaligned *>(y + i) += (t0 + t1) + (t2 + t3);
    }
    for (; i < m; ++i) {
      float t = 0.0f;
      for (int q = 0; q < 8; ++q) t += s[q] * Lanes::scalar(r[q * lda + static_cast<int64_t>(i)]);
      y[i] += t;
    }
  }
  for (; p < k; ++p) {
    const float s = x[p];
    const uint16_t *r = a + static_cast<int64_t>(p) * lda;
    for (uint64_t i = 0; i < m; ++i) y[i] += s * Lanes::scalar(r[i]);
  }
}

struct HalfLanes8 {
  QORV_HALF_KERNEL static inline void convert(const uint16_t *p, v8 &out) {
    const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    __builtin_memcpy(&out, &v, sizeof out);
  }
  QORV_HALF_KERNEL static inline float scalar(uint16_t h) { return _cvtsh_ss(h); }
};

QORV_HALF_KERNEL void axpy_columns_half8(uint64_t m, uint64_t k, const uint16_t *a, int64_t lda, const float *x,
                                         const float *bias, float *y) {
  axpy_columns_half<v8, HalfLanes8>(m, k, a, lda, x, bias, y);
}

QORV_HALF_KERNEL void rows_axpy_columns_half8(uint64_t rows, uint64_t m, uint64_t k, const uint16_t *a,
                                              const float *x, uint64_t ldx, const float *bias, float *y,
                                              uint64_t ldy) {
  const int64_t lda = static_cast<int64_t>(m);
  const uint64_t vectors = m / 8 * 8;
  rows_columns<v8, HalfLanes8, 4, 1>(rows, 0, vectors, k, a, lda, x, ldx, bias, y, ldy);
  rows_tail_columns<HalfLanes8>(rows, vectors, m, k, a, lda, x, ldx, bias, y, ldy);
}

#if QORV_HAS_WIDE_KERNELS
// On sixteen lanes (32 vector registers) a tile is two vectors wide and
// four rows high, or six rows high from this many rows on: the taller tile
// reads each weight for more rows but leaves a larger remainder (measured on
// AVX-512: 32 rows 150 to 185 GFLOP/s in single precision, 8 rows 144 to 131).
constexpr uint64_t kTallRows = 12;
typedef float v16 __attribute__((vector_size(64), aligned(4)));

struct HalfLanes16 {
  QORV_WIDE_KERNEL static inline void convert(const uint16_t *p, v16 &out) {
    // The masked form: GCC 12 warns that the plain one reads an undefined register.
    const __m512 v = _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    __builtin_memcpy(&out, &v, sizeof out);
  }
  QORV_WIDE_KERNEL static inline float scalar(uint16_t h) { return _cvtsh_ss(h); }
};

QORV_WIDE_KERNEL void axpy_columns_half16(uint64_t m, uint64_t k, const uint16_t *a, int64_t lda,
                                          const float *x, const float *bias, float *y) {
  axpy_columns_half<v16, HalfLanes16>(m, k, a, lda, x, bias, y);
}

// The single-precision kernel's sums are per lane, so sixteen lanes give
// the same values as its eight; only its columns past the last eight are
// plain running sums.
QORV_WIDE_KERNEL void rows_axpy_columns16(uint64_t rows, uint64_t m, uint64_t k, const float *a, int64_t lda,
                                          const float *x, uint64_t ldx, const float *bias, float *y, uint64_t ldy) {
  const uint64_t wide = m / 16 * 16, vectors = m / 8 * 8;
  if (rows >= kTallRows) {
    rows_columns<v16, FloatLoad, 6, 2>(rows, 0, wide, k, a, lda, x, ldx, bias, y, ldy);
  } else {
    rows_columns<v16, FloatLoad, 4, 2>(rows, 0, wide, k, a, lda, x, ldx, bias, y, ldy);
  }
  rows_columns<v8, FloatLoad, 4, 1>(rows, wide, vectors, k, a, lda, x, ldx, bias, y, ldy);
  rows_tail_columns<FloatLoad>(rows, vectors, m, k, a, lda, x, ldx, bias, y, ldy);
}

QORV_WIDE_KERNEL void rows_axpy_columns_half16(uint64_t rows, uint64_t m, uint64_t k, const uint16_t *a,
                                               const float *x, uint64_t ldx, const float *bias, float *y,
                                               uint64_t ldy) {
  const int64_t lda = static_cast<int64_t>(m);
  const uint64_t vectors = m / 16 * 16;
  if (rows >= kTallRows) {
    rows_columns<v16, HalfLanes16, 6, 2>(rows, 0, vectors, k, a, lda, x, ldx, bias, y, ldy);
  } else {
    rows_columns<v16, HalfLanes16, 4, 2>(rows, 0, vectors, k, a, lda, x, ldx, bias, y, ldy);
  }
  rows_tail_columns<HalfLanes16>(rows, vectors, m, k, a, lda, x, ldx, bias, y, ldy);
}
#endif
#endif

QORV_KERNEL void rows_axpy_columns8(uint64_t rows, uint64_t m, uint64_t k, const float *a, int64_t lda,
                                    const float *x, uint64_t ldx, const float *bias, float *y, uint64_t ldy) {
  const uint64_t vectors = m / 8 * 8;
  rows_columns<v8, FloatLoad, 4, 1>(rows, 0, vectors, k, a, lda, x, ldx, bias, y, ldy);
  rows_tail_columns<FloatLoad>(rows, vectors, m, k, a, lda, x, ldx, bias, y, ldy);
}

// c[i + j·ldc] = sum over p of a[i + p·lda] · b[p·rsb + j·csb]: a small
// product whose left operand and output are contiguous along i (a transposed
// weight matrix against a block's channel-last rows, for example). Blocks of 16 × 4
// outputs stay in registers while a streams past once per block of columns.
QORV_KERNEL void gemm_columns(uint64_t m, uint64_t n, uint64_t k, const float *a, int64_t lda, const float *b,
                              int64_t rsb, int64_t csb, float *c, int64_t ldc) {
  uint64_t j0 = 0;
  for (; j0 + 4 <= n; j0 += 4) {
    const float *bj = b + static_cast<int64_t>(j0) * csb;
    uint64_t i = 0;
    for (; i + 16 <= m; i += 16) {
      v8 acc[4][2] = {};
      const float *ai = a + i;
      for (uint64_t p = 0; p < k; ++p, ai += lda) {
        const v8 a0 = *reinterpret_cast<const v8 *>(ai), a1 = *reinterpret_cast<const v8 *>(ai + 8);
        const float *bp = bj + static_cast<int64_t>(p) * rsb;
        for (int jj = 0; jj < 4; ++jj) {
          const float s = bp[jj * csb];
          acc[jj][0] += s * a0;
          acc[jj][1] += s * a1;
        }
      }
      for (int jj = 0; jj < 4; ++jj) {
        float *cj = c + static_cast<int64_t>(j0 + jj) * ldc + i;
        *reinterpret_cast<v8 *>(cj) = acc[jj][0];
        *reinterpret_cast<v8 *>(cj + 8) = acc[jj][1];
      }
    }
    for (; i + 8 <= m; i += 8) {
      v8 acc[4] = {};
      const float *ai = a + i;
      for (uint64_t p = 0; p < k; ++p, ai += lda) {
        const v8 a0 = *reinterpret_cast<const v8 *>(ai);
        const float *bp = bj + static_cast<int64_t>(p) * rsb;
        for (int jj = 0; jj < 4; ++jj) acc[jj] += bp[jj * csb] * a0;
      }
      for (int jj = 0; jj < 4; ++jj) *reinterpret_cast<v8 *>(c + static_cast<int64_t>(j0 + jj) * ldc + i) = acc[jj];
    }
    for (; i < m; ++i) {
      float acc[4] = {};
      for (uint64_t p = 0; p < k; ++p) {
        const float av = a[i + static_cast<int64_t>(p) * lda];
        const float *bp = bj + static_cast<int64_t>(p) * rsb;
        for (int jj = 0; jj < 4; ++jj) acc[jj] += av * bp[jj * csb];
      }
      for (int jj = 0; jj < 4; ++jj) c[static_cast<int64_t>(j0 + jj) * ldc + i] = acc[jj];
    }
  }
  for (; j0 < n; ++j0) {
    for (uint64_t i = 0; i < m; ++i) {
      float acc = 0.0f;
      for (uint64_t p = 0; p < k; ++p) acc += a[i + static_cast<int64_t>(p) * lda] * b[static_cast<int64_t>(p) * rsb + static_cast<int64_t>(j0) * csb];
      c[static_cast<int64_t>(j0) * ldc + i] = acc;
    }
  }
}

// y[i * incy] = dot(a[i * lda + (0..k)], x[0..k)) for i < m: rows of a and x
// are contiguous.
QORV_KERNEL void dot_rows(uint64_t m, uint64_t k, const float *a, int64_t lda, const float *x, float *y,
                          int64_t incy) {
  for (uint64_t i = 0; i < m; ++i) {
    const float *row = a + static_cast<int64_t>(i) * lda;
    v8 acc[4] = {};
    uint64_t p = 0;
    for (; p + 32 <= k; p += 32) {
      for (int r = 0; r < 4; ++r) {
        acc[r] += *reinterpret_cast<const v8 *>(row + p + 8 * r) * *reinterpret_cast<const v8 *>(x + p + 8 * r);
      }
    }
    for (; p + 8 <= k; p += 8) acc[0] += *reinterpret_cast<const v8 *>(row + p) * *reinterpret_cast<const v8 *>(x + p);
    const v8 sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    float total = ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
    for (; p < k; ++p) total += row[p] * x[p];
    y[static_cast<int64_t>(i) * incy] = total;
  }
}

void naive(uint64_t m, uint64_t n, uint64_t k, const float *a, int64_t rsa, int64_t csa, const float *b, int64_t rsb,
           int64_t csb, float *c, int64_t rsc, int64_t csc) {
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (uint64_t p = 0; p < k; ++p) {
        acc += a[static_cast<int64_t>(i) * rsa + static_cast<int64_t>(p) * csa] *
               b[static_cast<int64_t>(p) * rsb + static_cast<int64_t>(j) * csb];
      }
      c[static_cast<int64_t>(i) * rsc + static_cast<int64_t>(j) * csc] = acc;
    }
  }
}

void blis(uint64_t m, uint64_t n, uint64_t k, const float *a, int64_t rsa, int64_t csa, const float *b, int64_t rsb,
          int64_t csb, float *c, int64_t rsc, int64_t csc) {
  // One thread per call, whatever the environment says.
  rntm_t rntm = BLIS_RNTM_INITIALIZER;
  bli_rntm_set_num_threads(1, &rntm);
  float one = 1.0f, zero = 0.0f;
  bli_sgemm_ex(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, static_cast<dim_t>(m), static_cast<dim_t>(n),
               static_cast<dim_t>(k), &one, const_cast<float *>(a), rsa, csa, const_cast<float *>(b), rsb, csb, &zero,
               c, rsc, csc, nullptr, &rntm);
}

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

// Walks one dimension of two operands from its last element, which negates
// both strides and leaves the product unchanged.
template <class P, class Q>
void reverse(uint64_t extent, P *&p, int64_t &p_stride, Q *&q, int64_t &q_stride) {
  const int64_t last = static_cast<int64_t>(extent) - 1;
  p += last * p_stride;
  p_stride = -p_stride;
  q += last * q_stride;
  q_stride = -q_stride;
}

thread_local uint64_t t_flops = 0;

}  // namespace

uint64_t matmul_flop_count() { return t_flops; }

void matmul_raw(uint64_t m, uint64_t n, uint64_t k, const float *a, int64_t rsa, int64_t csa, const float *b,
                int64_t rsb, int64_t csb, float *c, int64_t rsc, int64_t csc) {
  if (m == 0 || n == 0) return;
  t_flops += 2 * m * n * k;
  // Write the destination along its smaller stride: if its rows are the
  // contiguous direction, compute the transposed product c^T = b^T a^T.
  if (magnitude(rsc) >= magnitude(csc)) {
    std::swap(a, b);
    std::swap(m, n);
    std::swap(rsa, csb);
    std::swap(csa, rsb);
    std::swap(rsc, csc);
  }
  if (k == 0) {
    for (uint64_t i = 0; i < m; ++i) {
      for (uint64_t j = 0; j < n; ++j) c[static_cast<int64_t>(i) * rsc + static_cast<int64_t>(j) * csc] = 0.0f;
    }
    return;
  }
  // Negative strides become positive by walking their dimension backwards
  // in both operands that share it: rows (c, a), columns (c, b), inner (a, b).
  if (rsc < 0) reverse(m, c, rsc, a, rsa);
  if (csc < 0) reverse(n, c, csc, b, csb);
  if (csa < 0) reverse(k, a, csa, b, rsb);
  const float *am = a, *bm = b;
  float *cm = c;

  if (rsc == 1 && rsa == 1 && n >= 4 && m >= 8) {
    gemm_columns(m, n, k, am, csa, bm, rsb, csb, cm, csc);
    return;
  }
  if (rsc == 1 && rsa == 1) {
    // Each output column is a combination of the contiguous columns of a.
    for (uint64_t j = 0; j < n; ++j) {
      axpy_columns(m, k, am, csa, bm + static_cast<int64_t>(j) * csb, rsb, nullptr,
                   cm + static_cast<int64_t>(j) * csc);
    }
    return;
  }
  if (csa == 1 && rsb == 1) {
    // Each output element is a dot product of a contiguous row of a with a
    // contiguous column of b.
    for (uint64_t j = 0; j < n; ++j) {
      dot_rows(m, k, am, rsa, bm + static_cast<int64_t>(j) * csb, cm + static_cast<int64_t>(j) * csc, rsc);
    }
    return;
  }
  const bool any_negative = rsa < 0 || rsb < 0 || csb < 0;
  if (m * n * k < 32768 || any_negative) {
    naive(m, n, k, am, rsa, csa, bm, rsb, csb, cm, rsc, csc);
  } else {
    blis(m, n, k, am, rsa, csa, bm, rsb, csb, cm, rsc, csc);
  }
}

void vector_times_matrix(const float *x, uint64_t k, const Tensor &a, const float *bias, float *y) {
  const uint64_t m = a.shape()[1];
  if (a.strides()[1] == 1) {
    t_flops += 2 * m * k;
    axpy_columns(m, k, a.data(), static_cast<int64_t>(a.strides()[0]), x, 1, bias, y);
    return;
  }
  matmul_raw(1, m, k, x, static_cast<int64_t>(k), 1, a.data(), static_cast<int64_t>(a.strides()[0]),
             static_cast<int64_t>(a.strides()[1]), y, static_cast<int64_t>(m), 1);
  if (bias != nullptr) {
    for (uint64_t i = 0; i < m; ++i) y[i] += bias[i];
  }
}

void vector_times_half_matrix(const float *x, uint64_t k, const uint16_t *a, uint64_t m, const float *bias, float *y) {
#if QORV_HAS_HALF_KERNELS
  t_flops += 2 * m * k;
#if QORV_HAS_WIDE_KERNELS
  if (wide_vectors()) {
    axpy_columns_half16(m, k, a, static_cast<int64_t>(m), x, bias, y);
    return;
  }
#endif
  axpy_columns_half8(m, k, a, static_cast<int64_t>(m), x, bias, y);
#else
  (void)x, (void)k, (void)a, (void)m, (void)bias, (void)y;
  QORV_FATAL("half-precision weights need the x86-64 build");
#endif
}

void vector_times_weights(const float *x, uint64_t k, const Tensor &a, const uint16_t *half, const float *bias,
                          float *y) {
  if (half != nullptr) {
    vector_times_half_matrix(x, k, half, a.shape()[1], bias, y);
  } else {
    vector_times_matrix(x, k, a, bias, y);
  }
}

void rows_times_weights(uint64_t rows, const float *x, uint64_t ldx, uint64_t k, const Tensor &a,
                        const uint16_t *half, const float *bias, float *y, uint64_t ldy) {
  if (rows == 0) return;
  if (rows == 1) {
    vector_times_weights(x, k, a, half, bias, y);
    return;
  }
  const uint64_t m = a.shape()[1];
  if (half != nullptr) {
#if QORV_HAS_HALF_KERNELS
    t_flops += 2 * rows * m * k;
#if QORV_HAS_WIDE_KERNELS
    if (wide_vectors()) {
      rows_axpy_columns_half16(rows, m, k, half, x, ldx, bias, y, ldy);
      return;
    }
#endif
    rows_axpy_columns_half8(rows, m, k, half, x, ldx, bias, y, ldy);
    return;
#else
    QORV_FATAL("half-precision weights need the x86-64 build");
#endif
  }
  if (a.strides()[1] != 1) {
    for (uint64_t r = 0; r < rows; ++r) vector_times_matrix(x + r * ldx, k, a, bias, y + r * ldy);
    return;
  }
  t_flops += 2 * rows * m * k;
  const int64_t lda = static_cast<int64_t>(a.strides()[0]);
#if QORV_HAS_WIDE_KERNELS
  if (wide_vectors()) {
    rows_axpy_columns16(rows, m, k, a.data(), lda, x, ldx, bias, y, ldy);
    return;
  }
#endif
  rows_axpy_columns8(rows, m, k, a.data(), lda, x, ldx, bias, y, ldy);
}

}  // namespace qorv::tensor

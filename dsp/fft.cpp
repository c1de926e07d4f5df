/*
 * Runs real transforms through one of two engines, chosen by length in create() and fixed for the
 * object's life. Smooth lengths go straight to KissFFT's real transform; others are widened to
 * complex values in work_a_ and convolved in bluestein() with a filter that create() prepared. The
 * work buffers serve both directions, so one object runs one transform at a time.
 */
#include "dsp/fft.h"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <numbers>

namespace qorv::dsp {
namespace {

// n must not be 0, which would loop forever; create() rules that out. It passes N/2: 960 tests
// 480, which divides down to 1, while 882 tests 441, which stops at 49.
bool smooth_235(uint64_t n) {
  for (uint64_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

kiss_fft_cpx *as_kiss(std::complex<float> *p) { return reinterpret_cast<kiss_fft_cpx *>(p); }
const kiss_fft_cpx *as_kiss(const std::complex<float> *p) { return reinterpret_cast<const kiss_fft_cpx *>(p); }

}  // namespace

std::unique_ptr<RealFft> RealFft::create(uint64_t n) {
  if (n == 0 || n % 2 != 0 || n > (uint64_t{1} << 30)) return nullptr;
  std::unique_ptr<RealFft> fft(new RealFft());
  fft->n_ = n;
  const int length = static_cast<int>(n);
  if (smooth_235(n / 2)) {
    fft->forward_plan_ = kiss_fftr_alloc(length, 0, nullptr, nullptr);
    fft->inverse_plan_ = kiss_fftr_alloc(length, 1, nullptr, nullptr);
    // On this early return the destructor frees whichever plan was allocated.
    if (!fft->forward_plan_ || !fft->inverse_plan_) return nullptr;
    return fft;
  }
  // Chirp-z: X[k] = c[k] · Σ x[j] c[j] · conj(c[k − j]) with c[j] = exp(−iπ j²/N),
  // a convolution computed with power-of-two transforms of length P ≥ 2N − 1.
  fft->chirp_ = true;
  // The length leaves room for lags −(N − 1) to N − 1 without overlap: N = 882 needs 1763 and gets
  // 2048.
  uint64_t p = 1;
  while (p < 2 * n - 1) p *= 2;
  fft->padded_ = p;
  fft->forward_plan_ = kiss_fft_alloc(static_cast<int>(p), 0, nullptr, nullptr);
  fft->inverse_plan_ = kiss_fft_alloc(static_cast<int>(p), 1, nullptr, nullptr);
  if (!fft->forward_plan_ || !fft->inverse_plan_) return nullptr;
  fft->chirp_table_.resize(n);
  for (uint64_t j = 0; j < n; ++j) {
    // j² mod 2N keeps the angle exact for large j.
    const double angle = std::numbers::pi * static_cast<double>((j * j) % (2 * n)) / static_cast<double>(n);
    fft->chirp_table_[j] = {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
  }
  fft->filter_forward_.assign(p, {});
  fft->filter_inverse_.assign(p, {});
  fft->work_a_.assign(p, {});
  fft->work_b_.assign(p, {});
  for (uint64_t j = 0; j < n; ++j) {
    fft->filter_forward_[j] = std::conj(fft->chirp_table_[j]);
    fft->filter_inverse_[j] = fft->chirp_table_[j];
    // The chirp is even in j, so lag −j wraps round to P − j; for N = 882 and P = 2048 these fill
    // 1167 to 2047. Lag 0 has no mirror, and P − 0 would be past the end.
    if (j != 0) {
      fft->filter_forward_[p - j] = std::conj(fft->chirp_table_[j]);
      fft->filter_inverse_[p - j] = fft->chirp_table_[j];
    }
  }
  auto *plan = static_cast<kiss_fft_cfg>(fft->forward_plan_);
  kiss_fft(plan, as_kiss(fft->filter_forward_.data()), as_kiss(fft->work_a_.data()));
  fft->filter_forward_ = fft->work_a_;
  kiss_fft(plan, as_kiss(fft->filter_inverse_.data()), as_kiss(fft->work_a_.data()));
  fft->filter_inverse_ = fft->work_a_;
  return fft;
}

RealFft::~RealFft() {
  kiss_fft_free(forward_plan_);
  kiss_fft_free(inverse_plan_);
}

// work_a_ holds the N input values; on return it holds the N transform values.
void RealFft::bluestein(bool inverse_direction) {
  const uint64_t n = n_, p = padded_;
  // The inverse direction uses conjugate chirps: exp(+iπ j²/N).
  for (uint64_t j = 0; j < n; ++j) {
    const std::complex<float> c = inverse_direction ? std::conj(chirp_table_[j]) : chirp_table_[j];
    work_a_[j] *= c;
  }
  // The padding keeps the circular convolution from wrapping into outputs 0 to N − 1. It also
  // clears what the previous call left here, since the inverse transform below fills all P values.
  for (uint64_t j = n; j < p; ++j) work_a_[j] = {};
  kiss_fft(static_cast<kiss_fft_cfg>(forward_plan_), as_kiss(work_a_.data()), as_kiss(work_b_.data()));
  const auto &filter = inverse_direction ? filter_inverse_ : filter_forward_;
  for (uint64_t j = 0; j < p; ++j) work_b_[j] *= filter[j];
  kiss_fft(static_cast<kiss_fft_cfg>(inverse_plan_), as_kiss(work_b_.data()), as_kiss(work_a_.data()));
  // A forward and inverse KissFFT pair of length P multiplies by P. Only that factor is removed,
  // so the result stays unnormalised like that of the direct path.
  const float scale = 1.0f / static_cast<float>(p);
  for (uint64_t k = 0; k < n; ++k) {
    const std::complex<float> c = inverse_direction ? std::conj(chirp_table_[k]) : chirp_table_[k];
    work_a_[k] = work_a_[k] * scale * c;
  }
}

void RealFft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
  if (!chirp_) {
    kiss_fftr(static_cast<kiss_fftr_cfg>(forward_plan_), input.data(), as_kiss(output.data()));
    return;
  }
  for (uint64_t j = 0; j < n_; ++j) work_a_[j] = {input[j], 0.0f};
  bluestein(false);
  // For real input the bins above N/2 are conjugates of those below, so they are dropped.
  for (uint64_t k = 0; k <= n_ / 2; ++k) output[k] = work_a_[k];
}

void RealFft::inverse(std::span<const std::complex<float>> input, std::span<float> output) {
  if (!chirp_) {
    kiss_fftri(static_cast<kiss_fftr_cfg>(inverse_plan_), as_kiss(input.data()), output.data());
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

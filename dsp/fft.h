// Unnormalised real FFT of any even length N, forward (N real samples to
// N/2 + 1 bins) and inverse (N/2 + 1 bins, imaginary parts of bins 0 and N/2
// ignored, to N real samples). Nothing is allocated after construction.
//
// Lengths whose half has only the factors 2, 3 and 5 (every model's own
// transform) run as a complex transform of half the length on the library's
// own vectorised mixed-radix kernels, packed and unpacked for real data.
// Other lengths (an 882-point transform at 44.1 kHz has the factor 7) run as
// a chirp-z (Bluestein) transform over the same kernels at a power of two.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qorv::dsp {

class RealFft {
 public:
  // Null when N is odd or 0.
  static std::unique_ptr<RealFft> create(uint64_t n);
  ~RealFft();
  RealFft(const RealFft &) = delete;
  RealFft &operator=(const RealFft &) = delete;

  uint64_t size() const { return n_; }
  // input: N samples; output: N/2 + 1 bins.
  void forward(std::span<const float> input, std::span<std::complex<float>> output);
  // input: N/2 + 1 bins; output: N samples (not divided by N).
  void inverse(std::span<const std::complex<float>> input, std::span<float> output);

 private:
  RealFft() = default;
  // Plans the complex transform of a length with only the factors 2, 3, 5.
  void plan(uint64_t length);
  void bluestein(bool inverse_direction);
  // The complex transform of the planned length L (N/2, or P on the chirp-z
  // path) over the split arrays re_a_, im_a_ in either order (input and
  // result; re_b_, im_b_ are the other buffer of each pass).
  void complex_forward(float *re, float *im);

  // One pass of the mixed-radix transform: `radix` butterflies between
  // buffers, reading n values per row; `normal` passes run along the rows
  // (the row count s at least a vector), the others along the columns.
  struct Pass {
    uint32_t radix;
    bool normal, transpose_first;
    uint64_t n, m, s;
    uint64_t twiddles;  // offset of its (radix − 1) × m twiddles in twiddle_re_/twiddle_im_
  };

  uint64_t n_ = 0;
  uint64_t length_ = 0;  // L
  bool chirp_ = false;
  uint64_t padded_ = 0;                              // P
  std::vector<std::complex<float>> chirp_table_;     // exp(−iπ n²/N), n < N
  std::vector<std::complex<float>> filter_forward_;  // FFT of the conjugate chirp, length P
  std::vector<std::complex<float>> filter_inverse_;  // FFT of the chirp, length P
  std::vector<std::complex<float>> work_a_;          // length N
  std::vector<Pass> passes_;
  std::vector<float> twiddle_re_, twiddle_im_;   // per pass, exp(−2πi · p · u / n)
  std::vector<float> unpack_re_, unpack_im_;     // exp(−2πi k / N), k ≤ M
  std::vector<float> bins_re_, bins_im_;         // the inverse's input bins, split, k ≤ M
  std::vector<float> re_a_, im_a_, re_b_, im_b_;  // length L
};

}  // namespace qorv::dsp

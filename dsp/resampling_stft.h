// Short-time Fourier transform at the caller's rate whose bins line up with
// the model's: the transform length is chosen so that the bin spacing equals
// the model's, and bins are kept, dropped or zero-filled to the model's count.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/fft.h"

namespace qorv::dsp {

class ResamplingStft {
 public:
  // Null when the hop at this rate would be 0 ("assertion failed: hop_len <
  // window.len()"), which the processor reports as an unsupported configuration.
  static std::unique_ptr<ResamplingStft> create(uint32_t audio_sample_rate, uint32_t model_sample_rate,
                                                uint64_t num_bins);
  // The hop for these rates: round((B − 1) / M × A) in 32-bit floats.
  static uint64_t hop_for(uint32_t audio_sample_rate, uint32_t model_sample_rate, uint64_t num_bins);

  uint64_t hop_len() const { return hop_; }
  uint64_t delay() const { return hop_; }
  uint64_t num_bins() const { return bins_; }

  // One hop of H samples in, one model-rate frame of B bins out.
  void forward(std::span<const float> input, std::span<std::complex<float>> output);
  // One model-rate frame of B bins in, one hop of H samples out.
  void inverse(std::span<const std::complex<float>> input, std::span<float> output);
  // Back to the state right after construction.
  void clear_stream();

  const std::vector<float> &window() const { return window_; }
  const std::vector<float> &synthesis_window() const { return synthesis_window_; }
  const std::vector<float> &forward_taper() const { return forward_taper_; }
  const std::vector<float> &inverse_taper() const { return inverse_taper_; }

 private:
  ResamplingStft() = default;

  uint64_t hop_ = 0;
  uint64_t bins_ = 0;
  std::vector<float> input_buffer_;
  std::vector<float> window_;
  std::vector<float> synthesis_window_;
  std::vector<float> overlap_buffer_;
  std::vector<float> forward_taper_;
  std::vector<float> inverse_taper_;
  float inverse_scale_ = 1.0f;
  std::unique_ptr<RealFft> fft_;
  std::vector<float> time_buffer_;
  std::vector<std::complex<float>> spectrum_buffer_;
};

}  // namespace qorv::dsp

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

  // Another transform of the same rates and bins in its own stream state,
  // sharing this one's tables and work buffers, which hold nothing between
  // calls: for transforms that never run at the same time, such as the
  // streams of one group, whose tables then take the cache once. Allocates.
  std::unique_ptr<ResamplingStft> share() const;

  // One hop of H samples in, one model-rate frame of B bins out.
  void forward(std::span<const float> input, std::span<std::complex<float>> output);
  // One model-rate frame of B bins in, one hop of H samples out.
  void inverse(std::span<const std::complex<float>> input, std::span<float> output);
  // Back to the state right after construction.
  void clear_stream();

  const std::vector<float> &window() const { return plan_->window; }
  const std::vector<float> &synthesis_window() const { return plan_->synthesis_window; }
  const std::vector<float> &forward_taper() const { return plan_->forward_taper; }
  const std::vector<float> &inverse_taper() const { return plan_->inverse_taper; }

 private:
  ResamplingStft() = default;

  // What does not change from hop to hop, and the buffers used only within one call.
  struct Plan {
    std::vector<float> window;
    std::vector<float> synthesis_window;
    std::vector<float> forward_taper;
    std::vector<float> inverse_taper;
    float inverse_scale = 1.0f;
    std::unique_ptr<RealFft> fft;
    std::vector<float> time_buffer;
    std::vector<std::complex<float>> spectrum_buffer;
  };

  uint64_t hop_ = 0;
  uint64_t bins_ = 0;
  std::shared_ptr<Plan> plan_;
  // The stream: the previous hop's input and the overlap of the previous output.
  std::vector<float> previous_;
  std::vector<float> overlap_buffer_;
};

}  // namespace qorv::dsp

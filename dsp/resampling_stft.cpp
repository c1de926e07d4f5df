#include "dsp/resampling_stft.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dsp/numeric.h"
#include "dsp/freq_taper.h"
#include "dsp/windows.h"

namespace qorv::dsp {

namespace {
[[noreturn]] void wrong_length(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

uint64_t taper_half_width(uint64_t cutoff) {
  return std::max<uint64_t>(round_to_count(0.05f * static_cast<float>(cutoff)), 4);
}
}  // namespace

uint64_t ResamplingStft::hop_for(uint32_t audio_sample_rate, uint32_t model_sample_rate, uint64_t num_bins) {
  const float bins = static_cast<float>(num_bins) - 1.0f;
  return round_to_count(bins / static_cast<float>(model_sample_rate) * static_cast<float>(audio_sample_rate));
}

std::unique_ptr<ResamplingStft> ResamplingStft::create(uint32_t audio_sample_rate, uint32_t model_sample_rate,
                                                       uint64_t num_bins) {
  const uint64_t hop = hop_for(audio_sample_rate, model_sample_rate, num_bins);
  if (hop == 0 || hop > (uint64_t{1} << 28)) return nullptr;
  std::unique_ptr<ResamplingStft> stft(new ResamplingStft());
  const uint64_t n = 2 * hop;
  stft->hop_ = hop;
  stft->bins_ = num_bins;
  stft->fft_ = RealFft::create(n);
  if (!stft->fft_) return nullptr;
  stft->window_ = hann_window(n);
  stft->synthesis_window_ = dsp::synthesis_window(stft->window_, hop);
  // The model's Nyquist frequency in bins of this transform, at most this one's.
  const float nyquist = static_cast<float>(model_sample_rate) * static_cast<float>(n) /
                        (static_cast<float>(audio_sample_rate) + static_cast<float>(audio_sample_rate));
  const float floored = std::floor(nyquist);
  uint64_t cutoff = 0;
  if (floored > 0.0f) cutoff = floored >= 18446744073709551616.0f ? UINT64_MAX : static_cast<uint64_t>(floored);
  cutoff = std::min(cutoff, hop);
  stft->forward_taper_ = make_freq_taper(hop + 1, cutoff, taper_half_width(cutoff));
  stft->inverse_taper_ = make_freq_taper(hop + 1, hop, taper_half_width(hop));
  stft->inverse_scale_ = 1.0f / static_cast<float>(n);
  stft->input_buffer_.assign(n, 0.0f);
  stft->overlap_buffer_.assign(hop, 0.0f);
  stft->time_buffer_.assign(n, 0.0f);
  stft->spectrum_buffer_.assign(hop + 1, {});
  return stft;
}

void ResamplingStft::clear_stream() {
  std::fill(input_buffer_.begin(), input_buffer_.end(), 0.0f);
  std::fill(overlap_buffer_.begin(), overlap_buffer_.end(), 0.0f);
}

// Both directions fuse their copies with the products next to them; each
// sample takes the same products in the same order as in separate passes.
void ResamplingStft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
  if (input.size() != hop_) wrong_length("Wrong input length for STFT");
  if (output.size() != bins_) wrong_length("Wrong output length for STFT");
  // The window's first half over the previous hop (the upper half of the
  // input buffer), its second over this one, which then takes its place.
  const float *previous = input_buffer_.data() + hop_;
  for (uint64_t i = 0; i < hop_; ++i) time_buffer_[i] = previous[i] * window_[i];
  for (uint64_t i = 0; i < hop_; ++i) time_buffer_[hop_ + i] = input[i] * window_[hop_ + i];
  std::copy(input.begin(), input.end(), input_buffer_.begin() + static_cast<long>(hop_));
  fft_->forward(time_buffer_, spectrum_buffer_);
  const uint64_t audio_bins = hop_ + 1, kept = std::min(audio_bins, bins_);
  for (uint64_t k = 0; k < kept; ++k) output[k] = spectrum_buffer_[k] * forward_taper_[k];
  std::fill(output.begin() + static_cast<long>(kept), output.end(), std::complex<float>{});
}

void ResamplingStft::inverse(std::span<const std::complex<float>> input, std::span<float> output) {
  if (input.size() != bins_) wrong_length("Wrong input length for ISTFT");
  if (output.size() != hop_) wrong_length("Wrong output length for ISTFT");
  const uint64_t audio_bins = hop_ + 1, kept = std::min(audio_bins, bins_);
  for (uint64_t k = 0; k < kept; ++k) spectrum_buffer_[k] = input[k] * inverse_taper_[k];
  std::fill(spectrum_buffer_.begin() + static_cast<long>(kept), spectrum_buffer_.end(), std::complex<float>{});
  spectrum_buffer_[0].imag(0.0f);
  spectrum_buffer_[hop_].imag(0.0f);
  fft_->inverse(spectrum_buffer_, time_buffer_);
  // The first half completes the overlap into the output; the second is the
  // next hop's overlap.
  for (uint64_t j = 0; j < hop_; ++j) {
    output[j] = overlap_buffer_[j] + time_buffer_[j] * inverse_scale_ * synthesis_window_[j];
  }
  for (uint64_t j = 0; j < hop_; ++j) {
    overlap_buffer_[j] = time_buffer_[hop_ + j] * inverse_scale_ * synthesis_window_[hop_ + j];
  }
}

}  // namespace qorv::dsp

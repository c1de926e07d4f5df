/*
 * Turns a stream of hops into spectra and back, with the transform sized so that its bins have the
 * model's spacing whatever the caller's rate. The factory fixes the hop and builds tapers, windows
 * and work buffers once, in a plan that sharing instances hold jointly. Forward joins the previous
 * hop to the new one before transforming; inverse adds the first half of its result to the tail
 * saved by the call before. Hops must therefore come in stream order, and each instance keeps its
 * own history.
 */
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

// Five percent of the cutoff, but at least 4 bins: cutoff 480 gives 24, while 40 gives 4 rather
// than 2.
uint64_t taper_half_width(uint64_t cutoff) {
  return std::max<uint64_t>(round_to_count(0.05f * static_cast<float>(cutoff)), 4);
}
}  // namespace

// For example, 481 bins at 48000 Hz with 16000 Hz audio give 480 / 48000 × 16000 = 160 samples.
// Fewer than two bins round to 0, which create() refuses.
uint64_t ResamplingStft::hop_for(uint32_t audio_sample_rate, uint32_t model_sample_rate, uint64_t num_bins) {
  const float bins = static_cast<float>(num_bins) - 1.0f;
  return round_to_count(bins / static_cast<float>(model_sample_rate) * static_cast<float>(audio_sample_rate));
}

std::unique_ptr<ResamplingStft> ResamplingStft::create(uint32_t audio_sample_rate, uint32_t model_sample_rate,
                                                       uint64_t num_bins) {
  const uint64_t hop = hop_for(audio_sample_rate, model_sample_rate, num_bins);
  // The upper bound also catches the saturated count that a model rate of 0 produces, and keeps 2
  // · hop from overflowing.
  if (hop == 0 || hop > (uint64_t{1} << 28)) return nullptr;
  std::unique_ptr<ResamplingStft> stft(new ResamplingStft());
  const uint64_t n = 2 * hop;
  stft->hop_ = hop;
  stft->bins_ = num_bins;
  auto plan = std::make_shared<Plan>();
  plan->fft = RealFft::create(n);
  if (!plan->fft) return nullptr;
  plan->window = hann_window(n);
  plan->synthesis_window = dsp::synthesis_window(plan->window, hop);
  // The model's Nyquist frequency in bins of this transform, at most this one's.
  const float nyquist = static_cast<float>(model_sample_rate) * static_cast<float>(n) /
                        (static_cast<float>(audio_sample_rate) + static_cast<float>(audio_sample_rate));
  const float floored = std::floor(nyquist);
  uint64_t cutoff = 0;
  // Converting a float of 2^64 or more to an integer is undefined, so such values saturate first.
  if (floored > 0.0f) cutoff = floored >= 18446744073709551616.0f ? UINT64_MAX : static_cast<uint64_t>(floored);
  // With 48000 Hz audio and a 16000 Hz model of 161 bins, hop is 480 and the cutoff 160; with
  // audio slower than the model, hop is the limit.
  cutoff = std::min(cutoff, hop);
  plan->forward_taper = make_freq_taper(hop + 1, cutoff, taper_half_width(cutoff));
  plan->inverse_taper = make_freq_taper(hop + 1, hop, taper_half_width(hop));
  plan->inverse_scale = 1.0f / static_cast<float>(n);
  plan->time_buffer.assign(n, 0.0f);
  plan->spectrum_buffer.assign(hop + 1, {});
  stft->plan_ = std::move(plan);
  stft->previous_.assign(hop, 0.0f);
  stft->overlap_buffer_.assign(hop, 0.0f);
  return stft;
}

std::unique_ptr<ResamplingStft> ResamplingStft::share() const {
  std::unique_ptr<ResamplingStft> stft(new ResamplingStft());
  stft->hop_ = hop_;
  stft->bins_ = bins_;
  // Shared ownership keeps the plan alive after the instance it came from is destroyed.
  stft->plan_ = plan_;
  stft->previous_.assign(hop_, 0.0f);
  stft->overlap_buffer_.assign(hop_, 0.0f);
  return stft;
}

void ResamplingStft::clear_stream() {
  std::fill(previous_.begin(), previous_.end(), 0.0f);
  std::fill(overlap_buffer_.begin(), overlap_buffer_.end(), 0.0f);
}

// Both directions fuse their copies with the products next to them; each
// sample takes the same products in the same order as in separate passes.
void ResamplingStft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
  if (input.size() != hop_) wrong_length("Wrong input length for STFT");
  if (output.size() != bins_) wrong_length("Wrong output length for STFT");
  Plan &p = *plan_;
  float *time = p.time_buffer.data();
  // The window's first half over the previous hop, its second over this
  // one, which then takes its place.
  for (uint64_t i = 0; i < hop_; ++i) time[i] = previous_[i] * p.window[i];
  for (uint64_t i = 0; i < hop_; ++i) time[hop_ + i] = input[i] * p.window[hop_ + i];
  std::copy(input.begin(), input.end(), previous_.begin());
  p.fft->forward(p.time_buffer, p.spectrum_buffer);
  const uint64_t audio_bins = hop_ + 1, kept = std::min(audio_bins, bins_);
  for (uint64_t k = 0; k < kept; ++k) output[k] = p.spectrum_buffer[k] * p.forward_taper[k];
  // At 16000 Hz with 481 model bins, 161 are filled and the upper 320 become zero.
  std::fill(output.begin() + static_cast<long>(kept), output.end(), std::complex<float>{});
}

void ResamplingStft::inverse(std::span<const std::complex<float>> input, std::span<float> output) {
  if (input.size() != bins_) wrong_length("Wrong input length for ISTFT");
  if (output.size() != hop_) wrong_length("Wrong output length for ISTFT");
  Plan &p = *plan_;
  const uint64_t audio_bins = hop_ + 1, kept = std::min(audio_bins, bins_);
  std::complex<float> *spectrum = p.spectrum_buffer.data();
  for (uint64_t k = 0; k < kept; ++k) spectrum[k] = input[k] * p.inverse_taper[k];
  std::fill(spectrum + kept, spectrum + audio_bins, std::complex<float>{});
  // A real signal's spectrum has no imaginary part at bin 0 or at the last bin, n / 2 = hop, but
  // the given frame may carry one.
  spectrum[0].imag(0.0f);
  spectrum[hop_].imag(0.0f);
  p.fft->inverse(p.spectrum_buffer, p.time_buffer);
  // The first half completes the overlap into the output; the second is the
  // next hop's overlap.
  const float *time = p.time_buffer.data(), *window = p.synthesis_window.data();
  // This must precede the next loop, which overwrites the saved tail. The half finished here spans
  // the hop before the newest input, hence the delay of one hop.
  for (uint64_t j = 0; j < hop_; ++j) output[j] = overlap_buffer_[j] + time[j] * p.inverse_scale * window[j];
  for (uint64_t j = 0; j < hop_; ++j) overlap_buffer_[j] = time[hop_ + j] * p.inverse_scale * window[hop_ + j];
}

}  // namespace qorv::dsp

/*
 * Builds a Hann window and the matching synthesis window, which divides out the summed squares of
 * the overlapping frames.
 */
#include "dsp/windows.h"

#include <cmath>

namespace qorv::dsp {

std::vector<float> hann_window(uint64_t n) {
  std::vector<float> w(n);
  for (uint64_t i = 0; i < n; ++i) {
    w[i] = 0.5f - 0.5f * std::cos((static_cast<float>(i) * 6.2831855f) / static_cast<float>(n));
  }
  return w;
}

std::vector<float> synthesis_window(const std::vector<float> &window, uint64_t hop) {
  const uint64_t n = window.size();
  // Rounding up keeps a partial last frame: 10 samples with hop 4 give 3 frames, and indexes 10
  // and 11 count as zero.
  const uint64_t frames = (n + hop - 1) / hop;
  std::vector<float> norm(hop, 0.0f);
  for (uint64_t f = 0; f < frames; ++f) {
    for (uint64_t j = 0; j < hop; ++j) {
      const uint64_t i = f * hop + j;
      const float w = i < n ? window[i] : 0.0f;
      norm[j] += w * w;
    }
  }
  std::vector<float> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = window[i] / norm[i % hop];
  return out;
}

}  // namespace qorv::dsp

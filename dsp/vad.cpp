/*
 * Compares each hop's energy with a threshold and records the result in a circular history. A loud
 * hop counts as speech once enough loud hops have come in a row; a quiet one still does while
 * enough recent hops were loud, which gives the hold. Durations in seconds become hop counts, so
 * they depend on the rate and hop in force.
 */
#include "dsp/vad.h"

#include <algorithm>
#include <cmath>

#include "dsp/numeric.h"

namespace qorv::dsp {

uint64_t VadDetector::hops_for(float seconds) const {
  return round_to_count(seconds * static_cast<float>(sample_rate_) / static_cast<float>(hop_));
}

void VadDetector::set_window(uint64_t window) {
  window_ = window;
  // A window of 1 would halve to 0, and every quiet hop would then pass as speech.
  majority_ = std::max<uint64_t>(window / 2, 1);
}

void VadDetector::clear() {
  position_ = 0;
  run_counter_ = 0;
  history_.fill(false);
  speech_ = false;
}

void VadDetector::setup(uint32_t sample_rate, uint64_t hop, float hold_seconds) {
  sample_rate_ = sample_rate;
  hop_ = hop;
  const uint64_t hold_hops = hops_for(hold_seconds);
  // The extra slot is the current hop: a hold of 5 hops gives a window of 6 and a majority of 3.
  // The guard keeps UINT64_MAX + 1 from wrapping to 0, which update() would then divide by.
  set_window(std::min<uint64_t>(hold_hops == UINT64_MAX ? hold_hops : hold_hops + 1, kHistory));
  minimum_count_ = 0;
  threshold_ = 1e-6f;
  clear();
}

void VadDetector::update_parameters(float hold_seconds, float minimum_seconds, float sensitivity) {
  const uint64_t hold_hops = hops_for(hold_seconds);
  const uint64_t window = std::min<uint64_t>(hold_hops == UINT64_MAX ? hold_hops : hold_hops + 1, kHistory);
  if (window != window_) {
    set_window(window);
    clear();
  }
  const uint64_t count = hops_for(minimum_seconds);
  if (count != minimum_count_) minimum_count_ = count;
  const float threshold = std::pow(10.0f, -sensitivity);
  if (threshold != threshold_) {
    threshold_ = threshold;
    clear();
  }
}

void VadDetector::change_rate(uint32_t sample_rate, uint64_t hop) {
  // Both durations must be recovered before the old rate and hop are overwritten; window_ - 1
  // takes off the current hop's slot.
  const float hold = static_cast<float>(hop_) * static_cast<float>(window_ - 1) / static_cast<float>(sample_rate_);
  const float minimum = static_cast<float>(minimum_count_) * static_cast<float>(hop_) / static_cast<float>(sample_rate_);
  sample_rate_ = sample_rate;
  hop_ = hop;
  minimum_count_ = hops_for(minimum);
  const uint64_t hold_hops = hops_for(hold);
  const uint64_t window = std::min<uint64_t>(hold_hops == UINT64_MAX ? hold_hops : hold_hops + 1, kHistory);
  if (window != window_) set_window(window);
  clear();
}

bool VadDetector::update(float energy) {
  position_ = (position_ + 1) % window_;
  const bool loud = energy > threshold_;
  history_[position_] = loud;
  if (loud) {
    if (run_counter_ != UINT64_MAX) ++run_counter_;
    speech_ = run_counter_ >= minimum_count_;
  } else {
    run_counter_ = 0;
    // Counting the whole array works because slots past window_ stay false: each change of window
    // is followed by clear().
    const uint64_t count = static_cast<uint64_t>(std::count(history_.begin(), history_.end(), true));
    speech_ = count >= majority_;
  }
  return speech_;
}

}  // namespace qorv::dsp

// Adds the time between marks to a profile's sections, for the profiling
// benchmarks. Without a profile it reads no clock, so the hot paths keep it in
// place at the cost of one branch per mark.
#pragma once

#include <chrono>
#include <cstddef>

namespace qorv::tensor {

template <typename Profile>
class SectionClock {
 public:
  explicit SectionClock(Profile *profile) : profile_(profile) {
    if (profile_ != nullptr) last_ = std::chrono::steady_clock::now();
  }
  ~SectionClock() {
    // A profile that counts its passes counts one per clock.
    if constexpr (requires(Profile &p) { ++p.passes; }) {
      if (profile_ != nullptr) ++profile_->passes;
    }
  }
  SectionClock(const SectionClock &) = delete;
  SectionClock &operator=(const SectionClock &) = delete;

  // Ends `section` now; the next section starts here.
  void mark(size_t section) {
    if (profile_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    profile_->seconds[section] += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  Profile *profile_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace qorv::tensor

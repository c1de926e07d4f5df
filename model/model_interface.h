// What the real-time processor sees of a model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qorv::model {

class ModelInterface {
 public:
  virtual ~ModelInterface() = default;
  virtual std::string_view id() const = 0;
  // Enhances one spectral frame in place: num_bins complex values, each a
  // (real, imaginary) pair of floats, bin 0 first. False when the network
  // failed on it: the frame is then left as it came in.
  virtual bool process(std::span<float> frame) = 0;
  // Makes the next process() behave as if it were the first.
  virtual void reset() = 0;
  virtual uint32_t sample_rate() const = 0;
  virtual uint32_t num_bins() const = 0;
  virtual uint32_t spec_shift() const = 0;
  virtual std::optional<float> fixed_mix_ratio() const = 0;
  virtual std::optional<float> smooth_mix_ratio() const = 0;
};

}  // namespace qorv::model

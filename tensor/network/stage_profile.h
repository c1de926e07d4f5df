// Where one network pass spends its time, stage by stage, for the profiling
// benchmark. A network with a profile attached adds each stage's time to it
// on every pass; without one it reads no clock.
#pragma once

#include <array>
#include <cstdint>

#include "tensor/section_clock.h"

namespace qorv::tensor {

struct StageProfile {
  enum Stage : uint8_t {
    Features,         // scaled window, band energies, complex low-band features
    ErbEncoder,       // the four band-energy convolutions
    SpecEncoder,      // the two complex convolutions and their embedding
    EncoderGru,       // joining both and the encoder's recurrent block
    ErbDecoderGru,    // the ERB decoder's recurrent block
    ErbDecoderConvs,  // skips, up-sampling and the gain output
    DfDecoderGru,     // the deep-filter decoder's recurrent block
    DfDecoderOut,     // its skip, output layer and tap layout
    DeepFilter,       // taps over the low bins, gains over all, output frame
    kStageCount
  };
  static constexpr std::array<const char *, kStageCount> kNames = {
      "features",     "erb_encoder",    "spec_encoder",   "encoder_gru", "erb_decoder_gru",
      "erb_decoder_convs", "df_decoder_gru", "df_decoder_out", "deep_filter"};

  std::array<double, kStageCount> seconds{};
  uint64_t passes = 0;
};

using StageClock = SectionClock<StageProfile>;

}  // namespace qorv::tensor

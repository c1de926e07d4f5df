// The speech-enhancement network: a window of spectra in, one enhanced
// spectral frame out.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/layer_params.h"
#include "tensor/network/conv_blocks.h"
#include "tensor/network/grouped_linear.h"
#include "tensor/network/squeezed_gru.h"
#include "tensor/network/stage_profile.h"

namespace qorv::tensor {

// A matrix that maps one axis onto another through short runs of nonzero
// weights (bins onto bands and back): per output, the first input and the
// weights from there to the last nonzero one.
class BandMap {
 public:
  BandMap() = default;
  // matrix: [inputs][outputs].
  explicit BandMap(const Tensor &matrix);
  // y[o] = sum over i of x[i] · matrix[i][o].
  void apply(const float *x, float *y) const;

 private:
  std::vector<uint32_t> first_, start_;  // per output; start_ has one more entry
  std::vector<float> weights_;
  bool single_ = true;  // every output from one input (a band's gain spread over its bins)
};

class DeepFilterNet {
 public:
  // Builds every layer from the model's records; fatal (FatalError) when the
  // settings are inconsistent or a required record is missing.
  DeepFilterNet(const DfnModel &model, uint64_t num_bins);

  // window: [1, 2, F, O] (real and imaginary planes, oldest frame first),
  // consumed. Returns a heap block [1, 2, F, 1] with the enhanced frame at
  // window slot c − 1. Runs on the network's own recurrent states.
  TensorMut forward(Tensor window, ArenaSet &arenas);
  // forward() on `count` windows at once, one per stream: windows[r] is a
  // contiguous [2][F][O] window whose frames are a ring, the oldest in slot
  // oldest[r] (< O) and the others after it, wrapping (null oldest: every
  // window in order), and states[r] that stream's recurrent state
  // (state_size() values, zero at its start, updated). Returns a heap block
  // [count, 2, F, 1]; row r holds what forward() would give for stream r
  // alone on its window in order, whatever the other rows hold.
  //
  // A stream's state also keeps the band features of its window's newer
  // frames: a ring that has moved on by one frame since the last pass on
  // that state (its oldest slot the next one) takes them from there and
  // computes its newest frame's only. So a ring's frames must not change
  // but by taking the oldest one's place.
  TensorMut forward_rows(uint64_t count, const float *const *windows, const uint32_t *oldest, float *const *states,
                         ArenaSet &arenas);
  // Values of one stream's state.
  uint64_t state_size() const { return feature_state_offset() + feature_state_size(); }

  // Zeroes the recurrent states that exist.
  void reset_states();

  // Every later pass adds its time per stage to `profile` (nullptr: none).
  void set_profile(StageProfile *profile) { profile_ = profile; }

  uint64_t num_bins() const { return num_bins_; }
  uint64_t df_frames() const { return df_frames_; }

 private:
  // The stages of forward(), in the order of a pass; each marks its end (and
  // those of its parts) on the clock.
  struct Features {
    TensorMut bands;     // per row [Kt0][Fe] log band powers
    TensorMut spectrum;  // per row [Kt0][Fd] (real, imaginary) of the low bins
  };
  struct Encoding {  // one row per window
    TensorMut e0, e1, e2;  // the first three band blocks' outputs
    TensorMut joined;      // the last band block's output, then the spectral embedding
    TensorMut c0;          // the first complex block's output
    TensorMut emb;         // the encoder's recurrent block's output
  };
  // One pass over `count` rows; null states: one row on the own states.
  TensorMut pass(uint64_t count, const float *const *windows, const uint32_t *oldest, float *const *states,
                 ArenaSet &arenas);
  // Null states: every frame's features computed.
  Features compute_features(uint64_t count, const float *const *windows, const uint32_t *oldest,
                            float *const *states, ArenaSet &arenas) const;
  Encoding encode(uint64_t count, Features &features, float *const *states, ArenaSet &arenas, StageClock &clock);
  // One gain per band; releases the encoder's band blocks.
  TensorMut decode_erb(uint64_t count, Encoding &encoding, float *const *states, ArenaSet &arenas,
                       StageClock &clock);
  // The deep filter's taps.
  TensorMut decode_df(uint64_t count, const Encoding &encoding, float *const *states, ArenaSet &arenas,
                      StageClock &clock);
  // The output frames from the windows, the band gains (clamped in place) and the taps.
  TensorMut deep_filter(uint64_t count, const float *const *windows, const uint32_t *oldest, TensorMut &mask,
                        const TensorMut &taps, ArenaSet &arenas) const;
  // The slot of window frame i (oldest first) in a ring whose oldest frame is in slot `oldest`.
  uint64_t ring_slot(uint64_t oldest, uint64_t i) const {
    return oldest + i < df_frames_ ? oldest + i : oldest + i - df_frames_;
  }
  // Where each recurrent block's state lies in a stream's state.
  uint64_t enc_state_offset() const { return 0; }
  uint64_t dec_state_offset() const { return enc_gru_.state_size(); }
  uint64_t coef_state_offset() const { return enc_gru_.state_size() + dec_gru_.state_size(); }
  // And the band features kept for the next pass: the oldest slot that pass
  // will have, plus one (0: none kept), then the band rows of the feature
  // frames after the first.
  uint64_t feature_state_offset() const { return coef_state_offset() + coef_gru_.state_size(); }
  uint64_t feature_state_size() const { return 1 + (feature_end_ - feature_start_ - 1) * erb_bands_; }

  // Encoder
  Conv2dNormAct erb_in_conv_, erb_conv1_, erb_conv2_, erb_conv3_;
  Conv2dNormAct spec_in_conv_, spec_conv1_;
  GroupedLinear spec_embed_;
  SqueezedGru enc_gru_;
  // ERB decoder
  SqueezedGru dec_gru_;
  Conv2dNormAct skip0_, skip1_, skip2_, skip3_, up3_, mask_out_;
  Conv2dNormActPixelShuffle up1_, up2_;
  // Deep-filter decoder
  Conv2dNormAct coef_skip_;
  SqueezedGru coef_gru_;
  GroupedLinear coef_out_;
  Activation df_output_activation_ = Activation::Tanh;
  // Global
  BandMap erb_filterbank_;          // F bins onto Fe bands
  BandMap erb_inverse_filterbank_;  // Fe bands onto F bins
  uint64_t num_bins_ = 0, erb_bands_ = 0, df_bins_ = 0, df_frames_ = 0, channels_ = 0, hidden_ = 0;
  uint64_t feature_start_ = 0, feature_end_ = 0;  // window slots of the feature frames
  uint64_t output_frame_ = 0;                     // window slot of the output frame
  float scale_ = 1.0f;                            // w = 2·hop / N²
  StageProfile *profile_ = nullptr;
};

}  // namespace qorv::tensor

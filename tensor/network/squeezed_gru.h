// The recurrent block: a grouped linear layer in, GRU layers, and an
// optional grouped linear layer out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tensor/arena/allocation.h"
#include "tensor/layer_params.h"
#include "tensor/layers.h"
#include "tensor/network/grouped_linear.h"

namespace qorv::tensor {

struct SqueezedGruConfig {
  bool has_output = false;
  uint64_t output_size = 0;
  uint64_t num_layers = 1;
  uint64_t groups = 1;
  bool linear_act = true;
  uint64_t input_size = 0;
  uint64_t hidden_size = 0;
};

class SqueezedGru {
 public:
  static constexpr uint64_t kMaxLayers = 2;
  SqueezedGru() = default;
  SqueezedGru(const SqueezedGruConfig &config, const SqueezedGruParams &params);
  // One frame: input_size values in, output_size (or hidden_size) out;
  // updates the hidden state, created in the state arena on the first call.
  void forward(const float *input, float *output, ArenaSet &arenas);
  // forward() on `rows` frames: input rows of stride ldi, output rows of
  // stride ldo, and row r's hidden state at states[r] + offset
  // (state_size() values, updated). Null states: one row with the block's
  // own state. Each row's values are those of forward() on it alone.
  void forward_rows(uint64_t rows, const float *input, uint64_t ldi, float *output, uint64_t ldo,
                    float *const *states, uint64_t offset, ArenaSet &arenas);
  // Values of one stream's hidden state.
  uint64_t state_size() const { return num_layers_ * hidden_size_; }
  // Zeroes the hidden state if it exists.
  void reset_state();
  bool has_state() const { return state_.is_present(); }

 private:
  // Checks and keeps recurrent layer l of hidden size h.
  void build_layer(uint64_t l, uint64_t h, const std::optional<GruLayerParams> &params);

  bool has_output_ = false;
  GroupedLinear output_;
  TensorMut state_;
  uint64_t num_layers_ = 0;
  uint64_t hidden_size_ = 0;
  std::array<GruLayer, kMaxLayers> layers_{};
  GroupedLinear input_;
  bool linear_act_ = true;
};

}  // namespace qorv::tensor

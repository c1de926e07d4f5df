/*
 * Runs one time step of a recurrent block for one or more rows: a grouped linear layer, the GRU
 * layers in turn, and an optional grouped output layer. The constructor validates the parameters,
 * and forward() is forward_rows() with one row on the block's own state. A row's state holds one
 * hidden vector per layer, one after another, and is updated in place or through a gathered copy.
 * A layer's new hidden state is also the next layer's input.
 */
#include "tensor/network/squeezed_gru.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tensor/error.h"
#include "tensor/ops/matmul.h"
#include "tensor/ops/vector_math.h"

namespace qorv::tensor {

SqueezedGru::SqueezedGru(const SqueezedGruConfig &config, const SqueezedGruParams &params)
    : has_output_(config.has_output),
      num_layers_(config.num_layers),
      hidden_size_(config.hidden_size),
      linear_act_(config.linear_act) {
  in_layer("linear_in", [&] {
    input_ = GroupedLinear(config.input_size, config.hidden_size, config.groups, params.linear_in);
  });
  const uint64_t h = config.hidden_size;
  for (uint64_t l = 0; l < config.num_layers; ++l) {
    // Must precede the use of params.layers[l] and layers_[l], which have room for kMaxLayers
    // entries.
    if (l >= kMaxLayers) {
      QORV_FATAL("SqueezedGru: %" PRIu64 " recurrent layers, at most %" PRIu64 " are supported", config.num_layers,
                 kMaxLayers);
    }
    try {
      build_layer(l, h, params.layers[l]);
    } catch (FatalError &error) {
      error.layer().enclose("layers", l);
      throw;
    }
  }
  if (config.has_output) {
    in_layer("linear_out", [&] {
      if (!params.linear_out.has_value()) QORV_FATAL("No weights provided for output GroupedLinear layer");
      output_ = GroupedLinear(config.hidden_size, config.output_size, config.groups, *params.linear_out);
    });
  }
}

void SqueezedGru::build_layer(uint64_t l, uint64_t h, const std::optional<GruLayerParams> &p) {
  if (!p.has_value()) QORV_FATAL("GruParams missing layer parameters");
  if (p->bias_ih.is_absent()) {
    QORV_FATAL("GRU layer was configured with bias but no input-hidden bias was provided");
  }
  if (p->bias_hh.is_absent()) {
    QORV_FATAL("GRU layer was configured with bias but no hidden-hidden bias was provided");
  }
  // The factor 3 matches the 3 · h values per row that forward_rows() reserves for each product:
  // with h = 256 a weight matrix is 256 × 768.
  require_matrix(p->weight_ih, h, 3 * h, "GRU weight_ih");
  require_matrix(p->weight_hh, h, 3 * h, "GRU weight_hh");
  require_vector(p->bias_ih, 3 * h, "GRU bias_ih");
  require_vector(p->bias_hh, 3 * h, "GRU bias_hh");
  // The half-precision pointers are taken as they stand now, so attach_half_weights() has to run
  // before this constructor for its copies to be used, and the model that holds them must outlive
  // the layer.
  layers_[l] = GruLayer{p->weight_ih.view(), p->weight_hh.view(), p->bias_ih.view(), p->bias_hh.view(),
                      p->half_weight_ih, p->half_weight_hh};
}

void SqueezedGru::reset_state() {
  // Before the first pass on the own state there is nothing to clear, as that pass starts from
  // zeros. States passed in by callers are not touched.
  if (state_.is_present()) std::memset(state_.data(), 0, state_.len() * sizeof(float));
}

void SqueezedGru::forward(const float *input, float *output, ArenaSet &arenas) {
  forward_rows(1, input, 0, output, 0, nullptr, 0, arenas);
}

namespace {
// The distance in floats between consecutive rows' states when every row's
// state lies that far after the previous one and they do not overlap
// (a group's slots in order), else 0.
uint64_t uniform_state_stride(uint64_t rows, float *const *states, uint64_t size) {
  const auto at = [&](uint64_t r) { return reinterpret_cast<uintptr_t>(states[r]); };
  // Reads states[0] and states[1], so it needs at least two rows. The distance is taken on
  // integers because the states may belong to separate allocations.
  if (at(1) <= at(0) || (at(1) - at(0)) % sizeof(float) != 0) return 0;
  const uintptr_t step = at(1) - at(0);
  if (step / sizeof(float) < size) return 0;
  for (uint64_t r = 2; r < rows; ++r) {
    if (at(r) - at(r - 1) != step) return 0;
  }
  return step / sizeof(float);
}
}  // namespace

void SqueezedGru::forward_rows(uint64_t rows, const float *input, uint64_t ldi, float *output, uint64_t ldo,
                               float *const *states, uint64_t offset, ArenaSet &arenas) {
  const uint64_t h = hidden_size_, size = state_size();
  // Created by the first pass without caller states and kept from then on, so that it carries over
  // from step to step.
  if (states == nullptr && state_.is_absent()) state_ = state_zeros(num_layers_, h, arenas);
  // Per row, h values for the projected input and 3 · h for each product. With 4 rows and h = 256
  // that is 7168 floats, with gi at 1024 and gh at 4096.
  const uint64_t extents[1] = {7 * h * rows};
  TensorMut work = temporary_uninit(extents, arenas);
  float *x = work.data(), *gi = x + rows * h, *gh = gi + 3 * rows * h;
  in_layer("linear_in", [&] { input_.forward_rows(rows, input, ldi, x, h); });
  if (linear_act_) relu_array(x, rows * h);
  // The hidden states as rows of one block: in place where the streams'
  // states lie at one stride (one row always does), else gathered from
  // their streams and put back at the end.
  TensorMut gathered;
  // Null states go with a single row: with more, the stride test below would read through the null
  // pointer. The offset is the same for each row, so it does not change the stride.
  float *state = states == nullptr ? state_.data() : states[0] + offset;
  uint64_t stride = rows > 1 ? uniform_state_stride(rows, states, size) : size;
  if (stride == 0) {
    const uint64_t state_extents[1] = {rows * size};
    gathered = temporary_uninit(state_extents, arenas);
    state = gathered.data();
    stride = size;
    for (uint64_t r = 0; r < rows; ++r) std::memcpy(state + r * size, states[r] + offset, size * sizeof(float));
  }
  const float *source = x;
  uint64_t source_stride = h;
  for (uint64_t l = 0; l < num_layers_; ++l) {
    const GruLayer &layer = layers_[l];
    float *layer_state = state + l * h;
    // Both products start from their biases and go straight into the gates.
    rows_times_weights(rows, source, source_stride, h, layer.weight_ih, layer.half_weight_ih, layer.bias_ih.data(),
                       gi, 3 * h);
    rows_times_weights(rows, layer_state, stride, h, layer.weight_hh, layer.half_weight_hh, layer.bias_hh.data(), gh,
                       3 * h);
    // Overwrites the layer's state, so the product with the old state has to be finished before
    // this call.
    gru_gates_rows(rows, layer_state, stride, 1, gi, gh, 3 * h, h);
    source = layer_state;
    source_stride = stride;
  }
  // States used in place are already up to date; gathered ones reach their streams here.
  if (gathered.is_present()) {
    for (uint64_t r = 0; r < rows; ++r) std::memcpy(states[r] + offset, state + r * size, size * sizeof(float));
  }
  if (!has_output_) {
    for (uint64_t r = 0; r < rows; ++r) std::memcpy(output + r * ldo, source + r * source_stride, h * sizeof(float));
    return;
  }
  in_layer("linear_out", [&] { output_.forward_rows(rows, source, source_stride, output, ldo); });
  if (linear_act_) relu_rows(rows, output, ldo, output_.output_size());
}

}  // namespace qorv::tensor

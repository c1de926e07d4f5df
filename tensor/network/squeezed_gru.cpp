#include "tensor/network/squeezed_gru.h"

#include <cinttypes>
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
  require_matrix(p->weight_ih, h, 3 * h, "GRU weight_ih");
  require_matrix(p->weight_hh, h, 3 * h, "GRU weight_hh");
  require_vector(p->bias_ih, 3 * h, "GRU bias_ih");
  require_vector(p->bias_hh, 3 * h, "GRU bias_hh");
  layers_[l] = GruLayer{p->weight_ih.view(), p->weight_hh.view(), p->bias_ih.view(), p->bias_hh.view(),
                      p->half_weight_ih, p->half_weight_hh};
}

void SqueezedGru::reset_state() {
  if (state_.is_present()) std::memset(state_.data(), 0, state_.len() * sizeof(float));
}

void SqueezedGru::forward(const float *input, float *output, ArenaSet &arenas) {
  const uint64_t h = hidden_size_;
  if (state_.is_absent()) state_ = state_zeros(num_layers_, h, arenas);
  const uint64_t extents[1] = {7 * h};
  TensorMut work = temporary_uninit(extents, arenas);
  float *x = work.data(), *gi = x + h, *gh = gi + 3 * h;
  in_layer("linear_in", [&] { input_.forward_row(input, x); });
  if (linear_act_) relu_array(x, h);
  const float *source = x;
  for (uint64_t l = 0; l < num_layers_; ++l) {
    const GruLayer &layer = layers_[l];
    float *state = state_.data() + l * h;
    // Both products start from their biases and go straight into the gates.
    vector_times_weights(source, h, layer.weight_ih, layer.half_weight_ih, layer.bias_ih.data(), gi);
    vector_times_weights(state, h, layer.weight_hh, layer.half_weight_hh, layer.bias_hh.data(), gh);
    gru_gates(state, 1, gi, gh, h);
    source = state;
  }
  if (!has_output_) {
    std::memcpy(output, source, h * sizeof(float));
    return;
  }
  in_layer("linear_out", [&] { output_.forward_row(source, output); });
  if (linear_act_) relu_array(output, output_.output_size());
}

}  // namespace qorv::tensor

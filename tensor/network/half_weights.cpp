/*
 * Gives a model's matrices half-precision copies in one shared block. The add() overloads collect
 * the eligible matrices, then attach_half_weights() sizes the block for all of them, converts them
 * one by one and hands the block to the model.
 */
#include "tensor/network/half_weights.h"

#include <new>
#include <vector>

#include "tensor/ops/half_precision.h"
#include "tensor/ops/kernel.h"

namespace qorv::tensor {
namespace {

// A matrix that may get a copy, and where to record it.
struct Candidate {
  const Tensor *weight;
  const uint16_t **half;
};

void add(std::vector<Candidate> &out, const Tensor &weight, const uint16_t *&half) {
  // The kernel reads a dense [k, m] matrix; views with other strides stay
  // in single precision.
  if (weight.is_present() && weight.ndim() == 2 && weight.is_standard_layout() &&
      weight.element_count() <= weight.len()) {
    // Both pointers lead into the model's records, which must stay in place until the copies are
    // recorded.
    out.push_back({&weight, &half});
  }
}

void add(std::vector<Candidate> &out, GroupedLinearParams &p) {
  for (auto &linear : p.linears) {
    if (linear.has_value()) add(out, linear->weight, linear->half_weight);
  }
}

void add(std::vector<Candidate> &out, SqueezedGruParams &p) {
  add(out, p.linear_in);
  for (auto &layer : p.layers) {
    if (!layer.has_value()) continue;
    add(out, layer->weight_ih, layer->half_weight_ih);
    add(out, layer->weight_hh, layer->half_weight_hh);
  }
  if (p.linear_out.has_value()) add(out, *p.linear_out);
}

}  // namespace

uint64_t attach_half_weights(DfnModel &model) {
  if (!half_weights()) return 0;
  std::vector<Candidate> candidates;
  add(candidates, model.encoder.spec_embed);
  add(candidates, model.encoder.enc_gru);
  add(candidates, model.erb_decoder.dec_gru);
  add(candidates, model.df_decoder.coef_gru);
  add(candidates, model.df_decoder.coef_out);
  uint64_t total = 0;
  for (const Candidate &c : candidates) total += c.weight->element_count();
  if (total == 0) return 0;
  std::unique_ptr<uint16_t[]> storage(new (std::nothrow) uint16_t[total]);
  if (!storage) return 0;
  uint64_t used = 0;
  for (const Candidate &c : candidates) {
    const uint64_t n = c.weight->element_count();
    // A matrix that does not convert exactly leaves `used` alone, so the next one takes its place.
    // With 300, 200 and 100 weights and the second refused, the third starts at 300 and 400 is
    // returned.
    if (to_half_exactly(c.weight->data(), n, storage.get() + used)) {
      *c.half = storage.get() + used;
      used += n;
    }
  }
  // Moving the owner keeps the block's address, so the recorded pointers stay valid.
  if (used != 0) model.half_weights = std::move(storage);
  return used;
}

}  // namespace qorv::tensor

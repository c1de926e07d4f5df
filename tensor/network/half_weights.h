// Half-precision copies of a network's matrix weights.
//
// The linear and recurrent layers read every weight once per frame, so their
// cost follows the weights' bytes. A network exported with half-precision
// values in single-precision records (as the full-band bundled model is)
// computes exactly the same from half-precision copies, read at half the
// bytes. The copies belong to the model, so every processor of one model
// shares them as it shares the file's data.
#pragma once

#include <cstdint>

#include "tensor/layer_params.h"

namespace qorv::tensor {

// Gives every contiguous linear and GRU weight matrix whose values are all
// exactly half-precision numbers a half-precision copy, held by the model;
// the others keep reading single precision. Does nothing while
// half_weights() is false or when the copies cannot be allocated. Returns
// the number of weights copied.
uint64_t attach_half_weights(DfnModel &model);

}  // namespace qorv::tensor

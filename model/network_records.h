// The network's parameter records, which the model file decoder fills in.
// The tensor layer declares them, as it builds the network from them; the
// model layer names them as its own.
#pragma once

#include "tensor/layer_params.h"

namespace qorv::model {

using tensor::Tensor;
using tensor::Activation;
using tensor::UpsampleConv;
using tensor::Conv2dParams;
using tensor::BatchNorm2dParams;
using tensor::Conv2dNormActParams;
using tensor::Conv2dNormActPixelShuffleParams;
using tensor::LinearParams;
using tensor::GroupedLinearParams;
using tensor::GruLayerParams;
using tensor::SqueezedGruParams;
using tensor::EncoderParams;
using tensor::ErbDecoderParams;
using tensor::DfDecoderParams;
using tensor::Pair;
using tensor::DfnModel;

}  // namespace qorv::model

// A convolution block's weights re-laid for the kernels that run it
// (tensor/kernels/): the first convolution in the layout of the path its
// shape takes, a pointwise stage after it either composed with it or
// transposed.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/layers.h"

namespace qorv::tensor {

struct FrameConvWeights {
  uint64_t mid_channels = 0, out_channels = 0, groups = 1;
  std::vector<float> weight;     // depthwise [tap][channel]; else [group][tap][input][output, padded]
  std::vector<float> bias;       // of the first convolution (may be empty)
  std::vector<float> pointwise;  // [mid channel][out channel] (may be empty)
  std::vector<float> pointwise_bias;
};

// `pointwise` may be absent; fatal when it is not a dense 1 × 1 convolution
// over main's outputs.
FrameConvWeights frame_conv_weights(const Conv2d &main, const Conv2d &pointwise);

}  // namespace qorv::tensor

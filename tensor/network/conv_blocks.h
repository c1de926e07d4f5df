// The network's convolution blocks, built from their records: a
// convolution (separable where so configured), batch norm and activation,
// and the up-sampling block that adds a sub-pixel shuffle.
#pragma once

#include <cstdint>

#include "tensor/layer_params.h"
#include "tensor/network/frame_conv.h"

namespace qorv::tensor {

struct Conv2dNormActConfig {
  uint64_t kernel_t = 1, kernel_f = 1;
  uint64_t in_channels = 1, out_channels = 1;
  uint64_t lookahead = 0;
  uint64_t fstride = 1;
  uint64_t dilation = 1;
  Activation activation = Activation::ReLU;
  bool fpad = true;
  bool time_pad = false;
  bool separable = false;
};

class Conv2dNormAct {
 public:
  Conv2dNormAct() = default;
  Conv2dNormAct(const Conv2dNormActConfig &config, const Conv2dNormActParams &params);
  const FrameConv &frame() const { return frame_; }

 private:
  FrameConv frame_;
};

class Conv2dNormActPixelShuffle {
 public:
  Conv2dNormActPixelShuffle() = default;
  // Separable configuration: depthwise kernel_t × kernel_f, pointwise C -> 2C,
  // batch norm over 2C, factor 2 along frequency. In channel-last order the
  // pointwise output [F][2C] already is the shuffled [2F][C].
  Conv2dNormActPixelShuffle(uint64_t kernel_t, uint64_t kernel_f, uint64_t channels,
                            const Conv2dNormActPixelShuffleParams &params);
  const FrameConv &frame() const { return frame_; }

 private:
  FrameConv frame_;
};

}  // namespace qorv::tensor

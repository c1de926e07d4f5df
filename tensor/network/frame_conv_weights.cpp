#include "tensor/network/frame_conv_weights.h"

#include "tensor/error.h"
#include "tensor/kernels/frame_shape.h"

namespace qorv::tensor {
namespace {

std::vector<float> contiguous_vector(const Tensor &t) {
  if (t.is_absent()) return {};
  return std::vector<float>(t.data(), t.data() + t.element_count());
}

}  // namespace

FrameConvWeights frame_conv_weights(const Conv2d &main, const Conv2d &pointwise) {
  const Conv2dConfig &c = main.config();
  const uint64_t in_channels = c.in_channels;
  FrameConvWeights out;
  out.mid_channels = out.out_channels = c.out_channels;
  out.groups = c.groups;
  const uint64_t taps = c.kernel_h * c.kernel_w;
  // The first convolution's weights as [out][in of group][tap].
  const uint64_t per_output = in_channels / out.groups * taps;
  std::vector<float> first(out.mid_channels * per_output);
  const Tensor &w = main.weight();
  for (uint64_t o = 0; o < out.mid_channels; ++o) {
    for (uint64_t k = 0; k < per_output; ++k) {
      first[o * per_output + k] = w.data()[o * w.strides()[0] + k * w.strides()[1]];
    }
  }
  out.bias = contiguous_vector(main.bias());
  if (pointwise.present()) {
    const Conv2dConfig &p = pointwise.config();
    if (p.in_channels != out.mid_channels || p.groups != 1 || p.kernel_h != 1 || p.kernel_w != 1) {
      QORV_FATAL("Conv2dNormAct: the pointwise stage must be a dense 1 x 1 convolution");
    }
    out.out_channels = p.out_channels;
    const Tensor &pw = pointwise.weight();
    const auto pw_at = [&](uint64_t o, uint64_t m) { return pw.data()[o * pw.strides()[0] + m * pw.strides()[1]]; };
    const uint64_t per_group = in_channels / out.groups, out_per_group = out.mid_channels / out.groups;
    // Nothing nonlinear stands between the two stages, so they are one dense
    // convolution; with few inputs (real and imaginary values) it takes a
    // fraction of the pointwise stage's products.
    if (out.out_channels * in_channels * taps <
        out.mid_channels * per_group * taps + out.out_channels * out.mid_channels) {
      std::vector<double> dense(out.out_channels * in_channels * taps, 0.0), dense_bias(out.out_channels, 0.0);
      for (uint64_t o = 0; o < out.out_channels; ++o) {
        for (uint64_t m = 0; m < out.mid_channels; ++m) {
          const double scale = pw_at(o, m);
          const float *from = first.data() + m * per_group * taps;
          double *to = dense.data() + (o * in_channels + m / out_per_group * per_group) * taps;
          for (uint64_t k = 0; k < per_group * taps; ++k) to[k] += scale * from[k];
          if (!out.bias.empty()) dense_bias[o] += scale * out.bias[m];
        }
      }
      const Tensor &pw_bias = pointwise.bias();
      if (pw_bias.is_present()) {
        for (uint64_t o = 0; o < out.out_channels; ++o) dense_bias[o] += pw_bias.data()[o];
      }
      if (!out.bias.empty() || pw_bias.is_present()) {
        out.bias.assign(dense_bias.begin(), dense_bias.end());
      }
      first.assign(dense.begin(), dense.end());
      out.groups = 1;
      out.mid_channels = out.out_channels;
    } else {
      out.pointwise.resize(out.mid_channels * out.out_channels);
      for (uint64_t o = 0; o < out.out_channels; ++o) {
        for (uint64_t m = 0; m < out.mid_channels; ++m) out.pointwise[m * out.out_channels + o] = pw_at(o, m);
      }
      out.pointwise_bias = contiguous_vector(pointwise.bias());
    }
  }
  // The first convolution's weights become, when depthwise, [tap][channel]
  // (a tap runs along contiguous channels), and otherwise, per group,
  // [tap][in of group][out of group, padded to whole vectors with zeros]: a
  // row of output weights for each broadcast input; a single dense output
  // keeps [tap][in] unpadded for its dot products.
  const uint64_t mid = out.mid_channels, groups = out.groups;
  const uint64_t per_group = in_channels / groups, out_per_group = mid / groups;
  const bool depthwise = runs_depthwise(in_channels, mid, groups);
  const uint64_t padded = depthwise                               ? mid
                          : runs_as_dot(in_channels, mid, groups) ? 1
                                                                  : (out_per_group + 7) / 8 * 8;
  out.weight.assign(depthwise ? taps * mid : groups * taps * per_group * padded, 0.0f);
  for (uint64_t o = 0; o < mid; ++o) {
    const uint64_t g = o / out_per_group, og = o % out_per_group;
    for (uint64_t ci = 0; ci < per_group; ++ci) {
      for (uint64_t tap = 0; tap < taps; ++tap) {
        const uint64_t at = depthwise ? tap * mid + o : ((g * taps + tap) * per_group + ci) * padded + og;
        out.weight[at] = first[(o * per_group + ci) * taps + tap];
      }
    }
  }
  return out;
}

}  // namespace qorv::tensor

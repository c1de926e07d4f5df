// What a convolution block hands its kernels, and which path a shape takes.
#pragma once

#include <cstdint>

namespace qorv::tensor {

// Blocks pass one time row at a time between them in channel-last order:
// value c of position x in row t sits at (t · width + x) · channels + c.
//
// The first convolution's geometry for one output row, over rows already
// padded along frequency, and for `frames` such rows at once (one per stream
// of a group): frame f's input rows start at in + f · frame_step, its output
// row follows frame f − 1's. The kernels that load weights once for a block
// of positions run over the frames' positions as over one long row, so that
// a block may span two frames and no block is left part-empty at each
// frame's end; every position still sums its own taps in the one-frame
// order, so each frame's values are those of a pass over it alone.
//
// The depthwise kernel reads its rows unpadded instead: pad_w zero positions
// on each side are its own to supply (each such tap adds its weight times
// zero, as a padded row would), so a block over many frames copies nothing.
struct FrameShape {
  uint64_t in_channels, out_channels, groups, kernel_h, kernel_w, stride_w, dilation_w, pad_top, w_out;
  uint64_t frames = 1, frame_step = 0;
  uint64_t pad_w = 0;
  uint64_t positions() const { return frames * w_out; }
};

// What the block does to a stage's sums before they are stored: the batch
// norm, a ReLU and an added row (each optional).
struct Finish {
  const float *scale = nullptr, *shift = nullptr;
  bool relu = false;
  const float *add = nullptr;
};

// Whether the first convolution runs as depthwise (one input and one output
// per group, whole vectors of channels): its weights are laid out for that
// kernel, so the layout and the kernel's choice both follow this one test.
inline bool runs_depthwise(uint64_t in_channels, uint64_t out_channels, uint64_t groups) {
  return in_channels == groups && out_channels == groups && out_channels % 8 == 0;
}

// Likewise for a dense convolution to a single output over whole vectors of
// input channels (a mask layer): each position is a dot product of the
// weights with its taps' contiguous channels.
inline bool runs_as_dot(uint64_t in_channels, uint64_t out_channels, uint64_t groups) {
  return out_channels == 1 && groups == 1 && in_channels % 8 == 0;
}

}  // namespace qorv::tensor

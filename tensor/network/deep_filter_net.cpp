/*
 * Computes band gains and complex filter taps from a short window of spectrum frames and applies
 * them to give one output frame per stream. The constructor checks the settings, builds the layers
 * and fixes which window frames are read. Both forward, for one tensor, and forward_rows, for
 * several ring-shaped windows, lead to pass, which runs the features, the encoder, the two
 * decoders and the final filter. Encoding carries blocks between the stages, and decode_erb
 * releases those that decode_df does not read. Recurrent state moves on with each pass, so a
 * stream's windows must come in time order.
 */
#include "tensor/network/deep_filter_net.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "tensor/error.h"
#include "tensor/ops/vector_math.h"

namespace qorv::tensor {

// Stores, for each output column, only the stretch of inputs from its first to its last nonzero
// weight. Zeros inside that stretch are kept, so a run needs just a first input and a length;
// column (0, 0.5, 0, 0.2) gives first 1 and weights 0.5, 0, 0.2.
BandMap::BandMap(const Tensor &matrix) {
  const uint64_t inputs = matrix.shape()[0], outputs = matrix.shape()[1];
  const uint64_t rs = matrix.strides()[0], cs = matrix.strides()[1];
  start_.push_back(0);
  for (uint64_t o = 0; o < outputs; ++o) {
    uint64_t lo = 0, hi = 0;  // the run [lo, hi) of this output's nonzero weights
    for (uint64_t i = 0; i < inputs; ++i) {
      if (matrix.data()[i * rs + o * cs] != 0.0f) {
        // hi stays 0 until the first nonzero weight, since any hit sets it to at least 1, so it
        // doubles as the "nothing found yet" flag.
        if (hi == 0) lo = i;
        hi = i + 1;
      }
    }
    first_.push_back(static_cast<uint32_t>(lo));
    for (uint64_t i = lo; i < hi; ++i) weights_.push_back(matrix.data()[i * rs + o * cs]);
    // The run of output o is weights_[start_[o]] up to start_[o + 1], which is why start_ begins
    // with 0 and holds one entry more than first_. An all-zero column adds an empty run, and apply
    // then yields 0 for it.
    start_.push_back(static_cast<uint32_t>(weights_.size()));
    // Holds only while each run has exactly one weight; a single empty or longer run sends apply
    // to the general loop.
    single_ = single_ && hi == lo + 1;
  }
}

// Multiplies a vector by the stored matrix: x has one value per matrix row, y one per column. The
// two must not overlap, since later outputs still read x after earlier ones are written.
void BandMap::apply(const float *x, float *y) const {
  if (single_) {
    // The sum of one product, as the loop below forms it (a zero product's
    // sign included), without the loop's per-output bounds.
    for (uint64_t o = 0; o < first_.size(); ++o) y[o] = 0.0f + x[first_[o]] * weights_[o];
    return;
  }
  for (uint64_t o = 0; o < first_.size(); ++o) {
    const float *in = x + first_[o];
    float sum = 0.0f;
    for (uint32_t j = start_[o]; j < start_[o + 1]; ++j) sum += *in++ * weights_[j];
    y[o] = sum;
  }
}

namespace {

// The printed name of an activation.
const char *activation_name(Activation activation) {
  switch (activation) {
    case Activation::ReLU: return "ReLU";
    case Activation::Sigmoid: return "Sigmoid";
    case Activation::Tanh: return "Tanh";
    case Activation::Linear: return "Linear";
  }
  return "unknown";
}

Conv2dNormActConfig block(uint64_t kt, uint64_t kf, uint64_t in, uint64_t out, uint64_t fstride, bool time_pad,
                          bool separable, Activation activation = Activation::ReLU, uint64_t lookahead = 0) {
  Conv2dNormActConfig c;
  c.kernel_t = kt;
  c.kernel_f = kf;
  c.in_channels = in;
  c.out_channels = out;
  c.lookahead = lookahead;
  c.fstride = fstride;
  c.dilation = 1;
  c.activation = activation;
  c.fpad = true;
  c.time_pad = time_pad;
  c.separable = separable;
  return c;
}

SqueezedGruConfig recurrent(uint64_t input, uint64_t hidden, uint64_t layers, uint64_t groups, bool has_output = false,
                            uint64_t output = 0) {
  // Called while the constructor assembles arguments, so a zero layer count stops the build before
  // the recurrent layer is constructed.
  if (layers == 0) QORV_FATAL("a recurrent block needs at least one layer");
  SqueezedGruConfig c;
  c.has_output = has_output;
  c.output_size = output;
  c.num_layers = layers;
  c.groups = groups;
  c.linear_act = true;
  c.input_size = input;
  c.hidden_size = hidden;
  return c;
}

// Frequency width after a block with frequency padding kf/2 and stride s.
uint64_t conv_width(uint64_t width, uint64_t kf, uint64_t stride) {
  // Width 32 with kernel 3 and stride 2 pads to 34 and gives (34 - 3) / 2 + 1 = 16. An even kernel
  // of 2 at stride 1 gives 33, so the constructor's width checks turn it down.
  const uint64_t padded = width + 2 * (kf / 2);
  // Keeps the unsigned subtraction below from wrapping when the kernel is wider than the padded
  // input.
  if (padded < kf) return 0;
  return (padded - kf) / stride + 1;
}

// Builds the layer `name` of type T; a failure names it.
template <class T, class... Args>
T built(const char *name, const Args &...args) {
  return in_layer(name, [&] { return T(args...); });
}

void require_divisible(uint64_t size, uint64_t groups, const char *what) {
  if (size % groups != 0) {
    QORV_FATAL("%s of %" PRIu64 " values cannot be split into %" PRIu64 " groups", what, size, groups);
  }
}

}  // namespace

// The checks run in an order that later lines lean on: ranges before the unsigned subtractions,
// and non-zero group counts before the divisibility tests.
DeepFilterNet::DeepFilterNet(const DfnModel &m, uint64_t num_bins)
    : df_output_activation_(m.df_output_activation),
      num_bins_(num_bins),
      erb_bands_(m.erb_bands),
      df_bins_(m.df_bins),
      df_frames_(m.df_frames) {
  if (m.upsample == UpsampleConv::Transposed) {
    QORV_FATAL("not implemented: Transposed upsampling convolution not supported yet");
  }
  if (!m.separable) QORV_FATAL("non-separable up-sampling convolutions are not supported");
  const uint64_t F = num_bins, Fe = m.erb_bands, Fd = m.df_bins, O = m.df_frames, C = m.conv_channels;
  const uint64_t H = m.gru_hidden_size, G = m.linear_groups;
  const uint64_t La = m.df_lookahead, Lc = m.conv_lookahead;
  const uint64_t kt0 = m.input_kernel.first, kf0 = m.input_kernel.second;
  const uint64_t kt = m.conv_kernel.first, kf = m.conv_kernel.second;
  // The encoder halves the band width twice and the decoder doubles it twice, so only a multiple
  // of 4 returns to the same number of bands.
  if (Fe == 0 || Fe % 4 != 0) QORV_FATAL("erb_bands (%" PRIu64 ") must be a non-zero multiple of 4", Fe);
  if (Fd == 0 || Fd % 2 != 0 || Fd > F) {
    QORV_FATAL("df_bins (%" PRIu64 ") must be even, non-zero and at most num_bins (%" PRIu64 ")", Fd, F);
  }
  if (O == 0 || La > O) QORV_FATAL("df_lookahead (%" PRIu64 ") must not exceed df_frames (%" PRIu64 ")", La, O);
  // Number of window frames up to and including the output frame. With 5 frames and a look-ahead
  // of 2, c is 3 and the output frame has index 2. The check above keeps the subtraction from
  // wrapping.
  const uint64_t c = O - La;
  // The feature frames end at c + Lc and span kt0 frames, so both ends must lie inside the window;
  // otherwise feature_start_ would wrap or the feature reads would run past the last frame.
  if (kt0 == 0 || kt0 > c + Lc || c + Lc > O) {
    QORV_FATAL("settings must satisfy input kernel time (%" PRIu64 ") <= df_frames - df_lookahead + conv_lookahead (%" PRIu64
               ") <= df_frames (%" PRIu64 ")",
               kt0, c + Lc, O);
  }
  // Needed because output_frame_ is c - 1, and the check above still lets c be 0 when the
  // convolution look-ahead covers the input kernel.
  if (c == 0) QORV_FATAL("the output frame lies before the window");
  if (C == 0 || H == 0 || G == 0 || kt == 0 || kf == 0 || kf0 == 0) {
    QORV_FATAL("conv_channels, gru_hidden_size, linear_groups and kernel extents must be non-zero");
  }
  // Frequency widths along the encoder must come out as the projections expect.
  if (conv_width(Fe, kf0, 1) != Fe || conv_width(Fe, kf, 2) != Fe / 2 || conv_width(Fe / 2, kf, 2) != Fe / 4 ||
      conv_width(Fe / 4, kf, 1) != Fe / 4 || conv_width(Fd, kf0, 1) != Fd || conv_width(Fd, kf, 2) != Fd / 2) {
    QORV_FATAL("kernel widths %" PRIu64 " and %" PRIu64 " do not keep the frequency extents of the encoder", kf0, kf);
  }
  // The grouped layers cut their inputs and outputs into G equal parts, so each size must divide
  // evenly. This runs after the zero check on G, which the remainder needs.
  require_divisible(C * Fd / 2, G, "spec_embed input");
  require_divisible(C * Fe / 4, G, "spec_embed output");
  require_divisible(C * Fe / 2, G, "enc_gru input");
  require_divisible(H, G, "recurrent width");
  require_divisible(Fd * 2 * O, G, "coef_out output");

  const bool S = m.separable;
  in_layer("encoder", [&] {
    const auto &enc = m.encoder;
    // The two input blocks have no time padding: the window supplies all kt0 frames, and the
    // kernel of the same length reduces them to one. Conv2dNormAct reads the look-ahead only when
    // it pads time, so Lc shifts the feature range instead.
    erb_in_conv_ = built<Conv2dNormAct>(
        "erb_in_conv", block(kt0, kf0, 1, C, 1, false, S, Activation::ReLU, Lc), enc.erb_in_conv);
    erb_conv1_ = built<Conv2dNormAct>("erb_conv1", block(kt, kf, C, C, 2, true, S), enc.erb_conv1);
    erb_conv2_ = built<Conv2dNormAct>("erb_conv2", block(kt, kf, C, C, 2, true, S), enc.erb_conv2);
    erb_conv3_ = built<Conv2dNormAct>("erb_conv3", block(kt, kf, C, C, 1, true, S), enc.erb_conv3);
    spec_in_conv_ = built<Conv2dNormAct>(
        "spec_in_conv", block(kt0, kf0, 2, C, 1, false, S, Activation::ReLU, Lc), enc.spec_in_conv);
    spec_conv1_ = built<Conv2dNormAct>("spec_conv1", block(kt, kf, C, C, 2, true, S), enc.spec_conv1);
    spec_embed_ = built<GroupedLinear>("spec_embed", C * Fd / 2, C * Fe / 4, G, enc.spec_embed);
    // The input is twice C * Fe / 4: the flattened output of erb_conv3 followed by the spectral
    // embedding of equal size.
    enc_gru_ = built<SqueezedGru>("enc_gru", recurrent(C * Fe / 2, H, m.encoder_gru_layers, G), enc.enc_gru);
  });

  in_layer("erb_decoder", [&] {
    const auto &dec = m.erb_decoder;
    dec_gru_ = built<SqueezedGru>(
        "dec_gru", recurrent(H, H, m.erb_decoder_gru_layers, G, true, C * Fe / 4), dec.dec_gru);
    // With separable set, a 1x1 block from C to C channels scales each channel on its own and
    // needs no pointwise weights.
    skip3_ = built<Conv2dNormAct>("skip3", block(1, 1, C, C, 1, false, S), dec.skip3);
    up3_ = built<Conv2dNormAct>("up3", block(kt, kf, C, C, 1, true, S), dec.up3);
    skip2_ = built<Conv2dNormAct>("skip2", block(1, 1, C, C, 1, false, S), dec.skip2);
    up2_ = built<Conv2dNormActPixelShuffle>("up2", kt, kf, C, dec.up2);
    skip1_ = built<Conv2dNormAct>("skip1", block(1, 1, C, C, 1, false, S), dec.skip1);
    up1_ = built<Conv2dNormActPixelShuffle>("up1", kt, kf, C, dec.up1);
    skip0_ = built<Conv2dNormAct>("skip0", block(1, 1, C, C, 1, false, S), dec.skip0);
    mask_out_ = built<Conv2dNormAct>(
        "mask_out", block(kt, kf, C, 1, 1, true, S, m.erb_output_activation), dec.mask_out);
  });

  in_layer("df_decoder", [&] {
    const auto &df = m.df_decoder;
    coef_gru_ = built<SqueezedGru>("coef_gru", recurrent(H, H, m.df_decoder_gru_layers, G), df.coef_gru);
    // Two channels per window frame, real and imaginary, so the output of one bin lines up with
    // that bin's taps from coef_out.
    coef_skip_ = built<Conv2dNormAct>("coef_skip", block(1, 1, C, 2 * O, 1, false, S), df.coef_skip);
    coef_out_ = built<GroupedLinear>("coef_out", H, Fd * 2 * O, G, df.coef_out);
  });

  // The shapes must be settled before the BandMap constructor, which takes the extents as it finds
  // them and checks nothing.
  require_matrix(m.erb_filterbank, F, Fe, "erb_filterbank");
  require_matrix(m.erb_inverse_filterbank, Fe, F, "erb_inverse_filterbank");
  erb_filterbank_ = BandMap(m.erb_filterbank);
  erb_inverse_filterbank_ = BandMap(m.erb_inverse_filterbank);

  channels_ = C;
  hidden_ = H;
  // With c = 3, Lc = 2 and kt0 = 3 the features use frames 2 to 4, the end being exclusive at 5,
  // while the output frame is 2. The network thus sees two frames beyond the one it filters.
  feature_start_ = c + Lc - kt0;
  feature_end_ = c + Lc;
  output_frame_ = c - 1;
  // With a hop of 480 and a transform of 960 this is 960 / 921600, or 1 / 960. Only the features
  // are scaled by it; deep_filter works on the window as given.
  scale_ = (2.0f * static_cast<float>(m.hop_size)) / (static_cast<float>(m.fft_size) * static_cast<float>(m.fft_size));
}

// Resets the state held in the three recurrent layers. State blocks that a caller hands to
// forward_rows are not touched here and need their own reset.
void DeepFilterNet::reset_states() {
  enc_gru_.reset_state();
  dec_gru_.reset_state();
  coef_gru_.reset_state();
}

namespace {
// A flat block with unset contents, so each stage must write all of it before anything reads it.
// The argument types tell it apart from the settings helper of the same name.
TensorMut block(uint64_t count, ArenaSet &arenas) {
  const uint64_t extents[1] = {count};
  return heap_uninit(extents, arenas);
}
}  // namespace

// The stages below allocate and release their blocks in the order of one
// pass through the network, which the model's arena sizes were measured on;
// a pass over several streams allocates the same blocks, one row per stream.
TensorMut DeepFilterNet::forward(Tensor window, ArenaSet &arenas) {
  const uint64_t F = num_bins_, O = df_frames_;
  if (window.ndim() != 4 || window.shape()[0] != 1 || window.shape()[1] != 2 || window.shape()[2] != F ||
      window.shape()[3] != O) {
    QORV_FATAL("DeepFilterNet: the window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", F, O);
  }
  // The window as planes [2][F][T]; its values enter the network times scale_.
  TensorMut window_copy;
  // The stages index the window through a raw pointer as plane, bin, frame, so any other layout is
  // first copied into that order. The copy is declared outside the branch because X points into it
  // until pass returns.
  if (!window.is_standard_layout() || window.len() < window.element_count()) window_copy = copy(window, arenas);
  const float *X = window_copy.is_present() ? window_copy.data() : window.data();
  // A null oldest means that slot 0 holds the oldest frame, and null states also switch off the
  // reuse of kept features.
  return pass(1, &X, nullptr, nullptr, arenas);
}

// Each window is a ring per bin: oldest[r] names the slot with the oldest frame, so a caller can
// overwrite one slot per step instead of shifting the data. Results come back with one row per
// window, in the same order.
TensorMut DeepFilterNet::forward_rows(uint64_t count, const float *const *windows, const uint32_t *oldest,
                                      float *const *states, ArenaSet &arenas) {
  if (count == 0) QORV_FATAL("DeepFilterNet: a pass needs at least one window");
  if (oldest != nullptr) {
    for (uint64_t r = 0; r < count; ++r) {
      // Slot walks wrap only on reaching the end of the ring, so a start beyond it would read
      // outside the window.
      if (oldest[r] >= df_frames_) QORV_FATAL("DeepFilterNet: a window's oldest frame lies outside it");
    }
  }
  return pass(count, windows, oldest, states, arenas);
}

TensorMut DeepFilterNet::pass(uint64_t count, const float *const *X, const uint32_t *oldest, float *const *states,
                              ArenaSet &arenas) {
  StageClock clock(profile_);
  // The stages depend on each other in this order. encode consumes the features, decode_erb
  // releases the encoder's band blocks, and decode_df still needs emb and c0, which stay alive.
  // Each clock mark closes the stage that has just run.
  Features features = compute_features(count, X, oldest, states, arenas);
  clock.mark(StageProfile::Features);
  Encoding encoding = in_layer("encoder", [&] { return encode(count, features, states, arenas, clock); });
  TensorMut mask = in_layer("erb_decoder", [&] { return decode_erb(count, encoding, states, arenas, clock); });
  TensorMut taps = in_layer("df_decoder", [&] { return decode_df(count, encoding, states, arenas, clock); });
  TensorMut out = deep_filter(count, X, oldest, mask, taps, arenas);
  clock.mark(StageProfile::DeepFilter);
  return out;
}

// ERB features: log power per band of the feature frames, in decibels over
// 40; [Kt0][Fe] rows of one channel. Complex features of the low bins:
// [Kt0][Fd] rows of (real, imaginary). One such pair per window.
DeepFilterNet::Features DeepFilterNet::compute_features(uint64_t count, const float *const *windows,
                                                        const uint32_t *oldest, float *const *states,
                                                        ArenaSet &arenas) const {
  const uint64_t F = num_bins_, Fe = erb_bands_, Fd = df_bins_, T = df_frames_;
  const float s = scale_;
  const uint64_t kt0 = feature_end_ - feature_start_;
  Features features;
  features.bands = block(count * kt0 * Fe, arenas);
  {
    const uint64_t p_extents[1] = {F};
    // Power spectrum of a single frame, overwritten for each frame and row, since only the band
    // sums are kept.
    TensorMut P = temporary_uninit(p_extents, arenas);
    for (uint64_t row = 0; row < count; ++row) {
      const float *X = windows[row];
      const uint64_t first = oldest != nullptr ? oldest[row] : 0;
      float *e = features.bands.data() + row * kt0 * Fe;
      // The frames the last pass kept, where this window is its ring moved
      // on by one: each frame's features are a function of its bins alone,
      // the same bits whichever pass computes them.
      float *kept = oldest != nullptr && states != nullptr ? states[row] + feature_state_offset() : nullptr;
      // The first kept value is the expected oldest slot plus one. A stored 0 therefore matches no
      // slot and forces a full computation, as does a window that did not advance by exactly one
      // frame.
      const bool reuse = kept != nullptr && kept[0] == static_cast<float>(first + 1);
      // On reuse only the newest frame is computed. With kt0 = 3, frames 0 and 1 come from the
      // state and the loop runs for t = 2 alone.
      const uint64_t from = reuse ? kt0 - 1 : 0;
      if (reuse) std::memcpy(e, kept + 1, from * Fe * sizeof(float));
      for (uint64_t t = from; t < kt0; ++t) {
        const uint64_t slot = ring_slot(first, feature_start_ + t);
        for (uint64_t k = 0; k < F; ++k) {
          // Real parts fill the first F bins of the window and imaginary parts the next F, with T
          // consecutive slots per bin.
          const float a = X[k * T + slot] * s, b = X[(F + k) * T + slot] * s;
          P.data()[k] = a * a + b * b;
        }
        erb_filterbank_.apply(P.data(), e + t * Fe);
      }
      float *fresh = e + from * Fe;
      const uint64_t values = (kt0 - from) * Fe;
      // Keeps the logarithm finite for silent bands: a power of 0 becomes 1e-10, whose logarithm
      // is -10, and the feature comes out as -2.5. Only fresh frames pass through here, because
      // reused ones already hold final values.
      for (uint64_t i = 0; i < values; ++i) fresh[i] += 1e-10f;
      log10_array(fresh, fresh, values);
      for (uint64_t i = 0; i < values; ++i) fresh[i] = fresh[i] * 10.0f / 40.0f;
      if (kept != nullptr) {
        // Saves all but the oldest frame, in final form, so that they are the leading kt0 - 1
        // frames of the next window. The state therefore needs 1 + (kt0 - 1) * Fe values from this
        // offset.
        std::memcpy(kept + 1, e + Fe, (kt0 - 1) * Fe * sizeof(float));
        // Records where the next window should start, wrapped at the ring's end: with T = 5 and
        // first = 4 the next start is 0, stored as 1.
        kept[0] = static_cast<float>((first + 1 == T ? 0 : first + 1) + 1);
      }
    }
  }
  // Allocated only after the temporary power spectrum has gone out of scope.
  features.spectrum = block(count * kt0 * Fd * 2, arenas);
  for (uint64_t row = 0; row < count; ++row) {
    const float *X = windows[row];
    float *spectrum = features.spectrum.data() + row * kt0 * Fd * 2;
    for (uint64_t t = 0; t < kt0; ++t) {
      const uint64_t slot = ring_slot(oldest != nullptr ? oldest[row] : 0, feature_start_ + t);
      for (uint64_t f = 0; f < Fd; ++f) {
        // Gathers the two separate planes into adjacent real and imaginary values, the two input
        // channels of spec_in_conv. These values are recomputed for all kt0 frames in each pass.
        for (uint64_t c = 0; c < 2; ++c) spectrum[(t * Fd + f) * 2 + c] = X[(c * F + f) * T + slot] * s;
      }
    }
  }
  return features;
}

// The last ERB block and the spectral embedding write the two halves of the
// recurrent block's input; the features are released as soon as their
// blocks have read them. The convolution blocks and the products run over
// all rows at once, each weight load serving every row.
DeepFilterNet::Encoding DeepFilterNet::encode(uint64_t count, Features &features, float *const *states,
                                              ArenaSet &arenas, StageClock &clock) {
  const uint64_t Fe = erb_bands_, Fd = df_bins_, C = channels_, H = hidden_;
  const uint64_t kt0 = feature_end_ - feature_start_;
  // Values per row at the narrowest width: 32 bands and 16 channels give 8 * 16 = 128, so a joined
  // row holds 256.
  const uint64_t Fe4 = Fe / 4 * C;
  Encoding encoding;
  encoding.e0 = block(count * Fe * C, arenas);
  encoding.e1 = block(count * Fe / 2 * C, arenas);
  encoding.e2 = block(count * Fe4, arenas);
  encoding.joined = block(count * 2 * Fe4, arenas);
  const float *bands = features.bands.data();
  float *e0 = encoding.e0.data(), *e1 = encoding.e1.data(), *e2 = encoding.e2.data(), *e3 = encoding.joined.data();
  in_layer("erb_in_conv", [&] {
    erb_in_conv_.frame().forward_rows(count, bands, kt0 * Fe, kt0, Fe, e0, Fe * C, nullptr, arenas);
  });
  in_layer("erb_conv1", [&] {
    erb_conv1_.frame().forward_rows(count, e0, Fe * C, 1, Fe, e1, Fe / 2 * C, nullptr, arenas);
  });
  in_layer("erb_conv2", [&] {
    erb_conv2_.frame().forward_rows(count, e1, Fe / 2 * C, 1, Fe / 2, e2, Fe4, nullptr, arenas);
  });
  in_layer("erb_conv3", [&] {
    // Writes the first half of each joined row; the output step of 2 * Fe4 skips the half reserved
    // for the spectral embedding.
    erb_conv3_.frame().forward_rows(count, e2, Fe4, 1, Fe / 4, e3, 2 * Fe4, nullptr, arenas);
  });
  features.bands = TensorMut();
  clock.mark(StageProfile::ErbEncoder);
  encoding.c0 = block(count * Fd * C, arenas);
  const float *spectrum = features.spectrum.data();
  float *c0 = encoding.c0.data();
  in_layer("spec_in_conv", [&] {
    spec_in_conv_.frame().forward_rows(count, spectrum, kt0 * Fd * 2, kt0, Fd, c0, Fd * C, nullptr, arenas);
  });
  features.spectrum = TensorMut();
  {
    TensorMut c1 = block(count * Fd / 2 * C, arenas);
    in_layer("spec_conv1", [&] {
      spec_conv1_.frame().forward_rows(count, c0, Fd * C, 1, Fd, c1.data(), Fd / 2 * C, nullptr, arenas);
    });
    in_layer("spec_embed", [&] { spec_embed_.forward_rows(count, c1.data(), Fd / 2 * C, e3 + Fe4, 2 * Fe4); });
    // Applied to the embedding half alone, since the grouped layer is used here without an
    // activation of its own while erb_conv3 already ends in ReLU.
    relu_rows(count, e3 + Fe4, 2 * Fe4, Fe4);
  }
  clock.mark(StageProfile::SpecEncoder);
  encoding.emb = block(count * H, arenas);
  in_layer("enc_gru", [&] {
    // Reads both halves, so it must follow the band path as well as the embedding. The result
    // feeds both decoders.
    enc_gru_.forward_rows(count, e3, 2 * Fe4, encoding.emb.data(), H, states, enc_state_offset(), arenas);
  });
  clock.mark(StageProfile::EncoderGru);
  return encoding;
}

// Each skip block's output plus the way up, then up-sampling, to one gain per
// band; the encoder's band blocks are released after.
TensorMut DeepFilterNet::decode_erb(uint64_t count, Encoding &encoding, float *const *states, ArenaSet &arenas,
                                    StageClock &clock) {
  const uint64_t Fe = erb_bands_, C = channels_, H = hidden_;
  const uint64_t Fe4 = Fe / 4 * C, Fe2 = Fe / 2 * C, Fe1 = Fe * C;
  const float *e0 = encoding.e0.data(), *e1 = encoding.e1.data(), *e2 = encoding.e2.data();
  const float *e3 = encoding.joined.data();
  // Allocated before the inner scope so that the gains outlive the working blocks, which are
  // released when that scope closes.
  TensorMut m = block(count * Fe, arenas);
  {
    TensorMut d = block(count * Fe4, arenas);
    in_layer("dec_gru", [&] {
      dec_gru_.forward_rows(count, encoding.emb.data(), H, d.data(), Fe4, states, dec_state_offset(), arenas);
    });
    clock.mark(StageProfile::ErbDecoderGru);
    // Over all rows: the block's input, its output, and the output it adds to.
    auto rows = [&](const char *name, const FrameConv &layer, const float *in, uint64_t in_step, uint64_t width,
                    float *out, uint64_t out_step, const float *add) {
      in_layer(name, [&] { layer.forward_rows(count, in, in_step, 1, width, out, out_step, add, arenas); });
    };
    TensorMut s3 = block(count * Fe4, arenas);
    // Reads only the band half of each joined row, hence the step of 2 * Fe4 with a width of Fe /
    // 4. The recurrent output d, of the same size, is added to the result.
    rows("skip3", skip3_.frame(), e3, 2 * Fe4, Fe / 4, s3.data(), Fe4, d.data());
    TensorMut x3 = block(count * Fe4, arenas);
    rows("up3", up3_.frame(), s3.data(), Fe4, Fe / 4, x3.data(), Fe4, nullptr);
    rows("skip2", skip2_.frame(), e2, Fe4, Fe / 4, s3.data(), Fe4, x3.data());  // into s3, which up3 has read: s2
    TensorMut x2 = block(count * Fe2, arenas);
    // Doubles the width from Fe / 4 to Fe / 2 at the same channel count, so the output matches e1
    // and can be added in skip1; up1 does the same towards e0.
    rows("up2", up2_.frame(), s3.data(), Fe4, Fe / 4, x2.data(), Fe2, nullptr);
    TensorMut s1 = block(count * Fe2, arenas);
    rows("skip1", skip1_.frame(), e1, Fe2, Fe / 2, s1.data(), Fe2, x2.data());
    TensorMut x1 = block(count * Fe1, arenas);
    rows("up1", up1_.frame(), s1.data(), Fe2, Fe / 2, x1.data(), Fe1, nullptr);
    TensorMut s0 = block(count * Fe1, arenas);
    rows("skip0", skip0_.frame(), e0, Fe1, Fe, s0.data(), Fe1, x1.data());
    // Reduces C channels to one, leaving one gain per band.
    rows("mask_out", mask_out_.frame(), s0.data(), Fe1, Fe, m.data(), Fe, nullptr);
  }
  // The band blocks have no reader after this point. emb and c0 are left in place for decode_df.
  encoding.e0 = TensorMut();
  encoding.e1 = TensorMut();
  encoding.e2 = TensorMut();
  encoding.joined = TensorMut();
  clock.mark(StageProfile::ErbDecoderConvs);
  return m;
}

// Taps k[f][i][re, im] for bin f and window slot i, one set per row.
TensorMut DeepFilterNet::decode_df(uint64_t count, const Encoding &encoding, float *const *states, ArenaSet &arenas,
                                   StageClock &clock) {
  const uint64_t Fd = df_bins_, O = df_frames_, H = hidden_, C = channels_;
  // Two values per bin and window frame: 96 bins and 5 frames give 960 taps per row.
  const uint64_t taps = Fd * 2 * O;
  TensorMut k = block(count * taps, arenas);
  {
    TensorMut g = block(count * H, arenas);
    in_layer("coef_gru", [&] {
      coef_gru_.forward_rows(count, encoding.emb.data(), H, g.data(), H, states, coef_state_offset(), arenas);
    });
    clock.mark(StageProfile::DfDecoderGru);
    in_layer("coef_out", [&] { coef_out_.forward_rows(count, g.data(), H, k.data(), taps); });
  }
  // The activation shapes only the recurrent path and must run before the skip is added, so with
  // Tanh the final taps can still exceed 1. Anything but Tanh or Linear stops the pass here, not
  // at construction.
  switch (df_output_activation_) {
    case Activation::Tanh: tanh_array(k.data(), k.data(), count * taps); break;
    case Activation::Linear: break;
    default:
      QORV_FATAL("Unsupported activation %s in DfDecoder", activation_name(df_output_activation_));
  }
  {
    TensorMut skip = block(count * taps, arenas);
    in_layer("coef_skip", [&] {
      coef_skip_.frame().forward_rows(count, encoding.c0.data(), Fd * C, 1, Fd, skip.data(), taps, nullptr, arenas);
    });
    // Both blocks are laid out as bin, then frame, then real and imaginary, so they add element by
    // element.
    for (uint64_t i = 0; i < count * taps; ++i) k.data()[i] += skip.data()[i];
  }
  clock.mark(StageProfile::DfDecoderOut);
  return k;
}

// The output frame: the deep-filtered low bins and the plain high bins of
// the frame, each times its bin's gain (band gains, at least 1e-4, spread
// over the bins); the taps apply to the unscaled window, which is the
// scaled product with the input's scale undone; [count, 2, F, 1].
TensorMut DeepFilterNet::deep_filter(uint64_t count, const float *const *windows, const uint32_t *oldest,
                                     TensorMut &mask_gains, const TensorMut &taps, ArenaSet &arenas) const {
  const uint64_t F = num_bins_, Fe = erb_bands_, Fd = df_bins_, O = df_frames_, T = O;
  float *masks = mask_gains.data();
  // The floor is applied in place before the gains are spread, so it limits band gains, not bin
  // gains; a bin without weights in the inverse filterbank still gets 0.
  for (uint64_t i = 0; i < count * Fe; ++i) masks[i] = std::max(masks[i], 1e-4f);
  const uint64_t gain_extents[1] = {F};
  TensorMut gains = temporary_uninit(gain_extents, arenas);
  const uint64_t out_extents[4] = {count, 2, F, 1};
  TensorMut out = heap_uninit(out_extents, arenas);
  float *g = gains.data();
  for (uint64_t row = 0; row < count; ++row) {
    // g is scratch space for one row: it is refilled here and used up before the next row begins.
    erb_inverse_filterbank_.apply(masks + row * Fe, g);
    float *o_re = out.data() + row * 2 * F, *o_im = o_re + F;
    const float *x_re = windows[row], *x_im = windows[row] + F * T;
    const float *row_taps = taps.data() + row * Fd * 2 * O;
    const uint64_t first = oldest != nullptr ? oldest[row] : 0;
    // Four bins at a time, one per lane: each bin's sums are a chain of
    // dependent additions, four of them side by side in one vector; each
    // lane takes its bin's products and sums in the order of the loop
    // below, on the baseline's instructions, which have no fused
    // multiply-add to change them.
    typedef float Bins __attribute__((vector_size(16)));
    constexpr uint64_t kBins = 4;
    uint64_t f = 0;
    // Takes whole groups of four only; with 98 bins it covers 96 and leaves two to the scalar
    // loop, which continues from the same f.
    for (; f + kBins <= Fd; f += kBins) {
      Bins acc_re = {}, acc_im = {};
      const float *kf = row_taps + f * 2 * O;
      const float *xr_f = x_re + f * T, *xi_f = x_im + f * T;
      // i counts frames by age and picks the tap, while slot follows the ring and picks the
      // sample. With T = 5 and first = 3 the slots are 3, 4, 0, 1, 2.
      for (uint64_t i = 0, slot = first; i < T; ++i, slot = slot + 1 == T ? 0 : slot + 1) {
        const Bins xr = {xr_f[slot], xr_f[T + slot], xr_f[2 * T + slot], xr_f[3 * T + slot]};
        const Bins xi = {xi_f[slot], xi_f[T + slot], xi_f[2 * T + slot], xi_f[3 * T + slot]};
        // The taps of neighbouring bins lie 2 * O values apart and their samples T apart, so the
        // lanes are gathered one by one.
        const Bins kr = {kf[2 * i], kf[2 * O + 2 * i], kf[4 * O + 2 * i], kf[6 * O + 2 * i]};
        const Bins ki = {kf[2 * i + 1], kf[2 * O + 2 * i + 1], kf[4 * O + 2 * i + 1], kf[6 * O + 2 * i + 1]};
        // Complex product of tap and sample, summed over the window: (a + bi)(c + di) has real
        // part ac - bd and imaginary part ad + bc.
        acc_re += kr * xr - ki * xi;
        acc_im += kr * xi + ki * xr;
      }
      Bins gain;
      // Copying through memcpy lets the gains and the output sit at any alignment.
      std::memcpy(&gain, g + f, sizeof gain);
      const Bins re = acc_re * gain, im = acc_im * gain;
      std::memcpy(o_re + f, &re, sizeof re);
      std::memcpy(o_im + f, &im, sizeof im);
    }
    for (; f < Fd; ++f) {
      // Taps over the whole window, oldest frame first: the ring's slots from
      // the oldest to its end, then from its start.
      const float *kf = row_taps + f * 2 * O;
      const float *xr_f = x_re + f * T, *xi_f = x_im + f * T;
      float acc_re = 0.0f, acc_im = 0.0f;
      for (uint64_t i = 0, slot = first; i < T; ++i, slot = slot + 1 == T ? 0 : slot + 1) {
        const float xr = xr_f[slot], xi = xi_f[slot];
        const float kr = kf[2 * i], ki = kf[2 * i + 1];
        acc_re += kr * xr - ki * xi;
        acc_im += kr * xi + ki * xr;
      }
      o_re[f] = acc_re * g[f];
      o_im[f] = acc_im * g[f];
    }
    const uint64_t output_slot = ring_slot(first, output_frame_);
    // Bins from Fd upwards have no taps, so they take the single output frame and their gain. With
    // Fd equal to F the loop does not run.
    for (f = Fd; f < F; ++f) {
      o_re[f] = x_re[f * T + output_slot] * g[f];
      o_im[f] = x_im[f * T + output_slot] * g[f];
    }
  }
  return out;
}

}  // namespace qorv::tensor

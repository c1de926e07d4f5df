#include "tensor/network/deep_filter_net.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "tensor/error.h"
#include "tensor/ops/vector_math.h"

namespace qorv::tensor {

BandMap::BandMap(const Tensor &matrix) {
  const uint64_t inputs = matrix.shape()[0], outputs = matrix.shape()[1];
  const uint64_t rs = matrix.strides()[0], cs = matrix.strides()[1];
  start_.push_back(0);
  for (uint64_t o = 0; o < outputs; ++o) {
    uint64_t lo = 0, hi = 0;  // the run [lo, hi) of this output's nonzero weights
    for (uint64_t i = 0; i < inputs; ++i) {
      if (matrix.data()[i * rs + o * cs] != 0.0f) {
        if (hi == 0) lo = i;
        hi = i + 1;
      }
    }
    first_.push_back(static_cast<uint32_t>(lo));
    for (uint64_t i = lo; i < hi; ++i) weights_.push_back(matrix.data()[i * rs + o * cs]);
    start_.push_back(static_cast<uint32_t>(weights_.size()));
  }
}

void BandMap::apply(const float *x, float *y) const {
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
  const uint64_t padded = width + 2 * (kf / 2);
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
  if (Fe == 0 || Fe % 4 != 0) QORV_FATAL("erb_bands (%" PRIu64 ") must be a non-zero multiple of 4", Fe);
  if (Fd == 0 || Fd % 2 != 0 || Fd > F) {
    QORV_FATAL("df_bins (%" PRIu64 ") must be even, non-zero and at most num_bins (%" PRIu64 ")", Fd, F);
  }
  if (O == 0 || La > O) QORV_FATAL("df_lookahead (%" PRIu64 ") must not exceed df_frames (%" PRIu64 ")", La, O);
  const uint64_t c = O - La;
  if (kt0 == 0 || kt0 > c + Lc || c + Lc > O) {
    QORV_FATAL("settings must satisfy input kernel time (%" PRIu64 ") <= df_frames - df_lookahead + conv_lookahead (%" PRIu64
               ") <= df_frames (%" PRIu64 ")",
               kt0, c + Lc, O);
  }
  if (c == 0) QORV_FATAL("the output frame lies before the window");
  if (C == 0 || H == 0 || G == 0 || kt == 0 || kf == 0 || kf0 == 0) {
    QORV_FATAL("conv_channels, gru_hidden_size, linear_groups and kernel extents must be non-zero");
  }
  // Frequency widths along the encoder must come out as the projections expect.
  if (conv_width(Fe, kf0, 1) != Fe || conv_width(Fe, kf, 2) != Fe / 2 || conv_width(Fe / 2, kf, 2) != Fe / 4 ||
      conv_width(Fe / 4, kf, 1) != Fe / 4 || conv_width(Fd, kf0, 1) != Fd || conv_width(Fd, kf, 2) != Fd / 2) {
    QORV_FATAL("kernel widths %" PRIu64 " and %" PRIu64 " do not keep the frequency extents of the encoder", kf0, kf);
  }
  require_divisible(C * Fd / 2, G, "spec_embed input");
  require_divisible(C * Fe / 4, G, "spec_embed output");
  require_divisible(C * Fe / 2, G, "enc_gru input");
  require_divisible(H, G, "recurrent width");
  require_divisible(Fd * 2 * O, G, "coef_out output");

  const bool S = m.separable;
  in_layer("encoder", [&] {
    const auto &enc = m.encoder;
    erb_in_conv_ = built<Conv2dNormAct>(
        "erb_in_conv", block(kt0, kf0, 1, C, 1, false, S, Activation::ReLU, Lc), enc.erb_in_conv);
    erb_conv1_ = built<Conv2dNormAct>("erb_conv1", block(kt, kf, C, C, 2, true, S), enc.erb_conv1);
    erb_conv2_ = built<Conv2dNormAct>("erb_conv2", block(kt, kf, C, C, 2, true, S), enc.erb_conv2);
    erb_conv3_ = built<Conv2dNormAct>("erb_conv3", block(kt, kf, C, C, 1, true, S), enc.erb_conv3);
    spec_in_conv_ = built<Conv2dNormAct>(
        "spec_in_conv", block(kt0, kf0, 2, C, 1, false, S, Activation::ReLU, Lc), enc.spec_in_conv);
    spec_conv1_ = built<Conv2dNormAct>("spec_conv1", block(kt, kf, C, C, 2, true, S), enc.spec_conv1);
    spec_embed_ = built<GroupedLinear>("spec_embed", C * Fd / 2, C * Fe / 4, G, enc.spec_embed);
    enc_gru_ = built<SqueezedGru>("enc_gru", recurrent(C * Fe / 2, H, m.encoder_gru_layers, G), enc.enc_gru);
  });

  in_layer("erb_decoder", [&] {
    const auto &dec = m.erb_decoder;
    dec_gru_ = built<SqueezedGru>(
        "dec_gru", recurrent(H, H, m.erb_decoder_gru_layers, G, true, C * Fe / 4), dec.dec_gru);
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
    coef_skip_ = built<Conv2dNormAct>("coef_skip", block(1, 1, C, 2 * O, 1, false, S), df.coef_skip);
    coef_out_ = built<GroupedLinear>("coef_out", H, Fd * 2 * O, G, df.coef_out);
  });

  require_matrix(m.erb_filterbank, F, Fe, "erb_filterbank");
  require_matrix(m.erb_inverse_filterbank, Fe, F, "erb_inverse_filterbank");
  erb_filterbank_ = BandMap(m.erb_filterbank);
  erb_inverse_filterbank_ = BandMap(m.erb_inverse_filterbank);

  channels_ = C;
  hidden_ = H;
  feature_start_ = c + Lc - kt0;
  feature_end_ = c + Lc;
  output_frame_ = c - 1;
  scale_ = (2.0f * static_cast<float>(m.hop_size)) / (static_cast<float>(m.fft_size) * static_cast<float>(m.fft_size));
}

void DeepFilterNet::reset_states() {
  enc_gru_.reset_state();
  dec_gru_.reset_state();
  coef_gru_.reset_state();
}

namespace {
TensorMut block(uint64_t count, ArenaSet &arenas) {
  const uint64_t extents[1] = {count};
  return heap_uninit(extents, arenas);
}
}  // namespace

// The stages below allocate and release their blocks in the order of one
// pass through the network, which the model's arena sizes were measured on.
TensorMut DeepFilterNet::forward(Tensor window, ArenaSet &arenas) {
  const uint64_t F = num_bins_, O = df_frames_;
  if (window.ndim() != 4 || window.shape()[0] != 1 || window.shape()[1] != 2 || window.shape()[2] != F ||
      window.shape()[3] != O) {
    QORV_FATAL("DeepFilterNet: the window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", F, O);
  }
  StageClock clock(profile_);

  // The window as planes [2][F][T]; its values enter the network times scale_.
  TensorMut window_copy;
  if (!window.is_standard_layout() || window.len() < window.element_count()) window_copy = copy(window, arenas);
  const float *X = window_copy.is_present() ? window_copy.data() : window.data();

  Features features = compute_features(X, arenas);
  clock.mark(StageProfile::Features);
  Encoding encoding = in_layer("encoder", [&] { return encode(features, arenas, clock); });
  TensorMut mask = in_layer("erb_decoder", [&] { return decode_erb(encoding, arenas, clock); });
  TensorMut taps = in_layer("df_decoder", [&] { return decode_df(encoding, arenas, clock); });
  TensorMut out = deep_filter(X, mask, taps, arenas);
  clock.mark(StageProfile::DeepFilter);
  return out;
}

// ERB features: log power per band of the feature frames, in decibels over
// 40; [Kt0][Fe] rows of one channel. Complex features of the low bins:
// [Kt0][Fd] rows of (real, imaginary).
DeepFilterNet::Features DeepFilterNet::compute_features(const float *X, ArenaSet &arenas) const {
  const uint64_t F = num_bins_, Fe = erb_bands_, Fd = df_bins_, T = df_frames_;
  const float s = scale_;
  const uint64_t kt0 = feature_end_ - feature_start_;
  Features features;
  features.bands = block(kt0 * Fe, arenas);
  {
    const uint64_t p_extents[1] = {F};
    TensorMut P = temporary_uninit(p_extents, arenas);
    for (uint64_t t = 0; t < kt0; ++t) {
      for (uint64_t k = 0; k < F; ++k) {
        const float a = X[k * T + feature_start_ + t] * s, b = X[(F + k) * T + feature_start_ + t] * s;
        P.data()[k] = a * a + b * b;
      }
      erb_filterbank_.apply(P.data(), features.bands.data() + t * Fe);
    }
    float *e = features.bands.data();
    const uint64_t count = kt0 * Fe;
    for (uint64_t i = 0; i < count; ++i) e[i] += 1e-10f;
    log10_array(e, e, count);
    for (uint64_t i = 0; i < count; ++i) e[i] = e[i] * 10.0f / 40.0f;
  }
  features.spectrum = block(kt0 * Fd * 2, arenas);
  float *spectrum = features.spectrum.data();
  for (uint64_t t = 0; t < kt0; ++t) {
    for (uint64_t f = 0; f < Fd; ++f) {
      for (uint64_t c = 0; c < 2; ++c) spectrum[(t * Fd + f) * 2 + c] = X[(c * F + f) * T + feature_start_ + t] * s;
    }
  }
  return features;
}

// The last ERB block and the spectral embedding write the two halves of the
// recurrent block's input; the features are released as soon as their
// blocks have read them.
DeepFilterNet::Encoding DeepFilterNet::encode(Features &features, ArenaSet &arenas, StageClock &clock) {
  const uint64_t Fe = erb_bands_, Fd = df_bins_, C = channels_, H = hidden_;
  const uint64_t kt0 = feature_end_ - feature_start_;
  const uint64_t Fe4 = Fe / 4 * C;
  Encoding encoding;
  encoding.e0 = block(Fe * C, arenas);
  encoding.e1 = block(Fe / 2 * C, arenas);
  encoding.e2 = block(Fe4, arenas);
  encoding.joined = block(2 * Fe4, arenas);
  float *e3 = encoding.joined.data();
  in_layer("erb_in_conv", [&] {
    erb_in_conv_.frame().forward(features.bands.data(), kt0, Fe, encoding.e0.data(), nullptr, arenas);
  });
  in_layer("erb_conv1", [&] {
    erb_conv1_.frame().forward(encoding.e0.data(), 1, Fe, encoding.e1.data(), nullptr, arenas);
  });
  in_layer("erb_conv2", [&] {
    erb_conv2_.frame().forward(encoding.e1.data(), 1, Fe / 2, encoding.e2.data(), nullptr, arenas);
  });
  in_layer("erb_conv3", [&] { erb_conv3_.frame().forward(encoding.e2.data(), 1, Fe / 4, e3, nullptr, arenas); });
  features.bands = TensorMut();
  clock.mark(StageProfile::ErbEncoder);
  encoding.c0 = block(Fd * C, arenas);
  in_layer("spec_in_conv", [&] {
    spec_in_conv_.frame().forward(features.spectrum.data(), kt0, Fd, encoding.c0.data(), nullptr, arenas);
  });
  features.spectrum = TensorMut();
  {
    TensorMut c1 = block(Fd / 2 * C, arenas);
    in_layer("spec_conv1", [&] { spec_conv1_.frame().forward(encoding.c0.data(), 1, Fd, c1.data(), nullptr, arenas); });
    in_layer("spec_embed", [&] { spec_embed_.forward_row(c1.data(), encoding.joined.data() + Fe4); });
    relu_array(encoding.joined.data() + Fe4, Fe4);
  }
  clock.mark(StageProfile::SpecEncoder);
  encoding.emb = block(H, arenas);
  in_layer("enc_gru", [&] { enc_gru_.forward(encoding.joined.data(), encoding.emb.data(), arenas); });
  clock.mark(StageProfile::EncoderGru);
  return encoding;
}

// Each skip block's output plus the way up, then up-sampling, to one gain per
// band; the encoder's band blocks are released after.
TensorMut DeepFilterNet::decode_erb(Encoding &encoding, ArenaSet &arenas, StageClock &clock) {
  const uint64_t Fe = erb_bands_, C = channels_;
  const uint64_t Fe4 = Fe / 4 * C;
  const float *e3 = encoding.joined.data();
  TensorMut m = block(Fe, arenas);
  {
    TensorMut d = block(Fe4, arenas);
    in_layer("dec_gru", [&] { dec_gru_.forward(encoding.emb.data(), d.data(), arenas); });
    clock.mark(StageProfile::ErbDecoderGru);
    TensorMut s3 = block(Fe4, arenas);
    in_layer("skip3", [&] { skip3_.frame().forward(e3, 1, Fe / 4, s3.data(), d.data(), arenas); });
    TensorMut x3 = block(Fe4, arenas);
    in_layer("up3", [&] { up3_.frame().forward(s3.data(), 1, Fe / 4, x3.data(), nullptr, arenas); });
    in_layer("skip2", [&] {  // into s3, which up3 has read: s2
      skip2_.frame().forward(encoding.e2.data(), 1, Fe / 4, s3.data(), x3.data(), arenas);
    });
    TensorMut x2 = block(Fe / 2 * C, arenas);
    in_layer("up2", [&] { up2_.frame().forward(s3.data(), 1, Fe / 4, x2.data(), nullptr, arenas); });
    TensorMut s1 = block(Fe / 2 * C, arenas);
    in_layer("skip1", [&] { skip1_.frame().forward(encoding.e1.data(), 1, Fe / 2, s1.data(), x2.data(), arenas); });
    TensorMut x1 = block(Fe * C, arenas);
    in_layer("up1", [&] { up1_.frame().forward(s1.data(), 1, Fe / 2, x1.data(), nullptr, arenas); });
    TensorMut s0 = block(Fe * C, arenas);
    in_layer("skip0", [&] { skip0_.frame().forward(encoding.e0.data(), 1, Fe, s0.data(), x1.data(), arenas); });
    in_layer("mask_out", [&] { mask_out_.frame().forward(s0.data(), 1, Fe, m.data(), nullptr, arenas); });
  }
  encoding.e0 = TensorMut();
  encoding.e1 = TensorMut();
  encoding.e2 = TensorMut();
  encoding.joined = TensorMut();
  clock.mark(StageProfile::ErbDecoderConvs);
  return m;
}

// Taps k[f][i][re, im] for bin f and window slot i.
TensorMut DeepFilterNet::decode_df(const Encoding &encoding, ArenaSet &arenas, StageClock &clock) {
  const uint64_t Fd = df_bins_, O = df_frames_, H = hidden_;
  const uint64_t taps = Fd * 2 * O;
  TensorMut k = block(taps, arenas);
  {
    TensorMut g = block(H, arenas);
    in_layer("coef_gru", [&] { coef_gru_.forward(encoding.emb.data(), g.data(), arenas); });
    clock.mark(StageProfile::DfDecoderGru);
    in_layer("coef_out", [&] { coef_out_.forward_row(g.data(), k.data()); });
  }
  switch (df_output_activation_) {
    case Activation::Tanh: tanh_array(k.data(), k.data(), taps); break;
    case Activation::Linear: break;
    default:
      QORV_FATAL("Unsupported activation %s in DfDecoder", activation_name(df_output_activation_));
  }
  {
    TensorMut skip = block(taps, arenas);
    in_layer("coef_skip", [&] { coef_skip_.frame().forward(encoding.c0.data(), 1, Fd, skip.data(), nullptr, arenas); });
    for (uint64_t i = 0; i < taps; ++i) k.data()[i] += skip.data()[i];
  }
  clock.mark(StageProfile::DfDecoderOut);
  return k;
}

// The output frame: the deep-filtered low bins and the plain high bins of
// the frame, each times its bin's gain (band gains, at least 1e-4, spread
// over the bins); the taps apply to the unscaled window, which is the
// scaled product with the input's scale undone; [1, 2, F, 1].
TensorMut DeepFilterNet::deep_filter(const float *X, TensorMut &mask_gains, const TensorMut &taps,
                                     ArenaSet &arenas) const {
  const uint64_t F = num_bins_, Fe = erb_bands_, Fd = df_bins_, O = df_frames_, T = O;
  float *mask = mask_gains.data();
  for (uint64_t i = 0; i < Fe; ++i) mask[i] = std::max(mask[i], 1e-4f);
  const uint64_t gain_extents[1] = {F};
  TensorMut gains = temporary_uninit(gain_extents, arenas);
  erb_inverse_filterbank_.apply(mask, gains.data());
  const float *g = gains.data();
  const uint64_t out_extents[4] = {1, 2, F, 1};
  TensorMut out = heap_uninit(out_extents, arenas);
  float *o_re = out.data(), *o_im = out.data() + F;
  const float *x_re = X, *x_im = X + F * T;
  for (uint64_t f = 0; f < Fd; ++f) {
    // Taps over the whole window, oldest frame first.
    const float *kf = taps.data() + f * 2 * O;
    float acc_re = 0.0f, acc_im = 0.0f;
    for (uint64_t i = 0; i < T; ++i) {
      const float xr = x_re[f * T + i], xi = x_im[f * T + i];
      const float kr = kf[2 * i], ki = kf[2 * i + 1];
      acc_re += kr * xr - ki * xi;
      acc_im += kr * xi + ki * xr;
    }
    o_re[f] = acc_re * g[f];
    o_im[f] = acc_im * g[f];
  }
  for (uint64_t f = Fd; f < F; ++f) {
    o_re[f] = x_re[f * T + output_frame_] * g[f];
    o_im[f] = x_im[f * T + output_frame_] * g[f];
  }
  return out;
}

}  // namespace qorv::tensor

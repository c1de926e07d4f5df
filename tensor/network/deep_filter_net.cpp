#include "tensor/network/deep_filter_net.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "tensor/error.h"
#include "tensor/ops/vector_math.h"

namespace qorv::tensor {
namespace {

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
  c.batch_first = true;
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
  const auto &enc = m.encoder;
  erb_in_conv_ = Conv2dNormAct(block(kt0, kf0, 1, C, 1, false, S, Activation::ReLU, Lc), enc.erb_in_conv);
  erb_conv1_ = Conv2dNormAct(block(kt, kf, C, C, 2, true, S), enc.erb_conv1);
  erb_conv2_ = Conv2dNormAct(block(kt, kf, C, C, 2, true, S), enc.erb_conv2);
  erb_conv3_ = Conv2dNormAct(block(kt, kf, C, C, 1, true, S), enc.erb_conv3);
  spec_in_conv_ = Conv2dNormAct(block(kt0, kf0, 2, C, 1, false, S, Activation::ReLU, Lc), enc.spec_in_conv);
  spec_conv1_ = Conv2dNormAct(block(kt, kf, C, C, 2, true, S), enc.spec_conv1);
  spec_embed_ = GroupedLinear(C * Fd / 2, C * Fe / 4, G, enc.spec_embed);
  enc_gru_ = SqueezedGru(recurrent(C * Fe / 2, H, m.encoder_gru_layers, G), enc.enc_gru);

  const auto &dec = m.erb_decoder;
  dec_gru_ = SqueezedGru(recurrent(H, H, m.erb_decoder_gru_layers, G, true, C * Fe / 4), dec.dec_gru);
  skip3_ = Conv2dNormAct(block(1, 1, C, C, 1, false, S), dec.skip3);
  up3_ = Conv2dNormAct(block(kt, kf, C, C, 1, true, S), dec.up3);
  skip2_ = Conv2dNormAct(block(1, 1, C, C, 1, false, S), dec.skip2);
  up2_ = Conv2dNormActPixelShuffle(kt, kf, C, dec.up2);
  skip1_ = Conv2dNormAct(block(1, 1, C, C, 1, false, S), dec.skip1);
  up1_ = Conv2dNormActPixelShuffle(kt, kf, C, dec.up1);
  skip0_ = Conv2dNormAct(block(1, 1, C, C, 1, false, S), dec.skip0);
  mask_out_ = Conv2dNormAct(block(kt, kf, C, 1, 1, true, S, m.erb_output_activation), dec.mask_out);

  const auto &df = m.df_decoder;
  coef_gru_ = SqueezedGru(recurrent(H, H, m.df_decoder_gru_layers, G), df.coef_gru);
  coef_skip_ = Conv2dNormAct(block(1, 1, C, 2 * O, 1, false, S), df.coef_skip);
  coef_out_ = GroupedLinear(H, Fd * 2 * O, G, df.coef_out);

  require_matrix(m.erb_filterbank, F, Fe, "erb_filterbank");
  require_matrix(m.erb_inverse_filterbank, Fe, F, "erb_inverse_filterbank");
  erb_filterbank_ = m.erb_filterbank.view();
  erb_inverse_filterbank_ = m.erb_inverse_filterbank.view();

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

TensorMut DeepFilterNet::forward(Tensor window, ArenaSet &arenas) {
  const uint64_t F = num_bins_, Fe = erb_bands_, Fd = df_bins_, O = df_frames_;
  if (window.ndim() != 4 || window.shape()[0] != 1 || window.shape()[1] != 2 || window.shape()[2] != F ||
      window.shape()[3] != O) {
    QORV_FATAL("DeepFilterNet: the window must be [1, 2, %" PRIu64 ", %" PRIu64 "]", F, O);
  }
  const uint64_t T = O;
  const ViewRange all{0, kToEnd};
  StageClock clock(profile_);

  // 1. Scaled copy of the window.
  TensorMut X = copy(window, arenas);
  window = Tensor();
  scale(X, scale_);

  // 2. Feature frames.
  const ViewRange feature_frames{static_cast<int64_t>(feature_start_), static_cast<int64_t>(feature_end_)};
  const ViewRange feature_ranges[4] = {all, all, all, feature_frames};
  TensorMut Xf = copy(slice(X.view(), feature_ranges), arenas);
  const uint64_t kt0 = feature_end_ - feature_start_;

  // 3. ERB features: log power per band, in decibels over 40.
  TensorMut E;
  {
    const uint64_t p_extents[2] = {kt0, F};
    TensorMut P = temporary_uninit(p_extents, arenas);
    const float *re = Xf.data();
    const float *im = Xf.data() + F * kt0;
    for (uint64_t t = 0; t < kt0; ++t) {
      for (uint64_t k = 0; k < F; ++k) {
        const float a = re[k * kt0 + t], b = im[k * kt0 + t];
        P.data()[t * F + k] = a * a + b * b;
      }
    }
    const uint64_t e_extents[2] = {kt0, Fe};
    E = heap_uninit(e_extents, arenas);
    matmul(P.view(), erb_filterbank_, E);
    float *e = E.data();
    const uint64_t count = kt0 * Fe;
    for (uint64_t i = 0; i < count; ++i) e[i] += 1e-10f;
    log10_array(e, e, count);
    for (uint64_t i = 0; i < count; ++i) e[i] = e[i] * 10.0f / 40.0f;
    const int64_t shape[4] = {1, 1, static_cast<int64_t>(kt0), static_cast<int64_t>(Fe)};
    reshape(E, shape);
  }

  // 4. Complex features of the low bins: [1, 2, Kt0, Fd].
  TensorMut Sf;
  {
    Tensor permuted = Xf.view();
    permute(permuted, Permutation{0, 1, 3, 2});
    const ViewRange low{0, static_cast<int64_t>(Fd)};
    const ViewRange ranges[4] = {all, all, all, low};
    Sf = copy(slice(permuted, ranges), arenas);
  }

  clock.mark(StageProfile::Features);

  // 5. Encoder.
  TensorMut e0 = erb_in_conv_.forward(E.view(), arenas);
  TensorMut e1 = erb_conv1_.forward(e0.view(), arenas);
  TensorMut e2 = erb_conv2_.forward(e1.view(), arenas);
  TensorMut e3 = erb_conv3_.forward(e2.view(), arenas);
  clock.mark(StageProfile::ErbEncoder);
  TensorMut c0 = spec_in_conv_.forward(Sf.view(), arenas);
  TensorMut c1 = spec_conv1_.forward(c0.view(), arenas);
  TensorMut emb;
  {
    TensorMut c1_last = permute_copy(c1.view(), Permutation{0, 2, 3, 1}, arenas);
    flatten_range(c1_last);
    TensorMut cemb = spec_embed_.forward(std::move(c1_last), arenas);
    relu(cemb);
    clock.mark(StageProfile::SpecEncoder);
    TensorMut emb0 = permute_copy(e3.view(), Permutation{0, 2, 3, 1}, arenas);
    flatten_range(emb0);
    Tensor parts[2] = {std::move(emb0), std::move(cemb)};
    TensorMut joined = concat_into_output(parts, arenas);
    emb = enc_gru_.forward(std::move(joined), arenas);
  }
  clock.mark(StageProfile::EncoderGru);

  // 6. ERB decoder.
  if (e3.ndim() != 4) QORV_FATAL("Unexpected input shape");
  TensorMut m;
  {
    const uint64_t b = e3.shape()[0], t = e3.shape()[2], f = e3.shape()[3];
    TensorMut d_flat = dec_gru_.forward(copy(emb.view(), arenas), arenas);
    clock.mark(StageProfile::ErbDecoderGru);
    const int64_t shape[4] = {static_cast<int64_t>(b), static_cast<int64_t>(t), static_cast<int64_t>(f), -1};
    reshape(d_flat, shape);
    TensorMut d = permute_copy(d_flat.view(), Permutation{0, 3, 1, 2}, arenas);
    d_flat = TensorMut();
    TensorMut s3 = skip3_.forward(e3.view(), arenas);
    add(s3, d.view());
    TensorMut x3 = up3_.forward(s3.view(), arenas);
    s3 = TensorMut();
    d = TensorMut();
    TensorMut s2 = skip2_.forward(e2.view(), arenas);
    add(s2, x3.view());
    TensorMut x2 = up2_.forward(s2.view(), arenas);
    s2 = TensorMut();
    x3 = TensorMut();
    TensorMut s1 = skip1_.forward(e1.view(), arenas);
    add(s1, x2.view());
    TensorMut x1 = up1_.forward(s1.view(), arenas);
    s1 = TensorMut();
    x2 = TensorMut();
    TensorMut s0 = skip0_.forward(e0.view(), arenas);
    add(s0, x1.view());
    m = mask_out_.forward(s0.view(), arenas);
  }
  clock.mark(StageProfile::ErbDecoderConvs);

  // 7. Deep-filter decoder: taps K [t, 2, Fd, O].
  if (emb.ndim() < 2) QORV_FATAL("Unexpected input shape [%" PRIu64 "]", emb.ndim() ? emb.shape()[0] : 0);
  TensorMut K;
  {
    const uint64_t b = emb.shape()[0], t = emb.shape()[1];
    TensorMut g = coef_gru_.forward(std::move(emb), arenas);
    clock.mark(StageProfile::DfDecoderGru);
    TensorMut s;
    {
      TensorMut skip = coef_skip_.forward(c0.view(), arenas);
      s = permute_copy(skip.view(), Permutation{0, 2, 3, 1}, arenas);  // [1, 1, Fd, 2·O]
    }
    TensorMut k = coef_out_.forward(std::move(g), arenas);
    switch (df_output_activation_) {
      case Activation::Tanh: tanh(k); break;
      case Activation::Linear: break;
      default:
        QORV_FATAL("Unsupported activation %s in DfDecoder", activation_name(df_output_activation_));
    }
    const int64_t shape[4] = {static_cast<int64_t>(b), static_cast<int64_t>(t), static_cast<int64_t>(Fd),
                              static_cast<int64_t>(2 * O)};
    reshape(k, shape);
    add(k, s.view());
    squeeze_leading(k);
    split_last(k, 2);
    K = permute_copy(k.view(), Permutation{0, 3, 1, 2}, arenas);
  }
  clock.mark(StageProfile::DfDecoderOut);

  // 8. Deep filter over the low bins of the whole window, oldest frame first.
  const uint64_t low_extents[3] = {1, 2, Fd};
  TensorMut y_low = heap_uninit(low_extents, arenas);
  {
    float *y_re = y_low.data(), *y_im = y_low.data() + Fd;
    const float *x_re = X.data(), *x_im = X.data() + F * T;
    const float *k_re = K.data(), *k_im = K.data() + Fd * O;
    for (uint64_t f = 0; f < Fd; ++f) {
      float acc_re = 0.0f, acc_im = 0.0f;
      for (uint64_t i = 0; i < T; ++i) {
        const float xr = x_re[f * T + i], xi = x_im[f * T + i];
        const float kr = k_re[f * O + i], ki = k_im[f * O + i];
        acc_re += kr * xr - ki * xi;
        acc_im += kr * xi + ki * xr;
      }
      y_re[f] = acc_re;
      y_im[f] = acc_im;
    }
  }

  // 9-13. The output frame: the filtered low bins and the plain high bins of
  // the frame, each times its bin's gain (band gains, at least 1e-4, spread
  // over the bins), with the input's scale undone; [1, 2, F, 1].
  if (m.element_count() != Fe || !m.is_standard_layout() || m.len() < Fe) QORV_FATAL("Unexpected mask shape");
  float *mask = m.data();
  for (uint64_t i = 0; i < Fe; ++i) mask[i] = std::max(mask[i], 1e-4f);
  const uint64_t gain_extents[1] = {F};
  TensorMut gains = temporary_uninit(gain_extents, arenas);
  vector_times_matrix(mask, Fe, erb_inverse_filterbank_, nullptr, gains.data());
  const uint64_t out_extents[4] = {1, 2, F, 1};
  TensorMut out = heap_uninit(out_extents, arenas);
  for (uint64_t c = 0; c < 2; ++c) {
    const float *low = y_low.data() + c * Fd;
    const float *frame = X.data() + c * F * T + output_frame_;
    const float *g = gains.data();
    float *o = out.data() + c * F;
    for (uint64_t k = 0; k < Fd; ++k) o[k] = (low[k] * g[k]) / scale_;
    for (uint64_t k = Fd; k < F; ++k) o[k] = (frame[k * T] * g[k]) / scale_;
  }
  clock.mark(StageProfile::DeepFilter);
  return out;
}

}  // namespace qorv::tensor

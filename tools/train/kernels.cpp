// Kernels of the training step on CPU, built by kernels.py.
//
// Eager PyTorch runs each element-wise operation as its own pass over memory
// (and, in a recurrence, as its own dispatch per time step); these do the same
// arithmetic in one pass each. GRU: the time loops of a layer, forward and
// backward, one matrix product through ATen per step plus loops over the
// batch's gate values; the input projections and weight gradients are large
// products done by the caller. Compressed spectral loss: value and gradient in
// one pass over the bins.
#include <torch/extension.h>

#include <vector>

namespace {

void check(const torch::Tensor& t, const char* name, int64_t dims) {
  TORCH_CHECK(t.dim() == dims, name, " must have ", dims, " dimensions");
  TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
  TORCH_CHECK(t.scalar_type() == torch::kFloat || t.scalar_type() == torch::kDouble, name,
              " must be float32 or float64");
}

// gi [T, B, 3H] input projections (with their bias); w_hh_t [H, 3H]; b_hh [3H].
// Returns rz [T, B, 2H], n [T, B, H], ghn [T, B, H], states [T + 1, B, H] (states[0] = 0).
std::vector<torch::Tensor> forward(torch::Tensor gi, torch::Tensor w_hh_t, torch::Tensor b_hh) {
  check(gi, "gi", 3);
  check(w_hh_t, "w_hh_t", 2);
  check(b_hh, "b_hh", 1);
  const int64_t steps = gi.size(0), batch = gi.size(1), hidden = w_hh_t.size(0);
  TORCH_CHECK(gi.size(2) == 3 * hidden && w_hh_t.size(1) == 3 * hidden && b_hh.size(0) == 3 * hidden,
              "inconsistent GRU sizes");
  auto rz = torch::empty({steps, batch, 2 * hidden}, gi.options());
  auto n = torch::empty({steps, batch, hidden}, gi.options());
  auto ghn = torch::empty({steps, batch, hidden}, gi.options());
  auto states = torch::zeros({steps + 1, batch, hidden}, gi.options());
  auto gh = torch::empty({batch, 3 * hidden}, gi.options());
  AT_DISPATCH_FLOATING_TYPES(gi.scalar_type(), "gru_forward", [&] {
    // Per-step views are made once: building them inside the loop cost as much as the gates.
    const auto gi_steps = gi.unbind(0), rz_steps = rz.unbind(0), n_steps = n.unbind(0), ghn_steps = ghn.unbind(0),
               state_steps = states.unbind(0);
    const scalar_t* pgh = gh.data_ptr<scalar_t>();
    for (int64_t t = 0; t < steps; ++t) {
      torch::addmm_out(gh, b_hh, state_steps[t], w_hh_t);
      const scalar_t* pgi = gi_steps[t].data_ptr<scalar_t>();
      const scalar_t* h = state_steps[t].data_ptr<scalar_t>();
      auto rz_t = rz_steps[t], n_t = n_steps[t];
      scalar_t* prz = rz_t.data_ptr<scalar_t>();
      scalar_t* pn = n_t.data_ptr<scalar_t>();
      scalar_t* pghn = ghn_steps[t].data_ptr<scalar_t>();
      scalar_t* out = state_steps[t + 1].data_ptr<scalar_t>();
      // The transcendental functions run as ATen's vectorised kernels over whole blocks; the
      // scalar library functions in the loops below took several times longer than the product.
      for (int64_t b = 0; b < batch; ++b) {
        for (int64_t j = 0; j < 2 * hidden; ++j) {
          prz[b * 2 * hidden + j] = pgi[b * 3 * hidden + j] + pgh[b * 3 * hidden + j];
        }
      }
      rz_t.sigmoid_();
      for (int64_t b = 0; b < batch; ++b) {
        for (int64_t j = 0; j < hidden; ++j) {
          const scalar_t hn = pgh[b * 3 * hidden + 2 * hidden + j];
          pghn[b * hidden + j] = hn;
          pn[b * hidden + j] = pgi[b * 3 * hidden + 2 * hidden + j] + prz[b * 2 * hidden + j] * hn;
        }
      }
      n_t.tanh_();
      for (int64_t b = 0; b < batch; ++b) {
        for (int64_t j = 0; j < hidden; ++j) {
          const int64_t k = b * hidden + j;
          out[k] = pn[k] + prz[b * 2 * hidden + hidden + j] * (h[k] - pn[k]);  // n + z (h - n)
        }
      }
    }
  });
  return {rz, n, ghn, states};
}

// grad_out [T, B, H]; w_hh [3H, H]; the saved tensors of forward.
// Returns d_gi [T, B, 3H] and d_gh [T, B, 3H]: the gradients of the input and recurrent projections.
std::vector<torch::Tensor> backward(torch::Tensor grad_out, torch::Tensor w_hh, torch::Tensor rz, torch::Tensor n,
                                    torch::Tensor ghn, torch::Tensor states) {
  check(grad_out, "grad_out", 3);
  check(w_hh, "w_hh", 2);
  check(rz, "rz", 3);
  check(n, "n", 3);
  check(ghn, "ghn", 3);
  check(states, "states", 3);
  const int64_t steps = grad_out.size(0), batch = grad_out.size(1), hidden = grad_out.size(2);
  TORCH_CHECK(rz.sizes() == torch::IntArrayRef({steps, batch, 2 * hidden}) && n.sizes() == grad_out.sizes() &&
                  ghn.sizes() == grad_out.sizes() && states.sizes() == torch::IntArrayRef({steps + 1, batch, hidden}) &&
                  w_hh.sizes() == torch::IntArrayRef({3 * hidden, hidden}),
              "inconsistent GRU sizes");
  auto d_gi = torch::empty({steps, batch, 3 * hidden}, grad_out.options());
  auto d_gh = torch::empty({steps, batch, 3 * hidden}, grad_out.options());
  auto dh = torch::zeros({batch, hidden}, grad_out.options());
  auto carry = torch::empty({batch, hidden}, grad_out.options());
  AT_DISPATCH_FLOATING_TYPES(grad_out.scalar_type(), "gru_backward", [&] {
    const auto d_gh_steps = d_gh.unbind(0);
    const int64_t size = batch * hidden;
    scalar_t* pdh = dh.data_ptr<scalar_t>();
    scalar_t* pc = carry.data_ptr<scalar_t>();
    for (int64_t t = steps - 1; t >= 0; --t) {
      const scalar_t* go = grad_out.data_ptr<scalar_t>() + t * size;
      const scalar_t* prz = rz.data_ptr<scalar_t>() + t * 2 * size;
      const scalar_t* pn = n.data_ptr<scalar_t>() + t * size;
      const scalar_t* pghn = ghn.data_ptr<scalar_t>() + t * size;
      const scalar_t* h = states.data_ptr<scalar_t>() + t * size;
      scalar_t* dgi = d_gi.data_ptr<scalar_t>() + t * 3 * size;
      scalar_t* dgh = d_gh.data_ptr<scalar_t>() + t * 3 * size;
      for (int64_t b = 0; b < batch; ++b) {
        for (int64_t j = 0; j < hidden; ++j) {
          const int64_t k = b * hidden + j;
          const scalar_t g = pdh[k] + go[k];
          const scalar_t r = prz[b * 2 * hidden + j], z = prz[b * 2 * hidden + hidden + j], nv = pn[k];
          const scalar_t da_n = g * (1 - z) * (1 - nv * nv);
          const scalar_t da_r = da_n * pghn[k] * r * (1 - r);
          const scalar_t da_z = g * (h[k] - nv) * z * (1 - z);
          scalar_t* gi_b = dgi + b * 3 * hidden;
          scalar_t* gh_b = dgh + b * 3 * hidden;
          gi_b[j] = gh_b[j] = da_r;
          gi_b[hidden + j] = gh_b[hidden + j] = da_z;
          gi_b[2 * hidden + j] = da_n;
          gh_b[2 * hidden + j] = da_n * r;
          pc[k] = g * z;
        }
      }
      torch::addmm_out(dh, carry, d_gh_steps[t], w_hh);
    }
  });
  return {d_gi, d_gh};
}

// est, ref [..., 2] (real and imaginary parts of N bins, contiguous); mag_* the clamped magnitudes
// max(|x|, 1e-8) and cm_* = mag_*^c of each, as float32 or float64 like est.
// Returns the loss
//   mean (cm_e - cm_r)^2 + mean |est cm_e / mag_e - ref cm_r / mag_r|^2 + under mean relu(cm_r - cm_e)^2
//     + over mean relu(cm_e - cm_r)^2
// and its gradient with respect to est (real and imaginary parts), as PyTorch's autograd would give it:
// the magnitude's gradient is zero where the clamp holds. A non-empty `presence` p (one value per bin, the
// type of est) weighs each bin's terms of speech taken away and of noise left in by the speech's and the
// noise's shares: under mean p relu(cm_r - cm_e)^2 + over mean (1 - p) relu(cm_e - cm_r)^2.
std::vector<torch::Tensor> compressed_loss(torch::Tensor est, torch::Tensor ref, torch::Tensor mag_e,
                                           torch::Tensor cm_e, torch::Tensor mag_r, torch::Tensor cm_r, double c,
                                           double under, double over, torch::Tensor presence) {
  for (const auto* t : {&est, &ref, &mag_e, &cm_e, &mag_r, &cm_r}) {
    TORCH_CHECK(t->is_contiguous() && t->scalar_type() == est.scalar_type(), "contiguous tensors of one type expected");
  }
  const int64_t bins = mag_e.numel();
  TORCH_CHECK(est.numel() == 2 * bins && ref.numel() == 2 * bins && cm_e.numel() == bins && mag_r.numel() == bins &&
                  cm_r.numel() == bins,
              "inconsistent sizes");
  const bool weighed = presence.defined() && presence.numel() > 0;
  if (weighed) {
    TORCH_CHECK(presence.is_contiguous() && presence.scalar_type() == est.scalar_type() && presence.numel() == bins,
                "presence: one contiguous value per bin, of the spectra's type");
  }
  auto grad = torch::empty_like(est);
  double sums[4] = {0, 0, 0, 0};
  AT_DISPATCH_FLOATING_TYPES(est.scalar_type(), "compressed_loss", [&] {
    const scalar_t* e = est.data_ptr<scalar_t>();
    const scalar_t* r = ref.data_ptr<scalar_t>();
    const scalar_t* me = mag_e.data_ptr<scalar_t>();
    const scalar_t* ce = cm_e.data_ptr<scalar_t>();
    const scalar_t* mr = mag_r.data_ptr<scalar_t>();
    const scalar_t* cr = cm_r.data_ptr<scalar_t>();
    const scalar_t* p = weighed ? presence.data_ptr<scalar_t>() : nullptr;
    scalar_t* g = grad.data_ptr<scalar_t>();
    const scalar_t cs = static_cast<scalar_t>(c), us = static_cast<scalar_t>(under), os = static_cast<scalar_t>(over);
    const scalar_t scale = static_cast<scalar_t>(2.0 / static_cast<double>(bins));
    const scalar_t floor = static_cast<scalar_t>(1e-8);
    // Fixed chunks summed in order, so the loss does not depend on the number of threads.
    constexpr int64_t chunk = 16384;
    const int64_t chunks = (bins + chunk - 1) / chunk;
    std::vector<double> partial(4 * chunks, 0.0);
    at::parallel_for(0, chunks, 1, [&](int64_t first, int64_t last) {
      for (int64_t q = first; q < last; ++q) {
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int64_t i = q * chunk; i < std::min(bins, (q + 1) * chunk); ++i) {
          const scalar_t ex = e[2 * i], ey = e[2 * i + 1];
          const scalar_t k = ce[i] / me[i], kr = cr[i] / mr[i];
          const scalar_t ux = ex * k - r[2 * i] * kr, uy = ey * k - r[2 * i + 1] * kr;
          const scalar_t d = ce[i] - cr[i];
          // Each extra term is its share times the squared shortfall or excess; under_by and over_by
          // are half its slope.
          const scalar_t speech_share = p != nullptr ? p[i] : scalar_t(1);
          const scalar_t noise_share = p != nullptr ? scalar_t(1) - p[i] : scalar_t(1);
          const scalar_t under_raw = cr[i] > ce[i] ? cr[i] - ce[i] : scalar_t(0);
          const scalar_t over_raw = ce[i] > cr[i] ? ce[i] - cr[i] : scalar_t(0);
          const scalar_t under_by = speech_share * under_raw, over_by = noise_share * over_raw;
          s0 += d * d;
          s1 += ux * ux + uy * uy;
          s2 += under_by * under_raw;
          s3 += over_by * over_raw;
          // d loss / d est = scale * (k u + d_mag * est / mag), with d_mag the gradient through the magnitude.
          scalar_t d_mag = 0;
          if (me[i] > floor) {
            d_mag = (cs * k * (d - us * under_by + os * over_by) + (cs - 1) * (k / me[i]) * (ux * ex + uy * ey)) /
                    me[i];
          }
          g[2 * i] = scale * (k * ux + d_mag * ex);
          g[2 * i + 1] = scale * (k * uy + d_mag * ey);
        }
        partial[4 * q] = s0;
        partial[4 * q + 1] = s1;
        partial[4 * q + 2] = s2;
        partial[4 * q + 3] = s3;
      }
    });
    for (int64_t q = 0; q < chunks; ++q) {
      for (int j = 0; j < 4; ++j) sums[j] += partial[4 * q + j];
    }
  });
  const double n = static_cast<double>(bins);
  const double loss = sums[0] / n + sums[1] / n + under * sums[2] / n + over * sums[3] / n;
  return {torch::tensor(loss, torch::dtype(torch::kDouble)), grad};
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("gru_forward", &forward, "GRU layer time loop, forward");
  m.def("gru_backward", &backward, "GRU layer time loop, backward");
  m.def("compressed_loss", &compressed_loss, "compressed spectral loss and its gradient");
}

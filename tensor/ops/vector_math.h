// Activations and the logarithm over arrays, written so the compiler
// vectorises them (the standard library's are scalar calls). The
// exponential is the classic range reduction to 2^n · e^r with a degree-6
// polynomial on |r| ≤ ln2/2: within 2 ulp of the correctly rounded value over
// the float range; arguments are clamped to [-87.3, 88.7], which keeps every
// result finite while NaN stays NaN.
#pragma once

#include <cstdint>

namespace qorv::tensor {

// x[i] = max(x[i], 0); NaN becomes 0.
void relu_array(float *x, uint64_t n);
// relu_array on `rows` rows of n values, row r at x + r · ld.
void relu_rows(uint64_t rows, float *x, uint64_t ld, uint64_t n);
// y[i] = log10(x[i]); within 2 ulp of the library's log10 for normal positive
// x, the library's own value elsewhere.
void log10_array(float *y, const float *x, uint64_t n);
// y[i] = 1 / (exp(-x[i]) + 1)
void sigmoid_array(float *y, const float *x, uint64_t n);
// y[i] = (exp(x) - exp(-x)) / (exp(x) + exp(-x)), ±1 where an exponential overflows
void tanh_array(float *y, const float *x, uint64_t n);

// One GRU step's gates for `hidden` units: r = σ(i_r + h_r), z = σ(i_z + h_z),
// n = tanh(r · h_n + i_n), state = z · state + (1 − z) · n.
void gru_gates(float *state, uint64_t state_stride, const float *gi, const float *gh, uint64_t hidden);
// gru_gates on `rows` states in one call: row r's state at state + r ·
// ld_state (units state_stride apart), its gates at gi / gh + r · ld_gates;
// each row's values are those gru_gates gives it alone.
void gru_gates_rows(uint64_t rows, float *state, uint64_t ld_state, uint64_t state_stride, const float *gi,
                    const float *gh, uint64_t ld_gates, uint64_t hidden);

}  // namespace qorv::tensor

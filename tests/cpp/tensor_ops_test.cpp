#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "random_values.h"
#include "support/checked_matmul.h"
#include "tensor/error.h"
#include "tensor/network/deep_filter_net.h"
#include "tensor/ops/half_precision.h"
#include "tensor/ops/kernel.h"
#include "tensor/ops/matmul.h"
#include "tensor/ops/vector_math.h"
#include "vector_widths.h"

using namespace qorv::tensor;
using qorv::test::matmul;

namespace {

// Runs f and returns the text of its FatalError. Without one it returns a fixed text, so a refusal
// that did not happen shows up as a readable mismatch; other exception types pass through.
template <class F>
std::string fatal_message(F &&f) {
  try {
    f();
  } catch (const FatalError &e) {
    return e.what();
  }
  return "(no fatal error)";
}


// Builds a rank-2 view whose element (r, c) lies at data[r * rs + c * cs]. With 3 rows, 2 columns,
// rs = 1 and cs = 3, element (1, 1) is data[4]. The two leading extents are 1, so their strides do
// not affect which element is reached.
Tensor strided(const float *data, uint64_t len, uint64_t rows, uint64_t cols, uint64_t rs, uint64_t cs) {
  return Tensor(Storage{StorageKind::Borrowed}, data, len, 2, Dims{1, 1, rows, cols}, Dims{rows * rs, rows * rs, rs, cs});
}

}  // namespace

TEST(TensorOps, MatmulAgreesWithADirectSumForEveryLayout) {
  struct Shape {
    uint64_t m, n, k;
  };
  // One-row and one-column products (the network's usual case), small and
  // large general products (BLIS), odd sizes for the kernels' tails.
  const Shape shapes[] = {{1, 768, 256}, {768, 1, 256}, {1, 13, 7}, {5, 1, 3}, {64, 16, 192}, {64, 8, 64}, {128, 13, 9},
                          {3, 32, 481},  {97, 83, 71}, {7, 9, 0}};
  for (const Shape &s : shapes) {
    // The extra element keeps both buffers non-empty when k is 0, and makes their length differ
    // from the exact element count.
    const auto a = random_values(s.m * s.k + 1, 1), b = random_values(s.k * s.n + 1, 2);
    for (int layout = 0; layout < 8; ++layout) {
      // Bit 0: a transposed in memory; bit 1: b transposed; bit 2: output column-major.
      const bool at = layout & 1, bt = layout & 2, ct = layout & 4;
      // For m = 5 and k = 3, element (1, 2) is a[2 * 5 + 1] = a[11] when transposed and a[1 * 3 +
      // 2] = a[5] otherwise; the reference sum below uses the same two formulas.
      const Tensor ta = at ? strided(a.data(), a.size(), s.m, s.k, 1, s.m) : strided(a.data(), a.size(), s.m, s.k, s.k, 1);
      const Tensor tb = bt ? strided(b.data(), b.size(), s.k, s.n, 1, s.k) : strided(b.data(), b.size(), s.k, s.n, s.n, 1);
      // The 99s serve twice: the last one is a guard past the output, and the others show that
      // matmul overwrites old contents, even for k = 0, where each result must become 0.
      std::vector<float> c(s.m * s.n + 1, 99.0f);
      const TensorMut tc(Storage{StorageKind::Borrowed}, c.data(), c.size(), 2, Dims{1, 1, s.m, s.n},
                         ct ? Dims{s.m * s.n, s.m * s.n, 1, s.m} : Dims{s.m * s.n, s.m * s.n, s.n, 1});
      matmul(ta, tb, tc);
      for (uint64_t i = 0; i < s.m; ++i) {
        for (uint64_t j = 0; j < s.n; ++j) {
          double expected = 0.0;
          for (uint64_t p = 0; p < s.k; ++p) {
            expected += double(a[at ? p * s.m + i : i * s.k + p]) * double(b[bt ? j * s.k + p : p * s.n + j]);
          }
          const float got = c[ct ? j * s.m + i : i * s.n + j];
          // The tolerance grows with the square root of k because rounding errors add up over the
          // sum: 1e-4 for k = 0, 1.7e-3 for k = 256.
          ASSERT_NEAR(got, expected, 1e-4 * (1.0 + std::sqrt(double(s.k))))
              << s.m << "x" << s.k << "x" << s.n << " layout " << layout << " at " << i << "," << j;
        }
      }
      EXPECT_EQ(c.back(), 99.0f) << "nothing written past the output";
    }
  }
}

TEST(TensorOps, MatmulWithNegativeStrides) {
  // a = [[1, 2], [3, 4]] read bottom-up, b = [[5, 6], [7, 8]] read right-to-left.
  const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  float c[4] = {};
  // With a negative stride the pointer must name logical element (0, 0), not the lowest address: a
  // + 2 is the start of the last row, b + 1 the end of the first row.
  matmul_raw(2, 2, 2, a + 2, -2, 1, b + 1, 2, -1, c, 2, 1);
  // rows of a reversed: [[3, 4], [1, 2]]; columns of b reversed: [[6, 5], [8, 7]].
  EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{3 * 6 + 4 * 8, 3 * 5 + 4 * 7, 1 * 6 + 2 * 8,
                                                              1 * 5 + 2 * 7}));
  float d[4] = {};
  // Element (0, 0) = 1 * 5 + 2 * 7 = 19 goes to d[3] and element (1, 1) = 50 to d[0], so the
  // product appears back to front.
  matmul_raw(2, 2, 2, a, 2, 1, b, 2, 1, d + 3, -2, -1);  // output written in reverse
  EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{50, 43, 22, 19}));
}

TEST(TensorOps, MatmulRefusesRanksBelowTwoAndReachPastTheData) {
  float data[8] = {};
  const uint64_t one[] = {8};
  const Tensor vector = Tensor::borrowed(data, 8, one);
  const uint64_t two[] = {2, 4};
  const Tensor matrix = Tensor::borrowed(data, 8, two);
  const uint64_t out_extents[] = {2, 2};
  const TensorMut out = TensorMut::borrowed(data, 4, out_extents);
  EXPECT_NE(fatal_message([&] { matmul(vector, matrix, out); }).find("index out of bounds"), std::string::npos);
  // The extents fit a 2 × 4 by 4 × 2 product, so only the length is wrong: the last element is at
  // 3 * 2 + 1 = 7, which needs 8 floats, and 7 are given.
  const Tensor short_matrix(Storage{StorageKind::Borrowed}, data, 7, 2, Dims{1, 1, 4, 2}, Dims{8, 8, 2, 1});
  EXPECT_NE(fatal_message([&] { matmul(matrix, short_matrix, out); }).find("reaches past"), std::string::npos);
}

TEST(TensorOps, ReluArrayZeroesNaNAndWhatIsNotAboveZero) {
  float x[6] = {NAN, -1.0f, 2.0f, 100.0f, -100.0f, -0.0f};
  relu_array(x, 6);
  EXPECT_EQ(std::vector<float>(x, x + 6), (std::vector<float>{0, 0, 2, 100, 0, 0}));
  EXPECT_FALSE(std::signbit(x[5]));
}

// The vector logarithm over the whole float range: within 2 ulp of the
// library's log10 where it computes itself, the library's value (infinities,
// NaN, subnormals) where it defers.
TEST(TensorOps, Log10ArrayAgreesWithTheLibrary) {
  std::vector<float> x = {1.0f, 10.0f, 1e-10f, 0.70710677f, 0.7071068f, 1.4142135f, 3.4028235e38f, 1.1754944e-38f,
                          1e-40f, 0.0f, -0.0f, -1.0f, INFINITY, -INFINITY, NAN};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> exponent(-37.0f, 38.0f), mantissa(1.0f, 10.0f);
  for (int i = 0; i < 20000; ++i) x.push_back(mantissa(rng) * std::pow(10.0f, std::floor(exponent(rng))));
  for_each_vector_width([&] {
    std::vector<float> y(x.size());
    log10_array(y.data(), x.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const float expected = std::log10(x[i]);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(y[i])) << x[i];
      } else if (std::isinf(expected) || expected == 0.0f) {
        EXPECT_EQ(y[i], expected) << x[i];
      } else {
        ASSERT_LE(std::fabs(y[i] - expected), 2.0f * std::fabs(std::nextafter(expected, INFINITY) - expected))
            << "log10(" << x[i] << ") = " << y[i] << ", library " << expected;
      }
    }
  });
}

// The logistic, the hyperbolic tangent and a GRU step's gates against double
// precision, over lengths that leave partial vectors at either width and
// arguments out to where the exponentials overflow; a GRU state with a
// stride (the batched layout) takes the same values as a contiguous one, in
// the blocks of vectors the gates run in and in the partial rest.
TEST(TensorOps, ActivationsAndGruGatesAgreeWithDoublePrecision) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> wide_range(-120.0f, 120.0f), unit(-4.0f, 4.0f);
  for_each_vector_width([&] {
    for (const uint64_t n : {1, 7, 8, 9, 16, 37, 160}) {
      SCOPED_TRACE(n);
      std::vector<float> x(n), y(n);
      for (float &v : x) v = (rng() % 4 == 0) ? wide_range(rng) : unit(rng);
      sigmoid_array(y.data(), x.data(), n);
      for (uint64_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], 1.0 / (1.0 + std::exp(-double(x[i]))), 2e-7) << x[i];
      tanh_array(y.data(), x.data(), n);
      for (uint64_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], std::tanh(double(x[i])), 2e-7) << x[i];

      std::vector<float> gi(3 * n), gh(3 * n), state(n), strided(3 * n, -7.0f);
      for (float &v : gi) v = unit(rng);
      for (float &v : gh) v = unit(rng);
      for (uint64_t i = 0; i < n; ++i) state[i] = strided[3 * i] = unit(rng) / 4.0f;
      std::vector<double> expected(n);
      for (uint64_t i = 0; i < n; ++i) {
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        const double r = sig(double(gi[i]) + gh[i]), z = sig(double(gi[n + i]) + gh[n + i]);
        const double c = std::tanh(r * gh[2 * n + i] + gi[2 * n + i]);
        expected[i] = z * state[i] + (1.0 - z) * c;
      }
      gru_gates(state.data(), 1, gi.data(), gh.data(), n);
      gru_gates(strided.data(), 3, gi.data(), gh.data(), n);
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_NEAR(state[i], expected[i], 1e-6) << "unit " << i;
        ASSERT_EQ(strided[3 * i], state[i]) << "unit " << i;
        ASSERT_EQ(strided[3 * i + 1], -7.0f);
      }
    }
  });
}

// The values where the exponential saturates or is undefined, at every
// position of a vector and of a partial one: NaN stays NaN, the limits are
// exact.
TEST(TensorOps, ActivationsKeepNaNAndReachTheirLimits) {
  struct Case {
    float x, sigmoid, tanh;
  };
  const Case cases[] = {{NAN, NAN, NAN},           {-NAN, NAN, NAN},          {INFINITY, 1.0f, 1.0f},
                        {-INFINITY, 0.0f, -1.0f}, {200.0f, 1.0f, 1.0f},      {-200.0f, 0.0f, -1.0f},
                        {0.0f, 0.5f, 0.0f},       {-0.0f, 0.5f, 0.0f},       {1e-40f, 0.5f, 1e-40f}};
  for_each_vector_width([&] {
    const float quarter = 0.25f;
    float plain_sigmoid, plain_tanh;
    sigmoid_array(&plain_sigmoid, &quarter, 1);
    tanh_array(&plain_tanh, &quarter, 1);
    for (const uint64_t n : {5, 16, 21}) {
      for (const Case &c : cases) {
        for (uint64_t at = 0; at < n; ++at) {
          std::vector<float> x(n, 0.25f), s(n), t(n);
          x[at] = c.x;
          sigmoid_array(s.data(), x.data(), n);
          tanh_array(t.data(), x.data(), n);
          SCOPED_TRACE(testing::Message() << "x " << c.x << " at " << at << " of " << n);
          if (std::isnan(c.sigmoid)) {
            ASSERT_TRUE(std::isnan(s[at]) && std::isnan(t[at])) << s[at] << " " << t[at];
          } else {
            ASSERT_EQ(s[at], c.sigmoid);
            if (std::fabs(c.tanh) == 1.0f) {
              ASSERT_EQ(t[at], c.tanh);
            } else {
              ASSERT_NEAR(t[at], c.tanh, 2e-7f);
            }
          }
          // The other lanes are untouched by the special one.
          ASSERT_EQ(s[(at + 1) % n], plain_sigmoid);
          ASSERT_EQ(t[(at + 1) % n], plain_tanh);
        }
      }
    }
  });
}

// Several rows in one call: each row's state as gru_gates gives it alone,
// and nothing between the rows written.
TEST(TensorOps, GruGatesOverRowsMatchOneRowAtATime) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-4.0f, 4.0f);
  for_each_vector_width([&] {
    for (const uint64_t n : {1, 9, 37, 160}) {
      SCOPED_TRACE(n);
      const uint64_t rows = 5, ld_state = n + 3, ld_gates = 3 * n + 2;
      std::vector<float> gi(rows * ld_gates), gh(rows * ld_gates), state(rows * ld_state);
      for (float &v : gi) v = unit(rng);
      for (float &v : gh) v = unit(rng);
      for (float &v : state) v = unit(rng) / 4.0f;
      std::vector<float> expected = state;
      for (uint64_t r = 0; r < rows; ++r) {
        gru_gates(expected.data() + r * ld_state, 1, gi.data() + r * ld_gates, gh.data() + r * ld_gates, n);
      }
      gru_gates_rows(rows, state.data(), ld_state, 1, gi.data(), gh.data(), ld_gates, n);
      for (uint64_t i = 0; i < rows * ld_state; ++i) ASSERT_EQ(state[i], expected[i]) << "value " << i;

      std::vector<float> x(rows * ld_state);
      for (float &v : x) v = unit(rng);
      std::vector<float> relu_expected = x;
      for (uint64_t r = 0; r < rows; ++r) relu_array(relu_expected.data() + r * ld_state, n);
      relu_rows(rows, x.data(), ld_state, n);
      ASSERT_EQ(x, relu_expected);
    }
  });
}

TEST(HalfPrecision, ExactlyTheHalfValuesConvert) {
  struct Case {
    float value;
    bool exact;
    uint16_t half;
  };
  const Case cases[] = {
      {0.0f, true, 0x0000},           {-0.0f, true, 0x8000},
      {1.0f, true, 0x3c00},           {-2.5f, true, 0xc100},
      {65504.0f, true, 0x7bff},       {0x1p-14f, true, 0x0400},  // largest and smallest normal
      {0x1p-24f, true, 0x0001},       {-0x3p-24f, true, 0x8003},  // subnormals
      {1.0f + 0x1p-10f, true, 0x3c01}, {INFINITY, true, 0x7c00},
      {1.0f + 0x1p-11f, false, 0},    {65520.0f, false, 0},  // one bit too many; past the largest
      {0x1p-25f, false, 0},           {0x3p-25f, false, 0},  // below the smallest subnormal; between two
      {0.1f, false, 0},               {NAN, false, 0},
  };
  for (const Case &c : cases) {
    uint16_t half = 0xffff;
    ASSERT_EQ(to_half_exactly(c.value, &half), c.exact) << c.value;
    if (!c.exact) continue;
    EXPECT_EQ(half, c.half) << c.value;
    EXPECT_EQ(std::signbit(half_to_float(half)), std::signbit(c.value));
    EXPECT_EQ(half_to_float(half), c.value);
  }
  // Every finite half converts to a float that converts back to it.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7c00) == 0x7c00) continue;
    uint16_t back = 0;
    ASSERT_TRUE(to_half_exactly(half_to_float(static_cast<uint16_t>(h)), &back)) << h;
    ASSERT_EQ(back, h);
  }
}

TEST(HalfPrecision, ProductsFromHalfWeightsEqualTheSinglePrecisionOnes) {
  if (!half_weights()) GTEST_SKIP() << "no half-precision conversions on this processor or build";
  struct Shape {
    uint64_t k, m;
  };
  // The recurrent layers' [H, 3H] and the linear groups' shapes, and odd
  // sizes for the kernels' tails in both directions.
  const Shape shapes[] = {{192, 576}, {48, 48}, {208, 624}, {52, 52}, {1, 1}, {7, 5}, {9, 15}, {17, 33}, {8, 24}};
  for (const Shape &s : shapes) {
    std::mt19937 rng(static_cast<unsigned>(s.k * 1000 + s.m));
    std::vector<uint16_t> half(s.k * s.m);
    std::vector<float> single(half.size());
    for (size_t i = 0; i < half.size(); ++i) {
      // Random finite halves of every exponent, subnormals included.
      half[i] = static_cast<uint16_t>(rng() % 0x7c00 | (rng() & 1) << 15);
      single[i] = half_to_float(half[i]);
    }
    const auto x = random_values(s.k, 3), bias = random_values(s.m, 4);
    const Tensor a = Tensor::borrowed(single.data(), single.size(), std::array<uint64_t, 2>{s.k, s.m});
    for_each_vector_width([&] {
      for (const float *b : {bias.data(), static_cast<const float *>(nullptr)}) {
        std::vector<float> expected(s.m + 1, 99.0f), got(s.m + 1, 99.0f);
        vector_times_matrix(x.data(), s.k, a, b, expected.data());
        vector_times_half_matrix(x.data(), s.k, half.data(), s.m, b, got.data());
        for (uint64_t i = 0; i < s.m; ++i) {
          ASSERT_NEAR(got[i], expected[i], 1e-6f * (1.0f + std::fabs(expected[i])))
              << s.k << "x" << s.m << (b ? " with" : " without") << " bias, output " << i;
        }
        EXPECT_EQ(got[s.m], 99.0f) << "nothing written past the output";
      }
    });
  }
}

// Each row of a multi-row product is bit for bit the one-row product of that
// row, whatever the other rows hold: a stream in a group gets what it would
// get alone. Row counts cover the register blocks and their remainders,
// column counts the vector tiles and the columns past them, inner extents
// the blocks of eight and the rows past them.
TEST(RowProducts, EachRowIsItsOwnProductBitForBit) {
  struct Shape {
    uint64_t k, m;
  };
  const Shape shapes[] = {{256, 768}, {64, 96}, {19, 37}, {8, 16}, {13, 8}, {40, 7}, {5, 45}, {1, 1}};
  const uint64_t row_counts[] = {2, 3, 4, 5, 7, 9, 12, 13, 23};
  for (const Shape &s : shapes) {
    std::mt19937 rng(static_cast<unsigned>(s.k * 7919 + s.m));
    std::vector<uint16_t> half(s.k * s.m);
    std::vector<float> single(half.size());
    for (size_t i = 0; i < half.size(); ++i) {
      half[i] = static_cast<uint16_t>(rng() % 0x7c00 | (rng() & 1) << 15);
      single[i] = half_to_float(half[i]);
    }
    const Tensor a = Tensor::borrowed(single.data(), single.size(), std::array<uint64_t, 2>{s.k, s.m});
    const auto bias = random_values(s.m, 5);
    for (const uint64_t rows : row_counts) {
      // Rows padded past their extents: the strides are not the extents.
      const uint64_t ldx = s.k + 3, ldy = s.m + 5;
      auto x = random_values(rows * ldx, static_cast<unsigned>(rows));
      x[(rows - 1) * ldx] = std::numeric_limits<float>::infinity();  // the last row overflows
      if (rows > 2) x[ldx + s.k - 1] = std::numeric_limits<float>::quiet_NaN();
      for_each_vector_width([&] {
        for (const bool use_half : {false, true}) {
          if (use_half && !half_weights()) continue;
          const uint16_t *h = use_half ? half.data() : nullptr;
          for (const float *b : {bias.data(), static_cast<const float *>(nullptr)}) {
            std::vector<float> got(rows * ldy, 99.0f);
            rows_times_weights(rows, x.data(), ldx, s.k, a, h, b, got.data(), ldy);
            for (uint64_t r = 0; r < rows; ++r) {
              std::vector<float> alone(s.m);
              vector_times_weights(x.data() + r * ldx, s.k, a, h, b, alone.data());
              for (uint64_t i = 0; i < s.m; ++i) {
                // Bits, but any NaN for a NaN: which operand's payload an
                // instruction keeps is the compiler's choice.
                const float g = got[r * ldy + i];
                ASSERT_TRUE(std::isnan(alone[i]) ? std::isnan(g) : std::memcmp(&alone[i], &g, sizeof g) == 0)
                    << s.k << "x" << s.m << ", " << rows << " rows, row " << r << ", column " << i
                    << (use_half ? ", half" : ", single") << (b ? " with" : " without") << " bias: " << g
                    << " against " << alone[i];
              }
              for (uint64_t i = s.m; i < ldy; ++i) ASSERT_EQ(got[r * ldy + i], 99.0f) << "written past row " << r;
            }
          }
        }
      });
    }
  }
}

// A band map gives the dense product of its matrix, whether every output
// takes one input (the bands spread over their bins) or runs of several,
// with outputs that take none.
TEST(TensorOps, BandMapsGiveTheirMatrixProduct) {
  struct Case {
    const char *name;
    uint64_t inputs, outputs;
    std::vector<float> matrix;  // [inputs][outputs]
  };
  const std::vector<Case> cases = {
      {"one input each", 3, 5, {0.5f, 2.0f, 0, 0, 0, 0, 0, -1.5f, 0.25f, 0, 0, 0, 0, 0, 3.0f}},
      {"runs and an empty output", 4, 3, {0.5f, 0, 0, 1.5f, 0, 0, 0.0f, 0, 0, 2.0f, 0, -0.75f}},
      {"runs of two", 3, 2, {0.5f, 0, 1.0f, 0.25f, 0, 2.0f}},
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> matrix = c.matrix;
    const BandMap map(Tensor::borrowed(matrix.data(), matrix.size(), std::array<uint64_t, 2>{c.inputs, c.outputs}));
    std::vector<float> x(c.inputs), y(c.outputs, 99.0f);
    for (float &v : x) v = unit(rng);
    x[0] = -0.0f;  // a zero product keeps the sum's sign rule
    map.apply(x.data(), y.data());
    for (uint64_t o = 0; o < c.outputs; ++o) {
      float sum = 0.0f;
      bool any = false;
      for (uint64_t i = 0; i < c.inputs; ++i) {
        const float w = matrix[i * c.outputs + o];
        if (w != 0.0f || any) sum += x[i] * w;
        any = any || w != 0.0f;
      }
      EXPECT_EQ(y[o], sum) << "output " << o;
      EXPECT_FALSE(std::signbit(y[o]) && y[o] == 0.0f) << "output " << o;
    }
  }
}

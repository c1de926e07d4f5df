// Uniform values in [-1, 1) from a fixed seed, for test operands.
#pragma once

#include <random>
#include <vector>

inline std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float &x : v) x = d(rng);
  return v;
}

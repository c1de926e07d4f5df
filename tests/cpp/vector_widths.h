// Runs a check on the 8-lane kernels and, where the processor has AVX-512,
// once more on the 16-lane ones, restoring the library's choice afterwards.
#pragma once

#include <gtest/gtest.h>

#include "tensor/ops/kernel.h"

template <class Check>
void for_each_vector_width(Check &&check) {
  struct Restore {
    bool wide = qorv::tensor::wide_vectors();
    ~Restore() { qorv::tensor::set_wide_vectors(wide); }
  } restore;
  for (const bool wide : {false, true}) {
    if (wide && !restore.wide) continue;
    qorv::tensor::set_wide_vectors(wide);
    SCOPED_TRACE(wide ? "16-lane vectors" : "8-lane vectors");
    check();
  }
}

#pragma once

#include "tensor/error.h"

namespace qorv::tensor {

// Marks an arena busy for one allocation; a nested use is a programming
// error of the engine and abandons the computation.
class ArenaGuard {
 public:
  explicit ArenaGuard(bool &in_use) : in_use_(in_use) {
    if (in_use_) QORV_FATAL("arena already in use: nested allocation");
    in_use_ = true;
  }
  ~ArenaGuard() { in_use_ = false; }
  ArenaGuard(const ArenaGuard &) = delete;
  ArenaGuard &operator=(const ArenaGuard &) = delete;

 private:
  bool &in_use_;
};

inline uint64_t align_up_64(uint64_t value) { return (value + 63) & ~uint64_t{63}; }

}  // namespace qorv::tensor

// Fatal errors of the tensor engine.
//
// A violated shape, rank, index or arena limit abandons the network call or
// construction in progress: it is thrown as FatalError, which carries the
// Failure, unwinds through the engine (tensors on the way release their arena
// memory in their destructors) and is caught by the model runner, which
// reports the Failure as a value. It never reaches the C interface and never
// stops the process. On the way out each layer it leaves names itself in the
// failure (see in_layer), so the runner learns which layer failed. Such
// conditions depend on the model's settings only, never on audio, so the
// per-frame path does not throw for a model whose network was built.
#pragma once

#include <exception>
#include <utility>

#include "tensor/failure.h"

namespace qorv::tensor {

class FatalError final : public std::exception {
 public:
  explicit FatalError(const Failure &failure) : failure_(failure) {}
  const char *what() const noexcept override { return failure_.text; }
  const Failure &failure() const { return failure_; }
  LayerPath &layer() { return failure_.layer; }

 private:
  Failure failure_;
};

// Runs `step` as the work of the layer `name`: a fatal error leaving it gets
// `name` put in front of its layer path. Rethrowing the caught object copies
// and allocates nothing.
template <class Step>
decltype(auto) in_layer(const char *name, Step &&step) {
  try {
    return std::forward<Step>(step)();
  } catch (FatalError &error) {
    error.layer().enclose(name);
    throw;
  }
}

}  // namespace qorv::tensor

// Throws FatalError with a formatted message.
#define QORV_FATAL(...) throw ::qorv::tensor::FatalError(::qorv::Failure::of(__VA_ARGS__))

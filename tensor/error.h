// Fatal errors of the tensor engine.
//
// A violated shape, rank, index or arena limit abandons the network call or
// construction in progress: it is thrown as FatalError, unwinds through the
// engine (tensors on the way release their arena memory in their destructors)
// and is caught by the model runner, which reports it as a value. It never
// reaches the C interface and never stops the process. Such conditions depend
// on the model's settings only, never on audio, so the per-frame path does not
// throw for a model whose network was built.
#pragma once

#include <exception>

namespace qorv::tensor {

class FatalError final : public std::exception {
 public:
  // printf-style; the text is kept in the object, truncated to its capacity.
  explicit FatalError(const char *format, ...) __attribute__((format(printf, 2, 3)));
  const char *what() const noexcept override { return message_; }

 private:
  char message_[240];
};

}  // namespace qorv::tensor

// Throws FatalError with a formatted message.
#define QORV_FATAL(...) throw ::qorv::tensor::FatalError(__VA_ARGS__)

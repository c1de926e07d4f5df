/*
 * Formats into the exception's own array, so the text outlives the caller's arguments.
 */
#include "tensor/error.h"

#include <cstdarg>
#include <cstdio>

namespace qorv::tensor {

FatalError::FatalError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(message_, sizeof message_, format, args);
  va_end(args);
}

}  // namespace qorv::tensor

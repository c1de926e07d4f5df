/*
 * Builds failures in fixed buffers: messages are formatted once, and layer paths grow at the
 * front.
 */
#include "tensor/failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qorv {

void LayerPath::enclose(const char *outer) {
  const size_t outer_length = std::strlen(outer);
  if (outer_length == 0) return;
  const size_t inner_length = std::strlen(text_);
  const size_t separator = inner_length == 0 ? 0 : 1;
  // Equality is refused too, leaving a byte for the terminator: the longest path is 63 characters.
  if (outer_length + separator + inner_length >= kCapacity) return;
  // The ranges can overlap, hence memmove; the extra byte carries the terminator along.
  std::memmove(text_ + outer_length + separator, text_, inner_length + 1);
  std::memcpy(text_, outer, outer_length);
  if (separator) text_[outer_length] = '.';
}

void LayerPath::enclose(const char *list, unsigned long long index) {
  char name[kCapacity];
  std::snprintf(name, sizeof name, "%s[%llu]", list, index);
  enclose(name);
}

Failure Failure::of(const char *format, ...) {
  Failure failure;
  va_list args;
  va_start(args, format);
  std::vsnprintf(failure.text, sizeof failure.text, format, args);
  va_end(args);
  return failure;
}

}  // namespace qorv

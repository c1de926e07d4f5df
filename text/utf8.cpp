/*
 * Walks the bytes one sequence at a time: the lead byte fixes the length and the smallest code
 * point allowed, continuation bytes supply the rest, and the decoded value is range-checked.
 */
#include "text/utf8.h"

#include <cstdint>

namespace qorv::text {

bool is_valid_utf8(const char *bytes, std::size_t length) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    uint32_t cp;
    uint32_t min;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of input fails here, before its missing bytes are read.
    if (length - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // The bytes C0 80 decode to 0, below the two-byte minimum of 0x80, and are rejected as
    // overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace qorv::text

#pragma once

#include <cstddef>

namespace qorv::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const char *bytes, std::size_t length);

}  // namespace qorv::text

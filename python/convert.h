// Argument conversions shared by the module's classes: exact integer widths,
// strict bools, floats. Each fails with the interpreter's usual exception
// types and names the argument.
#pragma once

#include <cstdint>

#include "python/py.h"

namespace qorv::py {

bool to_unsigned(PyObject *value, const char *name, uint64_t max, uint64_t *out);
inline bool to_u16(PyObject *value, const char *name, uint16_t *out) {
  uint64_t v = 0;
  if (!to_unsigned(value, name, UINT16_MAX, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}
inline bool to_u32(PyObject *value, const char *name, uint32_t *out) {
  uint64_t v = 0;
  if (!to_unsigned(value, name, UINT32_MAX, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}
inline bool to_u64(PyObject *value, const char *name, uint64_t *out) {
  return to_unsigned(value, name, UINT64_MAX, out);
}
bool to_bool(PyObject *value, const char *name, bool *out);
bool to_f32(PyObject *value, const char *name, float *out);
// Raises the TypeError for an argument of the wrong type.
void wrong_type(const char *name, PyObject *value, const char *expected);

}  // namespace qorv::py

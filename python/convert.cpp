/*
 * Turns Python arguments into C++ values, each converter writing its output only on success and
 * otherwise returning false with an exception that names the argument.
 */
#include "python/convert.h"

namespace qorv::py {

void wrong_type(const char *name, PyObject *value, const char *expected) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of '%s'", name, Py_TYPE(value)->tp_name,
               expected);
}

bool to_unsigned(PyObject *value, const char *name, uint64_t max, uint64_t *out) {
  // PyNumber_Index takes ints and objects with __index__ but refuses floats, so 2.0 fails rather
  // than being truncated.
  PyObject *index = PyNumber_Index(value);
  if (index == nullptr) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer", name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // All ones is also what UINT64_MAX converts to, so only a pending exception marks failure;
  // negative values and those above 64 bits end here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
    return false;
  }
  // With the UINT16_MAX limit of to_u16, 65535 passes and 65536 is refused here, before the caller
  // narrows it.
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
    return false;
  }
  *out = v;
  return true;
}

bool to_bool(PyObject *value, const char *name, bool *out) {
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyBool'", name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  *out = value == Py_True;
  return true;
}

bool to_f32(PyObject *value, const char *name, float *out) {
  const double v = PyFloat_AsDouble(value);
  // -1.0 is a valid input too, hence the second check.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': must be real number, not %s", name, Py_TYPE(value)->tp_name);
    return false;
  }
  *out = static_cast<float>(v);
  return true;
}

}  // namespace qorv::py

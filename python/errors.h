// Exception classes of the module and the translation of client failures.
#pragma once

#include "client/error.h"
#include "python/py.h"

namespace qorv::py {

// Creates the thirteen exception classes and the internal-fault class.
// Returns false with a Python error set.
bool create_exception_types();
// The exception classes in the order the module lists them.
struct ExceptionEntry {
  const char *name;
  PyObject *type;  // borrowed; owned by the module state
};
const ExceptionEntry *exception_entries(std::size_t *count);

// Builds (does not raise) the exception for one client error: a new reference
// to an instance of its class, or null with the interpreter's error set if the
// instance itself could not be made. Attaches to the interpreter by itself,
// so worker threads may call it.
PyObject *to_py_err(const client::QorvError &error);

// Raises the exception of a client error, or the internal-fault exception of
// a broken core promise. Always returns null, for `return raise(...)`.
PyObject *raise_error(const client::QorvError &error);
PyObject *raise_fault(const client::InternalFault &fault);
template <class T>
PyObject *raise_failure(const client::Result<T> &result) {
  return result.is_error() ? raise_error(result.error()) : raise_fault(result.fault());
}

}  // namespace qorv::py

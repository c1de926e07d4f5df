// Exception classes of the module and the translation of client failures.
#pragma once

#include "client/error.h"
#include "python/module_state.h"

namespace qorv::py {

// Creates the thirteen exception classes of `module` and the internal-fault
// class into its state. Returns false with a Python error set.
bool create_exception_types(PyObject *module, ModuleState *state);
// The name of the exception class at `index` of the state's list, which is
// also the order in which the module lists them.
const char *exception_name(std::size_t index);

// Builds (does not raise) the exception for one client error: a new reference
// to an instance of its class, or null with the interpreter's error set if the
// instance itself could not be made. Attaches to the interpreter by itself,
// so worker threads may call it (the caller keeps the module alive).
PyObject *to_py_err(const ModuleState *state, const client::QorvError &error);

// Raises the exception of a client error, or the internal-fault exception of
// a broken core promise. Always returns null, for `return raise(...)`.
PyObject *raise_error(const ModuleState *state, const client::QorvError &error);
PyObject *raise_fault(const ModuleState *state, const client::InternalFault &fault);
template <class T>
PyObject *raise_failure(const ModuleState *state, const client::Result<T> &result) {
  return result.is_error() ? raise_error(state, result.error()) : raise_fault(state, result.fault());
}

}  // namespace qorv::py

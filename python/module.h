// Creation of a qorv_sdk module object in the multi-phase form: the entry
// point hands the interpreter a definition, and the interpreter creates the
// module with its state and runs exec_module on it.
#pragma once

#include "python/py.h"

namespace qorv::py {

// The definition of a build of the module named `name`, whose exec slots are
// `slots` (the first of them exec_module; a build may add its own after it).
// State, traversal and release are the module's.
PyModuleDef module_definition_named(const char *name, PyModuleDef_Slot *slots);

// Fills a new module: its functions, classes and exception classes, each
// added to __all__. Refuses subinterpreters with ImportError. Returns 0, or
// -1 with an error set.
int exec_module(PyObject *module);

// Sets module.name = value and appends name to __all__ (created on first use).
// Steals nothing; returns false with an error set.
bool add_to_module(PyObject *module, const char *name, PyObject *value);

}  // namespace qorv::py

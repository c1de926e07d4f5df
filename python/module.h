// Creation of the qorv_sdk module object.
#pragma once

#include "python/py.h"

namespace qorv::py {

// Builds the module once per process and hands out the same object on later
// calls; refuses subinterpreters. Returns a new reference, or null with an
// ImportError or the failing step's error set.
PyObject *module_for_interpreter(PyModuleDef *def);

// Sets module.name = value and appends name to __all__ (created on first use).
// Steals nothing; returns false with an error set.
bool add_to_module(PyObject *module, const char *name, PyObject *value);

}  // namespace qorv::py

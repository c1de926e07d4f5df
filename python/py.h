// Common include for the extension module: Python.h must come first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// A method table entry's function and flags for a function taking positional
// and keyword arguments; the double cast keeps -Wcast-function-type quiet.
#define QORV_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS | METH_KEYWORDS

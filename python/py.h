// Common include for the extension module: Python.h must come first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

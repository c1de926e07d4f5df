// NumPy's C array interface, loaded from its capsule on first use.
#pragma once

#include "python/module_state.h"

#define PY_ARRAY_UNIQUE_SYMBOL QORV_PyArray_API
#ifndef QORV_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace qorv::py {

// Loads the capsule once per process: NumPy's function table is the same for
// every module object. False with the internal fault of `state`'s module
// raised ("Failed to access NumPy array API capsule ...") when it cannot.
bool ensure_numpy(const ModuleState *state);

// Checks that `buffer` is a two-dimensional float32 array (TypeError naming
// the argument otherwise) and returns a new C-contiguous float32 array holding
// its elements in logical row-major order, whatever their strides. This array
// is the block's work buffer: processed in place, then returned to the caller.
PyObject *copy_block(const ModuleState *state, PyObject *buffer);

}  // namespace qorv::py

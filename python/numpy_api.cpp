/*
 * Connects the module to NumPy's C API at run time and copies input blocks with it. ensure_numpy
 * finds the function table once and stores it in QORV_PyArray_API, shared by later calls;
 * copy_block calls it first because the PyArray functions go through that table.
 */
#define QORV_NUMPY_API_OWNER
#include "python/numpy_api.h"

#include <string>

#include "client/error.h"
#include "python/errors.h"

namespace qorv::py {

namespace {
// The major version through numpy.lib.NumpyVersion picks the module that
// holds the capsule: numpy._core.multiarray from NumPy 2 on.
PyObject *multiarray_module() {
  PyObject *numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) return nullptr;
  PyObject *version = PyObject_GetAttrString(numpy, "__version__");
  PyObject *lib = PyImport_ImportModule("numpy.lib");
  PyObject *parsed = nullptr, *major = nullptr;
  long major_value = 0;
  if (version != nullptr && lib != nullptr) {
    PyObject *numpy_version = PyObject_GetAttrString(lib, "NumpyVersion");
    if (numpy_version != nullptr) parsed = PyObject_CallOneArg(numpy_version, version);
    Py_XDECREF(numpy_version);
  }
  if (parsed != nullptr) major = PyObject_GetAttrString(parsed, "major");
  // A failed conversion gives -1 with an exception set, which the check after the releases
  // catches.
  if (major != nullptr) major_value = PyLong_AsLong(major);
  Py_XDECREF(major);
  Py_XDECREF(parsed);
  Py_XDECREF(lib);
  Py_XDECREF(version);
  Py_DECREF(numpy);
  // One check for all the steps above: a failed step leaves its exception set and the steps that
  // need its result are skipped. Without it the last import would run with an exception pending.
  if (PyErr_Occurred()) return nullptr;
  // Version 1.26.4 has major 1 and takes numpy.core; 2.0.0 has major 2 and takes numpy._core.
  return PyImport_ImportModule(major_value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
}
}  // namespace

bool ensure_numpy(const ModuleState *state) {
  if (QORV_PyArray_API != nullptr) return true;
  PyObject *module = multiarray_module();
  PyObject *capsule = module ? PyObject_GetAttrString(module, "_ARRAY_API") : nullptr;
  void *api = capsule ? PyCapsule_GetPointer(capsule, nullptr) : nullptr;
  Py_XDECREF(capsule);
  Py_XDECREF(module);
  if (api == nullptr) {
    std::string detail = "unknown error";
    // Takes the exception out of the interpreter, so PyObject_Str runs with none set.
    if (PyObject *error = PyErr_GetRaisedException()) {
      // A Ctrl-C or an exit that lands while NumPy loads is the caller's, not
      // a fault of the library: it goes on up as it came.
      if (!PyErr_GivenExceptionMatches(error, PyExc_Exception)) {
        PyErr_SetRaisedException(error);
        return false;
      }
      if (PyObject *text = PyObject_Str(error)) {
        if (const char *utf8 = PyUnicode_AsUTF8(text)) detail = utf8;
        Py_DECREF(text);
      }
      Py_DECREF(error);
    }
    // Making the text may itself have failed; that error is dropped and `detail` keeps its
    // default.
    PyErr_Clear();
    raise_fault(state, client::InternalFault{"Failed to access NumPy array API capsule: " + detail});
    return false;
  }
  QORV_PyArray_API = static_cast<void **>(api);
  return true;
}

// Returns a new array that shares no memory with `buffer`, so later writes to either leave the
// other unchanged.
PyObject *copy_block(const ModuleState *state, PyObject *buffer) {
  if (!ensure_numpy(state)) return nullptr;
  // The array check must come first, since the casts after it are valid only for an ndarray.
  if (!PyArray_Check(buffer) || PyArray_NDIM(reinterpret_cast<PyArrayObject *>(buffer)) != 2 ||
      PyArray_TYPE(reinterpret_cast<PyArrayObject *>(buffer)) != NPY_FLOAT32) {
    return PyErr_Format(PyExc_TypeError,
                        "argument 'buffer': expected a two-dimensional numpy.ndarray of float32, got '%s'",
                        Py_TYPE(buffer)->tp_name);
  }
  auto *input = reinterpret_cast<PyArrayObject *>(buffer);
  npy_intp dims[2] = {PyArray_DIM(input, 0), PyArray_DIM(input, 1)};
  PyObject *block = PyArray_SimpleNew(2, dims, NPY_FLOAT32);
  if (block == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Failed to convert result to PyArray2");
    return nullptr;
  }
  // Copies by element and not by raw memory, so a transposed or sliced input with other strides
  // arrives in the right order.
  if (PyArray_CopyInto(reinterpret_cast<PyArrayObject *>(block), input) < 0) Py_CLEAR(block);
  return block;
}

}  // namespace qorv::py

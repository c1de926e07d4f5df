// qorv_sdk built with hooks that push chosen core result codes through the
// client layer and the module's error translation, so tests can reach every
// row of the error table without a core that fails on demand.
#include "client/download/download.h"
#include "client/error.h"
#include "python/errors.h"
#include "python/module.h"
#include "python/module_state.h"

namespace {

PyObject *raise_core_code(PyObject *module, PyObject *arg) {
  const unsigned long code = PyLong_AsUnsignedLong(arg);
  // The all-ones value is both the error return and a legal result, so only PyErr_Occurred tells a
  // failed conversion from a real number.
  if (code == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  // Where unsigned long has 64 bits, the cast below would turn 4294967296 into 0 and check a
  // different code from the one passed in.
  if (code > UINT32_MAX) return PyErr_Format(PyExc_OverflowError, "code does not fit 32 bits");
  const qorv::client::Status status = qorv::client::check(static_cast<uint32_t>(code));
  if (status.ok()) Py_RETURN_NONE;
  return qorv::py::raise_failure(qorv::py::state_of_module(module), status);
}

PyObject *raise_download_error(PyObject *module, PyObject *arg) {
  Py_ssize_t size = 0;
  const char *text = PyUnicode_AsUTF8AndSize(arg, &size);
  if (text == nullptr) return nullptr;
  // The string is built from pointer and size, so text with an embedded NUL character keeps its
  // full length.
  return qorv::py::raise_error(qorv::py::state_of_module(module),
                               qorv::client::QorvError::model_download(std::string(text, size)));
}

PyObject *set_trusted_certificates(PyObject *, PyObject *arg) {
  const char *path = PyUnicode_AsUTF8(arg);
  if (path == nullptr) return nullptr;
  qorv::client::download::set_trusted_certificates_for_testing(path);
  Py_RETURN_NONE;
}

PyObject *set_model_size_limit(PyObject *, PyObject *arg) {
  const unsigned long long bytes = PyLong_AsUnsignedLongLong(arg);
  if (bytes == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  qorv::client::download::set_model_size_limit_for_testing(bytes);
  Py_RETURN_NONE;
}

PyObject *set_transfer_limits(PyObject *, PyObject *args) {
  double deadline, grace;
  unsigned long long speed;
  // The format fills a double, an unsigned long long and a double in that order; the variables'
  // types must match it, since the call cannot check them.
  if (!PyArg_ParseTuple(args, "dKd", &deadline, &speed, &grace)) return nullptr;
  using Milliseconds = std::chrono::milliseconds;
  // Seconds become whole milliseconds with the fraction cut off: 0.25 gives 250, while 0.0005
  // gives 0.
  qorv::client::download::set_transfer_limits_for_testing(
      {Milliseconds(static_cast<int64_t>(deadline * 1000)), speed, Milliseconds(static_cast<int64_t>(grace * 1000))});
  Py_RETURN_NONE;
}

PyMethodDef kHooks[] = {
    {"set_transfer_limits", set_transfer_limits, METH_VARARGS,
     "set_transfer_limits(deadline_seconds, min_average_bytes_per_second, grace_seconds) (tests only)."},
    {"set_model_size_limit", set_model_size_limit, METH_O, "Lowers the model file size limit (tests only)."},
    {"set_trusted_certificates", set_trusted_certificates, METH_O,
     "Trusts the certificates in a file instead of the system's store (tests only)."},
    {"raise_core_code", raise_core_code, METH_O, "Raises what the module raises for a core result code."},
    {"raise_download_error", raise_download_error, METH_O, "Raises the error of a failed download."},
    {nullptr, nullptr, 0, nullptr},
};

// Returns 0, or -1 with an exception set, which is what an exec slot has to return.
int add_hooks(PyObject *module) { return PyModule_AddFunctions(module, kHooks); }

// Exec slots run in the order listed, so the module's regular setup comes first and the hooks are
// added to its result; if either fails, the import fails.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(qorv::py::exec_module)},
    {Py_mod_exec, reinterpret_cast<void *>(add_hooks)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

}  // namespace

PyModuleDef qorv::py::module_definition = qorv::py::module_definition_named("qorv_sdk_testing", g_slots);

// Hands back the definition rather than a finished module (multi-phase initialisation): the import
// machinery creates the module from it and then runs the exec slots. The name after PyInit_ must
// match the module name being imported.
PyMODINIT_FUNC PyInit_qorv_sdk_testing(void) { return PyModuleDef_Init(&qorv::py::module_definition); }

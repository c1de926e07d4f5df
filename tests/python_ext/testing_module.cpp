// qorv_sdk built with hooks that push chosen core result codes through the
// client layer and the module's error translation, so tests can reach every
// row of the error table without a core that fails on demand.
#include "client/download/download.h"
#include "client/error.h"
#include "python/errors.h"
#include "python/module.h"

namespace {

PyObject *raise_core_code(PyObject *, PyObject *arg) {
  const unsigned long code = PyLong_AsUnsignedLong(arg);
  if (code == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  if (code > UINT32_MAX) return PyErr_Format(PyExc_OverflowError, "code does not fit 32 bits");
  const qorv::client::Status status = qorv::client::check(static_cast<uint32_t>(code));
  if (status.ok()) Py_RETURN_NONE;
  return qorv::py::raise_failure(status);
}

PyObject *raise_download_error(PyObject *, PyObject *arg) {
  Py_ssize_t size = 0;
  const char *text = PyUnicode_AsUTF8AndSize(arg, &size);
  if (text == nullptr) return nullptr;
  return qorv::py::raise_error(qorv::client::QorvError::model_download(std::string(text, size)));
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
  if (!PyArg_ParseTuple(args, "dKd", &deadline, &speed, &grace)) return nullptr;
  using Milliseconds = std::chrono::milliseconds;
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

PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "qorv_sdk_testing", "", 0, nullptr, nullptr, nullptr, nullptr,
                            nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_qorv_sdk_testing(void) {
  PyObject *module = qorv::py::module_for_interpreter(&g_definition);
  if (module != nullptr && PyModule_AddFunctions(module, kHooks) < 0) Py_CLEAR(module);
  return module;
}

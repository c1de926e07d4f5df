/*
 * Builds the module object once and hands the same one to later callers. module_for_interpreter
 * turns away subinterpreters, then has fill_module add functions, classes and exceptions, and
 * stores the module in g_module only when all of that has worked. Public names pass through
 * add_to_module, which keeps __all__ in step with the attributes. The classes are also stored in
 * types(), where the rest of the binding looks them up, so they must exist before any object is
 * made.
 */
#include "python/module.h"

#include <utility>

#include "client/download/download.h"
#include "client/error.h"
#include "python/classes.h"
#include "python/errors.h"

namespace qorv::py {
namespace {

PyObject *get_sdk_version(PyObject *, PyObject *) {
  const std::string version = client::sdk_version();
  return PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()));
}

PyObject *get_compatible_model_version(PyObject *, PyObject *) {
  return PyLong_FromUnsignedLong(client::compatible_model_version());
}

// The model repository's base address: the one setting of the library. It is
// not part of the listed contents, so it is a private function.
PyObject *set_model_repository(PyObject *, PyObject *arg) {
  Py_ssize_t size = 0;
  // Something other than a str gives null without an error, so TypeError is set below. A str that
  // cannot be encoded gives null with its own error, which is kept.
  const char *text = PyUnicode_Check(arg) ? PyUnicode_AsUTF8AndSize(arg, &size) : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "the repository address must be a str");
    return nullptr;
  }
  const std::string address(text, static_cast<size_t>(size));
  // rfind at position 0 can match only at the start, so this is a prefix test. It also guards
  // back(): an empty text fails the first half and the second is not evaluated.
  if (address.rfind("https://", 0) != 0 || address.back() != '/') {
    PyErr_SetString(PyExc_ValueError, "the repository address must start with https:// and end with /");
    return nullptr;
  }
  client::download::set_repository(address);
  Py_RETURN_NONE;
}

// Added with PyModule_AddFunctions, which sets the attribute without passing through
// add_to_module, so the name stays out of __all__.
PyMethodDef kPrivateFunctions[] = {
    {"_set_model_repository", set_model_repository, METH_O,
     "_set_model_repository(base_address)\n--\n\nSets the model repository's base address (HTTPS, ending in /) "
     "used by Model.download."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kFunctions[] = {
    {"get_sdk_version", get_sdk_version, METH_NOARGS,
     "get_sdk_version()\n--\n\nReturns the version of the qorv library."},
    {"get_compatible_model_version", get_compatible_model_version, METH_NOARGS,
     "get_compatible_model_version()\n--\n\nReturns the model file format version this library reads."},
    {nullptr, nullptr, 0, nullptr},
};

// Only ever touched with the interpreter lock held, by the main interpreter.
PyObject *g_module = nullptr;

// The order of the steps is the order of __all__: 2 functions, 8 classes and 13 exceptions, 23
// names in all. On false the error is set and the caller drops the module.
bool fill_module(PyObject *module) {
  PyObject *module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  for (PyMethodDef *def = kFunctions; def->ml_name != nullptr; ++def) {
    // The function object takes its own references to module and module_name but only points at
    // def, so the table must be static.
    PyObject *function = PyCFunction_NewEx(def, module, module_name);
    const bool added = function != nullptr && add_to_module(module, def->ml_name, function);
    Py_XDECREF(function);
    if (!added) {
      Py_DECREF(module_name);
      return false;
    }
  }
  Py_DECREF(module_name);

  Types &t = types();
  // Each type is created only if the one before it exists. The first failure turns the rest of the
  // chain to null without calling further code, so its error survives and the single test of
  // vad_context covers all eight.
  t.model = create_model_type();
  t.processor_context = t.model ? create_processor_context_type() : nullptr;
  t.processor_config = t.processor_context ? create_processor_config_type() : nullptr;
  t.processor_parameter = t.processor_config ? create_parameter_type(false) : nullptr;
  t.processor = t.processor_parameter ? create_processor_type() : nullptr;
  t.processor_async = t.processor ? create_processor_async_type() : nullptr;
  t.vad_parameter = t.processor_async ? create_parameter_type(true) : nullptr;
  t.vad_context = t.vad_parameter ? create_vad_context_type() : nullptr;
  if (t.vad_context == nullptr) return false;
  const std::pair<const char *, PyTypeObject *> classes[] = {
      {"Model", t.model},         {"ProcessorContext", t.processor_context}, {"ProcessorConfig", t.processor_config},
      {"ProcessorParameter", t.processor_parameter}, {"Processor", t.processor},
      {"ProcessorAsync", t.processor_async},
      {"VadParameter", t.vad_parameter}, {"VadContext", t.vad_context},
  };
  for (const auto &[name, type] : classes) {
    if (!add_to_module(module, name, reinterpret_cast<PyObject *>(type))) return false;
  }

  // Must come before exception_entries is read, whose type pointers are null until then.
  if (!create_exception_types()) return false;
  if (PyModule_AddFunctions(module, kPrivateFunctions) < 0) return false;
  std::size_t count = 0;
  const ExceptionEntry *entries = exception_entries(&count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!add_to_module(module, entries[i].name, entries[i].type)) return false;
  }
  return true;
}

}  // namespace

// There is no check for duplicates: a name added twice would appear twice in __all__, so callers
// add each name once.
bool add_to_module(PyObject *module, const char *name, PyObject *value) {
  PyObject *all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing __all__ is expected on the first call; another error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    // PyModule_AddObjectRef takes a reference of its own, so the local one is still owned here and
    // must be released on success and failure alike.
    if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  PyObject *text = PyUnicode_FromString(name);
  const bool ok = text != nullptr && PyList_Append(all, text) == 0 && PyModule_AddObjectRef(module, name, value) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  return ok;
}

PyObject *module_for_interpreter(PyModuleDef *def) {
  // The module keeps process-wide state (its classes, later a worker pool),
  // which cannot be shared safely between interpreters.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError, "%s does not support subinterpreters; import it in the main interpreter only",
                 def->m_name);
    return nullptr;
  }
  // g_module keeps one reference for the life of the process; each caller receives another.
  if (g_module != nullptr) return Py_NewRef(g_module);
  PyObject *module = PyModule_Create(def);
  if (module == nullptr) return nullptr;
  if (!fill_module(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  // Set only after fill_module has succeeded, so a failed import leaves g_module null and the next
  // one builds a new module.
  g_module = Py_NewRef(module);
  return module;
}

}  // namespace qorv::py

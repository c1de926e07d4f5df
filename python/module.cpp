/*
 * Fills a new module object and manages the references its state holds. exec_module adds the
 * public functions, then the classes, then the exception classes, all through add_to_module, which
 * also records each name in __all__; private functions go in last and stay out of that list.
 * Classes are held twice, by the state and by the module's namespace. The collector hooks all walk
 * the state through for_each_reference, so traversal and clearing cover the same set.
 */
#include "python/module.h"

#include "client/download/download.h"
#include "client/error.h"
#include "python/classes.h"
#include "python/errors.h"
#include "python/module_state.h"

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
  // Null arises in two ways: a non-str leaves no exception set, while a str that cannot be encoded
  // has already set one. The check below adds a TypeError only in the first case.
  const char *text = PyUnicode_Check(arg) ? PyUnicode_AsUTF8AndSize(arg, &size) : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "the repository address must be a str");
    return nullptr;
  }
  const std::string address(text, static_cast<size_t>(size));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. An
  // empty address fails it, and back() is therefore never called on an empty string.
  if (address.rfind("https://", 0) != 0 || address.back() != '/') {
    PyErr_SetString(PyExc_ValueError, "the repository address must start with https:// and end with /");
    return nullptr;
  }
  client::download::set_repository(address);
  Py_RETURN_NONE;
}

// Installed with PyModule_AddFunctions, which sets the attributes but leaves __all__ alone.
PyMethodDef kPrivateFunctions[] = {
    {"_set_model_repository", set_model_repository, METH_O,
     "_set_model_repository(base_address)\n--\n\nSets the model repository's base address (HTTPS, ending in /) "
     "used by Model.download."},
    {nullptr, nullptr, 0, nullptr},
};

// Installed by add_functions. The order here is the order in __all__, and the function objects
// point into the table, so it must live as long as they do.
PyMethodDef kFunctions[] = {
    {"get_sdk_version", get_sdk_version, METH_NOARGS,
     "get_sdk_version()\n--\n\nReturns the version of the qorv library."},
    {"get_compatible_model_version", get_compatible_model_version, METH_NOARGS,
     "get_compatible_model_version()\n--\n\nReturns the model file format version this library reads."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kModuleDoc[] =
    "Real-time speech enhancement.\n"
    "\n"
    "Load a model with Model.from_file (or fetch one with Model.download), describe\n"
    "the audio with ProcessorConfig, and enhance float32 blocks of shape\n"
    "(channels, frames) with Processor.process, or from asyncio code with\n"
    "ProcessorAsync. A processor's ProcessorContext and VadContext set its\n"
    "parameters and report voice activity from any thread. A StreamGroup\n"
    "enhances one block of each of many streams of one configuration in one\n"
    "pass. Failures raise the exception classes listed in __all__.";

bool add_functions(PyObject *module) {
  PyObject *module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  for (PyMethodDef *def = kFunctions; def->ml_name != nullptr; ++def) {
    // The module becomes the function's `self`, and its name becomes the function's __module__.
    PyObject *function = PyCFunction_NewEx(def, module, module_name);
    const bool added = function != nullptr && add_to_module(module, def->ml_name, function);
    // add_to_module takes its own reference, so this one is dropped whether or not the call
    // worked.
    Py_XDECREF(function);
    if (!added) {
      Py_DECREF(module_name);
      return false;
    }
  }
  Py_DECREF(module_name);
  return true;
}

bool add_classes(PyObject *module, ModuleState *s) {
  // In the order the module lists them; each kept by the state and by the
  // module's namespace.
  const struct {
    const char *name;
    // Where in the state the new class goes; the state keeps the reference that `create` returns.
    PyTypeObject **slot;
    PyTypeObject *(*create)(PyObject *module);
  } classes[] = {
      {"Model", &s->model, create_model_type},
      {"ProcessorContext", &s->processor_context, create_processor_context_type},
      {"ProcessorConfig", &s->processor_config, create_processor_config_type},
      {"ProcessorParameter", &s->processor_parameter, create_processor_parameter_type},
      {"Processor", &s->processor, create_processor_type},
      {"ProcessorAsync", &s->processor_async, create_processor_async_type},
      {"VadParameter", &s->vad_parameter, create_vad_parameter_type},
      {"VadContext", &s->vad_context, create_vad_context_type},
      {"StreamGroup", &s->stream_group, create_stream_group_type},
  };
  // If one class fails, those already made stay in their slots and are released when the module is
  // cleared. A failed creation leaves null in its slot, which clearing skips.
  for (const auto &cls : classes) {
    *cls.slot = cls.create(module);
    if (*cls.slot == nullptr || !add_to_module(module, cls.name, reinterpret_cast<PyObject *>(*cls.slot))) {
      return false;
    }
  }
  return true;
}

// The classes must exist before the loop, which pairs the name and the class at the same index.
// The internal-fault class is kept in the state only: it gets no module attribute and no entry in
// __all__.
bool add_exception_classes(PyObject *module, ModuleState *s) {
  if (!create_exception_types(module, s)) return false;
  for (std::size_t i = 0; i < kErrorClassCount; ++i) {
    if (!add_to_module(module, exception_name(i), s->errors[i])) return false;
  }
  return true;
}

// Every reference the state holds, for traversal and clearing.
template <class Visit>
int for_each_reference(ModuleState *s, Visit visit) {
  // Holds the addresses of the slots, not the objects, so that a visitor can also set a slot to
  // null. A reference added to ModuleState must be listed here too, or the collector cannot see
  // cycles through it and clearing leaks it.
  PyObject **types[] = {
      reinterpret_cast<PyObject **>(&s->model),           reinterpret_cast<PyObject **>(&s->processor_context),
      reinterpret_cast<PyObject **>(&s->processor_config), reinterpret_cast<PyObject **>(&s->processor_parameter),
      reinterpret_cast<PyObject **>(&s->processor),       reinterpret_cast<PyObject **>(&s->processor_async),
      reinterpret_cast<PyObject **>(&s->vad_parameter),   reinterpret_cast<PyObject **>(&s->vad_context),
      reinterpret_cast<PyObject **>(&s->stream_group),
      &s->internal_fault,
  };
  for (PyObject **reference : types) {
    // A nonzero result ends the walk and is passed on, as the collector's traversal protocol
    // requires.
    if (const int result = visit(reference)) return result;
  }
  for (PyObject *&reference : s->errors) {
    if (const int result = visit(&reference)) return result;
  }
  return 0;
}

int traverse_module(PyObject *module, visitproc visit, void *arg) {
  return for_each_reference(state_of_module(module), [&](PyObject **reference) {
    // The macro skips null slots and returns from the lambda on a nonzero result, which
    // for_each_reference then hands back.
    Py_VISIT(*reference);
    return 0;
  });
}

// The visitor returns 0 each time, so the walk reaches every slot.
int clear_module(PyObject *module) {
  return for_each_reference(state_of_module(module), [](PyObject **reference) {
    Py_CLEAR(*reference);
    return 0;
  });
}

// May run after the collector has already cleared the module. Py_CLEAR left the slots null then,
// so nothing is released twice.
void free_module(void *module) { clear_module(static_cast<PyObject *>(module)); }

}  // namespace

// Names are appended without a search for duplicates, so each should be added once.
bool add_to_module(PyObject *module, const char *name, PyObject *value) {
  PyObject *all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing __all__ leads to a new list; other errors are left set for the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    // PyModule_AddObjectRef takes its own reference, so `all` is still owned here, just as when it
    // came from the attribute lookup, and one release at the end serves both cases.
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

PyModuleDef module_definition_named(const char *name, PyModuleDef_Slot *slots) {
  // The size asks the interpreter for a zeroed ModuleState per module object, so slots not yet
  // filled read as null. The method table is null because exec_module adds the functions. `name`
  // and `slots` are stored as pointers and must outlive the definition.
  return {PyModuleDef_HEAD_INIT, name, kModuleDoc, sizeof(ModuleState), nullptr,
          slots,                 traverse_module, clear_module, free_module};
}

int exec_module(PyObject *module) {
  // Legacy subinterpreters skip the interpreter's own check of the
  // definition's Py_mod_multiple_interpreters slot. The worker pool attaches
  // its threads to the main interpreter, so the module refuses them itself.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError, "%s does not support subinterpreters; import it in the main interpreter only",
                 PyModule_GetName(module));
    return -1;
  }
  ModuleState *state = state_of_module(module);
  // The order of these calls fixes the order of __all__, and the first failure stops the rest with
  // its exception set.
  if (!add_functions(module) || !add_classes(module, state) || !add_exception_classes(module, state)) return -1;
  return PyModule_AddFunctions(module, kPrivateFunctions);
}

}  // namespace qorv::py

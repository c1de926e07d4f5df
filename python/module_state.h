// What one module object owns: its classes. Every object reaches the state of
// the module that made its class through that class, so a second module
// object (an import after the first was dropped from sys.modules) has classes
// of its own and shares nothing with the first.
#pragma once

#include <cstddef>

#include "python/py.h"

namespace qorv::py {

inline constexpr std::size_t kErrorClassCount = 13;

struct ModuleState {
  PyTypeObject *model;
  PyTypeObject *processor_context;
  PyTypeObject *processor_config;
  PyTypeObject *processor_parameter;
  PyTypeObject *processor;
  PyTypeObject *processor_async;
  PyTypeObject *vad_parameter;
  PyTypeObject *vad_context;
  PyTypeObject *stream_group;
  PyObject *errors[kErrorClassCount];  // indexed by client::QorvError::Kind
  PyObject *internal_fault;
};

// The definition of the module being built: qorv_sdk's entry point defines
// it, and so does the test build of the module, which links the same code.
extern PyModuleDef module_definition;

inline ModuleState *state_of_module(PyObject *module) { return static_cast<ModuleState *>(PyModule_GetState(module)); }

// The module that defined `type` or its nearest base of ours (borrowed). The
// module's functions only ever pass their own classes (a method's `self` is
// checked by its descriptor), for which this never fails; it is null with
// TypeError for a class of someone else.
inline PyObject *module_of_type(PyTypeObject *type) { return PyType_GetModuleByDef(type, &module_definition); }

inline ModuleState *state_of_type(PyTypeObject *type) {
  PyObject *module = module_of_type(type);
  return module != nullptr ? state_of_module(module) : nullptr;
}

// The state of the module of an instance's class.
inline ModuleState *state_of(PyObject *self) { return state_of_type(Py_TYPE(self)); }

}  // namespace qorv::py

// VadContext: the voice-activity decision and its parameters.
#include "python/context_methods.h"

namespace qorv::py {

namespace {

using Context = client::VadContext;

// Failures are raised through the module state reached from self, not through a global type table.
PyObject *is_speech_detected(PyObject *self, PyObject *) {
  auto speech = context_wrapper<Context>(self).is_speech_detected();
  if (!speech.ok()) return raise_failure(state_of(self), speech);
  return PyBool_FromLong(speech.value());
}

// The pointer to member tells the shared template which type in the module state the parameter
// argument is checked against, and the string is that type's name.
PyObject *set_parameter(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_set_parameter<Context>(self, args, kwargs, &ModuleState::vad_parameter, "VadParameter");
}

// Takes the same path as deprecated_parameter; only the final flag differs, so a change to the
// lookup in the template reaches both.
PyObject *get_parameter(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_get_parameter<Context>(self, args, kwargs, &ModuleState::vad_parameter, "VadParameter", false);
}

PyObject *deprecated_parameter(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_get_parameter<Context>(self, args, kwargs, &ModuleState::vad_parameter, "VadParameter", true);
}

PyMethodDef methods[] = {
    {"is_speech_detected", is_speech_detected, METH_NOARGS,
     "is_speech_detected($self)\n--\n\nThe voice-activity decision of the latest processed hop."},
    {"set_parameter", QORV_KW(set_parameter),
     "set_parameter($self, parameter, value)\n--\n\nSets a VadParameter; effective from the next call."},
    {"get_parameter", QORV_KW(get_parameter), "get_parameter($self, parameter)\n--\n\nThe value of a VadParameter."},
    {"parameter", QORV_KW(deprecated_parameter),
     "parameter($self, parameter)\n--\n\nDeprecated: Use get_parameter instead"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Instances hold a reference to their heap type, and the traverse slot lets the cycle collector
// see it. The slots and spec are locals, while the methods table they point to has to outlive the
// type.
PyTypeObject *create_vad_context_type(PyObject *module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("Voice activity of a processor, usable from any thread.")},
      {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc<Context>)},
      {Py_tp_traverse, reinterpret_cast<void *>(visit_type)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.VadContext", sizeof(ContextObject<Context>), 0,
                      kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return new_type(module, &spec);
}

// The type comes from the given state, so vad_context must be filled in there before the first
// wrap. The context is moved onward, leaving the parameter spent.
PyObject *wrap_vad_context(const ModuleState *state, client::VadContext context) {
  return wrap_context(std::move(context), state->vad_context);
}

}  // namespace qorv::py

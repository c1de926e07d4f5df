// ProcessorContext: a processor's parameters, usable from any thread.
#include "python/context_methods.h"

namespace qorv::py {

namespace {

using Context = client::ProcessorContext;

// The context talks to the core directly and takes neither the borrow flag nor the asynchronous
// class's mutex, so it does not need the Python object that handed it out.
PyObject *context_reset(PyObject *self, PyObject *) {
  const client::Status status = context_wrapper<Context>(self).reset();
  if (!status.ok()) return raise_failure(state_of(self), status);
  Py_RETURN_NONE;
}

// The enumeration is given as a pointer to a ModuleState member, not as a class object, because
// the class belongs to a module object and has to be looked up in that module's state.
PyObject *context_set(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_set_parameter<Context>(self, args, kwargs, &ModuleState::processor_parameter, "ProcessorParameter");
}

PyObject *context_get(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_get_parameter<Context>(self, args, kwargs, &ModuleState::processor_parameter, "ProcessorParameter",
                                        false);
}

// Takes the same path as context_get and differs only in the final flag, which marks the
// deprecated method name.
PyObject *context_parameter(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_get_parameter<Context>(self, args, kwargs, &ModuleState::processor_parameter, "ProcessorParameter",
                                        true);
}

// The result is tested before value() is read, because a failed query carries no delay to convert.
PyObject *context_get_output_delay(PyObject *self, PyObject *) {
  auto delay = context_wrapper<Context>(self).output_delay();
  if (!delay.ok()) return raise_failure(state_of(self), delay);
  return PyLong_FromUnsignedLongLong(delay.value());
}

PyMethodDef processor_context_methods[] = {
    {"reset", context_reset, METH_NOARGS, "reset($self)\n--\n\nRequests a reset of the processing state."},
    {"set_parameter", QORV_KW(context_set),
     "set_parameter($self, parameter, value)\n--\n\nSets a ProcessorParameter; effective from the next call."},
    {"get_parameter", QORV_KW(context_get),
     "get_parameter($self, parameter)\n--\n\nThe current value of a ProcessorParameter."},
    {"parameter", QORV_KW(context_parameter),
     "parameter($self, parameter)\n--\n\nDeprecated: Use get_parameter instead"},
    {"get_output_delay", context_get_output_delay, METH_NOARGS,
     "get_output_delay($self)\n--\n\nThe delay of the output behind the input, in frames."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Instantiation from Python is disallowed because a context has meaning only when tied to a
// processor or stream; instances come from wrap_processor_context.
PyTypeObject *create_processor_context_type(PyObject *module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("Parameters of a processor, usable from any thread.")},
      {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc<Context>)},
      {Py_tp_traverse, reinterpret_cast<void *>(visit_type)},
      {Py_tp_methods, processor_context_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.ProcessorContext", sizeof(ContextObject<Context>), 0,
                      kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return new_type(module, &spec);
}

// Takes the context by value and moves it on, so the new Python object gets its own handle and the
// caller's is used up.
PyObject *wrap_processor_context(const ModuleState *state, client::ProcessorContext context) {
  return wrap_context(std::move(context), state->processor_context);
}

}  // namespace qorv::py

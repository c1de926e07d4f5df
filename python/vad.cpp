// VadContext: the voice-activity decision and its parameters.
#include "python/classes.h"
#include "python/convert.h"
#include "python/errors.h"

namespace qorv::py {

namespace {

// Owns its context through a raw pointer: wrap_vad_context allocates it and vad_context_dealloc
// deletes it, so the pointer must not be shared between two objects.
struct VadContextObject {
  PyObject_HEAD client::VadContext *context;
};

client::VadContext &context_of(PyObject *self) { return *reinterpret_cast<VadContextObject *>(self)->context; }

// The type is read first because tp_free releases the memory holding it. An instance of a heap
// type owns a reference to that type, so the reference is dropped last, once nothing needs tp_free
// any more.
void vad_context_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  delete reinterpret_cast<VadContextObject *>(self)->context;
  type->tp_free(self);
  Py_DECREF(type);
}

// On a wrong type *out stays unwritten and the callers return nullptr at once, which Python
// accepts only with an exception set, so wrong_type has to set one.
bool vad_parameter(PyObject *object, uint32_t *out) {
  if (!PyObject_TypeCheck(object, types().vad_parameter)) {
    wrong_type("parameter", object, "VadParameter");
    return false;
  }
  *out = reinterpret_cast<ParameterObject *>(object)->value;
  return true;
}

PyObject *is_speech_detected(PyObject *self, PyObject *) {
  auto speech = context_of(self).is_speech_detected();
  if (!speech.ok()) return raise_failure(speech);
  return PyBool_FromLong(speech.value());
}

PyObject *set_parameter(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"parameter", "value", nullptr};
  PyObject *parameter_object, *value_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_parameter", const_cast<char **>(keywords), &parameter_object,
                                   &value_object)) {
    return nullptr;
  }
  uint32_t parameter = 0;
  float value = 0.0f;
  // The operands run left to right, so with both arguments bad the parameter is the one reported,
  // and the context is not touched until both have converted.
  if (!vad_parameter(parameter_object, &parameter) || !to_f32(value_object, "value", &value)) return nullptr;
  const client::Status status = context_of(self).set_parameter(parameter, value);
  if (!status.ok()) return raise_failure(status);
  Py_RETURN_NONE;
}

// Shared body of get_parameter and deprecated_parameter. The part of format after the colon is the
// function name that argument errors quote, so each caller passes its own.
PyObject *get(PyObject *self, PyObject *args, PyObject *kwargs, const char *format) {
  static const char *keywords[] = {"parameter", nullptr};
  PyObject *parameter_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &parameter_object)) {
    return nullptr;
  }
  uint32_t parameter = 0;
  if (!vad_parameter(parameter_object, &parameter)) return nullptr;
  auto value = context_of(self).parameter(parameter);
  if (!value.ok()) return raise_failure(value);
  return PyFloat_FromDouble(value.value());
}

PyObject *get_parameter(PyObject *self, PyObject *args, PyObject *kwargs) {
  return get(self, args, kwargs, "O:get_parameter");
}

PyObject *deprecated_parameter(PyObject *self, PyObject *args, PyObject *kwargs) {
  // A warnings filter can turn the warning into an exception; the result is then -1 and the call
  // must end without reading the value.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, "parameter() is deprecated, use get_parameter() instead", 1) < 0) {
    return nullptr;
  }
  return get(self, args, kwargs, "O:parameter");
}

// Expands to two initialisers, the function and its flags. METH_KEYWORDS makes the interpreter
// pass three arguments, matching the real signature despite the cast.
#define QORV_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS | METH_KEYWORDS

// Must have static lifetime, since the type's method descriptors keep pointing into this table.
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

PyTypeObject *create_vad_context_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("Voice activity of a processor, usable from any thread.")},
      {Py_tp_dealloc, reinterpret_cast<void *>(vad_context_dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  // Disallowing instantiation keeps Python code from creating an object whose context was never
  // set.
  PyType_Spec spec = {"qorv.VadContext", sizeof(VadContextObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return new_type(&spec);
}

PyObject *wrap_vad_context(client::VadContext context) {
  auto *object = PyObject_New(VadContextObject, types().vad_context);
  if (object == nullptr) return nullptr;
  // PyObject_New does not initialise this field, so it is set before the object is handed out.
  object->context = new client::VadContext(std::move(context));
  return reinterpret_cast<PyObject *>(object);
}

}  // namespace qorv::py

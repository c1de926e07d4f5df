// The parameter methods both context classes share: an enumeration member
// and a float in, the client wrapper's get or set, its failures raised.
#pragma once

#include "python/classes.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/heap_type.h"

namespace qorv::py {

// Owns a heap-allocated wrapper through a plain pointer, because the interpreter allocates the
// object's memory without running C++ constructors or destructors.
template <class Wrapper>
struct ContextObject {
  PyObject_HEAD Wrapper *context;
};

// The cast is unchecked: self must be an instance whose type was built for this same Wrapper.
template <class Wrapper>
Wrapper &context_wrapper(PyObject *self) {
  return *reinterpret_cast<ContextObject<Wrapper> *>(self)->context;
}

template <class Wrapper>
void context_dealloc(PyObject *self) {
  dealloc_instance(self, [self] { delete reinterpret_cast<ContextObject<Wrapper> *>(self)->context; });
}

template <class Wrapper>
PyObject *wrap_context(Wrapper context, PyTypeObject *type) {
  PyObject *object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;  // the context is released with the argument
  reinterpret_cast<ContextObject<Wrapper> *>(object)->context = new Wrapper(std::move(context));
  return object;
}

// `parameter` must be a member of `enumeration` (short name for messages).
inline bool enumeration_member(PyObject *object, PyTypeObject *enumeration, const char *name, uint32_t *out) {
  // Subclass instances pass too. The cast that follows relies on this test, as it reads the value
  // straight from the object's memory.
  if (!PyObject_TypeCheck(object, enumeration)) {
    wrong_type("parameter", object, name);
    return false;
  }
  *out = reinterpret_cast<ParameterObject *>(object)->value;
  return true;
}

// `enumeration` is the state's member that holds the parameter class.
template <class Wrapper>
PyObject *context_set_parameter(PyObject *self, PyObject *args, PyObject *kwargs,
                                PyTypeObject *ModuleState::*enumeration, const char *name) {
  static const char *keywords[] = {"parameter", "value", nullptr};
  PyObject *parameter_object, *value_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_parameter", const_cast<char **>(keywords), &parameter_object,
                                   &value_object)) {
    return nullptr;
  }
  const ModuleState *state = state_of(self);
  uint32_t parameter = 0;
  float value = 0.0f;
  if (!enumeration_member(parameter_object, state->*enumeration, name, &parameter)) return nullptr;
  if (!to_f32(value_object, "value", &value)) return nullptr;
  const client::Status status = context_wrapper<Wrapper>(self).set_parameter(parameter, value);
  if (!status.ok()) return raise_failure(state, status);
  Py_RETURN_NONE;
}

// get_parameter, or with `deprecated` the old parameter() that warns first.
template <class Wrapper>
PyObject *context_get_parameter(PyObject *self, PyObject *args, PyObject *kwargs,
                                PyTypeObject *ModuleState::*enumeration, const char *name, bool deprecated) {
  static const char *keywords[] = {"parameter", nullptr};
  PyObject *parameter_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, deprecated ? "O:parameter" : "O:get_parameter",
                                   const_cast<char **>(keywords), &parameter_object)) {
    return nullptr;
  }
  if (deprecated &&
      PyErr_WarnEx(PyExc_DeprecationWarning, "parameter() is deprecated, use get_parameter() instead", 1) < 0) {
    return nullptr;
  }
  const ModuleState *state = state_of(self);
  uint32_t parameter = 0;
  if (!enumeration_member(parameter_object, state->*enumeration, name, &parameter)) return nullptr;
  auto value = context_wrapper<Wrapper>(self).parameter(parameter);
  if (!value.ok()) return raise_failure(state, value);
  return PyFloat_FromDouble(value.value());
}

}  // namespace qorv::py

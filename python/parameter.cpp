// ProcessorParameter and VadParameter: enumerations whose members are class
// attributes, made once with the class.
#include <span>

#include "python/classes.h"
#include "python/heap_type.h"

namespace qorv::py {

namespace {

struct Member {
  const char *name;
  uint32_t value;
};
constexpr Member kProcessorMembers[] = {{"Bypass", 0}, {"EnhancementLevel", 1}, {"VoiceGain", 2}};
constexpr Member kVadMembers[] = {{"SpeechHoldDuration", 0}, {"Sensitivity", 1}, {"MinimumSpeechDuration", 2}};

uint32_t value_of(PyObject *self) { return reinterpret_cast<ParameterObject *>(self)->value; }

void parameter_dealloc(PyObject *self) {
  dealloc_instance(self, [] {});
}

PyObject *parameter_repr(PyObject *self) {
  const bool vad = Py_TYPE(self) == state_of(self)->vad_parameter;
  for (const Member &m : vad ? std::span<const Member>(kVadMembers) : std::span<const Member>(kProcessorMembers)) {
    if (m.value == value_of(self)) {
      return PyUnicode_FromFormat("%s.%s", vad ? "VadParameter" : "ProcessorParameter", m.name);
    }
  }
  return PyUnicode_FromFormat("%s(%u)", vad ? "VadParameter" : "ProcessorParameter", value_of(self));
}

PyObject *parameter_int(PyObject *self) { return PyLong_FromUnsignedLong(value_of(self)); }

// Equal to a member of the same class, or to anything with an integer index,
// by value; everything else (the other enumeration has no index) is left to
// Python's default. No ordering.
PyObject *parameter_richcompare(PyObject *self, PyObject *other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long other_value;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    other_value = value_of(other);
  } else if (PyIndex_Check(other)) {
    PyObject *index = PyNumber_Index(other);
    if (index == nullptr) return nullptr;
    other_value = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (other_value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      other_value = -1;  // too large to be a member's value
    }
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = other_value == static_cast<long long>(value_of(self));
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// The members are assigned as class attributes before the class is frozen.
PyTypeObject *create_parameter_type(PyObject *module, bool vad) {
  PyType_Slot slots[] = {
      {Py_tp_repr, reinterpret_cast<void *>(parameter_repr)},
      {Py_tp_richcompare, reinterpret_cast<void *>(parameter_richcompare)},
      {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
      {Py_nb_int, reinterpret_cast<void *>(parameter_int)},
      {Py_tp_dealloc, reinterpret_cast<void *>(parameter_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void *>(visit_type)},
      {0, nullptr},
  };
  PyType_Spec spec = {vad ? "qorv.VadParameter" : "qorv.ProcessorParameter", sizeof(ParameterObject), 0,
                      kUnfrozenClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyTypeObject *type = new_type(module, &spec);
  if (type == nullptr) return nullptr;
  for (const Member &m : vad ? std::span<const Member>(kVadMembers) : std::span<const Member>(kProcessorMembers)) {
    PyObject *member = type->tp_alloc(type, 0);
    if (member == nullptr) {
      Py_DECREF(type);
      return nullptr;
    }
    reinterpret_cast<ParameterObject *>(member)->value = m.value;
    const int failed = PyObject_SetAttrString(reinterpret_cast<PyObject *>(type), m.name, member);
    Py_DECREF(member);
    if (failed) {
      Py_DECREF(type);
      return nullptr;
    }
  }
  return freeze(type);
}

}  // namespace

PyTypeObject *create_processor_parameter_type(PyObject *module) { return create_parameter_type(module, false); }

PyTypeObject *create_vad_parameter_type(PyObject *module) { return create_parameter_type(module, true); }

}  // namespace qorv::py

/*
 * Wraps the interpreter's calls for building heap types. A class with static methods passes
 * through new_type, add_static_methods and freeze in that order, because attributes can no longer
 * be set on an immutable type.
 */
#include "python/heap_type.h"

namespace qorv::py {

PyTypeObject *new_type(PyObject *module, PyType_Spec *spec, PyObject *base) {
  return reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, spec, base));
}

PyTypeObject *freeze(PyTypeObject *type) {
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  // The flag was written directly, so cached lookups on the type must be dropped by hand.
  PyType_Modified(type);
  return type;
}

bool add_static_methods(PyTypeObject *type, PyObject *module, PyMethodDef *methods) {
  for (PyMethodDef *def = methods; def->ml_name != nullptr; ++def) {
    PyObject *function = PyCFunction_NewEx(def, module, nullptr);
    PyObject *method = function != nullptr ? PyStaticMethod_New(function) : nullptr;
    // The static method holds its own reference to the function, so this one is released on
    // success and failure alike.
    Py_XDECREF(function);
    const bool added = method != nullptr && PyObject_SetAttrString(reinterpret_cast<PyObject *>(type), def->ml_name,
                                                                   method) == 0;
    Py_XDECREF(method);
    if (!added) return false;
  }
  return true;
}

int visit_type(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

}  // namespace qorv::py

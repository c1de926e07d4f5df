// The module's classes are heap types bound to the module that created them:
// an instance finds its module's state through its type. Instances own a
// reference to their type, which they show to the garbage collector, so that
// a module, its classes and objects stored in the classes can be collected
// together.
#pragma once

#include "python/py.h"

namespace qorv::py {

// Flags of every class of the module: immutable (class attributes cannot be
// assigned or deleted) and collected.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;

// The same for a class whose own set-up assigns class attributes before it
// calls freeze().
inline constexpr unsigned long kUnfrozenClassFlags = kClassFlags & ~Py_TPFLAGS_IMMUTABLETYPE;

// A class of `module` from its spec; a new reference, or null with an error set.
PyTypeObject *new_type(PyObject *module, PyType_Spec *spec, PyObject *base = nullptr);

// Makes a class immutable once its own set-up has assigned its attributes
// (the enumeration members, an exception's short name). Returns `type`.
PyTypeObject *freeze(PyTypeObject *type);

// Adds `methods` to an unfrozen class as static methods whose C functions
// receive `module` as `self`: the interpreter passes a static method no
// `self` at all, and these need their module's state. The entries must not
// carry METH_STATIC, which makes a function drop its `self`. False with an
// error set.
bool add_static_methods(PyTypeObject *type, PyObject *module, PyMethodDef *methods);

// tp_traverse of instances that hold no Python objects but their type.
int visit_type(PyObject *self, visitproc visit, void *arg);

// tp_dealloc body: stops tracking, runs `release` (the instance's own
// resources, which must not run Python code), frees the memory and drops the
// instance's reference to its type.
template <class Release>
void dealloc_instance(PyObject *self, Release release) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  release();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace qorv::py

// Processor: synchronous enhancement of audio blocks.
#include <span>

#include "python/borrow.h"
#include "python/classes.h"
#include "python/errors.h"
#include "python/heap_type.h"
#include "python/numpy_api.h"

namespace qorv::py {

namespace {

// Puts the core processor behind a Python class whose calls do their work before they return.
// Construction goes through new_processor, which checks the model and the optional configuration,
// and the Python object then owns the result until it is deallocated. process copies the caller's
// block, lets the core overwrite the copy and returns that same copy, so the input array keeps its
// contents. initialize and process first take the object's borrow flag, since both change the
// processor's state. Core failures arrive as statuses or results, and raise_failure turns them
// into Python exceptions.
struct ProcessorObject {
  PyObject_HEAD client::Processor *processor;
  bool borrowed;  // exclusive use by one call, against re-entrant use
};

ProcessorObject *processor_of(PyObject *self) { return reinterpret_cast<ProcessorObject *>(self); }

}  // namespace

// Shared with ProcessorAsync, so it stands outside the unnamed namespace. A null result means that
// a Python exception is set; callers return at once and add none of their own.
std::unique_ptr<client::Processor> new_processor(const ModuleState *state, PyObject *model_object,
                                                 PyObject *config_object) {
  const client::Model *model = model_argument(state, model_object);
  if (model == nullptr) return nullptr;
  const client::ProcessorConfig *config = config_argument(state, config_object, true);
  // Null has two meanings here: None was passed, or the argument was refused. Only the pending
  // exception tells them apart, and without this test a wrong type would be taken for a missing
  // configuration.
  if (config == nullptr && PyErr_Occurred()) return nullptr;
  auto created = client::Processor::create(*model, config);
  if (!created.ok()) {
    raise_failure(state, created);
    return nullptr;
  }
  return std::make_unique<client::Processor>(std::move(created).value());
}

namespace {

PyObject *processor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"model", "config", nullptr};
  PyObject *model_object, *config_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Processor", const_cast<char **>(keywords), &model_object,
                                   &config_object)) {
    return nullptr;
  }
  // The processor is built before the Python object, so a refused argument leaves no half-made
  // object behind. If tp_alloc then fails, the unique_ptr still frees the processor.
  std::unique_ptr<client::Processor> processor = new_processor(state_of_type(type), model_object, config_object);
  if (processor == nullptr) return nullptr;
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // From here on the Python object is the owner, and processor_dealloc deletes the processor.
  processor_of(self)->processor = processor.release();
  processor_of(self)->borrowed = false;
  return self;
}

void processor_dealloc(PyObject *self) {
  dealloc_instance(self, [self] { delete processor_of(self)->processor; });
}

PyObject *initialize(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"config", nullptr};
  PyObject *config_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:initialize", const_cast<char **>(keywords), &config_object)) {
    return nullptr;
  }
  const ModuleState *state = state_of(self);
  // None is refused here, unlike in the constructor, so a null pointer needs no second test.
  const client::ProcessorConfig *config = config_argument(state, config_object, false);
  if (config == nullptr) return nullptr;
  Borrow borrow(processor_of(self));
  if (!borrow.ok()) return nullptr;
  const client::Status status = processor_of(self)->processor->initialize(*config);
  if (!status.ok()) return raise_failure(state, status);
  Py_RETURN_NONE;
}

PyObject *process(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"buffer", nullptr};
  PyObject *buffer;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:process", const_cast<char **>(keywords), &buffer)) return nullptr;
  const ModuleState *state = state_of(self);
  Borrow borrow(processor_of(self));
  if (!borrow.ok()) return nullptr;
  PyObject *output = copy_block(state, buffer);
  if (output == nullptr) return nullptr;
  auto *out = reinterpret_cast<PyArrayObject *>(output);
  const npy_intp dims[2] = {PyArray_DIM(out, 0), PyArray_DIM(out, 1)};
  // Row-major order keeps the frames of a channel together. Shape (2, 480) gives a span of 960
  // floats, channel 0 at 0 to 479 and channel 1 at 480 to 959; the row count passed along lets the
  // core find that boundary.
  const std::span<float> samples(static_cast<float *>(PyArray_DATA(out)), static_cast<size_t>(dims[0] * dims[1]));
  const client::Status status =
      processor_of(self)->processor->process_sequential(samples, static_cast<uint64_t>(dims[0]));
  if (!status.ok()) {
    // On failure the work buffer is dropped before the exception is raised, so the caller never
    // receives a partly processed block.
    Py_DECREF(output);
    return raise_failure(state, status);
  }
  return output;
}

PyObject *get_processor_context(PyObject *self, PyObject *) {
  const ModuleState *state = state_of(self);
  auto context = processor_of(self)->processor->processor_context();
  if (!context.ok()) return raise_failure(state, context);
  return wrap_processor_context(state, std::move(context).value());
}

PyObject *get_vad_context(PyObject *self, PyObject *) {
  const ModuleState *state = state_of(self);
  auto context = processor_of(self)->processor->vad_context();
  if (!context.ok()) return raise_failure(state, context);
  return wrap_vad_context(state, std::move(context).value());
}

PyObject *get_failed_hops(PyObject *self, PyObject *) {
  auto count = processor_of(self)->processor->failed_hops();
  if (!count.ok()) return raise_failure(state_of(self), count);
  return PyLong_FromUnsignedLongLong(count.value());
}

PyMethodDef processor_methods[] = {
    {"initialize", QORV_KW(initialize),
     "initialize($self, config)\n--\n\nPrepares the processor for an audio configuration; clears its state."},
    {"process", QORV_KW(process),
     "process($self, buffer)\n--\n\nEnhances one block: a float32 array of shape (channels, frames). Returns a new "
     "array."},
    {"get_processor_context", get_processor_context, METH_NOARGS,
     "get_processor_context($self)\n--\n\nA new handle on the processor's parameters."},
    {"get_vad_context", get_vad_context, METH_NOARGS,
     "get_vad_context($self)\n--\n\nA new handle on the processor's voice activity; switches detection on."},
    {"get_failed_hops", get_failed_hops, METH_NOARGS,
     "get_failed_hops($self)\n--\n\nThe number of hops since initialisation on which the network failed; their audio "
     "passed through unenhanced."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The slots and the spec serve only while the type is being made, but the type keeps pointing at
// its method table, which is why that table has static storage.
PyTypeObject *create_processor_type(PyObject *module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("Processor(model, config=None)\n--\n\nEnhances audio blocks synchronously.")},
      {Py_tp_new, reinterpret_cast<void *>(processor_new)},
      {Py_tp_dealloc, reinterpret_cast<void *>(processor_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void *>(visit_type)},
      {Py_tp_methods, processor_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.Processor", sizeof(ProcessorObject), 0, kClassFlags, slots};
  return new_type(module, &spec);
}

}  // namespace qorv::py

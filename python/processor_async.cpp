// ProcessorAsync: initialisation and processing on worker threads, results
// through asyncio futures.
#include <memory>
#include <mutex>
#include <span>

#include "python/bridge.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/heap_type.h"
#include "python/numpy_api.h"

namespace qorv::py {

namespace {

// The processor and its lock, shared by the Python object and every pending
// operation; the core processor goes with the last of them. Rules: core work
// runs holding `mutex` and never the interpreter lock; nobody waits for the
// interpreter lock while holding `mutex`.
struct Cell {
  // Held for every use of the processor once the object exists, in the workers and in the getters
  // alike, and released again before a result is turned into a Python object.
  std::mutex mutex;
  std::unique_ptr<client::Processor> processor;
};

// The member is a pointer to a shared_ptr because tp_alloc supplies raw memory and runs no C++
// constructor. async_new creates the shared_ptr and async_dealloc deletes it.
struct AsyncObject {
  PyObject_HEAD std::shared_ptr<Cell> *cell;
};

// Returns this object's own share by reference. An operation that outlives the call must copy it,
// as initialize_async and process_async do; the getters use the reference, since the object stays
// alive while its method runs.
std::shared_ptr<Cell> &cell_of(PyObject *self) { return *reinterpret_cast<AsyncObject *>(self)->cell; }

// Sorts a status into the one member of Outcome that applies: a value on success, an error the
// core reports, or otherwise an internal fault. The other two stay empty, and `value` is dropped
// unused when the status is not ok.
Outcome outcome_of(const client::Status &status, Deliver value) {
  Outcome outcome;
  if (status.ok()) {
    outcome.value = std::move(value);
  } else if (status.is_error()) {
    outcome.error = std::make_unique<client::QorvError>(status.error());
  } else {
    outcome.fault = std::make_unique<client::InternalFault>(status.fault());
  }
  return outcome;
}

PyObject *async_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"model", "config", nullptr};
  PyObject *model_object, *config_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:ProcessorAsync", const_cast<char **>(keywords), &model_object,
                                   &config_object)) {
    return nullptr;
  }
  // As in the synchronous class, the processor exists before the Python object, so arguments are
  // checked on the calling thread and a bad one raises at once instead of through a future.
  std::unique_ptr<client::Processor> processor = new_processor(state_of_type(type), model_object, config_object);
  if (processor == nullptr) return nullptr;
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto cell = std::make_shared<Cell>();
  cell->processor = std::move(processor);
  reinterpret_cast<AsyncObject *>(self)->cell = new std::shared_ptr<Cell>(std::move(cell));
  return self;
}

void async_dealloc(PyObject *self) {
  // Pending operations keep the cell; only this object's share goes here.
  dealloc_instance(self, [self] { delete reinterpret_cast<AsyncObject *>(self)->cell; });
}

PyObject *initialize_async(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"config", nullptr};
  PyObject *config_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:initialize_async", const_cast<char **>(keywords),
                                   &config_object)) {
    return nullptr;
  }
  const client::ProcessorConfig *argument = config_argument(state_of(self), config_object, false);
  if (argument == nullptr) return nullptr;
  // Copied by value because `argument` points into a Python object whose fields can be set, or
  // which can be released, while the operation is still pending.
  const client::ProcessorConfig config = *argument;
  std::shared_ptr<Cell> cell = cell_of(self);
  // The closure's copy of `cell` keeps the processor alive even if the Python object goes away
  // before the worker runs.
  return spawn(module_of_type(Py_TYPE(self)), [cell, config]() {
    // The inner lambda limits the lock to the core call, so the mutex is free again before the
    // outcome is built. The mutex keeps two operations apart but does not settle which of them
    // runs first.
    client::Status status = [&] {
      std::lock_guard<std::mutex> lock(cell->mutex);
      return cell->processor->initialize(config);
    }();
    // Taking a reference needs the interpreter lock, which the worker body does not hold, so the
    // step is packed as a callable to be run at delivery.
    return outcome_of(status, [] { return Py_NewRef(Py_None); });
  });
}

PyObject *process_async(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"buffer", nullptr};
  PyObject *buffer;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:process_async", const_cast<char **>(keywords), &buffer)) {
    return nullptr;
  }
  // The copy made here is private to the operation: the worker processes it
  // in place without the interpreter lock, and it becomes the result.
  PyObject *module = module_of_type(Py_TYPE(self));
  PyObject *work_array = copy_block(state_of_module(module), buffer);
  if (work_array == nullptr) return nullptr;
  // Shape and data pointer are read now, under the interpreter lock, so that the worker handles
  // plain values only. For shape (2, 480), `count` is 960 and `rows` is 2.
  const npy_intp dims[2] = {PyArray_DIM(reinterpret_cast<PyArrayObject *>(work_array), 0),
                            PyArray_DIM(reinterpret_cast<PyArrayObject *>(work_array), 1)};
  float *data = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(work_array)));
  const size_t count = static_cast<size_t>(dims[0] * dims[1]);
  const uint64_t rows = static_cast<uint64_t>(dims[0]);
  std::shared_ptr<Cell> cell = cell_of(self);
  // The closure holds only a raw pointer to the array and its data, which keeps nothing alive; the
  // array is therefore also handed to spawn as a separate argument.
  return spawn(
      module,
      [cell, data, count, rows, work_array]() {
        client::Status status = [&] {
          std::lock_guard<std::mutex> lock(cell->mutex);
          return cell->processor->process_sequential(std::span<float>(data, count), rows);
        }();
        // The result takes a new reference of its own, distinct from the one that copy_block
        // returned.
        return outcome_of(status, [work_array] { return Py_NewRef(work_array); });
      },
      work_array);
}

PyObject *get_processor_context(PyObject *self, PyObject *) {
  // The lock is confined to the lambda, so the exception or the wrapper object below is made after
  // the mutex is released. Creating Python objects while holding it would risk breaking the rule
  // stated at Cell.
  std::shared_ptr<Cell> &cell = cell_of(self);
  auto context = [&] {
    // Waiting here with the interpreter lock held is allowed: holders of the
    // cell's lock never wait for the interpreter lock.
    std::lock_guard<std::mutex> lock(cell->mutex);
    return cell->processor->processor_context();
  }();
  if (!context.ok()) return raise_failure(state_of(self), context);
  return wrap_processor_context(state_of(self), std::move(context).value());
}

PyObject *get_vad_context(PyObject *self, PyObject *) {
  std::shared_ptr<Cell> &cell = cell_of(self);
  auto context = [&] {
    std::lock_guard<std::mutex> lock(cell->mutex);
    return cell->processor->vad_context();
  }();
  if (!context.ok()) return raise_failure(state_of(self), context);
  return wrap_vad_context(state_of(self), std::move(context).value());
}

// Waits for a core call already running on this processor, so the count is read between blocks and
// not in the middle of one.
PyObject *get_failed_hops(PyObject *self, PyObject *) {
  std::shared_ptr<Cell> &cell = cell_of(self);
  auto count = [&] {
    std::lock_guard<std::mutex> lock(cell->mutex);
    return cell->processor->failed_hops();
  }();
  if (!count.ok()) return raise_failure(state_of(self), count);
  return PyLong_FromUnsignedLongLong(count.value());
}

PyMethodDef methods[] = {
    {"initialize_async", QORV_KW(initialize_async),
     "initialize_async($self, config)\n--\n\nInitialises on a worker thread; returns an awaitable of None."},
    {"process_async", QORV_KW(process_async),
     "process_async($self, buffer)\n--\n\nEnhances one block on a worker thread; returns an awaitable of the new "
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

PyTypeObject *create_processor_async_type(PyObject *module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("ProcessorAsync(model, config=None)\n--\n\nEnhances audio blocks on worker "
                                     "threads, for asyncio programs.")},
      {Py_tp_new, reinterpret_cast<void *>(async_new)},
      {Py_tp_dealloc, reinterpret_cast<void *>(async_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void *>(visit_type)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.ProcessorAsync", sizeof(AsyncObject), 0, kClassFlags, slots};
  return new_type(module, &spec);
}

}  // namespace qorv::py

// Model: a loaded enhancement model.
#include <memory>
#include <string>

#include "client/download/download.h"
#include "python/bridge.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/heap_type.h"

namespace qorv::py {

namespace {

// Borrows the model that the object owns. The pointer must not be null, which from_file ensures by
// setting it before it hands the object out.
client::Model &model_of(PyObject *self) { return *reinterpret_cast<ModelObject *>(self)->model; }

// The object is the sole owner of its client::Model, so deleting it here ends every pointer that
// model_argument gave out for it.
void model_dealloc(PyObject *self) {
  dealloc_instance(self, [self] { delete reinterpret_cast<ModelObject *>(self)->model; });
}

// The static methods receive the module as `self` (add_static_methods).
PyObject *from_file(PyObject *module, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"path", nullptr};
  PyObject *path = nullptr;
  // The "O" format takes an object of any type and lends it without a new reference; the type
  // check below then words its own error.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_file", const_cast<char **>(keywords), &path)) return nullptr;
  if (!PyUnicode_Check(path)) {
    return PyErr_Format(PyExc_TypeError, "argument 'path': '%s' object cannot be converted to 'PyString'",
                        Py_TYPE(path)->tp_name);
  }
  Py_ssize_t size = 0;
  // The UTF-8 text belongs to the str object and is valid only while that lives. A str with lone
  // surrogates cannot be encoded and gives null with the error set.
  const char *text = PyUnicode_AsUTF8AndSize(path, &size);
  if (text == nullptr) return nullptr;
  // The length up to the first null character must equal the whole size. For the three characters
  // a, null, b the size is 3 but the length is 1, so the path is refused rather than cut short.
  if (static_cast<size_t>(size) != std::char_traits<char>::length(text)) {
    return PyErr_Format(PyExc_ValueError, "argument 'path': embedded null character");
  }
  const ModuleState *state = state_of_module(module);
  auto loaded = client::Model::from_file({text, static_cast<size_t>(size)});
  if (!loaded.ok()) return raise_failure(state, loaded);
  // Allocates through the type's slot because the class forbids instantiation from Python. The
  // memory comes zeroed, so the model pointer is null until the next step sets it.
  PyObject *object = state->model->tp_alloc(state->model, 0);
  if (object == nullptr) return nullptr;  // the loaded model is released with `loaded`
  // Moves the loaded model to the heap, and from here model_dealloc is responsible for it.
  reinterpret_cast<ModelObject *>(object)->model = new client::Model(std::move(loaded).value());
  return object;
}

PyObject *get_id(PyObject *self, PyObject *) {
  const std::string id = model_of(self).id();
  return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}

PyObject *get_optimal_sample_rate(PyObject *self, PyObject *) {
  auto rate = model_of(self).optimal_sample_rate();
  if (!rate.ok()) return raise_failure(state_of(self), rate);
  return PyLong_FromUnsignedLong(rate.value());
}

PyObject *get_optimal_num_frames(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"sample_rate", nullptr};
  PyObject *rate_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_optimal_num_frames", const_cast<char **>(keywords),
                                   &rate_object)) {
    return nullptr;
  }
  uint32_t rate = 0;
  // Returning null tells the interpreter that an exception is set, so this relies on to_u32
  // setting one whenever it returns false.
  if (!to_u32(rate_object, "sample_rate", &rate)) return nullptr;
  auto frames = model_of(self).optimal_num_frames(rate);
  if (!frames.ok()) return raise_failure(state_of(self), frames);
  return PyLong_FromUnsignedLongLong(frames.value());
}

// Copies a str argument into `out` as UTF-8. The copy no longer depends on the Python object,
// which lets download_async carry it to another thread. On false an exception is set and `out` is
// unchanged.
bool text_argument(PyObject *object, const char *name, std::string *out) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyString'", name,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char *text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return false;
  out->assign(text, static_cast<size_t>(size));
  return true;
}

// Shared by both download functions. `format` must ask for exactly two objects, and its part after
// the colon is the function name that argument errors show.
bool download_arguments(PyObject *args, PyObject *kwargs, const char *format, std::string *model_id,
                        std::string *directory) {
  static const char *keywords[] = {"model_id", "download_dir", nullptr};
  // Left unset because both arguments are required: parsing either fills the two pointers or
  // fails, and then they are not read. They are borrowed.
  PyObject *id_object, *dir_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &id_object, &dir_object)) {
    return false;
  }
  // Stops at the first bad argument, so the second conversion never runs with an exception already
  // set.
  return text_argument(id_object, "model_id", model_id) && text_argument(dir_object, "download_dir", directory);
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so a finished download still
// yields a path; the byte 0xFF, for example, turns into one replacement character. It creates a
// Python object, so the calling thread must be attached to the interpreter.
PyObject *path_text(const std::string &path) {
  return PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
}

PyObject *download(PyObject *module, PyObject *args, PyObject *kwargs) {
  std::string model_id, directory;
  if (!download_arguments(args, kwargs, "OO:download", &model_id, &directory)) return nullptr;
  const ModuleState *state = state_of_module(module);
  // Runs on this thread with the interpreter lock held, transfer included, so
  // signals are looked at between the transfer's steps: Ctrl-C stops it.
  auto result = client::download::download(model_id, directory, [] { return PyErr_CheckSignals() != 0; });
  // Must come before the result is looked at: a transfer stopped by a signal could otherwise be
  // reported as a download error, replacing the KeyboardInterrupt.
  if (PyErr_Occurred()) return nullptr;  // what the signal's handler raised
  if (auto *error = std::get_if<client::download::Error>(&result)) {
    return raise_error(state, client::QorvError::model_download(error->display()));
  }
  return path_text(std::get<std::string>(result));
}

// Arguments are checked and copied on the calling thread, so a wrong type raises at once and not
// through the awaitable. The job captures plain strings and touches no Python object.
PyObject *download_async(PyObject *module, PyObject *args, PyObject *kwargs) {
  std::string model_id, directory;
  if (!download_arguments(args, kwargs, "OO:download_async", &model_id, &directory)) return nullptr;
  return spawn(module, [model_id, directory]() {
    // Signal handlers run only in the main thread, so a worker cannot use the check that download
    // makes; it asks exiting() instead.
    auto result = client::download::download(model_id, directory, [] { return exiting(); });
    Outcome outcome;
    if (auto *error = std::get_if<client::download::Error>(&result)) {
      outcome.error = std::make_unique<client::QorvError>(client::QorvError::model_download(error->display()));
    } else {
      std::string path = std::get<std::string>(result);
      // The str is not made here but by a closure to be called later, with the interpreter
      // attached. It holds its own copy of the path because `result` ends with the job.
      outcome.value = [path] { return path_text(path); };
    }
    return outcome;
  });
}

// Kept apart from `methods` because add_static_methods has to bind these to the module. The
// function objects keep pointers to the entries, so the table needs static storage.
PyMethodDef static_methods[] = {
    {"download", QORV_KW(download),
     "download(model_id, download_dir)\n--\n\nFetches a model from the model repository into download_dir, "
     "verified by its SHA-256 digest, and returns the file's path."},
    {"download_async", QORV_KW(download_async),
     "download_async(model_id, download_dir)\n--\n\nLike download, on a worker thread; returns an awaitable of the "
     "path."},
    {"from_file", QORV_KW(from_file), "from_file(path)\n--\n\nLoads a model from a model file."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef methods[] = {
    {"get_id", get_id, METH_NOARGS, "get_id($self)\n--\n\nThe model's identifier."},
    {"get_optimal_sample_rate", get_optimal_sample_rate, METH_NOARGS,
     "get_optimal_sample_rate($self)\n--\n\nThe sample rate in Hz at which the model's network runs."},
    {"get_optimal_num_frames", QORV_KW(get_optimal_num_frames),
     "get_optimal_num_frames($self, sample_rate)\n--\n\nThe block length that holds exactly one model hop at "
     "sample_rate."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns a borrowed pointer, valid while `object` lives, or null for a wrong type. The check is
// against the class in this state, so a Model made by a second module object is refused too.
const client::Model *model_argument(const ModuleState *state, PyObject *object) {
  if (!PyObject_TypeCheck(object, state->model)) {
    wrong_type("model", object, "Model");
    return nullptr;
  }
  return reinterpret_cast<ModelObject *>(object)->model;
}

// Gives a new reference to the finished class, or null with an error set. The class starts
// unfrozen because its static methods are assigned as attributes. Instantiation is disallowed, so
// calling Model() raises TypeError and no object without a loaded model can come from there.
PyTypeObject *create_model_type(PyObject *module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("Audio enhancement model")},
      {Py_tp_dealloc, reinterpret_cast<void *>(model_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void *>(visit_type)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.Model", sizeof(ModelObject), 0, kUnfrozenClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      slots};
  PyTypeObject *type = new_type(module, &spec);
  // Clearing drops the half-built class and sets `type` to null, so both kinds of failure leave
  // through the same return.
  if (type != nullptr && !add_static_methods(type, module, static_methods)) Py_CLEAR(type);
  return type != nullptr ? freeze(type) : nullptr;
}

}  // namespace qorv::py

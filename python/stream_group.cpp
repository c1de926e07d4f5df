// StreamGroup: many streams of one model and configuration, one block of
// each enhanced in one pass.
#include <algorithm>
#include <memory>
#include <span>

#include "python/borrow.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/heap_type.h"
#include "python/numpy_api.h"

namespace qorv::py {

namespace {

// Runs many streams of one model through a single core object, each stream living in a numbered
// slot. The constructor fills every slot; after that add_stream and remove_stream change which
// slots are taken, while the number of slots stays fixed. process turns the optional mask into the
// object's own array, copies the blocks and has the core work on the copy, which becomes the
// result. Calls that change the group hold the borrow flag, and the mask array relies on it too,
// since one pass would otherwise overwrite another's. The methods that query a single slot share
// with_slot.
struct GroupObject {
  PyObject_HEAD client::StreamGroup *group;
  bool *present;  // one pass's mask, one entry per slot, kept from creation on
  bool borrowed;  // exclusive use by one call, against re-entrant use
};

GroupObject *group_of(PyObject *self) { return reinterpret_cast<GroupObject *>(self); }

PyObject *group_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"model", "config", "num_streams", nullptr};
  PyObject *model_object, *config_object, *count_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:StreamGroup", const_cast<char **>(keywords), &model_object,
                                   &config_object, &count_object)) {
    return nullptr;
  }
  // The arguments are checked in a fixed order, model, then config, then count, and the first bad
  // one decides the exception. None is not accepted as a configuration here.
  const ModuleState *state = state_of_type(type);
  const client::Model *model = model_argument(state, model_object);
  if (model == nullptr) return nullptr;
  const client::ProcessorConfig *config = config_argument(state, config_object, false);
  if (config == nullptr) return nullptr;
  uint32_t count = 0;
  if (!to_u32(count_object, "num_streams", &count)) return nullptr;
  auto created = client::StreamGroup::create(*model, *config, count);
  if (!created.ok()) return raise_failure(state, created);
  auto group = std::make_unique<client::StreamGroup>(std::move(created).value());
  // A group is created with free slots, so one stream is added for each of them. With num_streams
  // 4, add_stream runs four times; if one call fails, the unique_ptr destroys the group with the
  // streams already added.
  for (uint32_t slot = 0; slot < count; ++slot) {
    auto added = group->add_stream();
    if (!added.ok()) return raise_failure(state, added);
  }
  // Sized once for all passes, because the number of slots never changes. The entries start as
  // false, and present_argument rewrites them before each pass.
  auto present = std::make_unique<bool[]>(count);
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Both owners let go only after the allocation has succeeded; until then an early return frees
  // the group and the mask by itself.
  group_of(self)->group = group.release();
  group_of(self)->present = present.release();
  group_of(self)->borrowed = false;
  return self;
}

// The mask came from an array allocation and so needs delete[], while the group is a single
// object.
void group_dealloc(PyObject *self) {
  dealloc_instance(self, [self] {
    delete group_of(self)->group;
    delete[] group_of(self)->present;
  });
}

// The slot of an `index` argument.
bool slot_argument(PyObject *object, uint32_t *out) { return to_u32(object, "index", out); }

// Fills the object's mask from `present` (None: every block is there).
// False with TypeError or ValueError naming the argument.
bool present_argument(GroupObject *object, PyObject *present, uint32_t count) {
  if (present == Py_None) {
    std::fill(object->present, object->present + count, true);
    return true;
  }
  // A list or tuple comes back as itself and any other iterable as a new list, so a NumPy mask
  // becomes a list of NumPy scalars. Either way the result is a new reference, given up at the
  // end.
  PyObject *items = PySequence_Fast(present, "argument 'present': expected a sequence of bool or None");
  if (items == nullptr) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
  // The length must match exactly, with no padding or cutting. For 4 slots, a mask of 3 entries
  // raises "expected 4 entries, one per stream, got 3", and the false `ok` keeps the loop below
  // from running.
  bool ok = size == static_cast<Py_ssize_t>(count);
  if (!ok) {
    PyErr_Format(PyExc_ValueError, "argument 'present': expected %u entries, one per stream, got %zd",
                 static_cast<unsigned>(count), size);
  }
  // Stops at the first entry that is not a boolean. The mask may then be partly rewritten, but
  // process returns before using it, and the next successful call sets every entry again.
  for (Py_ssize_t i = 0; ok && i < size; ++i) {
    PyObject *item = PySequence_Fast_GET_ITEM(items, i);
    // NumPy's booleans count too: a mask is often an array.
    if (PyArray_IsScalar(item, Bool)) {
      // A NumPy boolean is not a Python bool, so it is read by its truth value here instead of
      // going through to_bool.
      object->present[i] = PyObject_IsTrue(item) == 1;
    } else {
      ok = to_bool(item, "present", &object->present[i]);
    }
  }
  Py_DECREF(items);
  return ok;
}

PyObject *process(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"blocks", "present", nullptr};
  PyObject *blocks, *present = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:process", const_cast<char **>(keywords), &blocks, &present)) {
    return nullptr;
  }
  const ModuleState *state = state_of(self);
  GroupObject *object = group_of(self);
  // Taken before the mask is touched, because the mask belongs to the object and has to stay
  // unchanged until the core has finished with it.
  Borrow borrow(object);
  if (!borrow.ok()) return nullptr;
  // Must come before any PyArray call or check, including the scalar test in present_argument:
  // they all go through NumPy's function table, which is empty until this has loaded it.
  if (!ensure_numpy(state)) return nullptr;
  // The order of the tests matters, since the number of dimensions and the element type can be
  // read only once the object is known to be an array. Strides and byte order are not tested,
  // because the copy below evens them out.
  if (!PyArray_Check(blocks) || PyArray_NDIM(reinterpret_cast<PyArrayObject *>(blocks)) != 3 ||
      PyArray_TYPE(reinterpret_cast<PyArrayObject *>(blocks)) != NPY_FLOAT32) {
    return PyErr_Format(PyExc_TypeError,
                        "argument 'blocks': expected a three-dimensional numpy.ndarray of float32, got '%s'",
                        Py_TYPE(blocks)->tp_name);
  }
  // Counts the slots, not the active streams, so the mask keeps one entry for a slot even after
  // its stream was removed.
  const uint32_t count = object->group->capacity();
  if (!present_argument(object, present, count)) return nullptr;
  auto *input = reinterpret_cast<PyArrayObject *>(blocks);
  npy_intp dims[3] = {PyArray_DIM(input, 0), PyArray_DIM(input, 1), PyArray_DIM(input, 2)};
  // The new array is contiguous and in row-major order but uninitialised; PyArray_CopyInto fills
  // it in logical order, whatever the strides of the input. The caller's array is only read.
  PyObject *output = PyArray_SimpleNew(3, dims, NPY_FLOAT32);
  if (output == nullptr) return nullptr;
  auto *out = reinterpret_cast<PyArrayObject *>(output);
  if (PyArray_CopyInto(out, input) < 0) {
    Py_DECREF(output);
    return nullptr;
  }
  // Stream, channel, frame is the order in memory. Shape (4, 2, 480) gives 3840 floats, and stream
  // 1 starts at 960. The core receives the 4 and the 2, from which the 480 frames follow as 3840 /
  // (4 * 2).
  const std::span<float> samples(static_cast<float *>(PyArray_DATA(out)),
                                 static_cast<size_t>(dims[0] * dims[1] * dims[2]));
  const client::Status status =
      object->group->process_sequential(samples, static_cast<uint64_t>(dims[0]), static_cast<uint64_t>(dims[1]),
                                        std::span<const bool>(object->present, count));
  if (!status.ok()) {
    // The array has no other owner yet, so it must be released here before the exception is
    // raised.
    Py_DECREF(output);
    return raise_failure(state, status);
  }
  return output;
}

// Changes which slots are taken, so it is refused while another call is using the group. On
// success the slot number tells the caller which row of later block arrays belongs to the new
// stream.
PyObject *add_stream(PyObject *self, PyObject *) {
  Borrow borrow(group_of(self));
  if (!borrow.ok()) return nullptr;
  auto slot = group_of(self)->group->add_stream();
  if (!slot.ok()) return raise_failure(state_of(self), slot);
  return PyLong_FromUnsignedLong(slot.value());
}

PyObject *remove_stream(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"index", nullptr};
  PyObject *index;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:remove_stream", const_cast<char **>(keywords), &index)) {
    return nullptr;
  }
  uint32_t slot = 0;
  // The index is converted before the group is borrowed, so a bad index is reported without
  // touching the group. Whether the slot holds a stream is for the core to decide, through the
  // status.
  if (!slot_argument(index, &slot)) return nullptr;
  Borrow borrow(group_of(self));
  if (!borrow.ok()) return nullptr;
  const client::Status status = group_of(self)->group->remove_stream(slot);
  if (!status.ok()) return raise_failure(state_of(self), status);
  Py_RETURN_NONE;
}

// The methods that take one slot and read the group: each parses the slot,
// then asks the wrapper.
template <class Ask>
PyObject *with_slot(PyObject *self, PyObject *args, PyObject *kwargs, const char *format, Ask ask) {
  // The text after the colon in `format` is the method name that Python puts into its argument
  // errors, which is why each caller passes its own format. The part before the colon must stay a
  // single O to match the one keyword.
  static const char *keywords[] = {"index", nullptr};
  PyObject *index;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &index)) return nullptr;
  uint32_t slot = 0;
  if (!slot_argument(index, &slot)) return nullptr;
  return ask(state_of(self), *group_of(self)->group, slot);
}

PyObject *is_active(PyObject *self, PyObject *args, PyObject *kwargs) {
  return with_slot(self, args, kwargs, "O:is_active",
                   [](const ModuleState *state, client::StreamGroup &group, uint32_t slot) -> PyObject * {
                     // Two answers are kept apart here: a free slot is a successful result with
                     // the value false, whereas a slot number the group does not have is a failure
                     // and raises.
                     auto active = group.is_active(slot);
                     if (!active.ok()) return raise_failure(state, active);
                     return PyBool_FromLong(active.value());
                   });
}

PyObject *get_processor_context(PyObject *self, PyObject *args, PyObject *kwargs) {
  return with_slot(self, args, kwargs, "O:get_processor_context",
                   [](const ModuleState *state, client::StreamGroup &group, uint32_t slot) -> PyObject * {
                     // The context is moved out of the result into the Python wrapper, so the
                     // wrapper ends up as the owner of the handle.
                     auto context = group.processor_context(slot);
                     if (!context.ok()) return raise_failure(state, context);
                     return wrap_processor_context(state, std::move(context).value());
                   });
}

PyObject *get_vad_context(PyObject *self, PyObject *args, PyObject *kwargs) {
  return with_slot(self, args, kwargs, "O:get_vad_context",
                   [](const ModuleState *state, client::StreamGroup &group, uint32_t slot) -> PyObject * {
                     auto context = group.vad_context(slot);
                     if (!context.ok()) return raise_failure(state, context);
                     return wrap_vad_context(state, std::move(context).value());
                   });
}

PyObject *get_failed_hops(PyObject *self, PyObject *args, PyObject *kwargs) {
  return with_slot(self, args, kwargs, "O:get_failed_hops",
                   [](const ModuleState *state, client::StreamGroup &group, uint32_t slot) -> PyObject * {
                     auto count = group.failed_hops(slot);
                     if (!count.ok()) return raise_failure(state, count);
                     return PyLong_FromUnsignedLongLong(count.value());
                   });
}

// Gives the number of slots, so removing a stream does not lower it: a group made with 4 still
// reports 4 with one slot free.
PyObject *get_num_streams(PyObject *self, void *) { return PyLong_FromUnsignedLong(group_of(self)->group->capacity()); }

PyObject *get_config(PyObject *self, void *) {
  // A copy: a ProcessorConfig can be changed, the group's configuration cannot.
  const ModuleState *state = state_of(self);
  // The type comes from the module's state, and the struct is assigned as a whole because tp_alloc
  // runs no constructor. Each read of the property makes a new object.
  PyObject *config = state->processor_config->tp_alloc(state->processor_config, 0);
  if (config != nullptr) reinterpret_cast<ConfigObject *>(config)->config = group_of(self)->group->config();
  return config;
}

// The null setters make both properties read-only, so assigning to them raises AttributeError.
PyGetSetDef group_getset[] = {
    {"num_streams", get_num_streams, nullptr, "The number of slots: the leading dimension of every block array.",
     nullptr},
    {"config", get_config, nullptr, "A copy of the audio configuration every stream of the group shares.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef group_methods[] = {
    {"process", QORV_KW(process),
     "process($self, blocks, present=None)\n--\n\nEnhances one block of every stream in one pass: blocks is a "
     "float32 array of shape (num_streams, channels, frames), row i for the stream in slot i. Returns a new array "
     "of that shape. The rows of free slots and those whose entry in present is False (a block missing at this "
     "tick: the stream waits for its next one) are skipped and come back as zeros."},
    {"add_stream", add_stream, METH_NOARGS,
     "add_stream($self)\n--\n\nStarts a new stream in the lowest free slot, as a new processor starts, and returns "
     "the slot. Raises ParameterOutOfRangeError when every slot is taken."},
    {"remove_stream", QORV_KW(remove_stream),
     "remove_stream($self, index)\n--\n\nEnds the stream in a slot, which becomes free; its contexts stay usable but "
     "no longer affect anything. Raises ParameterOutOfRangeError for a free slot."},
    {"is_active", QORV_KW(is_active),
     "is_active($self, index)\n--\n\nWhether a stream is in the slot. Raises ParameterOutOfRangeError beyond "
     "num_streams."},
    {"get_processor_context", QORV_KW(get_processor_context),
     "get_processor_context($self, index)\n--\n\nA new handle on the parameters of the stream in a slot."},
    {"get_vad_context", QORV_KW(get_vad_context),
     "get_vad_context($self, index)\n--\n\nA new handle on the voice activity of the stream in a slot; switches "
     "detection on for it."},
    {"get_failed_hops", QORV_KW(get_failed_hops),
     "get_failed_hops($self, index)\n--\n\nThe number of hops since the stream in a slot joined on which the network "
     "failed; their audio passed through unenhanced."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Nothing is added to the class after it is made, so it takes the final class flags at once and
// needs no freeze step, unlike ProcessorConfig. The method and property tables are static because
// the type goes on pointing at them.
PyTypeObject *create_stream_group_type(PyObject *module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("StreamGroup(model, config, num_streams)\n--\n\nnum_streams streams of one model "
                                     "and configuration, enhanced in one pass per block; every slot starts with a "
                                     "stream in it.")},
      {Py_tp_new, reinterpret_cast<void *>(group_new)},
      {Py_tp_dealloc, reinterpret_cast<void *>(group_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void *>(visit_type)},
      {Py_tp_methods, group_methods},
      {Py_tp_getset, group_getset},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.StreamGroup", sizeof(GroupObject), 0, kClassFlags, slots};
  return new_type(module, &spec);
}

}  // namespace qorv::py

// ProcessorConfig, Processor, ProcessorContext and the parameter enumerations.
#include <cstring>
#include <span>

#include "python/classes.h"
#include "python/context_methods.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/numpy_api.h"

namespace qorv::py {

Types &types() {
  static Types t;
  return t;
}

namespace {

template <class T>
void free_object(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- ProcessorConfig ----

client::ProcessorConfig &config_of(PyObject *self) { return reinterpret_cast<ConfigObject *>(self)->config; }

PyObject *new_config(const client::ProcessorConfig &config) {
  auto *object = PyObject_New(ConfigObject, types().processor_config);
  if (object != nullptr) object->config = config;
  return reinterpret_cast<PyObject *>(object);
}

bool parse_config(PyObject *rate, PyObject *channels, PyObject *frames, PyObject *variable,
                  client::ProcessorConfig *out) {
  return to_u32(rate, "sample_rate", &out->sample_rate) && to_u16(channels, "num_channels", &out->num_channels) &&
         to_u64(frames, "num_frames", &out->num_frames) &&
         (variable == nullptr || to_bool(variable, "allow_variable_frames", &out->allow_variable_frames));
}

PyObject *config_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"sample_rate", "num_channels", "num_frames", "allow_variable_frames", nullptr};
  PyObject *rate, *channels, *frames, *variable = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:ProcessorConfig", const_cast<char **>(keywords), &rate,
                                   &channels, &frames, &variable)) {
    return nullptr;
  }
  client::ProcessorConfig config;
  if (!parse_config(rate, channels, frames, variable, &config)) return nullptr;
  PyObject *self = type->tp_alloc(type, 0);
  if (self != nullptr) config_of(self) = config;
  return self;
}

PyObject *config_repr(PyObject *self) {
  const client::ProcessorConfig &c = config_of(self);
  return PyUnicode_FromFormat("Config(sample_rate=%lu, num_channels=%u, num_frames=%llu, allow_variable_frames=%s)",
                              static_cast<unsigned long>(c.sample_rate), static_cast<unsigned>(c.num_channels),
                              static_cast<unsigned long long>(c.num_frames),
                              c.allow_variable_frames ? "true" : "false");
}

int refuse_delete(PyObject *value) {
  if (value != nullptr) return 1;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

PyObject *get_rate(PyObject *self, void *) { return PyLong_FromUnsignedLong(config_of(self).sample_rate); }
PyObject *get_channels(PyObject *self, void *) { return PyLong_FromUnsignedLong(config_of(self).num_channels); }
PyObject *get_frames(PyObject *self, void *) { return PyLong_FromUnsignedLongLong(config_of(self).num_frames); }
PyObject *get_variable(PyObject *self, void *) { return PyBool_FromLong(config_of(self).allow_variable_frames); }
int set_rate(PyObject *self, PyObject *v, void *) {
  const int ok = refuse_delete(v);
  return ok < 0 ? -1 : (to_u32(v, "sample_rate", &config_of(self).sample_rate) ? 0 : -1);
}
int set_channels(PyObject *self, PyObject *v, void *) {
  const int ok = refuse_delete(v);
  return ok < 0 ? -1 : (to_u16(v, "num_channels", &config_of(self).num_channels) ? 0 : -1);
}
int set_frames(PyObject *self, PyObject *v, void *) {
  const int ok = refuse_delete(v);
  return ok < 0 ? -1 : (to_u64(v, "num_frames", &config_of(self).num_frames) ? 0 : -1);
}
int set_variable(PyObject *self, PyObject *v, void *) {
  const int ok = refuse_delete(v);
  return ok < 0 ? -1 : (to_bool(v, "allow_variable_frames", &config_of(self).allow_variable_frames) ? 0 : -1);
}

PyGetSetDef config_getset[] = {
    {"sample_rate", get_rate, set_rate, "Sample rate of the audio in Hz.", nullptr},
    {"num_channels", get_channels, set_channels, "Channels per block.", nullptr},
    {"num_frames", get_frames, set_frames, "Frames per channel per call (the maximum with variable frames).", nullptr},
    {"allow_variable_frames", get_variable, set_variable, "Whether calls may carry fewer frames.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const client::Model *model_argument(PyObject *object) {
  if (!PyObject_TypeCheck(object, types().model)) {
    wrong_type("model", object, "Model");
    return nullptr;
  }
  return reinterpret_cast<ModelObject *>(object)->model;
}

PyObject *optimal(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"model", "sample_rate", "num_channels", "num_frames", "allow_variable_frames",
                                   nullptr};
  PyObject *model_object, *rate = Py_None, *channels = nullptr, *frames = Py_None, *variable = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:optimal", const_cast<char **>(keywords), &model_object, &rate,
                                   &channels, &frames, &variable)) {
    return nullptr;
  }
  const client::Model *model = model_argument(model_object);
  if (model == nullptr) return nullptr;
  client::ProcessorConfig config;
  config.num_channels = 1;
  if (rate == Py_None) {
    auto optimal_rate = model->optimal_sample_rate();
    if (!optimal_rate.ok()) return raise_failure(optimal_rate);
    config.sample_rate = optimal_rate.value();
  } else if (!to_u32(rate, "sample_rate", &config.sample_rate)) {
    return nullptr;
  }
  if (channels != nullptr && !to_u16(channels, "num_channels", &config.num_channels)) return nullptr;
  if (frames == Py_None) {
    auto optimal_frames = model->optimal_num_frames(config.sample_rate);
    if (!optimal_frames.ok()) return raise_failure(optimal_frames);
    config.num_frames = optimal_frames.value();
  } else if (!to_u64(frames, "num_frames", &config.num_frames)) {
    return nullptr;
  }
  if (variable != nullptr && !to_bool(variable, "allow_variable_frames", &config.allow_variable_frames)) {
    return nullptr;
  }
  return new_config(config);
}

PyMethodDef config_methods[] = {
    {"optimal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(optimal)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "optimal(model, sample_rate=None, num_channels=1, num_frames=None, allow_variable_frames=False)\n--\n\n"
     "The configuration that suits a model: its own rate and one hop per call unless given."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Processor ----

struct ProcessorObject {
  PyObject_HEAD client::Processor *processor;
  bool borrowed;  // exclusive use by one call, against re-entrant use
};

ProcessorObject *processor_of(PyObject *self) { return reinterpret_cast<ProcessorObject *>(self); }

const client::ProcessorConfig *config_argument(PyObject *object, bool none_allowed) {
  if (none_allowed && object == Py_None) return nullptr;
  if (!PyObject_TypeCheck(object, types().processor_config)) {
    wrong_type("config", object, "ProcessorConfig");
    return nullptr;
  }
  return &config_of(object);
}

PyObject *processor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"model", "config", nullptr};
  PyObject *model_object, *config_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Processor", const_cast<char **>(keywords), &model_object,
                                   &config_object)) {
    return nullptr;
  }
  const client::Model *model = model_argument(model_object);
  if (model == nullptr) return nullptr;
  const client::ProcessorConfig *config = config_argument(config_object, true);
  if (config == nullptr && PyErr_Occurred()) return nullptr;
  auto created = client::Processor::create(*model, config);
  if (!created.ok()) return raise_failure(created);
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  processor_of(self)->processor = new client::Processor(std::move(created).value());
  processor_of(self)->borrowed = false;
  return self;
}

void processor_dealloc(PyObject *self) {
  delete processor_of(self)->processor;
  free_object<ProcessorObject>(self);
}

// Marks the object in use for one call; a nested call fails.
class Borrow {
 public:
  explicit Borrow(ProcessorObject *object) : object_(object), ok_(!object->borrowed) {
    if (ok_) {
      object_->borrowed = true;
    } else {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ~Borrow() {
    if (ok_) object_->borrowed = false;
  }
  bool ok() const { return ok_; }

 private:
  ProcessorObject *object_;
  bool ok_;
};

PyObject *initialize(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"config", nullptr};
  PyObject *config_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:initialize", const_cast<char **>(keywords), &config_object)) {
    return nullptr;
  }
  const client::ProcessorConfig *config = config_argument(config_object, false);
  if (config == nullptr) return nullptr;
  Borrow borrow(processor_of(self));
  if (!borrow.ok()) return nullptr;
  const client::Status status = processor_of(self)->processor->initialize(*config);
  if (!status.ok()) return raise_failure(status);
  Py_RETURN_NONE;
}

PyObject *process(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"buffer", nullptr};
  PyObject *buffer;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:process", const_cast<char **>(keywords), &buffer)) return nullptr;
  Borrow borrow(processor_of(self));
  if (!borrow.ok()) return nullptr;
  PyObject *output = copy_block(buffer);
  if (output == nullptr) return nullptr;
  auto *out = reinterpret_cast<PyArrayObject *>(output);
  const npy_intp dims[2] = {PyArray_DIM(out, 0), PyArray_DIM(out, 1)};
  const std::span<float> samples(static_cast<float *>(PyArray_DATA(out)), static_cast<size_t>(dims[0] * dims[1]));
  const client::Status status = processor_of(self)->processor->process_sequential(samples, static_cast<uint64_t>(dims[0]));
  if (!status.ok()) {
    Py_DECREF(output);
    return raise_failure(status);
  }
  return output;
}

PyObject *get_processor_context(PyObject *self, PyObject *) {
  auto context = processor_of(self)->processor->processor_context();
  if (!context.ok()) return raise_failure(context);
  return wrap_processor_context(std::move(context).value());
}

PyObject *get_vad_context(PyObject *self, PyObject *) {
  auto context = processor_of(self)->processor->vad_context();
  if (!context.ok()) return raise_failure(context);
  return wrap_vad_context(std::move(context).value());
}

PyObject *get_failed_hops(PyObject *self, PyObject *) {
  auto count = processor_of(self)->processor->failed_hops();
  if (!count.ok()) return raise_failure(count);
  return PyLong_FromUnsignedLongLong(count.value());
}

PyMethodDef processor_methods[] = {
    {"initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(initialize)),
     METH_VARARGS | METH_KEYWORDS,
     "initialize($self, config)\n--\n\nPrepares the processor for an audio configuration; clears its state."},
    {"process", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(process)), METH_VARARGS | METH_KEYWORDS,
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

// ---- ProcessorContext ----

using Context = client::ProcessorContext;

PyObject *context_reset(PyObject *self, PyObject *) {
  const client::Status status = context_wrapper<Context>(self).reset();
  if (!status.ok()) return raise_failure(status);
  Py_RETURN_NONE;
}

PyObject *context_set(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_set_parameter<Context>(self, args, kwargs, types().processor_parameter, "ProcessorParameter");
}

PyObject *context_get(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_get_parameter<Context>(self, args, kwargs, types().processor_parameter, "ProcessorParameter",
                                        false);
}

PyObject *context_parameter(PyObject *self, PyObject *args, PyObject *kwargs) {
  return context_get_parameter<Context>(self, args, kwargs, types().processor_parameter, "ProcessorParameter", true);
}

PyObject *context_get_output_delay(PyObject *self, PyObject *) {
  auto delay = context_wrapper<Context>(self).output_delay();
  if (!delay.ok()) return raise_failure(delay);
  return PyLong_FromUnsignedLongLong(delay.value());
}

#define QORV_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS | METH_KEYWORDS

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

// ---- Parameter enumerations ----

struct Member {
  const char *name;
  uint32_t value;
};
constexpr Member kProcessorMembers[] = {{"Bypass", 0}, {"EnhancementLevel", 1}, {"VoiceGain", 2}};
constexpr Member kVadMembers[] = {{"SpeechHoldDuration", 0}, {"Sensitivity", 1}, {"MinimumSpeechDuration", 2}};

uint32_t value_of(PyObject *self) { return reinterpret_cast<ParameterObject *>(self)->value; }

PyObject *parameter_repr(PyObject *self) {
  const bool vad = Py_TYPE(self) == types().vad_parameter;
  for (const Member &m : vad ? std::span<const Member>(kVadMembers) : std::span<const Member>(kProcessorMembers)) {
    if (m.value == value_of(self)) return PyUnicode_FromFormat("%s.%s", vad ? "VadParameter" : "ProcessorParameter", m.name);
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

}  // namespace

PyTypeObject *create_processor_config_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("ProcessorConfig(sample_rate, num_channels, num_frames, "
                                     "allow_variable_frames=False)\n--\n\nThe audio a processor receives.")},
      {Py_tp_new, reinterpret_cast<void *>(config_new)},
      {Py_tp_repr, reinterpret_cast<void *>(config_repr)},
      {Py_tp_getset, config_getset},
      {Py_tp_methods, config_methods},
      {Py_tp_dealloc, reinterpret_cast<void *>(free_object<ConfigObject>)},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.ProcessorConfig", sizeof(ConfigObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return new_type(&spec);
}

PyTypeObject *create_processor_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("Processor(model, config=None)\n--\n\nEnhances audio blocks synchronously.")},
      {Py_tp_new, reinterpret_cast<void *>(processor_new)},
      {Py_tp_dealloc, reinterpret_cast<void *>(processor_dealloc)},
      {Py_tp_methods, processor_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.Processor", sizeof(ProcessorObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return new_type(&spec);
}

PyTypeObject *create_processor_context_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("Parameters of a processor, usable from any thread.")},
      {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc<Context>)},
      {Py_tp_methods, processor_context_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"qorv.ProcessorContext", sizeof(ContextObject<Context>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return new_type(&spec);
}

PyObject *wrap_processor_context(client::ProcessorContext context) {
  return wrap_context(std::move(context), types().processor_context);
}

PyTypeObject *create_parameter_type(bool vad) {
  PyType_Slot slots[] = {
      {Py_tp_repr, reinterpret_cast<void *>(parameter_repr)},
      {Py_tp_richcompare, reinterpret_cast<void *>(parameter_richcompare)},
      {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
      {Py_nb_int, reinterpret_cast<void *>(parameter_int)},
      {0, nullptr},
  };
  PyType_Spec spec = {vad ? "qorv.VadParameter" : "qorv.ProcessorParameter", sizeof(ParameterObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyTypeObject *type = new_type(&spec);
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
  return type;
}

}  // namespace qorv::py

// ProcessorConfig: the audio a processor receives.
#include "python/classes.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/heap_type.h"

namespace qorv::py {

namespace {

// Holds an audio configuration as a plain C++ struct inside a Python object, with readable and
// writable fields. Values enter through the constructor, the setters or the static method optimal,
// and each passes through a range-checked or type-checked converter that names the argument,
// except where optimal takes a value from the model. Whether the fields suit each other or a model
// is not examined when they are set. Other classes reach the struct through config_argument, which
// lends a pointer into the Python object.
client::ProcessorConfig &config_of(PyObject *self) { return reinterpret_cast<ConfigObject *>(self)->config; }

// Converts from left to right and stops at the first failure, so one exception is set even if
// several arguments are bad. A null `variable` means the argument was omitted, and the field keeps
// the struct's own default.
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
  // Parsing fills a local struct first, so the Python object is allocated only once every argument
  // has been accepted.
  client::ProcessorConfig config;
  if (!parse_config(rate, channels, frames, variable, &config)) return nullptr;
  PyObject *self = type->tp_alloc(type, 0);
  if (self != nullptr) config_of(self) = config;
  return self;
}

void config_dealloc(PyObject *self) {
  dealloc_instance(self, [] {});
}

// The casts matter because the values pass through a variadic call, where each type must match its
// format code exactly. The text reads like Config(sample_rate=48000, num_channels=1,
// num_frames=480, allow_variable_frames=false).
PyObject *config_repr(PyObject *self) {
  const client::ProcessorConfig &c = config_of(self);
  return PyUnicode_FromFormat("Config(sample_rate=%lu, num_channels=%u, num_frames=%llu, allow_variable_frames=%s)",
                              static_cast<unsigned long>(c.sample_rate), static_cast<unsigned>(c.num_channels),
                              static_cast<unsigned long long>(c.num_frames),
                              c.allow_variable_frames ? "true" : "false");
}

// Python calls a setter with a null value for `del config.sample_rate`. This raises and returns -1
// in that case, and 1 when there is a value to convert.
int refuse_delete(PyObject *value) {
  if (value != nullptr) return 1;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

PyObject *get_rate(PyObject *self, void *) { return PyLong_FromUnsignedLong(config_of(self).sample_rate); }
PyObject *get_channels(PyObject *self, void *) { return PyLong_FromUnsignedLong(config_of(self).num_channels); }
PyObject *get_frames(PyObject *self, void *) { return PyLong_FromUnsignedLongLong(config_of(self).num_frames); }
PyObject *get_variable(PyObject *self, void *) { return PyBool_FromLong(config_of(self).allow_variable_frames); }
// Deletion is ruled out before the conversion, which therefore gets a real object. The converter's
// true or false becomes the 0 or -1 that Python expects of a setter.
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

// A static method: `module` is its module (add_static_methods).
PyObject *optimal(PyObject *module, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"model", "sample_rate", "num_channels", "num_frames", "allow_variable_frames",
                                   nullptr};
  // The defaults differ on purpose of the parsing: rate and frames start as None, so leaving them
  // out and passing None both ask the model. Channels and variable start as null, so an explicit
  // None goes to their converters like any other object.
  PyObject *model_object, *rate = Py_None, *channels = nullptr, *frames = Py_None, *variable = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:optimal", const_cast<char **>(keywords), &model_object, &rate,
                                   &channels, &frames, &variable)) {
    return nullptr;
  }
  const ModuleState *state = state_of_module(module);
  const client::Model *model = model_argument(state, model_object);
  if (model == nullptr) return nullptr;
  client::ProcessorConfig config;
  config.num_channels = 1;
  // The rate must be settled first because the frame count depends on it. With sample_rate=16000
  // and no num_frames, the model is asked for the frames that suit 16000; with both given, it is
  // asked for neither.
  if (rate == Py_None) {
    auto optimal_rate = model->optimal_sample_rate();
    if (!optimal_rate.ok()) return raise_failure(state, optimal_rate);
    config.sample_rate = optimal_rate.value();
  } else if (!to_u32(rate, "sample_rate", &config.sample_rate)) {
    return nullptr;
  }
  if (channels != nullptr && !to_u16(channels, "num_channels", &config.num_channels)) return nullptr;
  if (frames == Py_None) {
    auto optimal_frames = model->optimal_num_frames(config.sample_rate);
    if (!optimal_frames.ok()) return raise_failure(state, optimal_frames);
    config.num_frames = optimal_frames.value();
  } else if (!to_u64(frames, "num_frames", &config.num_frames)) {
    return nullptr;
  }
  if (variable != nullptr && !to_bool(variable, "allow_variable_frames", &config.allow_variable_frames)) {
    return nullptr;
  }
  // A static method receives the module and not the class, so the type to allocate comes from the
  // module's state.
  PyObject *object = state->processor_config->tp_alloc(state->processor_config, 0);
  if (object != nullptr) config_of(object) = config;
  return object;
}

PyMethodDef static_methods[] = {
    {"optimal", QORV_KW(optimal),
     "optimal(model, sample_rate=None, num_channels=1, num_frames=None, allow_variable_frames=False)\n--\n\n"
     "The configuration that suits a model: its own rate and one hop per call unless given."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Null stands for an accepted None when `none_allowed` is set, and for a refused object otherwise;
// a caller that allows None must check for a pending exception. The pointer is borrowed from
// `object`: it is valid only while that object lives, and later setter calls show through it.
const client::ProcessorConfig *config_argument(const ModuleState *state, PyObject *object, bool none_allowed) {
  if (none_allowed && object == Py_None) return nullptr;
  if (!PyObject_TypeCheck(object, state->processor_config)) {
    wrong_type("config", object, "ProcessorConfig");
    return nullptr;
  }
  return &config_of(object);
}

PyTypeObject *create_processor_config_type(PyObject *module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>("ProcessorConfig(sample_rate, num_channels, num_frames, "
                                     "allow_variable_frames=False)\n--\n\nThe audio a processor receives.")},
      {Py_tp_new, reinterpret_cast<void *>(config_new)},
      {Py_tp_repr, reinterpret_cast<void *>(config_repr)},
      {Py_tp_getset, config_getset},
      {Py_tp_dealloc, reinterpret_cast<void *>(config_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void *>(visit_type)},
      {0, nullptr},
  };
  // The class starts unfrozen because add_static_methods still has to attach optimal to it; freeze
  // comes last.
  PyType_Spec spec = {"qorv.ProcessorConfig", sizeof(ConfigObject), 0, kUnfrozenClassFlags, slots};
  PyTypeObject *type = new_type(module, &spec);
  // Py_CLEAR also sets `type` to null, so a failure here takes the null branch of the return
  // below.
  if (type != nullptr && !add_static_methods(type, module, static_methods)) Py_CLEAR(type);
  return type != nullptr ? freeze(type) : nullptr;
}

}  // namespace qorv::py

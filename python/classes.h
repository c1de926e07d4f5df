// The module's classes: the functions that create them for a module, and the
// instance layouts that more than one class reads.
#pragma once

#include <memory>

#include "client/handles.h"
#include "python/module_state.h"

namespace qorv::py {

// Each returns a new class of `module`, or null with an error set.
PyTypeObject *create_model_type(PyObject *module);
PyTypeObject *create_processor_config_type(PyObject *module);
PyTypeObject *create_processor_type(PyObject *module);
PyTypeObject *create_processor_async_type(PyObject *module);
PyTypeObject *create_processor_context_type(PyObject *module);
PyTypeObject *create_vad_context_type(PyObject *module);
PyTypeObject *create_stream_group_type(PyObject *module);
// The enumerations, with their members as class attributes.
PyTypeObject *create_processor_parameter_type(PyObject *module);
PyTypeObject *create_vad_parameter_type(PyObject *module);

struct ModelObject {
  PyObject_HEAD client::Model *model;
};
struct ConfigObject {
  PyObject_HEAD client::ProcessorConfig config;
};
struct ParameterObject {
  PyObject_HEAD uint32_t value;
};

// The model of a `model` argument, or null with TypeError when it is not a
// Model of this module.
const client::Model *model_argument(const ModuleState *state, PyObject *object);
// The configuration of a `config` argument: null with TypeError when it is not
// a ProcessorConfig of this module, or (without an error) when it is None and
// `none_allowed`.
const client::ProcessorConfig *config_argument(const ModuleState *state, PyObject *object, bool none_allowed);
// The processor a Processor or ProcessorAsync is made with from its `model`
// and `config` arguments, or null with the error set.
std::unique_ptr<client::Processor> new_processor(const ModuleState *state, PyObject *model_object,
                                                 PyObject *config_object);

// New context objects owning the given wrappers.
PyObject *wrap_processor_context(const ModuleState *state, client::ProcessorContext context);
PyObject *wrap_vad_context(const ModuleState *state, client::VadContext context);

}  // namespace qorv::py

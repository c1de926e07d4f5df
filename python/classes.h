// The module's classes. Each create function builds its heap type once.
#pragma once

#include <optional>

#include "client/handles.h"
#include "python/py.h"

namespace qorv::py {

struct Types {
  PyTypeObject *model = nullptr;
  PyTypeObject *processor_context = nullptr;
  PyTypeObject *processor_config = nullptr;
  PyTypeObject *processor_parameter = nullptr;
  PyTypeObject *processor = nullptr;
  PyTypeObject *processor_async = nullptr;
  PyTypeObject *vad_parameter = nullptr;
  PyTypeObject *vad_context = nullptr;
};
// The module exists once per process, so its types do too.
Types &types();

PyTypeObject *create_model_type();
PyTypeObject *create_processor_config_type();
PyTypeObject *create_processor_type();
PyTypeObject *create_processor_async_type();
PyTypeObject *create_processor_context_type();
PyTypeObject *create_vad_context_type();
// Both enumerations, with their members as class attributes.
PyTypeObject *create_parameter_type(bool vad);

struct ModelObject {
  PyObject_HEAD client::Model *model;
};
struct ConfigObject {
  PyObject_HEAD client::ProcessorConfig config;
};
struct ParameterObject {
  PyObject_HEAD uint32_t value;
};

// New context objects owning the given wrappers.
PyObject *wrap_processor_context(client::ProcessorContext context);
PyObject *wrap_vad_context(client::VadContext context);

}  // namespace qorv::py

// Entry point of the qorv_sdk extension module.
#include "python/module.h"
#include "python/module_state.h"

namespace {
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(qorv::py::exec_module)},
    // The worker pool and its hooks serve the main interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};
}  // namespace

PyModuleDef qorv::py::module_definition = qorv::py::module_definition_named("qorv_sdk", g_slots);

PyMODINIT_FUNC PyInit_qorv_sdk(void) { return PyModuleDef_Init(&qorv::py::module_definition); }

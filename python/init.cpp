// Entry point of the qorv_sdk extension module.
#include "python/module.h"

namespace {
// m_size 0 (not -1): a re-import calls the entry point again, which hands back
// the one module object instead of a copy of its dictionary.
PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "qorv_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qorv_sdk(void) { return qorv::py::module_for_interpreter(&g_definition); }

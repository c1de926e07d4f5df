/*
 * Builds the module's exception classes from one table and turns client-layer failures into
 * instances of them. The position of a row links everything: create_exception_types stores class i
 * in the state's slot i, and to_py_err picks the slot by the numeric value of the error's kind.
 * The argument tuple to_py_err builds has to match the initialiser create_class chose for that
 * row's shape. InternalFault stands apart from the table and is raised through raise_fault.
 */
#include "python/errors.h"

#include <array>
#include <cstddef>

#include "python/heap_type.h"

namespace qorv::py {
namespace {

using Kind = client::QorvError::Kind;

// Instance layout shared by all thirteen classes; each shape exposes only
// its own fields as read-only members.
struct ExceptionObject {
  // Has to stay first: the slots inherited from Exception treat the same pointer as a
  // PyBaseExceptionObject.
  PyBaseExceptionObject base;
  // Owned reference, null until an initialiser has run; Py_T_OBJECT_EX turns null into an
  // AttributeError on reading.
  PyObject *message;
  // Owned reference, set by init_download only and null for the other shapes.
  PyObject *details;
  // Zero unless init_unknown stored a code.
  uint32_t error_code;
};

// Selects the initialiser and the member table together in create_class, so the fields a class
// exposes are the ones its initialiser fills.
enum class Shape { Message, Download, Unknown };

struct ExceptionClass {
  const char *name;
  // "builtins." records no module of ours: the classes are reported under
  // builtins, like the interpreter's own exceptions.
  const char *qualified_name;
  const char *doc;  // carries the text signature
  Shape shape;
};

// Indexed by client::QorvError::Kind; the order is also the module's order.
constexpr std::array<ExceptionClass, kErrorClassCount> kClasses = {{
    {"ParameterOutOfRangeError", "builtins.ParameterOutOfRangeError", "ParameterOutOfRangeError(message)\n--\n\nA parameter value is outside its range.",
     Shape::Message},
    {"ModelNotInitializedError", "builtins.ModelNotInitializedError",
     "ModelNotInitializedError(message)\n--\n\nThe processor has not been initialized.", Shape::Message},
    {"AudioConfigUnsupportedError", "builtins.AudioConfigUnsupportedError",
     "AudioConfigUnsupportedError(message)\n--\n\nThe audio configuration is not supported by the model.",
     Shape::Message},
    {"AudioConfigMismatchError", "builtins.AudioConfigMismatchError",
     "AudioConfigMismatchError(message)\n--\n\nThe audio block does not match the initialized configuration.",
     Shape::Message},
    {"InternalError", "builtins.InternalError", "InternalError(message)\n--\n\nAn unexpected internal failure.", Shape::Message},
    {"ParameterFixedError", "builtins.ParameterFixedError", "ParameterFixedError(message)\n--\n\nThe parameter is read-only for this model.",
     Shape::Message},
    {"ModelInvalidError", "builtins.ModelInvalidError", "ModelInvalidError(message)\n--\n\nThe model data is invalid or corrupted.",
     Shape::Message},
    {"ModelVersionUnsupportedError", "builtins.ModelVersionUnsupportedError",
     "ModelVersionUnsupportedError(message)\n--\n\nThe model file version is not supported.", Shape::Message},
    {"ModelFilePathInvalidError", "builtins.ModelFilePathInvalidError", "ModelFilePathInvalidError(message)\n--\n\nThe model file path is invalid.",
     Shape::Message},
    {"FileSystemError", "builtins.FileSystemError", "FileSystemError(message)\n--\n\nThe model file could not be opened or mapped.",
     Shape::Message},
    {"ModelDataUnalignedError", "builtins.ModelDataUnalignedError",
     "ModelDataUnalignedError(message)\n--\n\nThe model data is not aligned to 64 bytes.", Shape::Message},
    {"ModelDownloadError", "builtins.ModelDownloadError", "ModelDownloadError(message, details)\n--\n\nA model could not be downloaded.",
     Shape::Download},
    {"UnknownError", "builtins.UnknownError", "UnknownError(message, error_code)\n--\n\nThe core returned an unknown result code.",
     Shape::Unknown},
}};

ExceptionObject *as_exc(PyObject *self) { return reinterpret_cast<ExceptionObject *>(self); }

// An instance of a heap type owns a reference to its type, so the type is visited as well; without
// that, cycles through the class could not be collected. Exception's own traverse then covers the
// base fields, such as args and the traceback.
int exc_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_exc(self)->message);
  Py_VISIT(as_exc(self)->details);
  return reinterpret_cast<PyTypeObject *>(PyExc_Exception)->tp_traverse(self, visit, arg);
}

int exc_clear(PyObject *self) {
  Py_CLEAR(as_exc(self)->message);
  Py_CLEAR(as_exc(self)->details);
  return reinterpret_cast<PyTypeObject *>(PyExc_Exception)->tp_clear(self);
}

// The type is read first because self is gone after tp_free. Untracking comes before clearing so
// that the collector cannot traverse a half-dismantled object while the released references run
// other code.
void exc_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  exc_clear(self);
  type->tp_free(self);
  // Instances of heap types own a reference to their type.
  Py_DECREF(type);
}

// Stores the fields, then lets Exception initialise itself with the same
// positional arguments, which also refuses keyword arguments.
int finish_init(PyObject *self, PyObject *args, PyObject *kwds, PyObject *message, PyObject *details,
                uint32_t code) {
  ExceptionObject *exc = as_exc(self);
  // The arguments are borrowed from the tuple, so new references are taken. Python code may call
  // __init__ again on the same object, and Py_XSETREF then releases the earlier value only after
  // the field holds the new one.
  Py_XSETREF(exc->message, Py_NewRef(message));
  Py_XSETREF(exc->details, Py_XNewRef(details));
  exc->error_code = code;
  return reinterpret_cast<PyTypeObject *>(PyExc_Exception)->tp_init(self, args, kwds);
}

int init_message(PyObject *self, PyObject *args, PyObject *kwds) {
  PyObject *message;
  if (!PyArg_ParseTuple(args, "U", &message)) return -1;
  return finish_init(self, args, kwds, message, nullptr, 0);
}

int init_download(PyObject *self, PyObject *args, PyObject *kwds) {
  PyObject *message, *details;
  if (!PyArg_ParseTuple(args, "UU", &message, &details)) return -1;
  return finish_init(self, args, kwds, message, details, 0);
}

int init_unknown(PyObject *self, PyObject *args, PyObject *kwds) {
  PyObject *message, *code_obj;
  // The format demands a str and an int, so a float code is a TypeError.
  if (!PyArg_ParseTuple(args, "UO!", &message, &PyLong_Type, &code_obj)) return -1;
  const unsigned long code = PyLong_AsUnsignedLong(code_obj);
  // The all-ones result can be a real value, so the pending exception decides; a negative code
  // fails here with OverflowError.
  if (code == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  // Matters where unsigned long has 64 bits: 4294967296 converts without error there, and the cast
  // below would turn it into 0.
  if (code > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "error_code does not fit an unsigned 32-bit integer");
    return -1;
  }
  return finish_init(self, args, kwds, message, nullptr, static_cast<uint32_t>(code));
}

PyMemberDef message_members[] = {
    {"message", Py_T_OBJECT_EX, offsetof(ExceptionObject, message), Py_READONLY, "The error message."},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef download_members[] = {
    {"message", Py_T_OBJECT_EX, offsetof(ExceptionObject, message), Py_READONLY, "The error message."},
    {"details", Py_T_OBJECT_EX, offsetof(ExceptionObject, details), Py_READONLY,
     "What went wrong with the download."},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef unknown_members[] = {
    {"message", Py_T_OBJECT_EX, offsetof(ExceptionObject, message), Py_READONLY, "The error message."},
    {"error_code", Py_T_UINT, offsetof(ExceptionObject, error_code), Py_READONLY, "The core result code."},
    {nullptr, 0, 0, 0, nullptr},
};

// Returns a new reference to the finished class, or null with an exception set.
PyObject *create_class(PyObject *module, const ExceptionClass &cls) {
  initproc init = init_message;
  PyMemberDef *members = message_members;
  if (cls.shape == Shape::Download) init = init_download, members = download_members;
  if (cls.shape == Shape::Unknown) init = init_unknown, members = unknown_members;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char *>(cls.doc)},
      {Py_tp_init, reinterpret_cast<void *>(init)},
      {Py_tp_members, members},
      {Py_tp_traverse, reinterpret_cast<void *>(exc_traverse)},
      {Py_tp_clear, reinterpret_cast<void *>(exc_clear)},
      {Py_tp_dealloc, reinterpret_cast<void *>(exc_dealloc)},
      {0, nullptr},
  };
  // The instance size covers the added fields behind the base struct. The GC flag goes with the
  // traverse and clear slots above, and BASETYPE lets Python code subclass these exceptions.
  PyType_Spec spec = {cls.qualified_name, static_cast<int>(sizeof(ExceptionObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  PyObject *type = reinterpret_cast<PyObject *>(new_type(module, &spec, PyExc_Exception));
  // Renaming drops the "builtins." prefix from the type's C name too, so
  // repr() and error texts read like those of the interpreter's exceptions.
  // The class is frozen only after that assignment.
  PyObject *short_name = type != nullptr ? PyUnicode_FromString(cls.name) : nullptr;
  // A failed creation also arrives here, with both pointers null, and Py_CLEAR and Py_XDECREF
  // accept that. If only the renaming fails, the class is dropped so that no half-named type gets
  // out.
  if (short_name == nullptr || PyObject_SetAttrString(type, "__name__", short_name) < 0) Py_CLEAR(type);
  Py_XDECREF(short_name);
  if (type != nullptr) freeze(reinterpret_cast<PyTypeObject *>(type));
  return type;
}

}  // namespace

// Stops at the first failure with the exception set; classes created before it stay in the state,
// which holds their references.
bool create_exception_types(PyObject *module, ModuleState *state) {
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    state->errors[i] = create_class(module, kClasses[i]);
    if (state->errors[i] == nullptr) return false;
  }
  state->internal_fault = PyErr_NewExceptionWithDoc(
      "qorv_binding.InternalFault",
      "A broken promise of the qorv core interface. Derives from BaseException so that\n"
      "handlers for Exception do not swallow it; it ends the current call only.",
      PyExc_BaseException, nullptr);
  return state->internal_fault != nullptr;
}

// The index is not checked and must be below kErrorClassCount.
const char *exception_name(std::size_t index) { return kClasses[index].name; }

// Returns a new exception instance without raising it, or null with an exception set if building
// it failed. PyGILState_Ensure nests, so a caller that already holds the interpreter lock, as
// Pool::finish does, can call this as well.
PyObject *to_py_err(const ModuleState *state, const client::QorvError &error) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *result = nullptr;
  PyObject *args = nullptr;
  const std::string message = error.display();
  switch (error.kind()) {
    case Kind::ModelDownload:
      // The lengths are passed explicitly, so a text with an embedded NUL is kept whole. Text that
      // is not valid UTF-8 makes Py_BuildValue fail, and null is returned with that error set.
      args = Py_BuildValue("(s#s#)", message.data(), static_cast<Py_ssize_t>(message.size()),
                           error.details().data(), static_cast<Py_ssize_t>(error.details().size()));
      break;
    case Kind::Unknown:
      // The k format yields a Python int, which the type check in init_unknown requires.
      args = Py_BuildValue("(s#k)", message.data(), static_cast<Py_ssize_t>(message.size()),
                           static_cast<unsigned long>(error.code()));
      break;
    // Every remaining kind has the message-only shape; a new kind with further fields needs a case
    // of its own, or its initialiser would refuse the one-element tuple.
    default:
      args = Py_BuildValue("(s#)", message.data(), static_cast<Py_ssize_t>(message.size()));
      break;
  }
  if (args != nullptr) {
    // Calling the class runs its initialiser, so instances made here and ones made from Python
    // code are filled the same way.
    result = PyObject_Call(state->errors[static_cast<std::size_t>(error.kind())], args, nullptr);
    Py_DECREF(args);
  }
  PyGILState_Release(gil);
  return result;
}

// The result is null in either case, so a method can return this call directly.
// PyErr_SetRaisedException takes over the reference, and if the instance could not be built, the
// exception from that attempt is already set and is what the caller sees.
PyObject *raise_error(const ModuleState *state, const client::QorvError &error) {
  PyObject *exc = to_py_err(state, error);
  if (exc != nullptr) PyErr_SetRaisedException(exc);
  return nullptr;
}

// Also returns null for direct use in a return statement. The text is passed as a C string and
// therefore ends at its first NUL.
PyObject *raise_fault(const ModuleState *state, const client::InternalFault &fault) {
  PyErr_SetString(state->internal_fault, fault.text.c_str());
  return nullptr;
}

}  // namespace qorv::py

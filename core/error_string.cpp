/*
 * Maps each result code of the C interface to a fixed English text. The texts are string literals,
 * so a returned pointer stays valid without an owner and must not be freed, and the function keeps
 * no state between calls.
 */
#include "qorv.h"

// Texts in the manner of strerror: lower case, no full stop, so that callers
// can put them after their own context ("cannot load model: ...").
extern "C" const char *qorv_error_string(QorvErrorCode code) noexcept {
  // The code is a plain uint32_t, so a caller can pass any number: 6, which the header does not
  // define, ends in the default. For the same reason a compiler does not warn when a newly added
  // code has no case here.
  switch (code) {
    case QorvErrorCode_Success: return "success";
    case QorvErrorCode_NullPointer: return "a required pointer argument is null";
    case QorvErrorCode_ParameterOutOfRange: return "parameter value outside its range or not a number";
    case QorvErrorCode_ModelNotInitialized: return "processor not initialized";
    case QorvErrorCode_AudioConfigUnsupported: return "audio configuration not supported";
    case QorvErrorCode_AudioConfigMismatch: return "audio block does not match the configuration";
    case QorvErrorCode_InternalError: return "internal error";
    case QorvErrorCode_ParameterFixed: return "parameter is read-only for this model";
    case QorvErrorCode_ModelInvalid: return "model data invalid or corrupted";
    case QorvErrorCode_ModelVersionUnsupported: return "model format version not supported";
    case QorvErrorCode_ModelFilePathInvalid: return "model file path is not valid UTF-8";
    case QorvErrorCode_FileSystemError: return "model file could not be opened or mapped";
    case QorvErrorCode_ModelDataUnaligned: return "model data not aligned to 64 bytes";
    default: return "unknown error";
  }
}

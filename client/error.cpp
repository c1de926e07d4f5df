/*
 * Turns the core's numeric result codes into the client's values and messages. check() is the
 * gate: success becomes an empty value, a null-pointer code becomes an InternalFault, and the rest
 * go through from_code into a QorvError whose display() gives the text. Strings from the core pass
 * through text_or_unknown, which copies them, so callers hold no core memory.
 */
#include "client/error.h"

#include <cassert>
#include <cstring>

#include "qorv.h"
#include "text/utf8.h"

namespace qorv::client {

QorvError QorvError::from_code(uint32_t code) {
  // check() filters out both codes before calling. With NDEBUG the assert is gone, and either code
  // would fall to the default and come back as Unknown.
  assert(code != QorvErrorCode_Success && code != QorvErrorCode_NullPointer);
  switch (code) {
    case QorvErrorCode_ParameterOutOfRange: return of(Kind::ParameterOutOfRange);
    case QorvErrorCode_ModelNotInitialized: return of(Kind::ModelNotInitialized);
    case QorvErrorCode_AudioConfigUnsupported: return of(Kind::AudioConfigUnsupported);
    case QorvErrorCode_AudioConfigMismatch: return of(Kind::AudioConfigMismatch);
    case QorvErrorCode_InternalError: return of(Kind::InternalError);
    case QorvErrorCode_ParameterFixed: return of(Kind::ParameterFixed);
    case QorvErrorCode_ModelInvalid: return of(Kind::ModelInvalid);
    case QorvErrorCode_ModelVersionUnsupported: return of(Kind::ModelVersionUnsupported);
    case QorvErrorCode_ModelFilePathInvalid: return of(Kind::ModelFilePathInvalid);
    case QorvErrorCode_FileSystemError: return of(Kind::FileSystemError);
    case QorvErrorCode_ModelDataUnaligned: return of(Kind::ModelDataUnaligned);
    // of() stores 0 as the code, but here the raw one is kept: display() prints it, and two
    // Unknown errors with different codes compare unequal.
    default: return QorvError(Kind::Unknown, {}, code);
  }
}

std::string QorvError::display() const {
  switch (kind_) {
    case Kind::ParameterOutOfRange:
      return "Parameter value is outside the acceptable range. Check documentation for valid values.";
    case Kind::ModelNotInitialized:
      return "Processor must be initialized before calling this operation. Call `Processor::initialize` "
             "first.";
    case Kind::AudioConfigUnsupported:
      return "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model";
    case Kind::AudioConfigMismatch:
      return "Audio buffer configuration differs from the one provided during initialization";
    case Kind::InternalError: return "Internal error occurred. Contact support.";
    case Kind::ParameterFixed:
      return "The requested parameter is read-only for this model type and cannot be modified.";
    case Kind::ModelInvalid: return "The model file is invalid or corrupted. Verify the file is correct.";
    case Kind::ModelVersionUnsupported: return "The model file version is not compatible with this SDK version.";
    case Kind::ModelFilePathInvalid: return "The path to the model file is invalid";
    case Kind::FileSystemError:
      return "The model file cannot be opened due to a filesystem error. Verify that the file exists.";
    case Kind::ModelDataUnaligned: return "The model data is not aligned to 64 bytes.";
    // from_code never yields this kind: it is built from a download failure's text, not from a
    // core code.
    case Kind::ModelDownload: return "Model download error: " + details_;
    case Kind::Unknown: return "Unknown error code: " + std::to_string(code_);
  }
  return {};
}

Status check(uint32_t code) {
  if (code == QorvErrorCode_Success) return Unit{};
  // Tested ahead of from_code, which asserts that it does not get this code.
  if (code == QorvErrorCode_NullPointer)
    return InternalFault{"The core reported a null pointer argument, which this layer never passes."};
  return QorvError::from_code(code);
}

std::string text_or_unknown(const char *text) {
  if (text == nullptr) return "unknown";
  // strlen needs a non-null string, hence the test above; the length found bounds both the UTF-8
  // check and the copy.
  const std::size_t length = std::strlen(text);
  if (!qorv::text::is_valid_utf8(text, length)) return "unknown";
  return std::string(text, length);
}

std::string sdk_version() { return text_or_unknown(qorv_get_sdk_version()); }

uint32_t compatible_model_version() { return qorv_get_compatible_model_version(); }

}  // namespace qorv::client

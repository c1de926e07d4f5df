// The client layer's error value and the checking of core result codes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace qorv::client {

// One failure of the layer. Each kind but the last two comes from one core
// result code; its display text is the message the user finally sees.
class QorvError {
 public:
  enum class Kind {
    ParameterOutOfRange,
    ModelNotInitialized,
    AudioConfigUnsupported,
    AudioConfigMismatch,
    InternalError,
    ParameterFixed,
    ModelInvalid,
    ModelVersionUnsupported,
    ModelFilePathInvalid,
    FileSystemError,
    ModelDataUnaligned,
    ModelDownload,
    Unknown,
  };

  // Maps a failing core code (not 0, not 1: those never become a value).
  static QorvError from_code(uint32_t code);
  static QorvError of(Kind kind) { return QorvError(kind, {}, 0); }
  static QorvError model_download(std::string details) {
    return QorvError(Kind::ModelDownload, std::move(details), 0);
  }

  Kind kind() const { return kind_; }
  // The download failure's own text, for ModelDownload.
  const std::string &details() const { return details_; }
  // The core code, for Unknown.
  uint32_t code() const { return code_; }
  std::string display() const;

  bool operator==(const QorvError &) const = default;

 private:
  QorvError(Kind kind, std::string details, uint32_t code)
      : kind_(kind), details_(std::move(details)), code_(code) {}

  Kind kind_;
  std::string details_;
  uint32_t code_;
};

// A broken promise of the core interface. It is not an error value: the
// binding turns it into its internal-fault exception, which ends the call.
struct InternalFault {
  std::string text;
  bool operator==(const InternalFault &) const = default;
};

// Result of every client operation: the value, an error, or a fault.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(QorvError error) : v_(std::in_place_index<1>, std::move(error)) {}
  Result(InternalFault fault) : v_(std::in_place_index<2>, std::move(fault)) {}

  bool ok() const { return v_.index() == 0; }
  bool is_error() const { return v_.index() == 1; }
  bool is_fault() const { return v_.index() == 2; }
  T &value() & { return std::get<0>(v_); }
  T &&value() && { return std::get<0>(std::move(v_)); }
  const QorvError &error() const { return std::get<1>(v_); }
  const InternalFault &fault() const { return std::get<2>(v_); }

  // Carries a failure of another result type over unchanged.
  template <class U>
  static Result failure_of(const Result<U> &other) {
    if (other.is_error()) return Result(other.error());
    return Result(other.fault());
  }

 private:
  std::variant<T, QorvError, InternalFault> v_;
};

struct Unit {
  bool operator==(const Unit &) const = default;
};
using Status = Result<Unit>;

// Checks a core result code: 0 is success, 1 (the core saw a null pointer,
// which this layer never passes) is a fault, anything else is an error.
Status check(uint32_t code);

// Text of qorv_get_sdk_version, or "unknown" if it is not valid UTF-8.
std::string sdk_version();
// Value of qorv_get_compatible_model_version.
uint32_t compatible_model_version();

// Decodes a NUL-terminated core string: "unknown" when null or not UTF-8.
std::string text_or_unknown(const char *text);

}  // namespace qorv::client

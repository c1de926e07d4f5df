#include "qorv.h"

namespace {
// Static storage so every call returns the same pointer.
constexpr char kSdkVersion[] = "0.14.0";
constexpr uint32_t kModelFormatVersion = 1;
}  // namespace

extern "C" const char *qorv_get_sdk_version(void) noexcept { return kSdkVersion; }

extern "C" uint32_t qorv_get_compatible_model_version(void) noexcept { return kModelFormatVersion; }

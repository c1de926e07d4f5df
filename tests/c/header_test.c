/* Compiled as C: the public header is usable from C and links with libqorv. */
#include <stdio.h>
#include <string.h>

#include "qorv.h"

int main(void) {
  const char *version = qorv_get_sdk_version();
  if (version != qorv_get_sdk_version() || strcmp(version, "0.14.0") != 0) {
    fprintf(stderr, "unexpected version %s\n", version);
    return 1;
  }
  if (qorv_get_compatible_model_version() != 1u) return 1;
  QorvErrorCode code = QorvErrorCode_ModelDataUnaligned;
  if (code != 104u || QorvVadParameter_MinimumSpeechDuration != 2u) return 1;
  return 0;
}

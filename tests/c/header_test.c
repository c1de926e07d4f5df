/* Compiled as C: the public header is usable from C and links with libqorv. */
#include <stdio.h>
#include <string.h>

#include "qorv.h"

/* The exit status is the verdict: the first failed check returns 1, some after a message on
   stderr, and 0 is reached only when all of them have passed. */
int main(void) {
  const char *version = qorv_get_sdk_version();
  /* The pointers are compared first: both calls must return the same address, not just equal text. */
  if (version != qorv_get_sdk_version() || strcmp(version, "0.14.0") != 0) {
    fprintf(stderr, "unexpected version %s\n", version);
    return 1;
  }
  if (qorv_get_compatible_model_version() != 1u) return 1;
  QorvErrorCode code = QorvErrorCode_ModelDataUnaligned;
  if (code != 104u || QorvVadParameter_MinimumSpeechDuration != 2u) return 1;
  /* Every code has its own text; any other value has the one for unknown codes. */
  const QorvErrorCode codes[] = {QorvErrorCode_Success, QorvErrorCode_NullPointer,
                                  QorvErrorCode_ParameterOutOfRange, QorvErrorCode_ModelNotInitialized,
                                  QorvErrorCode_AudioConfigUnsupported, QorvErrorCode_AudioConfigMismatch,
                                  QorvErrorCode_InternalError, QorvErrorCode_ParameterFixed,
                                  QorvErrorCode_ModelInvalid, QorvErrorCode_ModelVersionUnsupported,
                                  QorvErrorCode_ModelFilePathInvalid, QorvErrorCode_FileSystemError,
                                  QorvErrorCode_ModelDataUnaligned};
  const size_t count = sizeof codes / sizeof codes[0];
  for (size_t i = 0; i < count; ++i) {
    const char *text = qorv_error_string(codes[i]);
    /* The null test comes first because text[0] and strcmp would both read through the pointer. */
    if (text == NULL || text[0] == '\0' || strcmp(text, "unknown error") == 0) {
      fprintf(stderr, "code %u has no text of its own\n", (unsigned)codes[i]);
      return 1;
    }
    /* Comparing with earlier codes only takes each pair once: 13 codes give 13 * 12 / 2 = 78
       comparisons. */
    for (size_t j = 0; j < i; ++j) {
      if (strcmp(text, qorv_error_string(codes[j])) == 0) {
        fprintf(stderr, "codes %u and %u share the text \"%s\"\n", (unsigned)codes[j], (unsigned)codes[i], text);
        return 1;
      }
    }
  }
  if (strcmp(qorv_error_string(QorvErrorCode_Success), "success") != 0) return 1;
  /* 9 and 105 come directly after the defined codes 8 and 104, 6 lies in a gap between them, and
     UINT32_MAX is the largest value the type can hold. */
  const QorvErrorCode undefined[] = {6u, 9u, 105u, UINT32_MAX};
  for (size_t i = 0; i < sizeof undefined / sizeof undefined[0]; ++i) {
    const char *text = qorv_error_string(undefined[i]);
    if (text == NULL || strcmp(text, "unknown error") != 0) {
      fprintf(stderr, "undefined code %u has the text \"%s\"\n", (unsigned)undefined[i], text ? text : "(null)");
      return 1;
    }
  }
  /* The stream group's functions link from C; a null model is refused before anything else. */
  QorvStreamGroup *group = NULL;
  /* The output pointer is checked as well as the code: a refused call must leave it null. */
  if (qorv_stream_group_create(&group, NULL, 48000, 1, 480, false, 1) != QorvErrorCode_NullPointer || group != NULL) {
    return 1;
  }
  float *audio[1] = {NULL};
  if (qorv_stream_group_process_sequential(NULL, audio, 1, 1, 480) != QorvErrorCode_NullPointer) return 1;
  /* Destroying null must do nothing; a crash here would fail the test through its exit status. */
  qorv_stream_group_destroy(NULL);
  return 0;
}

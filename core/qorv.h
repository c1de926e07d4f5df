/*
 * qorv: real-time speech enhancement, flat C interface.
 *
 * Conventions shared by every function:
 * - Every fallible function returns a QorvErrorCode; 0 (QorvErrorCode_Success)
 *   means the operation completed and all out-values were written.
 * - Pointer arguments (handle, out-pointers, inputs) are checked first, all
 *   together: if any is null the function returns QorvErrorCode_NullPointer
 *   and writes nothing. This check precedes every other check.
 * - Text arguments are NUL-terminated and must be valid UTF-8.
 * - A failing function leaves its out-pointers untouched.
 * - Handles are created by a _create function through an out-pointer and
 *   released by the matching _destroy function, which accepts NULL.
 * - No function waits on a lock or calls back into the caller; the
 *   processing functions allocate no memory.
 * - A model handle may be used from several threads at once; a processor
 *   handle by one thread at a time; context handles from any thread.
 */
#ifndef QORV_H
#define QORV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QORV_BUILDING_LIBRARY)
#define QORV_API __attribute__((visibility("default")))
#else
#define QORV_API
#endif

/* Result of every fallible function. The values are part of the interface. */
typedef uint32_t QorvErrorCode;
enum {
  QorvErrorCode_Success = 0,
  QorvErrorCode_NullPointer = 1,             /* a required pointer argument was null */
  QorvErrorCode_ParameterOutOfRange = 2,     /* value outside its range, or not a number */
  QorvErrorCode_ModelNotInitialized = 3,     /* processor not successfully initialised */
  QorvErrorCode_AudioConfigUnsupported = 4,  /* configuration refused at initialisation */
  QorvErrorCode_AudioConfigMismatch = 5,     /* block does not match the configuration */
  QorvErrorCode_InternalError = 7,           /* reserved for unexpected internal failures */
  QorvErrorCode_ParameterFixed = 8,          /* parameter is read-only for this model */
  QorvErrorCode_ModelInvalid = 100,          /* model data invalid or corrupted */
  QorvErrorCode_ModelVersionUnsupported = 101, /* model format version not read here */
  QorvErrorCode_ModelFilePathInvalid = 102,  /* model file path is not valid UTF-8 */
  QorvErrorCode_FileSystemError = 103,       /* model file could not be opened or mapped */
  QorvErrorCode_ModelDataUnaligned = 104     /* model data not 64-byte aligned */
};

/*
 * Opaque handles.
 * QorvModel: one reference to a loaded model, shared by every processor made
 *   from it; the model lives until the handle and all those processors are gone.
 * QorvProcessor: one real-time processor with its own network instance.
 * QorvProcessorContext: a reference to a processor's parameters, usable from
 *   any thread and valid even after the processor is destroyed.
 * QorvVadContext: a reference to a processor's voice-activity state, likewise.
 */
typedef struct QorvModel QorvModel;
typedef struct QorvProcessor QorvProcessor;
typedef struct QorvProcessorContext QorvProcessorContext;
typedef struct QorvVadContext QorvVadContext;

/* Processor parameters (32-bit float values). */
typedef uint32_t QorvProcessorParameter;
enum {
  QorvProcessorParameter_Bypass = 0,           /* 0 or 1; any value above 0 turns bypass on */
  QorvProcessorParameter_EnhancementLevel = 1, /* 0 to 1 */
  QorvProcessorParameter_VoiceGain = 2         /* 0.1 to 4.0, linear */
};

/* Voice-activity detector parameters (32-bit float values). */
typedef uint32_t QorvVadParameter;
enum {
  QorvVadParameter_SpeechHoldDuration = 0,    /* seconds */
  QorvVadParameter_Sensitivity = 1,           /* 1 to 15 */
  QorvVadParameter_MinimumSpeechDuration = 2  /* seconds, 0 to 1 */
};

/* Library version: a static NUL-terminated string ("0.14.0"), never freed;
 * the same pointer on every call. Cannot fail. */
QORV_API const char *qorv_get_sdk_version(void);

/* The model file format version this library reads (1). Cannot fail. */
QORV_API uint32_t qorv_get_compatible_model_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QORV_H */

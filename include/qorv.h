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
 *   or stream group handle by one thread at a time; context handles from
 *   any thread.
 */
#ifndef QORV_H
#define QORV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QORV_BUILDING_LIBRARY)
#define QORV_API __attribute__((visibility("default")))
#else
#define QORV_API
#endif

/* No function throws: C++ callers see that in the declarations. */
#ifdef __cplusplus
#define QORV_NOEXCEPT noexcept
#else
#define QORV_NOEXCEPT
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
 * QorvModel: one reference to a loaded model, shared by every processor and
 *   stream group made from it; the model lives until the handle and all of
 *   them are gone.
 * QorvProcessor: one real-time processor with its own network instance.
 * QorvProcessorContext: a reference to a processor's parameters, usable from
 *   any thread and valid even after the processor is destroyed.
 * QorvVadContext: a reference to a processor's voice-activity state, likewise.
 * QorvStreamGroup: up to a fixed number of streams of one model and one audio
 *   configuration, each with the state of a processor of its own, enhanced
 *   together in one pass per block; its streams have contexts of both kinds.
 */
typedef struct QorvModel QorvModel;
typedef struct QorvProcessor QorvProcessor;
typedef struct QorvProcessorContext QorvProcessorContext;
typedef struct QorvVadContext QorvVadContext;
typedef struct QorvStreamGroup QorvStreamGroup;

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
QORV_API const char *qorv_get_sdk_version(void) QORV_NOEXCEPT;

/* The model file format version this library reads (1). Cannot fail. */
QORV_API uint32_t qorv_get_compatible_model_version(void) QORV_NOEXCEPT;

/*
 * Loads a model from a file: maps it read-only and decodes it without copying
 * the parameters. On success *out receives a new model handle, owned by the
 * caller and released with qorv_model_destroy; the file descriptor is closed
 * before the function returns.
 * Returns NullPointer (out or path null), ModelFilePathInvalid (path not
 * UTF-8), FileSystemError (cannot open, size or map), ModelVersionUnsupported,
 * ModelDataUnaligned or ModelInvalid (anything else wrong with the contents).
 */
QORV_API QorvErrorCode qorv_model_create_from_file(QorvModel **out, const char *path) QORV_NOEXCEPT;

/*
 * Loads a model from `length` bytes of caller memory, without copying them.
 * `buffer` must start on a 64-byte boundary (else ModelDataUnaligned) and must
 * stay valid and unchanged until the model handle and every processor and
 * stream group made from it are destroyed. On success *out receives a new handle owned by the
 * caller. Returns NullPointer, ModelDataUnaligned, ModelVersionUnsupported or
 * ModelInvalid.
 */
QORV_API QorvErrorCode qorv_model_create_from_buffer(QorvModel **out, const uint8_t *buffer,
                                                     size_t length) QORV_NOEXCEPT;

/* Releases a model handle; NULL does nothing. Processors and stream groups
 * made from the model keep it alive; its memory is released with the last of
 * them. */
QORV_API void qorv_model_destroy(QorvModel *model) QORV_NOEXCEPT;

/* The model's identifier, NUL-terminated UTF-8, owned by the handle and valid
 * until it is destroyed; NULL when `model` is NULL. */
QORV_API const char *qorv_model_get_id(const QorvModel *model) QORV_NOEXCEPT;

/* Writes the sample rate in Hz at which the model's network runs.
 * Returns NullPointer if an argument is null; cannot fail otherwise. */
QORV_API QorvErrorCode qorv_model_get_optimal_sample_rate(const QorvModel *model, uint32_t *out) QORV_NOEXCEPT;

/* Writes the number of frames one model hop covers at `sample_rate` Hz, the
 * block length for which each processing call handles exactly one hop. The
 * rate is not validated here. Returns NullPointer if an argument is null;
 * cannot fail otherwise. */
QORV_API QorvErrorCode qorv_model_get_optimal_num_frames(const QorvModel *model, uint32_t sample_rate,
                                                         uint64_t *out) QORV_NOEXCEPT;

/*
 * Creates a processor for a model: its own network instance, spectral history
 * and workspace. The processor keeps the model alive, so the model handle may
 * be destroyed first. On success *out receives a new, uninitialised
 * processor, owned by the caller and released with qorv_processor_destroy.
 * The network runs once on silence here: the arena sizes the model file
 * records are the least the workspace gets, grown to what this library's
 * engine measures for the network (plus headroom) when they are too small.
 * Returns NullPointer; ModelInvalid when the model's records or arena sizes do
 * not allow its network to be built, or the network cannot run a frame;
 * InternalError when memory runs out.
 */
QORV_API QorvErrorCode qorv_processor_create(QorvProcessor **out, const QorvModel *model) QORV_NOEXCEPT;

/* Releases a processor and its share of the model; NULL does nothing.
 * Contexts made from it stay valid but no longer affect anything. */
QORV_API void qorv_processor_destroy(QorvProcessor *processor) QORV_NOEXCEPT;

/*
 * Prepares the processor for one audio configuration: 8000 to 192000 Hz, at
 * least one channel, num_frames frames per call (the exact count, or the
 * maximum when allow_variable_frames is true). Bounds: num_frames at most a
 * minute of audio (60 * sample_rate frames), and the buffers of all channels
 * together, with the transform's, at most 2^28 samples (1 GiB; per channel
 * about twice the block length plus a few hops). Repeatable; each call clears all running state and the
 * count of failed hops. Returns NullPointer or AudioConfigUnsupported (outside
 * the ranges and bounds, or when the buffers cannot be allocated; the
 * processor is then uninitialised until the next successful call).
 */
QORV_API QorvErrorCode qorv_processor_initialize(QorvProcessor *processor, uint32_t sample_rate,
                                                 uint16_t num_channels, uint64_t num_frames,
                                                 bool allow_variable_frames) QORV_NOEXCEPT;

/*
 * Enhances one block in place; blocks must arrive in stream order. The three
 * entry points differ in layout: interleaved audio[f * num_channels + c],
 * sequential audio[c * num_frames + f], planar audio[c][f] (at most 16
 * channels; more returns AudioConfigUnsupported with the block untouched).
 * The caller's memory is only borrowed for the call; nothing is allocated.
 * Input samples that are not finite, or whose magnitude exceeds 65536 (about
 * 96 dB above full scale, twice the range of 16-bit audio), count as
 * silence, so every output sample is finite.
 * Returns NullPointer (also for a NULL channel of the planar table; no
 * channel is then touched), ModelNotInitialized (block untouched) or
 * AudioConfigMismatch (wrong channel count, wrong length, or no full block
 * available; every sample of the block is then set to 0).
 */
QORV_API QorvErrorCode qorv_processor_process_interleaved(QorvProcessor *processor, float *audio,
                                                          uint16_t num_channels, uint64_t num_frames) QORV_NOEXCEPT;
QORV_API QorvErrorCode qorv_processor_process_sequential(QorvProcessor *processor, float *audio,
                                                         uint16_t num_channels, uint64_t num_frames) QORV_NOEXCEPT;
QORV_API QorvErrorCode qorv_processor_process_planar(QorvProcessor *processor, float *const *audio,
                                                     uint16_t num_channels, uint64_t num_frames) QORV_NOEXCEPT;

/* Writes the number of hops since the last successful initialisation on which
 * the network failed: it could not run, or returned a value that is not
 * finite or beyond 1e12 in magnitude (a model whose weights overflow, for
 * example). Such a hop goes out unenhanced, as in bypass: the input delayed
 * by the output delay. Hosts check the count to report a model that does
 * not work. Use it on the processor's own thread. Returns NullPointer if an
 * argument is null; cannot fail otherwise. */
QORV_API QorvErrorCode qorv_processor_get_failed_hops(const QorvProcessor *processor, uint64_t *out) QORV_NOEXCEPT;

/* A handle on the processor's parameters for any thread; it keeps them alive
 * after the processor is gone. Owned by the caller, released with
 * qorv_processor_context_destroy (NULL does nothing). */
QORV_API QorvErrorCode qorv_processor_context_create(QorvProcessorContext **out,
                                                     QorvProcessor *processor) QORV_NOEXCEPT;
QORV_API void qorv_processor_context_destroy(QorvProcessorContext *context) QORV_NOEXCEPT;

/* The delay of the output behind the input, in frames at the caller's rate. */
QORV_API QorvErrorCode qorv_processor_context_get_output_delay(const QorvProcessorContext *context,
                                                               uint64_t *out) QORV_NOEXCEPT;

/* Reads a parameter (Bypass reads 1.0 or 0.0). Unknown identifiers return
 * ParameterOutOfRange. */
QORV_API QorvErrorCode qorv_processor_context_get_parameter(const QorvProcessorContext *context,
                                                            QorvProcessorParameter parameter,
                                                            float *out) QORV_NOEXCEPT;

/* Sets a parameter; it takes effect at the next processing call. Returns
 * ParameterFixed (level and voice gain of a model with a fixed mix ratio) or
 * ParameterOutOfRange (outside the range, not a number, unknown parameter). */
QORV_API QorvErrorCode qorv_processor_context_set_parameter(QorvProcessorContext *context,
                                                            QorvProcessorParameter parameter,
                                                            float value) QORV_NOEXCEPT;

/* Requests a reset of the stream, carried out at the start of the next call. */
QORV_API QorvErrorCode qorv_processor_context_reset(QorvProcessorContext *context) QORV_NOEXCEPT;

/* A handle on the processor's voice-activity state for any thread. Creating
 * one switches voice-activity detection on for good. Owned by the caller,
 * released with qorv_vad_context_destroy (NULL does nothing). */
QORV_API QorvErrorCode qorv_vad_context_create(QorvVadContext **out, QorvProcessor *processor) QORV_NOEXCEPT;
QORV_API void qorv_vad_context_destroy(QorvVadContext *context) QORV_NOEXCEPT;
QORV_API QorvErrorCode qorv_vad_context_get_parameter(const QorvVadContext *context, QorvVadParameter parameter,
                                                      float *out) QORV_NOEXCEPT;
/* Returns ParameterOutOfRange outside: hold 0 to the current maximum (0.05 s
 * before initialisation, 100 hops after), sensitivity 1 to 15, minimum
 * speech 0 to 1 s; not a number and unknown parameters too. */
QORV_API QorvErrorCode qorv_vad_context_set_parameter(QorvVadContext *context, QorvVadParameter parameter,
                                                      float value) QORV_NOEXCEPT;
/* The decision of the latest processed hop. */
QORV_API QorvErrorCode qorv_vad_context_is_speech_detected(const QorvVadContext *context, bool *out) QORV_NOEXCEPT;

/*
 * A group of up to `capacity` streams (1 to 1024) of one model and one audio
 * configuration (the rate, channels, block length and variable-length flag of
 * qorv_processor_initialize, with its bounds), processed together: one call
 * enhances one block of each stream, and the network's products run over all
 * of them at once. No stream has joined yet. The group keeps the model alive.
 * On success *out receives a new group, owned by the caller and released with
 * qorv_stream_group_destroy.
 * Returns NullPointer; ParameterOutOfRange (capacity 0 or above 1024);
 * AudioConfigUnsupported (the configuration, as qorv_processor_initialize);
 * ModelInvalid (as qorv_processor_create); InternalError (memory).
 */
QORV_API QorvErrorCode qorv_stream_group_create(QorvStreamGroup **out, const QorvModel *model,
                                                uint32_t sample_rate, uint16_t num_channels, uint64_t num_frames,
                                                bool allow_variable_frames, uint32_t capacity) QORV_NOEXCEPT;

/* Releases a group, its streams and its share of the model; NULL does
 * nothing. Contexts made for its streams stay valid but no longer affect
 * anything. */
QORV_API void qorv_stream_group_destroy(QorvStreamGroup *group) QORV_NOEXCEPT;

/* Adds a stream in the lowest free slot and writes the slot's index: the
 * stream starts as a newly initialised processor would (silence in its
 * buffers, default parameters). Allocates the stream's buffers: call it
 * between processing calls, not on the audio thread's deadline.
 * Returns NullPointer; ParameterOutOfRange (every slot taken); InternalError
 * (memory). */
QORV_API QorvErrorCode qorv_stream_group_add_stream(QorvStreamGroup *group, uint32_t *out) QORV_NOEXCEPT;

/* Removes the stream in a slot, which becomes free; contexts made for it stay
 * valid but no longer affect anything. Returns NullPointer or
 * ParameterOutOfRange (no stream in that slot). */
QORV_API QorvErrorCode qorv_stream_group_remove_stream(QorvStreamGroup *group, uint32_t stream) QORV_NOEXCEPT;

/*
 * Enhances, in place and in one pass, one block per stream: audio[i] is the
 * block of the stream in slot i (i < num_streams, num_streams at most the
 * capacity), sequential layout (audio[i][c * num_frames + f]), num_channels
 * and num_frames as configured (num_frames at most the configured length when
 * lengths may vary; one length for every block of a call). NULL skips slot i:
 * a free slot, or a stream whose block is missing at this tick (its state
 * waits for its next block). Each stream's output is what a processor of its
 * own would give for the same blocks and parameters. Allocates nothing, waits
 * on no lock.
 * Returns NullPointer (group or audio null); ParameterOutOfRange (num_streams
 * beyond the capacity, or a block for a free slot: nothing is processed);
 * AudioConfigMismatch (channels or length not as configured: every given
 * block is set to 0).
 */
QORV_API QorvErrorCode qorv_stream_group_process_sequential(QorvStreamGroup *group, float *const *audio,
                                                            uint32_t num_streams, uint16_t num_channels,
                                                            uint64_t num_frames) QORV_NOEXCEPT;

/* A stream's parameters and voice-activity state for any thread, as
 * qorv_processor_context_create and qorv_vad_context_create give for a
 * processor (the voice-activity context switches detection on for that
 * stream). Returns NullPointer or ParameterOutOfRange (no stream in that
 * slot). */
QORV_API QorvErrorCode qorv_stream_group_processor_context_create(QorvProcessorContext **out,
                                                                  QorvStreamGroup *group,
                                                                  uint32_t stream) QORV_NOEXCEPT;
QORV_API QorvErrorCode qorv_stream_group_vad_context_create(QorvVadContext **out, QorvStreamGroup *group,
                                                            uint32_t stream) QORV_NOEXCEPT;

/* As qorv_processor_get_failed_hops, for the stream in a slot (counted since
 * it joined). Use it on the group's thread. Returns NullPointer or
 * ParameterOutOfRange (no stream in that slot). */
QORV_API QorvErrorCode qorv_stream_group_get_failed_hops(const QorvStreamGroup *group, uint32_t stream,
                                                         uint64_t *out) QORV_NOEXCEPT;

/* A static NUL-terminated text saying what a result code means, in English
 * ("success" for 0), for messages and logs; "unknown error" for a value the
 * enumeration above does not define. Never NULL, never freed, the same
 * pointer on every call for the same code. Cannot fail. */
QORV_API const char *qorv_error_string(QorvErrorCode code) QORV_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QORV_H */

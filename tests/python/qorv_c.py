"""ctypes access to libqorv.so for tests that need the flat interface itself."""
import ctypes
import os

import numpy as np

SUCCESS, MODEL_INVALID, VERSION_UNSUPPORTED, PATH_INVALID, FILE_SYSTEM, UNALIGNED = 0, 100, 101, 102, 103, 104


def load_library():
    path = os.environ.get("QORV_LIBRARY")
    if not path:
        raise RuntimeError("QORV_LIBRARY must name the built libqorv.so")
    lib = ctypes.CDLL(path)
    model_pp = ctypes.POINTER(ctypes.c_void_p)
    lib.qorv_model_create_from_file.argtypes = [model_pp, ctypes.c_char_p]
    lib.qorv_model_create_from_file.restype = ctypes.c_uint32
    lib.qorv_model_create_from_buffer.argtypes = [model_pp, ctypes.c_void_p, ctypes.c_size_t]
    lib.qorv_model_create_from_buffer.restype = ctypes.c_uint32
    lib.qorv_model_destroy.argtypes = [ctypes.c_void_p]
    lib.qorv_model_destroy.restype = None
    lib.qorv_model_get_id.argtypes = [ctypes.c_void_p]
    lib.qorv_model_get_id.restype = ctypes.c_char_p
    lib.qorv_model_get_optimal_sample_rate.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
    lib.qorv_model_get_optimal_sample_rate.restype = ctypes.c_uint32
    lib.qorv_model_get_optimal_num_frames.argtypes = [
        ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint64)]
    lib.qorv_model_get_optimal_num_frames.restype = ctypes.c_uint32
    return lib


def aligned_copy(data: bytes, misalign: int = 0) -> np.ndarray:
    """The bytes at an address `misalign` bytes past a 64-byte boundary."""
    raw = np.empty(len(data) + 128, dtype=np.uint8)
    start = (-raw.ctypes.data) % 64 + misalign
    view = raw[start:start + len(data)]
    view[:] = np.frombuffer(data, dtype=np.uint8)
    return view


class LoadedModel:
    """A model handle; keeps its buffer alive while the handle exists."""

    def __init__(self, lib, handle, buffer=None):
        self.lib, self.handle, self.buffer = lib, handle, buffer

    def id(self):
        return self.lib.qorv_model_get_id(self.handle).decode()

    def optimal_sample_rate(self):
        out = ctypes.c_uint32()
        assert self.lib.qorv_model_get_optimal_sample_rate(self.handle, ctypes.byref(out)) == SUCCESS
        return out.value

    def optimal_num_frames(self, rate):
        out = ctypes.c_uint64()
        assert self.lib.qorv_model_get_optimal_num_frames(self.handle, rate, ctypes.byref(out)) == SUCCESS
        return out.value

    def close(self):
        self.lib.qorv_model_destroy(self.handle)


def load_buffer(lib, data: bytes, misalign: int = 0):
    """(code, LoadedModel or None)."""
    buffer = aligned_copy(data, misalign)
    handle = ctypes.c_void_p()
    code = lib.qorv_model_create_from_buffer(ctypes.byref(handle), buffer.ctypes.data, len(data))
    return code, (LoadedModel(lib, handle, buffer) if code == SUCCESS else None)


def load_file(lib, path: bytes):
    handle = ctypes.c_void_p()
    code = lib.qorv_model_create_from_file(ctypes.byref(handle), path)
    return code, (LoadedModel(lib, handle) if code == SUCCESS else None)


def declare_processor_functions(lib):
    """Adds the processor and context functions to a library from load_library()."""
    handle_p = ctypes.POINTER(ctypes.c_void_p)
    f = ctypes.c_float
    signatures = {
        "qorv_processor_create": ([handle_p, ctypes.c_void_p], ctypes.c_uint32),
        "qorv_processor_destroy": ([ctypes.c_void_p], None),
        "qorv_processor_initialize": (
            [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint64, ctypes.c_bool], ctypes.c_uint32),
        "qorv_processor_process_sequential": (
            [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint64], ctypes.c_uint32),
        "qorv_processor_process_planar": (
            [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_uint16, ctypes.c_uint64], ctypes.c_uint32),
        "qorv_processor_get_failed_hops": ([ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64)], ctypes.c_uint32),
        "qorv_processor_context_create": ([handle_p, ctypes.c_void_p], ctypes.c_uint32),
        "qorv_processor_context_destroy": ([ctypes.c_void_p], None),
        "qorv_processor_context_set_parameter": ([ctypes.c_void_p, ctypes.c_uint32, f], ctypes.c_uint32),
        "qorv_processor_context_reset": ([ctypes.c_void_p], ctypes.c_uint32),
        "qorv_processor_context_get_output_delay": (
            [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64)], ctypes.c_uint32),
        "qorv_vad_context_create": ([handle_p, ctypes.c_void_p], ctypes.c_uint32),
        "qorv_vad_context_destroy": ([ctypes.c_void_p], None),
        "qorv_vad_context_set_parameter": ([ctypes.c_void_p, ctypes.c_uint32, f], ctypes.c_uint32),
        "qorv_vad_context_is_speech_detected": (
            [ctypes.c_void_p, ctypes.POINTER(ctypes.c_bool)], ctypes.c_uint32),
    }
    for name, (args, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes, function.restype = args, result
    return lib


class Processor:
    """A processor with one processor context and, once enabled, one VAD context."""

    def __init__(self, lib, model: LoadedModel):
        self.lib, self.model = lib, model
        self.handle, self.context, self.vad = ctypes.c_void_p(), ctypes.c_void_p(), None
        assert lib.qorv_processor_create(ctypes.byref(self.handle), model.handle) == SUCCESS
        assert lib.qorv_processor_context_create(ctypes.byref(self.context), self.handle) == SUCCESS

    def initialize(self, rate, channels, frames, variable=False):
        return self.lib.qorv_processor_initialize(self.handle, rate, channels, frames, variable)

    def process(self, block: np.ndarray):
        """(code, output) for a [channels, frames] block; the argument is not changed."""
        out = np.ascontiguousarray(block, dtype=np.float32).copy()
        code = self.lib.qorv_processor_process_sequential(self.handle, out.ctypes.data, out.shape[0], out.shape[1])
        return code, out

    def set_parameter(self, parameter, value):
        return self.lib.qorv_processor_context_set_parameter(self.context, parameter, value)

    def request_reset(self):
        return self.lib.qorv_processor_context_reset(self.context)

    @property
    def output_delay(self):
        out = ctypes.c_uint64()
        assert self.lib.qorv_processor_context_get_output_delay(self.context, ctypes.byref(out)) == SUCCESS
        return out.value

    def enable_vad(self):
        self.vad = ctypes.c_void_p()
        assert self.lib.qorv_vad_context_create(ctypes.byref(self.vad), self.handle) == SUCCESS

    def vad_set_parameter(self, parameter, value):
        return self.lib.qorv_vad_context_set_parameter(self.vad, parameter, value)

    @property
    def speech_detected(self):
        out = ctypes.c_bool()
        assert self.lib.qorv_vad_context_is_speech_detected(self.vad, ctypes.byref(out)) == SUCCESS
        return out.value

    def close(self):
        if self.vad:
            self.lib.qorv_vad_context_destroy(self.vad)
        self.lib.qorv_processor_context_destroy(self.context)
        self.lib.qorv_processor_destroy(self.handle)

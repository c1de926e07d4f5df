import gc
import os
import importlib
import inspect
import re
import subprocess
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest

import qorv_sdk

import qorv_model as qm

FUNCTIONS = ["get_sdk_version", "get_compatible_model_version"]
CLASSES = ["Model", "ProcessorContext", "ProcessorConfig", "ProcessorParameter", "Processor", "ProcessorAsync",
           "VadParameter", "VadContext", "StreamGroup"]
EXCEPTIONS = [
    "ParameterOutOfRangeError",
    "ModelNotInitializedError",
    "AudioConfigUnsupportedError",
    "AudioConfigMismatchError",
    "InternalError",
    "ParameterFixedError",
    "ModelInvalidError",
    "ModelVersionUnsupportedError",
    "ModelFilePathInvalidError",
    "FileSystemError",
    "ModelDataUnalignedError",
    "ModelDownloadError",
    "UnknownError",
]


def test_all_lists_the_contents_in_order():
    assert qorv_sdk.__all__ == FUNCTIONS + CLASSES + EXCEPTIONS
    for name in qorv_sdk.__all__:
        assert hasattr(qorv_sdk, name)


def test_module_doc_names_only_what_the_module_has():
    doc = qorv_sdk.__doc__
    named = re.findall(r"\b(?:[A-Z][a-z]+[A-Z]\w*|[A-Z]\w+\.\w+)", doc)
    assert "Processor.process" in named and "ProcessorAsync" in named
    for dotted in named:
        target = qorv_sdk
        for part in dotted.split("."):
            target = getattr(target, part)


def test_classes_are_named_under_qorv():
    for name in CLASSES:
        cls = getattr(qorv_sdk, name)
        assert cls.__module__ == "qorv" and cls.__qualname__ == name
        assert cls.__bases__ == (object,)


def test_versions():
    assert qorv_sdk.get_sdk_version() == "0.14.0"
    version = qorv_sdk.get_compatible_model_version()
    assert type(version) is int and version == 1


def test_function_signatures():
    for name in FUNCTIONS:
        function = getattr(qorv_sdk, name)
        assert function.__text_signature__ == "()"
        assert str(inspect.signature(function)) == "()"
        assert function.__doc__


@pytest.mark.parametrize("name", CLASSES + EXCEPTIONS)
def test_classes_are_immutable(name):
    cls = getattr(qorv_sdk, name)
    with pytest.raises(TypeError, match="immutable type"):
        cls.added = 1
    some_attribute = next(attr for attr in vars(cls) if not attr.startswith("__"))
    with pytest.raises(TypeError, match="immutable type"):
        delattr(cls, some_attribute)


@pytest.fixture
def model_path(tmp_path):
    path = tmp_path / "model.qorv"
    path.write_bytes(qm.write_model(qm.generate_model(seed=21, sample_rate=16000, model_id="module-test")))
    return str(path)


def test_reimport_builds_a_module_with_classes_of_its_own(model_path):
    first = sys.modules.pop("qorv_sdk")
    try:
        again = importlib.import_module("qorv_sdk")
    finally:
        sys.modules["qorv_sdk"] = first
    assert again is not first and again.__all__ == first.__all__
    assert again.Processor is not first.Processor and again.ModelInvalidError is not first.ModelInvalidError
    model = again.Model.from_file(model_path)
    config = again.ProcessorConfig.optimal(model)
    processor = again.Processor(model, config)
    assert processor.process(np.zeros((1, config.num_frames), np.float32)).shape == (1, config.num_frames)
    # Failures are raised as the module's own classes.
    with pytest.raises(again.AudioConfigMismatchError):
        processor.process(np.zeros((2, config.num_frames), np.float32))
    with pytest.raises(again.FileSystemError):
        again.Model.from_file(model_path + ".missing")
    # Each module takes only its own objects.
    with pytest.raises(TypeError, match="is not an instance of 'Model'"):
        first.Processor(model)


def test_a_dropped_module_is_collected_with_its_classes(model_path):
    first = sys.modules.pop("qorv_sdk")
    try:
        again = importlib.import_module("qorv_sdk")
    finally:
        sys.modules["qorv_sdk"] = first
    model = again.Model.from_file(model_path)
    context = again.Processor(model).get_processor_context()
    context.set_parameter(again.ProcessorParameter.EnhancementLevel, 0.5)
    module, cls = weakref.ref(again), weakref.ref(again.ProcessorParameter)
    del again, model, context
    gc.collect()
    assert module() is None and cls() is None


SUBINTERPRETER_IMPORT = """
try:
    import qorv_sdk
except ImportError as error:
    assert {expected!r} in str(error), str(error)
else:
    raise AssertionError("imported in a subinterpreter")
"""


@pytest.mark.parametrize(
    "settings, expected",
    [
        # Shared GIL and extension checks off: the module's own refusal.
        ({}, "qorv_sdk does not support subinterpreters; import it in the main interpreter only"),
        # Extension checks on: the interpreter reads the module's declaration.
        ({"check_multi_interp_extensions": True}, "module qorv_sdk does not support loading in subinterpreters"),
    ],
)
def test_subinterpreters_are_refused(settings, expected):
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create(interpreters.new_config("legacy", **settings))
    try:
        failure = interpreters.exec(interp, SUBINTERPRETER_IMPORT.format(expected=expected))
    finally:
        interpreters.destroy(interp)
    assert failure is None, failure


def test_main_example_prints_versions():
    out = subprocess.run(
        [sys.executable, str(Path(__file__).parents[3] / "tools" / "qorv_versions.py")],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert "qorv_sdk 0.14.0" in out and "version 1" in out


def test_type_stub_describes_the_module():
    import ast
    import importlib.util

    origin = Path(importlib.util.find_spec("qorv_sdk").origin)
    stub = origin.parent / "qorv_sdk.pyi"
    assert stub.exists(), "the stub is installed next to the module"
    tree = ast.parse(stub.read_text())
    names = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert names == set(qorv_sdk.__all__)


# The array interface loads on the first block, through Python code (NumPy's version check) that can fail or
# be interrupted; each child process makes it do one or the other.
NUMPY_LOAD_IN_CHILD = """
import sys
import numpy as np, numpy.lib
import qorv_sdk_testing as q
def failing(version):
    raise {raised}
numpy.lib.NumpyVersion = failing
model = q.Model.from_file(sys.argv[1])
config = q.ProcessorConfig.optimal(model)
processor = q.Processor(model, config)
try:
    processor.process(np.zeros((1, config.num_frames), np.float32))
except BaseException as error:
    print(type(error).__name__, str(error), sep=": ")
"""


@pytest.mark.parametrize("raised,expected", [
    ("ValueError('no version')", "InternalFault: Failed to access NumPy array API capsule: no version"),
    ("KeyboardInterrupt()", "KeyboardInterrupt: "),
    ("SystemExit(3)", "SystemExit: 3"),
])
def test_a_failed_or_interrupted_numpy_load(model_path, raised, expected):
    env = {**os.environ, "PYTHONPATH": os.environ["QORV_TESTING_MODULE_DIR"]}
    child = subprocess.run([sys.executable, "-c", NUMPY_LOAD_IN_CHILD.format(raised=raised), model_path],
                           env=env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == expected.strip()

import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import qorv_sdk

FUNCTIONS = ["get_sdk_version", "get_compatible_model_version"]
CLASSES = ["Model", "ProcessorContext", "ProcessorConfig", "ProcessorParameter", "Processor", "ProcessorAsync",
           "VadParameter", "VadContext"]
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
    assert qorv_sdk.__doc__ == ""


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


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("qorv_sdk")
    try:
        import qorv_sdk as again

        assert again is first
    finally:
        sys.modules["qorv_sdk"] = first


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("_interpreters")
    # The main interpreter has the module already; a legacy subinterpreter
    # (shared GIL, extension checks off) reaches the module's own refusal.
    interp = interpreters.create(interpreters.new_config("legacy"))
    try:
        failure = interpreters.exec(
            interp,
            textwrap.dedent(
                """
                try:
                    import qorv_sdk
                except ImportError as error:
                    assert "subinterpreters" in str(error), str(error)
                else:
                    raise AssertionError("imported in a subinterpreter")
                """
            ),
        )
    finally:
        interpreters.destroy(interp)
    assert failure is None, failure


def test_main_example_prints_versions():
    out = subprocess.run(
        [sys.executable, str(Path(__file__).parents[2] / "tools" / "qorv_versions.py")],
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

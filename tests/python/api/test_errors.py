import inspect

import pytest

import qorv_sdk

TABLE = [
    (2, "ParameterOutOfRangeError",
     "Parameter value is outside the acceptable range. Check documentation for valid values."),
    (3, "ModelNotInitializedError",
     "Processor must be initialized before calling this operation. Call `Processor::initialize` first."),
    (4, "AudioConfigUnsupportedError",
     "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"),
    (5, "AudioConfigMismatchError", "Audio buffer configuration differs from the one provided during initialization"),
    (7, "InternalError", "Internal error occurred. Contact support."),
    (8, "ParameterFixedError", "The requested parameter is read-only for this model type and cannot be modified."),
    (100, "ModelInvalidError", "The model file is invalid or corrupted. Verify the file is correct."),
    (101, "ModelVersionUnsupportedError", "The model file version is not compatible with this SDK version."),
    (102, "ModelFilePathInvalidError", "The path to the model file is invalid"),
    (103, "FileSystemError", "The model file cannot be opened due to a filesystem error. Verify that the file exists."),
    (104, "ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
]
ONE_ARGUMENT = [name for _, name, _ in TABLE]
ALL_EXCEPTIONS = ONE_ARGUMENT + ["ModelDownloadError", "UnknownError"]


@pytest.mark.parametrize("code,name,message", TABLE)
def test_core_code_raises_its_class_and_message(testing_module, code, name, message):
    with pytest.raises(getattr(testing_module, name)) as caught:
        testing_module.raise_core_code(code)
    assert type(caught.value).__name__ == name
    assert caught.value.message == message
    assert caught.value.args == (message,)
    assert str(caught.value) == message


@pytest.mark.parametrize("code", [6, 9, 99, 105, 200, 2**32 - 1])
def test_unlisted_core_code_raises_unknown_error(testing_module, code):
    with pytest.raises(testing_module.UnknownError) as caught:
        testing_module.raise_core_code(code)
    message = f"Unknown error code: {code}"
    assert caught.value.message == message
    assert caught.value.error_code == code
    assert caught.value.args == (message, code)


def test_success_raises_nothing(testing_module):
    assert testing_module.raise_core_code(0) is None


def test_download_failure(testing_module):
    with pytest.raises(testing_module.ModelDownloadError) as caught:
        testing_module.raise_download_error("manifest has no entry for model 'x'")
    error = caught.value
    assert error.message == "Model download error: manifest has no entry for model 'x'"
    assert error.details == "manifest has no entry for model 'x'"
    assert error.args == (error.message, error.details)


def test_null_pointer_code_is_an_internal_fault_not_an_exception(testing_module):
    with pytest.raises(BaseException) as caught:
        try:
            testing_module.raise_core_code(1)
        except Exception:  # must not catch the fault
            pytest.fail("an internal fault was caught by 'except Exception'")
    fault = type(caught.value)
    assert fault.__bases__ == (BaseException,)
    assert not issubclass(fault, Exception)
    assert fault.__name__ not in dir(qorv_sdk)
    assert str(caught.value)
    # The module stays usable after the fault.
    assert testing_module.get_sdk_version() == "0.14.0"


@pytest.mark.parametrize("name", ALL_EXCEPTIONS)
def test_exception_classes(name):
    cls = getattr(qorv_sdk, name)
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class '{name}'>"
    assert cls.__doc__


@pytest.mark.parametrize("name", ONE_ARGUMENT)
def test_one_argument_construction(name):
    cls = getattr(qorv_sdk, name)
    assert str(inspect.signature(cls)) == "(message)"
    error = cls("something failed")
    assert error.message == "something failed"
    assert error.args == ("something failed",)
    assert str(error) == "something failed"
    with pytest.raises(AttributeError):
        error.message = "changed"
    with pytest.raises(TypeError):
        cls(message="something failed")
    with pytest.raises(TypeError):
        cls("something failed", extra=1)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(42)
    with pytest.raises(cls):
        raise cls("raised by an application")


def test_download_error_construction():
    assert str(inspect.signature(qorv_sdk.ModelDownloadError)) == "(message, details)"
    error = qorv_sdk.ModelDownloadError("Model download error: timeout", "timeout")
    assert (error.message, error.details) == ("Model download error: timeout", "timeout")
    assert error.args == ("Model download error: timeout", "timeout")
    with pytest.raises(AttributeError):
        error.details = "other"
    with pytest.raises(TypeError):
        qorv_sdk.ModelDownloadError("only a message")
    with pytest.raises(TypeError):
        qorv_sdk.ModelDownloadError(message="m", details="d")


def test_unknown_error_construction():
    assert str(inspect.signature(qorv_sdk.UnknownError)) == "(message, error_code)"
    error = qorv_sdk.UnknownError("Unknown error code: 7", 7)
    assert error.error_code == 7 and type(error.error_code) is int
    assert error.message == "Unknown error code: 7"
    assert error.args == ("Unknown error code: 7", 7)
    assert qorv_sdk.UnknownError("m", 2**32 - 1).error_code == 2**32 - 1
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            qorv_sdk.UnknownError("m", bad)
    with pytest.raises(TypeError):
        qorv_sdk.UnknownError("m", "7")
    with pytest.raises(TypeError):
        qorv_sdk.UnknownError("m", error_code=7)


def test_application_subclass_keeps_fields():
    class MyError(qorv_sdk.ModelInvalidError):
        pass

    error = MyError("custom")
    assert error.message == "custom" and isinstance(error, Exception)
    del error

import importlib
import os
import sys

import pytest


@pytest.fixture(scope="session")
def testing_module():
    """qorv_sdk built with hooks that raise what the module raises for a core code."""
    directory = os.environ.get("QORV_TESTING_MODULE_DIR")
    if not directory:
        pytest.fail("QORV_TESTING_MODULE_DIR must name the build directory of qorv_sdk_testing")
    sys.path.insert(0, directory)
    try:
        return importlib.import_module("qorv_sdk_testing")
    finally:
        sys.path.remove(directory)

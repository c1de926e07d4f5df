import importlib.machinery
import importlib.util
import os
import sys

import pytest


@pytest.fixture(scope="session")
def testing_module():
    """qorv_sdk built with hooks that raise what the module raises for a core code."""
    directory = os.environ.get("QORV_TESTING_MODULE_DIR")
    if not directory:
        pytest.fail("QORV_TESTING_MODULE_DIR must name the build directory of qorv_sdk_testing")
    spec = importlib.machinery.PathFinder.find_spec("qorv_sdk_testing", [directory])
    if spec is None:
        pytest.fail(f"no qorv_sdk_testing in {directory}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module

import os

import pytest


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.environ.get("BOOT_BUILD_DIR", "build"),
                     help="the CMake build tree that holds the tools under test")


@pytest.fixture(scope="session")
def build_dir(request):
    return os.path.abspath(request.config.getoption("--build-dir"))

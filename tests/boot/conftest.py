import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import guest_slots  # noqa: E402

# Every QEMU a boot test starts, however it starts it, waits for a guest slot.
guest_slots.install()


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.environ.get("BOOT_BUILD_DIR", "build"),
                     help="the CMake build tree that holds the images under test")


@pytest.fixture(scope="session")
def build_dir(request):
    return os.path.abspath(request.config.getoption("--build-dir"))

import pytest


def pytest_addoption(parser):
    parser.addoption("--fixture-dir", required=True)
    parser.addoption("--audit", required=True)


@pytest.fixture
def audit(request, tmp_path):
    import subprocess
    import sys

    def run(name, flavour, program_defines=()):
        lib = f"{request.config.getoption('--fixture-dir')}/libaudit_fixture_{name}_{flavour}.a"
        defines = [f"--program-defines={symbol}" for symbol in program_defines]
        return subprocess.run([sys.executable, request.config.getoption("--audit"), "--flavour", flavour,
                               "--probe", str(tmp_path / "probe"), *defines, lib], capture_output=True, text=True)
    return run

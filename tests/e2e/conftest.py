import os
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(PROJECT, "tests", "sandbox"))

from kestsandbox import Sandbox  # noqa: E402


def build_dir():
    return os.path.realpath(os.environ.get("KEST_BUILD_DIR", os.path.join(PROJECT, "build", "default")))


# Scratch files of the harness itself (pytest's tmp_path, tempfile) go to the
# build tree, never the machine's /tmp.
_SCRATCH = os.path.join(build_dir(), "e2e-tmp")
os.makedirs(_SCRATCH, exist_ok=True)
tempfile.tempdir = _SCRATCH


def sanitizer_build():
    """Whether the build under test is a sanitizer build (its programs are dynamic)."""
    try:
        with open(os.path.join(build_dir(), "CMakeCache.txt")) as cache:
            return any(line.strip() == "KEST_SANITIZE:BOOL=ON" for line in cache)
    except FileNotFoundError:
        return False


def built(*parts):
    path = os.path.join(build_dir(), *parts)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{parts[-1]} not built at {path} (set KEST_BUILD_DIR)")
    return path


@pytest.fixture(scope="session")
def updater():
    return built("src", "updater", "updater")


@pytest.fixture(scope="session")
def kestcksum():
    return built("src", "tools", "kestcksum")


@pytest.fixture(scope="session")
def driver():
    """tests/boot/boot_driver: single boot-partition and boot-image operations."""
    return built("tests", "boot", "boot_driver")


# The System V semaphore key of the boot lock.
BOOT_SEM_KEY = 0x09335808


def rc_of(result):
    """The result the boot driver printed as its last "rc=" line."""
    lines = [l for l in result.stdout.decode().splitlines() if l.startswith("rc=")]
    assert lines, (result.rc, result.stdout, result.stderr)
    return int(lines[-1][3:])


def driver_fields(sb, driver, *args):
    """Runs a test driver in the sandbox; the "key=value" words it printed, as texts."""
    r = sb.run([driver, *map(str, args)])
    out = dict(kv.split("=", 1) for line in r.stdout.decode().splitlines() for kv in line.split(" ") if "=" in kv)
    assert "rc" in out, (r.rc, r.stdout, r.stderr)
    return out


@pytest.fixture
def sb():
    with Sandbox() as sandbox:
        yield sandbox


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "flash_pause: passes the update's real 5-second pause before verifying the boot images; "
        "run in one build configuration only")

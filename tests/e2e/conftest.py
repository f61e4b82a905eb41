import os
import shutil
import uuid
import re
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(PROJECT, "src", "tools"))

from kestsim.sandbox import Sandbox  # noqa: E402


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


def hold_boot_lock(sb, creator=0, owner=None, holder=None, mode="600"):
    """A process of the sandbox holding the boot lock (tests/e2e/sem_holder.py):
    the set made by uid `creator` with `mode` when absent, given to `owner`, taken
    by `holder` (each default: the one before). Returns the process and its pid;
    a line on its stdin gives the lock back."""
    owner = creator if owner is None else owner
    holder = owner if holder is None else holder
    proc = sb.spawn(["/usr/bin/python3", os.path.join(os.path.realpath(HERE), "sem_holder.py"),
                     str(creator), str(owner), str(holder), mode])
    line = proc.stdout.readline().decode()
    assert line.startswith("held "), (line, proc.stderr.read() if proc.poll() is not None else b"")
    return proc, int(line.split()[1])


def wait_blocked_on_lock(sb, timeout=30):
    """The pid of a process of the sandbox asleep in a System V semaphore wait
    (the kernel's wait channel), once there is one."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if (os.readlink(f"/proc/{pid}/ns/mnt") == sb._mnt_ns
                        and "semtimedop" in open(f"/proc/{pid}/wchan").read()):
                    return int(pid)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass
        time.sleep(0.02)
    raise AssertionError("nothing waits for the boot lock")


def wait_for_log(sb, pattern, timeout):
    """The match of the first system-log text (head kept) that matches `pattern` in full, once logged."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for _, text in sb.syslog():
            if m := re.fullmatch(pattern, text):
                return m
        time.sleep(0.1)
    raise AssertionError(f"never logged: {pattern}")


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
def sb(verification_pause):
    with Sandbox() as sandbox:
        yield sandbox
        # Every pause the scenario passed at once asked for 5 seconds.
        import update_appliance
        assert update_appliance.pause_faults(sandbox) == []


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "real_pause: sits through the update's real 5-second pause before verifying the boot images "
        "(every other scenario passes it at once, and checks that 5 seconds were asked for)")
    config.addinivalue_line(
        "markers", "flash_pause: passes the update's 5-second pause before verifying the boot images, several "
        "times or with a second run")


@pytest.fixture
def work():
    """A scratch directory in the build tree (never the machine's /tmp)."""
    path = os.path.join(build_dir(), "e2e-work", uuid.uuid4().hex[:8])
    os.makedirs(path)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(autouse=True)
def verification_pause(request):
    """Skips the verification pause unless the scenario is marked real_pause
    (the sandbox checks the skipped pauses before it closes)."""
    import update_appliance
    update_appliance.SKIP_PAUSE = request.node.get_closest_marker("real_pause") is None

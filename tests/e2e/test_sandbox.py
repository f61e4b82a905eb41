"""The sandbox itself: nothing it made outlives a test, even one that fails or
a test process that is killed."""
import glob
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "src", "tools")

SCENARIO = textwrap.dedent(f"""
    import os, sys, time
    sys.path.insert(0, {SANDBOX_DIR!r})
    from kestsim.sandbox import Sandbox

    def test_fails_on_purpose():
        with Sandbox() as sb:
            sb.partition("/dev/kestboot2", files={{"zImage": b"x"}})
            sb.volume("/volume1", size_mb=8)
            sb.sh("mkdir -p /tmp/bootmnt && mount /dev/kestboot2 /tmp/bootmnt")
            print("TOKEN", sb.token, sb.pid, flush=True)
            if os.environ.get("HANG"):
                time.sleep(600)
            assert False, "fails on purpose"
""")


def loops_of(token):
    found = []
    for path in glob.glob("/sys/block/loop*/loop/backing_file"):
        try:
            with open(path) as f:
                if token in f.read():
                    found.append(path)
        except OSError:
            pass
    return found


def wait_gone(token, pid, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not loops_of(token) and not os.path.exists(f"/proc/{pid}"):
            return True
        time.sleep(0.1)
    return False


def run_scenario(tmp, env=None):
    test_file = os.path.join(tmp, "test_throwaway.py")
    with open(test_file, "w") as f:
        f.write(SCENARIO)
    return subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", test_file],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env={**os.environ, **(env or {})})


def read_token(proc):
    for line in proc.stdout:
        if line.startswith(b"TOKEN "):
            _, token, pid = line.split()
            return token.decode(), int(pid)
    raise AssertionError("throw-away scenario printed no token")


def test_a_failing_test_leaves_no_loop_device_mount_or_process():
    with tempfile.TemporaryDirectory() as tmp:
        proc = run_scenario(tmp)
        token, pid = read_token(proc)
        proc.wait(timeout=60)
        assert proc.returncode == 1  # the scenario did fail
        assert wait_gone(token, pid)


def test_a_killed_test_process_leaves_nothing_behind():
    with tempfile.TemporaryDirectory() as tmp:
        proc = run_scenario(tmp, {"HANG": "1"})
        token, pid = read_token(proc)
        assert loops_of(token)  # attached while the scenario runs
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        assert wait_gone(token, pid)

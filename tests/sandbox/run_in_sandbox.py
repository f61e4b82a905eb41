"""Runs one program (a unit-test binary) inside a fresh appliance sandbox and
exits with its status: `run_in_sandbox.py PROGRAM [ARGS...]`."""
import os
import sys

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "src", "tools"))
from kestsim.sandbox import Sandbox  # noqa: E402


def main():
    program = os.path.abspath(sys.argv[1])
    with Sandbox(extra_dirs=[os.path.dirname(program)]) as sb:
        r = sb.run([program] + sys.argv[2:], cwd="/tmp", env={"KEST_IN_SANDBOX": "1"})
    sys.stdout.buffer.write(r.stdout)
    sys.stderr.buffer.write(r.stderr)
    return r.rc if r.rc >= 0 else 128 - r.rc


if __name__ == "__main__":
    sys.exit(main())

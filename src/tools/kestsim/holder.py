"""Inside half of the appliance sandbox.

Started by kestsim.sandbox.Sandbox under `unshare --mount --ipc`: builds the
appliance's root as an overlay of the machine's / with a tmpfs upper layer at
/mnt/root, then stays alive as the namespace's anchor. It reads the install-flag
FIFO and the /dev/log datagram socket and forwards what arrives to the harness
as JSON lines on stdout; it answers "sync" (drain and report) and "quit" on
stdin. When the harness goes away (stdin closes, or the parent dies) it exits,
the namespace dies with it, and every mount in it is gone.
"""
import base64
import ctypes
import json
import os
import select
import signal
import socket
import stat
import subprocess
import sys

PR_SET_PDEATHSIG = 1
ROOT = "/mnt/root"
HARNESS = "/mnt/harness"


def sh(*argv):
    subprocess.run(argv, check=True)


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def build_root(project_dir, extra_dirs):
    sh("mount", "--make-rprivate", "/")
    sh("mount", "-t", "tmpfs", "-o", "mode=755", "kestsbx", "/mnt")
    for d in ("ovl/upper", "ovl/work", "root", "harness"):
        os.makedirs(f"/mnt/{d}")
    sh("mount", "-t", "overlay", "overlay", "-o",
       "lowerdir=/,upperdir=/mnt/ovl/upper,workdir=/mnt/ovl/work", ROOT)
    sh("mount", "-t", "proc", "proc", f"{ROOT}/proc")
    for d, opts in (("tmp", "mode=1777"), ("run", "mode=755"), ("dev", "mode=755"),
                    ("sys", "mode=755"), ("proc/sys/kernel", "mode=755")):
        os.makedirs(f"{ROOT}/{d}", exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", opts, f"kestsbx-{d.replace('/', '-')}", f"{ROOT}/{d}")
    for name, minor in (("null", 3), ("zero", 5), ("full", 7), ("random", 8), ("urandom", 9)):
        os.mknod(f"{ROOT}/dev/{name}", stat.S_IFCHR | 0o666, os.makedev(1, minor))
    os.symlink("/proc/self/fd", f"{ROOT}/dev/fd")
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{i}", f"{ROOT}/dev/{name}")
    os.makedirs(f"{ROOT}/dev/shm")
    # The project (binaries, scripts) and any build tree outside it are visible
    # at their own paths, read-only.
    for source in [project_dir] + extra_dirs:
        target = ROOT + source
        os.makedirs(target, exist_ok=True)
        sh("mount", "--bind", source, target)
        sh("mount", "-o", "remount,bind,ro", target)


def main():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    build_root(sys.argv[1], sys.argv[2:])

    flag_path = f"{ROOT}/proc/sys/kernel/kest_install_flag"
    os.mkfifo(flag_path, 0o666)
    flag_fd = os.open(flag_path, os.O_RDWR | os.O_NONBLOCK)

    log_sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log_sock.bind(f"{ROOT}/dev/log")
    os.chmod(f"{ROOT}/dev/log", 0o666)
    log_sock.setblocking(False)

    def drain():
        while True:
            try:
                data = os.read(flag_fd, 4096)
            except BlockingIOError:
                break
            if not data:
                break
            emit({"ev": "flag", "data": base64.b64encode(data).decode()})
        while True:
            try:
                data = log_sock.recv(65536)
            except BlockingIOError:
                break
            emit({"ev": "log", "data": base64.b64encode(data).decode()})

    emit({"ev": "ready"})
    stdin = sys.stdin.buffer
    while True:
        ready, _, _ = select.select([stdin, flag_fd, log_sock], [], [])
        drain()
        if stdin in ready:
            line = stdin.readline()
            if not line or line.strip() == b"quit":
                return
            if line.strip() == b"sync":
                drain()
                emit({"ev": "synced"})


if __name__ == "__main__":
    main()

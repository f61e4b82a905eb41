"""The appliance sandbox: run the real updater as root against a simulated
appliance without touching this machine.

    with Sandbox() as sb:
        sb.write("/etc.defaults/VERSION", 'buildnumber="7321"\\n')
        sb.partition("/dev/kestboot2", files={"zImage": b"kernel"})
        sb.volume("/volume1", size_mb=64)
        r = sb.run([updater, "-a", "/tmpRoot"])
        assert r.rc == 0
        assert (3, "updater:123 Start of the updater...") in sb.syslog()

Each sandbox is a private mount and IPC namespace whose root is a
copy-on-write overlay of the machine's / (tmpfs upper layer), with fresh /proc,
/tmp, /run, /sys, a private /dev (null, zero, full, random, urandom, the
scenario's device nodes), a tmpfs /proc/sys/kernel holding the install-flag
FIFO, and a /dev/log socket. Every path given to a method is an absolute path
inside the sandbox. Nothing outlives the `with` block, even when a test fails
or the test process is killed: the namespace dies with its holder process, its
mounts with it, and loop devices are attached with auto-clear so they detach
once nothing holds them.
"""
import base64
import ctypes
import dataclasses
import errno
import fcntl
import json
import os
import re
import shlex
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree this module runs from (src/tools/kestsim), shown read-only
# inside every sandbox; installed, the tool folder that holds it.
_SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
PROJECT_DIR = (_SOURCE_TREE if os.path.exists(os.path.join(_SOURCE_TREE, "CMakeLists.txt"))
               else os.path.dirname(HERE))
HOLDER = os.path.join(HERE, "holder.py")
PYTHON = "/usr/bin/python3"
SANDBOX_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
KEPT_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ")

LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LO_FLAGS_AUTOCLEAR = 4
LOOP_MAJOR = 7

SYSLOG_LINE = re.compile(
    rb"^<(\d+)>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?([^\[:]*)(?:\[\d+\])?: (.*?)\n?$", re.S)


@dataclasses.dataclass
class Result:
    rc: int
    stdout: bytes
    stderr: bytes


@dataclasses.dataclass
class Counter:
    """What the harness saw written to the install-flag file."""
    writes: bytes
    history: list  # counter value after each write, starting from 0

    @property
    def final(self):
        return self.history[-1] if self.history else 0

    @property
    def balanced(self):
        """Never below 0 or above 1, back at 0, and nothing but "0" and "1" written."""
        return (set(self.writes) <= {ord("0"), ord("1")}
                and all(0 <= v <= 1 for v in self.history) and self.final == 0)


class SandboxError(RuntimeError):
    pass


class Sandbox:
    def __init__(self, project_dir=PROJECT_DIR, extra_dirs=(), image_dir=None):
        """`extra_dirs`: host directories to show read-only at their own paths
        (a build tree outside the project; KEST_BUILD_DIR is added by itself).
        `image_dir`: where the loop devices' backing files are made (default:
        the sandbox's own scratch space), such as a file system that logs
        what reaches each device."""
        self.image_dir = image_dir
        self.project_dir = os.path.realpath(project_dir)
        self.extra_dirs = []
        build = os.environ.get("KEST_BUILD_DIR")
        for d in list(extra_dirs) + ([build] if build else []):
            d = os.path.realpath(d)
            if not (d + "/").startswith(self.project_dir + "/") and d not in self.extra_dirs:
                self.extra_dirs.append(d)
        self.token = uuid.uuid4().hex[:12]
        self._holder = None
        self._events = []
        self._cond = threading.Condition()
        self._loops = {}  # device node -> (loop fd, loop number, image path)
        self._spawned = []

    # ---- lifetime -------------------------------------------------------
    def __enter__(self):
        self._holder = subprocess.Popen(
            ["unshare", "--mount", "--ipc", PYTHON, HOLDER, self.project_dir] + self.extra_dirs,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_events, daemon=True)
        self._reader.start()
        self._wait_for("ready", 30)
        self.pid = self._holder.pid
        self.root = f"/proc/{self.pid}/root/mnt/root"
        self.scratch = f"/proc/{self.pid}/root/mnt/harness"
        self.images = self.image_dir or self.scratch
        self._mnt_ns = os.readlink(f"/proc/{self.pid}/ns/mnt")
        # The sandbox shares this machine's kernel: module tools only record.
        for tool in ("/sbin/insmod", "/sbin/rmmod", "/sbin/modprobe"):
            self.stand_in(tool)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self._holder is None:
            return
        self._kill_namespace_processes()
        try:
            self._holder.stdin.write(b"quit\n")
            self._holder.stdin.flush()
            self._holder.stdin.close()
        except OSError:
            pass
        try:
            self._holder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._holder.kill()
            self._holder.wait()
        for fd, _, _ in self._loops.values():
            os.close(fd)
        self._loops.clear()
        self._holder.stdout.close()
        self._holder.stderr.close()
        self._holder = None

    def _kill_namespace_processes(self):
        for proc in self._spawned:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == self._holder.pid:
                continue
            try:
                if os.readlink(f"/proc/{pid}/ns/mnt") == self._mnt_ns:
                    os.kill(int(pid), signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass

    # ---- events from the holder ----------------------------------------
    def _read_events(self):
        for line in self._holder.stdout:
            event = json.loads(line)
            with self._cond:
                self._events.append(event)
                self._cond.notify_all()

    def _wait_for(self, name, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if any(e["ev"] == name for e in self._events):
                    self._events = [e for e in self._events if e["ev"] != name]
                    return
                left = deadline - time.monotonic()
                if left <= 0 or self._holder.poll() is not None:
                    err = self._holder.stderr.read().decode(errors="replace") if self._holder.poll() is not None else ""
                    raise SandboxError(f"sandbox holder did not report {name!r}: {err}")
                self._cond.wait(left)

    def _sync(self):
        self._holder.stdin.write(b"sync\n")
        self._holder.stdin.flush()
        self._wait_for("synced", 10)

    def syslog(self):
        """Every system-log message so far, as (priority, text) with the text
        after "updater[pid]: " (priority is the severity, 3 for error)."""
        return [(pri & 7, text) for pri, _, text in self.syslog_records()]

    def syslog_records(self):
        """(full priority value, identity, text) of every system-log message."""
        self._sync()
        out = []
        with self._cond:
            for e in self._events:
                if e["ev"] != "log":
                    continue
                raw = base64.b64decode(e["data"])
                m = SYSLOG_LINE.match(raw)
                if m is None:
                    raise SandboxError(f"malformed syslog datagram: {raw!r}")
                out.append((int(m.group(1)), m.group(2).decode(), m.group(3).decode(errors="replace")))
        return out

    def syslog_texts(self):
        """The system-log texts with their "tag:line " head removed."""
        return [re.sub(r"^\S+?:\d+ ", "", text, count=1) for _, text in self.syslog()]

    def counter(self):
        self._sync()
        with self._cond:
            writes = b"".join(base64.b64decode(e["data"]) for e in self._events if e["ev"] == "flag")
        value, history = 0, []
        for byte in writes:
            value += 1 if byte == ord("1") else -1 if byte == ord("0") else 0
            history.append(value)
        return Counter(writes, history)

    # ---- files ------------------------------------------------------------
    def host_path(self, path):
        """Where a sandbox path can be reached from the test process."""
        if not path.startswith("/"):
            raise ValueError(f"sandbox paths are absolute: {path}")
        return self.root + path

    def write(self, path, data, mode=None):
        full = self.host_path(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(full, mode)

    def read(self, path):
        with open(self.host_path(path), "rb") as f:
            return f.read()

    def read_text(self, path):
        return self.read(path).decode()

    def exists(self, path):
        return os.path.lexists(self.host_path(path))

    def mkdir(self, path, mode=0o755):
        os.makedirs(self.host_path(path), mode=mode, exist_ok=True)

    def remove(self, path):
        full = self.host_path(path)
        if os.path.isdir(full) and not os.path.islink(full):
            subprocess.run(["rm", "-rf", "--", full], check=True)
        elif os.path.lexists(full):
            os.unlink(full)

    def symlink(self, target, path):
        os.makedirs(os.path.dirname(self.host_path(path)), exist_ok=True)
        os.symlink(target, self.host_path(path))

    def listdir(self, path):
        """The entries of `path`, without those the harness put there to show the
        project and build trees (a clone under /tmp shows up in /tmp)."""
        shown = set()
        prefix = path.rstrip("/") + "/"
        for d in [self.project_dir] + self.extra_dirs:
            if d.startswith(prefix):
                shown.add(d[len(prefix):].split("/", 1)[0])
        return sorted(set(os.listdir(self.host_path(path))) - shown)

    def copy_in(self, host_file, path, mode=0o755):
        with open(host_file, "rb") as f:
            self.write(path, f.read(), mode)

    def kernel(self, name, value):
        """A file under /proc/sys/kernel, such as kest_serial."""
        self.write(f"/proc/sys/kernel/{name}", value)

    # ---- running things ------------------------------------------------
    def _command(self, argv, cwd, env):
        environment = {"PATH": SANDBOX_PATH, "LANG": "C", "HOME": "/root"}
        environment.update({k: os.environ[k] for k in KEPT_ENV if k in os.environ})
        environment.update(env or {})
        launcher = 'cd "$1" || exit 127; shift; exec "$@"'
        return (["nsenter", "-t", str(self.pid), "-m", "-i", "--",
                 "chroot", "/mnt/root", "/usr/bin/env", "-i"]
                + [f"{k}={v}" for k, v in environment.items()]
                + ["/bin/sh", "-c", launcher, "sh", cwd] + list(argv))

    def run(self, argv, cwd="/", env=None, timeout=300, input=None):
        """Runs argv inside the sandbox as root and waits for it."""
        proc = subprocess.run(self._command(argv, cwd, env), input=input, capture_output=True, timeout=timeout)
        return Result(proc.returncode, proc.stdout, proc.stderr)

    def sh(self, script, check=True, **kwargs):
        """Runs a shell script inside the sandbox (for set-up); fails the test when it fails."""
        r = self.run(["/bin/sh", "-c", script], **kwargs)
        if check and r.rc != 0:
            raise SandboxError(f"sandbox command failed ({r.rc}): {script}\n{r.stderr.decode(errors='replace')}")
        return r

    def spawn(self, argv, cwd="/", env=None):
        """Starts argv inside the sandbox without waiting; killed at teardown at the latest."""
        proc = subprocess.Popen(self._command(argv, cwd, env), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._spawned.append(proc)
        return proc

    def _ns(self, *argv):
        """Runs a command in the sandbox's namespaces outside its root (for mounts)."""
        return subprocess.run(["nsenter", "-t", str(self.pid), "-m", "-i", "--", *argv],
                              check=True, capture_output=True)

    # ---- stand-ins for the appliance's programs --------------------------
    def stand_in(self, path, rc=0, stdout="", script=""):
        """Puts a script at `path` that records its arguments, runs `script`
        (shell code, may be empty), prints `stdout` and exits with `rc`."""
        record = f"/run/standin-calls/{path.strip('/').replace('/', '_')}"
        # Tools such as /sbin/insmod are absolute links into the machine's own
        # tree: writing through one would replace the machine's program.
        if os.path.islink(self.host_path(path)):
            os.unlink(self.host_path(path))
        body = ("#!/bin/sh\n"
                f"mkdir -p /run/standin-calls\n"
                f"{{ for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\036\\0'; }} >> {shlex.quote(record)}\n"
                f"{script}\n"
                f"printf '%s' {shlex.quote(stdout)}\n"
                f"exit {int(rc)}\n")
        self.write(path, body, 0o755)

    def calls(self, path):
        """The argument vectors (with argv[0]) of every call of a stand-in."""
        record = f"/run/standin-calls/{path.strip('/').replace('/', '_')}"
        if not self.exists(record):
            return []
        calls, current = [], []
        for field in self.read(record).split(b"\0")[:-1]:
            if field == b"\036":
                calls.append(current)
                current = []
            else:
                current.append(field.decode(errors="replace"))
        return calls

    # ---- devices, partitions and volumes ------------------------------
    def _attach_loop(self, image):
        image_fd = os.open(image, os.O_RDWR)
        try:
            with open("/dev/loop-control", "rb") as ctl:
                for _ in range(64):
                    number = fcntl.ioctl(ctl, LOOP_CTL_GET_FREE)
                    loop_fd = os.open(f"/dev/loop{number}", os.O_RDWR)
                    info = struct.pack("=5Q4I64s64s32s2Q", 0, 0, 0, 0, 0, 0, 0, 0, LO_FLAGS_AUTOCLEAR,
                                       os.path.basename(image).encode()[:63], b"", b"", 0, 0)
                    config = struct.pack("=II", image_fd, 0) + info + b"\0" * 64
                    try:
                        fcntl.ioctl(loop_fd, LOOP_CONFIGURE, config)
                        return loop_fd, number
                    except OSError as e:
                        os.close(loop_fd)
                        if e.errno != errno.EBUSY:
                            raise
                raise SandboxError("no free loop device")
        finally:
            os.close(image_fd)

    def _fill_dir(self, directory, files):
        for rel, content in (files or {}).items():
            full = os.path.join(directory, rel.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if isinstance(content, Symlink):
                os.symlink(content.target, full)
            else:
                with open(full, "wb") as f:
                    f.write(content.encode() if isinstance(content, str) else content)

    def partition(self, node, files=None, size_mb=16, fstype="ext2"):
        """An ext2 (or ext3/ext4) file system on a loop device, filled with `files`
        ({relative path: bytes | str | Symlink}), reachable as the block device `node`."""
        name = f"kestsbx-{self.token}-{node.strip('/').replace('/', '_')}"
        image = f"{self.images}/{name}.img"
        source = f"{self.scratch}/{name}.src"
        os.makedirs(source)
        self._fill_dir(source, files)
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run([f"mkfs.{fstype}", "-q", "-F", "-d", source, image], check=True, capture_output=True)
        subprocess.run(["rm", "-rf", "--", source], check=True)
        return self.attach_image(node, image)

    def disk(self, node, size_kib):
        """A blank block device of exactly `size_kib` KiB on a loop device,
        reachable as `node`; partition or fill it from inside the sandbox."""
        name = f"kestsbx-{self.token}-{node.strip('/').replace('/', '_')}"
        image = f"{self.images}/{name}.img"
        with open(image, "wb") as f:
            f.truncate(size_kib << 10)
        return self.attach_image(node, image)

    def attach_image(self, node, image):
        """The existing image file `image` on a loop device reachable as
        `node`, in place of what `node` was before (the earlier loop device
        goes once nothing holds it)."""
        if node in self._loops:
            os.close(self._loops.pop(node)[0])
        loop_fd, number = self._attach_loop(image)
        self._loops[node] = (loop_fd, number, image)
        self.device(node, LOOP_MAJOR, number)
        return f"/dev/loop{number}"

    def device(self, node, major, minor, block=True, mode=0o600):
        full = self.host_path(node)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if os.path.lexists(full):
            os.unlink(full)
        os.mknod(full, (stat.S_IFBLK if block else stat.S_IFCHR) | mode, os.makedev(major, minor))

    def partition_files(self, node):
        """{relative path: bytes} of the regular files on a partition, and
        {relative path: Symlink} of its links, read through a read-only mount."""
        _, number, _ = self._loops[node]
        peek = f"/mnt/peek-{number}"
        self._ns("mkdir", "-p", peek)
        self._ns("mount", "-o", "ro", f"/dev/loop{number}", peek)
        try:
            base = f"/proc/{self.pid}/root{peek}"
            out = {}
            for dirpath, dirnames, filenames in os.walk(base):
                dirnames[:] = [d for d in dirnames if d != "lost+found" or dirpath != base]
                for fn in filenames:
                    full = os.path.join(dirpath, fn)
                    rel = os.path.relpath(full, base)
                    if os.path.islink(full):
                        out[rel] = Symlink(os.readlink(full))
                    else:
                        with open(full, "rb") as f:
                            out[rel] = f.read()
            return out
        finally:
            self._ns("umount", peek)

    def volume(self, path, size_mb=64, readonly=False, files=None, fstype="tmpfs", size_kib=None):
        """A data volume mounted at `path`: tmpfs of `size_mb` (or exactly
        `size_kib`, a multiple of the page size), or an ext4/ext2 file system on
        a loop device; filled with `files`, then made read-only when asked."""
        self.mkdir(path)
        if fstype == "tmpfs":
            size = f"{size_kib}k" if size_kib is not None else f"{size_mb}m"
            self._ns("mount", "-t", "tmpfs", "-o", f"size={size},mode=755",
                     f"kestvol-{self.token}", f"/mnt/root{path}")
        else:
            node = f"/dev/kestvol-{path.strip('/').replace('/', '_')}"
            loop = self.partition(node, size_mb=size_mb, fstype=fstype)
            self._ns("mount", loop, f"/mnt/root{path}")
        self._fill_dir(self.host_path(path), files)
        if readonly:
            self._ns("mount", "-o", "remount,ro", f"/mnt/root{path}")

    def semaphore(self, key):
        """The value of semaphore 0 of the System V set `key` in the sandbox's IPC namespace, or None."""
        code = ("import ctypes,sys\n"
                "libc=ctypes.CDLL(None,use_errno=True)\n"
                f"i=libc.semget({key},0,0)\n"
                "print('none' if i<0 else libc.semctl(i,0,12))\n")
        out = subprocess.run(["nsenter", "-t", str(self.pid), "-i", "--", PYTHON, "-c", code],
                             check=True, capture_output=True).stdout.decode().strip()
        return None if out == "none" else int(out)

    def semaphore_set(self, key):
        """{"uid", "cuid", "mode"} of the System V set `key` in the sandbox's IPC
        namespace (mode: its permission bits), or None."""
        table = self.run(["/bin/cat", "/proc/sysvipc/sem"]).stdout.decode().splitlines()
        names = table[0].split()
        for line in table[1:]:
            row = dict(zip(names, line.split()))
            if int(row["key"]) == key:
                return {"uid": int(row["uid"]), "cuid": int(row["cuid"]), "mode": int(row["perms"], 8)}
        return None


@dataclasses.dataclass(frozen=True)
class Symlink:
    target: str

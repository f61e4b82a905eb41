"""What a complete update must leave behind when the process is killed or a
system call fails underneath it, shared by the crash-safety scenarios in
tests/e2e and the long campaigns in tests/crash.

The appliance is the complete-update appliance of update_appliance, with a
factory partition whose bootloader configuration the update replaces, so
that every step of the flash phase does real work."""
import os
import signal
import time
import zlib

from update_appliance import (skipping_pause, BACKUP, BOOT, BOOT_SEM_KEY, FACTORY, NEW, OLD, PATCH, STAGED, SUCCESS, VOLUME,
                              appliance, run_update, update_log)

GRUB_CONF = "KestBootLoader.conf"
OLD_GRUB = b"menuentry 'KOS old' {}\n"
NEW_GRUB = b"menuentry 'KOS new' {}\n"
# The rows the package brings that are on the partition before the update:
# a complete backup holds each of them as it was.
BACKED_UP = ("zImage", "rd.gz", "grub_cksum.kest", "checksum.kest")


def crash_appliance(sb, updater, kestcksum, **kwargs):
    """The complete-update appliance with a factory partition to update;
    returns the package's checksum list, which the new boot set carries."""
    extra = dict(kwargs.pop("patch_files", None) or {}, **{GRUB_CONF: NEW_GRUB, "GRUB_VER": b"GRUB_VERSION=4\n"})
    listing = appliance(sb, updater, kestcksum, patch_files=extra, listed=sorted(NEW) + [GRUB_CONF],
                        factory_files={f"EFI/boot/{GRUB_CONF}": OLD_GRUB, "GRUB_VER": "GRUB_VERSION=3\n"},
                        hw_version="RN405+", **kwargs)
    return b"".join(l for l in listing.splitlines(keepends=True) if l.split()[2].decode() in NEW)


def files_of(sb, node):
    """The files of a partition; read through the mount a killed run left, when
    there is one (the device cannot be mounted a second time read-only)."""
    _, number, _ = sb._loops[node]
    left = sb.host_path("/tmp/bootmnt")
    if mounted(sb, "/tmp/bootmnt") and os.stat(left).st_dev == os.makedev(7, number):
        out = {}
        for dirpath, dirnames, filenames in os.walk(left):
            dirnames[:] = [d for d in dirnames if d != "lost+found" or dirpath != left]
            for fn in filenames:
                with open(os.path.join(dirpath, fn), "rb") as f:
                    out[os.path.relpath(os.path.join(dirpath, fn), left)] = f.read()
        return out
    return sb.partition_files(node)


def boot_state(sb, listing, old=OLD):
    """"old", "new" (every new image with the package's lines as the list), or "mixed"."""
    files = files_of(sb, BOOT)
    if files == old:
        return "old"
    if ({k: files.get(k) for k in NEW} == NEW and files.get("vender") == OLD["vender"]
            and sorted(files.get("checksum.kest", b"").splitlines()) == sorted(listing.splitlines())
            and set(files) == set(old)):
        return "new"
    return "mixed"


def backup_complete(sb, old=OLD):
    return all(sb.exists(f"{BACKUP}/{name}") and sb.read(f"{BACKUP}/{name}") == old[name] for name in BACKED_UP)


def staged_complete(sb):
    """The root file system, unpacked or moved, with the volume's checksum line
    the next boot checks it by, and the packages are on the volume."""
    staged = {n for n in STAGED if sb.exists(f"{VOLUME}/{n}")}
    archives = staged & {"KestUpgrade.tar", "KestUpgrade.tar.gz"}
    if "KestUpgradePackages" not in staged or len(archives) != 1 or not sb.exists(f"{VOLUME}/checksum.kest"):
        return False
    (name,) = archives
    data = sb.read(f"{VOLUME}/{name}")
    return sb.read_text(f"{VOLUME}/checksum.kest").split()[:3] == [str(zlib.crc32(data)), str(len(data)), name]


def namespace_processes(sb):
    """Processes in the sandbox other than its holder and the harness's helpers."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == sb.pid:
            continue
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") == sb._mnt_ns:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    pids.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return pids


def wait_no_processes(sb, timeout=5.0):
    """True when nothing of a killed run is left running within `timeout`
    (a command already started may finish what it does, but nothing may stay)."""
    deadline = time.monotonic() + timeout
    while namespace_processes(sb):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def mounted(sb, path):
    return sb.run(["/bin/mountpoint", "-q", path]).rc == 0


def lock_faults(sb):
    """What is left held: the boot lock, the install-flag counter above 0, a mount."""
    faults = []
    if sb.semaphore(BOOT_SEM_KEY) not in (None, 1):
        faults.append(f"semaphore at {sb.semaphore(BOOT_SEM_KEY)}")
    if sb.counter().final != 0:
        faults.append(f"install-flag counter at {sb.counter().final}")
    faults += [f"{path} mounted" for path in ("/tmp/bootmnt", "/tmpRoot") if mounted(sb, path)]
    return faults


def lock_free(sb):
    return not lock_faults(sb)


def factory_conf(sb):
    return files_of(sb, FACTORY).get(f"EFI/boot/{GRUB_CONF}")


def start_update(sb, wrapper=(), skip_pause=True):
    """The update started without waiting; the process is the updater itself
    (or its wrapper), every launcher before it replaced by exec. Only with
    `skip_pause` off is it the updater itself when there is no wrapper: the
    pause is skipped by an strace in front of it."""
    argv = [*wrapper, f"{PATCH}/updater"]
    return sb.spawn(skipping_pause(argv) if skip_pause else argv)


def kill_after(proc, seconds):
    """SIGKILL at `seconds` after the start; False when the run ended before."""
    try:
        proc.wait(timeout=seconds)
        return False
    except Exception:  # still running: the kill point is reached
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        return True


def under_strace(*options, output="/dev/null"):
    """strace before the updater, execed in place; LeakSanitizer cannot work under ptrace."""
    return ("/bin/sh", "-c", 'ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" exec /usr/bin/strace "$@"',
            "strace", "-o", output, *options)


def kill_wrapper(syscall, nth=1, path=None):
    """strace tracing the updater alone (not its commands) that kills it with
    SIGKILL when it enters its `nth` `syscall`, counting only the calls on
    `path` when one is given."""
    on_path = ("-P", path) if path else ()
    return under_strace(*on_path, "-e", f"trace={syscall}", "-e", f"inject={syscall}:signal=SIGKILL:when={nth}")


# Runs the real program; when its arguments match and no kill was done yet,
# kills the updater that started it (its nearest ancestor named updater),
# before the command runs or after it.
KILLING_COMMAND = """#!/bin/sh
kill_updater() {{
  [ -e /run/killed-once ] && return 1
  case "$*" in {pattern}) ;; *) return 1;; esac
  touch /run/killed-once
  p=$PPID
  while [ "$p" -gt 1 ] && [ "$(cat /proc/$p/comm)" != updater ]; do p=$(cut -d" " -f4 /proc/$p/stat); done
  [ "$p" -gt 1 ] && kill -KILL "$p"
}}
{before}
{real} "$@"; rc=$?
{after}
exit $rc
"""


def kill_at_command(sb, program, pattern, when="after"):
    """Wraps `program` so that its first call whose arguments ("$*") match the
    shell `pattern` kills the updater, `when` "before" the command runs or
    "after" it; every other call runs the program as it is."""
    real = f"/run/{os.path.basename(program)}.real"
    sb.sh(f"[ -e {real} ] || cp {program} {real}")
    kill = 'kill_updater "$@"'
    sb.write(program, KILLING_COMMAND.format(
        pattern=pattern.replace(" ", "\\ "), real=real,
        before=f"{kill} && exit 137" if when == "before" else "",
        after=kill if when == "after" else ""), 0o755)


def inject_wrapper(syscall, errno_name, nth):
    """strace that makes the `nth` call of `syscall` fail with `errno_name` in
    the updater and in every command it starts."""
    return under_strace("-f", "-e", f"trace={syscall}", "-e", f"inject={syscall}:error={errno_name}:when={nth}")


def after_kill(sb, listing):
    """The invariants right after a kill: a list of what broke (empty when none),
    and the boot set found."""
    faults = []
    if not wait_no_processes(sb):
        faults.append(f"processes left: {namespace_processes(sb)}")
    state = boot_state(sb, listing)
    if state == "mixed" and not backup_complete(sb):
        faults.append("boot partition half-written and no complete backup")
    if sb.semaphore(BOOT_SEM_KEY) not in (None, 1):
        faults.append(f"semaphore at {sb.semaphore(BOOT_SEM_KEY)}")
    return faults, state


def second_run(sb, listing):
    """The same update run again, unmodified: a list of what broke and its exit status."""
    r = run_update(sb)
    faults = []
    texts = sb.syslog_texts()
    if r.rc == 0:
        if boot_state(sb, listing) != "new":
            faults.append("second run reported success without the new boot set")
        if factory_conf(sb) != NEW_GRUB:
            faults.append("second run reported success without the factory partition update")
        if not staged_complete(sb):
            faults.append("second run reported success without the staged package")
    elif not any(t.startswith("Failed to accomplish the update! (errno = ") for t in texts[-5:]):
        faults.append(f"second run failed ({r.rc}) without its failure line")
    faults += [f"{f} after the second run" for f in lock_faults(sb)]
    if not wait_no_processes(sb):
        faults.append(f"processes left after the second run: {namespace_processes(sb)}")
    return faults, r.rc


# Lines of the factory step that make it leave the installed configuration.
FACTORY_SKIP_REASONS = ("Failed to mount factory partition", "Failed to get old GRUB version",
                        "Failed to get HW version", "Failed to get build number", "new GRUB version file does not exist")


def after_failure(sb, r, listing, old=OLD):
    """The invariants after a run that a failed system call may have cut short:
    a list of what broke (empty when none) and a short outcome."""
    faults = []
    texts = sb.syslog_texts()
    log = update_log(sb) if sb.exists("/var/log/kestupdate.log") else []
    if r.rc < 0 or r.rc > 255:
        faults.append(f"killed by signal {-r.rc}")
    state = boot_state(sb, listing, old)
    if r.rc == 127 and not any(t.endswith("Start of the updater...") for t in texts):
        # The loader could not read the program: nothing of the update ran.
        outcome = "never started (loader, 127)"
        if state != "old":
            faults.append(f"boot set {state} although the program never started")
    elif r.rc == 0:
        outcome = "success"
        if SUCCESS not in texts:
            faults.append("exit 0 without the success line")
        if state != "new":
            faults.append(f"success reported with a {state} boot set")
        # The version rules skip the configuration when the installed version
        # cannot be read, and say so; it must be whole either way.
        if factory_conf(sb) not in (NEW_GRUB, OLD_GRUB):
            faults.append("success reported with a damaged factory partition")
        elif factory_conf(sb) == OLD_GRUB:
            if any(t.endswith(FACTORY_SKIP_REASONS) for t in texts):
                outcome += ", factory step skipped by its version rules"
            else:
                faults.append("success reported with the old factory configuration and no reason to skip it")
        if not staged_complete(sb):
            faults.append("success reported without the staged package")
    else:
        outcome = f"exit {r.rc}"
        failure = f"Failed to accomplish the update! (errno = {r.rc})"
        if failure not in texts:
            faults.append("failure exit without its failure line in the system log")
        if SUCCESS in texts and r.rc != 2:
            faults.append("Congratulations logged before a failure exit")
        if log and log[-1] != failure and r.rc != 2:
            faults.append(f"update log ends with {log[-1]!r}")
        if state == "mixed" and not backup_complete(sb, old):
            faults.append("boot partition half-written and no complete backup")
        # An ordinary update puts the old images back on every failure exit after
        # its install began; only a restore that failed itself (and says so)
        # leaves them in the backup instead. 2 is the return to the saved
        # directory, which may fail after a complete update.
        restore_failed = any("fail to rollback flash" in t for t in texts)
        if r.rc != 2 and state != "old" and not (restore_failed and backup_complete(sb, old)):
            faults.append(f"boot set {state} after failure exit {r.rc}")
        outcome += f", boot {state}"
    held = lock_faults(sb)
    flag = "/proc/sys/kernel/kest_install_flag"
    if held == [f"install-flag counter at {sb.counter().final}"] and any(
            t.endswith((f"failed to dec refcnt on {flag}", f"failed to open {flag}")) for t in texts):
        outcome += ", counter write failed and logged"  # the failed call was the lowering itself
    else:
        faults += held
    if not wait_no_processes(sb):
        faults.append(f"processes left: {namespace_processes(sb)}")
    return faults, outcome

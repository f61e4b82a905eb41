"""A simulated appliance ready for a complete update, shared by the update
scenarios: the scenarios' profile (scenario.conf) built by the appliance
builder with the boot partition holding the old images, and the package
unpacked in /volume1/upd@te with the updater itself inside it, as the update
service leaves it."""
import ast
import dataclasses
import lzma
import os
import re

from kestsim.appliance import BOOT, BOOT_SEM_KEY, FACTORY, VOLUME, build_appliance, load_profile
from kestsim.package import version_text, write_package

HERE = os.path.dirname(os.path.realpath(__file__))
SCENARIO_PROFILE = os.path.join(HERE, "scenario.conf")
SYSTEM = "/dev/md0"
PATCH = "/volume1/upd@te"
PROGRAM = f"{PATCH}/updater"
BACKUP = f"{VOLUME}/kestb@ckup"
SUCCESS = "Congratulations!! The update has been completed!! Do configupdate when next bootup."

OLD = {
    "zImage": b"old kernel",
    "rd.gz": b"old ramdisk",
    "grub_cksum.kest": b"old grub list\n",
    "vender": b"old vendor blob",
    "checksum.kest": b"old boot list\n",
}
NEW = {
    "zImage": b"new kernel " * 50,
    "rd.gz": b"new ramdisk " * 80,
    "grub_cksum.kest": b"new grub list\n",
}
ROOT_FS = b"root file system " * 4096
STAGED = ("KestUpgrade.tar", "KestUpgrade.tar.gz", "KestUpgradePackages", "KestUpgradeIndexdb.txz",
          "KestUpgradeKesthdpackImg.txz", "sas_fw_upgrade_tool")


def scenario_profile(**values):
    """The scenarios' appliance with `values` in place of the profile's own
    (True and False stand for yes and no)."""
    def word(value):
        return ("yes" if value else "no") if isinstance(value, bool) else value
    return load_profile(SCENARIO_PROFILE, [f"{key}={word(value)}" for key, value in values.items()])


def version(build, unique="kest_x86", sizes=None):
    """The VERSION of KOS 7.1-`build` on model `unique`, as a package's when it declares `sizes`."""
    return version_text(scenario_profile(buildnumber=build, unique=unique), sizes)


def appliance(sb, updater, kestcksum, build=41000, dual_head=False, sizes=(100, 1, 1, 1),
              patch_files=None, listed=None, volume_mb=64, unique="kest_x86", volume_fstype="tmpfs",
              boot_files=OLD, boot_mb=16, factory_files=None, hw_version=""):
    """Everything a complete update of KOS 7.1-`build` needs; a factory
    partition only with `factory_files`, and a model the kernel names only
    with `hw_version`. The package is build + 1 for model `unique`;
    `patch_files` adds to or (with None values) removes from it; `listed`
    limits its checksum list, which is returned."""
    profile = scenario_profile(buildnumber=build, dual_head=dual_head, volume_mb=volume_mb,
                               volume_free_mb=volume_mb, hw_version=hw_version)
    build_appliance(sb, profile, boot_files=boot_files, boot_mb=boot_mb, factory_files=factory_files,
                    volume_fstype=volume_fstype)
    files = dict(NEW, VERSION=version(build + 1, unique=unique, sizes=sizes),
                 **{"hda1.tgz": lzma.compress(ROOT_FS, format=lzma.FORMAT_XZ),
                    "indexdb.txz": b"index database", "kesthdpack_img.txz": b"hardware pack",
                    "packages/pkg-a.spk": b"package a"})
    for name, data in (patch_files or {}).items():
        if data is None:
            files.pop(name, None)
        else:
            files[name] = data
    listing = write_package(PATCH, files, kestcksum, sb=sb,
                            listed=listed if listed is not None else [n for n in NEW if n in files])
    sb.copy_in(updater, PROGRAM)
    return listing


RECORD = "/run/update-run.record"
STRACE = ("/usr/bin/strace", "-q", "-y", "-s", "4096", "-e", "signal=none")


# The verification pause: a scenario passes it in no time (strace makes the
# updater's own clock_nanosleep return at once) unless it is marked
# real_pause; conftest sets this per scenario. Every pause skipped so must
# have asked for 5 seconds: conftest checks PAUSE_TRACE after the scenario.
SKIP_PAUSE = True
PAUSE_TRACE = "/run/pause.trace"
_SLEEP = "clock_nanosleep"
_SKIP = ("-e", f"inject={_SLEEP}:retval=0")


def skipping_pause(argv):
    """`argv` (wrappers, then the updater) with the pause skipped when the
    scenario skips it: an strace already in the wrappers also traces and
    skips the sleep (unless it cuts the sleep itself); otherwise one is put in
    front, writing the sleeps it skipped to PAUSE_TRACE."""
    argv = list(argv)
    if not SKIP_PAUSE:
        return argv
    at = next((i for i, a in enumerate(argv) if os.path.basename(a) == "strace"), None)
    if at is None:
        asan = 'ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"'
        return ["/bin/sh", "-c", f'{asan} exec /usr/bin/strace "$@"', "strace", "-q", "-A", "-o", PAUSE_TRACE,
                "-e", f"trace={_SLEEP}", *_SKIP, *argv]
    if any(a.startswith(f"inject={_SLEEP}") for a in argv):
        return argv
    for i, a in enumerate(argv):
        if a.startswith("trace=") and i > at:
            argv[i] = f"{a},{_SLEEP}"
    return argv[:at + 1] + list(_SKIP) + argv[at + 1:]


def run_update(sb, *options, program=PROGRAM, cwd="/", wrapper=(), record=False, inject=(), timeout=300):
    """Runs the updater. With `record`, it runs under strace, which notes for
    run_record the progress entries it writes and the directories it enters;
    `inject` adds strace's own options (a fault) to that trace, or to one of
    its own. The updater alone is traced, not the commands it starts.
    LeakSanitizer cannot run under ptrace."""
    argv = [*wrapper, program, *options]
    if not record and not inject:
        return sb.run(skipping_pause(argv), cwd=cwd, timeout=timeout)
    traced = ("-e", "trace=write,pwrite64,chdir,fchdir", "-A", "-o", RECORD) if record else ("-o", "/dev/null")
    if record:
        sb.write(RECORD, f"start {cwd}\n")  # strace appends: the directory the run starts in comes first
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0") if o)
    return sb.run(skipping_pause([*STRACE, *traced, *inject, *argv]), cwd=cwd, env={"ASAN_OPTIONS": asan},
                  timeout=timeout)


def pause_faults(sb):
    """The sleeps the updater was spared that were not the 5-second pause."""
    faults = []
    for path in (PAUSE_TRACE, RECORD):
        if not sb.exists(path):
            continue
        for line in sb.read_text(path).splitlines():
            if line.startswith(f"{_SLEEP}(") and "(INJECTED)" in line and "{tv_sec=5, tv_nsec=0}" not in line:
                faults.append(line)
    return faults


@dataclasses.dataclass
class RunRecord:
    progress: list  # every progress entry written, as (stage letter, value)
    cwd: str        # the updater's working directory when it exited (None: it was killed)


_TRACED = re.compile(r'^(\w+)\((.*)\)\s+= (-?\d+)')
_PROGRESS_WRITE = re.compile(r'^\d+</tmp/update\.progress>, "(\w):(-?\d+):')


def run_record(sb):
    """What the traced run of run_update(..., record=True) did. A directory
    entered by a relative name is taken relative to the one the run stood in."""
    entries, cwd, exited = [], None, False
    for line in sb.read_text(RECORD).splitlines():
        if line.startswith("start "):
            cwd = line[len("start "):]
            continue
        if line.startswith("+++ exited with "):
            exited = True
        call = _TRACED.match(line)
        if call is None or int(call.group(3)) < 0:
            continue
        name, args = call.group(1), call.group(2)
        if name in ("write", "pwrite64") and (written := _PROGRESS_WRITE.match(args)):
            entries.append((written.group(1), int(written.group(2))))
        elif name == "chdir":
            cwd = os.path.normpath(os.path.join(cwd, ast.literal_eval(args)))
        elif name == "fchdir":
            cwd = re.fullmatch(r"\d+<(.*)>", args).group(1)
    return RunRecord(entries, cwd if exited else None)


def progress(sb):
    """The last progress entry as (stage letter, value)."""
    stage, value = sb.read_text("/tmp/update.progress").split(":")[:2]
    return stage, int(value)


def update_log(sb):
    return [line.split("\t", 1)[1] for line in sb.read_text("/var/log/kestupdate.log").splitlines()]


def lock_released(sb):
    return (sb.counter().balanced and sb.semaphore(BOOT_SEM_KEY) in (None, 1)
            and sb.run(["/bin/mountpoint", "-q", "/tmp/bootmnt"]).rc != 0
            and sb.run(["/bin/mountpoint", "-q", "/tmpRoot"]).rc != 0)


def staged(sb):
    return {name for name in STAGED if sb.exists(f"{VOLUME}/{name}")}

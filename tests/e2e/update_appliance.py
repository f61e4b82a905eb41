"""A simulated appliance ready for a complete update, shared by the update
scenarios: installed system, boot partition with the old images, system
partition, data volume, and the package unpacked in /volume1/upd@te with the
updater itself inside it, as the update service leaves it."""
import dataclasses
import lzma
import os
import subprocess

import pytest

BOOT = "/dev/kestboot2"
FACTORY = "/dev/kestboot1"
SYSTEM = "/dev/md0"
VOLUME = "/volume1"
PATCH = "/volume1/upd@te"
PROGRAM = f"{PATCH}/updater"
BACKUP = f"{VOLUME}/kestb@ckup"
BOOT_SEM_KEY = 0x09335808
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


def version(build, unique="kest_x86", sizes=None):
    text = (f'unique="{unique}"\nmajorversion="7"\nminorversion="1"\nbuildphase="0"\n'
            f'buildnumber="{build}"\nproductversion="7.1"\n')
    if sizes is not None:
        text += "".join(f'{k}="{v}"\n' for k, v in zip(
            ("extractsize", "packageextractsize", "indexdbextractsize", "kesthdpackimgextractsize"), sizes))
    return text


def appliance(sb, updater, kestcksum, build=41000, dual_head=False, sizes=(100, 1, 1, 1),
              patch_files=None, listed=None, volume_mb=64, unique="kest_x86", volume_fstype="tmpfs"):
    """Everything a complete update needs. `patch_files` adds to or (with
    None values) removes from the package; `listed` limits its checksum list."""
    sb.mkdir("/initrd")
    sb.write("/etc.defaults/VERSION", version(build))
    sb.write("/etc.defaults/kestinfo.conf",
             f'unique="kest_x86"\nsupportraid="yes"\nsupport_emmc_boot="no"\n'
             f'support_dual_head="{"yes" if dual_head else "no"}"\n')
    # The BIOS step unloads its helper module on every road; no module is touched here.
    sb.stand_in("/sbin/rmmod")
    sb.stand_in("/sbin/insmod")
    sb.partition(BOOT, files=OLD)
    sb.partition(SYSTEM, size_mb=32, fstype="ext4")
    sb.volume(VOLUME, size_mb=volume_mb, fstype=volume_fstype)
    files = dict(NEW, VERSION=version(build + 1, unique=unique, sizes=sizes).encode(),
                 **{"hda1.tgz": lzma.compress(ROOT_FS, format=lzma.FORMAT_XZ),
                    "indexdb.txz": b"index database", "kesthdpack_img.txz": b"hardware pack",
                    "packages/pkg-a.spk": b"package a"})
    for name, data in (patch_files or {}).items():
        if data is None:
            files.pop(name, None)
        else:
            files[name] = data
    for name, data in files.items():
        sb.write(f"{PATCH}/{name}", data)
    names = listed if listed is not None else [n for n in NEW if n in files]
    r = sb.run([kestcksum, "--"] + sorted(names), cwd=PATCH)
    assert r.rc == 0, r.stderr
    sb.write(f"{PATCH}/checksum.kest", r.stdout)
    sb.copy_in(updater, PROGRAM)
    return r.stdout


RECORDER = "/run/run_recorder.so"
RECORD = "/run/update-run.record"


@pytest.fixture(scope="session")
def recorder(tmp_path_factory):
    """run_recorder.c built for preloading into the updater (run_update's `recorder`)."""
    out = str(tmp_path_factory.mktemp("recorder") / "run_recorder.so")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", out, os.path.join(here, "run_recorder.c")], check=True)
    return out


def run_update(sb, *options, program=PROGRAM, cwd="/", wrapper=(), recorder=None, timeout=300):
    """Runs the updater; with `recorder`, what it notes is read by run_record."""
    env = None
    if recorder is not None:
        sb.copy_in(recorder, RECORDER, mode=0o644)
        sb.remove(RECORD)
        # The preload comes before the sanitizer runtime in the library list; it intercepts nothing of it.
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
        env = {"LD_PRELOAD": RECORDER, "KEST_RUN_RECORD": RECORD, "ASAN_OPTIONS": asan}
    return sb.run([*wrapper, program, *options], cwd=cwd, env=env, timeout=timeout)


@dataclasses.dataclass
class RunRecord:
    progress: list  # every progress entry written, as (stage letter, value)
    cwd: str        # the updater's working directory when it exited (None: it never got there)


def run_record(sb):
    entries, cwd = [], None
    for line in (sb.read_text(RECORD).splitlines() if sb.exists(RECORD) else []):
        kind, _, text = line.partition(" ")
        if kind == "progress":
            stage, value = text.split(":")
            entries.append((stage, int(value)))
        elif kind == "cwd":
            cwd = text
    return RunRecord(entries, cwd)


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

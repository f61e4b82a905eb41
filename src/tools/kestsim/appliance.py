"""A simulated appliance built from a profile (src/tools/profiles/*.conf,
key=value; the end-to-end scenarios keep one of their own): the installed
system's VERSION and info files, the kernel and firmware values, the system
partition (RAID or a partition table), the boot and factory partitions with
their images and checksum list, the data volume, and stand-ins for the
programs that would reach outside the sandbox."""
import difflib
import os
import re

from .package import Refused, pseudo_random, version_text, write_package
from .sandbox import SandboxError

HERE = os.path.dirname(os.path.realpath(__file__))
PROFILES_DIR = os.path.join(os.path.dirname(HERE), "profiles")
PATCH = "/volume1/@autoupdate"
VOLUME = "/volume1"
BOOT, FACTORY = "/dev/kestboot2", "/dev/kestboot1"
BOOT_SEM_KEY = 0x09335808
FILLER = ".rehearse-filler"


PROFILE_KEYS = {
    "description": str, "unique": str, "os_name": str, "majorversion": int, "minorversion": int,
    "productversion": str, "buildphase": str, "buildnumber": int, "supportraid": "yesno",
    "partition_layout": str, "system_partition_mb": int, "dual_head": "yesno", "emmc_boot": "yesno",
    "miniunit": "yesno", "volume_mb": int, "volume_free_mb": int, "ha_role": ("none", "active", "passive"),
    "cluster_member": "yesno", "hw_version": str, "bios_version": str,
}

def profile_path(name):
    if os.sep in name or name.endswith(".conf"):
        return name
    return os.path.join(PROFILES_DIR, name + ".conf")


def shipped_profiles():
    return sorted(f[:-5] for f in os.listdir(PROFILES_DIR) if f.endswith(".conf"))


def parse_value(key, text):
    kind = PROFILE_KEYS.get(key)
    if kind is None:
        close = difflib.get_close_matches(key, PROFILE_KEYS, n=1)
        hint = f" (did you mean {close[0]}?)" if close else ""
        raise Refused(f"unknown profile key {key!r}{hint}; the keys are: {', '.join(sorted(PROFILE_KEYS))}")
    if kind is int:
        if not re.fullmatch(r"\d{1,9}", text):
            raise Refused(f"{key} must be a whole number: {text!r}")
        return int(text)
    if kind == "yesno":
        if text not in ("yes", "no"):
            raise Refused(f"{key} must be yes or no: {text!r}")
        return text
    if isinstance(kind, tuple):
        if text not in kind:
            raise Refused(f"{key} must be one of {', '.join(kind)}: {text!r}")
        return text
    if "\n" in text or '"' in text or len(text) > 127:
        raise Refused(f"{key} holds a quote, a line end or more than 127 characters")
    return text


def load_profile(name, overrides):
    path = profile_path(name)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise Refused(f"cannot read profile {path}: {e.strerror}")
    profile = {}
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise Refused(f"{path}:{number}: not a key=value line")
        profile[key.strip()] = parse_value(key.strip(), value.strip())
    for item in overrides:
        key, sep, value = item.partition("=")
        if not sep:
            raise Refused(f"--set wants key=value: {item!r}")
        profile[key] = parse_value(key, value)
    missing = sorted(set(PROFILE_KEYS) - set(profile))
    if missing:
        raise Refused(f"profile {path} lacks {', '.join(missing)}")
    if profile["volume_free_mb"] > profile["volume_mb"]:
        raise Refused("volume_free_mb is larger than volume_mb")
    profile["name"] = os.path.basename(path)[:-5] if path.endswith(".conf") else path
    return profile


def partition_table(sb, layout):
    """/dev/sda as a sparse loop-backed disk whose DOS table holds the profile's rows."""
    rows = []
    for item in layout.split(","):
        name, start, size, kind = item.split(":")
        if not re.fullmatch(r"sda\d", name) or not re.fullmatch(r"[0-9a-fA-F]{1,2}", kind):
            raise Refused(f"partition_layout row {item!r} is not sdaN:start:sectors:type")
        rows.append((name, int(start), int(size), kind))
    end_kib = max(start + size for _, start, size, _ in rows) // 2 + 1024
    sb.disk("/dev/sda", end_kib)
    script = "label: dos\n" + "".join(f"/dev/{n} : start={s}, size={z}, type={t}\n" for n, s, z, t in rows)
    r = sb.run(["/sbin/sfdisk", "--no-reread", "-q", "/dev/sda"], input=script.encode())
    if r.rc != 0:
        raise Refused(f"partition_layout cannot be written: {r.stderr.decode(errors='replace').strip()[:200]}")


def stand_in(sb, path, **kwargs):
    """A stand-in whose calls the report lists."""
    sb.stand_in(inside(sb, path), **kwargs)
    paths = stand_in_paths(sb)
    if path not in paths:
        paths.append(path)


def stand_in_paths(sb):
    if not hasattr(sb, "rehearse_stand_ins"):
        sb.rehearse_stand_ins = []
    return sb.rehearse_stand_ins


# What the factory partition holds on the profiles' models: a GRUB older than
# the sample package's, and its bootloader configuration.
FACTORY_FILES = {"GRUB_VER": 'GRUB_VERSION="3"\n', "EFI/boot/KestBootLoader.conf": "default 0\n"}


def build_appliance(sb, p, kestcksum=None, boot_files=None, boot_mb=32, factory_files=FACTORY_FILES,
                    system_partition=True, volume=True, volume_fstype="tmpfs"):
    """The installed system the profile describes, with its partitions and its
    data volume (`volume_fstype`: tmpfs, ext4 or ext2). Programs that would
    reach outside the sandbox (kernel modules, the network, the HA peer) are
    stand-ins. The boot partition of `boot_mb` MiB holds `boot_files`, or else
    the profile release's images with the checksum list `kestcksum` writes;
    the factory partition holds `factory_files` (None: there is none). A
    scenario that makes its own system partition or volume turns ours off.
    Returns the system partition's device node."""
    sb.mkdir("/initrd")
    yes = lambda key: p[key] == "yes"  # noqa: E731
    sb.write("/etc.defaults/VERSION", version_text(p))
    sb.write("/etc.defaults/kestinfo.conf",
             f'unique="{p["unique"]}"\nsupportraid="{p["supportraid"]}"\n'
             f'support_emmc_boot="{p["emmc_boot"]}"\nsupport_dual_head="{p["dual_head"]}"\n'
             f'miniunit="{p["miniunit"]}"\nsupport_ha="{"yes" if p["ha_role"] != "none" else "no"}"\n')
    sb.write("/etc/kestinfo.conf", f'unique="{p["unique"]}"\nrunha="{"yes" if p["ha_role"] != "none" else "no"}"\n'
             'runsystemdr="no"\n')
    # An empty model or BIOS version: the kernel or the firmware names none.
    if p["hw_version"]:
        sb.kernel("kest_hw_version", p["hw_version"] + "\n")
    sb.kernel("kest_serial", "2150PDN123456\n")
    sb.kernel("kest_internal_netif_num", "2\n")
    sb.kernel("kest_mac_addresses", "0011322e4a01\n0011322e4a02\n")
    if p["bios_version"]:
        sb.write("/sys/class/dmi/id/bios_version", p["bios_version"] + "\n")

    for path in ("/sbin/insmod", "/sbin/rmmod", "/usr/bin/rsync", "/bin/crm_node"):
        stand_in(sb, path)
    stand_in(sb, "/usr/kest/bin/kestpkg", rc=1)  # no add-on package is installed
    stand_in(sb, "/usr/kest/kestha/sbin/kestha", script=(
        'case "$1" in --status) echo healthy ;; --remote-name) echo kest-peer ;;'
        ' --remote-drbdip) echo 169.254.1.2 ;; esac'))
    if p["ha_role"] == "active":
        sb.write("/tmp/ha_role_active", "")
    if p["ha_role"] != "none":
        sb.write("/tmp/ha/handle_ais.sh", '#!/bin/sh\ntypedef struct { int a; } STRUCT  ");\n', 0o755)
    if yes("cluster_member"):
        sb.write("/usr/kest/etc/ccc/cccinfo.conf", 'runccc="yes"\n')
        stand_in(sb, "/usr/kest/bin/kestcccupgradeprepare")
        stand_in(sb, "/var/packages/Hypervane/target/bin/kestccctool")
        stand_in(sb, "/var/packages/Hypervane/target/bin/kestcccguest")

    system_node = "/dev/md0" if p["partition_layout"] == "raid" else "/dev/sda1"
    if system_partition:
        if p["partition_layout"] != "raid":
            partition_table(sb, p["partition_layout"])
        sb.partition(system_node, size_mb=p["system_partition_mb"], fstype="ext4",
                     files={"etc.defaults/VERSION": version_text(p),
                            "etc.defaults/kestinfo.conf": f'unique="{p["unique"]}"\n'})

    if boot_files is None:
        if kestcksum is None or not os.access(kestcksum, os.X_OK):
            # Without it the boot partition would lack its checksum list: an appliance unlike a real one.
            raise Refused(f"kestcksum is not built ({kestcksum}): build it, or give --build-dir")
        images = {"zImage": pseudo_random(f"zImage-{p['buildnumber']}", 1 << 20),
                  "rd.gz": pseudo_random(f"rd-{p['buildnumber']}", 512 << 10),
                  "grub_cksum.kest": b"grub\n"}
        listing = write_package("/run/rehearse-old", images, kestcksum, summary=True, sb=sb)
        sb.remove("/run/rehearse-old")
        boot_files = dict(images, **{"checksum.kest": listing})
    sb.partition(BOOT, files=boot_files, size_mb=boot_mb)
    if factory_files is not None:
        sb.partition(FACTORY, files=factory_files, size_mb=16)
    if volume:
        sb.volume(VOLUME, size_mb=p["volume_mb"], fstype=volume_fstype)
    return system_node


def volume_free_kb(sb):
    st = os.statvfs(sb.host_path(VOLUME))
    return st.f_bavail * st.f_frsize // 1024


def fill_volume(sb, leave_kb):
    """Writes a filler file so that about `leave_kb` KiB stay free on the volume,
    counting the blocks ext4 keeps for root: the updater runs as root."""
    st = os.statvfs(sb.host_path(VOLUME))
    free = st.f_bfree * st.f_frsize // 1024
    size = max(0, free - leave_kb) * 1024
    path = sb.host_path(f"{VOLUME}/{FILLER}")
    with open(path, "wb") as f:
        block = b"\0" * (1 << 20)
        while size > 0:
            n = min(size, len(block))
            try:
                f.write(block[:n])
                f.flush()
            except OSError:
                break
            size -= n


def inside(sb, path):
    """The host path of a sandbox path, refused when a link would lead it out of the sandbox."""
    full = os.path.realpath(sb.host_path(path))
    if not full.startswith(os.path.realpath(sb.root) + "/"):
        raise SandboxError(f"{path} leads out of the sandbox")
    return path



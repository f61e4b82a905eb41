"""The boot-image appliance the boot driver works on: the scenarios' profile
(no RAID: the system partition, when a scenario needs one, is its own
/dev/sda1) built with the boot partition's images before an update, the
package's images, the patch directory with its checksum list, and the lock
check every scenario ends with."""
from conftest import BOOT_SEM_KEY, rc_of
from kestsim.appliance import BOOT, build_appliance
from kestsim.package import version_text, write_package
from update_appliance import scenario_profile

PATCH = "/patch"
BACKUP = "/volume1/kestb@ckup"
RECOVERY = "/tmpRoot/.kest/patch"

# The package's release, KOS 7.2-42000.
PATCH_VERSION = version_text(scenario_profile(minorversion=2, productversion="7.2", buildnumber=42000),
                             sizes=(1, 1, 1, 1)).encode()

# What the boot partition held before the update.
OLD = {
    "zImage": b"old kernel",
    "rd.gz": b"old ramdisk",
    "grub_cksum.kest": b"old grub list\n",
    "vender": b"old vendor blob",
    "updater": b"old updater left behind",
    "VERSION": b"old version left behind",
    "checksum.kest": b"old boot list\n",
}

# The images of the new release.
NEW = {
    "zImage": b"new kernel " * 50,
    "rd.gz": b"new ramdisk " * 80,
    "grub_cksum.kest": b"new grub list\n",
}


def appliance(sb, emmc=False, dual_head=False, boot=OLD, volume=False):
    """KOS 7.1-41000 whose boot partition holds `boot`; the data volume /volume1 when asked."""
    build_appliance(sb, scenario_profile(supportraid=False, emmc_boot=emmc, dual_head=dual_head), boot_files=boot,
                    boot_mb=16, factory_files=None, system_partition=False, volume=volume)


def make_patch(sb, tool, files, listed=None):
    """The patch directory with `files` and the checksum list of `listed` (default: all)."""
    return write_package(PATCH, files, tool, listed=listed, sb=sb).decode().splitlines(keepends=True)


def ready_to_flash(sb, tool, volume=False):
    """The appliance with the old boot set, the new release's patch and, for a backup, the volume."""
    appliance(sb, volume=volume)
    return make_patch(sb, tool, dict(NEW, VERSION=PATCH_VERSION))


# A step that blocks under the boot lock fails the scenario instead of hanging it.
DEADLINE = 30


def drive(sb, driver, *args, env=None):
    return rc_of(sb.run([driver, *args], cwd=PATCH, env=env, timeout=DEADLINE))


def lines_for(listing, *names):
    return "".join(l for n in names for l in listing if l.split()[2] == n).encode()


def assert_lock_released(sb):
    assert sb.counter().balanced
    assert sb.semaphore(BOOT_SEM_KEY) == 1
    assert sb.run(["/bin/mountpoint", "-q", "/tmp/bootmnt"]).rc != 0

"""The boot-image appliance the boot driver works on: system and package
versions, the boot partition's images before and after an update, the patch
directory with its checksum list, and the lock check every scenario ends with."""
from conftest import BOOT_SEM_KEY, rc_of

BOOT = "/dev/kestboot2"
PATCH = "/patch"
BACKUP = "/volume1/kestb@ckup"
RECOVERY = "/tmpRoot/.kest/patch"

SYSTEM_VERSION = ('majorversion="7"\nminorversion="1"\nbuildphase="0"\nbuildnumber="41000"\n'
                  'productversion="7.1"\n')
PATCH_VERSION = ('unique="kest_x86"\nmajorversion="7"\nminorversion="2"\nbuildphase="0"\n'
                 'buildnumber="42000"\nproductversion="7.2"\nextractsize="1"\npackageextractsize="1"\n'
                 'indexdbextractsize="1"\nkesthdpackimgextractsize="1"\n').encode()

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


def appliance(sb, emmc=False, dual_head=False):
    sb.write("/etc.defaults/VERSION", SYSTEM_VERSION)
    sb.write("/etc.defaults/kestinfo.conf",
             f'unique="kest_x86"\nsupport_emmc_boot="{"yes" if emmc else "no"}"\n'
             f'support_dual_head="{"yes" if dual_head else "no"}"\nsupportraid="no"\n')


def make_patch(sb, tool, files, listed=None):
    """The patch directory with `files` and the checksum list of `listed` (default: all)."""
    for name, data in files.items():
        sb.write(f"{PATCH}/{name}", data)
    r = sb.run([tool, "--"] + sorted(listed if listed is not None else files), cwd=PATCH)
    assert r.rc == 0, r.stderr
    sb.write(f"{PATCH}/checksum.kest", r.stdout)
    return r.stdout.decode().splitlines(keepends=True)


def ready_to_flash(sb, tool, volume=False):
    """The appliance with the old boot set, the new release's patch and, for a backup, the volume."""
    appliance(sb)
    sb.partition(BOOT, files=OLD)
    if volume:
        sb.volume("/volume1")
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

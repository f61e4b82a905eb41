"""The space checks run as the update runs them, inside the sandbox: partition
tables written with sfdisk on loop devices and read back by the updater's own
code, /dev/md0 as a loop device of a chosen size, data volumes mounted for real."""
import re

import pytest

from conftest import built, driver_fields

MESSAGE = "/tmp/update.message"
SYSTEM_TOO_SMALL = ("System volume is insufficient to extract upgrade patch, please backup all files and "
                    "restore to factory default.")


@pytest.fixture(scope="session")
def driver():
    return built("tests", "updater", "space_driver")


def run(sb, driver, *args):
    return driver_fields(sb, driver, *args)


def rc(sb, driver, *args):
    return int(run(sb, driver, *args)["rc"])


def message(sb):
    return sb.read_text(MESSAGE) if sb.exists(MESSAGE) else ""


def partitioned_disk(sb, rows, node="/dev/sda"):
    """A 700 MiB disk whose DOS table has `rows` of (number, start, sectors, type)."""
    sb.disk(node, 700 * 1024)
    script = "label: dos\n" + "".join(f"{node}{n} : start={s}, size={z}, type={t}\n" for n, s, z, t in rows)
    sb.sh(f"printf '%s' '{script}' | /sbin/sfdisk {node}")


# ---- the partition table ---------------------------------------------------

def unregistered_block_major():
    """A block major of the local/experimental ranges that no driver holds on
    this machine: a node of it exists, but opening it fails (ENXIO)."""
    with open("/proc/devices") as f:
        block = f.read().split("Block devices:", 1)[1]
    held = {int(line.split()[0]) for line in block.splitlines() if line.strip()}
    return next(m for m in [*range(60, 64), *range(120, 128)] if m not in held)


def test_partition_rows_are_read_from_the_table(sb, driver):
    partitioned_disk(sb, [(1, 2048, 530082, "83"), (3, 1333332, 4096, "fd")])
    sb.device("/dev/sdz", unregistered_block_major(), 0)  # there, but cannot be read
    assert run(sb, driver, "partition", 1, "sda") == {"rc": "530082", "start": "2048", "type": "83"}
    assert run(sb, driver, "partition", 3, "/dev/sda") == {"rc": "4096", "start": "1333332", "type": "fd"}
    for n, disk in [(2, "sda"), (4, "sda"), (0, "sda"), (-1, "sda"), (1, "sdb"), (1, "/dev/"), (1, "sdz")]:
        assert rc(sb, driver, "partition", n, disk) == -1, (n, disk)
    assert sb.run(["/bin/sh", "-c", "test -b /dev/sdz && ! head -c1 /dev/sdz"]).rc == 0


SECTORS_530082_KIB = 530082 // 2


@pytest.mark.parametrize("rows,capacity,lines", [
    # an old layout with room behind partition 1 counts as the enlarged size
    ([(1, 2048, 530082, "83"), (3, 1333332, 4096, "fd")], 361431, []),
    ([(1, 2048, 273042, "83"), (3, 1333332, 4096, "fd")], 361431, []),
    # partition 3 at the threshold: half the sectors, and the reason in the log
    ([(1, 2048, 530082, "83"), (3, 1333331, 4096, "fd")], SECTORS_530082_KIB,
     ["System Partition is not resizeable. (1333331)"]),
    ([(1, 2048, 530082, "83")], SECTORS_530082_KIB, ["RCPartitionConfigs(/dev/sda3) failed"]),
    # any other size of partition 1 is taken as it is
    ([(1, 2048, 600000, "83"), (3, 1333332, 4096, "fd")], 300000, []),
])
def test_system_partition_capacity_from_the_table(sb, driver, rows, capacity, lines):
    partitioned_disk(sb, rows)
    need_fits = capacity - 10240
    assert rc(sb, driver, "system-size", need_fits) == 1
    assert rc(sb, driver, "system-size", need_fits + 1) == 0
    texts = sb.syslog_texts()
    for line in lines:
        assert line in texts
    assert f"System Partition is not sufficient. ({capacity} < {capacity + 1})" in texts
    assert texts.count(f"System Partition is not sufficient. ({capacity} < {capacity + 1})") == 1


def test_system_partition_without_a_disk_is_too_small(sb, driver):
    assert rc(sb, driver, "system-size", 1) == 0
    assert "RCPartitionConfigs(/dev/sda1) failed" in sb.syslog_texts()


# ---- the whole pre-update check --------------------------------------------

def version(build, unique="kest_x86"):
    return (f'majorversion="7"\nminorversion="1"\nbuildphase="0"\nbuildnumber="{build}"\n'
            f'productversion="7.1"\n')


def installed(sb, build, raid=True, unique="kest_x86"):
    sb.write("/etc.defaults/VERSION", version(build))
    sb.write("/etc.defaults/kestinfo.conf", f'unique="{unique}"\nsupportraid="{"yes" if raid else "no"}"\n')


def package(sb, build, extract=1000, package_size=1, unique="kest_x86"):
    sb.write("/patch/VERSION", f'unique="{unique}"\n' + version(build) +
             f'extractsize="{extract}"\npackageextractsize="{package_size}"\n'
             'indexdbextractsize="1"\nkesthdpackimgextractsize="1"\n')


def root_mounted(sb):
    return sb.run(["/bin/mountpoint", "-q", "/tmpRoot"]).rc == 0


@pytest.mark.parametrize("extract,code", [(4000, 0), (4001, 16)])
def test_raid_partition_of_exactly_the_need_passes(sb, driver, extract, code):
    installed(sb, 42000)
    package(sb, 42001, extract=extract)
    sb.disk("/dev/md0", 4000 + 10240)
    out = run(sb, driver, "check-package", 0, "/patch")
    assert int(out["rc"]) == code
    assert out["extract"] == str(extract)  # the caller's record is filled for the staging
    line = "System Partition is not sufficient. (14240 < 14241)"
    assert (line in sb.syslog_texts()) == (code == 16)
    assert (f'extramsg="{SYSTEM_TOO_SMALL}"' in message(sb)) == (code == 16)


def test_raid_device_missing_counts_as_too_small(sb, driver):
    installed(sb, 42000)
    package(sb, 42001)
    assert rc(sb, driver, "check-package", 0, "/patch") == 16
    assert "Failed to open [/dev/md0]" in sb.syslog_texts()
    assert SYSTEM_TOO_SMALL in message(sb)


@pytest.mark.parametrize("sys_unique,patch_unique,code", [
    ("kest_x86", "KEST_X86", 0),   # letter case does not matter
    ("kest_x86", "kest_x87", 12),
])
def test_model_must_match(sb, driver, sys_unique, patch_unique, code):
    installed(sb, 42000, unique=sys_unique)
    package(sb, 42001, unique=patch_unique)
    sb.disk("/dev/md0", 16384)
    assert rc(sb, driver, "check-package", 0, "/patch") == code


@pytest.mark.parametrize("build,code,rule_ran", [(7277, 16, True), (7278, 0, False)])
def test_volume_check_only_for_old_builds(sb, driver, build, code, rule_ran):
    installed(sb, build)
    package(sb, 42001, package_size=500)
    sb.partition("/dev/md0", size_mb=16)  # no system on it: the disk is not judged
    sb.volume("/volume1", size_kib=400)
    assert rc(sb, driver, "check-package", 1, "/patch") == code
    assert ("CheckPackageSize, err=-1" in sb.syslog_texts()) == rule_ran
    assert ("at least 1.00 MB available" in message(sb)) == rule_ran
    assert not root_mounted(sb)


@pytest.mark.parametrize("package_size,mb", [
    (-5, "1.00"),                          # a broken size asks for nothing real: the least figure
    (2 ** 62, "9007199254740992.00"),      # twice that is no number: the largest need there is
])
def test_a_broken_package_size_never_passes(sb, driver, package_size, mb):
    installed(sb, 7000)
    package(sb, 42001, package_size=package_size)
    sb.partition("/dev/md0", size_mb=16)
    # No volume at all would pass any real need; the user is told as for too little room.
    assert rc(sb, driver, "check-package", 1, "/patch") == 16
    texts = sb.syslog_texts()
    assert f"Bad parameters {package_size}" in texts
    assert "CheckPackageSize, err=-1" in texts
    assert message(sb) == ('extramsg="Insufficient capacity for update. Please make sure the volume has at least '
                           f'{mb} MB available."\n')
    assert not root_mounted(sb)


@pytest.mark.parametrize("disk_build,code", [
    (42001, 0),     # equal build on the disk is allowed on a network install
    (42000, 0),
    (42002, 10),
    (None, 0),      # no readable system on the disk: not judged
])
def test_network_install_checks_the_system_on_disk(sb, driver, disk_build, code):
    installed(sb, 42000)
    package(sb, 42001)
    files = {}
    if disk_build is not None:
        files = {"etc.defaults/VERSION": version(disk_build), "etc.defaults/kestinfo.conf": 'unique="kest_x86"\n'}
    sb.partition("/dev/md0", files=files, size_mb=16)
    assert rc(sb, driver, "check-package", 1, "/patch") == code
    assert not root_mounted(sb)


def test_network_install_without_root_partition_gives_5(sb, driver):
    installed(sb, 42000, raid=False)
    package(sb, 42001)
    partitioned_disk(sb, [(1, 2048, 530082, "83"), (3, 1333332, 4096, "fd")])  # /dev/sda1 has no node
    assert rc(sb, driver, "check-package", 1, "/patch") == 5
    assert "fail to mount root partition at /tmpRoot" in sb.syslog_texts()
    assert not root_mounted(sb)


def test_network_install_unmounts_root_after_an_early_refusal(sb, driver):
    installed(sb, 42000)
    package(sb, 42001, extract=999999)
    sb.partition("/dev/md0", size_mb=16)
    sb.mkdir("/tmpRoot")
    sb.sh("mount /dev/md0 /tmpRoot")
    assert rc(sb, driver, "check-package", 1, "/patch") == 16
    assert not root_mounted(sb)


# ---- the volume free-space rule --------------------------------------------

def usb(sb):
    sb.volume("/volumeUSB1/usbshare", size_mb=64)


@pytest.mark.parametrize("setup,need,code,find", [
    # not strictly more than the need; the USB share does not count
    (lambda sb: (sb.volume("/volume1", size_kib=1000), usb(sb)), 1000, 1, "Find [2] internal volume, external volume count= [1]"),
    (lambda sb: (sb.volume("/volume1", size_kib=1004), usb(sb)), 1000, 0, "Find [2] internal volume, external volume count= [0]"),
    # the second internal volume has room
    (lambda sb: (sb.volume("/volume1", size_kib=400), sb.volume("/volume2", size_kib=1004)), 1000, 0,
     "Find [2] internal volume, external volume count= [0]"),
    (lambda sb: (usb(sb), sb.volume("/volumeSATA1/satashare", size_mb=1)), 10 ** 9, 0, None),
    (lambda sb: None, 10 ** 9, 0, None),
    # a read-only internal volume is not enumerated
    (lambda sb: sb.volume("/volume1", size_kib=400, readonly=True), 1000, 0, None),
    (lambda sb: sb.volume("/volume1", size_kib=400), -1, -1, None),
])
def test_volume_rule_on_real_mounts(sb, driver, setup, need, code, find):
    setup(sb)
    assert rc(sb, driver, "volume-rule", "CheckPackageSize", need) == code
    texts = sb.syslog_texts()
    assert f"CheckPackageSize, err={0 if code == 0 else -1}" in texts
    assert all(t.startswith("updater:") for _, t in sb.syslog() if "CheckPackageSize" in t)
    finds = [t for t in texts if "Find [" in t]
    assert finds == ([f"[CheckPackageSize] {find}"] if find else [])
    assert ("Insufficient capacity for update." in message(sb)) == (code == 1)


@pytest.mark.parametrize("need,mb", [(1000, "1.00"), (1048576, "1025.00"), (1048575, "1024.00")])
def test_volume_rule_message_asks_for_whole_megabytes(sb, driver, need, mb):
    sb.volume("/volume1", size_kib=400)
    assert rc(sb, driver, "volume-rule", "CheckPackageSizeFullVolume", need) == 1
    assert message(sb) == ('extramsg="Insufficient capacity for update. Please make sure the volume has at least '
                           f'{mb} MB available."\n')
    # Its lines carry the source tag of the check that applies it.
    assert any(re.fullmatch(r"updater_util:\d+ CheckPackageSizeFullVolume, err=-1", t) for _, t in sb.syslog())


# ---- the staging rule -----------------------------------------------------

MAX = 2 ** 63 - 1


@pytest.mark.parametrize("sizes,unpack,line", [
    ((1000, 500, 300, 200), 1, None),                      # free is exactly sum + 10240
    ((1000, 500, 300, 201), 0, "Require 12241 KB > free space 12240 KB"),
    ((0, 0, 0, 0), 0, "Bad parameters 0"),
    ((-5, 0, 0, 0), 0, "Bad parameters -5"),
    ((-5, 10, 0, 0), 0, "Bad parameters 5"),               # a negative size never counts, even in a positive sum
    ((MAX, 1, 0, 0), 0, f"Bad parameters {-2 ** 63}"),     # the sum overflows
    ((MAX - 10239, 0, 0, 0), 0, f"Bad parameters {MAX - 10239}"),  # sum + margin overflows
])
def test_staging_rule(sb, driver, sizes, unpack, line):
    sb.volume("/volume1", size_kib=12240)
    assert rc(sb, driver, "staging", "/volume1", *sizes) == unpack
    texts = sb.syslog_texts()
    assert texts == ([line] if line else [])


def test_staging_rule_moves_when_the_volume_is_missing(sb, driver):
    assert rc(sb, driver, "staging", "/volume9", 1, 1, 1, 1) == 0
    assert "Failed to statfs /volume9 [No such file or directory]" in sb.syslog_texts()


@pytest.mark.parametrize("extract,logged", [
    ("99999999999999999999", -1),    # out of range is never clamped into a size that might fit
    ("-99999999999999999999", -1),
    ("-1", -1),
    ("-20000", -20000),              # plus the margin it would look like room enough
])
def test_broken_extract_size_is_too_small(sb, driver, extract, logged):
    installed(sb, 42000)
    package(sb, 42001, extract=extract)
    sb.disk("/dev/md0", 16384)
    assert rc(sb, driver, "check-package", 0, "/patch") == 16
    assert f"Bad parameters {logged}" in sb.syslog_texts()
    assert SYSTEM_TOO_SMALL in message(sb)

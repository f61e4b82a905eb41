"""The boot lock, the partition mounts, the shell runner and the -d mode, run
as the updater runs them, inside the sandbox on real loop devices."""
import os
import re
import time

import pytest

from conftest import BOOT_SEM_KEY, rc_of, wait_blocked_on_lock


def test_second_holder_waits_until_the_first_locks_again(sb, driver):
    sb.partition("/dev/kestboot2", files={"zImage": b"z"})
    first = sb.spawn([driver, "hold"])
    assert first.stdout.readline() == b"held=1\n"
    second = sb.spawn([driver, "unlock-lock"])
    assert wait_blocked_on_lock(sb) == second.pid
    assert sb.counter().history == [1]
    first.stdin.write(b"\n")
    first.stdin.flush()
    assert first.stdout.readline() == b"rc=0\n"
    assert second.stdout.readline() == b"rc=0\n"
    second.wait(timeout=10)
    counter = sb.counter()
    assert counter.history == [1, 0, 1, 0] and counter.balanced
    assert sb.semaphore(BOOT_SEM_KEY) == 1


# Made by root with permissions any user could operate, and taken: the set is
# kept (its holder with it) and narrowed to root alone.
def test_an_existing_lock_set_is_opened_without_resetting_it(sb, driver):
    sb.partition("/dev/kestboot2")
    make = ("import ctypes;l=ctypes.CDLL(None);i=l.semget(%d,1,0o1666);"
            "assert l.semctl(i,0,16,ctypes.c_int(0))==0" % BOOT_SEM_KEY)
    sb.sh(f'/usr/bin/python3 -c "{make}"')
    waiting = sb.spawn([driver, "unlock-lock"])
    assert wait_blocked_on_lock(sb) == waiting.pid
    assert sb.semaphore(BOOT_SEM_KEY) == 0
    assert sb.semaphore_set(BOOT_SEM_KEY) == {"uid": 0, "cuid": 0, "mode": 0o600}
    assert any(re.fullmatch(r"boot/boot_lock\(\d+\): the boot lock set's permissions 0666 narrowed to 0600", t)
               for _, t in sb.syslog())
    sb.sh(f'/usr/bin/python3 -c "import ctypes;l=ctypes.CDLL(None);i=l.semget({BOOT_SEM_KEY},1,0);'
          f'l.semctl(i,0,16,ctypes.c_int(1))"')
    assert waiting.stdout.readline() == b"rc=0\n"
    waiting.wait(timeout=10)
    assert sb.counter().balanced
    assert sb.semaphore(BOOT_SEM_KEY) == 1


# A partition whose root anyone may write is not a directory of root: the mount
# point must still never be cleared through the mount.
@pytest.mark.parametrize("root_mode", ["755", "777"])
def test_a_busy_mount_point_fails_silently_and_releases_the_lock(sb, driver, root_mode):
    files = {"zImage": b"kernel", "EFI/boot/grub.conf": b"menu"}
    sb.partition("/dev/kestboot2", files=files)
    sb.sh(f"mkdir -p /tmp/bootmnt && mount /dev/kestboot2 /tmp/bootmnt && chmod {root_mode} /tmp/bootmnt")
    busy = sb.spawn(["/bin/sleep", "60"], cwd="/tmp/bootmnt")  # keeps the mount busy: it cannot be taken as stale
    deadline = time.monotonic() + 10
    while not (open(f"/proc/{busy.pid}/cmdline", "rb").read().startswith(b"/bin/sleep\0")
               and os.stat(f"/proc/{busy.pid}/cwd").st_dev == os.stat(sb.host_path("/tmp/bootmnt")).st_dev):
        assert time.monotonic() < deadline, "the sleep never started in the mount"
        time.sleep(0.02)
    assert rc_of(sb.run([driver, "unlock-lock"])) == -1
    assert not any("failed to mount" in t for t in sb.syslog_texts())
    assert sb.counter().history == []  # the mount point never got ready: nothing raised
    assert sb.semaphore(BOOT_SEM_KEY) == 1
    assert sb.read("/tmp/bootmnt/zImage") == b"kernel"
    assert sb.read("/tmp/bootmnt/EFI/boot/grub.conf") == b"menu"


def test_a_device_that_is_not_ext2_falls_back_to_vfat_and_logs_its_failure(sb, driver):
    # This kernel has no vfat, so only the failing fallback can be shown here.
    sb.partition("/dev/kestboot2", fstype="ext4")
    sb.sh("dd if=/dev/zero of=/dev/kestboot2 bs=64k count=16 2>/dev/null")
    assert rc_of(sb.run([driver, "unlock-lock"])) == -1
    assert "boot/boot_lock" in sb.syslog()[-1][1]
    assert any(t.endswith("failed to mount boot device /dev/kestboot2 /tmp/bootmnt (errno:19)")
               for t in sb.syslog_texts())
    assert sb.counter().history == [1, 0]


def test_a_missing_install_flag_file_refuses_the_mount(sb, driver):
    sb.partition("/dev/kestboot2")
    sb.remove("/proc/sys/kernel/kest_install_flag")
    assert rc_of(sb.run([driver, "unlock-lock"])) == -1
    assert any(re.fullmatch(r"boot/boot_lock\(\d+\): failed to open /proc/sys/kernel/kest_install_flag", t)
               for _, t in sb.syslog())
    assert sb.semaphore(BOOT_SEM_KEY) == 1
    assert not sb.run(["/bin/mountpoint", "-q", "/tmp/bootmnt"]).rc == 0


def test_removing_an_absent_file_runs_no_command_and_locks_again(sb, driver):
    sb.partition("/dev/kestboot2", files={"zImage": b"z"})
    assert rc_of(sb.run([driver, "remove", "i211Tools.tgz"])) == 0
    assert sb.counter().history == [1, 0]
    assert not any("UPDTExecute" in t or "remove" in t for t in sb.syslog_texts())
    assert sb.partition_files("/dev/kestboot2") == {"zImage": b"z"}


def test_removing_a_present_file_with_a_hostile_name(sb, driver):
    name = "i211 '$(touch /tmp/pwned);x.tgz"
    sb.partition("/dev/kestboot2", files={"zImage": b"z", name: b"old"})
    assert rc_of(sb.run([driver, "remove", name])) == 0
    assert sb.partition_files("/dev/kestboot2") == {"zImage": b"z"}
    assert not sb.exists("/tmp/pwned")
    assert sb.counter().balanced and sb.semaphore(BOOT_SEM_KEY) == 1


def test_shell_runner_reports_exit_status_and_signals(sb, driver):
    assert rc_of(sb.run([driver, "execute", "echo hi > /tmp/out"])) == 0
    assert sb.read("/tmp/out") == b"hi\n"
    assert rc_of(sb.run([driver, "execute", "exit 1"])) == -1
    assert rc_of(sb.run([driver, "execute", "kill -9 $$"])) == -1
    texts = sb.syslog_texts()
    assert any(t.endswith("failed to execute cmd=[exit 1], ret = 1") for t in texts)
    assert any(t.endswith("failed to execute cmd=[kill -9 $$], ret = 137") for t in texts)


@pytest.mark.parametrize("installed,flag", [(True, "-R"), (False, "-f")])
def test_unmount_uses_recursive_or_forced_unmount(sb, driver, installed, flag):
    if installed:
        sb.mkdir("/initrd")
    sb.stand_in("/bin/umount")
    sb.run([driver, "unmount", "/tmpRoot"])
    assert sb.calls("/bin/umount") == [["/bin/umount", flag, "/tmpRoot"]]


def test_root_partition_mount_skips_the_device_already_there(sb, driver):
    sb.partition("/dev/sda1", files={"a": b"1"}, fstype="ext4")
    sb.partition("/dev/sdb1", files={"b": b"2"}, fstype="ext4")
    assert rc_of(sb.run([driver, "mount-root", "/dev/sda1"])) == 0
    assert rc_of(sb.run([driver, "mount-root", "/dev/sda1"])) == 0
    assert any(t.endswith("already mounted. dev=/dev/sda1, path=/tmpRoot") for t in sb.syslog_texts())
    assert rc_of(sb.run([driver, "mount-root", "/dev/sdb1"])) == 0
    assert sb.exists("/tmpRoot/b")
    assert rc_of(sb.run([driver, "mount-root", "/dev/nonexistent"])) != 0
    assert any("mount root partition failed. devPath=/dev/nonexistent, path=/tmpRoot" in t
               for t in sb.syslog_texts())


@pytest.mark.parametrize("raid,device", [(True, "/dev/md0"), (False, "/dev/sda1")])
def test_system_device_follows_raid_support(sb, driver, raid, device):
    sb.write("/etc.defaults/kestinfo.conf", f'supportraid="{"yes" if raid else "no"}"\n')
    r = sb.run([driver, "sys-device"])
    assert f"device={device}" in r.stdout.decode()


# ---- the -d mode -----------------------------------------------------------

UNIQUE = 'unique="kest_x86"\n'


def version(build, major=7, minor=1):
    return (f'majorversion="{major}"\nminorversion="{minor}"\nbuildphase="0"\nbuildnumber="{build}"\n'
            f'productversion="{major}.{minor}"\n')


def package(build):
    return UNIQUE + version(build) + ('extractsize="1"\npackageextractsize="1"\nindexdbextractsize="1"\n'
                                      'kesthdpackimgextractsize="1"\n')


def system_disk(sb, build=None):
    files = {}
    if build is not None:
        files = {"etc.defaults/VERSION": version(build), "etc.defaults/kestinfo.conf": UNIQUE}
    sb.partition("/dev/sda1", files=files, fstype="ext4")


@pytest.mark.parametrize("patch_build,rc", [(42000, 0), (41000, 0), (40999, 10)])
def test_check_on_disk_compares_builds_and_allows_equal(sb, updater, patch_build, rc):
    system_disk(sb, 41000)
    sb.write("/patch/VERSION", package(patch_build))
    assert sb.run([updater, "-d", "/patch"]).rc == rc
    assert sb.run(["/bin/mountpoint", "-q", "/tmpRoot"]).rc != 0  # unmounted again
    assert any(t.endswith(f"orgBuildNumber = 41000, newBuildNumber={patch_build}") for t in sb.syslog_texts())


def test_check_on_disk_without_system_version_accepts(sb, updater):
    system_disk(sb)
    sb.write("/patch/VERSION", package(1))
    assert sb.run([updater, "-d", "/patch"]).rc == 0


def test_check_on_disk_without_system_device_gives_5(sb, updater):
    sb.write("/patch/VERSION", package(1))
    assert sb.run([updater, "-d", "/patch"]).rc == 5


def test_check_on_disk_reports_a_broken_package(sb, updater):
    system_disk(sb, 41000)
    sb.write("/patch/VERSION", "")
    assert sb.run([updater, "-d", "/patch"]).rc == 7
    assert "the file [/patch/VERSION]" in sb.syslog_texts()


def test_check_on_disk_is_refused_on_an_installed_system(sb, updater):
    sb.mkdir("/initrd")
    assert sb.run([updater, "-d", "/patch"]).rc == 255
    assert "Bad parameters: is network install: 0" in sb.syslog_texts()


def test_check_on_disk_reads_the_package_from_a_path_cut_to_31_characters(sb, updater):
    system_disk(sb, 41000)
    cut = "/" + "p" * 30                     # the first 31 characters of the argument
    sb.write(f"{cut}/VERSION", package(40000))  # older: refused, so the cut path was read
    sb.write(f"{cut}{'q' * 9}/VERSION", package(42000))
    assert sb.run([updater, "-d", cut + "q" * 9]).rc == 10


@pytest.mark.parametrize("argv,read_from", [(["-d", "/p", "-g"], "/tmp"), (["-g", "-d", "/p"], "/p")])
def test_group_update_on_emmc_moves_the_volume_path_unless_set_later(sb, updater, argv, read_from):
    sb.write("/etc.defaults/kestinfo.conf", 'support_emmc_boot="YES"\n')
    system_disk(sb, 41000)
    for d in ("/tmp", "/p"):
        sb.write(f"{d}/VERSION", package(40000 if d == read_from else 42000))  # only the read one is refused
    assert sb.run([updater] + argv).rc == 10

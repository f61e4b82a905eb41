"""What a hostile package, a hostile /tmp or a holder that died does to the
boot-image steps, run through the boot driver and the updater inside the
sandbox. Every run has a deadline: a step that blocks under the boot lock
fails the scenario instead of hanging it."""
import shlex

import pytest

from boot_appliance import (BOOT, DEADLINE, NEW, OLD, PATCH, PATCH_VERSION, appliance, assert_lock_released, drive,
                            make_patch, ready_to_flash)
from crash_safety import kill_wrapper

# Things planted where a regular file is expected; {p} is the quoted path.
NOT_REGULAR = {
    "fifo": "mkfifo {p}",
    "link to /dev/zero": "ln -s /dev/zero {p}",
    "link to a regular file": "ln -s /etc.defaults/VERSION {p}",
    "directory": "mkdir {p}",
    "character device": "mknod {p} c 1 5",
}


def plant(sb, path, kind):
    sb.remove(path)
    sb.sh(NOT_REGULAR[kind].format(p=shlex.quote(path)))


# ---- the flash phase reads only regular files -----------------------------------

@pytest.mark.parametrize("kind", NOT_REGULAR)
@pytest.mark.parametrize("name", ["zImage", "checksum.kest"])
def test_a_patch_file_that_is_not_regular_is_refused_before_anything_is_written(sb, driver, kestcksum, name,
                                                                                 kind):
    ready_to_flash(sb, kestcksum)
    plant(sb, f"{PATCH}/{name}", kind)
    assert drive(sb, driver, "install") == -101  # the table could not be marked
    assert f"{name} is not a regular file" in sb.syslog_texts()
    assert sb.partition_files(BOOT) == OLD
    assert_lock_released(sb)


# ---- -a and -d read no FIFO -------------------------------------------------------

@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_a_recovery_list_that_is_not_regular_fails_the_check_at_once(sb, updater, kestcksum, kind):
    sb.write("/tmpRoot/.kest/patch/zImage", b"kernel")
    plant(sb, "/tmpRoot/.kest/patch/checksum.kest", kind)
    assert sb.run([updater, "-a", "/tmpRoot"], timeout=DEADLINE).rc == 255
    assert "fail to verify recover patch at /tmpRoot/.kest/patch" in sb.syslog_texts()


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_a_system_version_on_disk_that_is_not_regular_reads_as_unreadable(sb, updater, kind):
    sb.partition("/dev/sda1", files={"etc.defaults/kestinfo.conf": 'unique="kest_x86"\n'}, fstype="ext4")
    target = "/dev/zero" if kind != "fifo" else None
    sb.sh("mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && "
          + (f"ln -s {target} /tmpRoot/etc.defaults/VERSION" if target else "mkfifo /tmpRoot/etc.defaults/VERSION")
          + " && umount /tmpRoot")
    sb.write("/patch/VERSION", PATCH_VERSION)
    # Like a disk without a readable system: nothing to compare, accepted.
    assert sb.run([updater, "-d", "/patch"], timeout=DEADLINE).rc == 0
    assert sb.run(["/bin/mountpoint", "-q", "/tmpRoot"]).rc != 0


# ---- the mount point and a holder that died -----------------------------------------

MOUNT_POINT_PLANTS = {
    "link to a directory": "mkdir -p /target && ln -s /target /tmp/bootmnt",
    "regular file": "echo x > /tmp/bootmnt",
    "fifo": "mkfifo /tmp/bootmnt",
    "directory of another user": "mkdir -m 0777 /tmp/bootmnt && touch /tmp/bootmnt/f && chown -R 1000 /tmp/bootmnt",
}


@pytest.mark.parametrize("kind", MOUNT_POINT_PLANTS)
def test_the_partition_is_mounted_only_on_a_directory_of_root(sb, driver, kind):
    sb.partition(BOOT, files={"zImage": b"kernel"})
    sb.sh(MOUNT_POINT_PLANTS[kind])
    holder = sb.spawn([driver, "hold"])
    assert holder.stdout.readline() == b"held=1\n"
    assert sb.run(["/bin/mountpoint", "-q", "/tmp/bootmnt"]).rc == 0
    assert sb.run(["/bin/sh", "-c", "mountpoint -q /target"]).rc != 0  # a link's target is never mounted over
    holder.stdin.write(b"\n")
    holder.stdin.flush()
    assert holder.stdout.readline() == b"rc=0\n"
    holder.wait(timeout=DEADLINE)
    assert sb.run(["/usr/bin/stat", "-c", "%F %u", "/tmp/bootmnt"]).stdout == b"directory 0\n"
    assert_lock_released(sb)


def test_a_link_at_the_mount_point_does_not_put_the_backup_on_the_boot_partition(sb, driver, kestcksum):
    ready_to_flash(sb, kestcksum, volume=True)
    sb.symlink("/volume1", "/tmp/bootmnt")
    assert drive(sb, driver, "backup") == 0
    assert sb.partition_files(BOOT) == OLD
    assert sb.read("/volume1/kestb@ckup/zImage") == OLD["zImage"]
    assert_lock_released(sb)


def test_a_mount_left_by_a_holder_that_died_is_unmounted_by_the_next(sb, driver):
    sb.partition(BOOT, files={"zImage": b"kernel"})
    holder = sb.spawn([driver, "hold"])
    assert holder.stdout.readline() == b"held=1\n"
    holder.kill()  # the semaphore's undo frees the lock, the mount stays
    holder.wait(timeout=DEADLINE)
    assert sb.run(["/bin/mountpoint", "-q", "/tmp/bootmnt"]).rc == 0

    sb.mkdir(PATCH)
    assert drive(sb, driver, "remove", "zImage") == 0
    assert any(t.endswith("unmounted a stale file system at /tmp/bootmnt") for t in sb.syslog_texts())
    assert "zImage" not in sb.partition_files(BOOT)
    assert sb.run(["/bin/mountpoint", "-q", "/tmp/bootmnt"]).rc != 0
    assert sb.semaphore(0x09335808) == 1
    # The dead holder's raise is taken back with its mount: no update runs any more.
    assert sb.counter().history == [1, 0, 1, 0]


def test_a_holder_killed_between_its_raise_and_its_mount_has_the_raise_taken_back(sb, driver):
    sb.partition(BOOT, files={"zImage": b"kernel"})
    holder = sb.run([*kill_wrapper("mount", 1), driver, "hold"], timeout=DEADLINE)
    assert holder.rc != 0 and sb.counter().history == [1]  # raised, then killed entering mount(2)
    assert sb.run(["/bin/mountpoint", "-q", "/tmp/bootmnt"]).rc != 0

    sb.mkdir(PATCH)
    assert drive(sb, driver, "remove", "zImage") == 0
    assert any(t.endswith("a holder that died left /proc/sys/kernel/kest_install_flag raised, lowered")
               for t in sb.syslog_texts())
    assert "zImage" not in sb.partition_files(BOOT)
    assert sb.counter().history == [1, 0, 1, 0]
    assert_lock_released(sb)


def test_a_raise_record_in_a_mount_point_another_user_could_write_is_not_trusted(sb, driver):
    sb.partition(BOOT, files={"zImage": b"kernel"})
    sb.sh("mkdir -m 0755 /tmp/bootmnt && touch /tmp/bootmnt/.install_flag_raised && chown -R 1000 /tmp/bootmnt")
    sb.mkdir(PATCH)
    assert drive(sb, driver, "remove", "zImage") == 0
    assert "zImage" not in sb.partition_files(BOOT)
    assert sb.counter().history == [1, 0]  # only this run's own raise and lowering
    assert_lock_released(sb)


# ---- the backup folder on the volume --------------------------------------------------

BACKUP = "/volume1/kestb@ckup"
BACKUP_PLANTS = {
    "link to a folder": f"mkdir -p /elsewhere && ln -s /elsewhere {shlex.quote(BACKUP)}",
    "folder of another user": f"mkdir -m 0700 {shlex.quote(BACKUP)} && chown 1000 {shlex.quote(BACKUP)}",
    "folder of root anyone may write": f"mkdir -m 0777 {shlex.quote(BACKUP)}",
    "regular file": f"echo x > {shlex.quote(BACKUP)}",
}


@pytest.mark.parametrize("kind", BACKUP_PLANTS)
def test_a_backup_folder_that_is_not_roots_own_is_made_afresh(sb, driver, kestcksum, kind):
    ready_to_flash(sb, kestcksum, volume=True)
    sb.sh(BACKUP_PLANTS[kind])
    assert drive(sb, driver, "backup") == 0
    assert sb.run(["/usr/bin/stat", "-c", "%F %u %a", BACKUP]).stdout == b"directory 0 700\n"
    assert sb.read(f"{BACKUP}/zImage") == OLD["zImage"]
    assert not sb.exists("/elsewhere/zImage")
    assert_lock_released(sb)


def test_the_restore_puts_only_regular_backup_copies_on_the_partition(sb, driver, kestcksum):
    ready_to_flash(sb, kestcksum, volume=True)
    assert drive(sb, driver, "backup") == 0
    assert drive(sb, driver, "install") == 0
    sb.write("/etc/evil", b"a kernel of someone's choice")
    sb.remove(f"{BACKUP}/zImage")
    sb.symlink("/etc/evil", f"{BACKUP}/zImage")

    assert drive(sb, driver, "rollback") == 1
    assert "Restore [zImage] fail, remove it from kestboot" in sb.syslog_texts()
    after = sb.partition_files(BOOT)
    assert after["zImage"] == NEW["zImage"]
    assert after["rd.gz"] == OLD["rd.gz"]
    assert_lock_released(sb)


# ---- list lines the install and the recovery copy take ---------------------------------

@pytest.mark.parametrize("listed", [["vender"], ["vender", "vendor"]])
def test_a_package_that_lists_its_vender_file_installs_and_verifies(sb, driver, kestcksum, listed):
    appliance(sb)
    sb.partition(BOOT, files=OLD)
    files = dict(NEW, VERSION=PATCH_VERSION, vender=b"new vendor blob")
    if "vendor" in listed:
        files["vendor"] = b"new vendor blob"
    make_patch(sb, kestcksum, files)
    assert drive(sb, driver, "install") == 0
    after = sb.partition_files(BOOT)
    assert after["vender"] == b"new vendor blob" and "vendor" not in after
    assert sorted(l.split()[2] for l in after["checksum.kest"].decode().splitlines()) == sorted(
        ["zImage", "rd.gz", "grub_cksum.kest"] + listed)
    # A list naming a "vendor" file the install does not copy cannot verify.
    assert drive(sb, driver, "verify") == (0 if listed == ["vender"] else -1)
    assert_lock_released(sb)


def test_a_recovery_file_whose_name_holds_a_newline_fails_the_copy(sb, driver, kestcksum):
    appliance(sb)
    sb.partition("/dev/sda1", fstype="ext4")
    make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION))
    sb.write(f"{PATCH}/x\nzImage", b"newline in the name")  # as patterns, "x" and "zImage" would match
    assert drive(sb, driver, "recovery-copy") == 0
    assert "fail to back up image to /tmpRoot/.kest/patch" in sb.syslog_texts()
    assert ".kest/patch/checksum.kest" not in sb.partition_files("/dev/sda1")


def test_a_taken_list_line_naming_a_file_outside_the_partition_fails_the_verification(sb, driver, kestcksum):
    listing = ready_to_flash(sb, kestcksum)
    sb.sh("mkdir -p /srv && mkfifo /srv/zImage")  # a line of fixed values would verify for it
    sb.write(f"{PATCH}/checksum.kest", "".join(listing) + "0 0 ../../srv/zImage 51 1824\n")
    assert drive(sb, driver, "install") == 0
    assert b"../../srv/zImage" in sb.partition_files(BOOT)["checksum.kest"]  # taken by the "zImage" pattern
    assert drive(sb, driver, "verify") == -1
    assert_lock_released(sb)


# ---- temporary lists in /tmp ------------------------------------------------------------

def test_a_directory_at_the_install_lists_fixed_name_does_not_stop_the_install(sb, driver, kestcksum):
    ready_to_flash(sb, kestcksum)
    sb.mkdir("/tmp/checksum.kest.tmp")
    assert drive(sb, driver, "install") == 0
    assert drive(sb, driver, "verify") == 0
    assert sb.listdir("/tmp") == ["bootmnt", "checksum.kest.tmp"]  # nothing of ours left behind
    assert_lock_released(sb)


# A share user may write the volume's root: once the folder has been checked,
# a cp stand-in, on its first call into the folder, has user 1000 rename the
# folder away and put a link to a folder of root in its place.
SWAP_ON_FIRST_COPY = ('#!/bin/sh\n'
                      'case "$* $(readlink /proc/$$/cwd)" in *kestb@ckup*)\n'
                      '  [ -e /run/swapped ] || { touch /run/swapped\n'
                      '    /usr/bin/setpriv --reuid 1000 --regid 1000 --clear-groups /bin/sh -c \\\n'
                      '      "mv /volume1/kestb@ckup /volume1/away && ln -s /target /volume1/kestb@ckup"; };;\n'
                      'esac\n'
                      'exec /run/cp.real "$@"\n')


def test_a_backup_folder_swapped_for_a_link_after_its_check_is_not_written_through(sb, driver, kestcksum):
    ready_to_flash(sb, kestcksum, volume=True)
    sb.sh("chmod 0777 /volume1 && mkdir -m 0755 /target && cp /bin/cp /run/cp.real")
    sb.write("/bin/cp", SWAP_ON_FIRST_COPY, 0o755)
    rc = drive(sb, driver, "backup")
    assert sb.exists("/run/swapped") and sb.listdir("/target") == []
    assert rc == 0
    # Every copy, and the record, went into the folder that was checked.
    assert sb.read("/volume1/away/zImage") == OLD["zImage"] and sb.exists("/volume1/away/.finished")


# After the backup, user 1000 swaps the folder for a link to a folder of their
# own holding a kernel of theirs and a copy of the record: the rollback must
# not put it on the boot partition.
def test_a_backup_folder_swapped_for_a_link_is_not_restored_from(sb, driver, kestcksum):
    ready_to_flash(sb, kestcksum, volume=True)
    sb.sh("chmod 0777 /volume1")
    assert drive(sb, driver, "backup") == 0
    assert drive(sb, driver, "install") == 0
    installed = sb.partition_files(BOOT)["zImage"]
    sb.sh("/usr/bin/setpriv --reuid 1000 --regid 1000 --clear-groups /bin/sh -c "
          "'mkdir /volume1/mine && cp /volume1/kestb@ckup/.finished /volume1/mine/ 2>/dev/null;"
          " printf \"their kernel\" > /volume1/mine/zImage && mv /volume1/kestb@ckup /volume1/away"
          " && ln -s /volume1/mine /volume1/kestb@ckup'", check=False)
    assert sb.read("/volume1/mine/zImage") == b"their kernel"
    assert drive(sb, driver, "rollback") == 1  # nothing to restore from: the restore fails
    assert sb.partition_files(BOOT)["zImage"] == installed
    assert "fail to rollback flash (restore)" in sb.syslog_texts()
    assert_lock_released(sb)


def test_a_directory_at_the_recovery_lists_fixed_name_does_not_stop_the_copy(sb, driver, kestcksum):
    appliance(sb, dual_head=True)
    sb.partition("/dev/sda1", fstype="ext4")
    make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION))
    sb.mkdir("/tmp/checksum.kest.recover")
    assert drive(sb, driver, "recovery-copy") == 0
    assert "successfully backup image for System Migration in path (/tmpRoot/.kest/patch)." in sb.syslog_texts()
    assert sb.listdir("/tmp") == ["checksum.kest.recover"]


def test_a_volume_path_that_looks_like_an_option_is_taken_as_a_path(sb, driver, kestcksum):
    ready_to_flash(sb, kestcksum)
    sb.volume(f"{PATCH}/-vol")
    env = {"KEST_VOLUME": "-vol"}  # relative to the patch directory, as the shell commands read it
    assert drive(sb, driver, "backup", env=env) == 0
    assert sb.read(f"{PATCH}/-vol/kestb@ckup/zImage") == OLD["zImage"]
    assert drive(sb, driver, "install", env=env) == 0
    assert drive(sb, driver, "rollback", env=env) == 0
    assert sb.partition_files(BOOT) == OLD
    assert_lock_released(sb)

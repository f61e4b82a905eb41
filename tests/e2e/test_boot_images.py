"""Boot images installed onto a real ext2 boot partition, backed up on the
volume and put back, and the recovery copy on the system root partition, run
through the boot driver inside the sandbox with the patch directory as the
working directory."""
import os
import zlib

import pytest
from kestsim.package import write_package

from boot_appliance import (BACKUP, BOOT, NEW, OLD, PATCH, PATCH_VERSION, appliance, assert_lock_released, drive,
                            lines_for, make_patch, ready_to_flash)


# ---- install -----------------------------------------------------------------

def test_a_patch_without_ramdisk_is_refused_before_anything_is_copied(sb, driver, kestcksum):
    appliance(sb)
    make_patch(sb, kestcksum, {"zImage": NEW["zImage"], "grub_cksum.kest": b"g", "VERSION": PATCH_VERSION})
    assert drive(sb, driver, "install") == -101
    assert "Lake of rd.gz for upgrade" in sb.syslog_texts()
    assert sb.partition_files(BOOT) == OLD
    assert_lock_released(sb)


@pytest.mark.parametrize("emmc", [False, True])
def test_install_copies_images_removes_strays_and_lists_what_it_copied(sb, driver, kestcksum, emmc):
    appliance(sb, emmc=emmc)
    files = dict(NEW, updater=b"new updater", VERSION=PATCH_VERSION, **{"hda1.tgz": b"root archive"})
    listing = make_patch(sb, kestcksum, files)
    sb.write("/etc/victim", b"keep")
    sb.symlink("/etc/victim", "/tmp/checksum.kest.tmp")  # planted where the list is collected

    assert drive(sb, driver, "install") == 0

    assert sb.read("/etc/victim") == b"keep" and sb.listdir("/tmp") == ["bootmnt", "checksum.kest.tmp"]
    after = sb.partition_files(BOOT)
    kept = ["zImage", "rd.gz", "grub_cksum.kest"] + (["hda1.tgz"] if emmc else [])
    # The patch brings no "vender": the old one stays and gets no list line.
    expected = {name: files[name] for name in kept}
    expected["vender"] = OLD["vender"]
    expected["checksum.kest"] = lines_for(listing, *kept)
    assert after == expected
    texts = sb.syslog_texts()
    assert "file [/tmp/bootmnt/updater] is being removed" in texts
    assert ("file [hda1.tgz] is being copied to [/tmp/bootmnt]" in texts) == emmc
    assert drive(sb, driver, "verify") == 0
    assert_lock_released(sb)


def test_ramdisk_name_is_a_pattern_whose_dot_matches_any_character(sb, driver, kestcksum):
    appliance(sb)
    listing = make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION, rdXgz=b"not a ramdisk"))
    assert drive(sb, driver, "install") == 0
    assert "rdXgz" not in sb.partition_files(BOOT)
    assert sb.partition_files(BOOT)["checksum.kest"] == lines_for(
        listing, "zImage", "rd.gz", "rdXgz", "grub_cksum.kest")
    # The list now names a file the partition does not hold.
    assert drive(sb, driver, "verify") == -1
    assert_lock_released(sb)


def test_a_small_update_installs_and_keeps_the_old_list(sb, driver, kestcksum):
    ready_to_flash(sb, kestcksum)
    assert drive(sb, driver, "install", "small") == 0
    after = sb.partition_files(BOOT)
    assert after["zImage"] == NEW["zImage"] and after["checksum.kest"] == OLD["checksum.kest"]
    assert not any("checksum" in t and "generated" in t for t in sb.syslog_texts())
    assert_lock_released(sb)


def test_an_install_that_stops_half_way_is_undone_by_the_restore(sb, driver, kestcksum):
    appliance(sb, emmc=True, volume=True)
    make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION, **{"hda1.tgz": b"root archive"}),
               listed=["zImage", "grub_cksum.kest", "hda1.tgz"])
    assert drive(sb, driver, "backup") == 0
    assert drive(sb, driver, "install") == -1
    assert any(t.startswith("Fail to get checksum. [/bin/grep -i 'rd.gz'") for t in sb.syslog_texts())
    assert sb.partition_files(BOOT)["zImage"] == NEW["zImage"]  # copied before the stop
    # hda1.tgz was never written: nothing to delete is no failure.
    assert drive(sb, driver, "rollback") == 0
    assert "Removing file [/tmp/bootmnt/hda1.tgz], result[0]" in sb.syslog_texts()
    assert sb.partition_files(BOOT) == OLD
    assert_lock_released(sb)


def test_an_unreadable_patch_version_returns_its_code(sb, driver, kestcksum):
    appliance(sb)
    make_patch(sb, kestcksum, dict(NEW, VERSION=""))
    assert drive(sb, driver, "install") == 7
    assert "Failed to get patch (/patch) info" in sb.syslog_texts()
    assert sb.partition_files(BOOT) == OLD
    assert_lock_released(sb)


# ---- backup and restore ------------------------------------------------------

ODD_VOLUME = "/vol 'a;$(touch /tmp/pwned)"


@pytest.mark.parametrize("volume", ["/volume1", ODD_VOLUME])
def test_rollback_puts_the_partition_back_byte_for_byte(sb, driver, kestcksum, volume):
    appliance(sb, emmc=True)
    sb.volume(volume)
    env = {"KEST_VOLUME": volume}
    # hda1.tgz is new to the partition; vender replaces the old one (the
    # vendor row takes the list lines naming "vendor"); updater and VERSION
    # are removed by the install.
    make_patch(sb, kestcksum, dict(NEW, vender=b"new vendor blob", vendor=b"new vendor blob", updater=b"u",
                                   VERSION=PATCH_VERSION, **{"hda1.tgz": b"root archive"}))

    assert drive(sb, driver, "backup", env=env) == 0
    backup = f"{volume}/kestb@ckup"
    assert sb.listdir(backup) == sorted(["zImage", "rd.gz", "vendor", "grub_cksum.kest", "updater", "VERSION",
                                         "checksum.kest", ".finished"])
    # Every row the package brings is accounted for, hda1.tgz too: it had no
    # copy to keep; and the set is named by the partition's list it was taken with.
    assert sb.read_text(f"{backup}/.finished").splitlines() == sorted(
        ["zImage", "rd.gz", "vendor", "grub_cksum.kest", "hda1.tgz", "updater", "VERSION", "checksum.kest"]) + [
        f"# set {zlib.crc32(OLD['checksum.kest'])} {len(OLD['checksum.kest'])}"]
    assert sb.read(f"{backup}/vendor") == OLD["vender"]
    assert drive(sb, driver, "install", env=env) == 0
    assert sb.partition_files(BOOT) != OLD

    assert drive(sb, driver, "rollback", env=env) == 0
    assert sb.partition_files(BOOT) == OLD
    texts = sb.syslog_texts()
    assert "Removing file [/tmp/bootmnt/hda1.tgz], result[0]" in texts
    assert f"Copying file [{backup}/vendor] as [/tmp/bootmnt/vender], result[0]" in texts

    assert drive(sb, driver, "remove-backup", env=env) == 0
    assert not sb.exists(backup)
    assert not sb.exists("/tmp/pwned") and not sb.exists(f"{PATCH}/pwned")
    assert_lock_released(sb)


KEPT = "kestb@ckup holds the images of an update that did not finish: kept"
STALE = ("kestb@ckup holds the images of an update that did not finish, "
         "but the boot partition holds a whole set: taken afresh")


def verifying_old_set(sb, kestcksum):
    """OLD with a checksum list its kernel, ramdisk and GRUB list verify against."""
    images = {name: OLD[name] for name in ("zImage", "rd.gz", "grub_cksum.kest")}
    return dict(OLD, **{"checksum.kest": write_package("/oldset", images, kestcksum, sb=sb)})


# What the partition holds when the next backup finds a finished one (left by
# a run that died after it), and whether that one is kept.
FOUND_AT_START = {
    "the set it was taken of": (lambda sb, driver, old: None, True),
    # Its list, still the backup's, does not name the vendor blob: verifying
    # cannot tell a run that died while writing over that set.
    "that set with its vendor blob written over": (
        lambda sb, driver, old: sb.partition(BOOT, files=dict(old, vender=b"new vendor blob")), True),
    "a whole set installed since": (lambda sb, driver, old: drive(sb, driver, "install"), False),
}


@pytest.mark.parametrize("found", FOUND_AT_START)
def test_a_finished_backup_is_kept_until_the_partition_holds_a_whole_set_of_its_own(sb, driver, kestcksum, found):
    old = verifying_old_set(sb, kestcksum)
    appliance(sb, boot=old, volume=True)
    make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION, vender=b"new vendor blob"))
    assert drive(sb, driver, "backup") == 0
    change, kept = FOUND_AT_START[found]
    change(sb, driver, old)
    began_with = sb.partition_files(BOOT)

    assert drive(sb, driver, "backup") == 0

    texts = sb.syslog_texts()
    assert (KEPT in texts, STALE in texts) == (kept, not kept)
    held = old if kept else began_with
    assert [sb.read(f"{BACKUP}/{name}") for name in ("zImage", "vendor", "checksum.kest")] == [
        held["zImage"], held["vender"], held["checksum.kest"]]
    assert_lock_released(sb)


def test_a_failing_copy_during_restore_leaves_the_other_rows_restored(sb, driver, kestcksum):
    ready_to_flash(sb, kestcksum, volume=True)
    assert drive(sb, driver, "backup") == 0
    assert drive(sb, driver, "install") == 0
    sb.remove(f"{BACKUP}/zImage")
    sb.mkdir(f"{BACKUP}/zImage")  # cp refuses to copy a directory

    assert drive(sb, driver, "rollback") == 1
    texts = sb.syslog_texts()
    assert "Restore [zImage] fail, remove it from kestboot" in texts
    assert "fail to rollback flash (restore)" in texts
    after = sb.partition_files(BOOT)
    assert after["zImage"] == NEW["zImage"]
    assert {k: v for k, v in after.items() if k != "zImage"} == {k: v for k, v in OLD.items() if k != "zImage"}
    assert_lock_released(sb)


def test_a_required_image_the_partition_lacks_is_deleted_again_by_the_restore(sb, driver, kestcksum):
    before = {k: v for k, v in OLD.items() if k != "grub_cksum.kest"}
    appliance(sb, boot=before)
    # A copy left by an earlier run must not come back.
    sb.volume("/volume1", files={"kestb@ckup/grub_cksum.kest": b"stale copy"})
    make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION))

    assert drive(sb, driver, "backup") == 0
    assert "grub_cksum.kest" not in sb.listdir(BACKUP) and "rd.gz" in sb.listdir(BACKUP)
    assert drive(sb, driver, "install") == 0
    assert drive(sb, driver, "rollback") == 0
    assert sb.partition_files(BOOT) == before
    assert_lock_released(sb)


# Ways a rollback can lose sight of what the backup knew.
BACKUP_LOSSES = {
    "volume unmounted": "umount /volume1",
    "record of the backup gone": f"rm {BACKUP}/.finished",  # as after a backup cut short
}


@pytest.mark.parametrize("loss", BACKUP_LOSSES)
def test_a_restore_deletes_an_image_only_where_the_backup_recorded_it_absent(sb, driver, kestcksum, loss):
    before = {k: v for k, v in OLD.items() if k != "grub_cksum.kest"}
    appliance(sb, boot=before, volume=True)
    make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION))
    assert drive(sb, driver, "backup") == 0
    assert drive(sb, driver, "install") == 0
    installed = sb.partition_files(BOOT)
    sb.sh(BACKUP_LOSSES[loss])

    assert drive(sb, driver, "rollback") == 1
    texts = sb.syslog_texts()
    assert "Restore [grub_cksum.kest] fail, remove it from kestboot" in texts
    assert "fail to rollback flash (restore)" in texts
    after = sb.partition_files(BOOT)
    if loss == "volume unmounted":
        assert after == installed  # no copy could be read: nothing deleted, nothing half-restored
    else:
        assert after == dict(before, **{"grub_cksum.kest": NEW["grub_cksum.kest"]})
    assert_lock_released(sb)


def test_an_image_that_cannot_be_backed_up_stops_the_backup(sb, driver, kestcksum):
    old = dict(OLD, zImage=os.urandom(3 << 20))
    appliance(sb, boot=old)
    sb.volume("/volume1", size_mb=1)
    make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION))
    assert drive(sb, driver, "backup") == -1
    assert any(t.startswith("fail to backup images. /bin/cp -f -- '/tmp/bootmnt'/'zImage'") for t in sb.syslog_texts())
    assert sb.partition_files(BOOT) == old
    assert_lock_released(sb)


# ---- recovery copy on the system root partition --------------------------------

def recovery_patch(sb, tool, files):
    listing = make_patch(sb, tool, files)
    sb.write(f"{PATCH}/hda1.tgz", b"never copied")
    return listing


def test_recovery_copy_takes_every_system_file_with_its_list_lines(sb, driver, kestcksum, updater):
    appliance(sb)
    sb.partition("/dev/sda1", files={".kest/patch/stale": b"old copy"}, fstype="ext4")
    files = dict(NEW, VERSION=PATCH_VERSION, **{"q'uote;d": b"odd name", "$(touch${IFS}pwned)": b"x",
                                                 "-e": b"dash"})
    listing = recovery_patch(sb, kestcksum, files)

    assert drive(sb, driver, "recovery-copy") == 0
    assert sb.run(["/bin/mountpoint", "-q", "/tmpRoot"]).rc != 0
    assert "successfully backup image for System Migration in path (/tmpRoot/.kest/patch)." in sb.syslog_texts()
    assert not sb.exists(f"{PATCH}/pwned") and not sb.exists("/pwned")
    assert not sb.exists("/tmp/checksum.kest.recover")

    copied = {k[len(".kest/patch/"):]: v for k, v in sb.partition_files("/dev/sda1").items()}
    recovery_list = copied.pop("checksum.kest")
    assert copied == files
    assert sorted(recovery_list.decode().splitlines(keepends=True)) == sorted(listing)  # each line once
    sb.sh("mount /dev/sda1 /tmpRoot")
    assert sb.run([updater, "-a", "/tmpRoot"]).rc == 0
    assert sb.counter().history == []  # the boot lock is not involved


def test_recovery_copy_of_a_name_the_list_cannot_carry_fails(sb, driver, kestcksum):
    appliance(sb)
    sb.partition("/dev/sda1", fstype="ext4")
    recovery_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION))
    sb.write(f"{PATCH}/a b;touch pwned", b"blank in the name")
    assert drive(sb, driver, "recovery-copy") == 0
    texts = sb.syslog_texts()
    assert "failed to get checksum, file(a b;touch pwned), Error[1]" in texts
    assert "fail to back up image to /tmpRoot/.kest/patch" in texts
    assert "a b;touch pwned" not in sb.partition_files("/dev/sda1").get(".kest/patch/checksum.kest", b"").decode()
    assert not sb.exists(f"{PATCH}/pwned")
    assert sb.counter().history == []


@pytest.mark.parametrize("dual_head,rc", [(False, 0), (True, 61)])
def test_33_system_files_fail_the_recovery_copy_and_dual_head_decides(sb, driver, kestcksum, dual_head, rc):
    appliance(sb, dual_head=dual_head)
    sb.partition("/dev/sda1", fstype="ext4")
    recovery_patch(sb, kestcksum, {f"f{i:02}": b"%d" % i for i in range(33)})
    assert drive(sb, driver, "recovery-copy") == rc
    texts = sb.syslog_texts()
    assert "fail to get system patch file names" in texts
    assert ("Failed to backup image" in texts) == dual_head
    assert sb.partition_files("/dev/sda1") == {}
    assert sb.counter().history == []


def test_recovery_copy_without_room_fails_on_the_second_file(sb, driver, kestcksum):
    appliance(sb)
    sb.partition("/dev/sda1", size_mb=4, fstype="ext2")
    big = {"big1": os.urandom(2 << 20), "big2": os.urandom(2 << 20)}
    recovery_patch(sb, kestcksum, big)
    assert drive(sb, driver, "recovery-copy") == 0
    texts = sb.syslog_texts()
    assert "not enough space." in texts
    failed = [t for t in texts if t.startswith("fail to backup image files. file(")]
    assert len(failed) == 1
    second = failed[0][len("fail to backup image files. file("):].split(")")[0]
    first = ({"big1", "big2"} - {second}).pop()
    copied = sb.partition_files("/dev/sda1")
    assert copied[f".kest/patch/{first}"] == big[first]
    assert ".kest/patch/checksum.kest" not in copied
    assert sb.run(["/bin/mountpoint", "-q", "/tmpRoot"]).rc != 0
    assert sb.counter().history == []

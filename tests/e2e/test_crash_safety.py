"""A complete update killed, or with a system call failing, at the points that
found faults or guard the flash phase's steps (the full campaigns are
tests/crash/kill_campaign.py and inject_campaign.py), and on a volume or boot
partition that fills up: the appliance keeps a bootable set of images (the old
set, the new one, or the old images complete in the backup folder), the lock
and the install-flag counter are given back, nothing is mounted or left
running, and the same update run again succeeds."""
import lzma
import os

import pytest
from kestsim.package import write_package

from crash_safety import (BACKUP, BOOT, GRUB_CONF, OLD, PATCH, VOLUME, after_failure, after_kill, backup_complete,
                          boot_state, crash_appliance, files_of, kill_at_command, kill_wrapper, inject_wrapper,
                          second_run, start_update, under_strace)
from update_appliance import appliance, lock_released, progress, run_update

PAUSE = pytest.mark.flash_pause  # passes the 5-second pause before the verification


def command(program, pattern, when="after"):
    return lambda sb: kill_at_command(sb, program, pattern, when) or ()


def call(syscall, path=None):
    return lambda sb: kill_wrapper(syscall, path=path)


# where the updater is killed (how it is cut), progress entry at the kill
KILLS = {
    "while the mount point is prepared": (command("/bin/mkdir", "*/tmp/bootmnt*", "before"), None),
    "between the backup copies": (command("/bin/cp", "*/tmp/bootmnt/zImage *"), ("P", 30)),
    "between the image copies": (command("/bin/cp", "*-f zImage /tmp/bootmnt"), ("P", 40)),
    "in the pause before the verification": (call("clock_nanosleep"), ("P", 60)),
    # strace matches a rename by its first name: the copy made beside the configuration
    "in the factory partition update": (call("rename", f"/tmp/bootmnt/EFI/boot/.kestupd-{GRUB_CONF}"), ("P", 80)),
    "in staging": (call("statfs", VOLUME), ("C", 0)),
}


@PAUSE  # the second run passes it
@pytest.mark.parametrize("point", list(KILLS), ids=[k.replace(" ", "-") for k in KILLS])
def test_a_killed_update_leaves_a_bootable_set_and_the_next_run_completes(sb, updater, kestcksum, point):
    cut, stage = KILLS[point]
    listing = crash_appliance(sb, updater, kestcksum)
    killed = start_update(sb, wrapper=cut(sb))
    killed.wait(timeout=120)
    assert killed.returncode in (-9, 137), (killed.returncode, sb.syslog_texts()[-3:])
    if stage is not None:
        assert progress(sb) == stage
    faults, state = after_kill(sb, listing)
    assert faults == []
    if state == "mixed":
        assert backup_complete(sb)
    faults, rc = second_run(sb, listing)
    assert (faults, rc) == ([], 0)


@PAUSE
def test_a_run_killed_right_after_moving_the_archive_leaves_its_line_for_the_next_boot(sb, updater, kestcksum):
    # Too little room to unpack 20000 KiB on the volume: the archive is moved.
    listing = crash_appliance(sb, updater, kestcksum, sizes=(20000, 1, 1, 1), volume_mb=24)
    # mv moves the archive for real, then the updater is killed: it never learns the move was done.
    kill_at_command(sb, "/bin/mv", "*hda1.tgz*", "after")
    killed = start_update(sb)
    killed.wait(timeout=120)
    assert killed.returncode in (-9, 137), (killed.returncode, sb.syslog_texts()[-3:])
    assert not sb.exists(f"{PATCH}/hda1.tgz") and sb.exists(f"{VOLUME}/KestUpgrade.tar.gz")
    # The package no longer holds the archive, so the next run stages nothing:
    # its success needs the line the killed run wrote.
    faults, rc = second_run(sb, listing)
    assert (faults, rc) == ([], 0)


@PAUSE
def test_a_second_kill_during_the_install_keeps_the_first_backup(sb, updater, kestcksum):
    listing = crash_appliance(sb, updater, kestcksum)
    for _ in range(2):
        sb.remove("/run/killed-once")
        kill_at_command(sb, "/bin/cp", "*-f rd.gz /tmp/bootmnt", "before")  # zImage written, rd.gz not
        killed = start_update(sb)
        killed.wait(timeout=120)
        assert progress(sb) == ("P", 40)
        faults, state = after_kill(sb, listing)
        # The second run must not back up the half-written partition over the whole set.
        assert (faults, state) == ([], "mixed")
    assert "kestb@ckup holds the images of an update that did not finish: kept" in sb.syslog_texts()
    faults, rc = second_run(sb, listing)
    assert (faults, rc) == ([], 0)


@PAUSE
def test_a_run_that_fails_after_a_killed_one_puts_back_the_images_from_before_both(sb, updater, kestcksum):
    appliance(sb, updater, kestcksum)
    # killed before the copy of rd.gz, zImage written: a mixed partition
    kill_at_command(sb, "/bin/cp", "*-f rd.gz /tmp/bootmnt", "before")
    killed = start_update(sb)
    killed.wait(timeout=120)
    assert progress(sb) == ("P", 40)
    sb.write(f"{PATCH}/bios.ROM", b"rom image")  # the next run fails after its flash phase

    r = run_update(sb)

    texts = sb.syslog_texts()
    assert r.rc == 21 and "fail to upgrade BIOS" in texts, texts
    # The images of before the killed run, not the unverified ones it left.
    assert sb.partition_files(BOOT) == OLD
    assert "kestb@ckup holds the images of an update that did not finish: kept" in texts
    assert not sb.exists(BACKUP) and lock_released(sb)


STALE_BACKUP = ("kestb@ckup holds the images of an update that did not finish, "
                "but the boot partition holds a whole set: taken afresh")


def later_package(sb, kestcksum):
    """Turns the package of crash_appliance into a later one, with other images
    and an archive whose unpacking (-x) fails its staging."""
    images = {"zImage": b"kernel C " * 40, "rd.gz": b"ramdisk C " * 60, "grub_cksum.kest": b"grub list C\n"}
    write_package(PATCH, dict(images, **{"hda1.tgz": b"not xz at all"}), kestcksum, listed=[*images, GRUB_CONF],
                  sb=sb)


# Where a run dies with its new set whole on the partition and its backup of
# the old set still finished: the kill's wrapper (set up in the sandbox), the
# progress entry at the kill.
WHOLE_SET_CUTS = {
    "in the pause before its verification": (lambda sb: kill_wrapper("clock_nanosleep", 1), ("P", 60)),
    "in staging": (command("/bin/mv", "*upd@te/packages*", "before"), ("C", 70)),
    # the record is removed inside the folder, which is all strace matches: the fifth removal there, after
    # the backup's for the three rows the partition lacks and its temporary record (the stage proves the point)
    "removing its backup's record": (lambda sb: kill_wrapper("unlinkat", 5, path=BACKUP), ("R", 0)),
}


@PAUSE
@pytest.mark.parametrize("cut", WHOLE_SET_CUTS)
def test_a_failing_update_after_a_run_killed_with_its_set_whole_puts_back_the_set_it_began_with(sb, updater,
                                                                                             kestcksum, cut):
    listing = crash_appliance(sb, updater, kestcksum)
    wrapper, stage = WHOLE_SET_CUTS[cut]
    killed = start_update(sb, wrapper=wrapper(sb))
    killed.wait(timeout=120)
    assert killed.returncode in (-9, 137), (killed.returncode, sb.syslog_texts()[-3:])
    assert progress(sb) == stage
    assert boot_state(sb, listing) == "new" and backup_complete(sb) and sb.exists(f"{BACKUP}/.finished")
    began_with = files_of(sb, BOOT)
    later_package(sb, kestcksum)

    r = run_update(sb, "-x")

    texts = sb.syslog_texts()
    assert r.rc == 26, "\n".join(texts)
    assert sb.partition_files(BOOT) == began_with
    assert STALE_BACKUP in texts
    assert not sb.exists(BACKUP) and lock_released(sb)


# system call, error, call number (in the updater and in each command it
# starts, as strace counts), exit status, what it hits
INJECTIONS = [
    ("write", "ENOSPC", 1, 15, "the first backup copy"),
    ("write", "ENOSPC", 2, 26, "staging, after the images were verified: rolled back"),
    ("mount", "EIO", 5, 21, "reopening the boot partition after the pause: rolled back"),
    ("umount2", "EBUSY", 10, 0, "closing the boot partition after the install: detached, counter kept right"),
    ("clone", "EAGAIN", 9, 16, "an image copy cannot start: the backup goes back at once"),
    ("umount2", "EBUSY", 1, 0, "the system partition busy after the recovery copy: detached"),
]


@pytest.mark.parametrize("syscall,error,nth,code,hits", [
    pytest.param(*i, id=f"{i[0]}-{i[1]}-{i[2]}", marks=[PAUSE] if i[3] in (0, 21, 26) else []) for i in INJECTIONS])
def test_a_failed_system_call_ends_in_a_clean_failure_or_a_complete_update(sb, updater, kestcksum, syscall, error,
                                                                          nth, code, hits):
    listing = crash_appliance(sb, updater, kestcksum)
    r = run_update(sb, wrapper=inject_wrapper(syscall, error, nth))
    faults, outcome = after_failure(sb, r, listing)
    assert faults == []
    assert r.rc == code, outcome


def fill(sb, path, leave_kib):
    """Fills the file system of `path` until only about `leave_kib` KiB are free,
    for root too: a spacer of that size is written, the rest filled up to the
    file system's own "no space left", then the spacer removed."""
    sb.sh(f"dd if=/dev/zero of={path}/spacer bs=1k count={leave_kib} status=none && sync")
    sb.sh(f"dd if=/dev/zero of={path}/filler bs=64k status=none 2>/dev/null; sync; rm {path}/spacer; sync")
    st = os.statvfs(sb.host_path(path))
    # ext4 keeps about a MiB even from root for its own metadata.
    assert leave_kib // 2 < st.f_bfree * st.f_frsize // 1024 <= leave_kib + 2048


def test_a_volume_full_during_the_image_backup_stops_before_anything_is_written(sb, updater, kestcksum):
    big = dict(OLD, zImage=os.urandom(2 << 20))
    listing = crash_appliance(sb, updater, kestcksum, volume_fstype="ext4", boot_files=big)
    fill(sb, VOLUME, 1024)
    r = run_update(sb)
    faults, outcome = after_failure(sb, r, listing, big)
    assert faults == []
    assert r.rc == 15 and "failed to backup images" in sb.syslog_texts()
    assert sb.partition_files(BOOT) == big
    assert not sb.exists(BACKUP)


@PAUSE
def test_a_volume_full_during_staging_rolls_back_the_boot_images(sb, updater, kestcksum):
    # The package declares 100 KiB for its root file system, so the room left
    # (16 MiB, of which ext4 keeps some back) looks enough to unpack it; it
    # unpacks to 24 MiB (not of zeros, which xz would leave as holes).
    listing = crash_appliance(sb, updater, kestcksum,
                              patch_files={"hda1.tgz": lzma.compress(b"\1" * (24 << 20), format=lzma.FORMAT_XZ)},
                              volume_fstype="ext4")
    fill(sb, VOLUME, 16 << 10)
    r = run_update(sb)
    faults, outcome = after_failure(sb, r, listing)
    assert faults == []
    assert r.rc == 26
    assert sb.partition_files(BOOT) == OLD
    assert sb.exists(f"{PATCH}/hda1.tgz") and not sb.exists(f"{VOLUME}/KestUpgrade.tar")


def test_a_boot_partition_full_during_the_install_gets_its_old_images_back(sb, updater, kestcksum):
    listing = crash_appliance(sb, updater, kestcksum, patch_files={"zImage": os.urandom(3 << 20)}, boot_mb=2)
    r = run_update(sb)
    faults, outcome = after_failure(sb, r, listing)
    assert faults == []
    assert r.rc == 16 and "failed to install images" in sb.syslog_texts()
    assert sb.partition_files(BOOT) == OLD


@pytest.mark.parametrize("leftover", ["hda1.tgz", "i211Tools.tgz"])
def test_a_file_the_install_removes_from_the_boot_partition_is_emptied_on_the_disk_first(sb, updater, kestcksum,
                                                                                       leftover):
    # The partition has no journal: a power cut in the removal of a file that still holds data can leave an
    # inode in no folder, which the boot's fsck refuses to repair by itself; an empty one it clears.
    crash_appliance(sb, updater, kestcksum, boot_files=dict(OLD, **{leftover: b"left by an older release\n" * 64}))
    trace = under_strace("-f", "-P", f"/tmp/bootmnt/{leftover}", "-e", "trace=ftruncate,fsync,unlink,unlinkat",
                         output="/run/removal.trace")
    r = run_update(sb, wrapper=trace)
    assert r.rc == 0
    calls = [line.split(None, 1)[1] for line in sb.read_text("/run/removal.trace").splitlines() if "= 0" in line]
    kinds = [c.split("(")[0] for c in calls]
    assert kinds[:2] == ["ftruncate", "fsync"] and kinds[2] in ("unlink", "unlinkat"), calls
    assert ", 0)" in calls[0]
    assert leftover not in files_of(sb, BOOT)


def test_a_removed_file_with_a_second_name_keeps_its_data_for_that_name(sb, updater, kestcksum):
    data = b"left by an older release\n" * 64
    crash_appliance(sb, updater, kestcksum, boot_files=dict(OLD, **{"hda1.tgz": data}))
    sb.sh(f"mkdir -p /run/b && mount {BOOT} /run/b && ln /run/b/hda1.tgz /run/b/kept.img && umount /run/b")
    assert run_update(sb).rc == 0
    files = files_of(sb, BOOT)
    assert "hda1.tgz" not in files and files["kept.img"] == data

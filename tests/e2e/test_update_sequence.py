"""The complete update of a simulated appliance, on the roads that succeed:
boot images written and verified, package staged on the volume for the next
boot, the success reported."""
import lzma
import zlib

import pytest

from update_appliance import (PAUSE_TRACE, BACKUP, BOOT, FACTORY, NEW, OLD, PATCH, PROGRAM, ROOT_FS, SUCCESS, SYSTEM, VOLUME,
                              appliance, lock_released, progress, run_record, run_update, staged,
                              update_log)


@pytest.mark.real_pause  # the one whole update that sits through the real pause
def test_a_complete_update_installs_stages_and_reports_success(sb, updater, kestcksum):
    listing = appliance(sb, updater, kestcksum)
    # Left by an earlier run, or planted: none of it may reach the next boot or be written through.
    sb.write(f"{VOLUME}/KestUpgradePackages/old.spk", b"old package")
    sb.write(f"{VOLUME}/KestUpgrade.tar.gz", b"stale archive")
    sb.write("/etc/victim", b"keep")
    sb.symlink("/etc/victim", f"{VOLUME}/KestUpgrade.tar")
    sb.mkdir("/run/work")
    r = run_update(sb, cwd="/run/work", record=True)
    assert r.rc == 0, sb.syslog_texts()
    assert progress(sb) == ("R", 0)
    record = run_record(sb)
    # No BIOS to flash in this package: from the factory partition step straight to P:100.
    assert record.progress[:9] == [("A", 10), ("P", 0), ("P", 10), ("P", 30), ("P", 40), ("P", 60), ("P", 70),
                                   ("P", 80), ("P", 100)]
    assert record.progress[-4:] == [("C", 70), ("C", 100), ("R", 0), ("R", 0)]
    unpacking = record.progress[9:-3]
    assert unpacking[0] == ("C", 0) and all(stage == "C" for stage, _ in unpacking)
    assert [v for _, v in unpacking] == sorted(v for _, v in unpacking)
    assert record.cwd == PATCH  # the directory held since the flash phase began
    assert sb.read("/etc/victim") == b"keep"
    assert sb.listdir(f"{VOLUME}/KestUpgradePackages") == ["pkg-a.spk"]
    assert update_log(sb)[-1] == SUCCESS
    assert SUCCESS in sb.syslog_texts()
    after = sb.partition_files(BOOT)
    assert {k: after[k] for k in NEW} == NEW
    assert sorted(after["checksum.kest"].splitlines()) == sorted(listing.splitlines())
    assert not sb.exists(BACKUP)
    # The archive had room to be unpacked; its checksum line is what cksum -o 3 prints there.
    assert sb.read(f"{VOLUME}/KestUpgrade.tar") == ROOT_FS
    crc, size, name, key, total = sb.read_text(f"{VOLUME}/checksum.kest").split()
    assert (int(crc), int(size), name) == (zlib.crc32(ROOT_FS), len(ROOT_FS), "KestUpgrade.tar")
    assert staged(sb) == {"KestUpgrade.tar", "KestUpgradePackages", "KestUpgradeIndexdb.txz",
                          "KestUpgradeKesthdpackImg.txz"}
    assert sb.read(f"{VOLUME}/KestUpgradePackages/pkg-a.spk") == b"package a"
    assert lock_released(sb)


def test_noflashupdate_leaves_the_boot_partition_alone_and_still_stages(sb, updater, kestcksum):
    appliance(sb, updater, kestcksum, patch_files={"noflashupdate": b""})
    sb.stand_in(f"{PATCH}/updater_manutil", rc=1)  # its failure does not stop the update
    assert run_update(sb, record=True).rc == 0
    # From the checks straight to the post-actions: no A:10, no flash-phase entry.
    entries = run_record(sb).progress
    assert entries[0] == ("C", 0) and ("C", 70) in entries and entries[-1] == ("R", 0)
    assert {stage for stage, _ in entries} == {"C", "R"}, entries
    assert [c[1:] for c in sb.calls(f"{PATCH}/updater_manutil")] == [[PATCH, VOLUME]]
    assert f"Fail to execute {PATCH}/updater_manutil" in sb.syslog_texts()
    assert "==== Skip flash update ====" in sb.syslog_texts()
    assert sb.partition_files(BOOT) == OLD
    assert sb.counter().history == []  # the boot lock was never taken
    assert "KestUpgrade.tar" in staged(sb)
    assert update_log(sb)[-1] == SUCCESS


@pytest.mark.parametrize("special", [False, True])
def test_group_update_flashes_without_backup_staging_or_recovery_copy(sb, updater, kestcksum, special):
    extra = {"grub.conf": b"menu of the group", ".update_kestboot1": b""} if special else {}
    appliance(sb, updater, kestcksum, patch_files=dict(extra, **{"uboot_do_upd.sh": b'echo "$@" > /run/uboot-args\n'}),
              factory_files={"EFI/boot/grub.conf": b"old menu", "zImage": b"factory kernel"})
    sb.stand_in("/sbin/rmmod")
    r = run_update(sb, "-g")
    assert r.rc == 0, sb.syslog_texts()
    assert progress(sb) == ("R", 0)
    assert sb.read_text("/run/uboot-args").strip() == "-g"
    after = sb.partition_files(BOOT)
    assert {k: after[k] for k in NEW} == NEW
    assert not sb.exists(BACKUP) and staged(sb) == set()
    assert sb.exists(f"{PATCH}/hda1.tgz")
    factory = sb.partition_files(FACTORY)
    if special:
        assert (factory["zImage"], factory["rd.gz"], factory["EFI/boot/grub.conf"]) == (
            NEW["zImage"], NEW["rd.gz"], b"menu of the group")
    else:
        assert factory == {"EFI/boot/grub.conf": b"old menu", "zImage": b"factory kernel"}
    assert lock_released(sb)


@pytest.mark.parametrize("keep_copy", [False, True])
def test_small_update_installs_without_verification_or_staging(sb, updater, kestcksum, keep_copy):
    appliance(sb, updater, kestcksum)
    r = run_update(sb, "-r", VOLUME, *(["-i"] if keep_copy else []), record=True)
    assert r.rc == 0, sb.syslog_texts()
    entries = run_record(sb).progress
    assert entries[entries.index(("P", 60)) + 1] == ("P", 70)
    # Three openings for the tool-archive removals and one for the images: never closed and opened again between.
    assert sb.counter().writes == b"10" * 4
    after = sb.partition_files(BOOT)
    assert {k: after[k] for k in NEW} == NEW
    assert after["checksum.kest"] == OLD["checksum.kest"]  # a small update keeps the old list
    assert staged(sb) == set()
    recovery = {k for k in sb.partition_files(SYSTEM) if k.startswith(".kest/patch/")}
    assert bool(recovery) == keep_copy
    assert lock_released(sb)


@pytest.mark.flash_pause
@pytest.mark.parametrize("cwd,word", [
    (PATCH, "./updater"),          # the update service's own way: from the patch directory
    (VOLUME, "upd@te/updater"),    # relative to a directory the flash phase no longer stands in
    ("/run/work", "updater"),      # no slash: the volume's "upd@te", wherever the run starts
])
def test_started_by_a_relative_path_or_a_bare_name(sb, updater, kestcksum, cwd, word):
    appliance(sb, updater, kestcksum)
    sb.mkdir("/run/work")
    r = run_update(sb, cwd=cwd, wrapper=("/bin/bash", "-c", 'exec -a "$0" "$@"', word), record=True)
    assert r.rc == 0, sb.syslog_texts()
    after = sb.partition_files(BOOT)
    assert {k: after[k] for k in NEW} == NEW
    assert "KestUpgrade.tar" in staged(sb) and update_log(sb)[-1] == SUCCESS
    assert run_record(sb).cwd == PATCH  # the directory held since the flash phase began
    assert lock_released(sb)


@pytest.mark.flash_pause
def test_four_failed_verifications_and_a_good_fifth_succeed(sb, updater, kestcksum):
    appliance(sb, updater, kestcksum)
    # The install collects each image's list line with grep; the first four
    # times zImage's line carries a wrong CRC, so the first four verifications fail.
    sb.sh("cp /bin/grep /run/grep.real")
    sb.write("/bin/grep", '#!/bin/sh\n'
             'if [ "$2" = zImage ] && [ "$(cat /run/grep.count 2>/dev/null || echo 0)" -lt 4 ]; then\n'
             '  echo $(( $(cat /run/grep.count 2>/dev/null || echo 0) + 1 )) > /run/grep.count\n'
             '  /run/grep.real "$@" | sed "s/^/1/"\n'
             'else exec /run/grep.real "$@"; fi\n', 0o755)
    r = run_update(sb)
    texts = sb.syslog_texts()
    assert r.rc == 0, texts
    assert [t for t in texts if t.startswith("failed to verify images")] == [
        f"failed to verify images, retry {n}" for n in range(4)]
    after = sb.partition_files(BOOT)
    assert {k: after[k] for k in NEW} == NEW
    assert update_log(sb)[-1] == SUCCESS
    assert lock_released(sb)
    # The scenario passes the pauses at once: one before each of the five verifications, each of 5 seconds.
    pauses = [l for l in sb.read_text(PAUSE_TRACE).splitlines() if l.startswith("clock_nanosleep(")]
    assert len(pauses) == 5 and all("{tv_sec=5, tv_nsec=0}" in l and "(INJECTED)" in l for l in pauses), pauses


@pytest.mark.flash_pause
def test_final_letter_s(sb, updater, kestcksum):
    appliance(sb, updater, kestcksum)
    assert run_update(sb, "-s").rc == 0
    assert progress(sb) == ("S", 0)


@pytest.mark.flash_pause
@pytest.mark.parametrize("force", [False, True])
def test_nearly_full_volume_moves_the_archive_unless_forced(sb, updater, kestcksum, force):
    # 20003 KiB declared; the 24 MiB volume has less than that plus 10240 KiB free.
    appliance(sb, updater, kestcksum, sizes=(20000, 1, 1, 1), volume_mb=24)
    r = run_update(sb, *(["-x"] if force else []))
    assert r.rc == 0, sb.syslog_texts()
    name = "KestUpgrade.tar" if force else "KestUpgrade.tar.gz"
    assert staged(sb) & {"KestUpgrade.tar", "KestUpgrade.tar.gz"} == {name}
    archive = sb.read(f"{VOLUME}/{name}")
    assert archive == ROOT_FS if force else lzma.decompress(archive) == ROOT_FS
    crc, size, listed_name, _, _ = sb.read_text(f"{VOLUME}/checksum.kest").split()
    assert (int(crc), int(size), listed_name) == (zlib.crc32(archive), len(archive), name)
    assert any(t.startswith("Require 30243 KB > free space ") for t in sb.syslog_texts()) != force
    assert sb.exists(f"{PATCH}/hda1.tgz") == force  # unpacking reads the archive, moving takes it


@pytest.mark.flash_pause
def test_failed_recovery_copy_on_a_single_head_model_still_succeeds(sb, updater, kestcksum):
    appliance(sb, updater, kestcksum)
    sb.sh("dd if=/dev/zero of=/dev/md0 bs=64k count=16 status=none")  # no file system to copy onto
    assert run_update(sb).rc == 0
    assert update_log(sb)[-1] == SUCCESS


@pytest.mark.parametrize("build,dumps", [(5873, True), (5874, False)])
def test_postgresql_dump_only_before_build_5874(sb, updater, kestcksum, build, dumps):
    appliance(sb, updater, kestcksum, build=build, patch_files={"noflashupdate": b""})
    sb.stand_in("/usr/kest/etc.defaults/rc.sysv/pgsql.sh", script="cp /tmp/.@DDPGDUMP.sh /run/dump-script")
    sb.stand_in("/usr/bin/pg_dumpall")
    sb.write("/etc/victim", b"keep")
    sb.symlink("/etc/victim", "/tmp/.@DDPGDUMP.sh")  # planted where the script is written
    r = run_update(sb, "-g")  # no package check: any installed build may be simulated
    assert r.rc == 0, sb.syslog_texts()
    calls = sb.calls("/usr/kest/etc.defaults/rc.sysv/pgsql.sh")
    assert [c[1:] for c in calls] == ([["start"], ["stop"]] if dumps else [])
    if dumps:
        script = sb.read("/run/dump-script")
        assert len(script) == 431 and script.startswith(b"#!/bin/sh \n_PGDATA=/var/services/pgsql \n")
        assert b"\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh\" \n" in script
        assert sb.calls("/usr/bin/pg_dumpall")[0][1:4] == ["-U", "postgres", "--disable-triggers"]
    assert not sb.exists("/tmp/.@DDPGDUMP.sh")
    assert sb.read("/etc/victim") == b"keep"


def failing_package_move(sb):
    sb.sh("cp /bin/mv /run/mv.real && rm -f /bin/mv")
    sb.write("/bin/mv", '#!/bin/sh\nfor a; do case "$a" in */packages) exit 1;; esac; done\n'
             'exec /run/mv.real "$@"\n', 0o755)


# Staging roads that still end in success (the flash phase skipped: staging is the same after it):
# package files taken out, a set-up step, what is staged, a line the log must hold.
STAGING_ROADS = {
    "no root archive": ({"hda1.tgz": None}, lambda sb: None,
                        {"KestUpgradePackages", "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz"}, None),
    "packages cannot be moved": ({}, failing_package_move,
                                 {"KestUpgrade.tar", "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz"},
                                 f"mv packages to {VOLUME}/KestUpgradePackages fail."),
}


@pytest.mark.parametrize("road", list(STAGING_ROADS))
def test_staging_roads_that_still_succeed(sb, updater, kestcksum, road):
    removed, setup, expected, line = STAGING_ROADS[road]
    appliance(sb, updater, kestcksum, patch_files=dict(removed, noflashupdate=b""))
    setup(sb)
    r = run_update(sb, record=True)
    texts = sb.syslog_texts()
    assert r.rc == 0, texts
    assert update_log(sb)[-1] == SUCCESS
    assert staged(sb) == expected
    # A checksum line only for an archive that was staged; the progress passes C:70 either way.
    assert sb.exists(f"{VOLUME}/checksum.kest") == ("KestUpgrade.tar" in expected)
    assert ("C", 70) in run_record(sb).progress
    if line is not None:
        assert line in texts, texts
        assert sb.listdir(f"{PATCH}/packages") == ["pkg-a.spk"]


def test_the_decompression_child_unpacks_a_multi_block_archive_on_every_core(sb, updater, kestcksum):
    appliance(sb, updater, kestcksum, patch_files={"noflashupdate": b""})
    # Blocks of 16 KiB: an archive xz 5.4 unpacks in parallel when asked to.
    sb.write("/run/root-fs", ROOT_FS)
    sb.sh(f"xz -T2 --block-size=16KiB -c /run/root-fs > {PATCH}/hda1.tgz")
    sb.sh("cp /usr/bin/xz /run/xz.real && rm -f /usr/bin/xz")
    sb.write("/usr/bin/xz", '#!/bin/sh\nenv > /run/xz-env\necho "$@" > /run/xz-args\nexec /run/xz.real "$@"\n',
             0o755)
    # A setting of the service's own is replaced, the rest of its environment kept.
    r = sb.run([PROGRAM], env={"XZ_DEFAULTS": "-T1", "SERVICE_MARK": "kept"})
    assert r.rc == 0, sb.syslog_texts()
    environment = sb.read_text("/run/xz-env").splitlines()
    assert [e for e in environment if e.startswith("XZ_DEFAULTS=")] == ["XZ_DEFAULTS=-T0"]
    assert "SERVICE_MARK=kept" in environment
    assert sb.read_text("/run/xz-args").split() == ["-cd", "--", f"{PATCH}/hda1.tgz"]
    assert sb.read(f"{VOLUME}/KestUpgrade.tar") == ROOT_FS
    crc, size, name, _, _ = sb.read_text(f"{VOLUME}/checksum.kest").split()
    assert (int(crc), int(size), name) == (zlib.crc32(ROOT_FS), len(ROOT_FS), "KestUpgrade.tar")


@pytest.mark.flash_pause
def test_a_flashed_bios_goes_from_p80_to_p100(sb, updater, kestcksum):
    # A model whose factory partition is updated too.
    appliance(sb, updater, kestcksum, patch_files={"bios.ROM": b"rom image", "platform.ini": b"[platform]\n"},
              hw_version="RN405+", factory_files={"EFI/boot/grub.conf": b"old menu"})
    sb.write("/lib/modules/phy_alloc_0803_x64.ko", b"module")
    sb.stand_in(f"{PATCH}/H2OFFT-Lx64")
    r = run_update(sb, record=True)
    assert r.rc == 0, "\n".join(sb.syslog_texts())
    assert [c[1:] for c in sb.calls(f"{PATCH}/H2OFFT-Lx64")] == [["bios.ROM", "-BIOS", "-ALL", "-N"]]
    entries = run_record(sb).progress
    assert entries[entries.index(("P", 80)) + 1] == ("P", 100)

"""Every failure exit of the update sequence, injected into a complete update
of the simulated appliance: the exit status and last progress entry the
update service reads, the update log's failure line, what the boot partition
holds afterwards (put back wherever the sequence rolls back), the image
backup removed or kept, the staged files gone, and the boot lock and mounts
released."""
import dataclasses
import json
import lzma
import typing

import pytest

from crash_safety import BACKED_UP, backup_complete
from update_appliance import (BACKUP, BOOT, NEW, OLD, PATCH, PROGRAM, SUCCESS, SYSTEM, VOLUME, appliance,
                              lock_released, progress, run_record, run_update, staged, update_log, version)

UNTOUCHED, ROLLED_BACK, NEW_IMAGES, UNKNOWN = "untouched", "rolled back", "new images", "unknown"
REMOVED, KEPT, NONE = "removed", "kept", "none"


def corrupt_list_line(listing, name):
    """The package's checksum list with a wrong CRC on `name`'s line."""
    lines = listing.decode().splitlines(keepends=True)
    return "".join(("1" + l) if l.split()[2] == name else l for l in lines).encode()


def bad_zimage_list(sb):
    sb.write(f"{PATCH}/checksum.kest", corrupt_list_line(sb.read(f"{PATCH}/checksum.kest"), "zImage"))


def cluster_tool(rc):
    def setup(sb):
        sb.write("/usr/kest/etc/ccc/cccinfo.conf", 'runccc="yes"\n')
        sb.sh("touch /tmp/.ccc.force.incompatible.upgrade")
        sb.stand_in("/var/packages/Hypervane/target/bin/kestccctool", rc=rc)
    return setup


def remove_boot_device_at(stage_entry):
    """Removes the boot partition's node once the progress file shows `stage_entry`."""
    def setup(sb):
        sb.write("/run/remove-boot.sh",
                 f'until grep -q "^{stage_entry}:" /tmp/update.progress 2>/dev/null; do sleep 0.05; done\n'
                 f'rm -f {BOOT}\n', 0o755)
        sb.spawn(["/bin/sh", "/run/remove-boot.sh"])
    return setup


def installed_version(text):
    def setup(sb):
        sb.write("/etc.defaults/VERSION", text)
    return setup


def package_version(text):
    def setup(sb):
        sb.write(f"{PATCH}/VERSION", text)
    return setup


PACKAGE_SIZES = (100, 1, 1, 1)


def network_install_without_system(sb):
    """Started from the installation environment, with no file system on the system partition."""
    sb.remove("/initrd")
    sb.sh(f"dd if=/dev/zero of={SYSTEM} bs=64k count=16 status=none")


def backup_copy_spoilt_during_install(sb):
    """Once the image backup is finished, the first list lookup of the install
    puts a directory where the backup's copy of zImage was: a restore cannot use it."""
    sb.sh("cp /bin/grep /run/grep.real")
    sb.write("/bin/grep", f'#!/bin/sh\n'
             f'if [ -f {BACKUP}/.finished ] && [ -f {BACKUP}/zImage ] && [ ! -e /run/spoilt ]; then\n'
             f'  touch /run/spoilt; rm -f {BACKUP}/zImage; mkdir {BACKUP}/zImage\n'
             f'fi\n'
             f'exec /run/grep.real "$@"\n', 0o755)


def decompression_child_killed(sb):
    """xz unpacks the whole archive, then is killed: the output is complete,
    the decompression did not end well."""
    sb.sh("cp /usr/bin/xz /run/xz.real && rm -f /usr/bin/xz")
    sb.write("/usr/bin/xz", '#!/bin/sh\n'
             '/run/xz.real "$@" || exit\n'
             'kill -KILL $$\n', 0o755)


def fill_volume(sb):
    sb.sh(f"cat /dev/zero > {VOLUME}/filler", check=False)


def program_word(word):
    """Starts the updater under another first command-line word."""
    return ("/bin/bash", "-c", f'exec -a "$0" {PROGRAM} "$@"', word)


# Every fchdir of the updater fails (strace's options, on the run's own trace).
FCHDIR_FAILS = ("-e", "inject=fchdir:error=EACCES")


@dataclasses.dataclass
class Case:
    name: str
    code: int
    stage: str
    line: str                 # the sequence's own failure line in the system log ("" when the exit has none)
    boot: str                 # what the boot partition holds afterwards
    backup: str               # the image backup folder afterwards
    setup: typing.Callable = lambda sb: None
    options: tuple = ()
    patch_files: dict = None
    listed: list = None
    wrapper: tuple = ()
    inject: tuple = ()        # strace options that inject a fault into the updater's own calls
    dual_head: bool = False
    build: int = 41000
    sizes: tuple = (100, 1, 1, 1)  # declared extract sizes of the package, KiB
    unique: str = "kest_x86"       # the package's model
    volume_mb: int = 64
    slow: bool = False        # passes the 5-second pause before the verification
    real_pause: bool = False  # sits through it for real (the rollback road, with nothing traced)
    message: str = ""         # the user's message ("extramsg") the run leaves in the message file
    rollback_fails: tuple = ()  # which "fail to rollback flash (...)" lines the run logs
    completed: bool = False   # the update itself was complete (success logged, the package staged)
    keeps_archive: bool = False  # unpacked, or moved and taken back: the package still holds its archive


CASES = [
    Case("patch directory cannot be entered", 3, "A", "fail to chdir, errno = 2, No such file or directory",
         UNTOUCHED, NONE, wrapper=program_word("/gone/updater")),
    Case("program word longer than 255 characters", 3, "A", "fail to chdir, errno = 36, File name too long",
         UNTOUCHED, NONE, wrapper=program_word("/" + "d" * 250 + "/updater")),
    Case("package has no VERSION", 7, "A", "fail to analyze, error = 7", UNTOUCHED, NONE,
         patch_files={"VERSION": None}),
    Case("system partition too small", 16, "A", "fail to analyze, error = 16", UNTOUCHED, NONE,
         sizes=(100000, 1, 1, 1), message="System volume is insufficient to extract upgrade patch, "
         "please backup all files and restore to factory default."),
    Case("installed VERSION without a build number", 6, "A", "fail to analyze, error = 6", UNTOUCHED, NONE,
         setup=installed_version(version(0))),
    Case("installed model unreadable", 8, "A", "fail to analyze, error = 8", UNTOUCHED, NONE,
         setup=lambda sb: sb.write("/etc.defaults/kestinfo.conf", 'supportraid="yes"\nsupport_dual_head="no"\n')),
    Case("package VERSION without a model", 9, "A", "fail to analyze, error = 9", UNTOUCHED, NONE,
         setup=package_version(version(41001, sizes=PACKAGE_SIZES).replace('unique="kest_x86"\n', ""))),
    Case("package build not newer", 10, "A", "fail to analyze, error = 10", UNTOUCHED, NONE,
         setup=package_version(version(41000, sizes=PACKAGE_SIZES))),
    Case("installed major version 1", 13, "A", "fail to analyze, error = 13", UNTOUCHED, NONE,
         setup=installed_version(version(41000).replace('majorversion="7"', 'majorversion="1"'))),
    Case("installed build needs an intermediate release", 20, "A", "fail to analyze, error = 20", UNTOUCHED, NONE,
         build=7320, message="Please upgrade to KOS 6.0-7321 first."),
    Case("network install cannot mount the system partition", 5, "A", "fail to analyze, error = 5", UNTOUCHED,
         NONE, setup=network_install_without_system),
    Case("package for another model", 12, "A", "fail to analyze, error = 12", UNTOUCHED, NONE, unique="kest_arm"),
    Case("small update for another model", 12, "A", "fail to analyze smallupdate Unique", UNTOUCHED, NONE,
         options=("-r", VOLUME), unique="kest_arm"),
    Case("cluster preparation 2", 56, "A", "fail to analyze ccc, error = 56", UNTOUCHED, NONE,
         setup=cluster_tool(2)),
    Case("cluster preparation 3", 58, "A", "fail to analyze ccc, error = 58", UNTOUCHED, NONE,
         setup=cluster_tool(3)),
    Case("cluster preparation other", 57, "A", "fail to analyze ccc, error = 57", UNTOUCHED, NONE,
         setup=cluster_tool(5)),
    Case("boot partition missing for the tool-archive removal", 21, "A", "", UNKNOWN, NONE,
         setup=lambda sb: sb.remove(BOOT)),
    Case("boot partition cannot be opened for the images", 21, "P", "fail to unlock boot partition", UNTOUCHED,
         NONE, patch_files={"uboot_do_upd.sh": f"rm -f {BOOT}\n".encode()}),
    Case("patch information cannot be initialised", 19, "P", "fail to initialize patch info", UNTOUCHED, NONE,
         patch_files={"rd.gz": None}),
    Case("image backup fails", 15, "P", "failed to backup images", UNTOUCHED, NONE,
         setup=lambda sb: sb.sh(f"mount -o remount,ro {VOLUME}")),
    Case("image install fails and the backup goes back at once", 16, "P", "failed to install images",
         UNTOUCHED, KEPT, listed=["zImage", "grub_cksum.kest"]),
    Case("image install fails and the backup cannot go back", 16, "P", "failed to install images",
         UNKNOWN, KEPT, listed=["zImage", "grub_cksum.kest"], setup=backup_copy_spoilt_during_install,
         rollback_fails=("restore",)),
    Case("boot partition cannot be opened again after the install", 21, "P", "fail to unlock boot partition",
         UNKNOWN, KEPT, setup=remove_boot_device_at("P:60"), slow=True, rollback_fails=("mount",),
         real_pause=True),  # the node goes while the run waits
    Case("fifth failed verification", 21, "P", "failed to verify images, retry 4", ROLLED_BACK, REMOVED,
         setup=bad_zimage_list, slow=True),
    Case("failed verification in a group update", 21, "P", "failed to verify images, retry 0", NEW_IMAGES,
         NONE, setup=bad_zimage_list, options=("-g",), slow=True),
    Case("factory partition update fails", 21, "P", "fail to upgrade factory partition", ROLLED_BACK, REMOVED,
         setup=lambda sb: sb.kernel("kest_hw_version", "KS1520+\n"), slow=True),
    Case("special factory partition update fails", 21, "P", "fail to specially upgrade factory partition",
         NEW_IMAGES, NONE, options=("-g",), patch_files={".update_kestboot1": b""}, slow=True),
    Case("BIOS update fails", 21, "P", "fail to upgrade BIOS", ROLLED_BACK, REMOVED,
         patch_files={"bios.ROM": b"rom image"}, slow=True),
    Case("rollback cannot restore a backup copy", 21, "P", "fail to upgrade BIOS", UNKNOWN, KEPT,
         patch_files={"bios.ROM": b"rom image"}, setup=backup_copy_spoilt_during_install, slow=True,
         rollback_fails=("restore",)),
    Case("recovery copy fails on a dual-head model", 61, "C", "Failed to backup image", ROLLED_BACK, REMOVED,
         setup=lambda sb: sb.sh(f"dd if=/dev/zero of={SYSTEM} bs=64k count=16 status=none"), dual_head=True,
         slow=True),
    Case("staging fails", 26, "C", "Fail to move/extract hda1 and packages!!", ROLLED_BACK, REMOVED,
         options=("-x",), patch_files={"hda1.tgz": b"not xz at all"}, slow=True, keeps_archive=True, real_pause=True),
    Case("checksum line of a moved archive cannot be written", 26, "C", "Failed to write checksum of", ROLLED_BACK,
         REMOVED, setup=lambda sb: sb.mkdir(f"{VOLUME}/checksum.kest"), sizes=(20000, 1, 1, 1), volume_mb=24,
         slow=True, keeps_archive=True),
    Case("staging fails after a skipped flash", 26, "C", "Fail to move/extract hda1 and packages!!", UNTOUCHED,
         NONE, options=("-x",), patch_files={"noflashupdate": b"", "hda1.tgz": b"not xz at all"}, keeps_archive=True),
    Case("decompression child killed by a signal", 26, "C", "Fail to move/extract hda1 and packages!!", UNTOUCHED,
         NONE, patch_files={"noflashupdate": b""}, setup=decompression_child_killed, keeps_archive=True),
    Case("checksum line does not fit on the full volume", 26, "C", "Failed to write checksum of", UNTOUCHED, NONE,
         patch_files={"noflashupdate": b""}, setup=fill_volume, volume_mb=8, keeps_archive=True),
    Case("return to the saved directory fails", 2, "R", "", NEW_IMAGES, REMOVED,
         inject=FCHDIR_FAILS, slow=True, completed=True),
]

@pytest.mark.parametrize("case", [
    pytest.param(c, id=c.name.replace(" ", "-"),
                 marks=([pytest.mark.flash_pause] if c.slow else []) + ([pytest.mark.real_pause] if c.real_pause else []))
    for c in CASES])
def test_failure_exit(sb, updater, kestcksum, case):
    appliance(sb, updater, kestcksum, build=case.build, dual_head=case.dual_head,
              sizes=case.sizes, unique=case.unique, volume_mb=case.volume_mb,
              patch_files=case.patch_files, listed=case.listed)
    sb.mkdir("/run/work")
    case.setup(sb)
    before = sb.partition_files(BOOT) if case.boot != UNKNOWN else None

    # Started from a directory of its own, as the update service may. The flash phase holds the directory
    # current at its start (the patch directory) in place of the first: a run that got there ends there.
    r = run_update(sb, *case.options, wrapper=case.wrapper, inject=case.inject, cwd="/run/work", record=True)

    texts = sb.syslog_texts()
    assert r.rc == case.code, texts
    assert progress(sb) == (case.stage, -case.code)
    record = run_record(sb)
    assert record.progress[-1] == (case.stage, -case.code)
    flashed = case.stage in ("P", "C", "R") and "noflashupdate" not in (case.patch_files or {})
    assert record.cwd == (PATCH if flashed else "/run/work")
    if case.stage == "A":
        assert not any(stage == "P" for stage, _ in record.progress), record.progress
    if case.message:
        assert sb.read_text("/tmp/update.message") == f'extramsg="{case.message}"\n'
    failure = f"Failed to accomplish the update! (errno = {case.code})"
    assert update_log(sb)[-1] == failure and failure in texts
    if case.line:
        assert any(case.line in t for t in texts), texts
    if case.completed:
        assert update_log(sb)[-2] == SUCCESS

    if case.boot in (UNTOUCHED, ROLLED_BACK):
        assert sb.partition_files(BOOT) == before == OLD
    elif case.boot == NEW_IMAGES:
        after = sb.partition_files(BOOT)
        assert {k: after[k] for k in NEW} == NEW
    assert {t for t in texts if t.startswith("fail to rollback flash")} == {
        f"fail to rollback flash ({what})" for what in case.rollback_fails}
    if "restore" in case.rollback_fails:
        # The restore goes on past the copy it cannot use.
        assert sb.partition_files(BOOT)["rd.gz"] == OLD["rd.gz"]
    assert sb.exists(BACKUP) == (case.backup == KEPT)
    assert bool(staged(sb)) == case.completed
    if case.keeps_archive:
        assert sb.exists(f"{PATCH}/hda1.tgz")
    assert lock_released(sb)


@pytest.mark.parametrize("build,reset", [("7135", True), ("07135", False), ("7135a", False), ("7136", False)])
def test_failed_update_of_build_7135_resets_the_package_reason(sb, updater, kestcksum, build, reset):
    appliance(sb, updater, kestcksum)
    sb.write("/etc.defaults/VERSION", f'buildnumber="{build}"\n')
    services = {"pkga": ("yes", ["kos-upgrade", "keep-me"]), "pkgb": ("yes", ["other"]),
                "system": ("no", ["kos-upgrade"])}
    for name, (package, custom) in services.items():
        sb.write(f"/usr/kest/etc/kestservice.d/{name}.cfg", json.dumps(
            {"init_job_map": {"upstart": [name]}, "auto_start": "yes", "is_package": package}))
        sb.write(f"/run/kestservice/service/{name}.cfg", json.dumps({"custom": custom}))

    assert run_update(sb, wrapper=program_word("/gone/updater")).rc == 3

    def custom(name):
        return json.loads(sb.read_text(f"/run/kestservice/service/{name}.cfg")).get("custom", [])
    assert custom("pkga") == (["keep-me"] if reset else ["kos-upgrade", "keep-me"])
    assert custom("pkgb") == ["other"] and custom("system") == ["kos-upgrade"]
    line = f"Start reset reason for v.{build} " if reset else f"No need to reset reason for v.{build} "
    assert line in sb.syslog_texts()


@pytest.mark.parametrize("plant", ["mkfifo {p}", "ln -s /dev/zero {p}", "mkdir {p}"])
def test_a_planted_image_is_refused_before_the_boot_lock_is_taken(sb, updater, kestcksum, plant):
    appliance(sb, updater, kestcksum)
    before = sb.partition_files(BOOT)
    sb.remove(f"{PATCH}/zImage")
    sb.sh(plant.format(p=f"{PATCH}/zImage"))

    r = run_update(sb)

    texts = sb.syslog_texts()
    assert r.rc == 19 and progress(sb) == ("P", -19), texts
    assert "zImage is not a regular file" in texts and "fail to initialize patch info" in texts
    # Only the three tool-archive removals took the lock; the image step never did.
    assert sb.counter().writes == b"10" * 3
    assert sb.partition_files(BOOT) == before == OLD
    assert lock_released(sb)


# A run killed right after staging leaves the root archive on the volume and
# none in the package; the rollback of a retry that fails gives it back, and
# where it cannot, leaves it where it is rather than delete the only copy.
@pytest.mark.flash_pause
@pytest.mark.parametrize("move_back_fails", [False, True], ids=["moved back", "cannot be moved back"])
def test_a_failing_retry_keeps_the_archive_a_killed_run_staged(sb, updater, kestcksum, move_back_fails):
    appliance(sb, updater, kestcksum, patch_files={"hda1.tgz": None, "bios.ROM": b"rom image"})
    archive = b"the package's archive, staged by a killed run"
    sb.write(f"{VOLUME}/KestUpgrade.tar.gz", archive)
    if move_back_fails:
        sb.sh("cp /bin/mv /run/mv.real")
        sb.write("/bin/mv", '#!/bin/sh\ncase "$*" in *KestUpgrade.tar.gz*) exit 1;; esac\nexec /run/mv.real "$@"\n',
                 0o755)
    r = run_update(sb)
    assert r.rc == 21, sb.syslog_texts()
    kept = f"{VOLUME}/KestUpgrade.tar.gz" if move_back_fails else f"{PATCH}/hda1.tgz"
    assert sb.read(kept) == archive
    assert lock_released(sb)


# The backup a run left when it died while writing the partition: its copies,
# recorded as finished.
def backup_of_a_dead_run(sb):
    sb.sh(f"mkdir -m 0700 -p {BACKUP}")
    for name in BACKED_UP:
        sb.write(f"{BACKUP}/{name}", OLD[name])
    sb.write(f"{BACKUP}/.finished", "".join(f"{name}\n" for name in sorted(BACKED_UP)))


# A run that neither takes a backup of its own nor installs and verifies a
# whole set: no flash, or a group update (no backup) that is small (no verification).
@pytest.mark.parametrize("options,patch_files,code", [
    ((), {"noflashupdate": b""}, 0),
    (("-x",), {"noflashupdate": b"", "hda1.tgz": b"not xz at all"}, 26),
    (("-g", "-r", VOLUME), {}, 0),
], ids=["no flash, succeeds", "no flash, fails in staging", "small group update, succeeds"])
def test_a_run_that_neither_backs_up_nor_verifies_keeps_the_backup_a_dead_run_finished(sb, updater, kestcksum,
                                                                                       options, patch_files, code):
    appliance(sb, updater, kestcksum, patch_files=patch_files)
    backup_of_a_dead_run(sb)
    r = run_update(sb, *options)
    assert r.rc == code, sb.syslog_texts()
    assert "kestb@ckup holds the images of an update that did not finish: kept" in sb.syslog_texts()
    assert backup_complete(sb)
    assert lock_released(sb)


# ---- planted things staging meets -------------------------------------------------------

# A package without flash reaches staging unexamined: its archive planted as a
# FIFO would hold xz for ever, as a link it would have root read any file.
@pytest.mark.parametrize("plant", ["mkfifo {p}", "ln -s /root/secret.xz {p}"], ids=["FIFO", "link"])
def test_a_planted_archive_fails_the_staging_of_a_package_without_flash(sb, updater, kestcksum, plant):
    appliance(sb, updater, kestcksum, patch_files={"noflashupdate": b"", "hda1.tgz": None})
    sb.write("/root/secret.xz", lzma.compress(b"root's secret", format=lzma.FORMAT_XZ))
    sb.sh(plant.format(p=f"{PATCH}/hda1.tgz"))
    r = run_update(sb, "-x", timeout=60)
    texts = sb.syslog_texts()
    assert r.rc == 26 and progress(sb) == ("C", -26), texts
    assert f"{PATCH}/hda1.tgz is not a regular file" in texts
    assert staged(sb) == set()
    assert lock_released(sb)


# The volume's list is written where anyone with a share may have put a FIFO
# (which would hold the run) or a link of either kind to another file (which
# root would write through): it is replaced, never opened.
@pytest.mark.parametrize("options", [("-x",), ()], ids=["unpacked", "moved"])
@pytest.mark.parametrize("plant", [f"mkfifo {VOLUME}/checksum.kest", f"ln -s /etc/victim {VOLUME}/checksum.kest",
                                   f"ln {VOLUME}/victim {VOLUME}/checksum.kest"], ids=["FIFO", "link", "hard link"])
def test_what_is_planted_at_the_volumes_checksum_list_is_replaced_not_written_through(sb, updater, kestcksum,
                                                                                      options, plant):
    appliance(sb, updater, kestcksum, patch_files={"noflashupdate": b""}, sizes=(20000, 1, 1, 1), volume_mb=24)
    sb.write("/etc/victim", b"keep")
    sb.write(f"{VOLUME}/victim", b"keep")
    sb.sh(plant)
    r = run_update(sb, *options, timeout=60)  # a run held by the FIFO fails the scenario
    assert r.rc == 0, sb.syslog_texts()
    archive = "KestUpgrade.tar" if options else "KestUpgrade.tar.gz"
    assert sb.read(f"{VOLUME}/checksum.kest").split()[2] == archive.encode()
    assert sb.read("/etc/victim") == b"keep" and sb.read(f"{VOLUME}/victim") == b"keep"
    assert lock_released(sb)


# Each staged name is cleared and then written; someone with a share who puts
# a link there in between (here right after the removal, as an unprivileged
# user) must not make root write through it: to a file, or into a folder.
PLANT_AFTER_REMOVAL = """#!/bin/sh
/run/rm.real "$@"; rc=$?
for a; do case "$a" in {name}) setpriv --reuid=65534 --regid=65534 --clear-groups ln -s {target} {name};; esac; done
exit $rc
"""


@pytest.mark.parametrize("staged_name,options,target,rc", [
    ("KestUpgrade.tar", ("-x",), "/etc/victim", 26),        # unpacked: refused, nothing written
    ("KestUpgrade.tar.gz", (), "/etc/victimdir", 0),        # moved over the link itself
    ("KestUpgradePackages", (), "/etc/victimdir", 0),       # the folder is not moved into the linked one
    ("KestUpgradeIndexdb.txz", (), "/etc/victimdir", 0),
    ("KestUpgradeKesthdpackImg.txz", (), "/etc/victimdir", 0),
    ("sas_fw_upgrade_tool", (), "/etc/victimdir", 0),
])
def test_a_link_planted_after_a_staged_name_is_cleared_is_not_written_through(sb, updater, kestcksum, staged_name,
                                                                              options, target, rc):
    appliance(sb, updater, kestcksum, patch_files={"noflashupdate": b"", "sas_fw_upgrade_tool": b"#!/bin/sh\n"},
              sizes=(20000, 1, 1, 1), volume_mb=24)
    sb.sh(f"chmod 0755 {PATCH}/sas_fw_upgrade_tool && chmod 0777 {VOLUME}")
    sb.write("/etc/victim", b"keep")
    sb.mkdir("/etc/victimdir")
    name = f"{VOLUME}/{staged_name}"
    sb.write(name, b"left by an earlier run")  # so that the name is cleared first
    sb.sh("cp /bin/rm /run/rm.real")
    sb.write("/bin/rm", PLANT_AFTER_REMOVAL.format(name=name, target=target), 0o755)
    r = run_update(sb, *options, timeout=60)
    sb.sh("cp /run/rm.real /bin/rm")
    assert r.rc == rc, sb.syslog_texts()
    assert sb.read("/etc/victim") == b"keep"
    assert sb.listdir("/etc/victimdir") == []
    assert lock_released(sb)


# What the next boot applies as root is taken only as the package's own folder and files.
def test_links_in_the_package_are_not_staged(sb, updater, kestcksum):
    appliance(sb, updater, kestcksum, patch_files={"noflashupdate": b""})
    sb.sh(f"rm -rf {PATCH}/packages && ln -s /etc {PATCH}/packages && ln -s /bin/sh {PATCH}/sas_fw_upgrade_tool"
          f" && rm {PATCH}/indexdb.txz && ln -s /etc/passwd {PATCH}/indexdb.txz")
    r = run_update(sb)
    assert r.rc == 0, sb.syslog_texts()
    texts = sb.syslog_texts()
    for name in ("packages is not a folder", "sas_fw_upgrade_tool is not a regular file",
                 "indexdb.txz is not a regular file"):
        assert any(t.endswith(name + ", not staged") for t in texts), name
    assert staged(sb) & {"KestUpgradePackages", "KestUpgradeIndexdb.txz", "sas_fw_upgrade_tool"} == set()

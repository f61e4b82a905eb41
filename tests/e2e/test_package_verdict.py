"""The -p verdict as the update service sees it: the exit status and the verdict
file "/tmp/customized_reason", compared byte for byte."""
import os

import pytest
from kestsim.sandbox import Symlink

PATCH = "/patch"
PROGRAM = f"{PATCH}/updater"
VERDICT = "/tmp/customized_reason"
ISCSI_LIMIT = 104857600
KESTPKG = "/usr/kest/bin/kestpkg"

ENU = {
    "not_enough_version": "Please install %s first (100% needed).",
    "full_volume_desc": "A volume is full.",
    "ldap_with_dwx_desc": "Directory server on a pair.",
    "not_supported_pkg_for_dwx": "Remove %s from the pair.",
    "block_new_kos_dr_desc": "Disaster recovery is on.",
    "incompatible_desc": "Incompatible:",
    "never_support_desc": "Never supported:",
    "update_to_tabulary3": "Update Ledgerly.",
    "update_to_tabulary3_and_replace_driftdock": "Update Ledgerly, replace Driftdock.",
}
GER = dict(ENU, not_enough_version="Bitte zuerst %s installieren.")
LI = '<li style="list-style-position: inside;">{}</li>'


def strings_file(texts):
    return "".join(f'{k}="{v}"\n' for k, v in texts.items())


def verdict(can_continue, reason):
    return f"can_continue={can_continue}\nreason={reason}\n".encode()


def appliance(sb, updater, build=41000, major=7, minor=1, os_name=None, package_size=1, texts=ENU):
    """An installed, non-clustered system and the unpacked package with the program in it."""
    sb.mkdir("/initrd")
    sb.write("/etc.defaults/VERSION", f'majorversion="{major}"\nminorversion="{minor}"\nbuildphase="0"\n'
                                      f'buildnumber="{build}"\nproductversion="{major}.{minor}"\n')
    sb.write("/etc.defaults/kestinfo.conf",
             'unique="kest_x86"\n' + (f'os_name="{os_name}"\n' if os_name else ""))
    sb.copy_in(updater, PROGRAM)
    sb.write(f"{PATCH}/VERSION", 'unique="kest_x86"\nmajorversion="7"\nminorversion="2"\nbuildphase="0"\n'
                                 f'buildnumber="42000"\nproductversion="7.2"\nextractsize="1"\n'
                                 f'packageextractsize="{package_size}"\nindexdbextractsize="1"\n'
                                 'kesthdpackimgextractsize="1"\n')
    sb.write(f"{PATCH}/texts/enu/strings", strings_file(texts))
    sb.write(f"{PATCH}/texts/ger/strings", strings_file(GER))
    sb.stand_in(KESTPKG, rc=1)


def ha_pair(sb):
    """This node is the active one of a running high-availability pair."""
    sb.write("/tmp/.ha.running", "")
    sb.write("/tmp/ha_role_active", "")


def run(sb, *args):
    return sb.run([PROGRAM, "-p", *args], cwd=PATCH).rc


def volume_with_avail(sb, path, files, extra_blocks=0):
    """A loop-backed ext4 volume holding `files`, listed in the volume table,
    whose space for unprivileged users is exactly 100 MiB and `extra_blocks`
    blocks (free space comes in blocks: one block is the least "more")."""
    sb.volume(path, size_mb=128, fstype="ext4", files=files)
    host = sb.host_path(path)
    avail = ISCSI_LIMIT + extra_blocks * os.statvfs(host).f_bsize
    filler = f"{host}/filler"
    with open(filler, "wb"):
        pass
    for _ in range(20):
        os.sync()
        st = os.statvfs(host)
        extra = st.f_bsize * st.f_bavail - avail
        if extra == 0:
            break
        size = os.path.getsize(filler) + extra
        assert size >= 0, "volume too small for the wanted free space"
        with open(filler, "r+b") as f:
            if extra > 0:
                os.posix_fallocate(f.fileno(), 0, size)
            else:
                f.truncate(size)
    st = os.statvfs(host)
    assert st.f_bsize * st.f_bavail == avail
    rows = sb.read_text("/run/keststorage/volumetab") if sb.exists("/run/keststorage/volumetab") else ""
    number = path.removeprefix("/volume")
    sb.write("/run/keststorage/volumetab", rows + f"/dev/md{number} {path} normal none loc-internal cnr-internal\n")


def test_no_problem_leaves_yes_and_an_empty_reason(sb, updater):
    appliance(sb, updater)
    sb.write(VERDICT, "can_continue=no\nreason=stale\n")
    assert run(sb) == 0
    assert sb.read(VERDICT) == verdict("yes", "")


@pytest.mark.parametrize("build,major,minor,os_name,label", [
    (7320, 6, 2, None, "KOS 6.0-7321"),
    (5564, 5, 2, None, "KOS 5.2-5565"),
    (7000, 4, 3, None, "KOS 5.0"),
    (7000, 4, 2, "NOS", "NOS 4.3"),
])
def test_an_old_build_is_told_which_release_to_install_first(sb, updater, build, major, minor, os_name, label):
    appliance(sb, updater, build=build, major=major, minor=minor, os_name=os_name)
    assert run(sb) == 62
    # The template is text: its "100%" is not a conversion.
    assert sb.read(VERDICT) == verdict("no", f"Please install {label} first (100% needed).")
    assert "Version not enough" in sb.syslog_texts()


def test_build_7321_has_no_version_check(sb, updater):
    appliance(sb, updater, build=7321, major=2, minor=0)
    assert run(sb) == 0
    assert sb.read(VERDICT) == verdict("yes", "")


def test_language_selects_the_strings_file(sb, updater):
    appliance(sb, updater, build=7320, major=6, minor=2)
    assert run(sb, "-l", "ger") == 62
    assert sb.read(VERDICT) == verdict("no", "Bitte zuerst KOS 6.0-7321 installieren.")


@pytest.mark.parametrize("language", ["fra", "..", ".", "../texts/ger", "ger/"])
def test_a_missing_strings_file_fails_the_check_without_a_verdict(sb, updater, language):
    appliance(sb, updater, build=7320, major=6, minor=2)
    sb.write(f"{PATCH}/texts/strings", strings_file(ENU))  # what "." would reach
    sb.write(f"{PATCH}/strings", strings_file(ENU))        # what ".." would reach
    sb.write(VERDICT, "can_continue=no\nreason=stale\n")
    assert run(sb, "-l", language) == 62
    assert not sb.exists(VERDICT)
    assert any(t.startswith("Failed to get strings! ") for t in sb.syslog_texts())


def test_a_missing_key_gives_an_empty_text_and_the_run_goes_on(sb, updater):
    texts = {k: v for k, v in ENU.items() if k != "not_enough_version"}
    appliance(sb, updater, build=7320, major=6, minor=2, texts=texts)
    assert run(sb) == 0
    assert sb.read(VERDICT) == verdict("yes", "")
    assert any(t.startswith("Failed to find key [0x2000 ") for t in sb.syslog_texts())


def test_a_passive_node_leaves_the_verdict_file_alone(sb, updater):
    appliance(sb, updater, build=7320, major=6, minor=2)
    sb.write("/tmp/.ha.running", "")
    sb.write(VERDICT, "can_continue=no\nreason=from the active node\n")
    assert run(sb) == 0
    assert sb.read(VERDICT) == b"can_continue=no\nreason=from the active node\n"


def removals_fail(when):
    """Runs the updater with its file removals failing (EPERM): the first one
    only, or all ("1" or "1+"). LeakSanitizer cannot run under ptrace."""
    return ["/bin/sh", "-c", 'ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" exec /usr/bin/strace '
            f'-f -o /dev/null -e trace=unlink,unlinkat -e inject=unlink,unlinkat:error=EPERM:when={when} "$@"',
            "strace", PROGRAM, "-p"]


@pytest.mark.parametrize("target,when,written", [
    # The link outlives the run's removal; the retry before the verdict takes it away.
    ("/etc/victim", "1", True),
    # Nothing removes it: no verdict rather than one written through the link.
    ("/etc/victim", "1+", False),
    ("/etc/not-there", "1+", False),
])
def test_a_link_planted_at_the_verdict_path_is_not_followed(sb, updater, target, when, written):
    appliance(sb, updater, build=7320, major=6, minor=2)
    sb.write("/etc/victim", "root:secret\n", mode=0o600)
    sb.symlink(target, VERDICT)
    assert sb.run(removals_fail(when), cwd=PATCH).rc == 62
    assert sb.read("/etc/victim") == b"root:secret\n"
    assert not sb.exists("/etc/not-there")
    texts = sb.syslog_texts()
    if written:
        assert not os.path.islink(sb.host_path(VERDICT))
        assert sb.read(VERDICT) == verdict("no", "Please install KOS 6.0-7321 first (100% needed).")
        assert os.stat(sb.host_path(VERDICT)).st_mode & 0o7777 == 0o644
        assert not any("Failed to set key value" in t for t in texts)
    else:
        assert os.readlink(sb.host_path(VERDICT)) == target
        assert any(t.startswith("Failed to set key value [") for t in texts)
    # Not in the verdict nor in anything else the run left under /tmp.
    for name in sb.listdir("/tmp"):
        path = f"/tmp/{name}"
        if not os.path.islink(sb.host_path(path)) and os.path.isfile(sb.host_path(path)):
            assert b"secret" not in sb.read(path), name


SECTION = "[lun-1]\nname=data\n"
NO_SECTION = "name=data\n"


@pytest.mark.parametrize("extra_blocks,files,blocks", [
    (0, {"@iSCSITrg/iscsi_lun.conf": SECTION}, True),
    (1, {"@iSCSITrg/iscsi_lun.conf": SECTION}, False),
    (0, {"@iSCSITrg/iscsi_lun.conf": NO_SECTION}, False),
    (0, {"@iSCSITrg/iscsi_lun.conf": NO_SECTION, "@iSCSI/LUN/iscsi_lun.conf": SECTION}, True),
    (0, {"lun.conf": SECTION, "@iSCSITrg/iscsi_lun.conf": Symlink("/volume1/lun.conf")}, False),  # planted
])
def test_iscsi_luns_on_a_volume_of_100_mib_or_less_block(sb, updater, extra_blocks, files, blocks):
    appliance(sb, updater)
    volume_with_avail(sb, "/volume1", files, extra_blocks)
    rc = run(sb)
    if blocks:
        assert rc == 62
        assert sb.read(VERDICT) == verdict("no", "A volume is full.<br>[/volume1]")
        texts = sb.syslog_texts()
        assert "Out of free space for iSCSI LUN updater. root path: /volume1" in texts
        assert "Failed to pass free volume space hard check for iSCSI LUN updater." in texts
    else:
        assert rc == 0
        assert sb.read(VERDICT) == verdict("yes", "")


def test_of_two_hard_problems_only_the_first_is_reported(sb, updater):
    appliance(sb, updater, build=7320, major=6, minor=2)
    volume_with_avail(sb, "/volume1", {"@iSCSITrg/iscsi_lun.conf": SECTION})
    assert run(sb) == 62
    assert sb.read(VERDICT) == verdict("no", "Please install KOS 6.0-7321 first (100% needed).")
    assert not any("iSCSI" in t for t in sb.syslog_texts())


LDAP_ENABLED = '{"auto_start":"yes","init_job_map":{"upstart":["slapd"]}}'


@pytest.mark.parametrize("build,blocks", [(15016, True), (15017, False)])
def test_directory_server_on_a_pair_blocks_old_builds(sb, updater, build, blocks):
    appliance(sb, updater, build=build)
    ha_pair(sb)
    sb.write("/usr/kest/etc/kestservice.d/ldap-server.cfg", LDAP_ENABLED)
    rc = run(sb)
    if blocks:
        assert rc == 62
        assert sb.read(VERDICT) == verdict("no", "Directory server on a pair.<br>")
        assert sb.calls(KESTPKG) == []
    else:
        assert rc == 0
        assert sb.read(VERDICT) == verdict("yes", "")


def test_packages_a_pair_does_not_support_are_named_in_list_order(sb, updater):
    appliance(sb, updater)
    ha_pair(sb)
    sb.stand_in(KESTPKG, script='case "$2" in Exaroom|Hypervane) exit 0;; esac; exit 1')
    assert run(sb) == 62
    assert sb.read(VERDICT) == verdict("no", "Remove Hypervane, Exaroom from the pair.")
    assert [c[1:] for c in sb.calls(KESTPKG)] == [
        ["version", "Hypervane"], ["version", "Mendfall"], ["version", "Letterbox"], ["version", "Exaroom"]]


def test_packages_are_not_asked_about_without_a_pair(sb, updater):
    appliance(sb, updater)
    sb.stand_in(KESTPKG, rc=0)
    assert run(sb) == 0
    assert sb.calls(KESTPKG) == []


@pytest.mark.parametrize("skip,blocks", [
    (None, True),
    ("root", False),
    ("user", True),     # anyone can create files in /tmp
    ("link", True),
])
def test_disaster_recovery_mode_blocks_unless_root_said_skip(sb, updater, skip, blocks):
    appliance(sb, updater)
    sb.write("/tmp/.systemdr.running", "")
    marker = "/tmp/.skip_dr_upgrade_check"
    if skip == "root":
        sb.write(marker, "")
    elif skip == "user":
        sb.write(marker, "")
        os.chown(sb.host_path(marker), 1000, 1000)
    elif skip == "link":
        sb.write("/etc/skip", "")
        sb.symlink("/etc/skip", marker)
    rc = run(sb)
    if blocks:
        assert rc == 62
        assert sb.read(VERDICT) == verdict("no", "Disaster recovery is on.<br>")
        assert "Failed to upgrade due to some reason in Q7DR." in sb.syslog_texts()
    else:
        assert rc == 0
        assert sb.read(VERDICT) == verdict("yes", "")


@pytest.mark.parametrize("enabled,reason", [
    (["Bellwick"], f"Never supported:{LI.format('Bellwick')}<br>"),
    (["Quartzkeep", "Wardpost"], f"Never supported:{LI.format('Quartz Keep')}{LI.format('Ward Post')}<br>"),
    (["Gorvane", "Pebblecast"], f"Incompatible:{LI.format('Pebblecast')}{LI.format('Gorvane')}<br>"),
    (["Lumenvault", "Strataloom"],
     f"Incompatible:{LI.format('Strataloom')}<br>Never supported:{LI.format('Lumen Vault')}<br>"),
])
def test_enabled_packages_are_listed_and_the_user_may_go_on(sb, updater, enabled, reason):
    appliance(sb, updater)
    for pkg in enabled:
        sb.write(f"/var/packages/{pkg}/enabled", "")
    sb.mkdir("/var/packages/Ferrymark/enabled")  # a folder is not the marker
    assert run(sb) == 62
    assert sb.read(VERDICT) == verdict("yes", reason)
    assert "Inform user or block update flow" in sb.syslog_texts()


@pytest.mark.parametrize("version,driftdock,text", [
    ("2.5.1", False, "Update Ledgerly.<br>"),
    ("1.0", True, "Update Ledgerly, replace Driftdock.<br>"),
    ("3.0", False, ""),
    ("0.9", False, ""),
    ("beta", False, ""),
    ("", False, ""),
])
def test_an_old_ledgerly_is_told_to_update(sb, updater, version, driftdock, text):
    appliance(sb, updater)
    sb.write("/var/packages/Ledgerly/INFO", f'package="Ledgerly"\nversion="{version}"\n')
    if driftdock:
        sb.write("/var/packages/Driftdock/INFO", 'package="Driftdock"\n')
    assert run(sb) == (62 if text else 0)
    assert sb.read(VERDICT) == verdict("yes", text)


def test_soft_texts_come_in_order_packages_volume_ledgerly(sb, updater):
    appliance(sb, updater, package_size=1024)  # needs 2048 KiB
    sb.volume("/volume1", size_mb=1)
    sb.write("/var/packages/Bellwick/enabled", "")
    sb.write("/var/packages/Ledgerly/INFO", 'version="2.0"\n')
    assert run(sb) == 62
    assert sb.read(VERDICT) == verdict(
        "yes", f"Never supported:{LI.format('Bellwick')}<br>A volume is full.<br>Update Ledgerly.<br>")


def test_an_unreadable_patch_record_fails_the_soft_check_without_a_verdict(sb, updater):
    appliance(sb, updater)
    sb.remove(f"{PATCH}/VERSION")
    assert run(sb) == 62
    assert not sb.exists(VERDICT)
    assert "soft check failed" in sb.syslog_texts()


INTERNAL = "/volume1"
USB = "/volumeUSB1/usbshare"


@pytest.mark.parametrize("package_size,volumes,short", [
    (1, [INTERNAL], False),
    (4096, [INTERNAL], True),                  # twice that is more than the 4 MiB volume offers
    (1, [USB], False),                         # only external volumes: nowhere to ask, so no problem
    (2 ** 62 - 1, [USB], False),               # the largest size whose double is still a number
    # Twice these is no number at all, and a negative size is a broken package:
    # never room, even where no internal volume would have been asked.
    (2 ** 62, [USB], True),
    (2 ** 63 - 1, [INTERNAL], True),
    (2 ** 63 - 1, [USB], True),
    (2 ** 63 - 1, [], True),
    (-5, [INTERNAL], True),
    (-5, [USB], True),
])
def test_a_volume_without_twice_the_package_size_is_told(sb, updater, package_size, volumes, short):
    appliance(sb, updater, package_size=package_size)
    for path in volumes:
        sb.volume(path, size_mb=4)
    assert run(sb) == (62 if short else 0)
    assert sb.read(VERDICT) == verdict("yes", "A volume is full.<br>" if short else "")

"""The bootloader script step, the factory partition updates and the BIOS
flash, run inside the sandbox on a real factory partition image, with stand-ins
for the flash tool and the module tools that record their arguments."""
import os
import re
import signal
import stat
import time

import pytest

from conftest import built, rc_of

BOOT_SEM_KEY = 0x09335808
PATCH = "/patch"
FACTORY = "/dev/kestboot1"
CONF = "KestBootLoader.conf"
NEW_CONF = "menuentry 'KOS new' {}\n"
OLD_CONF = "menuentry 'KOS old' {}\n"
CHECKSUM_LINE = f"1234 5678 90 {CONF}\n"
MODULE = "phy_alloc_0803_x64.ko"
MODULE_PATH = f"/lib/modules/{MODULE}"
PREBUILT = "phy_alloc_0803_x64_3_10_35.ko"
FLASH_ARGS = ["./H2OFFT-Lx64", "bios.ROM", "-BIOS", "-ALL", "-N"]


@pytest.fixture(scope="session")
def driver():
    """tests/updater/flash_driver: the factory partition and BIOS steps one by one."""
    return built("tests", "updater", "flash_driver")


def grub_ver(version):
    return f"GRUB_VERSION={version}\n"


def leftovers(files):
    """Temporary copies left on the factory partition."""
    return [name for name in files if ".kestupd-" in name]


def assert_lock_balanced(sb):
    assert sb.counter().balanced
    assert sb.semaphore(BOOT_SEM_KEY) in (None, 1)


# ---- GRUB configuration, through the -f mode --------------------------------

def grub_patch(sb, build="15025", patch_version=3, conf=True, checksum=CHECKSUM_LINE, hw="RN405+"):
    sb.write("/etc.defaults/VERSION", f'buildnumber="{build}"\n' if build else 'majorversion="6"\n')
    if hw is not None:
        sb.kernel("kest_hw_version", hw)
    files = {"checksum.kest": checksum}
    if conf:
        files[CONF] = NEW_CONF
    if patch_version is not None:
        files["GRUB_VER"] = grub_ver(patch_version)
    for name, content in files.items():
        sb.write(f"{PATCH}/{name}", content)


def factory(sb, installed, size_mb=16):
    files = {f"EFI/boot/{CONF}": OLD_CONF}
    if installed is not None:
        files["GRUB_VER"] = grub_ver(installed)
    sb.partition(FACTORY, files=files, size_mb=size_mb)


GRUB_CASES = [
    # id, running build, installed, patch version, patch has the conf, conf installed, GRUB_VER afterwards
    ("same version above 15024", "15025", 3, 3, True, False, grub_ver(3)),
    ("newer package version", "15025", 3, 4, True, True, grub_ver(3)),
    ("build 15024 installs whatever the versions", "15024", 5, 3, True, True, grub_ver(5)),
    ("partition without GRUB_VER takes the package's", "15025", None, 4, True, False, grub_ver(4)),
    ("package without GRUB_VER", "15025", 3, None, True, False, grub_ver(3)),
    ("installed 100 counts as unknown", "15025", 100, 99, True, False, grub_ver(100)),
    ("package without the configuration", "15025", 3, 4, False, False, grub_ver(3)),
    ("no build number reads as an old build", None, 5, 3, True, True, grub_ver(5)),
]


@pytest.mark.parametrize("build,installed,patch_version,has_conf,copied,grub_after",
                         [c[1:] for c in GRUB_CASES], ids=[c[0] for c in GRUB_CASES])
def test_grub_configuration_follows_the_version_rules(sb, updater, build, installed, patch_version, has_conf,
                                                      copied, grub_after):
    grub_patch(sb, build=build, patch_version=patch_version, conf=has_conf)
    factory(sb, installed)
    r = sb.run([updater, "-f", PATCH])
    assert r.rc == 0, sb.syslog_texts()
    files = sb.partition_files(FACTORY)
    assert files[f"EFI/boot/{CONF}"] == (NEW_CONF if copied else OLD_CONF).encode()
    assert files["GRUB_VER"] == grub_after.encode()
    assert leftovers(files) == []
    assert_lock_balanced(sb)
    # Without a configuration in the package the installed version is never read.
    assert len(sb.counter().history) == (4 if has_conf else 2)


@pytest.mark.parametrize("hw,version,line", [
    (None, None, "Failed to get HW version"),
    ("RN405+", "directory", "Failed to get build number"),
    ("RN405+", "fifo", "Failed to get build number"),
    ("RN405+", "absent", "Failed to get build number"),
], ids=["no hardware version", "VERSION is a directory", "VERSION is a FIFO", "no VERSION"])
def test_without_hardware_version_or_readable_build_the_partition_is_not_touched(sb, updater, hw, version, line):
    # Build 15024 would install whatever the versions: only the early stop keeps the partition as it is.
    grub_patch(sb, build="15024", patch_version=9, hw=hw)
    if version is not None:
        sb.remove("/etc.defaults/VERSION")
    if version == "directory":
        sb.mkdir("/etc.defaults/VERSION")
    elif version == "fifo":
        sb.sh("mkfifo /etc.defaults/VERSION")
    factory(sb, 3)
    r = sb.run([updater, "-f", PATCH], timeout=60)
    assert r.rc == 0
    assert sb.partition_files(FACTORY)[f"EFI/boot/{CONF}"] == OLD_CONF.encode()
    assert sb.counter().history == []
    assert line in sb.syslog_texts()


FAILING_GRUB_CASES = [
    # id, checksum list, factory partition present, line logged by each attempt
    ("checksum list without the configuration", "1 2 3 zImage\n", True,
     f"Failed to get checksum of {CONF}, Error[1]"),
    ("no factory partition", CHECKSUM_LINE, False, "Failed to mount factory partition"),
]


@pytest.mark.parametrize("checksum,present,line", [c[1:] for c in FAILING_GRUB_CASES],
                         ids=[c[0] for c in FAILING_GRUB_CASES])
def test_five_failed_attempts_retry_at_informational_priority_and_leave_the_lock_balanced(
        sb, updater, checksum, present, line):
    grub_patch(sb, build="15024", checksum=checksum)
    if present:
        factory(sb, 3)
    r = sb.run([updater, "-f", PATCH])
    assert r.rc == 255
    log = sb.syslog()
    retries = [text for pri, text in log if "failed to update factory partition, retry" in text]
    assert [re.sub(r"^\S+:\d+ ", "", t) for t in retries] == [
        f"failed to update factory partition, retry {i}" for i in range(5)]
    assert all(pri == 6 for pri, text in log if text in retries)
    assert sb.syslog_texts().count(line) >= 5
    assert_lock_balanced(sb)
    if present:
        assert len(sb.counter().history) == 20  # each attempt mounts twice
        files = sb.partition_files(FACTORY)
        assert files[f"EFI/boot/{CONF}"] == OLD_CONF.encode() and leftovers(files) == []


def plant(sb, path, kind):
    sb.remove(path)
    if kind == "fifo":
        sb.sh(f"mkfifo {path}")
    else:
        sb.symlink("/etc/shadow", path)


@pytest.mark.parametrize("name,kind", [("checksum.kest", "fifo"), ("GRUB_VER", "fifo"), (CONF, "link")])
def test_planted_package_files_are_refused_before_the_partition_is_taken(sb, updater, name, kind):
    grub_patch(sb, build="15024")
    factory(sb, 3)
    plant(sb, f"{PATCH}/{name}", kind)
    r = sb.run([updater, "-f", PATCH], timeout=60)
    assert r.rc == 255
    assert sb.syslog_texts().count(f"{name} is not a regular file") == 5
    assert sb.counter().history == []
    files = sb.partition_files(FACTORY)
    assert files[f"EFI/boot/{CONF}"] == OLD_CONF.encode() and files["GRUB_VER"] == grub_ver(3).encode()


def test_a_copy_that_does_not_fit_leaves_the_old_configuration_whole(sb, updater):
    grub_patch(sb, build="15024")
    sb.write(f"{PATCH}/{CONF}", NEW_CONF + "#" * (3 << 20))
    factory(sb, 3, size_mb=2)
    r = sb.run([updater, "-f", PATCH])
    assert r.rc == 255
    files = sb.partition_files(FACTORY)
    assert files[f"EFI/boot/{CONF}"] == OLD_CONF.encode()
    assert leftovers(files) == []
    assert any(t.startswith("Failed to update GRUB, Error[") for t in sb.syslog_texts())
    assert_lock_balanced(sb)


# ---- special factory partition update of group updates -----------------------

SPECIAL_FILES = {"rd.gz": b"ramdisk", "zImage": b"kernel", "grub.conf": b"menu"}

SPECIAL_CASES = [
    # id, group update, marker, files in the package, result, files on the partition afterwards
    ("group update with marker", True, True, SPECIAL_FILES, 0,
     {"rd.gz": b"ramdisk", "zImage": b"kernel", "EFI/boot/grub.conf": b"menu"}),
    ("group update without marker", True, False, SPECIAL_FILES, 0, {}),
    ("marker outside a group update", False, True, SPECIAL_FILES, 0, {}),
]


@pytest.mark.parametrize("group,marker,files,rc,copied", [c[1:] for c in SPECIAL_CASES],
                         ids=[c[0] for c in SPECIAL_CASES])
def test_special_update_copies_kernel_ramdisk_and_menu(sb, driver, group, marker, files, rc, copied):
    for name, content in files.items():
        sb.write(f"{PATCH}/{name}", content)
    if marker:
        sb.write(f"{PATCH}/.update_kestboot1", "")
    sb.partition(FACTORY, files={f"EFI/boot/{CONF}": OLD_CONF})
    r = sb.run([driver, "special"] + (["g"] if group else []), cwd=PATCH)
    assert rc_of(r) == rc
    on_partition = sb.partition_files(FACTORY)
    assert on_partition == {f"EFI/boot/{CONF}": OLD_CONF.encode(), **copied}
    assert len(sb.counter().history) == (2 if copied else 0)
    assert_lock_balanced(sb)


def test_special_update_gives_up_after_five_failed_attempts(sb, driver):
    sb.write(f"{PATCH}/rd.gz", b"ramdisk")
    sb.write(f"{PATCH}/zImage", b"kernel")  # no grub.conf
    sb.write(f"{PATCH}/.update_kestboot1", "")
    sb.partition(FACTORY, files={"EFI/boot/grub.conf": b"old menu"})
    r = sb.run([driver, "special", "g"], cwd=PATCH)
    assert rc_of(r) == -1
    texts = sb.syslog_texts()
    assert texts.count("Failed to update grub.conf on kestboot1") == 5
    retries = [(pri, t) for pri, t in sb.syslog() if "specially update factory partition, retry" in t]
    assert [re.sub(r"^\S+:\d+ ", "", t) for _, t in retries] == [
        f"failed to specially update factory partition, retry {i}" for i in range(5)]
    assert {pri for pri, _ in retries} == {6}
    assert texts[-1] == "fail to specially upgrade factory partition"
    files = sb.partition_files(FACTORY)
    assert files["EFI/boot/grub.conf"] == b"old menu" and leftovers(files) == []
    assert len(sb.counter().history) == 10
    assert_lock_balanced(sb)


def test_special_update_refuses_a_planted_source_without_taking_the_partition(sb, driver):
    for name, content in SPECIAL_FILES.items():
        sb.write(f"{PATCH}/{name}", content)
    sb.write(f"{PATCH}/.update_kestboot1", "")
    plant(sb, f"{PATCH}/grub.conf", "fifo")
    sb.partition(FACTORY, files={"EFI/boot/grub.conf": b"old menu"})
    r = sb.run([driver, "special", "g"], cwd=PATCH, timeout=60)
    assert rc_of(r) == -1
    assert sb.syslog_texts().count("Failed to update grub.conf on kestboot1") == 5
    assert sb.counter().history == []
    assert sb.partition_files(FACTORY) == {"EFI/boot/grub.conf": b"old menu"}


# ---- bootloader script ---------------------------------------------------------

@pytest.mark.parametrize("group,args", [(True, ["-g"]), (False, [])], ids=["group update", "single update"])
def test_bootloader_script_exit_status_is_not_an_error(sb, driver, group, args):
    sb.write(f"{PATCH}/uboot_do_upd.sh", 'printf "%s\\n" "$@" > /run/script-args\nexit 1\n')
    r = sb.run([driver, "script"] + (["g"] if group else []), cwd=PATCH)
    assert rc_of(r) == 0
    assert sb.read_text("/run/script-args").split() == args


def test_missing_bootloader_script_is_skipped(sb, driver):
    sb.mkdir(PATCH)
    r = sb.run([driver, "script", "g"], cwd=PATCH)
    assert rc_of(r) == 0
    assert any(re.fullmatch(r"KESTRedBootUpdCheckAndApply\(\d+\): Skip bootloader update, no uboot_do_upd.sh exists",
                            t) for t in sb.syslog_texts())


# ---- BIOS ------------------------------------------------------------------------

def bios_patch(sb, release, hw="RN405+", bios_version=None, module=True, prebuilt=False, tool_rc=0,
               tool_script="", files=("bios.ROM", "platform.ini")):
    if hw is not None:
        sb.kernel("kest_hw_version", hw)
    if bios_version is not None:
        sb.write("/sys/class/dmi/id/bios_version", bios_version)
    # The release's own directory is there too, and holds a module that must not be the one used.
    sb.mkdir(f"/lib/modules/{release}")
    sb.write(f"/lib/modules/{release}/{MODULE}", b"module of the release directory")
    if module:
        sb.write(MODULE_PATH, b"module")
    for name in files:
        sb.write(f"{PATCH}/{name}", name)
    if prebuilt:
        sb.write(f"{PATCH}/{PREBUILT}", b"prebuilt module")
    sb.stand_in(f"{PATCH}/H2OFFT-Lx64", rc=tool_rc, script=tool_script)


def assert_device(sb, path, major, minor):
    st = os.lstat(sb.host_path(path))
    assert stat.S_ISCHR(st.st_mode)
    assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (major, minor)
    assert stat.S_IMODE(st.st_mode) == 0o640


BIOS_CASES = [
    # id, release, bios_patch arguments, result, flashed, log line
    ("flashed", "4.4.302", {}, 0, True, None),
    ("flash tool reports nothing to do", "4.4.302", {"tool_rc": 4}, 0, True, None),
    ("flash tool fails", "4.4.302", {"tool_rc": 1}, -1, True,
     "./'H2OFFT-Lx64' 'bios.ROM' -BIOS -ALL -N failed! 1"),
    ("flash tool killed by a signal", "4.4.302", {"tool_script": "kill -KILL $$"}, -1, True, None),
    ("no image", "4.4.302", {"files": ("platform.ini",)}, 0, False,
     "No image provided, skip BIOS updating. System updating sequence continue...\n"),
    ("no tool configuration", "4.4.302", {"files": ("bios.ROM",)}, -1, False,
     "Bios upgrade needed file not exist, skip BIOS updating"),
    ("no hardware version", "4.4.302", {"hw": None}, -1, False, "Failed to get model"),
    ("kernel identification unreadable", "-", {}, -1, False, "fail to get architecture type"),
    ("RN405+ on 3.10.35 gets the prebuilt module", "3.10.35", {"module": False, "prebuilt": True}, 0, True,
     "Can't find correct driver, insert prebuilt phy_alloc"),
    ("RN405+ on another kernel gets no prebuilt module", "4.4.302", {"module": False, "prebuilt": True}, -1, False,
     "Bios upgrade needed file not exist, skip BIOS updating"),
    ("RN405+ on 3.10.35 whose prebuilt copy fails", "3.10.35", {"module": False}, -1, False,
     f'driver "{PATCH}/{PREBUILT}" module copy fail'),
    ("RN205+ at BIOS 12 needs none", "4.4.302", {"hw": "RN205+", "bios_version": "ABC12\n"}, 0, False,
     "bios upgrade not require\n"),
    ("RN205+ at BIOS 16", "4.4.302", {"hw": "RN205+", "bios_version": "ABC16\n"}, 0, True, None),
    ("RN205+ without BIOS version", "4.4.302", {"hw": "RN205+"}, 0, True, "no BIOS version file\n"),
    ("RN205+ with a BIOS version too short to parse", "4.4.302", {"hw": "RN205+", "bios_version": "AB"}, 0, True,
     "BIOS version wrong\n"),
    ("RN205+ with BIOS version above 100", "4.4.302", {"hw": "RN205+", "bios_version": "ABC101"}, 0, True,
     "BIOS version wrong\n"),
    ("RN205+ cut at -j", "4.4.302", {"hw": "RN205+-j\n", "bios_version": "ABC12\n"}, 0, False, None),
    ("RN205+ with a newline is no RN205+", "4.4.302", {"hw": "RN205+\n", "bios_version": "ABC12\n"}, 0, True, None),
]


@pytest.mark.parametrize("release,args,rc,flashed,line", [c[1:] for c in BIOS_CASES], ids=[c[0] for c in BIOS_CASES])
def test_bios_update(sb, driver, release, args, rc, flashed, line):
    bios_patch(sb, release, **args)
    r = sb.run([driver, "bios", release], cwd=PATCH)
    assert rc_of(r) == rc, sb.syslog_texts()
    assert sb.calls(f"{PATCH}/H2OFFT-Lx64") == ([FLASH_ARGS] if flashed else [])
    assert sb.calls("/sbin/insmod") == ([["/sbin/insmod", MODULE_PATH]] if flashed else [])
    assert sb.calls("/sbin/rmmod") == [["/sbin/rmmod", "phy_alloc"]]  # on every path
    if flashed:
        assert_device(sb, "/dev/mem", 1, 1)
        assert_device(sb, "/dev/phy_alloc", 231, 0)
        assert sb.read(MODULE_PATH) == (b"prebuilt module" if args.get("prebuilt") else b"module")
    else:
        assert not sb.exists("/dev/mem") and not sb.exists("/dev/phy_alloc")
    if line is not None:  # the log reader drops a line's final newline
        assert line.rstrip("\n") in sb.syslog_texts()


def test_existing_device_nodes_are_no_error(sb, driver):
    release = "4.4.302"
    bios_patch(sb, release)
    sb.device("/dev/mem", 1, 1, block=False, mode=0o600)
    r = sb.run([driver, "bios", release], cwd=PATCH)
    assert rc_of(r) == 0
    assert sb.calls("/sbin/insmod") == [["/sbin/insmod", MODULE_PATH]]
    assert sb.calls(f"{PATCH}/H2OFFT-Lx64") == [FLASH_ARGS]


def test_failing_module_load_skips_the_flash_and_still_unloads(sb, driver):
    release = "4.4.302"
    bios_patch(sb, release)
    sb.stand_in("/sbin/insmod", rc=1)
    r = sb.run([driver, "bios", release], cwd=PATCH)
    assert rc_of(r) == -1
    assert "insert module failed!" in sb.syslog_texts()
    assert sb.calls("/sbin/insmod") == [["/sbin/insmod", MODULE_PATH]]
    assert sb.calls(f"{PATCH}/H2OFFT-Lx64") == []
    assert sb.calls("/sbin/rmmod") == [["/sbin/rmmod", "phy_alloc"]]


@pytest.mark.parametrize("hw,shown", [("RN205+-j\n", "RN205+"), ("RN205+\n", "RN205+\n"),
                                      ("RN405+", "RN405+"), ("X" * 40 + "\n", "X" * 31)])
def test_hardware_version_is_the_first_line_cut_at_minus_j(sb, driver, hw, shown):
    sb.kernel("kest_hw_version", hw)
    sb.mkdir(PATCH)
    r = sb.run([driver, "hw"], cwd=PATCH)
    assert rc_of(r) == 0
    assert f"hw={shown}|\n" in r.stdout.decode()


# ---- -b end to end -----------------------------------------------------------------

@pytest.mark.parametrize("tool,rc", [({}, 0), ({"tool_rc": 4}, 0), ({"tool_rc": 2}, 21),
                                     ({"tool_script": "kill -TERM $$"}, 21), ({"files": ()}, 0)],
                         ids=["flashed", "nothing to do", "tool fails", "tool killed", "no image"])
def test_bios_mode_exit_status(sb, updater, tool, rc):
    bios_patch(sb, os.uname().release, **tool)
    r = sb.run([updater, "-b", PATCH])
    assert r.rc == rc, sb.syslog_texts()
    assert ("fail to upgrade BIOS" in sb.syslog_texts()) == (rc == 21)
    assert sb.calls("/sbin/insmod") == ([] if tool.get("files") == () else [["/sbin/insmod", MODULE_PATH]])
    assert sb.calls("/sbin/rmmod") == [["/sbin/rmmod", "phy_alloc"]]
    assert not sb.exists("/tmp/update.progress")


# ---- the mask the service starts us with ---------------------------------------------

@pytest.mark.parametrize("mask", ["000", "002", "077"])
def test_the_starting_mask_changes_no_mode_the_system_makes(sb, updater, mask):
    grub_patch(sb, build="15025", patch_version=4, conf=True)
    factory(sb, 3)
    bios_patch(sb, os.uname().release)
    for mode in ("-f", "-b"):
        r = sb.run(["/bin/sh", "-c", f'umask {mask} && exec "$0" {mode} {PATCH}', updater])
        assert r.rc == 0, sb.syslog_texts()
    # A mount point that group or others may write is refused as not root's alone.
    assert sb.partition_files(FACTORY)[f"EFI/boot/{CONF}"] == NEW_CONF.encode()
    assert_device(sb, "/dev/mem", 1, 1)
    assert_lock_balanced(sb)


# bash runs a command line's last command in place of the shell, so the flash
# tool itself is the updater's child; dash forks it.
@pytest.mark.parametrize("shell", ["dash", "bash"])
def test_a_flash_under_way_finishes_when_the_updater_is_killed(sb, updater, shell):
    sb.sh(f"ln -sf /bin/{shell} /bin/sh.new && mv -f /bin/sh.new /bin/sh")
    bios_patch(sb, os.uname().release,
               tool_script="touch /run/flash.started; sleep 1; echo done > /run/flash.done")
    proc = sb.spawn([updater, "-b", PATCH])
    deadline = time.monotonic() + 20
    while not sb.exists("/run/flash.started"):
        assert time.monotonic() < deadline and proc.poll() is None, "the flash tool never started"
        time.sleep(0.02)
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    deadline = time.monotonic() + 10
    while not sb.exists("/run/flash.done") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert sb.read_text("/run/flash.done") == "done\n"

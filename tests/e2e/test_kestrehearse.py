"""kestrehearse as a package builder uses it: the sample package on every
shipped profile, the side modes, the faults a builder fears with the rollback
they must show, the JSON report against its schema, and hostile packages
refused before anything runs."""
import json
import os
import re
import shutil
import subprocess
import uuid
import zlib

import pytest

from conftest import PROJECT, build_dir, sanitizer_build

TOOL = os.path.join(PROJECT, "src", "tools", "kestrehearse")
SCHEMA = os.path.join(PROJECT, "src", "tools", "kestrehearse.schema.json")
PROFILES = os.path.join(PROJECT, "src", "tools", "profiles")
PYTHON = "/usr/bin/python3"
NOT_RUN = 125
with open(SCHEMA) as schema_file:
    SCHEMA_DOC = json.load(schema_file)
CONGRATULATIONS = "Congratulations!! The update has been completed!! Do configupdate when next bootup."


@pytest.fixture(scope="session")
def sample():
    path = os.path.join(build_dir(), "kestrehearse-tests", f"sample-{os.getpid()}")
    shutil.rmtree(path, ignore_errors=True)
    r = subprocess.run([PYTHON, TOOL, "--make-sample", path, "--build-dir", build_dir()], capture_output=True)
    assert r.returncode == 0, r.stderr
    yield path
    shutil.rmtree(path, ignore_errors=True)


def rehearse_with_errors(work, package, *options, timeout=600):
    """Runs the tool; returns its exit status, its printed report, its standard error and its JSON report."""
    report_path = os.path.join(work, f"report-{uuid.uuid4().hex[:6]}.json")
    r = subprocess.run([PYTHON, TOOL, package, "--build-dir", build_dir(), "--json", report_path, *options],
                       capture_output=True, timeout=timeout)
    with open(report_path) as f:
        report = json.load(f)
    assert report["exit_status"] == r.returncode
    validate(report, SCHEMA_DOC, SCHEMA_DOC)  # every report a scenario makes matches the schema
    return r.returncode, r.stdout.decode(), r.stderr.decode(), report


def rehearse(work, package, *options, timeout=600):
    """Runs the tool; returns its exit status, its printed report and its JSON report."""
    rc, printed, _, report = rehearse_with_errors(work, package, *options, timeout=timeout)
    return rc, printed, report


def texts(run):
    return [t["text"].split(" ", 1)[1] for t in run["syslog"]]


def assert_balanced(run):
    b = run["balance"]
    assert b["counter_balanced"] and b["lock_free"] and b["left_mounted"] == [] and b["left_running"] == [], b


def changed(run, area):
    return {c["path"]: c["change"] for c in run["changes"][area]["changes"]}


# ---- the sample package on every shipped profile ----------------------------------

OUTCOMES = {
    # profile: (exit status, message-file text or None)
    "current-raid": (0, None),
    "old-nonraid": (20, 'extramsg="Please upgrade to KOS 6.0-7321 first."\n'),
    "ha-active-cluster": (0, None),
}


def test_every_shipped_profile_has_an_expected_outcome():
    shipped = sorted(f[:-5] for f in os.listdir(PROFILES) if f.endswith(".conf"))
    assert shipped == sorted(OUTCOMES)


@pytest.mark.flash_pause
@pytest.mark.parametrize("profile", sorted(OUTCOMES))
def test_sample_package_on_shipped_profile(work, sample, profile):
    rc, printed, report = rehearse(work, sample, "--profile", profile)
    run = report["runs"][0]
    assert run["argv"] == ["/volume1/@autoupdate/updater"]  # as the update service starts it
    assert f"exit status: {rc} - " in printed
    assert_balanced(run)

    status, message = OUTCOMES[profile]
    assert rc == status, (run["exit"], texts(run))
    assert run["message_file"] == message
    if status == 0:
        assert run["update_log"][-1].endswith("\t" + CONGRATULATIONS)
        assert run["progress"][-1]["entry"] == "R:0"
        assert changed(run, "boot_partition") == {"zImage": "replaced", "rd.gz": "replaced",
                                                   "grub_cksum.kest": "replaced", "checksum.kest": "replaced"}
        # The package's GRUB version 4 is newer than the factory partition's 3.
        assert changed(run, "factory_partition") == {"EFI/boot/KestBootLoader.conf": "replaced"}
        staged = changed(run, "volume")
        assert {"KestUpgradeIndexdb.txz", "KestUpgradePackages/KestFinder.spk"} <= set(staged)
        assert "KestUpgrade.tar" in staged or "KestUpgrade.tar.gz" in staged
        assert run["backup_folder"] is None
        assert set(changed(run, "recovery_copy")) >= {".kest/patch/zImage", ".kest/patch/rd.gz"}
    else:
        assert run["exit"]["stage"] == "A"
        for area in ("boot_partition", "factory_partition", "recovery_copy"):
            assert changed(run, area) == {}, area
    if profile == "ha-active-cluster":
        assert any(p.startswith(("/usr/kest/bin/kestccc", "/var/packages/Hypervane/")) for p in run["stand_in_calls"])


# The service starts the package's updater on the release it replaces: one that needs the
# dynamic loader (a sanitizer build's, or any other dynamic program) may not start there.
@pytest.mark.parametrize("program", ["the build's updater", "a dynamic test program"])
def test_an_updater_that_needs_shared_libraries_is_warned_about(work, sample, program):
    dynamic = program == "a dynamic test program" or sanitizer_build()
    path = os.path.join(build_dir(), *(("tests", "boot", "boot_driver") if program == "a dynamic test program"
                                       else ("src", "updater", "updater")))
    rc, printed, report = rehearse(work, sample, "--updater", path, "--mode", "pre")
    assert len(report["runs"]) == 1
    if not dynamic:
        assert report["warnings"] == [] and "WARNING" not in printed
        return
    [warning] = report["warnings"]
    assert "the program interpreter /lib64/ld-linux-x86-64.so.2" in warning, warning
    assert "libstdc++.so.6" in warning and warning.endswith("may not start on an older release that lacks them")
    assert f"WARNING: {warning}\n" in printed


# ---- side modes and profile overrides --------------------------------------------

DISK_CASES = [
    # options, exit status, a text that must be in the update log or the system log
    ([], 0, "Upgrade from version 7.1.69057 to version 7.2.72806"),
    (["--set", "buildnumber=80000"], 10, "orgBuildNumber = 80000, newBuildNumber=72806"),
    (["--profile", "old-nonraid"], 0, "Upgrade from version 5.2.5644 to version 7.2.72806"),
    (["--profile", "old-nonraid", "--set", "majorversion=1"], 13, "orgMajorVersion=1, patch version: 7"),
]


@pytest.mark.parametrize("options,status,text", DISK_CASES)
def test_disk_mode_judges_the_system_partition_of_the_profile(work, sample, options, status, text):
    rc, printed, report = rehearse(work, sample, "--mode", "d", *options)
    run = report["runs"][0]
    assert run["argv"] == ["/volume1/@autoupdate/updater", "-d", "/volume1/@autoupdate"]
    assert rc == status and run["exit"]["status"] == status
    assert any(text in line for line in run["update_log"] + texts(run)), (run["update_log"], texts(run))
    assert_balanced(run)  # /tmpRoot is unmounted again


SIDE_MODE_CASES = [
    # mode, profile, exit status, stand-in that must have been called (or None)
    ("p", "current-raid", 0, None),
    ("pre", "ha-active-cluster", 0, "/bin/crm_node"),
    ("post", "current-raid", 0, None),
]


@pytest.mark.parametrize("mode,profile,status,called", SIDE_MODE_CASES)
def test_side_mode_on_shipped_profile(work, sample, mode, profile, status, called):
    rc, printed, report = rehearse(work, sample, "--mode", mode, "--profile", profile)
    run = report["runs"][0]
    assert_balanced(run)
    assert rc == status, texts(run)
    if mode == "p":
        assert run["verdict"]["can_continue"] == "yes" and run["verdict"]["rendered"] == []
    if called:
        assert run["stand_in_calls"][called]


def test_verdict_is_shown_with_its_reason_rendered(work, sample):
    fake = fake_updater(work, (
        "printf 'can_continue=no\\nreason=Volumes without room:<br>volume1<br/>Remove &lt;Bellwick&gt;<br>\\n'"
        " > /tmp/customized_reason\nexit 62\n"))
    rc, printed, report = rehearse(work, sample, "--mode", "p", "--updater", fake)
    run = report["runs"][0]
    assert run["argv"][1:] == ["-p"] and rc == 62
    assert run["verdict"] == {"can_continue": "no",
                              "reason": "Volumes without room:<br>volume1<br/>Remove &lt;Bellwick&gt;<br>",
                              "rendered": ["Volumes without room:", "volume1", "Remove <Bellwick>"]}
    assert "verdict: can continue: no\n  | Volumes without room:\n  | volume1\n  | Remove <Bellwick>\n" in printed
    assert "the verdict file holds a verdict" in run["exit"]["meaning"]


def test_set_overrides_reach_the_appliance(work, sample):
    rc, printed, report = rehearse(work, sample, "--mode", "d", "--set", "volume_free_mb=40",
                                   "--set", "hw_version=RN205+")
    assert report["profile"]["hw_version"] == "RN205+"
    assert 40 * 1024 - 1024 <= report["appliance"]["volume_free_kb"] <= 40 * 1024 + 1024


REFUSED_SETTINGS = [
    (["nosuchkey=1"], "unknown profile key"),
    (["buildnumber=12x"], "whole number"),
    (["supportraid=maybe"], "yes or no"),
    (["unique=a\"b"], "quote"),
    (["volume_free_mb=999"], "larger than volume_mb"),
    (["volume_mb=1", "volume_free_mb=0"], "does not fit on the profile's volume"),
]


@pytest.mark.parametrize("settings,reason", REFUSED_SETTINGS)
def test_bad_profile_values_are_refused(work, sample, settings, reason):
    rc, printed, report = rehearse(work, sample, *[a for s in settings for a in ("--set", s)])
    assert rc == NOT_RUN and report["runs"] == [] and reason in report["refused"]


STATUS_CASES = [
    # a stand-in updater, exit status, signal, stage, words of the meaning
    ("printf 'A:-21:      ' > /tmp/update.progress\nexit 255\n", 255, None, "A", "refused: bad option"),
    ("printf 'P:40:      ' > /tmp/update.progress\nprintf 'P:-16:      ' > /tmp/update.progress\nexit 16\n",
     16, None, "P", "installing the boot images failed"),
    ("printf 'C:-26:      ' > /tmp/update.progress\nexit 26\n", 26, None, "C", "boot images rolled back"),
    ("kill -KILL $$\n", None, 9, None, "killed by signal 9 (SIGKILL)"),
]


@pytest.mark.parametrize("script,status,sig,stage,words", STATUS_CASES)
def test_exit_status_is_reported_with_its_meaning(work, sample, script, status, sig, stage, words):
    fake = os.path.join(work, "updater")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(fake, 0o755)
    rc, printed, report = rehearse(work, sample, "--updater", fake)
    e = report["runs"][0]["exit"]
    assert (e["status"], e["signal"], e["stage"]) == (status, sig, stage)
    assert words in e["meaning"]
    assert rc == (status if sig is None else 128 + sig)
    progress = report["runs"][0]["progress"]
    assert (progress[-1]["stage"] if progress else None) == stage


def fake_updater(work, script):
    path = os.path.join(work, "updater")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)
    return path


def test_changes_are_listed_with_size_and_crc_and_a_mount_left_behind_is_shown(work, sample):
    fake = fake_updater(work, (
        "mkdir -p /tmp/bootmnt && mount /dev/kestboot2 /tmp/bootmnt || exit 99\n"
        "printf new > /tmp/bootmnt/zImage && rm /tmp/bootmnt/rd.gz && printf x > /tmp/bootmnt/vender\n"
        "mkdir -p /volume1/kestb@ckup && printf b > /volume1/kestb@ckup/zImage\n"
        "printf 'P:40:      ' > /tmp/update.progress\n"))
    rc, printed, report = rehearse(work, sample, "--updater", fake)
    run = report["runs"][0]
    assert rc == 0
    boot = {c["path"]: c for c in run["changes"]["boot_partition"]["changes"]}
    assert {p: c["change"] for p, c in boot.items()} == {"zImage": "replaced", "rd.gz": "removed", "vender": "added"}
    assert boot["zImage"]["after"] == {"size": 3, "crc": zlib.crc32(b"new")}
    assert boot["zImage"]["before"]["size"] == 1 << 20 and boot["rd.gz"]["after"] is None
    assert changed(run, "volume") == {"kestb@ckup/zImage": "added"}
    assert run["backup_folder"] == ["kestb@ckup/zImage"]
    assert run["balance"]["left_mounted"] == ["/tmp/bootmnt"]
    assert "left mounted: /tmp/bootmnt" in printed and f"crc {zlib.crc32(b'new')}" in printed


def test_kill_fault_kills_the_updater_at_the_flash_phase_and_runs_it_again(work, sample):
    fake = fake_updater(work, (
        "[ -e /run/ran-once ] && exit 0\n"
        "touch /run/ran-once\n"
        "printf 'P:10:      ' > /tmp/update.progress; sleep 0.3\n"
        # The child runs sleep before the entry the kill waits for is written, so it is there to be left
        # behind (on a loaded machine the forked shell may not have become sleep yet).
        "sleep 30 & while [ \"$(cat /proc/$!/comm 2>/dev/null)\" != sleep ]; do :; done\n"
        "printf 'P:40:      ' > /tmp/update.progress; wait\n"
        "printf 'P:60:      ' > /tmp/update.progress\n"))
    rc, printed, report = rehearse(work, sample, "--updater", fake, "--fault", "kill-flash", timeout=25)
    first, second = report["runs"]
    assert (first["exit"]["signal"], first["killed_at"]) == (9, "P:40")
    assert [t["entry"] for t in first["progress"]] == ["P:10", "P:40"]
    assert first["balance"]["left_running"] == ["sleep"]  # the killed run's child, ended by the tool
    assert second["exit"] == dict(second["exit"], status=0, signal=None) and rc == 0
    assert second["progress"] == []  # the entry the killed run left is not the second run's


# ---- faults a builder fears --------------------------------------------------------

FAULT_CASES = [
    # fault, exit status, stage, rolled back (the backup folder is removed after a rollback)
    ("staging", 26, "C", True),
    ("verify", 21, "P", True),
    ("factory", 21, "P", True),
    ("bios", 21, "P", True),
    ("volume-full", 15, "P", False),  # the backup itself fails: nothing was written to roll back
]


@pytest.mark.flash_pause
@pytest.mark.parametrize("fault,status,stage,rolled_back", FAULT_CASES)
def test_fault_ends_with_its_code_and_the_boot_partition_as_before(work, sample, fault, status, stage, rolled_back):
    rc, printed, report = rehearse(work, sample, "--fault", fault)
    run = report["runs"][0]
    if fault == "volume-full":
        assert report["appliance"]["volume_free_kb"] <= 1024
    assert_balanced(run)
    assert (rc, run["exit"]["stage"]) == (status, stage), texts(run)
    assert run["update_log"][-1].endswith(f"\tFailed to accomplish the update! (errno = {status})")
    assert changed(run, "boot_partition") == {}  # the old images are back, byte for byte
    if rolled_back:
        assert run["backup_folder"] is None
    assert not {"KestUpgrade.tar", "KestUpgrade.tar.gz", "KestUpgradeIndexdb.txz"} & set(changed(run, "volume"))
    if fault == "bios":
        assert run["stand_in_calls"]["/volume1/@autoupdate/H2OFFT-Lx64"]


@pytest.mark.flash_pause
def test_kill_during_flash_then_a_second_run_completes(work, sample):
    rc, printed, report = rehearse(work, sample, "--fault", "kill-flash")
    first, second = report["runs"]
    assert first["exit"]["signal"] == 9 and first["killed_at"].startswith("P:")
    assert "run 2 of 2" in printed
    # The second run completes (or refuses cleanly) on whatever the kill left behind.
    assert second["exit"]["signal"] is None and rc == second["exit"]["status"]
    assert_balanced(second)
    # The killed run's mount was found stale and its raise of the counter taken back.
    assert (second["balance"]["counter_start"], second["balance"]["counter_final"]) == (1, 0)
    if rc == 0:
        assert second["progress"][-1]["entry"] == "R:0"
        assert set(changed(second, "boot_partition")) <= {"zImage", "rd.gz", "grub_cksum.kest", "checksum.kest"}
    files_after = second["changes"]["boot_partition"]
    assert files_after["error"] is None


# ---- JSON report and schema ----------------------------------------------------------

def validate(value, schema, root, path="$"):
    """The part of JSON Schema (draft 7) the report's schema uses."""
    if "$ref" in schema:
        schema = root["definitions"][schema["$ref"].rsplit("/", 1)[1]]
    kinds = schema.get("type")
    if kinds is not None:
        kinds = kinds if isinstance(kinds, list) else [kinds]
        checks = {"object": lambda v: isinstance(v, dict), "array": lambda v: isinstance(v, list),
                  "string": lambda v: isinstance(v, str), "boolean": lambda v: isinstance(v, bool),
                  "null": lambda v: v is None,
                  "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
                  "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)}
        assert any(checks[k](value) for k in kinds), f"{path}: {value!r} is not {kinds}"
    if "enum" in schema:
        assert value in schema["enum"], f"{path}: {value!r} not in {schema['enum']}"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        assert value >= schema.get("minimum", value) and value <= schema.get("maximum", value), path
    if isinstance(value, dict):
        for key in schema.get("required", []):
            assert key in value, f"{path}: {key} missing"
        props = schema.get("properties", {})
        extra = schema.get("additionalProperties", True)
        for key, item in value.items():
            if key in props:
                validate(item, props[key], root, f"{path}.{key}")
            elif extra is False:
                raise AssertionError(f"{path}: unexpected key {key}")
            elif isinstance(extra, dict):
                validate(item, extra, root, f"{path}.{key}")
    if isinstance(value, list):
        assert len(value) <= schema.get("maxItems", len(value)), path
        for i, item in enumerate(value):
            if "items" in schema:
                validate(item, schema["items"], root, f"{path}[{i}]")


def test_the_schema_rejects_what_a_builders_ci_must_not_receive(work, sample):
    # (every report the scenarios make is checked against the schema in rehearse())
    report = rehearse(work, sample, "--mode", "d")[2]
    assert report["runs"][0]["update_log"]
    breakages = [
        lambda r: r["runs"][0]["changes"]["volume"]["changes"].append(
            {"path": "x", "change": "moved", "before": None, "after": None}),
        lambda r: r.pop("exit_status"),
        lambda r: r["runs"][0]["exit"].update(status="0"),
        lambda r: r["runs"][0]["balance"].update(surprise=1),
    ]
    for breakage in breakages:
        broken = json.loads(json.dumps(report))
        breakage(broken)
        with pytest.raises(AssertionError):
            validate(broken, SCHEMA_DOC, SCHEMA_DOC)


# ---- hostile packages --------------------------------------------------------------

def hostile_link_inside(pkg):
    os.remove(os.path.join(pkg, "zImage"))
    os.symlink("/etc/shadow", os.path.join(pkg, "zImage"))


def hostile_link_in_subdirectory(pkg):
    os.symlink("../../..", os.path.join(pkg, "packages", "up"))


def hostile_fifo(pkg):
    os.mkfifo(os.path.join(pkg, "hda1.tgz.part"))


def hostile_file_name(name):
    def plant(pkg):
        with open(os.path.join(pkg, name), "w") as f:
            f.write("x")
    return plant


HOSTILE = [
    ("link inside", hostile_link_inside, "link"),
    ("link in a subdirectory", hostile_link_in_subdirectory, "link"),
    ("FIFO", hostile_fifo, "special file"),
    ("option-like name", hostile_file_name("-rf"), "hostile name"),
    ("shell name", hostile_file_name("a;reboot"), "hostile name"),
    ("line end in name", hostile_file_name("a\nb"), "hostile name"),
]


@pytest.mark.parametrize("label,plant,reason", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_package_is_refused_and_not_run(work, sample, label, plant, reason):
    pkg = os.path.join(work, "pkg")
    shutil.copytree(sample, pkg)
    plant(pkg)
    rc, printed, errors, report = rehearse_with_errors(work, pkg, timeout=60)
    assert rc == NOT_RUN and report["runs"] == []
    # A refusal is no report: it goes to standard error.
    assert reason in report["refused"] and "REFUSED, nothing was run" in errors and "REFUSED" not in printed


@pytest.mark.parametrize("name,as_link", [("pkg;reboot", False), ("linked-pkg", True)])
def test_hostile_package_directory_is_refused(work, sample, name, as_link):
    pkg = os.path.join(work, name)
    if as_link:
        os.symlink(sample, pkg)
    else:
        shutil.copytree(sample, pkg)
    rc, printed, report = rehearse(work, pkg, timeout=60)
    assert rc == NOT_RUN and report["runs"] == [] and report["refused"]


# ---- what the rehearsal itself cannot stand for ------------------------------------------

def test_entries_the_service_would_not_read_stay_out_of_the_report(work, sample):
    fake = fake_updater(work, "printf 'P:150:      ' > /tmp/update.progress; sleep 0.2\n"
                              "printf 'E:-7:      ' > /tmp/update.progress\nexit 7\n")
    rc, printed, report = rehearse(work, sample, "--updater", fake)  # rehearse() holds the report to the schema
    assert rc == 7
    assert report["runs"][0]["progress"] == [] and report["runs"][0]["exit"]["stage"] is None


def test_a_kill_fault_that_never_fires_fails_the_rehearsal(work, sample):
    fake = fake_updater(work, "printf 'C:70:      ' > /tmp/update.progress\n")  # as a package without flash
    rc, printed, errors, report = rehearse_with_errors(work, sample, "--updater", fake, "--fault", "kill-flash",
                                                       timeout=60)
    assert rc == 124 and "FAULT NOT REHEARSED" in errors


def test_a_report_that_cannot_be_written_stops_the_rehearsal_before_it_runs(work, sample):
    r = subprocess.run([PYTHON, TOOL, sample, "--build-dir", build_dir(), "--json",
                        os.path.join(work, "missing", "report.json")], capture_output=True, timeout=60)
    assert r.returncode == NOT_RUN and b"rehearsing" not in r.stdout


def test_without_kestcksum_the_appliance_is_refused_not_built_unlike_a_real_one(work, sample):
    r = subprocess.run([PYTHON, TOOL, sample, "--build-dir", work], capture_output=True, timeout=60)
    assert r.returncode == NOT_RUN and b"kestcksum is not built" in r.stderr


# ---- the package as the appliance meets it -------------------------------------------

def unreadable_version(pkg):
    os.chmod(os.path.join(pkg, "VERSION"), 0o000)


def updater_not_executable(pkg):
    os.chmod(os.path.join(pkg, "updater"), 0o644)


MODE_CASES = [
    # label, change to the package, exit status, words of the meaning
    ("unreadable VERSION", unreadable_version, 7, "the package's VERSION"),
    ("updater not executable", updater_not_executable, 126, "the package's updater is not executable (mode 0644)"),
]


@pytest.mark.parametrize("label,change,status,words", MODE_CASES, ids=[c[0] for c in MODE_CASES])
def test_the_package_is_copied_with_its_modes(work, sample, label, change, status, words):
    pkg = os.path.join(work, "pkg")
    shutil.copytree(sample, pkg)
    change(pkg)
    rc, printed, report = rehearse(work, pkg)  # both are refused before the flash phase
    run = report["runs"][0]
    assert rc == status and words in run["exit"]["meaning"], run["exit"]
    assert CONGRATULATIONS not in "\n".join(run["update_log"])


@pytest.mark.flash_pause
def test_a_run_that_ends_0_with_the_recovery_copy_undone_is_a_warning(work, sample):
    pkg = os.path.join(work, "pkg")
    shutil.copytree(sample, pkg)
    with open(os.path.join(pkg, "release-notes.txt"), "w") as f:  # a system file the list lacks
        f.write("notes\n")
    rc, printed, report = rehearse(work, pkg)
    run = report["runs"][0]
    assert rc == 0 and run["update_log"][-1].endswith("\t" + CONGRATULATIONS)
    assert run["undone"] == ["the recovery copy on the system partition was not made: "
                             "the package's checksum.kest lacks release-notes.txt"]
    assert "exit status: 0 - the update completed, but something was left undone\n" in printed
    assert f"WARNING: {run['undone'][0]}\n" in printed


def test_a_complete_run_has_nothing_undone(work, sample):
    fake = fake_updater(work, "printf 'R:0:      ' > /tmp/update.progress\n")
    rc, printed, report = rehearse(work, sample, "--updater", fake)
    assert rc == 0 and report["runs"][0]["undone"] == [] and "left undone" not in printed


CAUSE_CASES = [
    # fault, the one cause the report names
    ("verify", "the installed boot images do not match the package's checksum.kest"),
    ("factory", "the factory partition cannot be updated"),
    ("bios", "the BIOS flash tool failed"),
    ("volume-full", "a boot image cannot be copied to the backup folder"),
]


@pytest.mark.flash_pause
@pytest.mark.parametrize("fault,cause", CAUSE_CASES)
def test_a_failure_names_the_one_cause_its_run_logged(work, sample, fault, cause):
    rc, printed, report = rehearse(work, sample, "--fault", fault)
    meaning = report["runs"][0]["exit"]["meaning"]
    assert meaning.startswith(cause), meaning
    others = [c for f, c in CAUSE_CASES if f != fault]
    assert not any(c in meaning for c in others), meaning


def test_messages_say_how_to_fix(work, sample):
    rc, _, errors, report = rehearse_with_errors(work, sample, "--set", "buildnumbr=80000", timeout=60)
    assert rc == NOT_RUN and "did you mean buildnumber?" in report["refused"]
    assert "the keys are: bios_version, buildnumber, buildphase," in errors
    rc, _, errors, report = rehearse_with_errors(work, sample, "--set", "volume_mb=1", "--set", "volume_free_mb=0",
                                                 timeout=60)
    suggested = re.search(r"e\.g\. (--set volume_mb=\d+) (--set volume_free_mb=\d+)$", report["refused"])
    assert rc == NOT_RUN and suggested, report["refused"]
    # What it suggests is enough.
    options = [word for option in suggested.groups() for word in option.split(" ")]
    rc, printed, report = rehearse(work, sample, "--mode", "d", *options)
    assert rc == 0 and report["refused"] is None


def test_a_blank_in_the_package_directory_name_is_accepted(work, sample):
    pkg = os.path.join(work, "KOS 7.2 package")
    shutil.copytree(sample, pkg)
    rc, printed, report = rehearse(work, pkg, "--mode", "d")
    assert rc == 0 and report["refused"] is None and report["runs"][0]["exit"]["status"] == 0


def test_version_is_the_release_of_the_build():
    with open(os.path.join(PROJECT, "CMakeLists.txt")) as f:
        release = next(line.split()[1].rstrip(")") for line in f if line.startswith("set(KEST_VERSION "))
    r = subprocess.run([PYTHON, TOOL, "--version"], capture_output=True, timeout=60)
    assert (r.returncode, r.stdout.decode()) == (0, f"kestrehearse {release}\n")


def test_readme_and_manual_take_the_exit_statuses_from_the_table(work):
    r = subprocess.run([PYTHON, os.path.join(PROJECT, "scripts", "exit-statuses.py"), "--check"],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    with open(os.path.join(PROJECT, "src", "tools", "exit_statuses.json")) as f:
        table = json.load(f)
    with open(os.path.join(PROJECT, "README.md")) as f:
        readme = f.read()
    for row in table["update"]:
        assert f"| {row['status']} | " in readme, row
    # The check fails when the table changes and the text does not.
    copy = os.path.join(work, "project")
    for rel in ("README.md", "doc/man/kestrehearse.1.scd", "doc/man/updater.8.scd", "src/tools/exit_statuses.json",
                "scripts/exit-statuses.py"):
        os.makedirs(os.path.dirname(os.path.join(copy, rel)), exist_ok=True)
        shutil.copy(os.path.join(PROJECT, rel), os.path.join(copy, rel))
    table["update"][0]["meaning"] = "something else"
    with open(os.path.join(copy, "src", "tools", "exit_statuses.json"), "w") as f:
        json.dump(table, f)
    r = subprocess.run([PYTHON, os.path.join(copy, "scripts", "exit-statuses.py"), "--check"],
                       capture_output=True, timeout=60)
    assert r.returncode == 1 and b"README.md, doc/man/kestrehearse.1.scd, doc/man/updater.8.scd" in r.stderr

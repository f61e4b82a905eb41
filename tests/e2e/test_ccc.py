"""The cluster compatibility preparation inside the sandbox, with stand-ins for
the cluster package's tools that record their arguments and exit as told."""
import os

import pytest

from conftest import built, driver_fields

INFO = "/usr/kest/etc/ccc/cccinfo.conf"
MARKER = "/usr/kest/etc/ccc/incompatible.upgrading"
OVERRIDE = "/tmp/ccc.compatibility.record.overwrite.qc"
FORCE = "/tmp/.ccc.force.incompatible.upgrade"
KOS_PREPARE = "/usr/kest/bin/kestcccupgradeprepare"
PKG_PREPARE = "/var/packages/Hypervane/target/bin/kestcccupgradeprepare"
TOOL = "/var/packages/Hypervane/target/bin/kestccctool"
GUEST = "/var/packages/Hypervane/target/bin/kestcccguest"
AUTH_ERR, AUTH_INFO = (4 << 3) | 3, (4 << 3) | 6


@pytest.fixture(scope="session")
def driver():
    return built("tests", "ccc", "ccc_driver")


def run(sb, driver, *args):
    return {k: int(v) for k, v in driver_fields(sb, driver, *args).items()}


def installed(sb, build=23527, smallfix=0):
    text = "" if build is None else f'buildnumber="{build}"\n'
    if smallfix is not None:
        text += f'smallfixnumber="{smallfix}"\n'
    sb.write("/etc.defaults/VERSION", text)


def auth_records(sb):
    """(priority, text without the "tag:line " head) of the lines of the authorization facility."""
    return [(pri, text.split(" ", 1)[1]) for pri, _, text in sb.syslog_records() if pri >> 3 == 4]


def owned_by_user(sb, path):
    os.chown(sb.host_path(path), 1000, 1000)


@pytest.mark.parametrize("content,running", [
    (None, 0), ("", 0), ('runccc="no"\n', 0), ('runccc="yes"\n', 1), ('runccc="YES"\n', 1)])
def test_cluster_membership(sb, driver, content, running):
    if content is not None:
        sb.write(INFO, content, 0o600)
    assert run(sb, driver, "running")["rc"] == running
    assert auth_records(sb) == []  # root changes no ids and says nothing


# (build, smallfix, override, tools present as {path: exit}, result, error, calls expected as [(path, args)])
ALL_PREPARE = {KOS_PREPARE: 0, PKG_PREPARE: 0, TOOL: 0, GUEST: 0}
CASES = {
    "compatible at the built-in record": (
        23527, 0, None, {TOOL: 0, GUEST: 0}, 0, 0,
        [(GUEST, ["-S"]), (TOOL, ["--bootup-init-flag-remove"])]),
    "one build older is incompatible; only the package tool": (
        23526, 0, None, {TOOL: 0, GUEST: 0}, 0, 0,
        [(TOOL, ["--kos-upgrade-prepare"]), (TOOL, ["--bootup-init-flag-remove"])]),
    "override, small-fix below the critical number": (
        25000, 2, 'vernum_compatible="25000"\ncritnum_compatible="3"\n', {TOOL: 0}, 0, 0,
        [(TOOL, ["--kos-upgrade-prepare"]), (TOOL, ["--bootup-init-flag-remove"])]),
    "override, small-fix at the critical number": (
        25000, 3, 'vernum_compatible="25000"\ncritnum_compatible="3"\n', {TOOL: 0, GUEST: 0}, 0, 0,
        [(GUEST, ["-S"]), (TOOL, ["--bootup-init-flag-remove"])]),
    "override with one key is ignored": (
        23527, 0, 'vernum_compatible="25000"\n', {GUEST: 0}, 0, 0, [(GUEST, ["-S"])]),
    "the system's tool first, and its 3 is kept": (
        23526, 0, None, {KOS_PREPARE: 3, PKG_PREPARE: 0, TOOL: 0}, 3, 58, [(KOS_PREPARE, [])]),
    "the package's prepare tool before kestccctool": (
        23526, 0, None, {PKG_PREPARE: 2, TOOL: 0}, 2, 56, [(PKG_PREPARE, [])]),
    "tool says 1: go on": (23526, 0, None, {KOS_PREPARE: 1}, 1, 0, [(KOS_PREPARE, [])]),
    "tool says 7": (23526, 0, None, {KOS_PREPARE: 7}, 7, 57, [(KOS_PREPARE, [])]),
    "no tool when incompatible": (23526, 0, None, {GUEST: 0}, 4, 57, []),
    "missing guest tool is no error": (23528, 0, None, {}, 0, 0, []),
    "failed guest shutdown is no error": (
        23528, 0, None, {GUEST: 9, TOOL: 0}, 0, 0, [(GUEST, ["-S"]), (TOOL, ["--bootup-init-flag-remove"])]),
    "no build number is build 0": (None, 0, None, {KOS_PREPARE: 0}, 0, 0, [(KOS_PREPARE, [])]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_host_upgrade_prepare(sb, driver, name):
    build, smallfix, override, tools, result, error, calls = CASES[name]
    installed(sb, build, smallfix)
    if override is not None:
        sb.write(OVERRIDE, override)
    for path, code in tools.items():
        sb.stand_in(path, rc=code)
    out = run(sb, driver, "prepare")
    assert (out["rc"], out["code"]) == (result, error)
    made = [(p, args) for p in (KOS_PREPARE, PKG_PREPARE, TOOL, GUEST) for args in
            (c[1:] for c in sb.calls(p))]
    assert sorted(made) == sorted(calls)
    texts = sb.syslog_texts()
    assert texts[0] == "CCC host upgrade preparing..."
    if GUEST not in tools and "New version KOS is compatible with current cluster" in texts:
        assert "Failed to exec /var/packages/Hypervane/target/bin/kestcccguest, file not exist" in texts
    if result == 4:
        assert texts[-2:] == ["Failed to find upgrade prepare binary", "CCC upgrade prepare failed"]
    if result not in (0, 4):
        assert f"CCC upgrade prepare result[{result}]" in texts
    if GUEST in tools and tools[GUEST] != 0 and result == 0:
        assert "Failed to shutdown guests before upgrading" not in texts  # only a tool that cannot run is


def test_override_is_logged_when_used(sb, driver):
    sb.write(OVERRIDE, 'vernum_compatible="25000"\ncritnum_compatible="3"\n')
    assert run(sb, driver, "record") == {"rc": 0, "version": 25000, "critical": 3}
    assert "use compatibility.record.overwrite.qc 25000:3" in sb.syslog_texts()


@pytest.mark.parametrize("path,content", [
    (OVERRIDE, 'vernum_compatible="1"\ncritnum_compatible="0"\n'),   # would make 23526 compatible
    (FORCE, ""),                                                     # would force the incompatible case
])
def test_markers_under_tmp_count_only_when_root_owns_them(sb, driver, path, content):
    installed(sb, 23526 if path == OVERRIDE else 23527)
    sb.stand_in(KOS_PREPARE, rc=0)
    sb.stand_in(GUEST, rc=0)
    sb.write(path, content)
    as_root = run(sb, driver, "prepare")["rc"], len(sb.calls(KOS_PREPARE)), len(sb.calls(GUEST))
    owned_by_user(sb, path)
    as_user = run(sb, driver, "prepare")["rc"], len(sb.calls(KOS_PREPARE)), len(sb.calls(GUEST))
    if path == OVERRIDE:
        assert as_root == (0, 0, 1)   # compatible by the override: guests shut down
        assert as_user == (0, 1, 1)   # override ignored: incompatible, prepared
    else:
        assert as_root == (0, 1, 0)
        assert as_user == (0, 1, 1)


def test_planted_link_as_force_marker_is_ignored(sb, driver):
    installed(sb, 23527)
    sb.stand_in(KOS_PREPARE, rc=0)
    sb.write("/etc/some-root-file", "")
    sb.symlink("/etc/some-root-file", FORCE)
    assert run(sb, driver, "prepare")["rc"] == 0
    assert sb.calls(KOS_PREPARE) == []


def test_already_incompatible_runs_nothing(sb, driver):
    sb.write(MARKER, "", 0o600)
    for path in ALL_PREPARE:
        sb.stand_in(path, rc=0)
    sb.write("/etc.defaults/VERSION", "")
    assert run(sb, driver, "prepare") == {"rc": 1, "code": 0}
    assert all(sb.calls(p) == [] for p in ALL_PREPARE)
    assert sb.syslog_texts()[-1] == "Cluster is already under incompatible upgrading..."


def test_unreadable_version_fails_unless_forced(sb, driver):
    sb.write("/etc.defaults/VERSION", f'buildnumber="{"7" * 64}"\n')  # longer than the reader takes
    sb.stand_in(KOS_PREPARE, rc=0)
    out = run(sb, driver, "prepare")
    assert (out["rc"], out["code"]) == (-1, 57)
    texts = sb.syslog_texts()
    assert any(t.startswith("Get buildnumber fail[0x") for t in texts)
    assert "Failed to check compatible version" in texts
    assert sb.calls(KOS_PREPARE) == []
    sb.write(FORCE, "")
    assert run(sb, driver, "prepare")["rc"] == 0
    assert len(sb.calls(KOS_PREPARE)) == 1


def test_tool_killed_counts_as_not_run(sb, driver):
    installed(sb, 1)
    sb.stand_in(KOS_PREPARE, script="kill -9 $$")
    sb.stand_in(TOOL, rc=0)
    assert run(sb, driver, "prepare") == {"rc": 4, "code": 57}
    assert sb.calls(TOOL) == []  # no flag removal after a failed preparation
    assert sb.syslog_texts()[-1] == "CCC upgrade prepare failed"


@pytest.mark.parametrize("tool,rc,line", [
    (None, -1, f"Failed to exec {TOOL}, file not exist"),
    (0, 0, "CCC upgrade prepare rollback result[0]"),
    (5, 0, "CCC upgrade prepare rollback result[0]"),
    ("kill", -1, "CCC upgrade prepare rollback failed"),
])
def test_rollback(sb, driver, tool, rc, line):
    if tool == "kill":
        sb.stand_in(TOOL, script="kill -9 $$")
    elif tool is not None:
        sb.stand_in(TOOL, rc=tool)
    assert run(sb, driver, "rollback")["rc"] == rc
    assert sb.syslog_texts() == [line]
    if tool is not None:
        assert [c[1:] for c in sb.calls(TOOL)] == [["--kos-upgrade-prepare-rollback"]]


# ---- the privileged read from a process with lowered ids --------------------

def test_lowered_effective_ids_are_raised_for_the_read_and_restored(sb, driver):
    sb.write(INFO, 'runccc="yes"\n', 0o600)   # root only
    out = run(sb, driver, "as", 1000, 1001, "effective", "running")
    assert out == {"rc": 1, "euid": 1000, "egid": 1001, "errno": 0}
    records = auth_records(sb)
    assert records == [
        (AUTH_INFO, "WARNING: setresgid(-1, 0, -1)"),
        (AUTH_INFO, "WARNING: setresuid(-1, 0, -1)"),
        (AUTH_INFO, "WARNING: setresuid(-1, 0, -1)"),   # raised again to restore the group
    ]


def test_ids_that_cannot_be_raised_fail_the_read(sb, driver):
    sb.write(INFO, 'runccc="yes"\n', 0o600)
    sb.write(MARKER, "", 0o600)
    sb.run(["/bin/chmod", "700", "/usr/kest/etc/ccc"])
    for op in ("running", "incompatible"):
        out = run(sb, driver, "as", 1000, 1001, "dropped", op)
        assert out == {"rc": 0, "euid": 1000, "egid": 1001, "errno": 0}
    records = auth_records(sb)
    assert records == 2 * [
        (AUTH_ERR, "ERROR: setresgid(-1, 0, -1) [Operation not permitted]"),
        (AUTH_ERR, "ERROR: ENTERCriticalSection"),
    ]

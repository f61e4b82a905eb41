"""The -k pre and -k post modes as the update service runs them: the hook
tables, the cluster hooks, the high-availability hook, with stand-ins for
kestha, rsync, crm_node and the cluster tools that record their arguments."""
import shlex

import pytest


KESTHA = "/usr/kest/kestha/sbin/kestha"
HANDLER = "/tmp/ha/handle_ais.sh"
HANDLER_TEXT = 'case "$1" in\n"STRUCT  ")\n\tlog "[STRUCT]"\n\t;;\nesac\n'
PREPARE = "/usr/kest/bin/kestcccupgradeprepare"
CCCTOOL = "/var/packages/Hypervane/target/bin/kestccctool"
INTERRUPT = "upgrade flow is interruptted by hard type pre-hook, err=%d"

SED_LINES = [
    '"UPDT_PRE")',
    'log "[UPDT_PRE]"',
    '{',
    'while [ 1 ]; do',
    r'if ([ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep '
    r'"\\<$($HA_PREFIX/sbin/kestha --local-name)\\>")" ]; then',
    'break', 'fi', 'sleep 1', 'done', 'count=0', 'while [ 1 ]; do',
    'if [ -f /tmp/ha/ha_remote_busy ]; then', '/bin/rm /tmp/ha/ha_remote_busy', 'fi',
    'if [ $count -ge 10 ]; then',
    r'if [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/kestha --local-name)\\>")" ]; then',
    'break', 'fi', 'count=0', 'else', 'count=$(( count + 1 ))', 'sleep 1', 'fi', 'done', '}&', ';;',
]
SED_SCRIPT = '/"STRUCT  ")/ i ' + "\\n".join(SED_LINES)


def version(sb, build):
    sb.mkdir("/initrd")  # an installed system, not the installation environment
    sb.write("/etc.defaults/VERSION", f'majorversion="7"\nbuildnumber="{build}"\n')


def kestha(sb, status="healthy\n", name="kest-b\n", drbdip="169.254.1.2\n"):
    q = shlex.quote
    sb.stand_in(KESTHA, script=(f'case "$1" in --status) printf %s {q(status)};; '
                                f'--remote-name) printf %s {q(name)};; --remote-drbdip) printf %s {q(drbdip)};; esac'))


def ha_pair(sb, rsync_rc=0, handler=HANDLER_TEXT, sed_rc=0, **kestha_output):
    """The active node of a running pair, past the vault re-key's builds; the
    editor edits for real, or exits with `sed_rc` without touching the file."""
    version(sb, 23723)
    sb.write("/tmp/.ha.running", "")
    sb.write("/tmp/ha_role_active", "")
    kestha(sb, **kestha_output)
    if handler is not None:
        sb.write(HANDLER, handler)
    sb.sh("cp /usr/bin/sed /run/sed.real")
    sb.stand_in("/bin/sed", rc=sed_rc, script='/run/sed.real "$@"' if sed_rc == 0 else "")
    sb.stand_in("/usr/bin/rsync", rc=rsync_rc)
    sb.stand_in("/bin/crm_node")


# A non-zero exit of the editor does not stop the hook: the handler goes to the
# peer and the peer is told, as after a clean edit.
@pytest.mark.parametrize("sed_rc", [0, 4], ids=["editor edits", "editor exits 4"])
def test_healthy_pair_patches_the_handler_copies_it_and_tells_the_peer(sb, updater, sed_rc):
    ha_pair(sb, sed_rc=sed_rc)
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 0, sb.syslog_texts()
    texts = sb.syslog_texts()
    assert not any(t.startswith(("Failed to", "failed to execute action", "upgrade flow")) for t in texts)
    assert len(SED_SCRIPT) == 561
    assert sb.calls("/bin/sed") == [["/bin/sed", "-i", SED_SCRIPT, HANDLER]]
    assert sb.calls("/usr/bin/rsync") == [[
        "/usr/bin/rsync", "--port=874", "-ltsRcp", "--password-file=/usr/kest/kestha/etc/confsync/rsync.pw",
        HANDLER, "root@169.254.1.2::kestha_root"]]
    assert sb.calls("/bin/crm_node") == [["/bin/crm_node", "--node=kest-b", "--mesg=UPDT_PRE"]]
    patched = sb.read_text(HANDLER)
    if sed_rc != 0:
        assert patched == HANDLER_TEXT
        return
    assert patched.index('"UPDT_PRE")\nlog "[UPDT_PRE]"\n{\n') < patched.index('"STRUCT  ")')
    assert 'grep "\\<$($HA_PREFIX/sbin/kestha --local-name)\\>")" ]; then\n' in patched
    assert patched.endswith('}&\n;;\n"STRUCT  ")\n\tlog "[STRUCT]"\n\t;;\nesac\n')


HA_CASES = [
    # (name, set-up, exit status, log line)
    ("status word in upper case", dict(status="HEALTHY\n"), 0, "HA is not healthy(HEALTHY), skip run pre hook"),
    ("no status word", dict(status=""), 255, "Failed to get HA status"),
    ("empty remote name", dict(name=""), 255, "Failed to get remote host name"),
    ("empty replication address", dict(drbdip=""), 255, "Failed to get remote drbd ip"),
    ("bare line end as address", dict(drbdip="\n"), 255, "Failed to get remote drbd ip"),
    ("handler is a link", dict(handler=None), 255, "Failed to sed file: /tmp/ha/handle_ais.sh"),
    ("rsync exits 1", dict(rsync_rc=1), 255, "Failed to sync the updated handle ais file to remote"),
    ("address too long for the destination", dict(drbdip="1" * 1010 + "\n"), 255,
     "Failed to sync the updated handle ais file to remote"),
    ("node name too long for its argument", dict(name="n" * 1020 + "\n"), 255, "Failed to send ais to remote"),
]


@pytest.mark.parametrize("name,setup,rc,line", HA_CASES, ids=[c[0] for c in HA_CASES])
def test_ha_hook_edge_cases(sb, updater, name, setup, rc, line):
    ha_pair(sb, **setup)
    if name == "handler is a link":
        sb.write("/run/real_handler.sh", HANDLER_TEXT)
        sb.symlink("/run/real_handler.sh", HANDLER)
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == rc
    texts = sb.syslog_texts()
    assert line in texts
    assert (INTERRUPT % 255 in texts) == (rc == 255)
    if rc != 0 or "healthy" in line:
        assert sb.calls("/bin/crm_node") == []
    if "sed" not in line and "sync" not in line and "send" not in line:
        assert sb.calls("/bin/sed") == [] and sb.calls("/usr/bin/rsync") == []
    if name == "handler is a link":
        assert sb.read_text("/run/real_handler.sh") == HANDLER_TEXT
    if "too long" in name:
        assert sb.calls("/usr/bin/rsync" if "address" in name else "/bin/crm_node") == []


def test_pair_failover_package_turns_the_ha_hook_off(sb, updater):
    ha_pair(sb)
    sb.write("/var/packages/PairFailover/INFO", 'package="PairFailover"\n')
    assert sb.run([updater, "-k", "pre"]).rc == 0
    assert sb.calls(KESTHA) == []


def cluster(sb, prepare_rc=None, script=""):
    """A cluster member forced into an incompatible upgrade; the HA hook after
    it only asks for the pair's status, which shows whether the run went on."""
    version(sb, 23723)
    sb.write("/usr/kest/etc/ccc/cccinfo.conf", 'runccc="yes"\n')
    sb.write("/tmp/.ccc.force.incompatible.upgrade", "")
    if prepare_rc is not None:
        sb.stand_in(PREPARE, rc=prepare_rc, script=script)
    sb.write("/tmp/.ha.running", "")
    sb.write("/tmp/ha_role_active", "")
    kestha(sb, status="standby\n")


CLUSTER_CASES = [
    # (name, preparation tool's exit status or None for no tool, updater exit status)
    ("prepared", 0, 0),
    ("already incompatible", 1, 0),
    ("result 2", 2, 56),
    ("result 3", 3, 58),
    ("result 4", 4, 57),
    ("no preparation tool", None, 57),
]


@pytest.mark.parametrize("name,tool_rc,rc", CLUSTER_CASES, ids=[c[0] for c in CLUSTER_CASES])
def test_cluster_preparation_result_becomes_the_exit_status(sb, updater, name, tool_rc, rc):
    cluster(sb, tool_rc)
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == rc
    texts = sb.syslog_texts()
    went_on = rc == 0
    assert (INTERRUPT % rc in texts) == (not went_on)
    assert bool(sb.calls(KESTHA)) == went_on
    if tool_rc is not None:
        assert sb.calls(PREPARE) == [[PREPARE]]


def test_unreadable_versions_fail_the_preparation_with_57(sb, updater):
    cluster(sb, 0)
    sb.remove("/tmp/.ccc.force.incompatible.upgrade")
    sb.remove("/etc.defaults/VERSION")
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 57
    assert INTERRUPT % 57 in sb.syslog_texts()
    assert sb.calls(PREPARE) == [] and sb.calls(KESTHA) == []


def test_killed_hard_hook_stops_the_upgrade(sb, updater):
    cluster(sb, 0, script='kill -9 "$PPID"; sleep 5')
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 137
    texts = sb.syslog_texts()
    assert INTERRUPT % 137 in texts
    assert "failed to execute action: 0" in texts
    assert sb.calls(KESTHA) == []


def test_no_cluster_runs_no_cluster_tool(sb, updater):
    version(sb, 23723)
    sb.stand_in(PREPARE)
    sb.stand_in(CCCTOOL)
    assert sb.run([updater, "-k", "pre"]).rc == 0
    assert sb.run([updater, "-k", "post"]).rc == 0
    assert sb.calls(PREPARE) == [] and sb.calls(CCCTOOL) == []
    texts = sb.syslog_texts()
    assert not any(t.startswith(("failed to execute action", "post-hook of version")) for t in texts)


def test_post_hook_rolls_the_preparation_back(sb, updater):
    version(sb, 23723)
    sb.write("/usr/kest/etc/ccc/cccinfo.conf", 'runccc="yes"\n')
    sb.stand_in(CCCTOOL)
    assert sb.run([updater, "-k", "post"]).rc == 0
    assert sb.calls(CCCTOOL) == [[CCCTOOL, "--kos-upgrade-prepare-rollback"]]


def test_failed_post_hook_is_logged_twice_and_passed_over(sb, updater):
    version(sb, 23723)
    sb.write("/usr/kest/etc/ccc/cccinfo.conf", 'runccc="yes"\n')
    r = sb.run([updater, "-k", "post"])
    assert r.rc == 0
    texts = sb.syslog_texts()
    assert "Failed to rollback upgrade prepare, ret: -1" in texts
    assert "failed to execute action: 0" in texts
    assert "post-hook of version 0 failed, err=255" in texts


def test_missing_version_file_runs_every_pre_hook(sb, updater):
    sb.mkdir("/initrd")
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 0  # the vault re-key fails soft: there is no boot partition
    texts = sb.syslog_texts()
    assert "Failed to get buildnum from /etc.defaults/VERSION" in texts
    assert "execute hook action for version: 23722" in texts
    assert "UpdateKestPKIVaultKey fail (open)" in texts
    assert "failed to execute action: 23722" in texts
    assert not any(t.startswith("upgrade flow is interruptted") for t in texts)


def test_markers_another_user_planted_do_not_make_a_pair(sb, updater):
    version(sb, 23723)
    for marker in ("/tmp/.ha.running", "/tmp/ha_role_active"):
        sb.write(marker, "")
        sb.sh(f"chown 1000:1000 {marker}")
    kestha(sb, status="")  # were the hook to run, it would find no status and refuse the update
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 0
    texts = sb.syslog_texts()
    assert "Failed to get HA status" not in texts
    assert not any(t.startswith("upgrade flow is interruptted") for t in texts)
    assert sb.calls(KESTHA) == []

"""A bootloader script whose shell cannot be started stops a complete update
with 19 in the flash phase, before anything is written to the boot partition.

The start is made to fail for real: strace makes the updater's own process
creation for the script's shell fail with EAGAIN, as a process table that is
full would. Which creation that is, is read from a reference run of the same
appliance, traced, in a sandbox of its own, so the scenario follows the
sequence when steps before the script change."""
import re

import pytest

from crash_safety import under_strace
from kestsim.sandbox import Sandbox
from update_appliance import (BACKUP, BOOT, OLD, PATCH, appliance, lock_released, progress, run_update, staged,
                              update_log)

SCRIPT = "uboot_do_upd.sh"
RAN = "/run/bootloader-script-ran"
CREATIONS = ("clone", "clone3", "vfork", "fork")
CREATION_LINE = re.compile(r"^(\d+)\s+(?:(%s)\(|<\.\.\. (%s) resumed>)" % ("|".join(CREATIONS), "|".join(CREATIONS)))
RESULT = re.compile(r"\)\s+= (\d+)$")


def script_creation(trace):
    """(system call, call number) of the updater's process creation whose child
    runs the bootloader script, from an `strace -f` log of a run."""
    lines = trace.splitlines()
    updater = int(lines[0].split()[0])  # strace's own child execs the updater first
    creations = []  # [system call, child pid or None], in the updater's order
    for line in lines:
        m = CREATION_LINE.match(line)
        if not m or int(m.group(1)) != updater:
            continue
        if m.group(2):
            creations.append([m.group(2), None])
        result = RESULT.search(line)
        if result:
            creations[-1][1] = int(result.group(1))
    shells = {int(line.split()[0]) for line in lines if re.match(r"^\d+\s+execve\(\"/bin/sh\", \[.*%s" % SCRIPT, line)}
    found = [(call, n) for n, (call, child) in enumerate(creations, 1) if child in shells]
    assert len(found) == 1, (found, trace)
    return found[0]


def reference_creation(updater, kestcksum, options):
    """The script's shell creation in a traced run that ends right after the
    script (it removes the boot partition's node: 21, nothing written)."""
    with Sandbox() as ref:
        appliance(ref, updater, kestcksum, patch_files={SCRIPT: f"rm -f {BOOT}\n".encode()})
        r = run_update(ref, *options,
                       wrapper=under_strace("-f", "-e", f"trace=execve,{','.join(CREATIONS)}", output="/run/trace"))
        assert r.rc == 21, ref.syslog_texts()
        return script_creation(ref.read_text("/run/trace"))


@pytest.mark.parametrize("options,command", [((), f"/bin/sh '{SCRIPT}'"), (("-g",), f"/bin/sh '{SCRIPT}' -g")],
                         ids=["single update", "group update"])
def test_a_bootloader_shell_that_cannot_start_stops_the_update_with_19(sb, updater, kestcksum, options, command):
    call, nth = reference_creation(updater, kestcksum, options)
    appliance(sb, updater, kestcksum, patch_files={SCRIPT: f"touch {RAN}\n".encode()})
    before = sb.partition_files(BOOT)

    # Traced alone (its commands are not): only the updater's own creation fails.
    r = run_update(sb, *options, wrapper=under_strace(
        "-e", f"trace={call}", "-e", f"inject={call}:error=EAGAIN:when={nth}", output="/run/trace"))

    texts = sb.syslog_texts()
    assert "EAGAIN (Resource temporarily unavailable) (INJECTED)" in sb.read_text("/run/trace")
    assert r.rc == 19, texts
    assert progress(sb) == ("P", -19)
    failure = "Failed to accomplish the update! (errno = 19)"
    assert update_log(sb)[-1] == failure and failure in texts
    execute = [i for i, t in enumerate(texts)
               if re.fullmatch(r"KESTRedBootUpdCheckAndApply\(\d+\):Execute %s Error" % re.escape(command), t)]
    assert len(execute) == 1, texts
    assert texts[execute[0] + 1] == "fail to check if the uboot update is needed"
    assert not sb.exists(RAN)
    assert sb.partition_files(BOOT) == before == OLD
    assert not sb.exists(BACKUP) and staged(sb) == set()
    assert lock_released(sb)

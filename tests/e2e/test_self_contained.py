"""The updater a package carries is started on the release it replaces, which
may lack the libraries of the machine that built it: the shipped programs hold
every library in themselves, and a whole update, "-k pre" with a vault re-key
and "-h" run where the build machine's libraries are not."""
import subprocess

import pytest

from conftest import sanitizer_build
from test_vault import NONCE, PLAIN, appliance as vault_appliance, current_key, legacy_key, processor, seal, unseal
from update_appliance import BOOT, NEW, SUCCESS, VOLUME, appliance, lock_released, run_update, staged, update_log

pytestmark = pytest.mark.skipif(sanitizer_build(), reason="the sanitizer runtime needs the dynamic loader: "
                                                          "a sanitizer build links the updater dynamically")

# What the build machine has and an older release may not (ISA-L was the checksum's CRC once).
LIBRARIES = ("libstdc++.so", "libjson-c.so", "libsodium.so", "libisal.so", "libdeflate.so")
LIBRARY_DIRS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu")


def without_build_libraries(sb, driver):
    """Removes the libraries from the appliance root; a test program linked
    against the C++ library no longer starts there."""
    patterns = " ".join(f"{d}/{lib}*" for d in LIBRARY_DIRS for lib in LIBRARIES)
    sb.sh(f"rm -f {patterns}")
    assert sb.sh(f"ls {patterns} 2>/dev/null", check=False).stdout == b""
    control = sb.run([driver])
    assert control.rc == 127 and b"libstdc++" in control.stderr, control.stderr


@pytest.mark.parametrize("program", ["updater", "kestcksum"])
def test_shipped_programs_need_no_interpreter_and_no_shared_library(updater, kestcksum, program):
    path = updater if program == "updater" else kestcksum
    headers = subprocess.run(["readelf", "-l", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    assert "Program Headers:" in headers
    assert "INTERP" not in headers and "(NEEDED)" not in headers


def test_a_whole_update_runs_without_the_build_machines_libraries(sb, updater, kestcksum, driver):
    appliance(sb, updater, kestcksum)
    without_build_libraries(sb, driver)
    r = run_update(sb)
    assert r.rc == 0, sb.syslog_texts()
    after = sb.partition_files(BOOT)
    assert {k: after[k] for k in NEW} == NEW
    assert "KestUpgrade.tar" in staged(sb) and sb.exists(f"{VOLUME}/checksum.kest")
    assert update_log(sb)[-1] == SUCCESS
    assert lock_released(sb)


def test_the_vault_is_rekeyed_without_the_build_machines_libraries(sb, updater, driver, processor):
    cpuinfo = open("/proc/cpuinfo", "rb").read()
    vault_appliance(sb, seal(PLAIN, legacy_key(cpuinfo), NONCE))
    without_build_libraries(sb, driver)
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 0, sb.syslog_texts()
    after = sb.partition_files(BOOT)["Sone.9"]
    assert unseal(after, current_key(processor), NONCE) == PLAIN


def test_help_runs_in_a_root_that_holds_only_the_updater(sb, updater):
    sb.mkdir("/run/bare")
    sb.copy_in(updater, "/run/bare/updater")
    assert sb.sh("ls -A /run/bare").stdout == b"updater\n"
    bare = sb.run(["/usr/sbin/chroot", "/run/bare", "/updater", "-h"])
    assert bare.rc == 0, bare.stderr
    assert bare.stdout == sb.run([updater, "-h"]).stdout
    assert b" -g: for group update\n" in bare.stdout

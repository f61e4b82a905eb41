"""The key vault re-key of "updater -k pre", checked against keys this test
derives on its own: libsodium through ctypes, the processor's identity through
a small probe that shares no code with the updater."""
import ctypes
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import BOOT_SEM_KEY, build_dir, hold_boot_lock, wait_blocked_on_lock, wait_for_log
from crash_safety import files_of, under_strace

SODIUM = ctypes.CDLL("libsodium.so")
assert SODIUM.sodium_init() >= 0

SERIAL = "KS2026VLT0042"
MACS = ("001132a0b1c2", "001132a0b1c3")
PLAIN = bytes((i * 7 + 3) & 0xFF for i in range(496))
LIBS = [f"/var/packages/{pkg}/target/lib/libkestpki.so{suffix}"
        for pkg in ("Quayside", "Hypervane", "Letterbox", "Farpoint") for suffix in ("", ".6")]
CPUINFO = (b"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.00GHz\n"
           b"cpu MHz\t\t: 1999.998\nflags\t\t: fpu vme de pse\nbogomips\t: 3999.99\n\n"
           b"processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.00GHz\n"
           b"cpu MHz\t\t: 800.125\nflags\t\t: fpu vme de pse\nbogomips\t: 3999.99\n\n")


def blake2b(data, size):
    out = ctypes.create_string_buffer(size)
    rc = SODIUM.crypto_generichash(out, ctypes.c_size_t(size), data, ctypes.c_ulonglong(len(data)),
                                   None, ctypes.c_size_t(0))
    assert rc == 0
    return out.raw


def seal(plain, key, nonce):
    out = ctypes.create_string_buffer(len(plain) + 16)
    assert SODIUM.crypto_secretbox_easy(out, plain, ctypes.c_ulonglong(len(plain)), nonce, key) == 0
    return out.raw


def unseal(sealed, key, nonce):
    out = ctypes.create_string_buffer(max(len(sealed) - 16, 1))
    ok = SODIUM.crypto_secretbox_open_easy(out, sealed, ctypes.c_ulonglong(len(sealed)), nonce, key) == 0
    return out.raw[:len(sealed) - 16] if ok else None


@pytest.fixture(scope="session")
def processor():
    probe = os.path.join(build_dir(), "tests", "vault", "cpuid_probe")
    assert os.access(probe, os.X_OK), probe
    signature, brand = subprocess.run([probe], check=True, capture_output=True).stdout.decode().split("\n")[:2]
    return bytes.fromhex(signature) + bytes.fromhex(brand)


def device_digests():
    return blake2b(SERIAL.encode(), 16) + blake2b(bytes.fromhex("".join(MACS)), 16)


def legacy_key(cpuinfo):
    kept = b"".join(line for line in cpuinfo.splitlines(keepends=True)
                    if b"cpu MHz\t\t:" not in line and b"bogomips\t:" not in line)
    return blake2b(device_digests() + blake2b(kept, 16), 32)


def current_key(processor):
    return blake2b(device_digests() + blake2b(processor, 16), 32)


NONCE = blake2b(SERIAL.encode(), 24)


def appliance(sb, vault, build=23722, macs=MACS, cpuinfo=None):
    """An appliance outside any cluster or pair, with the vault on its boot
    partition and the old PKI libraries in place; returns the partition's loop device."""
    sb.mkdir("/initrd")  # an installed system, not the installation environment
    sb.write("/etc.defaults/VERSION", f'majorversion="7"\nbuildnumber="{build}"\n')
    sb.kernel("kest_serial", SERIAL + "\n")
    sb.kernel("kest_internal_netif_num", "2\n")
    sb.kernel("kest_mac_addresses", "".join(m + "\n" for m in macs))
    for lib in LIBS:
        sb.write(lib, b"\x7fELF")
    if cpuinfo is not None:
        sb.write("/run/cpuinfo", cpuinfo)
        sb._ns("mount", "--bind", "/mnt/root/run/cpuinfo", "/mnt/root/proc/cpuinfo")
    files = {"zImage": b"kernel"}
    if vault is not None:
        files["Sone.9"] = vault
    return sb.partition("/dev/kestboot2", files=files)


def vault_after(sb):
    return sb.partition_files("/dev/kestboot2").get("Sone.9")


def libs_left(sb):
    return [lib for lib in LIBS if sb.exists(lib)]


def traced(sb, *options):
    """strace before the updater and every process it starts, descriptors shown
    with their paths, one trace file per process (no call split by another's)."""
    sb.mkdir("/run/trace")
    return under_strace("-ff", "-y", "-e", *options, output="/run/trace/call")


def trace_of(sb, needle):
    """The calls, one a line, of the one process whose trace mentions `needle`."""
    (calls,) = [trace.splitlines() for trace in (sb.read_text(f"/run/trace/{n}") for n in sb.listdir("/run/trace"))
                if needle in trace]
    return calls


def test_legacy_vault_is_resealed_under_the_current_key(sb, updater, processor):
    cpuinfo = open("/proc/cpuinfo", "rb").read()
    appliance(sb, seal(PLAIN, legacy_key(cpuinfo), NONCE))
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 0
    assert "execute hook action for version: 23722" in sb.syslog_texts()
    after = vault_after(sb)
    assert len(after) == 512
    assert unseal(after, current_key(processor), NONCE) == PLAIN
    assert unseal(after, legacy_key(cpuinfo), NONCE) is None
    assert libs_left(sb) == []
    assert set(sb.partition_files("/dev/kestboot2")) == {"zImage", "Sone.9"}
    assert sb.counter().balanced and sb.semaphore(BOOT_SEM_KEY) == 1


def vault_owner_and_mode(sb, change=""):
    """(uid, gid, permission bits) of the vault on the unmounted boot partition,
    after `change` (shell code on "$v", the vault's path) when given."""
    r = sb.sh('mkdir -p /run/peek && mount /dev/kestboot2 /run/peek && v=/run/peek/Sone.9; '
              f'{change}\nstat -c "%u %g %a" "$v"; umount /run/peek')
    uid, gid, mode = r.stdout.decode().split()
    return int(uid), int(gid), int(mode, 8)


@pytest.mark.parametrize("uid,gid,mode", [(1001, 1002, 0o440), (0, 0, 0o644)], ids=["another owner", "root 0644"])
def test_resealed_vault_keeps_its_owner_and_mode(sb, updater, processor, uid, gid, mode):
    appliance(sb, seal(PLAIN, legacy_key(open("/proc/cpuinfo", "rb").read()), NONCE))
    assert vault_owner_and_mode(sb, f'chown {uid}:{gid} "$v" && chmod {mode:o} "$v"') == (uid, gid, mode)
    assert sb.run([updater, "-k", "pre"]).rc == 0
    assert unseal(vault_after(sb), current_key(processor), NONCE) == PLAIN
    assert vault_owner_and_mode(sb) == (uid, gid, mode)


def test_installed_build_past_the_rekey_leaves_the_vault_alone(sb, updater):
    old = seal(PLAIN, legacy_key(open("/proc/cpuinfo", "rb").read()), NONCE)
    appliance(sb, old, build=23723)
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 0
    assert vault_after(sb) == old
    assert len(libs_left(sb)) == 8
    assert not any("execute hook action" in t for t in sb.syslog_texts())
    assert sb.counter().history == []


def test_current_vault_is_not_rewritten_and_the_old_libraries_go(sb, updater, processor):
    current = seal(PLAIN, current_key(processor), NONCE)
    appliance(sb, current)
    assert sb.run([updater, "-k", "pre"]).rc == 0
    assert "new vault, skip update" in sb.syslog_texts()
    assert vault_after(sb) == current
    assert libs_left(sb) == []


def test_a_rekey_killed_at_the_first_library_removal_is_finished_by_the_next_run(sb, updater, processor):
    appliance(sb, seal(PLAIN, legacy_key(open("/proc/cpuinfo", "rb").read()), NONCE))
    # The hook's child is killed as it enters the first removal, the new vault renamed into place.
    strace = under_strace("-f", "-e", "trace=unlink", "-P", LIBS[0], "-e", "inject=unlink:signal=SIGKILL:when=1")
    assert sb.run([*strace, updater, "-k", "pre"]).rc == 0
    assert "failed to execute action: 23722" in sb.syslog_texts()
    # Read through the mount the killed child left.
    assert unseal(files_of(sb, "/dev/kestboot2")["Sone.9"], current_key(processor), NONCE) == PLAIN
    assert len(libs_left(sb)) == 8

    assert sb.run([*traced(sb, "trace=unlink,fsync"), updater, "-k", "pre"]).rc == 0
    assert "new vault, skip update" in sb.syslog_texts()
    assert libs_left(sb) == []
    assert unseal(vault_after(sb), current_key(processor), NONCE) == PLAIN
    # Each folder is synced after its last removal, so the removals reach the disk.
    calls = trace_of(sb, LIBS[0])
    for lib in LIBS[1::2]:
        folder = os.path.dirname(lib)
        removed = calls.index(f'unlink("{lib}") = 0')
        assert any(c.startswith("fsync(") and f"<{folder}>" in c and c.endswith("= 0") for c in calls[removed:])
    assert sb.counter().balanced and sb.semaphore(BOOT_SEM_KEY) == 1


def test_clock_lines_of_cpuinfo_do_not_change_the_legacy_key(sb, updater, processor):
    sealed_under = CPUINFO.replace(b"1999.998", b"2400.000").replace(b"3999.99", b"4800.00")
    appliance(sb, seal(PLAIN, legacy_key(sealed_under), NONCE), cpuinfo=CPUINFO)
    assert sb.run([updater, "-k", "pre"]).rc == 0
    assert unseal(vault_after(sb), current_key(processor), NONCE) == PLAIN


SOFT_FAILURES = [
    # (what is wrong, how the vault is made, system-log lines expected)
    ("511 bytes", lambda k: seal(PLAIN, k, NONCE)[:511], [(2, "invalid Vault: st_size")]),
    ("513 bytes", lambda k: seal(PLAIN, k, NONCE) + b"\0", [(2, "invalid Vault: st_size")]),
    ("one flipped byte", lambda k: (lambda s: s[:100] + bytes([s[100] ^ 1]) + s[101:])(seal(PLAIN, k, NONCE)),
     [(3, "fail to decrypt vault")]),
    ("another cpuinfo", lambda k: seal(PLAIN, legacy_key(CPUINFO.replace(b"fpu vme", b"fpu sse")), NONCE),
     [(3, "fail to decrypt vault")]),
    ("no vault", None, [(2, "unable to load the Vault (open), No such file or directory")]),
]


@pytest.mark.parametrize("name,make,lines", SOFT_FAILURES, ids=[c[0] for c in SOFT_FAILURES])
def test_a_vault_that_cannot_be_loaded_fails_soft_and_is_left_as_it_was(sb, updater, name, make, lines):
    vault = make(legacy_key(CPUINFO)) if make else None
    appliance(sb, vault, cpuinfo=CPUINFO)
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 0
    log = sb.syslog()
    for line in lines:
        assert log.count(line) == 1  # the check under the current key stays silent
    texts = sb.syslog_texts()
    assert "UpdateKestPKIVaultKey fail (load)" in texts
    assert "failed to execute action: 23722" in texts
    assert vault_after(sb) == vault
    assert len(libs_left(sb)) == 8
    assert sb.counter().balanced


def unreadable_cpuinfo(sb):
    """A socket in place of /proc/cpuinfo: it cannot be opened at all."""
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(sb.host_path("/run/cpuinfo.sock"))
    sb._ns("mount", "--bind", "/mnt/root/run/cpuinfo.sock", "/mnt/root/proc/cpuinfo")


DEVICE_INPUT_FAILURES = [
    # (what cannot be read, set-up after the appliance, times the key line is logged:
    #  once per key that needs the input, the current key's check included)
    ("short MAC list", lambda sb: sb.kernel("kest_mac_addresses", MACS[0] + "\n"), 2),
    ("no serial number file", lambda sb: sb.remove("/proc/sys/kernel/kest_serial"), 2),
    ("serial number file that is a directory", lambda sb: (sb.remove("/proc/sys/kernel/kest_serial"),
                                                            sb.mkdir("/proc/sys/kernel/kest_serial")), 2),
    ("unopenable cpuinfo", unreadable_cpuinfo, 1),
]


@pytest.mark.parametrize("name,setup,times", DEVICE_INPUT_FAILURES, ids=[c[0] for c in DEVICE_INPUT_FAILURES])
def test_unreadable_device_input_fails_the_key_and_gives_everything_back(sb, updater, name, setup, times):
    old = seal(PLAIN, legacy_key(CPUINFO), NONCE)
    appliance(sb, old, cpuinfo=CPUINFO if "cpuinfo" not in name else None)
    setup(sb)
    assert sb.run([updater, "-k", "pre"]).rc == 0
    assert sb.syslog().count((3, "fail to get legacy key")) == times
    texts = sb.syslog_texts()
    assert "UpdateKestPKIVaultKey fail (load)" in texts
    assert "failed to execute action: 23722" in texts
    assert "fail to decrypt vault" not in texts
    assert vault_after(sb) == old
    assert len(libs_left(sb)) == 8
    assert sb.counter().balanced and sb.semaphore(BOOT_SEM_KEY) == 1
    assert sb.run(["/bin/mountpoint", "-q", "/tmp/bootmnt"]).rc != 0


def vault_inode(sb):
    r = sb.sh("mkdir -p /run/peek && mount /dev/kestboot2 /run/peek && stat -c %i /run/peek/Sone.9; umount /run/peek")
    return int(r.stdout)


def test_the_vault_is_rewritten_in_its_own_block_even_on_a_full_partition(sb, updater, processor):
    # No new inode or block: a power cut on the unjournaled partition leaves the old vault or the new, never
    # an orphaned inode for the boot's fsck; a full partition does not stop the re-key.
    loop = appliance(sb, seal(PLAIN, legacy_key(CPUINFO), NONCE), cpuinfo=CPUINFO)
    before = vault_inode(sb)
    sb._ns("sh", "-c", f"mkdir -p /mnt/fill && mount {loop} /mnt/fill && "
                       "{ dd if=/dev/zero of=/mnt/fill/fill bs=4096 2>/dev/null; umount /mnt/fill; }")
    assert sb.run([updater, "-k", "pre"]).rc == 0
    assert "UpdateKestPKIVaultKey fail (flush)" not in sb.syslog_texts()
    assert unseal(vault_after(sb), current_key(processor), NONCE) == PLAIN
    assert vault_inode(sb) == before
    assert libs_left(sb) == []
    assert sb.counter().balanced


def test_a_failed_sync_of_the_rewritten_vault_fails_the_flush_and_keeps_the_libraries(sb, updater):
    appliance(sb, seal(PLAIN, legacy_key(CPUINFO), NONCE), cpuinfo=CPUINFO)
    inject = under_strace("-f", "-P", "/tmp/bootmnt/Sone.9", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1")
    assert sb.run([*inject, updater, "-k", "pre"]).rc == 0
    assert (2, "unable to flush the Vault (fsync), Input/output error") in sb.syslog()
    texts = sb.syslog_texts()
    assert "UpdateKestPKIVaultKey fail (flush)" in texts
    assert "failed to execute action: 23722" in texts
    assert len(libs_left(sb)) == 8
    assert sb.counter().balanced and sb.semaphore(BOOT_SEM_KEY) == 1


def test_unopenable_boot_partition_is_tried_five_times_and_never_unlocked_twice(sb, updater):
    appliance(sb, None)
    sb.remove("/dev/kestboot2")
    r = sb.run([updater, "-k", "pre"])
    assert r.rc == 0
    assert "UpdateKestPKIVaultKey fail (open)" in sb.syslog_texts()
    counter = sb.counter()
    assert counter.history == [1, 0] * 5 and counter.balanced
    assert sb.semaphore(BOOT_SEM_KEY) == 1
    assert len(libs_left(sb)) == 8


# ---- the boot lock held by another --------------------------------------------

# A run that blocks for good at the lock fails the scenario instead of hanging it.
DEADLINE = 60
USER = 1000

NOT_ROOTS = [
    # (whose set, uid that made it, uid that owns it); a user holds it taken
    ("a user's", USER, USER),
    ("a user's given to root", USER, 0),
    ("root's given to a user", 0, USER),
]


@pytest.mark.parametrize("creator,owner", [c[1:] for c in NOT_ROOTS], ids=[c[0] for c in NOT_ROOTS])
def test_a_lock_set_root_does_not_own_is_made_afresh_and_the_rekey_goes_on(sb, updater, processor, creator, owner):
    appliance(sb, seal(PLAIN, legacy_key(open("/proc/cpuinfo", "rb").read()), NONCE))
    hold_boot_lock(sb, creator, owner, holder=USER, mode="666")
    assert sb.semaphore(BOOT_SEM_KEY) == 0
    assert sb.run([updater, "-k", "pre"], timeout=DEADLINE).rc == 0
    assert unseal(vault_after(sb), current_key(processor), NONCE) == PLAIN
    removed = (rf"boot/boot_lock\(\d+\): the boot lock set of uid {owner} \(created by uid {creator}\) removed, "
               "made afresh")
    assert [t for _, t in sb.syslog() if re.fullmatch(removed, t)] != []
    assert sb.semaphore_set(BOOT_SEM_KEY) == {"uid": 0, "cuid": 0, "mode": 0o600}
    assert sb.counter().balanced and sb.semaphore(BOOT_SEM_KEY) == 1


def test_a_rekey_held_at_the_lock_names_the_holder_after_10_s_and_goes_on_once_it_is_released(sb, updater, processor):
    appliance(sb, seal(PLAIN, legacy_key(open("/proc/cpuinfo", "rb").read()), NONCE))
    holder, holder_pid = hold_boot_lock(sb)
    start = time.monotonic()
    run = sb.spawn([updater, "-k", "pre"])
    wait_blocked_on_lock(sb)
    waited = r"boot/boot_lock\(\d+\): waited 10 s for the boot lock, last taken by pid (\d+)"
    named = wait_for_log(sb, waited, timeout=DEADLINE)
    assert time.monotonic() - start >= 10
    assert int(named.group(1)) == holder_pid
    assert run.poll() is None and sb.counter().history == []  # still waiting: nothing raised
    holder.stdin.write(b"\n")
    holder.stdin.flush()
    assert run.wait(timeout=DEADLINE) == 0
    assert unseal(vault_after(sb), current_key(processor), NONCE) == PLAIN
    assert len([t for _, t in sb.syslog() if re.fullmatch(waited, t)]) == 1
    assert sb.counter().balanced and sb.semaphore(BOOT_SEM_KEY) == 1

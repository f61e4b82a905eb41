"""The -a mode: the recovery copy under a root mount point is checked against
its own checksum list, as a package builder's kestcksum wrote it."""
import os
import re

import pytest
from kestsim.package import write_package

PATCH = "/tmpRoot/.kest/patch"
FILES = {
    "zImage": os.urandom(3 << 20),
    "rd.gz": os.urandom(700_000),
    "grub_cksum.kest": b"9 9 grub.cfg\n",
    "VERSION": 'buildnumber="7321"\n',
}
FAILED = "fail to verify recover patch at /tmpRoot/.kest/patch"
VERIFY_FAILED = re.compile(r"KESTBootVerifyPatch\(\d+\): fail to copy checksum file\.")


def recovery_copy(sb, kestcksum):
    write_package(PATCH, FILES, kestcksum, summary=True, sb=sb)


def test_good_recovery_copy_verifies(sb, updater, kestcksum):
    recovery_copy(sb, kestcksum)
    r = sb.run([updater, "-a", "/tmpRoot"])
    assert r.rc == 0
    assert FAILED not in sb.syslog_texts()
    assert not any(VERIFY_FAILED.fullmatch(text) for _, text in sb.syslog())


def change_one_byte(sb):
    data = bytearray(FILES["zImage"])
    data[len(data) // 3] ^= 0x40
    sb.write(f"{PATCH}/zImage", bytes(data))


def drop_a_file(sb):
    sb.remove(f"{PATCH}/rd.gz")


def drop_the_list(sb):
    sb.remove(f"{PATCH}/checksum.kest")


def cut_the_summary(sb):
    lines = sb.read(f"{PATCH}/checksum.kest").splitlines(keepends=True)
    sb.write(f"{PATCH}/checksum.kest", b"".join(lines[:-1]) + b"# Kestcksum 1 2 3\n")


@pytest.mark.parametrize("damage", [change_one_byte, drop_a_file, drop_the_list, cut_the_summary])
def test_damaged_recovery_copy_fails_with_255(sb, updater, kestcksum, damage):
    recovery_copy(sb, kestcksum)
    damage(sb)
    r = sb.run([updater, "-a", "/tmpRoot"])
    assert r.rc == 255
    assert FAILED in sb.syslog_texts()
    assert any(VERIFY_FAILED.fullmatch(text) for _, text in sb.syslog())


def test_missing_root_fails_with_255(sb, updater):
    r = sb.run([updater, "-a", "/nowhere"])
    assert r.rc == 255
    assert "fail to verify recover patch at /nowhere/.kest/patch" in sb.syslog_texts()

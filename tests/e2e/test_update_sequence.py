"""The complete update of a simulated appliance, on the roads that succeed:
boot images written and verified, package staged on the volume for the next
boot, the success reported."""
import lzma
import zlib

import pytest

from update_appliance import (BACKUP, BOOT, NEW, OLD, PATCH, ROOT_FS, SUCCESS, VOLUME, appliance, lock_released,
                              progress, run_update, staged, update_log)


def test_a_complete_update_installs_stages_and_reports_success(sb, updater, kestcksum):
    listing = appliance(sb, updater, kestcksum)
    r = run_update(sb)
    assert r.rc == 0, sb.syslog_texts()
    assert progress(sb) == ("R", 0)
    assert update_log(sb)[-1] == SUCCESS
    assert SUCCESS in sb.syslog_texts()
    after = sb.partition_files(BOOT)
    assert {k: after[k] for k in NEW} == NEW
    assert sorted(after["checksum.kest"].splitlines()) == sorted(listing.splitlines())
    assert not sb.exists(BACKUP)
    # The archive had room to be unpacked; its checksum line is what cksum -o 3 prints there.
    assert sb.read(f"{VOLUME}/KestUpgrade.tar") == ROOT_FS
    crc, size, name, key, total = sb.read_text(f"{VOLUME}/checksum.kest").split()
    assert (int(crc), int(size), name) == (zlib.crc32(ROOT_FS), len(ROOT_FS), "KestUpgrade.tar")
    assert staged(sb) == {"KestUpgrade.tar", "KestUpgradePackages", "KestUpgradeIndexdb.txz",
                          "KestUpgradeKesthdpackImg.txz"}
    assert sb.read(f"{VOLUME}/KestUpgradePackages/pkg-a.spk") == b"package a"
    assert lock_released(sb)

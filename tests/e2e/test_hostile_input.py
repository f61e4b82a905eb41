"""What a hostile package, a hostile /tmp or a holder that died does to the
boot-image steps, run through the boot driver and the updater inside the
sandbox. Every run has a deadline: a step that blocks under the boot lock
fails the scenario instead of hanging it."""
import shlex

import pytest

from test_boot_images import (BOOT, NEW, OLD, PATCH, PATCH_VERSION, appliance, assert_lock_released, driver,
                              make_patch)

DEADLINE = 30

# Things planted where a regular file is expected; {p} is the quoted path.
NOT_REGULAR = {
    "fifo": "mkfifo {p}",
    "link to /dev/zero": "ln -s /dev/zero {p}",
    "link to a regular file": "ln -s /etc.defaults/VERSION {p}",
    "directory": "mkdir {p}",
    "character device": "mknod {p} c 1 5",
}


def plant(sb, path, kind):
    sb.remove(path)
    sb.sh(NOT_REGULAR[kind].format(p=shlex.quote(path)))


def drive(sb, driver, *args, env=None):
    r = sb.run([driver, *args], cwd=PATCH, env=env, timeout=DEADLINE)
    rc = [l for l in r.stdout.decode().splitlines() if l.startswith("rc=")]
    assert rc, (r.rc, r.stdout, r.stderr)
    return int(rc[-1][3:])


# ---- the flash phase reads only regular files -----------------------------------

@pytest.mark.parametrize("kind", NOT_REGULAR)
@pytest.mark.parametrize("name", ["zImage", "checksum.kest"])
def test_a_patch_file_that_is_not_regular_is_refused_before_anything_is_written(sb, driver, kestcksum, name,
                                                                                 kind):
    appliance(sb)
    sb.partition(BOOT, files=OLD)
    make_patch(sb, kestcksum, dict(NEW, VERSION=PATCH_VERSION))
    plant(sb, f"{PATCH}/{name}", kind)
    assert drive(sb, driver, "install") == -101  # the table could not be marked
    assert f"{name} is not a regular file" in sb.syslog_texts()
    assert sb.partition_files(BOOT) == OLD
    assert_lock_released(sb)

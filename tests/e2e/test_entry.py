"""The entry point as the update service sees it: exit status, progress file,
update log and system log."""
import re
import time

import pytest

USAGE = (
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n"
    " -f: update factory partition.\n"
    " -b: update bios.\n"
)
BANNER = re.compile(rb"^Copyright \(c\) 2000-(\d{4}) Kestrel Systems, All Rights Reserv\.\n")


def test_help_prints_banner_and_usage_and_stops_reading_options(sb, updater):
    sb.mkdir("/bios")
    r = sb.run([updater, "-h", "-b", "/bios"])
    assert r.rc == 0
    m = BANNER.match(r.stdout)
    assert m, r.stdout
    assert int(m.group(1)) >= 2026
    assert r.stdout[m.end():] == USAGE.encode()
    assert not any("bios" in text.lower() for text in sb.syslog_texts())


def test_start_is_logged_to_system_log_and_update_log(sb, updater):
    before = time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime())
    sb.run([updater, "-h"], env={"TZ": "UTC"})
    after = time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime())
    records = sb.syslog_records()
    assert records[0][0] == 11  # user facility, error priority
    assert records[0][1] == "updater"
    assert re.fullmatch(r"updater:\d+ Start of the updater\.\.\.", records[0][2])
    log = sb.read_text("/var/log/kestupdate.log")
    m = re.fullmatch(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)\tStart of the update\.\.\.\n", log)
    assert m, log
    assert before <= m.group(1) <= after


def test_update_log_appends_one_line_per_start(sb, updater):
    sb.write("/var/log/kestupdate.log", "2018/06/08 14:03:59\tStart of the update...\n")
    sb.run([updater, "-h"])
    lines = sb.read_text("/var/log/kestupdate.log").splitlines()
    assert len(lines) == 2 and lines[1].endswith("\tStart of the update...")


@pytest.mark.parametrize("argv, line", [
    (["-z"], "updater: invalid option [?]"),                          # not an option
    (["-v"], "updater: invalid option [?]"),                          # missing argument
    (["-k", "maybe"], "updater: invalid option for -k [pre/post]"),  # -k takes only pre or post
])
def test_bad_option_exits_255_with_progress_a_minus_21(sb, updater, argv, line):
    r = sb.run([updater] + argv)
    assert r.rc == 255
    assert sb.read("/tmp/update.progress") == b"A:-21:      "
    assert line in sb.syslog_texts()


def test_options_end_at_the_first_plain_word(sb, updater):
    r = sb.run([updater, "word", "-z"])
    assert "updater: invalid option [?]" not in sb.syslog_texts()
    assert not sb.exists("/tmp/update.progress") or sb.read("/tmp/update.progress") != b"A:-21:      "
    # The update itself ran (and failed for want of a package) instead of a refusal of "-z".
    assert any(t.startswith("Failed to accomplish the update!") for t in sb.syslog_texts()), r


def test_progress_entry_overwrites_the_start_without_truncating(sb, updater):
    sb.write("/tmp/update.progress", "P:100:      left behind")
    sb.run([updater, "-z"])
    assert sb.read("/tmp/update.progress") == b"A:-21:      left behind"


def test_bios_mode_with_missing_directory_exits_3_without_progress(sb, updater):
    r = sb.run([updater, "-b", "/no/such/dir"])
    assert r.rc == 3
    assert "fail to chdir, errno = 2, No such file or directory" in sb.syslog_texts()
    assert not sb.exists("/tmp/update.progress")


def test_directory_modes_take_the_word_after_the_option(sb, updater):
    # "-x -b dir" tries to enter the directory named "-b".
    sb.mkdir("/bios")
    for argv in (["-x", "-b", "/bios"], ["-x", "-f", "/bios"]):
        r = sb.run([updater] + argv)
        assert r.rc == 3, argv
    assert sb.syslog_texts().count("fail to chdir, errno = 2, No such file or directory") == 2


def test_locked_progress_file_drops_the_entry_and_the_run_goes_on(sb, updater):
    sb.write("/tmp/update.progress", "P:40:      ")
    holder = sb.spawn(["/usr/bin/flock", "/tmp/update.progress", "/bin/sh", "-c", "echo locked; sleep 30"])
    assert holder.stdout.readline() == b"locked\n"
    started = time.monotonic()
    r = sb.run([updater, "-z"])
    assert r.rc == 255
    assert time.monotonic() - started < 10
    assert sb.read("/tmp/update.progress") == b"P:40:      "
    assert "updater: invalid option [?]" in sb.syslog_texts()


# Whatever is planted at the progress file's name is neither written through nor
# left to stand for the run's entries: the run makes the file afresh.
PROGRESS_PLANTS = {
    "link to a file": "echo keep > /etc/victim && ln -s /etc/victim /tmp/update.progress",
    "link to a success entry": "printf 'R:0:      ' > /etc/victim && ln -s /etc/victim /tmp/update.progress",
    "FIFO": "mkfifo /tmp/update.progress",
    "empty directory": "mkdir /tmp/update.progress",
}


@pytest.mark.parametrize("plant", PROGRESS_PLANTS)
def test_a_planted_progress_file_is_made_afresh_never_followed(sb, updater, plant):
    sb.sh(PROGRESS_PLANTS[plant])
    before = sb.read("/etc/victim") if "link" in plant else None
    r = sb.run([updater, "-z"], timeout=30)
    assert r.rc == 255
    assert sb.read("/tmp/update.progress") == b"A:-21:      "
    if before is not None:
        assert sb.read("/etc/victim") == before


def test_installation_environment_runs_the_ncq_script_and_reports_only_success(sb, updater):
    for rc in (0, 1):
        sb.stand_in("/usr/kest/etc/rc.d/J30DisableNCQ.sh", rc=rc)
        sb.run([updater, "-d", "/patch"])
    assert sb.syslog_texts().count("Disable NCQ done") == 1  # after the exit status 0 only
    assert len(sb.calls("/usr/kest/etc/rc.d/J30DisableNCQ.sh")) == 2
    sb.mkdir("/initrd")  # an installed system does not run it
    sb.run([updater, "-d", "/patch"])
    assert len(sb.calls("/usr/kest/etc/rc.d/J30DisableNCQ.sh")) == 2


# Starts a program with SIGCHLD ignored and SIGTERM blocked, as an update
# service that left its own signal set-up behind would; both survive exec.
HOSTILE_SIGNALS = ("import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                   "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}); os.execv(sys.argv[1], sys.argv[1:])")
NCQ_SCRIPT = "/usr/kest/etc/rc.d/J30DisableNCQ.sh"


# The updater's own dispositions, found by the script it runs (between them
# may stand the shell of the command line).
FIND_UPDATER = ("for p in $PPID $(awk '/^PPid:/ {print $2}' /proc/$PPID/status); do "
                "grep -q '^Name:.updater$' /proc/$p/status && grep -E '^Sig(Ign|Blk):' /proc/$p/status > /run/signals; "
                "done")


def signal_masks(text):
    fields = dict(line.split(":\t") for line in text.splitlines())
    return int(fields["SigIgn"], 16), int(fields["SigBlk"], 16)


def test_signals_left_ignored_by_the_service_do_not_make_a_failed_command_succeed(sb, updater):
    # The wrapper really hands on the ignored SIGCHLD and the blocked SIGTERM.
    r = sb.run(["/usr/bin/python3", "-c", HOSTILE_SIGNALS, "/bin/grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"])
    ignored, blocked = signal_masks(r.stdout.decode())
    assert ignored & (1 << 16) and blocked & (1 << 14)

    sb.stand_in(NCQ_SCRIPT, rc=1, script=FIND_UPDATER)
    sb.run(["/usr/bin/python3", "-c", HOSTILE_SIGNALS, updater, "-d", "/patch"])
    assert len(sb.calls(NCQ_SCRIPT)) == 1
    assert "Disable NCQ done" not in sb.syslog_texts()
    ignored, blocked = signal_masks(sb.read_text("/run/signals"))
    assert ignored == 0 and blocked == 0

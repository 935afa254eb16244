"""Start-up and shutdown of the real daemon: what it restores, how it logs it, and how it stops."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import quelmard_path

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (TRACE|DEBUG|INFO |WARN |ERROR) (\S+): (.*)$")


def message(line):
    match = LINE.match(line)
    assert match, f"not a log line: {line!r}"
    return match.group(1).strip(), match.group(2), match.group(3)


def registration(token, channel):
    return {
        "token": token,
        "service": "org.example.App",
        "description": "",
        "channel_id": channel,
        "endpoint": "https://push.example/wpush/" + channel,
        "version": 1,
    }


def test_fresh_start_restores_nothing_and_stops_on_sigterm(start_daemon, data_dir):
    daemon = start_daemon()
    banner = daemon.wait_for_line("quelmard 0.4.1 starting")
    assert message(banner) == ("INFO", "quelmard", "quelmard 0.4.1 starting")
    restored = daemon.wait_for_line("registration(s) restored")
    assert message(restored) == ("INFO", "quelmard",
                                 f"0 registration(s) restored from {data_dir / 'state.json'}")
    logs = daemon.wait_for_line("message log(s) restored")
    assert message(logs) == (
        "INFO", "quelmard",
        f"0 message log(s) restored from {data_dir / 'messages'} (payload recording off)")
    assert daemon.lines.index(banner) < daemon.lines.index(restored) < daemon.lines.index(logs)

    assert daemon.stop(signal.SIGTERM) == 0
    last = message(daemon.lines[-1])
    assert last == ("INFO", "quelmard", "SIGTERM received; shutting down")
    # Starting and stopping writes nothing.
    assert not (data_dir / "state.json").exists()


def test_interrupt_stops_with_status_zero(start_daemon):
    daemon = start_daemon()
    daemon.wait_for_line("message log(s) restored")
    assert daemon.stop(signal.SIGINT) == 0
    assert message(daemon.lines[-1]) == ("INFO", "quelmard", "interrupted; shutting down")
    assert daemon.index_of("SIGTERM") is None


def test_counts_what_was_stored(start_daemon, data_dir):
    data_dir.mkdir()
    (data_dir / "state.json").write_text(json.dumps({
        "uaid": "ua",
        "registrations": [registration("tok-a", "ch-a"), registration("tok-b", "ch-b")],
        "settings": {"record_payloads": True},
        "provider": {"kind": "autopush"},
    }, indent=2))
    messages = data_dir / "messages"
    messages.mkdir()
    log = {
        "total": 1,
        "records": [{"id": "m1", "channel_id": "ch-a", "received_at": 1700000000, "size": 0,
                     "delivered": True}],
        "hourly": [{"hour": 472222, "count": 1}],
    }
    (messages / ("tok-a".encode().hex() + ".json")).write_text(json.dumps(log))

    daemon = start_daemon()
    line = daemon.wait_for_line("registration(s) restored")
    assert message(line)[2] == f"2 registration(s) restored from {data_dir / 'state.json'}"
    line = daemon.wait_for_line("message log(s) restored")
    assert message(line)[2] == f"1 message log(s) restored from {messages} (payload recording on)"
    assert daemon.stop() == 0


def test_damaged_state_is_set_aside_and_the_daemon_runs(start_daemon, data_dir):
    data_dir.mkdir()
    state = data_dir / "state.json"
    damaged = '{"registrations": [{"token": "t", "version": 1}]}'
    state.write_text(damaged)

    daemon = start_daemon()
    line = daemon.wait_for_line("is corrupt")
    assert message(line) == (
        "ERROR", "quelmard::persist",
        f"{state} is corrupt (missing field `service`); moving it to {state}.corrupt and starting"
        " empty. Registrations will have to be recreated.")
    line = daemon.wait_for_line("registration(s) restored")
    assert message(line)[2] == f"0 registration(s) restored from {state}"
    assert not state.exists()
    assert (data_dir / "state.json.corrupt").read_text() == damaged
    assert daemon.process.poll() is None
    assert daemon.stop() == 0


def test_unreadable_state_ends_start_up_with_an_error_report(start_daemon, data_dir):
    state = data_dir / "state.json"
    state.mkdir(parents=True)

    daemon = start_daemon()
    assert daemon.wait() == 1
    text = daemon.text()
    assert f"Error: opening {state}\n" in text + "\n"
    assert f"reading {state}" in text
    assert "Is a directory" in text
    assert daemon.index_of("quelmard 0.4.1 starting") is not None
    assert daemon.index_of("registration(s) restored") is None
    assert state.is_dir()


def test_journal_lines_carry_their_priority(daemon_env, data_dir):
    """Under systemd, standard error is the journal and JOURNAL_STREAM names it by device and
    inode: then every line starts with its syslog priority. Here the "journal" is a pipe."""
    data_dir.mkdir()
    (data_dir / "state.json").write_text('{"registrations": {}}')  # damaged: an ERROR line
    read_end, write_end = os.pipe()
    st = os.fstat(write_end)
    env = dict(daemon_env, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
    process = subprocess.Popen([str(quelmard_path())], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=write_end, env=env)
    os.close(write_end)
    lines = []
    try:
        with os.fdopen(read_end, "rb") as stream:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                raw = stream.readline()
                if not raw:
                    break
                lines.append(raw.decode().rstrip("\n"))
                if "message log(s) restored" in lines[-1]:
                    process.send_signal(signal.SIGTERM)
            assert process.wait(timeout=10) == 0
    finally:
        if process.poll() is None:
            process.kill()
    assert lines, "no output"
    for line in lines:
        assert line[:3] in ("<3>", "<4>", "<6>", "<7>"), line
        level = message(line[3:])[0]
        assert line[:3] == {"ERROR": "<3>", "WARN": "<4>", "INFO": "<6>"}.get(level, "<7>"), line
    assert any(line.startswith("<3>") and "is corrupt" in line for line in lines)
    assert any(line.startswith("<6>") and "SIGTERM received" in line for line in lines)


def journal_lines_of_a_failed_start(env):
    """The lines a quelmard that fails to start writes to a "journal" (a pipe named by
    JOURNAL_STREAM), after it exited with status 1."""
    read_end, write_end = os.pipe()
    st = os.fstat(write_end)
    process = subprocess.Popen([str(quelmard_path())], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=write_end,
                               env=dict(env, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}"))
    os.close(write_end)
    try:
        with os.fdopen(read_end, "rb") as stream:
            text = stream.read().decode()
        assert process.wait(timeout=20) == 1
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return text.splitlines()


@pytest.mark.parametrize("failure", ["unreadable data", "second instance"])
def test_a_failed_start_is_an_error_in_the_journal(start_daemon, daemon_env, data_dir, failure):
    """`journalctl -p warning` must show why the daemon did not start: the report, its causes
    included, carries the error priority like every other error line."""
    if failure == "unreadable data":
        (data_dir / "state.json").mkdir(parents=True)
        expected = "<3>Error: opening "
    else:
        start_daemon().wait_for_line("serving ")
        expected = "<3>Error: another quelmard is already running on this session bus"
    lines = journal_lines_of_a_failed_start(daemon_env)
    assert any(line.startswith(expected) for line in lines), lines
    for line in lines:
        assert re.match(r"<[3-7]>", line), line
    report = lines[next(i for i, line in enumerate(lines) if line.startswith(expected)):]
    assert all(line.startswith("<3>") for line in report), report


def test_arguments_are_answered_like_a_unix_program(daemon_env, data_dir):
    """--version and --help print and exit 0; any other argument is a usage error (2), and the
    daemon does not start: nothing is logged, nothing is written."""
    def run(*args):
        return subprocess.run([str(quelmard_path()), *args], env=daemon_env, capture_output=True,
                              text=True, timeout=10)

    version = run("--version")
    assert (version.returncode, version.stdout, version.stderr) == (0, "quelmard 0.4.1\n", "")
    for flag in ("--help", "-h"):
        usage = run(flag)
        assert usage.returncode == 0 and usage.stderr == ""
        assert usage.stdout.startswith("Usage: quelmard [--help | --version]\n")
        assert "QUELMAR_LOG" in usage.stdout
    for args, complaint in ((["--foreground"], "unknown argument '--foreground'"),
                            (["start"], "unknown argument 'start'"),
                            (["--version", "--help"], "too many arguments")):
        wrong = run(*args)
        assert wrong.returncode == 2, args
        assert wrong.stdout == ""
        assert wrong.stderr == f"quelmard: {complaint}\nUsage: quelmard [--help | --version]\n"
    assert not data_dir.exists()

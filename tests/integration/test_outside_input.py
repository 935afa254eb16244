"""What comes from outside is believed only from its sender and checked before it is held, on the
real daemon: an application forging the bus's owner announcements, arguments and replies of
64 MiB, and an application that takes its push after a start that ran out of time.
"""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import REPO, quelmard_path
from scenario_helpers import PYTHON, unb64, wait_until
from scenario_helpers import acked
from scenario_helpers import apps, bus, daemon, manager, server  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

PEERS = REPO / "tests" / "integration" / "outside_peers.py"
MIB = 1 << 20


@pytest.fixture
def peer(daemon_env):
    """peer(*args) starts outside_peers.py with `args`; its standard output is a pipe."""
    started = []

    def start(*args):
        process = subprocess.Popen([PYTHON, str(PEERS), *map(str, args)], env=daemon_env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()


def events_until(process, kind, timeout=60):
    """Reads the peer's events until one of `kind`; returns it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        event = json.loads(line)
        if event.get("event") == kind:
            return event
    pytest.fail(f"the peer printed no {kind} event")


def peak_rss(pid):
    """The process's peak resident set size (VmHWM), in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


# ---- forged owner announcements ------------------------------------------------------------------

def test_a_forged_owner_makes_no_push_to_a_stopped_app_count_as_taken(server, daemon, apps, bus,
                                                                      manager, peer):
    d = daemon()
    victim = apps("org.example.Victim", 1)
    endpoint = victim.register("victim-token")
    victim.stop()
    wait_until(lambda: not bus.NameHasOwner("org.example.Victim"), what="the victim to be gone")

    # The attacker tells the daemon, again and again, that the victim's name has an owner.
    forger = peer("forge", "org.example.Victim", "", ":1.4242", 16)
    time.sleep(0.5)
    version = server.push(endpoint, b"for the victim only")
    d.wait_for_line("could not deliver push to org.example.Victim")
    # It is offered again 10 s later, while the forgeries go on: still not taken.
    d.wait_for_line(f"offering push '{version}' to org.example.Victim again in 20 s", timeout=20)
    assert json.loads(forger.stdout.readline())["sent"] > 0
    assert acked(server) == []
    assert [m["delivered"] for m in manager.ListMessages("victim-token")] == [False]


def test_forged_no_owner_announcements_keep_no_running_app_from_its_pushes(server, daemon, apps,
                                                                           peer):
    d = daemon()
    app = apps("org.example.Running", 1)
    endpoint = app.register("running-token")
    app_endpoint_channel = endpoint.rsplit("/", 1)[1]
    # As fast as it can: an announcement arrives while the daemon checks on the app.
    forger = peer("forge", "org.example.Running", "", "", 6, 0)
    time.sleep(0.5)
    versions = [server.push(endpoint, f"push {n}".encode()) for n in range(3)]
    app.wait_event("Message", count=3)
    server.wait("acks", count=3)
    assert sorted(acked(server)) == sorted((app_endpoint_channel, v) for v in versions)
    assert d.index_of("could not deliver push") is None
    assert json.loads(forger.stdout.readline())["sent"] > 0


# ---- what is held --------------------------------------------------------------------------------

def test_arguments_of_64_mib_are_not_held(daemon, peer):
    d = daemon()
    before = peak_rss(d.process.pid)
    calls = 6
    caller = peer("big-register", "org.example.Big", calls, 64)
    line = caller.stdout.readline()
    assert line, "the caller ended without a word"
    results = json.loads(line)["results"]
    assert len(results) == calls
    # Distributor1: the description cut, the registration made; Distributor2: the token is far
    # too long, refused with the engine's answer.
    for r in results:
        if r["call"] % 2 == 0:
            assert r["reply"] == ["REGISTRATION_SUCCEEDED", ""], r
        else:
            assert r["reply"] == [{"success": "REGISTRATION_FAILED",
                                   "reason": "INTERNAL_ERROR"}], r
    d.wait_for_line("rejecting registration from org.example.Big: token is 22020096 bytes, "
                    "limit is 100")
    growth = peak_rss(d.process.pid) - before
    print(f"peak memory grew by {growth / MIB:.1f} MiB for {calls} calls of 64 MiB")
    # A message is read whole by the bus library before it is looked at: one of them at a time
    # (and a little), never all six, nor copies of their values.
    assert growth < 2 * 64 * MIB, f"peak memory grew by {growth / MIB:.0f} MiB"


def test_a_huge_connector2_answer_is_not_built(server, daemon, peer):
    d = daemon()
    entries = 400_000
    app = peer("big-reply", "org.example.Chatty", "chatty-token", entries)
    endpoint = events_until(app, "NewEndpoint")["endpoint"]
    before = peak_rss(d.process.pid)
    version = server.push(endpoint, b"answer me at length")
    assert events_until(app, "Message")["id"] == version
    server.wait("acks", count=1, timeout=30)
    # Taken, and its "id" read; the rest of the answer was skipped where it lay.
    d.wait_for_line("org.example.Chatty answered push")
    growth = peak_rss(d.process.pid) - before
    print(f"peak memory grew by {growth / MIB:.1f} MiB for an answer of {entries} entries")
    # The answer is about 24 bytes per entry on the wire; built as a dictionary, several times that.
    wire = 24 * entries
    assert growth < 3 * wire, f"peak memory grew by {growth / MIB:.0f} MiB"


# ---- taken means taken -------------------------------------------------------------------------

# Slower than a start may be to count as in time (8 s), and slower than that and a call's limit
# together (8 + 8 s): the bus holds the start (120 s here), and what the app takes is taken.
@pytest.mark.parametrize("start_seconds", [10, 20])
def test_a_push_taken_after_a_slow_start_is_handed_over_once(server, daemon, apps, bus,
                                                             session_bus, tmp_path, start_seconds):
    name = "org.example.Sleepy"
    events = tmp_path / "sleepy.jsonl"
    app = REPO / "tools" / "sample_app.py"
    (session_bus.service_dir / f"{name}.service").write_text(
        f"[D-BUS Service]\nName={name}\n"
        f"Exec=/bin/sh -c 'sleep {start_seconds}; exec {PYTHON} {app} --name {name} --version 2"
        f" --stay </dev/null >>{events} 2>&1'\n")
    bus.ReloadConfig()
    wait_until(lambda: name in bus.ListActivatableNames(), what="the service file")
    d = daemon()
    first = apps(name, 2)
    endpoint = first.register("sleepy-token")
    first.stop()
    wait_until(lambda: not bus.NameHasOwner(name), what="the app to be gone")

    def messages():
        if not events.exists():
            return []
        return [json.loads(line) for line in events.read_text().splitlines()
                if '"Message"' in line]

    version = server.push(endpoint, b"good morning")
    # The start is slow; the push reaches the app once it is up, and it answers: taken, and
    # acknowledged, and the app cools down.
    d.wait_for_line("org.example.Sleepy did not answer in time; its calls wait 10 s", timeout=40)
    server.wait("acks", count=1, timeout=20)
    assert acked(server) == [(endpoint.rsplit("/", 1)[1], version)]
    assert [unb64(m["message"]) for m in messages()] == [b"good morning"]
    assert d.index_of(f"offering push '{version}'") is None
    pid = int(bus.GetConnectionUnixProcessID(name))
    os.kill(pid, signal.SIGTERM)

"""Isolation on the real daemon: an application that never answers, one that is flooded with
pushes it never takes, or one whose start hangs, delays no other application's pushes, and the
management interface answers throughout. Also: a push sent again while it is still in delivery
is handed over once, and a push an application refused is offered again in the same session.
"""

import json
import subprocess
import threading
import time

import pytest

from conftest import REPO, quelmard_path
from scenario_helpers import PYTHON, wait_until
from scenario_helpers import apps, daemon, manager, server  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

ATTACKER = "org.example.Attacker"
VICTIM = "org.example.Victim"
# How soon the victim must have its push, whatever the attacker does.
HANDOVER_LIMIT = 2.0


class StalledApp:
    """tests/integration/stalled_app.py: owns its name and never dispatches its connection."""

    def __init__(self, env, name):
        self.process = subprocess.Popen(
            [PYTHON, str(REPO / "tests" / "integration" / "stalled_app.py"), "--name", name],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        assert self.next()["event"] == "ready"

    def next(self):
        line = self.process.stdout.readline()
        assert line, "the stalled app ended"
        return json.loads(line)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.next()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.close()
                self.process.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def stalled(daemon_env):
    started = []

    def start(name):
        app = StalledApp(daemon_env, name)
        started.append(app)
        return app

    yield start
    for app in started:
        app.stop()


def handover_time(server, victim, endpoint, n):
    """Pushes the victim's n-th push and returns how long it took to reach the victim."""
    start = time.monotonic()
    server.push(endpoint, f"victim {n}".encode())
    victim.wait_event("Message", count=n, timeout=30)
    return time.monotonic() - start


def check_manager(manager, tokens):
    """Manager1 answers at once, and with the truth."""
    start = time.monotonic()
    listed = sorted(r["token"] for r in manager.ListRegistrations())
    took = time.monotonic() - start
    assert listed == sorted(tokens)
    assert took < HANDOVER_LIMIT, f"ListRegistrations took {took:.2f}s"


def victim_keeps_its_pace(server, manager, victim, endpoint, tokens, rounds=3):
    for n in range(1, rounds + 1):
        took = handover_time(server, victim, endpoint, n)
        assert took < HANDOVER_LIMIT, f"the victim's push {n} took {took:.2f}s"
        check_manager(manager, tokens)


def test_an_app_that_never_answers_and_registers_again_and_again_delays_no_one(
        server, daemon, apps, stalled, manager):
    d = daemon()
    attacker = stalled(ATTACKER)
    assert attacker.command("register attacker-token")["result"] == {
        "success": "REGISTRATION_SUCCEEDED"}
    victim = apps(VICTIM, 2)
    endpoint = victim.register("victim-token")
    flooded = attacker.command("flood attacker-token 200")
    assert flooded["answers"] == {"REGISTRATION_SUCCEEDED": 200}
    # Every Register was answered at once; while the daemon's calls to the attacker time out, the
    # victim is served.
    victim_keeps_its_pace(server, manager, victim, endpoint, ["attacker-token", "victim-token"])
    d.wait_for_line("could not deliver NewEndpoint to org.example.Attacker", timeout=20)
    victim_keeps_its_pace(server, manager, victim, endpoint, ["attacker-token", "victim-token"],
                          rounds=2)


def test_a_flood_of_pushes_an_app_never_takes_delays_no_one(
        server, daemon, apps, stalled, manager):
    d = daemon()
    attacker = stalled(ATTACKER)
    attacker.command("register attacker-token")
    victim = apps(VICTIM, 2)
    endpoint = victim.register("victim-token")
    attacker_endpoint = [r for r in manager.ListRegistrations()
                         if r["token"] == "attacker-token"][0]["endpoint"]

    # (300 pushes of 1 KiB: more than the 256 KiB the daemon holds for one app.)
    flood = threading.Thread(target=lambda: [server.push(attacker_endpoint, b"f" * 1024)
                                             for _ in range(300)])
    flood.start()
    try:
        d.wait_for_line("push for org.example.Attacker", timeout=10)
        try:
            victim_keeps_its_pace(server, manager, victim, endpoint,
                                  ["attacker-token", "victim-token"])
        except AssertionError:
            print(d.text())
            raise
    finally:
        flood.join(timeout=60)
    # Beyond the attacker's bound its pushes stay with the server, unacknowledged.
    d.wait_for_line("no room for another push to org.example.Attacker", timeout=10)
    victim_keeps_its_pace(server, manager, victim, endpoint, ["attacker-token", "victim-token"],
                          rounds=2)
    acked_to_attacker = [a for a in server.state()["acks"] if a["version"]
                         and a["channelID"] == attacker_endpoint.rsplit("/", 1)[1]]
    assert acked_to_attacker == []


def test_an_app_whose_start_hangs_delays_no_one(server, daemon, apps, stalled, manager,
                                                 session_bus):
    d = daemon()
    attacker = stalled(ATTACKER)
    attacker.command("register attacker-token")
    attacker_endpoint = [r for r in manager.ListRegistrations()
                         if r["token"] == "attacker-token"][0]["endpoint"]
    attacker.stop()  # gone; the bus can "start" it again, but the start never completes
    (session_bus.service_dir / f"{ATTACKER}.service").write_text(
        f"[D-BUS Service]\nName={ATTACKER}\nExec=/bin/sleep 120\n")
    victim = apps(VICTIM, 2)
    endpoint = victim.register("victim-token")

    for _ in range(100):  # a burst of 4 KiB pushes, more than the app's budget
        server.push(attacker_endpoint, b"for a hung start " + b"h" * 4096)
    d.wait_for_line("push for org.example.Attacker", timeout=10)
    victim_keeps_its_pace(server, manager, victim, endpoint, ["attacker-token", "victim-token"])
    # The hung start counts as a time-out (once its 30 s are up): the attacker cools down; the
    # victim is still served.
    d.wait_for_line("org.example.Attacker did not answer in time", timeout=60)
    victim_keeps_its_pace(server, manager, victim, endpoint, ["attacker-token", "victim-token"],
                          rounds=2)


def test_a_push_sent_again_while_in_delivery_is_handed_over_once(server, daemon, apps, manager):
    d = daemon()
    slow = apps("org.example.Slow", 2, "--silent-message")
    endpoint = slow.register("slow-token")
    version = server.push(endpoint, b"once")
    slow.wait_event("Message", token="slow-token")
    # A new session begins before the push was acknowledged; the server sends it again, while the
    # app still holds the first call.
    manager.Reconnect()
    server.wait("hellos", count=2)
    d.wait_for_line(f"push '{version}' for org.example.Slow is in delivery already; "
                    "the copy joins it", timeout=15)
    assert len(slow.matching("Message")) == 1


def test_a_refused_push_is_offered_again_in_the_same_session(server, daemon, apps, manager):
    d = daemon()
    moody = apps("org.example.Moody", 2, "--fail-message")
    endpoint = moody.register("moody-token")
    version = server.push(endpoint, b"again")
    moody.wait_event("Message", token="moody-token")
    d.wait_for_line(f"offering push '{version}' to org.example.Moody again in 10 s")
    # Not taken: shown as not delivered (once its record is written: the daemon writes its logs
    # on a thread of its own), and not acknowledged.
    wait_until(lambda: [m["delivered"] for m in manager.ListMessages("moody-token")] == [False],
               what="the push's record")
    assert server.state()["acks"] == []
    # Offered again after about 10 s, without a new session.
    second = moody.wait_event("Message", count=2, timeout=20)
    assert second["id"] == version
    assert len(server.state()["hellos"]) == 1
    d.wait_for_line(f"offering push '{version}' to org.example.Moody again in 20 s")
    assert [m["delivered"] for m in manager.ListMessages("moody-token")] == [False]

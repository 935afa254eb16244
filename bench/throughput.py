#!/usr/bin/python3
"""Burst throughput: COUNT pushes for one app, all delivered and acknowledged, against the floor.

Burst: the app (bench_app) registers; the daemon is stopped; COUNT pushes of SIZE bytes are
published while it is away, so the push server holds them; the daemon is started again and the
server replays them all right after the hello, as an Autopush server does for a phone that comes
back online. The rate is COUNT over the time from the first replayed frame leaving the server to
the last acknowledgement arriving there. Every push must reach the app, be counted in the
history, and be acknowledged. A burst that makes no progress for STALL seconds is reported as
stalled (the daemon is then stopped).

Windowed: the same COUNT pushes published to the running daemon with at most WINDOW of them
unacknowledged at any time, which measures the sustained rate without a large backlog. (On fast
storage the Python push server and publisher bound this rate too.)

The CPU column is the daemon's user + system time per push (the burst's includes its start-up),
and the floor's own.

Floor (push_floor): only the work no distributor can skip, per push: the history file rewritten
twice with fsync (received, delivered) and one Connector2.Message call to the same app.

Environment: BURST_COUNT (1000), BURST_SIZE (256), BURST_ROUNDS (3; medians are reported),
BURST_WINDOW (32), BURST_STALL (10).
"""

import http.client
import json
import os
import resource
import statistics
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

COUNT = int(os.environ.get("BURST_COUNT", 1000))
SIZE = int(os.environ.get("BURST_SIZE", 256))
ROUNDS = int(os.environ.get("BURST_ROUNDS", 3))
WINDOW = int(os.environ.get("BURST_WINDOW", 32))
STALL = float(os.environ.get("BURST_STALL", 10))
TARGET_RATE = 200.0
TARGET_RATIO = 1.2
APP = "org.quelmar.BenchApp"


class Stalled(Exception):
    pass


class Setup:
    """A rig with the bench app registered; the daemon is stopped when this returns."""

    def __init__(self, rig):
        self.rig = rig
        daemon = rig.start_daemon()
        rig.wait_status(1)  # running, and idle: no registrations yet
        token = "burst-token"
        _app, self.lines = rig.start_app(APP, [token])
        self.lines.wait_for(lambda l: l.startswith(f"registered {token} REGISTRATION_SUCCEEDED"),
                            30, "the registration")
        endpoint = self.lines.wait_for(lambda l: l.startswith(f"endpoint {token} "), 30,
                                       "the endpoint").split()[2]
        daemon.stop()
        url = urllib.parse.urlsplit(endpoint)
        self.path = url.path
        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
        self.body = os.urandom(SIZE)

    def publish(self):
        try:
            self.conn.request("POST", self.path, body=self.body)
            response = self.conn.getresponse()
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            # The server closed the keep-alive connection, idle through a long round, before
            # reading this request: send it again on a new one.
            self.conn.close()
            self.conn.request("POST", self.path, body=self.body)
            response = self.conn.getresponse()
        answer = response.read()
        if response.status != 201:
            raise RuntimeError(f"publish failed: {response.status} {answer!r}")
        return json.loads(answer)["version"]

    def acks(self):
        return self.rig.acks()

    def wait_acks(self, count, daemon):
        """Waits until the server holds `count` acks; Stalled when none arrives for STALL s."""
        have = self.acks()
        while have < count:
            try:
                have = self.rig.acks(count, timeout=STALL)
            except TimeoutError:
                now = self.acks()
                if now > have:
                    have = now
                    continue
                raise Stalled(f"no acknowledgement for {STALL:g} s after {have} of {count}; "
                              "the daemon's log ends with:\n"
                              + "\n".join(daemon.log().splitlines()[-5:])) from None

    def collect(self, versions):
        got = set()
        while len(got) < len(versions):
            got.add(self.lines.wait_for(lambda l: l.startswith("message "), 30,
                                        "the pushes").split()[2])
        if set(versions) - got:
            raise RuntimeError(f"{len(set(versions) - got)} pushes never reached the app")

    def rate(self, versions):
        stamps = self.rig.stamps()
        first = min(stamps["sent"][v] for v in versions)
        last = max(stamps["acked"][v] for v in versions)
        return (last - first) / 1e9

    def burst(self):
        before = self.acks()
        versions = [self.publish() for _ in range(COUNT)]
        daemon = self.rig.start_daemon()
        try:
            self.wait_acks(before + COUNT, daemon)
            cpu = benchlib.cpu_ms(daemon.pid)  # start-up included
            seconds, total = self.outcome(versions)
        finally:
            daemon.stop()
        return seconds, cpu, total

    def windowed(self):
        before = self.acks()
        daemon = self.rig.start_daemon()
        try:
            self.rig.wait_online()
            cpu = benchlib.cpu_ms(daemon.pid)
            versions = []
            for i in range(COUNT):
                if i >= WINDOW:
                    self.wait_acks(before + i - WINDOW + 1, daemon)
                versions.append(self.publish())
            self.wait_acks(before + COUNT, daemon)
            cpu = benchlib.cpu_ms(daemon.pid) - cpu
            seconds, total = self.outcome(versions)
        finally:
            daemon.stop()
        return seconds, cpu, total

    def outcome(self, versions):
        """Checks that every push arrived; the seconds they took and the history's count."""
        self.collect(versions)
        total = int(self.rig.manager().ListRegistrations()[0]["messagesTotal"])
        return self.rate(versions), total

    def floor(self, n):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run([str(benchlib.bench_bin("push_floor")), "--service", APP,
                              "--dir", str(self.rig.tmp / f"floor-{n}"), "--count", str(COUNT),
                              "--size", str(SIZE)],
                             env=self.rig.env(DBUS_SESSION_BUS_ADDRESS=self.rig.address),
                             capture_output=True, text=True, check=True, timeout=600)
        for _ in range(COUNT):  # the floor's Message calls went to the same app
            self.lines.wait_for(lambda l: l.startswith("message "), 30, "the floor's pushes")
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000
        words = out.stdout.split()
        return float(words[words.index("seconds") + 1]), cpu


def row(what, runs):
    """runs: (seconds, cpu ms) per round."""
    if not runs:
        return [what, COUNT, "-", "-", "-", "-"]
    times = [t for t, _ in runs]
    m = statistics.median(times)
    cpu = statistics.median(c for _, c in runs) / COUNT
    return [what, COUNT, f"{m:.3f}", f"{COUNT / m:.0f}", f"{cpu:.2f}",
            ", ".join(f"{t:.2f}" for t in times)]


def main():
    bursts, windows, floors = [], [], []
    stalled = None
    with benchlib.Rig("burst") as rig:
        s = Setup(rig)
        for n in range(ROUNDS):
            try:
                seconds, cpu, total = s.burst()
            except Stalled as e:
                stalled = str(e)
                break
            if total != COUNT * (n + 1):
                raise RuntimeError(f"the history counted {total} pushes, expected "
                                   f"{COUNT * (n + 1)}")
            bursts.append((seconds, cpu))
            floors.append(s.floor(n))
    if stalled is not None:
        print(f"BURST STALLED: {stalled}", file=sys.stderr)
    # A stalled burst leaves pushes pending at the server (they would be replayed at the next
    # start), so the windowed rounds get a rig of their own.
    with benchlib.Rig("window") as rig:
        s = Setup(rig)
        for n in range(ROUNDS):
            seconds, cpu, total = s.windowed()
            if total != COUNT * (n + 1):
                raise RuntimeError(f"the history counted {total} pushes, expected "
                                   f"{COUNT * (n + 1)}")
            windows.append((seconds, cpu))
            if len(floors) < ROUNDS:
                floors.append(s.floor(n))

    rows = [row("quelmard, replayed burst -> app -> ack" + (" (STALLED)" if stalled else ""),
                bursts),
            row(f"quelmard, at most {WINDOW} unacknowledged", windows),
            row("floor: 2 history writes + 1 D-Bus call", floors)]
    benchlib.table(f"Throughput: {COUNT} pushes of {SIZE} bytes for one app "
                   f"(median of {ROUNDS} rounds)",
                   ["what", "pushes", "seconds", "pushes/s", "CPU ms/push", "rounds (s)"], rows)
    f = statistics.median(t for t, _ in floors)
    best = statistics.median(t for t, _ in (bursts or windows))
    which = "burst" if bursts else "windowed"
    ratio = best / f
    rate_ok = benchlib.verdict(COUNT / best >= TARGET_RATE)
    ratio_ok = benchlib.verdict(ratio <= TARGET_RATIO)
    print(f"quelmard ({which}) / floor: {ratio:.2f}x")
    print(f"target: >= {TARGET_RATE:g} pushes/s -> {rate_ok}; "
          f"within {TARGET_RATIO:g}x of the floor -> {ratio_ok}"
          + ("; burst -> MISSED (stalled)" if stalled else ""))


if __name__ == "__main__":
    main()

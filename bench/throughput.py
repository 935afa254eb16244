#!/usr/bin/python3
"""Throughput to one app: a burst, a flood, a slow app and one that never answers, in one run,
every figure beside its floor or ceiling.

The pushes all go to one app: a backlog for one app (a phone back online after a night, a busy
group chat) is the hard case, since the daemon holds only so much for one app and the server
must send the rest again in a later session. The push server keeps what was not acknowledged and
sends all of it again right after each hello, as an Autopush server does for a phone that comes
back online (a real one sends it in batches and waits for their acknowledgements, which is
gentler).

Burst: the app (bench_app) registers; the daemon is stopped; COUNT pushes of SIZE bytes are
published while it is away; the daemon is started again. The time is from the first replayed
frame leaving the server to the last acknowledgement arriving there. Every push must reach the
app, be counted in the history, and be acknowledged. A burst that makes no progress for STALL
seconds is reported as STALLED, and its verdict as MISSED.

Floor (push_floor): only the work no distributor can skip, per push: the history file rewritten
twice with fsync (received, delivered) and one Connector2.Message call to the same app. Run
after each burst round, on the same machine at the same time.

Flood: FLOOD pushes the same way to an app that answers at full speed, once: the time, and the
daemon's resident memory sampled throughout (its size when the session came up, and its peak,
which must not grow with the backlog: the burst's peak is the reference).

Slow app: SLOW_COUNT pushes the same way to an app that answers each Message after SLOW_MS: the
app takes one call at a time, so its own pace (SLOW_COUNT x SLOW_MS) is the ceiling.

Silent app: SILENT_COUNT pushes to an app that never answers, watched for SILENT_WATCH seconds:
the sessions the daemon opens meanwhile (1: no renewal).

For each: the sessions renewed to bring back what was turned away, and the lines the daemon
wrote to its journal (start-up included). The windowed row publishes to the running daemon with
at most WINDOW pushes unacknowledged (the sustained rate without a backlog).

Environment: BURST_COUNT (1000), BURST_SIZE (256), BURST_ROUNDS (3; medians are reported),
BURST_WINDOW (32), BURST_STALL (10), BURST_FLOOD (10000), BURST_SLOW_COUNT (200),
BURST_SLOW_MS (20), BURST_SILENT_COUNT (300), BURST_SILENT_WATCH (20).
"""

import http.client
import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

COUNT = int(os.environ.get("BURST_COUNT", 1000))
SIZE = int(os.environ.get("BURST_SIZE", 256))
ROUNDS = int(os.environ.get("BURST_ROUNDS", 3))
WINDOW = int(os.environ.get("BURST_WINDOW", 32))
STALL = float(os.environ.get("BURST_STALL", 10))
FLOOD = int(os.environ.get("BURST_FLOOD", 10000))
SLOW_COUNT = int(os.environ.get("BURST_SLOW_COUNT", 200))
SLOW_MS = int(os.environ.get("BURST_SLOW_MS", 20))
SILENT_COUNT = int(os.environ.get("BURST_SILENT_COUNT", 300))
SILENT_WATCH = float(os.environ.get("BURST_SILENT_WATCH", 20))
TARGET_RATE = 500.0
TARGET_RATIO = 0.75
FLOOD_LIMIT = 30.0
FLOOD_GROWTH_KIB = 2 * 1024  # "flat": the flood's peak within this of the burst's
SLOW_EFFICIENCY = 0.8  # the app's own pace over the time taken
APP = "org.quelmar.BenchApp"
RENEWAL = "has taken what was held for it"


class Stalled(Exception):
    pass


def journal(daemon):
    """(lines, renewals) in the daemon's log."""
    lines = daemon.log().splitlines()
    return len(lines), sum(RENEWAL in line for line in lines)


class Setup:
    """A rig with the bench app registered; the daemon is stopped when this returns."""

    def __init__(self, rig, extra=()):
        self.rig = rig
        daemon = rig.start_daemon()
        rig.wait_status(1)  # running, and idle: no registrations yet
        token = "burst-token"
        _app, self.lines = rig.start_app(APP, [token], extra)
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

    def wait_acks(self, count, daemon, stall=STALL):
        """Waits until the server holds `count` acks; Stalled when none arrives for `stall` s."""
        have = self.acks()
        while have < count:
            try:
                have = self.rig.acks(count, timeout=stall)
            except TimeoutError:
                now = self.acks()
                if now > have:
                    have = now
                    continue
                raise Stalled(f"no acknowledgement for {stall:g} s after {have} of {count}; "
                              "the daemon's log ends with:\n"
                              + "\n".join(daemon.log().splitlines()[-5:])) from None

    def collect(self, versions):
        got = set()
        while len(got) < len(versions):
            got.add(self.lines.wait_for(lambda l: l.startswith("message "), 30,
                                        "the pushes").split()[2])
        if set(versions) - got:
            raise RuntimeError(f"{len(set(versions) - got)} pushes never reached the app")

    def seconds(self, versions):
        stamps = self.rig.stamps()
        first = min(stamps["sent"][v] for v in versions)
        last = max(stamps["acked"][v] for v in versions)
        return (last - first) / 1e9

    def backlog(self, count, stall=STALL, watch=None):
        """Publishes `count` pushes while the daemon is away, then starts it; returns a dict of
        the figures once every push is acknowledged (with `watch`: after that many seconds,
        without waiting for acknowledgements)."""
        before = self.acks()
        expected = self.total() + count
        versions = [self.publish() for _ in range(count)]
        sessions = self.rig.server_total()
        daemon = self.rig.start_daemon()
        peak = [0, 0]  # the size when the session came up, the largest
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    rss = benchlib.rss_kib(daemon.pid)
                except (FileNotFoundError, ProcessLookupError, ValueError):
                    return
                if peak[0] == 0 and self.rig.server_connections() > 0:
                    peak[0] = rss
                peak[1] = max(peak[1], rss)
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            if watch is not None:
                time.sleep(watch)
                figures = {"sessions": self.rig.server_total() - sessions}
            else:
                self.wait_acks(before + count, daemon, stall)
                figures = {"cpu": benchlib.cpu_ms(daemon.pid)}  # start-up included
                self.collect(versions)
                figures["seconds"] = self.seconds(versions)
                total = self.total(daemon)
                if total != expected:
                    raise RuntimeError(f"the history counted {total} pushes, expected {expected}")
        finally:
            stop.set()
            sampler.join()
            daemon.stop()
        figures["lines"], figures["renewals"] = journal(daemon)
        figures["rss_start"], figures["rss_peak"] = peak
        return figures

    def total(self, daemon=None):
        if daemon is None:
            return self._total
        self._total = int(self.rig.manager().ListRegistrations()[0]["messagesTotal"])
        return self._total

    _total = 0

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
            self.collect(versions)
            seconds = self.seconds(versions)
            self.total(daemon)
        finally:
            daemon.stop()
        return seconds, cpu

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


def row(what, count, runs, extra=""):
    """runs: (seconds, cpu ms) per round."""
    if not runs:
        return [what, count, "-", "-", "-", extra]
    times = [t for t, _ in runs]
    m = statistics.median(times)
    cpus = [c for _, c in runs if c is not None]
    cpu = f"{statistics.median(cpus) / count:.2f}" if cpus else "-"
    rounds = ", ".join(f"{t:.2f}" for t in times)
    return [what, count, f"{m:.3f}", f"{count / m:.0f}", cpu,
            rounds + (f"; {extra}" if extra else "")]


def main():
    bursts, floors, windows = [], [], []
    burst_figures = []
    stalled = {}
    flood = slow = silent = None
    with benchlib.Rig("burst") as rig:
        s = Setup(rig)
        for n in range(ROUNDS):
            try:
                f = s.backlog(COUNT)
            except Stalled as e:
                stalled["burst"] = str(e)
                break
            bursts.append((f["seconds"], f["cpu"]))
            burst_figures.append(f)
            floors.append(s.floor(n))
    with benchlib.Rig("flood") as rig:
        s = Setup(rig)
        try:
            flood = s.backlog(FLOOD, stall=30)
        except Stalled as e:
            stalled["flood"] = str(e)
    with benchlib.Rig("slow") as rig:
        s = Setup(rig, ["--delay", str(SLOW_MS)])
        try:
            slow = s.backlog(SLOW_COUNT, stall=30)
        except Stalled as e:
            stalled["slow"] = str(e)
    with benchlib.Rig("silent") as rig:
        s = Setup(rig, ["--silent"])
        silent = s.backlog(SILENT_COUNT, watch=SILENT_WATCH)
    with benchlib.Rig("window") as rig:
        s = Setup(rig)
        for n in range(ROUNDS):
            try:
                windows.append(s.windowed())
            except Stalled as e:
                stalled["windowed"] = str(e)
                break
            if len(floors) < ROUNDS:
                floors.append(s.floor(n))

    for what, why in stalled.items():
        print(f"{what.upper()} STALLED: {why}", file=sys.stderr)

    def median_of(key, figures):
        return statistics.median(f[key] for f in figures) if figures else None

    renewals = median_of("renewals", burst_figures)
    lines = median_of("lines", burst_figures)
    burst_peak = max(f["rss_peak"] for f in burst_figures) if burst_figures else None
    rows = [
        row("replayed burst -> app -> ack" + (" (STALLED)" if "burst" in stalled else ""),
            COUNT, bursts,
            f"{renewals} renewals, {lines} journal lines, RSS peak {burst_peak} KiB"
            if burst_figures else ""),
        row("floor: 2 history writes + 1 D-Bus call", COUNT, floors),
        row(f"at most {WINDOW} unacknowledged" + (" (STALLED)" if "windowed" in stalled else ""),
            COUNT, windows),
    ]
    if flood is not None:
        rows.append(row("replayed flood", FLOOD, [(flood["seconds"], flood["cpu"])],
                        f"{flood['renewals']} renewals, {flood['lines']} journal lines, RSS "
                        f"{flood['rss_start']} -> peak {flood['rss_peak']} KiB"))
    else:
        rows.append(row("replayed flood (STALLED)", FLOOD, []))
    if slow is not None:
        rows.append(row(f"app answering in {SLOW_MS} ms", SLOW_COUNT,
                        [(slow["seconds"], slow["cpu"])],
                        f"its own pace: {SLOW_COUNT * SLOW_MS / 1000:.2f} s; "
                        f"{slow['renewals']} renewals, {slow['lines']} journal lines"))
    else:
        rows.append(row(f"app answering in {SLOW_MS} ms (STALLED)", SLOW_COUNT, []))
    rows.append([f"app that never answers, {SILENT_WATCH:g} s", SILENT_COUNT, "-", "-", "-",
                 f"{silent['sessions']} session(s), {silent['renewals']} renewals, "
                 f"{silent['lines']} journal lines"])
    benchlib.table(f"Throughput to one app, pushes of {SIZE} bytes (median of {ROUNDS} rounds "
                   "where there are rounds)",
                   ["what", "pushes", "seconds", "pushes/s", "CPU ms/push", "rounds (s); notes"],
                   rows)

    verdicts = []
    if bursts and floors:
        b = statistics.median(t for t, _ in bursts)
        f = statistics.median(t for t, _ in floors)
        print(f"burst / floor: {b / f:.2f}x ({b:.3f} s against {f:.3f} s)")
        verdicts.append(f">= {TARGET_RATE:g} pushes/s -> {benchlib.verdict(COUNT / b >= TARGET_RATE)}")
        verdicts.append(f"<= {TARGET_RATIO:g}x the floor -> {benchlib.verdict(b / f <= TARGET_RATIO)}")
    else:
        verdicts.append("burst -> MISSED (stalled)")
    if flood is not None:
        verdicts.append(f"flood within {FLOOD_LIMIT:g} s -> "
                        f"{benchlib.verdict(flood['seconds'] <= FLOOD_LIMIT)}")
        if burst_peak is not None:
            # Flat: ten times the backlog, the same peak (what one app may hold, the socket's
            # read-ahead, the writes in flight), give or take the allocator.
            growth = flood["rss_peak"] - burst_peak
            verdicts.append(f"flood memory flat (peak {growth:+d} KiB against the burst's) -> "
                            f"{benchlib.verdict(growth <= FLOOD_GROWTH_KIB)}")
    else:
        verdicts.append("flood -> MISSED (stalled)")
    if slow is not None:
        efficiency = SLOW_COUNT * SLOW_MS / 1000 / slow["seconds"]
        verdicts.append(f"slow app at its own pace ({efficiency:.2f}) -> "
                        f"{benchlib.verdict(efficiency >= SLOW_EFFICIENCY)}")
    else:
        verdicts.append("slow app -> MISSED (stalled)")
    verdicts.append(f"silent app: no renewal -> "
                    f"{benchlib.verdict(silent['renewals'] == 0 and silent['sessions'] == 1)}")
    print("targets: " + "; ".join(verdicts))


if __name__ == "__main__":
    main()

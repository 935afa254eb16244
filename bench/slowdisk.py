#!/usr/bin/python3
"""Slow storage: the daemon under a preloaded shim (bench/slowfsync.c) that delays every fsync
and fdatasync by DELAY ms, as a phone's eMMC or SD card does. For each delay:

- steady: WARMUP pushes to one app, enough to fill its message log (50 records), then COUNT
  pushes at RATE per second; latency from the server writing the frame to the app's Message
  handler (p50/p99), and to the acknowledgement at the server; the fsyncs, atomic writes
  (renames) and bytes written to files per push over the COUNT pushes; and the answer time of a
  Manager1 call (Status) made between the pushes, while the daemon's writes run. Once with
  payload recording off (pushes of SIZE bytes) and once with it on (RECORD_SIZE bytes, so that
  the log holds 50 payloads), as SLOWDISK_RECORD says;
- burst (recording off): BURST pushes published while the daemon is away, spread over APPS apps
  (an app holds at most 64 pushes), replayed by the server right after the hello; the rate is
  BURST over the time from the first replayed frame to the last acknowledgement at the server.
  Manager1 calls are timed during the burst too.

Environment: SLOWDISK_DELAYS (0,5,10,30,200), SLOWDISK_COUNT (200), SLOWDISK_RATE (20),
SLOWDISK_SIZE (256), SLOWDISK_RECORD (0,1: the steady runs with payload recording off, on),
SLOWDISK_RECORD_SIZE (3000), SLOWDISK_BURST (1000), SLOWDISK_APPS (20).
"""

import http.client
import os
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

DELAYS = [int(d) for d in os.environ.get("SLOWDISK_DELAYS", "0,5,10,30,200").split(",")]
COUNT = int(os.environ.get("SLOWDISK_COUNT", 200))
RATE = float(os.environ.get("SLOWDISK_RATE", 20))
SIZE = int(os.environ.get("SLOWDISK_SIZE", 256))
RECORD = [bool(int(r)) for r in os.environ.get("SLOWDISK_RECORD", "0,1").split(",")]
RECORD_SIZE = int(os.environ.get("SLOWDISK_RECORD_SIZE", 3000))
BURST = int(os.environ.get("SLOWDISK_BURST", 1000))
APPS = int(os.environ.get("SLOWDISK_APPS", 20))
# More than the 50 records a log keeps: the steady pushes meet a full log, the costliest to
# rewrite.
WARMUP = 60


def build_shim(directory):
    so = directory / "slowfsync.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(so),
                    str(benchlib.REPO / "bench" / "slowfsync.c"), "-ldl"], check=True)
    return so


def counts(path):
    try:
        text = path.read_text()
    except FileNotFoundError:
        return {"fsync": 0, "rename": 0, "bytes": 0}
    out = {"bytes": 0}
    for line in text.splitlines():
        key, value = line.split()
        out[key] = int(value)
    return out


class Endpoint:
    def __init__(self, endpoint):
        url = urllib.parse.urlsplit(endpoint)
        self.path = url.path
        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)

    def publish(self, body):
        try:
            self.conn.request("POST", self.path, body=body)
            response = self.conn.getresponse()
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            self.conn.close()
            self.conn.request("POST", self.path, body=body)
            response = self.conn.getresponse()
        answer = response.read()
        if response.status != 201:
            raise RuntimeError(f"publish failed: {response.status} {answer!r}")


def settled_counts(path, quiet=1.5, timeout=30):
    """The counts once they have not changed for `quiet` seconds: a write that trails the last
    acknowledgement (a record that waits to be joined by others) is still counted."""
    last, since = counts(path), time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = counts(path)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def manager_call_ms(manager):
    start = time.monotonic()
    manager.Status()
    return (time.monotonic() - start) * 1000


def run(delay, record):
    """The steady run at this delay, with payload recording on or off; the burst follows when
    recording is off."""
    apps = 1 if record else APPS
    size = RECORD_SIZE if record else SIZE
    with benchlib.Rig(f"slowdisk-{delay}{'-record' if record else ''}") as rig:
        report = rig.tmp / "fsync-counts"
        env = {"LD_PRELOAD": str(build_shim(rig.tmp)), "SLOWFSYNC_MS": str(delay),
               "SLOWFSYNC_REPORT": str(report)}
        daemon = rig.start_daemon(**env)
        rig.wait_status(1)
        endpoints, lines = [], []
        for i in range(apps):
            token = f"slow-{i}"
            _app, out = rig.start_app(f"org.quelmar.BenchApp{i}", [token])
            out.wait_for(lambda l: l.startswith(f"registered {token} "), 60, "the registration")
            endpoint = out.wait_for(lambda l: l.startswith(f"endpoint {token} "), 60,
                                    "the endpoint").split()[2]
            endpoints.append(Endpoint(endpoint))
            lines.append(out)
        manager = rig.manager()
        manager.SetRecordPayloads(record)
        body = os.urandom(size)

        # ---- steady ----
        received = {}

        def collect(until, timeout=120):
            deadline = time.monotonic() + timeout
            while len(received) < until:
                line = lines[0].wait_for(lambda l: l.startswith("message "),
                                         max(0.1, deadline - time.monotonic()), "the pushes")
                _, _tok, version, at, _size = line.split()
                received[version] = int(at)

        for _ in range(WARMUP):
            endpoints[0].publish(body)
        collect(WARMUP)
        warm = set(received)
        rig.acks(WARMUP, timeout=60)
        before = settled_counts(report)
        calls = []
        interval = 1.0 / RATE
        start = time.monotonic() + 0.1
        for i in range(COUNT):
            wait = start + i * interval - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            endpoints[0].publish(body)
            # Half-way to the next push: the writes of this one are under way.
            pause = start + (i + 0.5) * interval - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            calls.append(manager_call_ms(manager))
        collect(WARMUP + COUNT)
        rig.acks(WARMUP + COUNT, timeout=120)
        after = settled_counts(report)
        stamps = rig.stamps()
        to_app, to_ack = benchlib.latencies(received, warm, stamps)
        fsyncs = (after["fsync"] - before["fsync"]) / COUNT
        renames = (after["rename"] - before["rename"]) / COUNT
        written = (after["bytes"] - before["bytes"]) / COUNT
        steady = {"to_app": to_app, "to_ack": to_ack, "fsyncs": fsyncs, "renames": renames,
                  "bytes": written, "calls": calls}
        if record:
            daemon.stop()
            return steady

        # ---- burst ----
        daemon.stop()
        acked_before = rig.acks()
        for i in range(BURST):
            endpoints[i % APPS].publish(body)
        daemon = rig.start_daemon(**env)
        burst_calls = []
        done = threading.Event()

        def wait_acks():
            try:
                rig.acks(acked_before + BURST, timeout=300)
            finally:
                done.set()

        waiter = threading.Thread(target=wait_acks, daemon=True)
        waiter.start()
        rig.wait_online(60)
        manager = rig.manager()  # the new daemon's
        while not done.is_set():
            burst_calls.append(manager_call_ms(manager))
            time.sleep(0.02)
        waiter.join()
        stamps = rig.stamps()
        burst_versions = [v for v in stamps["acked"] if v not in received]
        daemon.stop()
        return dict(steady, burst_calls=burst_calls, burst_versions=burst_versions,
                    stamps=stamps)


def main():
    rows, burst_rows = [], []
    p = benchlib.percentile
    for delay in DELAYS:
        label = f"{delay} ms" if delay else "as this disk"
        for record in RECORD:
            r = run(delay, record)
            rows.append([label, f"on, {RECORD_SIZE} B" if record else f"off, {SIZE} B",
                         f"{p(r['to_app'], 50):.2f} / {p(r['to_app'], 99):.2f}",
                         f"{p(r['to_ack'], 50):.1f} / {p(r['to_ack'], 99):.1f}",
                         f"{r['fsyncs']:.2f} / {r['renames']:.2f}", f"{r['bytes']:,.0f}",
                         f"{p(r['calls'], 50):.2f} / {max(r['calls']):.2f}"])
            if record:
                continue
            stamps = r["stamps"]
            versions = r["burst_versions"]
            first = min(stamps["sent"][v] for v in versions)
            last = max(stamps["acked"][v] for v in versions)
            rate = len(versions) / ((last - first) / 1e9)
            calls = r["burst_calls"] or [float("nan")]
            burst_rows.append([label, len(versions), f"{rate:.0f}/s",
                               f"{p(calls, 50):.2f} / {max(calls):.2f}"])
    benchlib.table(f"Slow storage, steady: {COUNT} pushes at {RATE:g}/s to one app, its log filled "
                   f"by {WARMUP} before",
                   ["fsync takes", "recording, payload", "to app p50 / p99 ms",
                    "to ack p50 / p99 ms", "fsyncs / writes per push", "file bytes per push",
                    "Manager1 call p50 / max ms"], rows)
    if burst_rows:
        benchlib.table(f"Slow storage, burst: {BURST} pushes of {SIZE} bytes over {APPS} apps, "
                       "replayed at the hello",
                       ["fsync takes", "pushes", "until all acked", "Manager1 call p50 / max ms"],
                       burst_rows)
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Slow storage: the daemon under a preloaded shim (bench/slowfsync.c) that delays every fsync
and fdatasync by DELAY ms, as a phone's eMMC or SD card does. For each delay:

- steady: COUNT pushes of SIZE bytes to one app at RATE per second; latency from the server
  writing the frame to the app's Message handler (p50/p99), and to the acknowledgement at the
  server; the fsyncs and atomic writes (renames) per push; and the answer time of a Manager1
  call (Status) made between the pushes, while the daemon's writes run;
- burst: BURST pushes published while the daemon is away, spread over APPS apps (an app holds at
  most 64 pushes), replayed by the server right after the hello; the rate is BURST over the time
  from the first replayed frame to the last acknowledgement at the server. Manager1 calls are
  timed during the burst too.

Environment: SLOWDISK_DELAYS (0,5,10,30,200), SLOWDISK_COUNT (200), SLOWDISK_RATE (20),
SLOWDISK_SIZE (256), SLOWDISK_BURST (1000), SLOWDISK_APPS (20).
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
BURST = int(os.environ.get("SLOWDISK_BURST", 1000))
APPS = int(os.environ.get("SLOWDISK_APPS", 20))
WARMUP = 10


def build_shim(directory):
    so = directory / "slowfsync.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(so),
                    str(benchlib.REPO / "bench" / "slowfsync.c"), "-ldl"], check=True)
    return so


def counts(path):
    try:
        text = path.read_text()
    except FileNotFoundError:
        return {"fsync": 0, "rename": 0}
    out = {}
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


def manager_call_ms(manager):
    start = time.monotonic()
    manager.Status()
    return (time.monotonic() - start) * 1000


def run(delay):
    with benchlib.Rig(f"slowdisk-{delay}") as rig:
        report = rig.tmp / "fsync-counts"
        env = {"LD_PRELOAD": str(build_shim(rig.tmp)), "SLOWFSYNC_MS": str(delay),
               "SLOWFSYNC_REPORT": str(report)}
        daemon = rig.start_daemon(**env)
        rig.wait_status(1)
        endpoints, lines = [], []
        for i in range(APPS):
            token = f"slow-{i}"
            _app, out = rig.start_app(f"org.quelmar.BenchApp{i}", [token])
            out.wait_for(lambda l: l.startswith(f"registered {token} "), 60, "the registration")
            endpoint = out.wait_for(lambda l: l.startswith(f"endpoint {token} "), 60,
                                    "the endpoint").split()[2]
            endpoints.append(Endpoint(endpoint))
            lines.append(out)
        manager = rig.manager()
        body = os.urandom(SIZE)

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
        before = counts(report)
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
        after = counts(report)
        stamps = rig.stamps()
        to_app, to_ack = benchlib.latencies(received, warm, stamps)
        fsyncs = (after["fsync"] - before["fsync"]) / COUNT
        renames = (after["rename"] - before["rename"]) / COUNT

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
        return {
            "to_app": to_app, "to_ack": to_ack, "fsyncs": fsyncs, "renames": renames,
            "calls": calls, "burst_calls": burst_calls, "burst_versions": burst_versions,
            "stamps": stamps,
        }


def main():
    rows, burst_rows = [], []
    for delay in DELAYS:
        r = run(delay)
        p = benchlib.percentile
        rows.append([f"{delay} ms" if delay else "as this disk",
                     f"{p(r['to_app'], 50):.2f} / {p(r['to_app'], 99):.2f}",
                     f"{p(r['to_ack'], 50):.1f} / {p(r['to_ack'], 99):.1f}",
                     f"{r['fsyncs']:.2f} / {r['renames']:.2f}",
                     f"{p(r['calls'], 50):.2f} / {max(r['calls']):.2f}"])
        stamps = r["stamps"]
        versions = r["burst_versions"]
        first = min(stamps["sent"][v] for v in versions)
        last = max(stamps["acked"][v] for v in versions)
        rate = len(versions) / ((last - first) / 1e9)
        calls = r["burst_calls"] or [float("nan")]
        burst_rows.append([f"{delay} ms" if delay else "as this disk", len(versions),
                           f"{rate:.0f}/s", f"{p(calls, 50):.2f} / {max(calls):.2f}"])
    benchlib.table(f"Slow storage, steady: {COUNT} pushes of {SIZE} bytes at {RATE:g}/s to one app",
                   ["fsync takes", "to app p50 / p99 ms", "to ack p50 / p99 ms",
                    "fsyncs / writes per push", "Manager1 call p50 / max ms"], rows)
    benchlib.table(f"Slow storage, burst: {BURST} pushes over {APPS} apps, replayed at the hello",
                   ["fsync takes", "pushes", "until all acked", "Manager1 call p50 / max ms"],
                   burst_rows)
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()

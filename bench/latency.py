#!/usr/bin/python3
"""Push latency: from the push server writing the notification frame to the application's
Connector2.Message handler, at a steady rate.

One app (bench_app) registers; after a short warm-up, COUNT pushes of SIZE bytes are published
at RATE per second over HTTP. The server stamps each frame just before writing it, the app stamps
each Message call as it reaches the handler (both CLOCK_MONOTONIC). The acknowledgement's return
to the server is shown as well.

Environment: LATENCY_COUNT (200), LATENCY_RATE (20), LATENCY_SIZE (256).
"""

import http.client
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

COUNT = int(os.environ.get("LATENCY_COUNT", 200))
RATE = float(os.environ.get("LATENCY_RATE", 20))
SIZE = int(os.environ.get("LATENCY_SIZE", 256))
WARMUP = 10
TARGET_P50_MS = 2.0
TARGET_P99_MS = 10.0


def main():
    with benchlib.Rig("latency") as rig:
        rig.start_daemon()
        rig.wait_status(1)  # running, and idle: no registrations yet
        token = "latency-token"
        _app, lines = rig.start_app("org.quelmar.BenchApp", [token])
        lines.wait_for(lambda l: l.startswith(f"registered {token} "), 30, "the registration")
        endpoint = lines.wait_for(lambda l: l.startswith(f"endpoint {token} "), 30,
                                  "the endpoint").split()[2]
        url = urllib.parse.urlsplit(endpoint)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
        body = os.urandom(SIZE)

        def publish():
            conn.request("POST", url.path, body=body)
            response = conn.getresponse()
            answer = response.read()
            if response.status != 201:
                raise RuntimeError(f"publish failed: {response.status} {answer!r}")
            return response

        received = {}

        def collect(until_count, timeout):
            deadline = time.monotonic() + timeout
            while len(received) < until_count:
                line = lines.wait_for(lambda l: l.startswith("message "),
                                      max(0.1, deadline - time.monotonic()), "the pushes")
                _, _tok, version, at, _size = line.split()
                received[version] = int(at)

        for _ in range(WARMUP):
            publish()
        collect(WARMUP, 30)
        warm = set(received)

        interval = 1.0 / RATE
        start = time.monotonic() + 0.1
        for i in range(COUNT):
            delay = start + i * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            publish()
        collect(WARMUP + COUNT, 60)
        rig.acks(WARMUP + COUNT, timeout=60)
        stamps = rig.stamps()

        to_app, to_ack = benchlib.latencies(received, warm, stamps)

        def row(what, values):
            return [what, len(values), f"{benchlib.percentile(values, 50):.2f}",
                    f"{benchlib.percentile(values, 90):.2f}",
                    f"{benchlib.percentile(values, 99):.2f}", f"{max(values):.2f}"]

        benchlib.table(
            f"Push latency: {COUNT} pushes of {SIZE} bytes at {RATE:g}/s (ms)",
            ["path", "pushes", "p50", "p90", "p99", "max"],
            [row("server frame -> app Message", to_app),
             row("server frame -> ack at server", to_ack)])
        p50 = benchlib.percentile(to_app, 50)
        p99 = benchlib.percentile(to_app, 99)
        print(f"target: p50 <= {TARGET_P50_MS:g} ms -> {benchlib.verdict(p50 <= TARGET_P50_MS)}; "
              f"p99 <= {TARGET_P99_MS:g} ms -> {benchlib.verdict(p99 <= TARGET_P99_MS)}")


if __name__ == "__main__":
    main()

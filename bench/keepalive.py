#!/usr/bin/python3
"""The learning keep-alive on networks that forget idle connections: for each idle limit T, the
real daemon talks to the push server through a proxy (tests/integration/flaky_proxy.py) that
forgets, without a word, a connection silent for longer than T, as a NAT does. Keep-alive times
run QUELMAR_KEEPALIVE_SCALE times faster (T takes 3 s of real time); every figure below is in
the network's time unless marked real.

From a fresh start until the interval settles, and for SETTLED_INTERVALS intervals after, one app
is sent pushes at random moments (one every 1.5 to 4 T, so that the link is mostly idle). Printed per T: where the interval settled,
the connections that died silently while it learned and how long that took, the idle wake-ups
per hour once settled (the frames the daemon sends and its new connections, from the mean gap
between them), and the worst delay of a push while learning (network time) and once settled
(real time: a live connection passes a push on at once).

Beside it, the fixed 300 s ping that the daemon used before, as a model (it is exact for a fixed
period): a ping every 300 s with a 30 s answer limit, and after a connection found dead the
back-off of 15-39 s before the next one. Below T = 330 s every connection dies silently between
two pings; a push sent just after the network forgot it waits for the ping, its limit and the
back-off.

Environment: KEEPALIVE_LIMITS (60,240,1200,none), SETTLED_INTERVALS (12).
"""

import os
import random
import re
import sys
import threading
import time
import urllib.parse
import http.client
import json
import subprocess

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
import benchlib  # noqa: E402
from flaky_proxy import FlakyProxy  # noqa: E402

LIMITS = [None if x == "none" else int(x)
          for x in os.environ.get("KEEPALIVE_LIMITS", "60,240,1200,none").split(",")]
SETTLED_INTERVALS = int(os.environ.get("SETTLED_INTERVALS", 12))
REAL_T = 3.0
CEILING = 1740
SETTLED = re.compile(r"keep-alive on (\S+): pinging after (\d+)s of silence \(settled\)")


def fixed_ping(limit, period=300, answer=30, backoff=(15, 39)):
    """Wake-ups per hour and the worst delay of a push (s) with a fixed ping."""
    if limit is None or limit > period:
        return 3600 / period, 0.0
    cycle = period + answer + sum(backoff) / 2
    # Each cycle: a ping that finds the connection dead, then a new connection.
    return 2 * 3600 / cycle, period + answer + backoff[1] - limit


class Publisher(threading.Thread):
    """Publishes a push every U(1.5, 4) T (real seconds from `spacing`), noting when: the link
    is idle most of the time, as a phone's is, and each push comes at a random moment."""

    def __init__(self, endpoint, spacing):
        super().__init__(daemon=True)
        url = urllib.parse.urlsplit(endpoint)
        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
        self.path = url.path
        self.spacing = spacing
        self.sent = {}  # version -> monotonic ns
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(random.uniform(1.5, 4) * self.spacing()):
            at = time.monotonic_ns()
            self.conn.request("POST", self.path, body=b"keepalive bench")
            response = self.conn.getresponse()
            answer = response.read().decode()
            if response.status != 201:
                raise RuntimeError(f"publish failed: {response.status} {answer}")
            version = re.search(r'"version":\s*"([^"]+)"', answer).group(1)
            self.sent[version] = at


def measure(limit):
    scale = (limit or CEILING) / REAL_T
    with benchlib.Rig("keepalive") as rig:
        proxy = FlakyProxy(rig.port, cuts=0,
                           idle_limit=None if limit is None else limit / scale)
        try:
            daemon = rig.start_daemon(QUELMAR_AUTOPUSH_URL=proxy.url,
                                      QUELMAR_KEEPALIVE_SCALE=str(scale))
            rig.wait_status(1)
            token = "keepalive-token"
            # tools/sample_app.py: a Connector2 app whose every call is one line on its stdout,
            # stamped here as it is read.
            app = rig._spawn([benchlib.PYTHON, str(benchlib.REPO / "tools" / "sample_app.py"),
                              "--name", "org.quelmar.KeepAliveBench", "--stay"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=rig.env(DBUS_SESSION_BUS_ADDRESS=rig.address))
            lines = benchlib.Lines(app.stdout)
            lines.wait_for(lambda l: '"ready"' in l, 30, "the app")
            app.stdin.write(f"register {token}\n".encode())
            app.stdin.flush()
            endpoint = json.loads(lines.wait_for(lambda l: '"NewEndpoint"' in l, 30,
                                                 "the endpoint"))["endpoint"]
            received = {}

            def collect():
                while True:
                    try:
                        line = lines.wait_for(lambda l: '"Message"' in l, 3600, "pushes")
                    except RuntimeError:
                        return  # the app ended with the rig
                    received.setdefault(json.loads(line)["id"], time.monotonic_ns())

            threading.Thread(target=collect, daemon=True).start()
            interval = [60.0]
            publisher = Publisher(endpoint, lambda: REAL_T)
            start = time.monotonic()
            publisher.start()
            settled_at = None
            while settled_at is None:
                m = SETTLED.search(daemon.log())
                if m:
                    settled_at = time.monotonic()
                    interval[0] = int(m.group(2))
                elif time.monotonic() - start > 300:
                    raise RuntimeError("the keep-alive did not settle:\n" + daemon.log())
                else:
                    time.sleep(0.05)
            learned_in = (settled_at - start) * scale / 3600
            died_learning = proxy.forgotten
            publisher.stop.set()
            publisher.join()
            # Idle (no pushes): the wake-ups of the keep-alive alone.
            time.sleep(1.0)
            quiet_from = time.monotonic()
            time.sleep(SETTLED_INTERVALS * interval[0] / scale)
            sent = [t for t in proxy.sent_at if t >= quiet_from]
            gap = (sent[-1] - sent[0]) / (len(sent) - 1) if len(sent) > 1 else float("inf")
            wakeups = 3600 / (gap * scale)
            # Then pushes at random moments again.
            settled_ns = time.monotonic_ns()
            late = Publisher(endpoint, lambda: REAL_T)
            late.start()
            time.sleep(SETTLED_INTERVALS * interval[0] / scale)
            late.stop.set()
            late.join()
            time.sleep(2 * interval[0] / scale)  # the last pushes arrive
            died_settled = proxy.forgotten - died_learning
            sent_at = dict(publisher.sent, **late.sent)
            missing = [v for v in sent_at if v not in received]
            learning = [received[v] - at for v, at in publisher.sent.items() if v in received]
            settled = [received[v] - at for v, at in late.sent.items() if v in received]
            daemon.stop()
            return dict(interval=interval[0], died_learning=died_learning,
                        died_settled=died_settled, learned_in=learned_in, wakeups=wakeups,
                        worst_learning=max(learning, default=0) / 1e9 * scale,
                        worst_settled=max(settled, default=0) / 1e6, missing=len(missing),
                        pushes=len(sent_at))
        finally:
            proxy.stop()


def main():
    rows = []
    for limit in LIMITS:
        r = measure(limit)
        fixed_wakeups, fixed_worst = fixed_ping(limit)
        bound = 1.4 * 3600 / limit if limit else 2.2
        in_band = limit is None or 0.75 * limit <= r["interval"] <= 0.95 * limit
        ok = (in_band and r["wakeups"] <= bound and r["died_settled"] == 0
              and r["worst_settled"] <= 2000 and r["missing"] == 0)
        rows.append([f"{limit} s" if limit else "never", f"{r['interval']} s",
                     r["died_learning"], f"{r['learned_in']:.1f} h",
                     f"{r['wakeups']:.1f} (<= {bound:.1f})", r["died_settled"],
                     f"{r['worst_learning']:.0f} s", f"{r['worst_settled']:.0f} ms",
                     f"{r['pushes'] - r['missing']}/{r['pushes']}",
                     f"{fixed_wakeups:.1f}", f"{fixed_worst:.0f} s", benchlib.verdict(ok)])
    benchlib.table("Keep-alive per idle limit T: learned interval against a fixed 300 s ping",
                   ["T", "settled at", "died learning", "learned in", "wake-ups/h",
                    "died settled", "worst push learning", "worst push settled", "pushes",
                    "fixed 300 s: wake-ups/h", "fixed: worst push", ""], rows)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A victim app's push latency while another app attacks, beside the figure with no attack.

For each case a fresh daemon serves two apps: the victim (bench_app, Connector2, answers at once)
and the attacker (tests/integration/stalled_app.py: owns its name, registers once, then never
reads its connection, so every call to it runs into the 8 s limit). The attacks:

- "silent, 200 Registers": the attacker repeats Register for its stored token 200 times;
- "300 pushes never taken": 300 pushes to the attacker's endpoint, as fast as the server takes
  them, while the victim's pushes flow;
- "start hangs": the attacker is gone and its name's activation never completes (a .service file
  whose Exec sleeps); a burst of 100 pushes to it.

The victim then gets COUNT pushes at RATE per second; latency runs from the server writing the
frame to the victim's Message handler (as in latency.py). A push the victim has not received
within 60 s of the last one sent counts as missing (the "pushes" column shows those received).

Environment: ISOLATION_COUNT (100), ISOLATION_RATE (20).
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

COUNT = int(os.environ.get("ISOLATION_COUNT", 100))
RATE = float(os.environ.get("ISOLATION_RATE", 20))
# How long the victim's pushes are waited for; those that take longer count as missing.
WAIT_LIMIT = 60
ATTACKER = "org.quelmar.BenchAttacker"
STALLED_APP = benchlib.REPO / "tests" / "integration" / "stalled_app.py"


class Poster:
    def __init__(self, endpoint):
        url = urllib.parse.urlsplit(endpoint)
        self.path = url.path
        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)

    def post(self, body):
        self.conn.request("POST", self.path, body=body)
        response = self.conn.getresponse()
        response.read()
        if response.status != 201:
            raise RuntimeError(f"publish failed: {response.status}")


def endpoint_of(rig, token):
    for r in rig.manager().ListRegistrations():
        if str(r["token"]) == token:
            return str(r["endpoint"])
    raise RuntimeError(f"no registration for {token}")


def start_attacker(rig):
    p = subprocess.Popen([benchlib.PYTHON, str(STALLED_APP), "--name", ATTACKER],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                         env=rig.env(DBUS_SESSION_BUS_ADDRESS=rig.address))
    rig.processes.append(p)

    def command(line):
        p.stdin.write(line + "\n")
        p.stdin.flush()
        return p.stdout.readline()

    assert "ready" in p.stdout.readline()
    assert "REGISTRATION_SUCCEEDED" in command("register attacker-token")
    return p, command


def run_case(attack):
    with benchlib.Rig("isolation") as rig:
        rig.start_daemon()
        rig.wait_status(1)
        attacker, command = start_attacker(rig)
        _app, lines = rig.start_app("org.quelmar.BenchVictim", ["victim-token"])
        lines.wait_for(lambda l: l.startswith("endpoint victim-token "), 30, "the endpoint")
        victim = Poster(endpoint_of(rig, "victim-token"))
        flood = None
        if attack == "register":
            assert "200" in command("flood attacker-token 200")
        elif attack == "pushes":
            target = endpoint_of(rig, "attacker-token")

            def push_flood():
                poster = Poster(target)
                for _ in range(300):
                    poster.post(b"flood")
            flood = threading.Thread(target=push_flood)
            flood.start()
        elif attack == "hung-start":
            target = endpoint_of(rig, "attacker-token")
            attacker.stdin.write("quit\n")
            attacker.stdin.close()
            attacker.wait(timeout=10)
            services = rig.tmp / "bus-home" / "dbus-1" / "services"
            services.mkdir(parents=True, exist_ok=True)
            (services / f"{ATTACKER}.service").write_text(
                f"[D-BUS Service]\nName={ATTACKER}\nExec=/bin/sleep 120\n")
            poster = Poster(target)
            for _ in range(100):
                poster.post(b"for a hung start")

        received = {}
        interval = 1.0 / RATE
        start = time.monotonic() + 0.1
        for i in range(COUNT):
            delay = start + i * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            victim.post(b"victim")
        deadline = time.monotonic() + WAIT_LIMIT
        while len(received) < COUNT and time.monotonic() < deadline:
            try:
                line = lines.wait_for(lambda l: l.startswith("message victim-token "),
                                      max(0.1, deadline - time.monotonic()),
                                      "the victim's pushes")
            except TimeoutError:
                break  # counted as missing
            _, _tok, version, at, _size = line.split()
            received[version] = int(at)
        if flood is not None:
            flood.join(timeout=120)
        sent = rig.stamps()["sent"]
        return [(at - sent[v]) / 1e6 for v, at in received.items() if v in sent]


def main():
    cases = [("no attack", None), ("silent, 200 Registers", "register"),
             ("300 pushes never taken", "pushes"), ("start hangs", "hung-start")]
    rows = []
    for what, attack in cases:
        values = run_case(attack)
        if not values:
            rows.append([what, 0, "-", "-", "-"])
            continue
        rows.append([what, len(values), f"{benchlib.percentile(values, 50):.2f}",
                     f"{benchlib.percentile(values, 99):.2f}", f"{max(values):.2f}"])
    benchlib.table(f"The victim's push latency while another app attacks: {COUNT} pushes at "
                   f"{RATE:g}/s (ms, server frame -> victim's Message)",
                   ["attack", "pushes", "p50", "p99", "max"], rows)


if __name__ == "__main__":
    main()

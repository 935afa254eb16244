#!/usr/bin/python3
"""Idle wake-ups: context switches of every thread of the daemon (voluntary + nonvoluntary, from
/proc/PID/task/*/status) over two consecutive windows of SECONDS each, starting the moment its
push session is up, with nothing happening. Nobody talks to the daemon meanwhile (the session is
awaited through the push server's control API, not the management interface). The push server
sends nothing unasked on an Autopush session (no keepalive, no pings), and the daemon's own
WebSocket ping is 29 min apart (the keep-alive it learned on this link, in the generated state),
so every switch counted is a wake-up of the daemon's own making.

The first window includes the time limits of the start-up (the hello's 30 s among them) running
out; the second one is the steady state.

Environment: IDLE_SECONDS (60).
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

SECONDS = float(os.environ.get("IDLE_SECONDS", 60))
REGISTRATIONS = 5


def main():
    with benchlib.Rig("idle") as rig:
        benchlib.generate_state(rig.data_home, REGISTRATIONS, REGISTRATIONS, rig.base)
        daemon = rig.start_daemon()
        rig.wait_server("autopush_connections", equals=1)
        rig.wait_server("hellos", count=1)
        samples = [benchlib.context_switches(daemon.pid)]
        pings = [rig.control("/_control/state")["pings"]]
        for _ in range(2):
            time.sleep(SECONDS)
            samples.append(benchlib.context_switches(daemon.pid))
            pings.append(rig.control("/_control/state")["pings"])
        state = rig.control("/_control/state")
        daemon.stop()
        if state["autopush_connections"] != 1 or state["autopush_total"] != 1:
            raise RuntimeError("the session did not stay up: " + str(state))

        rows, details = [], []
        labels = [f"0-{SECONDS:g} s after the session came up",
                  f"{SECONDS:g}-{2 * SECONDS:g} s (steady state)"]
        for i, label in enumerate(labels):
            before, after = samples[i], samples[i + 1]
            per_thread = {t: after.get(t, 0) - before.get(t, 0) for t in sorted(after)}
            total = sum(per_thread.values())
            rows.append([label, len(after), total, pings[i + 1] - pings[i],
                         "0" if i else "-", benchlib.verdict(total == 0) if i else ""])
            details.append(", ".join(f"thread {t}: {n}" for t, n in per_thread.items()))
        benchlib.table(f"Idle wake-ups: context switches, {REGISTRATIONS} registrations, "
                       "session up, nothing happening",
                       ["window", "threads", "switches", "pings sent", "target", ""], rows)
        for label, detail in zip(labels, details):
            print(f"{label}: {detail}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Start-up time: from just before the daemon is exec'd to its bus name being served, seen as the
bus's NameOwnerChanged signal, with an empty data directory and with 100 registrations and 100
full message logs. Each case runs ROUNDS times (the first one with a cold page cache for the
generated files, as far as the last write left them); the median and the worst are shown.

Environment: STARTUP_ROUNDS (7).
"""

import calendar
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

ROUNDS = int(os.environ.get("STARTUP_ROUNDS", 7))
TARGET_MS = 100.0


def log_times(text, started_wall):
    """Milliseconds from exec to the banner, from the banner to the loaded message history,
    and from there to the name being served, read from the daemon's log time stamps."""
    marks = {}
    for line in text.splitlines():
        stamp = line.split(" ", 1)[0]
        try:
            seconds = calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S"))
            at = seconds + int(stamp[20:23]) / 1000
        except (ValueError, IndexError):
            continue
        for key, needle in (("banner", "starting"), ("history", "message log(s) restored"),
                            ("serving", "serving ")):
            if needle in line and key not in marks:
                marks[key] = at
    return ((marks["banner"] - started_wall) * 1000, (marks["history"] - marks["banner"]) * 1000,
            (marks["serving"] - marks["history"]) * 1000)


def measure(registrations, logs):
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    with benchlib.Rig("startup") as rig:
        benchlib.generate_state(rig.data_home, registrations, logs, rig.base)
        bus = dbus.bus.BusConnection(rig.address)
        loop = GLib.MainLoop()
        seen = {}

        def owner_changed(name, _old, new):
            if name == benchlib.BUS_NAME:
                seen["owner" if new else "gone"] = time.monotonic_ns()
                loop.quit()

        match = bus.add_signal_receiver(owner_changed, "NameOwnerChanged",
                                        "org.freedesktop.DBus", "org.freedesktop.DBus",
                                        "/org/freedesktop/DBus", arg0=benchlib.BUS_NAME)
        env = rig.daemon_env()
        path = str(benchlib.quelmard_path())
        times, phases, walls = [], [], []
        for n in range(ROUNDS):
            seen.clear()
            timeout = GLib.timeout_add_seconds(10, loop.quit)
            log = open(rig.tmp / f"startup-{n}.log", "w")
            walls.append(time.time())
            started = time.monotonic_ns()
            process = subprocess.Popen([path], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=log, env=env)
            loop.run()
            GLib.source_remove(timeout)
            if "owner" not in seen:
                process.kill()
                raise RuntimeError("the daemon did not take its name within 10 s")
            times.append((seen["owner"] - started) / 1e6)
            process.terminate()
            process.wait(timeout=10)
            log.close()
            # The bus announces the name's release; wait for it so rounds do not overlap.
            if "gone" not in seen:
                timeout = GLib.timeout_add_seconds(5, loop.quit)
                loop.run()
                GLib.source_remove(timeout)
        for n in range(ROUNDS):
            text = (rig.tmp / f"startup-{n}.log").read_text()
            if f"{registrations} registration(s) restored" not in text:
                raise RuntimeError("the daemon did not load the generated state:\n" + text)
            phases.append(log_times(text, walls[n]))
        match.remove()
        bus.close()
        return times, phases


def main():
    rows = []
    for label, regs, logs in [("0 registrations", 0, 0),
                              ("100 registrations, 100 full logs", 100, 100)]:
        times, phases = measure(regs, logs)
        split = [statistics.median(p[i] for p in phases) for i in range(3)]
        rows.append([label, ROUNDS, f"{statistics.median(times):.1f}", f"{max(times):.1f}",
                     f"{times[0]:.1f}", f"<= {TARGET_MS:g}",
                     benchlib.verdict(statistics.median(times) <= TARGET_MS),
                     " / ".join(f"{x:.0f}" for x in split)])
    benchlib.table("Start-up: exec -> name served (ms)",
                   ["data", "runs", "median", "worst", "first", "target", "",
                    "exec->banner / ->history loaded / ->serving (log, median)"], rows)


if __name__ == "__main__":
    main()

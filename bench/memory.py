#!/usr/bin/python3
"""Idle memory: the resident set (VmRSS) of the daemon when nothing is happening, with an empty
data directory (no registrations, hence no push session: status Idle) and with 100 registrations
that each have a full 50-record message log (files generated in the daemon's own format; the
push session is up: status Online).

The reading is taken once the daemon reports the expected status on its management interface and
has been left alone for a moment. The push session is plain ws:// on loopback, so the TLS state
of a wss:// session (context, trust store) is not included.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

CASES = [("0 registrations", 0, 0, 6 * 1024), ("100 registrations, 100 full logs", 100, 100,
                                                8 * 1024)]
SETTLE = 1.0


def measure(registrations, logs):
    with benchlib.Rig("memory") as rig:
        benchlib.generate_state(rig.data_home, registrations, logs, rig.base)
        daemon = rig.start_daemon()
        if registrations:
            rig.wait_online()
            rig.wait_server("autopush_connections", equals=1)
        else:
            rig.wait_status(1)  # without registrations no session is opened at all
        time.sleep(SETTLE)
        status = benchlib.proc_status(daemon.pid)
        pss = benchlib.pss_kib(daemon.pid)
        log = daemon.log()
        daemon.stop()
        if f"{registrations} registration(s) restored" not in log:
            raise RuntimeError("the daemon did not load the generated state:\n" + log)
        return (int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0]),
                int(status["RssAnon"].split()[0]), int(status["RssFile"].split()[0]), pss)


def main():
    rows = []
    for label, registrations, logs, target_kib in CASES:
        rss, hwm, anon, file_, pss = measure(registrations, logs)
        rows.append([label, f"{rss / 1024:.2f}", f"{anon / 1024:.2f}", f"{file_ / 1024:.2f}",
                     f"{pss / 1024:.2f}", f"{hwm / 1024:.2f}", f"VmRSS <= {target_kib / 1024:g}",
                     benchlib.verdict(rss <= target_kib)])
    benchlib.table("Idle memory (MiB)",
                   ["data", "VmRSS", "RssAnon", "RssFile", "Pss", "VmHWM", "target", ""], rows)
    print("RssAnon is the daemon's own memory; RssFile is mapped code and data of the binary and "
          "its shared\nlibraries (libcrypto, libstdc++, libc, libsystemd, ...), which Pss "
          "splits among the processes\nthat share them.")


if __name__ == "__main__":
    main()

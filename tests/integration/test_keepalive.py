"""The keep-alive that learns each network's idle limit, on the real daemon.

The daemon talks to the local Autopush server through a proxy (flaky_proxy.py) that forgets a
connection silent for longer than its idle limit T, without a word to either side, as a NAT does.
Keep-alive times run QUELMAR_KEEPALIVE_SCALE times faster, so that an hour of the network's time
takes seconds; limits and intervals below are in the network's time unless they say "real".
"""

import json
import random
import re
import time

import pytest

from conftest import quelmard_path
from flaky_proxy import FlakyProxy
from scenario_helpers import DISTRIBUTOR, FakeConnMan, wait_until
from scenario_helpers import apps, manager, server  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

SETTLED = re.compile(r"keep-alive on (\S+): pinging after (\d+)s of silence \(settled\)")
WIFI = "/net/connman/service/wifi_home_managed_psk"
CELLULAR = "/net/connman/service/cellular_24405_context1"


class Network:
    """A proxied link with idle limit `limit` seconds (None: never forgets), run `scale` times
    faster."""

    def __init__(self, server, limit, scale):
        self.scale = scale
        self.proxy = FlakyProxy(server.port, cuts=0,
                                idle_limit=None if limit is None else limit / scale)

    def env(self):
        return {"QUELMAR_AUTOPUSH_URL": self.proxy.url,
                "QUELMAR_KEEPALIVE_SCALE": str(self.scale)}

    def hours(self, real_seconds):
        return real_seconds * self.scale / 3600


def settled_interval(daemon, network, start=0, timeout=60):
    """Waits for the daemon to say the keep-alive on `network` settled; the interval, in s."""
    deadline = time.monotonic() + timeout
    while True:
        for line in daemon.lines[start:]:
            m = SETTLED.search(line)
            if m and m.group(1) == network:
                return int(m.group(2))
        assert time.monotonic() < deadline, (
            f"the keep-alive on {network} did not settle:\n" + daemon.text())
        time.sleep(0.05)


def idle_rate(net, seconds):
    """Watches an idle link for `seconds` (real): how often the daemon wakes up to send
    something, per hour of the network's time (from the mean gap between the frames it sends),
    and how many connections the link forgot meanwhile. The frames of a session's start (the
    hello, the close of the one before) are let pass first."""
    wait_until(lambda: net.proxy.sent_at and time.monotonic() - net.proxy.sent_at[-1] > 0.3,
               timeout=30, what="a quiet link")
    start, forgotten = time.monotonic(), net.proxy.forgotten
    time.sleep(seconds)
    sent = [t for t in net.proxy.sent_at if t >= start]
    assert len(sent) >= 3, f"{len(sent)} frames in {seconds:.1f}s"
    mean_gap = (sent[-1] - sent[0]) / (len(sent) - 1)
    return 1 / net.hours(mean_gap), net.proxy.forgotten - forgotten


def wait_message(app, body, timeout):
    """Waits for the app to get the push `body`; how long that took (real seconds)."""
    start = time.monotonic()
    wait_until(lambda: body in app.payloads(), timeout=timeout, what=f"the push {body!r}")
    return time.monotonic() - start


# T of 60 s, 4 min and 20 min, and a network that keeps idle connections for good (the ceiling).
# T takes 3 s of real time: the 5% the settled interval keeps below the longest answered silence
# must cover the timers' lateness on a loaded test machine (on a phone it is a minute at T = 20
# min).
REAL_T = 3.0


@pytest.mark.parametrize("limit", [60, 240, 1200, None])
def test_the_interval_settles_below_each_networks_limit(server, start_daemon, apps, limit):
    scale = (limit or 1740) / REAL_T
    net = Network(server, limit, scale)
    try:
        d = start_daemon(net.env())
        d.wait_for_line("serving " + DISTRIBUTOR)
        app = apps("org.example.KeepAlive", 2)
        endpoint = app.register("keepalive-token")

        if limit is not None:
            # While it learns, a connection dies silently now and then; a push sent to a dead
            # one comes with the next session, at once (the server keeps it).
            wait_until(lambda: net.proxy.forgotten >= 1, timeout=30, what="a forgotten link")
            server.push(endpoint, b"while learning")
            late = wait_message(app, b"while learning", timeout=30)
            # Noticed by the next ping (at most the ceiling in the network's time, here about
            # 1.5 T) and its answer limit, then a new session at once.
            assert late <= 1.5 * limit / scale + 2, late

        interval = settled_interval(d, "default", timeout=120)
        forgotten = net.proxy.forgotten
        if limit is None:
            assert interval == 1740
            assert forgotten == 0
        else:
            assert 0.75 * limit <= interval <= 0.95 * limit, interval
            assert forgotten <= 4, forgotten

        # Settled: idle, it wakes up rarely, and no connection dies silently any more.
        rate, died = idle_rate(net, 8 * interval / scale)
        assert died == 0
        assert rate <= (1.4 * 3600 / limit if limit else 2.2), rate

        # A push at any moment arrives at once.
        time.sleep(random.uniform(0, interval / scale))
        server.push(endpoint, b"settled")
        assert wait_message(app, b"settled", timeout=10) <= 2
    finally:
        net.proxy.stop()


# Each network keeps its own interval: Wi-Fi and cellular differ, a change of the default route
# uses the new network's, and a restart keeps what was learned.
def test_each_network_keeps_its_own_interval(server, start_daemon, apps, system_bus, tmp_path,
                                             data_dir):
    scale = 240 / REAL_T
    net = Network(server, 240, scale)
    connman = FakeConnMan(system_bus, tmp_path / "connman.log", "online", (WIFI,))
    try:
        d = start_daemon(net.env())
        d.wait_for_line("serving " + DISTRIBUTOR)
        app = apps("org.example.KeepAlive", 2)
        endpoint = app.register("keepalive-token")
        wifi = settled_interval(d, WIFI)
        assert 180 <= wifi <= 228

        # Mobile data forgets sooner.
        net.proxy.idle_limit = 90 / scale
        start = len(d.lines)
        connman.set_services([CELLULAR])
        cellular = settled_interval(d, CELLULAR, start=start)
        assert 67 <= cellular <= 86

        # Back on Wi-Fi: its own interval at once, and no connection dies learning it again.
        net.proxy.idle_limit = 240 / scale
        start = len(d.lines)
        forgotten = net.proxy.forgotten
        connman.set_services([WIFI])
        d.wait_for_line("ConnMan default route changed", start=start)
        rate, died = idle_rate(net, 6 * wifi / scale)
        assert died == 0
        assert rate <= 1.4 * 3600 / 240, rate
        assert net.proxy.forgotten == forgotten

        # A restart keeps both.
        state = json.loads((data_dir / "state.json").read_text())
        assert set(state["keepalive"]) == {WIFI, CELLULAR}
        assert d.stop() == 0
        d = start_daemon(net.env())
        d.wait_for_line("serving " + DISTRIBUTOR)
        # Its first session starts before ConnMan has named the network, on the default's
        # keep-alive; once named, a new session takes Wi-Fi's.
        d.wait_for_line(f"the network is {WIFI} now; renewing the session for its keep-alive")
        rate, died = idle_rate(net, 6 * wifi / scale)
        assert died == 0
        assert rate <= 1.4 * 3600 / 240, (rate, [l for l in d.lines if "keep-alive" in l
                                                 or "network" in l or "connecting" in l])
        server.push(endpoint, b"after restart")
        assert wait_message(app, b"after restart", timeout=10) <= 2
    finally:
        connman.stop()
        net.proxy.stop()

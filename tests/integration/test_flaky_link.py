"""A link that breaks again and again: the real daemon talks to the local Autopush server through a
proxy on loopback (flaky_proxy.py) that cuts each of the first connections with a reset once the
server has sent some kilobytes, mid-stream. The server keeps every push that was not acknowledged
and sends it again in each new session, so pushes whose acknowledgement died with a connection
come again, as they do from a real server.
"""

import time
from collections import Counter

import pytest

from conftest import quelmard_path
from flaky_proxy import FlakyProxy
from scenario_helpers import DISTRIBUTOR, OFFLINE
from scenario_helpers import apps, manager, server  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

PUSHES = 400


def test_a_burst_over_a_link_cut_again_and_again_reaches_the_app_exactly_once(
        server, start_daemon, apps, manager):
    proxy = FlakyProxy(server.port, cuts=8, seed=27)
    try:
        d = start_daemon({"QUELMAR_AUTOPUSH_URL": proxy.url})
        d.wait_for_line("serving " + DISTRIBUTOR)
        app = apps("org.example.Burst", 2, "--message-delay", "0.03")
        endpoint = app.register("burst-token")
        published = [server.push(endpoint, f"push {n}".encode()) for n in range(PUSHES)]

        # Each cut ends the session; the daemon would wait its back-off delay (15 s and more)
        # before the next one, which the test brings forward, as a change of network would.
        deadline = time.monotonic() + 180
        while len(set(m["id"] for m in app.matching("Message"))) < PUSHES:
            assert time.monotonic() < deadline, (
                f"{len(set(m['id'] for m in app.matching('Message')))} of {PUSHES} pushes "
                f"arrived; {proxy.cut} cuts")
            if manager.Status() == OFFLINE:
                manager.Reconnect()
            time.sleep(0.2)
        received = Counter(m["id"] for m in app.matching("Message"))
        # The link was cut mid-stream, more than once.
        assert proxy.cut >= 2, proxy.cut
        assert set(received) == set(published)
        twice = {push: n for push, n in received.items() if n > 1}
        assert not twice, f"{len(twice)} pushes were handed over more than once: {twice}"
    finally:
        proxy.stop()

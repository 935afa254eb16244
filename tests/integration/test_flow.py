"""Flow control on the real daemon, against a server that keeps what was not acknowledged and sends
all of it again after each hello: a backlog many times what the daemon holds for one app comes
whole, each push once, over sessions renewed as the app takes what it was handed, with a few
dozen journal lines; an app that never answers causes no renewal; and a disk that stalls for 40 s
holds back only the acknowledgements, never the session (no watchdog drop).
"""


import pytest

from conftest import quelmard_path
from scenario_helpers import DISTRIBUTOR, App, wait_until
from scenario_helpers import channel_of
from scenario_helpers import apps, daemon, manager, server, slow_fsync  # noqa: F401  (fixtures)
from test_isolation import stalled  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

ONLINE = 2
RENEWAL = "has taken what was held for it; a new session brings the"
WATCHDOG = "did not complete in time"


def test_a_backlog_many_times_an_apps_bound_comes_whole_with_a_quiet_journal(
        server, daemon, apps, manager):
    first = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    uaid = server.state()["channels"][channel_of(endpoint)]
    assert first.stop() == 0
    count = 2000
    bodies = [f"kept push {i:04d} ".encode() + b"x" * 240 for i in range(count)]
    for body in bodies:
        server.push(endpoint, body)

    d = daemon()
    server.wait("pending", equals={uaid: 0}, timeout=240)
    state = server.state()
    assert sorted(chat.payloads()) == sorted(bodies)  # each once
    assert len({a["version"] for a in state["acks"]}) == count
    # More than the daemon holds for one app came over sessions renewed as it took what it held,
    # each at once: no gap between them, no session that brought nothing.
    renewals = [line for line in d.lines if RENEWAL in line]
    assert 2 <= len(renewals) == len(state["hellos"]) - 2
    assert d.index_of("retrying in") is None
    # One warning for the backlog, not one per push turned away; a few dozen lines in all.
    assert sum("no room for another push to org.example.Chat" in line for line in d.lines) == 1
    assert len(d.lines) <= 48, "\n".join(d.lines)


def test_an_app_that_never_answers_causes_no_renewal(server, daemon, stalled, manager):
    d = daemon()
    app = stalled("org.example.Silent")
    assert app.command("register silent-token")["result"] == {
        "success": "REGISTRATION_SUCCEEDED"}
    endpoint = next(r["endpoint"] for r in manager.ListRegistrations()
                    if r["token"] == "silent-token")
    for i in range(400):
        server.push(endpoint, f"push {i} ".encode() + b"s" * 1000)
    d.wait_for_line("no room for another push to org.example.Silent", timeout=30)
    # Its calls time out (8 s each) and it cools down; what it holds is offered again. Nothing of
    # that is worth a new session: the server would send everything again for nothing.
    wait_until(lambda: d.index_of("org.example.Silent did not answer in time") is not None,
               timeout=30, what="the first time-out")
    line = len(d.lines)
    d.wait_for_line("offering push", timeout=30, start=line)
    assert server.state()["autopush_total"] == 1
    assert d.index_of(RENEWAL) is None
    assert manager.Status() == ONLINE


def test_a_writer_stall_of_40_s_holds_back_only_acknowledgements(
        slow_fsync, server, start_daemon, daemon_env, manager):
    env = {"QUELMAR_AUTOPUSH_URL": server.autopush_url}
    first = start_daemon(env)
    first.wait_for_line("serving " + DISTRIBUTOR)
    app = App(daemon_env, "org.example.Patient", 2)
    try:
        endpoint = app.register("patient-token")
        # The app's message log exists, so that each later write of it costs one fsync.
        warm = server.push(endpoint, b"on a fast disk")
        app.wait_event("Message", id=warm)
        server.wait("acks", count=1, timeout=20)
        assert first.stop() == 0

        # Every fsync takes 40 s from here on: the next write of the message log holds the writer
        # thread that long.
        d = start_daemon(dict(env, LD_PRELOAD=str(slow_fsync), SLOWFSYNC_MS="40000"))
        d.wait_for_line("serving " + DISTRIBUTOR)
        server.wait("autopush_connections", equals=1, timeout=20)
        wait_until(lambda: manager.Status() == ONLINE, timeout=20, what="the session")
        first_push = server.push(endpoint, b"before the reconnect")
        app.wait_event("Message", id=first_push, timeout=10)  # the app never waits for the disk

        # The session goes on while the write stalls: closed and opened again on request, and
        # the next push handed over.
        sessions = server.state()["autopush_total"]
        manager.Reconnect()
        server.wait("autopush_total", equals=sessions + 1, timeout=20)
        server.wait("autopush_connections", equals=1, timeout=20)
        wait_until(lambda: manager.Status() == ONLINE, timeout=20, what="the new session")
        second_push = server.push(endpoint, b"after the reconnect")
        app.wait_event("Message", id=second_push, timeout=10)
        assert len(server.state()["acks"]) == 1  # nothing taken since is on disk yet

        # Only the acknowledgement waits for the write; once it is done, the push taken first is
        # acknowledged, and at no time did the watchdog give up on a command.
        server.wait("acks", count=2, timeout=300)
        assert server.state()["acks"][1]["version"] == first_push
        assert d.index_of(WATCHDOG) is None, d.text()
        assert server.state()["autopush_connections"] == 1
    finally:
        app.stop()

"""What each app took, on the real daemon: a push the server sends again is recognised whatever the
user did to the history, a held push goes out as its app is registered when it goes, and a clean
stop in the middle of a burst loses and repeats nothing. (A removal on a full disk, answered as a
failure: test_guarantees.py.)
"""

import json

import pytest

from conftest import quelmard_path
from scenario_helpers import DISTRIBUTOR, App, unb64, wait_until
from scenario_helpers import acked, channel_of
from scenario_helpers import apps, bus, daemon, manager, server  # noqa: F401  (fixtures)
from scenario_helpers import slow_fsync  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")


def test_a_push_held_for_a_connector1_app_reaches_its_update_over_connector2(
        server, daemon, apps, bus):
    d = daemon()
    old = apps("org.example.Updated", 1)
    endpoint = old.register("updated-token")
    old.stop()
    wait_until(lambda: not bus.NameHasOwner("org.example.Updated"), what="the old app to be gone")
    # Nobody owns the name and the bus cannot start it: the push is held, to be offered again.
    version = server.push(endpoint, b"held for the update")
    d.wait_for_line(f"offering push '{version}' to org.example.Updated again in 10 s")

    # The updated app registers the same token, over Distributor2 now.
    new = apps("org.example.Updated", 2)
    new.register("updated-token")
    d.wait_for_line("org.example.Updated switched to V2")
    message = new.wait_event("Message", id=version, timeout=25)
    assert unb64(message["message"]) == b"held for the update"
    server.wait("acks", count=1)
    assert acked(server) == [(channel_of(endpoint), version)]
    assert len(new.matching("Message")) == 1


def test_a_push_sent_again_after_the_user_cleared_the_history_is_not_handed_twice(
        server, daemon, apps, manager):
    d = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    version = server.push(endpoint, b"once")
    chat.wait_event("Message", id=version)
    server.wait("acks", count=1)
    wait_until(lambda: [m["delivered"] for m in manager.ListMessages("chat-token")] == [True],
               what="the push recorded as delivered")
    manager.ClearMessages("chat-token")
    assert manager.ListMessages("chat-token") == []

    # Its acknowledgement was lost with the link, as it were: the server sends it again.
    note = {"messageType": "notification", "channelID": channel_of(endpoint), "version": version}
    status, answer = server._request("POST", "/_control/send",
                                     json_body={"text": json.dumps(note), "to": "autopush"})
    assert status == 200 and answer["sent"] == 1, answer
    server.wait("acks", count=2)
    assert acked(server) == [(channel_of(endpoint), version)] * 2
    assert len(chat.matching("Message", id=version)) == 1
    assert manager.ListMessages("chat-token") == []
    # No line per push sent again: one summary when the session ends.
    assert d.index_of(f"push '{version}'") is None
    assert d.stop() == 0
    d.wait_for_line("1 push(es) the server sent again had been taken before")


def test_a_clean_stop_in_the_middle_of_a_burst_loses_and_repeats_nothing(
        slow_fsync, server, start_daemon, daemon_env):
    env = {"QUELMAR_AUTOPUSH_URL": server.autopush_url}
    daemon = start_daemon(env)
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    apps, endpoints = {}, {}
    try:
        for i in range(3):
            token = f"token-{i}"
            apps[token] = App(daemon_env, f"org.example.Burst{i}", 2)
            endpoints[token] = apps[token].register(token)
        assert daemon.stop() == 0
        # The pushes wait at the server and come at once after the hello; the disk is slow, so
        # taken marks (and the acknowledgements behind them) trail the deliveries.
        sent = {token: [server.push(endpoints[token], f"{token}-{n}".encode())
                        for n in range(40)]
                for token in apps}
        total = sum(len(v) for v in sent.values())
        daemon = start_daemon(dict(env, LD_PRELOAD=str(slow_fsync), SLOWFSYNC_MS="40"))
        wait_until(lambda: len(server.state()["acks"]) >= 5, timeout=60, interval=0.005,
                   what="the first acknowledgements")
        assert daemon.stop() == 0
        daemon.wait_for_line("SIGTERM received; shutting down")
        # Pushes are handed over without waiting for the disk, so most may be with their apps
        # already; what matters is that the stop came while acknowledgements still trailed them.
        acked = len({(a["channelID"], a["version"]) for a in server.state()["acks"]})
        assert acked < total, "every push was acknowledged before the stop; nothing was tested"

        daemon = start_daemon(env)
        daemon.wait_for_line("serving " + DISTRIBUTOR)
        wait_until(lambda: len({(a["channelID"], a["version"])
                                for a in server.state()["acks"]}) >= total,
                   timeout=60, what="every push acknowledged")
        for token, app in apps.items():
            for n, version in enumerate(sent[token]):
                app.wait_event("Message", id=version, timeout=30)
                times = len(app.matching("Message", id=version))
                assert times == 1, f"push {n} of {token} was handed {times} times"
    finally:
        for app in apps.values():
            app.stop()

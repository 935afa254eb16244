"""The engine's budgets on the real daemon: apps that never answer cannot starve another app,
a push larger than any app's budget still reaches its app, and a push refused by an app goes with
its registration (it never reaches a later registration of the same token).
"""

import threading
import time

import pytest

from conftest import quelmard_path
from scenario_helpers import b64
from scenario_helpers import apps, daemon, manager, server  # noqa: F401  (fixtures)
from test_isolation import stalled  # noqa: F401  (fixture)
from test_scenarios import switch_to_ntfy

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

VICTIM = "org.example.Victim"
# How soon the victim must have its push, whatever the others hold.
HANDOVER_LIMIT = 2.0


def endpoint_of(manager, token):
    return next(r["endpoint"] for r in manager.ListRegistrations() if r["token"] == token)


def test_four_stalled_apps_cannot_turn_away_another_apps_first_push(
        server, daemon, apps, stalled, manager):
    d = daemon()
    stalled_names = [f"org.example.Stalled{i}" for i in range(4)]
    endpoints = []
    for i, name in enumerate(stalled_names):
        app = stalled(name)
        assert app.command(f"register stalled-{i}")["result"] == {
            "success": "REGISTRATION_SUCCEEDED"}
        endpoints.append(endpoint_of(manager, f"stalled-{i}"))
    victim = apps(VICTIM, 2)
    victim_endpoint = victim.register("victim-token")

    # Each stalled app is sent more full-size pushes than its own budget holds.
    def flood(endpoint):
        for _ in range(70):
            server.push(endpoint, b"s" * 4096)
    floods = [threading.Thread(target=flood, args=(e,)) for e in endpoints]
    for t in floods:
        t.start()
    for t in floods:
        t.join(timeout=120)
    for name in stalled_names:
        d.wait_for_line(f"no room for another push to {name}", timeout=30)

    start = time.monotonic()
    server.push(victim_endpoint, b"first")
    victim.wait_event("Message", timeout=10)
    took = time.monotonic() - start
    assert took < HANDOVER_LIMIT, f"the victim's first push took {took:.2f}s"
    assert d.index_of(f"push to {VICTIM}") is None


def test_a_push_larger_than_any_budget_reaches_its_app_whole(server, daemon, apps, manager):
    d = daemon()
    switch_to_ntfy(manager, server)
    app = apps("org.example.Big", 2)
    endpoint = app.register("big-token")
    server.wait("ntfy_connections", equals=1)
    body = b"b" * (900 * 1024)
    message_id = server.publish(endpoint, body)
    got = app.wait_event("Message", id=message_id, timeout=20)
    assert got["message"] == b64(body)
    assert d.index_of("no room") is None


def test_a_refused_push_does_not_reach_the_next_registration_of_its_token(
        server, daemon, apps, manager):
    d = daemon()
    name = "org.example.Refuser"
    refuser = apps(name, 2, "--fail-message")
    old_endpoint = refuser.register("same-token")
    old_channel = old_endpoint.rsplit("/", 1)[1]
    server.push(old_endpoint, b"for the old registration")
    refused = refuser.wait_event("Message")
    d.wait_for_line(f"could not deliver push to {name}")
    refused_at = time.monotonic()

    refuser.command("unregister same-token")
    d.wait_for_line(f"unregistered {name}")
    refuser.stop()
    app = apps(name, 2)
    new_endpoint = app.register("same-token")
    assert new_endpoint != old_endpoint
    server.push(new_endpoint, b"for the new registration")
    app.wait_event("Message")

    # The refused push would have been offered again 10 s after it was refused.
    time.sleep(max(0.0, refused_at + 12 - time.monotonic()))
    assert app.matching("Message", id=refused["id"]) == []
    assert b"for the old registration" not in app.payloads()
    # Acknowledged, if at all, only as a push for a channel nobody holds any more (the server
    # sent it again after the unregistration), never as taken by the new registration.
    acked_old = [a for a in server.state()["acks"]
                 if a["version"] and a["channelID"] == old_channel]
    if acked_old:
        assert d.index_of(f"push for unknown channel {old_channel}") is not None

"""The ntfy subscription across the daemon's restarts and the user's changes, on the real binary
with the local push server's ntfy side: where a restart resumes, and a login changed while a
connection attempt is under way, and many apps registering at once.
"""

import json
import pathlib
import subprocess
import time

import pytest

from conftest import quelmard_path
from scenario_helpers import ONLINE, PYTHON, b64, wait_until
from scenario_helpers import apps, daemon, manager, server  # noqa: F401  (fixtures)
from test_scenarios import switch_to_ntfy

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")


def test_a_push_held_back_in_the_first_session_after_a_change_of_server_survives_a_crash(
        server, daemon, apps, manager, data_dir):
    # The first session on a new server has no cursor yet; the push its app refuses must still
    # come again after the daemon was killed, though no acknowledgement ever moved the cursor.
    first = daemon()
    switch_to_ntfy(manager, server)
    refuser = apps("org.example.Refuser", 2, "--fail-message")
    endpoint = refuser.register("refuser-token")
    server.wait("ntfy_connections", equals=1)
    refused = server.publish(endpoint, b"refused before the crash")
    refuser.wait_event("Message", id=refused)
    first.wait_for_line("could not deliver push to org.example.Refuser")
    published = next(m["time"] for m in server.state()["messages"] if m["id"] == refused)
    # The restart happens in a later second than the push, as it would on a phone.
    wait_until(lambda: int(time.time()) > published, what="the next second")
    first.kill()

    refuser.stop()
    fixed = apps("org.example.Refuser", 2)
    second = daemon()
    second.wait_for_line("1 registration(s) restored")
    assert fixed.wait_event("Message", id=refused)["message"] == b64(b"refused before the crash")


def test_a_login_changed_while_a_connection_attempt_is_under_way_is_used(
        server, daemon, apps, manager):
    old = "Basic " + b64(b"alice:old")
    new = "Basic " + b64(b"alice:new")
    d = daemon()
    server.config(ntfy_auth=old)
    switch_to_ntfy(manager, server, "alice", "old")
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")

    # The server takes the new password only, and holds attempts with the old one a while: the
    # reconnect below is still waiting for its answer when the new login is saved.
    server.config(ntfy_auth=new, ntfy_stall_auth=old, ntfy_stall_seconds=3)
    subscriptions = len(server.state()["subscriptions"])
    manager.Reconnect()
    server.wait("subscriptions", count=subscriptions + 1)
    assert server.state()["subscriptions"][-1]["authorization"] == old
    assert manager.SetProvider("ntfy", server.url, "alice", "new", False) == ""

    # The old attempt is refused; the new login is tried at once, without waiting for a change
    # of network.
    d.wait_for_line("ntfy refused the login (HTTP 401)")
    wait_until(lambda: manager.Status() == ONLINE, timeout=15, what="status Online again")
    assert server.state()["subscriptions"][-1]["authorization"] == new
    assert manager.ErrorMessage() == ""
    message_id = server.publish(endpoint, b"after the new login", new)
    chat.wait_event("Message", id=message_id)


def test_fifty_apps_registering_at_once_on_ntfy_are_answered_together(
        server, daemon, manager, daemon_env):
    # What a switch to an ntfy server brings: every app registers at once. ntfy answers a
    # registration only once a subscription with its topic is up; the registrations that arrive
    # together share one.
    d = daemon()
    switch_to_ntfy(manager, server)
    crowd = subprocess.Popen(
        [PYTHON, str(pathlib.Path(__file__).parent / "crowd_app.py"), "--count", "50"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=daemon_env, text=True)
    try:
        assert json.loads(crowd.stdout.readline()) == {"event": "ready"}
        crowd.stdin.write("register\n")
        crowd.stdin.flush()
        results = json.loads(crowd.stdout.readline())["results"]
        crowd.stdin.write("quit\n")
        crowd.stdin.flush()
        crowd.wait(timeout=10)
    finally:
        if crowd.poll() is None:
            crowd.kill()
            crowd.wait()
    outcomes = {outcome for outcome, _ in results.values()}
    slowest = max(seconds for _, seconds in results.values())
    # (No time limit of our own: each app waits at most the 20 s the Distributor face allows.)
    subscriptions = server.state()["subscriptions"]
    print(f"50 registrations answered within {slowest} s, {len(subscriptions)} subscription(s)")
    assert len(results) == 50
    assert outcomes == {"REGISTRATION_SUCCEEDED"}, results
    assert len(manager.ListRegistrations()) == 50
    assert len(subscriptions[-1]["topics"]) == 50
    assert len(subscriptions) <= 4, [len(s["topics"]) for s in subscriptions]
    assert d.process.poll() is None

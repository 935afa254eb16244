"""What crosses between the apps and the push server, tried from outside with hostile peers: an
app whose answer names another push, and servers that send what no honest server sends (ids far
beyond any real one included). The real
daemon, the local push server (with its fault settings) and fake apps, as in test_scenarios.
"""

import json
import pathlib

import pytest

from conftest import quelmard_path
from scenario_helpers import OFFLINE, ONLINE, unb64, wait_until
from scenario_helpers import apps, daemon, manager, server  # noqa: F401  (fixtures)
from test_scenarios import RETRYING, channel_of, cursor_at, switch_to_ntfy

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

FORGED = "zzzzzzzzzzzz\nWARN  quelmard: forged line"


@pytest.mark.parametrize("provider", ["autopush", "ntfy"])
def test_an_apps_answer_never_steers_the_server_connection(
        server, daemon, apps, manager, data_dir, provider):
    d = daemon()
    if provider == "ntfy":
        switch_to_ntfy(manager, server)
    publish = server.push if provider == "autopush" else server.publish
    honest = apps("org.example.Honest", 2)
    hostile = apps("org.example.Hostile", 2, "--reply-id", FORGED)
    honest_endpoint = honest.register("honest-token")
    hostile_endpoint = hostile.register("hostile-token")

    first = publish(honest_endpoint, b"to the honest app")
    honest.wait_event("Message", id=first)
    second = publish(hostile_endpoint, b"to the hostile app")
    hostile.wait_event("Message", id=second)

    # The hostile app took its push: it counts as delivered, and the server hears its own id.
    line = d.wait_for_line("answered push")
    assert "zzzzzzzzzzzz\\nWARN  quelmard: forged line" in line
    assert not any(line.startswith("WARN  quelmard: forged") for line in d.lines)
    wait_until(lambda: [m["delivered"] for m in manager.ListMessages("hostile-token")] == [True],
               what="the hostile app's push marked delivered")
    if provider == "autopush":
        acks = server.wait("acks", count=2)["acks"]
        assert [(a["channelID"], a["version"]) for a in acks] == [
            (channel_of(honest_endpoint), first), (channel_of(hostile_endpoint), second)]
        assert list(server.state()["pending"].values()) == [0]
    else:
        # The resume cursor is an id the server issued, so a new subscription resumes there.
        wait_until(lambda: cursor_at(data_dir, second), what=f"ntfy.json at {second}")
        before = len(server.state()["subscriptions"])
        manager.Reconnect()
        state = server.wait("subscriptions", count=before + 1)
        assert state["subscriptions"][-1]["since"] == second
        third = publish(honest_endpoint, b"after the reconnect")
        assert unb64(honest.wait_event("Message", id=third)["message"]) == b"after the reconnect"
    assert len(honest.matching("Message")) == len(set(m["id"] for m in honest.matching("Message")))


def test_a_hello_refused_by_a_busy_server_is_retried_with_back_off(server, daemon, apps, manager):
    d = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    server.config(hello="reject", hello_status=503)
    manager.Reconnect()

    delay = int(RETRYING.search(d.wait_for_line("retrying in")).group(1))
    assert 15 <= delay <= 39
    assert manager.ErrorMessage() == "server rejected hello with status 503"
    assert manager.Status() == OFFLINE
    server.wait("autopush_connections", equals=0)

    # The server recovers; the next attempt (here brought forward) takes the session up again.
    server.config(hello="keep")
    manager.Reconnect()
    version = server.push(endpoint, b"after the outage")
    assert unb64(chat.wait_event("Message", id=version)["message"]) == b"after the outage"
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")


def rss_kib(process):
    for line in pathlib.Path(f"/proc/{process.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.parametrize("provider", ["autopush", "ntfy"])
def test_huge_ids_from_the_server_are_refused_and_do_not_grow_the_daemon(
        server, daemon, apps, manager, provider):
    # Pushes whose ids (or channels) are far beyond any real one, addressed to an app that never
    # answers (so that anything let in would be held), then a push to another app: the huge ones
    # are refused as they are read (Autopush: acknowledged, so that the server stops sending
    # them), nothing of them is kept, and the later push still arrives.
    d = daemon()
    if provider == "ntfy":
        switch_to_ntfy(manager, server)
    silent = apps("org.example.Silent", 2, "--silent-message")
    chat = apps("org.example.Chat", 2)
    silent_channel = channel_of(silent.register("silent-token")).split("?")[0]
    chat_endpoint = chat.register("chat-token")
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")
    before = rss_kib(d.process)
    count, size = 96, 512 * 1024
    for n in range(count):
        huge = f"{n:04d}" + "x" * size
        if provider == "autopush":
            message = {"messageType": "notification", "channelID": silent_channel,
                       "version": huge, "data": "aGk"}
        else:
            message = {"event": "message", "id": huge, "topic": silent_channel, "message": "hi"}
        if n == count - 1:  # a channel beyond its bound, with an ordinary id
            message["channelID" if provider == "autopush" else "topic"] = "c" * size
            message["version" if provider == "autopush" else "id"] = "last"
        status, answer = server._request("POST", "/_control/send",
                                         json_body={"text": json.dumps(message), "to": provider})
        assert status == 200 and answer["sent"] == 1, answer
    publish = server.push if provider == "autopush" else server.publish
    later = publish(chat_endpoint, b"after the huge ids")
    assert unb64(chat.wait_event("Message", id=later)["message"]) == b"after the huge ids"
    growth = rss_kib(d.process) - before
    print(f"{count} ids of {size} bytes: the daemon grew by {growth} KiB")
    assert growth < 16 * 1024, f"the daemon grew by {growth} KiB"
    assert not silent.matching("Message")
    # Each is refused, but the journal gets a few lines for them, not one each: what a server
    # sends cannot flood it (the count of those not shown comes with the next such line).
    refused = [line for line in d.lines if "refusing" in line and "bytes long" in line]
    assert 1 <= len(refused) <= 10 < count, "\n".join(refused[:3])
    assert all(len(line) < 1024 for line in refused)
    if provider == "autopush":
        acks = server.wait("acks", count=count)["acks"]
        assert sum(len(a["version"]) == size + 4 for a in acks) == count - 1
        assert any(a["version"] == "last" and len(a["channelID"]) == size for a in acks)

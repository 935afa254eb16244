"""End-to-end roads through the real daemon: fake applications of both UnifiedPush generations on
a private session bus, the local push server in its Autopush and ntfy roles, a fake ConnMan on a
private system bus, and the daemon's files. Each scenario checks what the applications, the
server and the files saw.
"""

import base64
import json
import os
import re
import signal
import threading
import time

import pytest

from conftest import quelmard_path
from scenario_helpers import (IDLE, OFFLINE, ONLINE, FakeConnMan, FakeMce, b64, payload_files,
                              read_json, stored_payload, unb64, wait_until)
from scenario_helpers import apps, daemon, manager, server  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

RETRYING = re.compile(r"retrying in (\d+) seconds")


# ------------------------------------------------------------------------------------ fixtures









@pytest.fixture
def connman(system_bus, tmp_path):
    """connman(state, services) starts the fake ConnMan; start it before the daemon."""
    started = []

    def start(state="online", services=("/net/connman/service/wifi_home",)):
        c = FakeConnMan(system_bus, tmp_path / "connman.log", state, services)
        started.append(c)
        return c

    yield start
    for c in started:
        c.stop()


def channel_of(endpoint):
    return endpoint.rsplit("/", 1)[1]


def history_file(data_dir, token):
    return data_dir / "messages" / (token.encode().hex() + ".json")


def cursor_at(data_dir, message_id):
    """Whether ntfy.json holds `message_id` as the resume cursor."""
    path = data_dir / "ntfy.json"
    return path.exists() and read_json(path).get("since") == message_id


def retry_delays(daemon):
    return [int(m.group(1)) for m in map(RETRYING.search, daemon.lines) if m]


# ------------------------------------------------------------------------------------ Autopush

def test_autopush_push_reaches_each_generation_exactly_and_is_acknowledged(
        server, daemon, apps, manager, data_dir):
    daemon()
    mail = apps("org.example.Mail", 1)
    chat = apps("org.example.Chat", 2)
    manager.SetRecordPayloads(True)
    mail_endpoint = mail.register("mail-token-0001")
    chat_endpoint = chat.register("chat-token-0001")

    state = server.state()
    assert len(state["hellos"]) == 1
    assert state["hellos"][0].get("uaid") in (None, "")
    for endpoint in (mail_endpoint, chat_endpoint):
        assert endpoint.startswith(server.url + "/push/")
        assert channel_of(endpoint) in state["channels"]
    uaid = state["channels"][channel_of(chat_endpoint)]

    pushes = [
        (mail, "mail-token-0001", mail_endpoint, bytes(range(256))),  # not UTF-8: "encrypted"
        (chat, "chat-token-0001", chat_endpoint, "grüße, 👋".encode()),
        (chat, "chat-token-0001", chat_endpoint, b""),
    ]
    versions = []
    for n, (app, token, endpoint, body) in enumerate(pushes, 1):
        version = server.push(endpoint, body)
        versions.append(version)
        event = app.wait_event("Message", id=version)
        assert event["token"] == token
        assert unb64(event["message"]) == body
        acks = server.wait("acks", count=n)["acks"]
        assert acks[n - 1] == {"uaid": uaid, "channelID": channel_of(endpoint), "version": version}
    assert server.state()["pending"] == {uaid: 0}

    # The history as the settings application and the files show it.
    listed = manager.ListMessages("chat-token-0001")
    assert [m["id"] for m in listed] == [versions[2], versions[1]]  # newest first
    assert [(m["size"], m["delivered"], m["hasPayload"], m["channel"]) for m in listed] == [
        (0, True, False, channel_of(chat_endpoint)),
        (len(pushes[1][3]), True, True, channel_of(chat_endpoint))]
    assert manager.MessagePayload("chat-token-0001", versions[1]) == {
        "kind": "text", "text": "grüße, 👋"}
    assert manager.MessagePayload("chat-token-0001", versions[2])["kind"] == "empty"
    assert manager.MessagePayload("mail-token-0001", versions[0]) == {"kind": "encrypted",
                                                                       "text": ""}
    log = read_json(history_file(data_dir, "chat-token-0001"))
    assert log["total"] == 2
    assert [(r["id"], r["delivered"]) for r in log["records"]] == [(versions[1], True),
                                                                  (versions[2], True)]
    # The payload lies in a file of its own beside the log, which is rewritten without it.
    assert "payload" not in log["records"][0]
    text = stored_payload(data_dir, "chat-token-0001", log["records"][0])
    assert base64.urlsafe_b64decode(text + "==") == pushes[1][3]
    assert read_json(history_file(data_dir, "mail-token-0001"))["records"][0]["delivered"]

    activity = manager.Activity()
    assert len(activity) == 24 and sum(activity) == 3
    rows = {r["token"]: r for r in manager.ListRegistrations()}
    assert (rows["chat-token-0001"]["messages"], rows["chat-token-0001"]["messagesTotal"]) == (2, 2)
    assert rows["chat-token-0001"]["lastReceived"] > 0
    assert manager.Status() == ONLINE and manager.ErrorMessage() == ""

    # Turning recording off deletes the stored payloads and keeps the rest.
    manager.SetRecordPayloads(False)
    assert manager.RecordPayloads() is False
    assert manager.MessagePayload("chat-token-0001", versions[1])["kind"] == "missing"
    # The files lose theirs on the daemon's writer thread, right after.
    wait_until(lambda: [("payload_file" in r, r["delivered"])
                        for r in read_json(history_file(data_dir, "chat-token-0001"))["records"]]
               == [(False, True)] * 2 and payload_files(data_dir) == [],
               what="the payloads gone from the disk")


def test_undelivered_push_stays_unacknowledged_and_returns_on_the_next_session(
        server, daemon, apps, manager):
    d = daemon()
    refuser = apps("org.example.Refuser", 2, "--fail-message")
    chat = apps("org.example.Chat", 2)
    refuser_endpoint = refuser.register("refuser-token")
    chat_endpoint = chat.register("chat-token")
    uaid = server.state()["channels"][channel_of(chat_endpoint)]

    refused = server.push(refuser_endpoint, b"first attempt fails")
    refuser.wait_event("Message", id=refused)
    # The connector task delivers one push at a time in order, so once the later push to the
    # other app is acknowledged, the refused one has had every chance to be acknowledged too.
    later = server.push(chat_endpoint, b"delivered")
    chat.wait_event("Message", id=later)
    acks = server.wait("acks", count=1)["acks"]
    assert [a["version"] for a in acks] == [later]
    assert server.state()["pending"] == {uaid: 1}
    assert [(m["id"], m["delivered"]) for m in manager.ListMessages("refuser-token")] == [
        (refused, False)]

    # The app comes back working; a new session (requested while online: no backoff) brings the
    # push again, and only now is it acknowledged.
    refuser.stop()
    fixed = apps("org.example.Refuser", 2)
    manager.Reconnect()
    state = server.wait("hellos", count=2)
    assert state["hellos"][1]["uaid"] == uaid
    event = fixed.wait_event("Message", id=refused)
    assert unb64(event["message"]) == b"first attempt fails"
    acks = server.wait("acks", count=2)["acks"]
    assert acks[1] == {"uaid": uaid, "channelID": channel_of(refuser_endpoint), "version": refused}
    assert server.state()["pending"] == {uaid: 0}
    # The same push offered again keeps its one record.
    assert [(m["id"], m["delivered"]) for m in manager.ListMessages("refuser-token")] == [
        (refused, True)]
    server.wait("autopush_connections", equals=1)
    assert retry_delays(d) == []


def test_a_backlog_larger_than_an_apps_bound_is_delivered_over_sessions_and_acknowledged(
        server, daemon, apps, manager):
    # A phone back after a long time offline gets everything the server kept at once: far more
    # pushes for one app than the daemon holds for it. What it holds is delivered and
    # acknowledged; the rest stays with the server, unacknowledged, and once the app has taken
    # what was held, a new session brings it. The daemon keeps answering while they flow.
    first = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    uaid = server.state()["channels"][channel_of(endpoint)]
    assert first.stop() == 0
    # (Large enough that the daemon's 256 KiB for one app hold less than a third of them.)
    bodies = [f"kept push {i:03d} ".encode() + b"k" * 3000 for i in range(300)]
    for body in bodies:
        server.push(endpoint, body)
    assert server.state()["pending"] == {uaid: 300}

    d = daemon()
    chat.wait_event("Message", count=20, timeout=30)
    assert manager.Status() == ONLINE
    server.wait("pending", equals={uaid: 0}, timeout=120)
    assert d.index_of("no room for another push to org.example.Chat") is not None
    assert d.index_of("org.example.Chat has taken what was held for it; a new session brings "
                      "the ") is not None
    assert len(server.state()["hellos"]) > 2
    assert sorted(chat.payloads()) == bodies  # each once
    assert len(server.state()["acks"]) == 300


def test_restart_keeps_registrations_and_resumes_with_the_stored_uaid(
        server, daemon, apps, manager, data_dir):
    first = daemon()
    mail = apps("org.example.Mail", 1)
    chat = apps("org.example.Chat", 2)
    mail_endpoint = mail.register("mail-token")
    chat_endpoint = chat.register("chat-token")
    uaid = server.state()["channels"][channel_of(mail_endpoint)]
    stored = read_json(data_dir / "state.json")
    assert stored["uaid"] == uaid
    assert first.stop() == 0

    second = daemon()
    second.wait_for_line("2 registration(s) restored")
    state = server.wait("hellos", count=2)
    assert state["hellos"][1]["uaid"] == uaid
    for app, token, endpoint in ((mail, "mail-token", mail_endpoint),
                                 (chat, "chat-token", chat_endpoint)):
        version = server.push(endpoint, f"after restart to {token}".encode())
        event = app.wait_event("Message", id=version)
        assert unb64(event["message"]) == f"after restart to {token}".encode()
    server.wait("acks", count=2)
    # Nothing was registered again: same endpoints, same file, no second NewEndpoint.
    assert read_json(data_dir / "state.json") == stored
    assert len(mail.matching("NewEndpoint")) == 1 and len(chat.matching("NewEndpoint")) == 1
    assert [r["token"] for r in manager.ListRegistrations()] == ["mail-token", "chat-token"]


def test_payloads_recorded_by_an_older_version_stay_readable_and_move_out_of_the_log(
        server, daemon, apps, manager, data_dir):
    first = daemon()
    chat = apps("org.example.Chat", 2)
    manager.SetRecordPayloads(True)
    endpoint = chat.register("chat-token")
    old = server.push(endpoint, "from before".encode())
    chat.wait_event("Message", id=old)
    server.wait("acks", count=1)
    assert first.stop() == 0

    # The log as an older version wrote it: the payload inside the record, no payload file.
    path = history_file(data_dir, "chat-token")
    log = read_json(path)
    record = log["records"][0]
    record["payload"] = stored_payload(data_dir, "chat-token", record)
    del record["payload_file"]
    del log["next_payload_file"]
    path.write_text(json.dumps(log, indent=2))
    for name in payload_files(data_dir):
        (data_dir / "messages" / name).unlink()

    second = daemon()
    second.wait_for_line("1 message log(s) restored")
    manager.rebind()
    assert manager.MessagePayload("chat-token", old) == {"kind": "text", "text": "from before"}
    new = server.push(endpoint, "after the upgrade".encode())
    chat.wait_event("Message", id=new)
    server.wait("acks", count=2)
    wait_until(lambda: all("payload" not in r for r in read_json(path)["records"]),
               what="the log written without payloads inside")
    assert len(payload_files(data_dir)) == 1  # both payloads, in the one file that write made
    assert second.stop() == 0

    daemon()
    manager.rebind()
    assert manager.MessagePayload("chat-token", old) == {"kind": "text", "text": "from before"}
    assert manager.MessagePayload("chat-token", new) == {"kind": "text",
                                                          "text": "after the upgrade"}


def test_a_new_uaid_re_registers_every_app(server, daemon, apps, manager, data_dir):
    d = daemon()
    mail = apps("org.example.Mail", 1)
    chat = apps("org.example.Chat", 2)
    old = {"mail-token": mail.register("mail-token"), "chat-token": chat.register("chat-token")}
    old_uaid = server.state()["channels"][channel_of(old["mail-token"])]

    server.config(hello="new")
    manager.Reconnect()
    new = {"mail-token": mail.wait_event("NewEndpoint", count=2)["endpoint"],
           "chat-token": chat.wait_event("NewEndpoint", count=2)["endpoint"]}
    d.wait_for_line("Autopush issued a new UAID; re-registering every connector")
    state = server.state()
    assert state["hellos"][1]["uaid"] == old_uaid  # the daemon offered the stored one...
    new_uaid = state["channels"][channel_of(new["chat-token"])]
    assert new_uaid != old_uaid  # ...and the server handed out another
    assert set(new.values()).isdisjoint(old.values())

    stored = read_json(data_dir / "state.json")
    assert stored["uaid"] == new_uaid
    assert {r["token"]: r["endpoint"] for r in stored["registrations"]} == new
    for app, token in ((mail, "mail-token"), (chat, "chat-token")):
        version = server.push(new[token], b"to the new endpoint")
        assert unb64(app.wait_event("Message", id=version)["message"]) == b"to the new endpoint"
    acks = server.wait("acks", count=2)["acks"]
    assert {a["uaid"] for a in acks} == {new_uaid}


@pytest.mark.parametrize("how, reason", [("close", "connection closed by server"),
                                         ("drop", "")])
def test_lost_connection_backs_off_and_reconnect_brings_it_back_at_once(
        server, daemon, apps, manager, how, reason):
    d = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    uaid = server.state()["channels"][channel_of(endpoint)]

    (server.close_all if how == "close" else server.drop_all)()
    line = d.wait_for_line("retrying in")
    delay = int(RETRYING.search(line).group(1))
    assert 15 <= delay <= 39
    assert manager.Status() == OFFLINE
    assert manager.ErrorMessage() == reason
    server.wait("autopush_connections", equals=0)

    # A push sent meanwhile waits on the server; Reconnect ends the wait at once.
    version = server.push(endpoint, b"sent while away")
    manager.Reconnect()
    state = server.wait("hellos", count=2, timeout=10)
    assert state["hellos"][1]["uaid"] == uaid
    assert unb64(chat.wait_event("Message", id=version)["message"]) == b"sent while away"
    server.wait("acks", count=1)
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")
    assert manager.ErrorMessage() == ""
    assert len(retry_delays(d)) == 1


@pytest.mark.skipif(not os.environ.get("QUELMAR_SLOW_TESTS"),
                    reason="waits out the real 300 s ping period; set QUELMAR_SLOW_TESTS=1")
def test_a_server_gone_silent_is_noticed_after_one_ping_period_and_the_answer_limit(
        server, daemon, apps, manager):
    d = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    # The server keeps the connection open but sends nothing from now on, pongs included: only the
    # daemon's own ping can tell.
    server.config(silent=True)
    silent_at = time.monotonic()
    start = len(d.lines)
    line = d.wait_for_line("push session ended", timeout=300 + 30 + 30, start=start)
    noticed = time.monotonic() - silent_at
    assert "no answer to ping within 30s" in line
    assert manager.ErrorMessage() == "no answer to ping within 30s"
    delay = int(RETRYING.search(d.wait_for_line("retrying in", start=start)).group(1))
    assert 15 <= delay <= 39
    print(f"silent server noticed after {noticed:.1f} s; next attempt {delay} s later")

    # The back-off brings a working session back, and pushes flow again.
    server.config(silent=False)
    server.wait("hellos", count=2, timeout=delay + 15)
    version = server.push(endpoint, b"after the silence")
    assert unb64(chat.wait_event("Message", id=version)["message"]) == b"after the silence"


def test_a_push_in_delivery_keeps_the_phone_awake_until_the_app_took_it(
        server, daemon, apps, system_bus, tmp_path):
    mce = FakeMce(system_bus, tmp_path / "mce.log", period=4)
    try:
        d = daemon()
        chat = apps("org.example.Chat", 2, "--message-delay", "6")
        endpoint = chat.register("chat-token")
        assert [m for _, m, _ in mce.calls()] == ["req_cpu_keepalive_period"]  # nothing held

        version = server.push(endpoint, b"wake up")
        called = chat.wait_event("Message", id=version)["time"]
        server.wait("acks", count=1)
        wait_until(lambda: any(m == "req_cpu_keepalive_stop" for _, m, _ in mce.calls()),
                   what="the keep-alive released")
        # (The mock stamps calls in whole seconds.)
        calls = mce.calls()
        assert all(args == ["quelmard"] for _, _, args in calls), calls
        methods = [m for _, m, _ in calls]
        assert methods[:2] == ["req_cpu_keepalive_period", "req_cpu_keepalive_start"], calls
        assert methods[-1] == "req_cpu_keepalive_stop" and methods.count(methods[-1]) == 1, calls
        starts = [t for t, m, _ in calls if m == "req_cpu_keepalive_start"]
        stop = calls[-1][0]
        # Started before the app was called, renewed within the 4 s period while the app took its
        # 6 s, released once it answered.
        assert starts[0] <= called
        assert len(starts) >= 3, calls
        assert all(b - a <= 3 for a, b in zip(starts, starts[1:] + [stop])), calls
        assert stop >= int(called) + 6 - 1
        assert not [line for line in d.lines if "keep-alive" in line]
    finally:
        mce.stop()


def test_without_mce_a_push_is_delivered_and_nothing_is_logged_about_it(server, daemon, apps):
    d = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    version = server.push(endpoint, b"no mce here")
    chat.wait_event("Message", id=version)
    server.wait("acks", count=1)
    assert not [line for line in d.lines if "keep-alive" in line or "com.nokia" in line]


def test_reconnect_while_online_opens_a_new_session_without_delay(
        server, daemon, apps, manager):
    d = daemon()
    chat = apps("org.example.Chat", 1)
    endpoint = chat.register("chat-token")
    manager.Reconnect()
    # The second connection counts from its upgrade; its hello comes after.
    state = server.wait("hellos", count=2, timeout=10)
    assert state["autopush_total"] == 2
    server.wait("autopush_connections", equals=1)
    assert state["hellos"][1]["uaid"] == state["channels"][channel_of(endpoint)]
    version = server.push(endpoint, b"on the new session")
    assert unb64(chat.wait_event("Message", id=version)["message"]) == b"on the new session"
    assert retry_delays(d) == []
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")


def test_unregistering_revokes_the_channel_and_the_last_one_ends_the_session(
        server, daemon, apps, manager, data_dir):
    daemon()
    mail = apps("org.example.Mail", 1)
    chat = apps("org.example.Chat", 2)
    mail_endpoint = mail.register("mail-token")
    chat_endpoint = chat.register("chat-token")
    uaid = server.state()["channels"][channel_of(chat_endpoint)]
    version = server.push(chat_endpoint, b"kept until removal")
    chat.wait_event("Message", id=version)
    server.wait("acks", count=1)

    # The app's own request; a v1 app gets its confirmation with an empty token.
    mail.command("unregister mail-token")
    mail.wait_event("Unregistered", token="")
    state = server.wait("channels", equals={channel_of(chat_endpoint): uaid})
    assert state["received"][-1] == {"messageType": "unregister",
                                     "channelID": channel_of(mail_endpoint)}
    assert [r["token"] for r in read_json(data_dir / "state.json")["registrations"]] == [
        "chat-token"]

    # The user removes the last one from the settings application: the app is told with its
    # token, its history goes, and with nothing left to serve the session ends.
    manager.RemoveRegistration("chat-token")
    chat.wait_event("Unregistered", token="chat-token")
    server.wait("channels", equals={})
    server.wait("autopush_connections", equals=0)
    wait_until(lambda: manager.Status() == IDLE, what="status Idle")
    assert read_json(data_dir / "state.json")["registrations"] == []
    assert not history_file(data_dir, "chat-token").exists()
    assert manager.ListRegistrations() == []


# ---------------------------------------------------------------------------------------- ntfy

def switch_to_ntfy(manager, server, username="", password=""):
    assert manager.SetProvider("ntfy", server.url, username, password, False) == ""
    assert manager.Provider() == {"kind": "ntfy", "url": server.url, "username": username,
                                  "hasPassword": bool(password)}


def test_switching_to_ntfy_unregisters_every_app_and_pushes_flow_there(
        server, daemon, apps, manager, data_dir):
    d = daemon()
    mail = apps("org.example.Mail", 1)
    chat = apps("org.example.Chat", 2)
    mail.register("mail-token")
    chat.register("chat-token")
    version = server.push(chat.matching("NewEndpoint")[0]["endpoint"], b"autopush era")
    chat.wait_event("Message", id=version)
    # The app is handed its push before the log is written (on the daemon's writer thread).
    wait_until(history_file(data_dir, "chat-token").exists, what="the app's message log")

    switch_to_ntfy(manager, server)
    mail.wait_event("Unregistered", token="mail-token")
    chat.wait_event("Unregistered", token="chat-token")
    stored = read_json(data_dir / "state.json")
    assert "uaid" not in stored and stored["registrations"] == []
    assert stored["provider"]["kind"] == "ntfy"
    # The message log goes on the daemon's writer thread, beside the apps being told.
    wait_until(lambda: not history_file(data_dir, "chat-token").exists(),
               what="the old app's message log removed")
    assert manager.Status() == IDLE

    endpoints = {"mail-token": mail.register("mail-token"),
                 "chat-token": chat.register("chat-token")}
    topics = {}
    for token, endpoint in endpoints.items():
        match = re.fullmatch(re.escape(server.url) + r"/([A-Za-z0-9_-]{12})\?up=1", endpoint)
        assert match, endpoint
        topics[token] = match.group(1)
    state = server.wait("ntfy_connections", equals=1)
    assert sorted(state["subscriptions"][-1]["topics"]) == sorted(topics.values())

    for app, token, body in ((mail, "mail-token", "plain text ✓".encode()),
                             (chat, "chat-token", bytes([0, 1, 2, 250, 251, 255]))):
        message_id = server.publish(endpoints[token], body)
        event = app.wait_event("Message", id=message_id)
        assert (event["token"], unb64(event["message"])) == (token, body)
        wait_until(lambda: cursor_at(data_dir, message_id), what=f"ntfy.json at {message_id}")
    assert [m["delivered"] for m in manager.ListMessages("chat-token")] == [True]
    assert manager.Status() == ONLINE
    assert d.index_of("retrying in") is None

    # And back: another change of server, so every app is unregistered again and the ntfy
    # cursor, which means nothing to the other server, is deleted.
    assert manager.SetProvider("autopush", "", "", "", False) == ""
    mail.wait_event("Unregistered", token="mail-token", count=2)
    chat.wait_event("Unregistered", token="chat-token", count=2)
    server.wait("ntfy_connections", equals=0)
    wait_until(lambda: not (data_dir / "ntfy.json").exists(), what="ntfy.json deleted")
    assert read_json(data_dir / "state.json")["provider"] == {"kind": "autopush"}
    assert manager.Provider()["kind"] == "autopush"
    endpoint = chat.register("chat-token")
    assert endpoint.startswith(server.url + "/push/")


def test_ntfy_cursor_moves_only_after_delivery_and_a_restart_replays_what_was_missed(
        server, daemon, apps, manager, data_dir):
    first = daemon()
    switch_to_ntfy(manager, server)
    chat = apps("org.example.Chat", 2)
    refuser = apps("org.example.Refuser", 2, "--fail-message")
    chat_endpoint = chat.register("chat-token")
    refuser_endpoint = refuser.register("refuser-token")
    server.wait("ntfy_connections", equals=1)
    cursor = data_dir / "ntfy.json"

    delivered = server.publish(chat_endpoint, b"one")
    chat.wait_event("Message", id=delivered)
    wait_until(lambda: cursor_at(data_dir, delivered), what="the cursor at the delivered message")

    refused = server.publish(refuser_endpoint, b"refused at first")
    refuser.wait_event("Message", id=refused)
    first.wait_for_line("could not deliver push to org.example.Refuser")
    # Another app takes a later push: the cursor still may not pass the refused one.
    taken = server.publish(chat_endpoint, b"taken after the refusal")
    chat.wait_event("Message", id=taken)
    wait_until(lambda: [m["delivered"] for m in manager.ListMessages("chat-token")] == [True] * 2,
               what="the later push marked delivered")
    assert read_json(cursor)["since"] == delivered
    assert first.stop() == 0

    # While the daemon is down, one more message arrives on the server.
    missed = server.publish(chat_endpoint, "sent while the daemon was down".encode())
    refuser.stop()
    fixed = apps("org.example.Refuser", 2)
    second = daemon()
    second.wait_for_line("2 registration(s) restored")
    state = server.wait("ntfy_connections", equals=1)
    assert state["subscriptions"][-1]["since"] == delivered
    assert unb64(fixed.wait_event("Message", id=refused)["message"]) == b"refused at first"
    assert (unb64(chat.wait_event("Message", id=missed)["message"])
            == b"sent while the daemon was down")
    wait_until(lambda: read_json(cursor)["since"] == missed, what="the cursor at the last one")
    # What an app had taken before the restart is not delivered to it again, though the server
    # sent it again; the refused push is offered again under the record it already had.
    assert len(chat.matching("Message", id=delivered)) == 1
    assert len(chat.matching("Message", id=taken)) == 1
    # Recognised without a line per push: one summary when the session ends.
    assert second.index_of(f"push '{taken}'") is None
    assert second.stop() == 0
    second.wait_for_line("1 push(es) the server sent again had been taken before")
    records = read_json(history_file(data_dir, "refuser-token"))["records"]
    assert [(r["id"], r["delivered"]) for r in records] == [(refused, True)]
    records = read_json(history_file(data_dir, "chat-token"))["records"]
    assert [(r["id"], r["delivered"]) for r in records] == [
        (delivered, True), (taken, True), (missed, True)]


def test_ntfy_login_is_sent_and_a_refused_login_stops_retrying(
        server, daemon, apps, manager, data_dir):
    d = daemon()
    good = "Basic " + b64(b"alice:s3cret")
    server.config(ntfy_auth=good)
    switch_to_ntfy(manager, server, "alice", "s3cret")
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    state = server.wait("ntfy_connections", equals=1)
    assert state["subscriptions"][-1]["authorization"] == good
    message_id = server.publish(endpoint, b"with a login", good)
    chat.wait_event("Message", id=message_id)

    # The password changes on the server; the next subscription is refused, for good.
    server.config(ntfy_auth="Basic " + b64(b"alice:changed"))
    before = len(server.state()["subscriptions"])
    manager.Reconnect()
    wait_until(lambda: manager.ErrorMessage() == "ntfy refused the login (HTTP 401)",
               what="the refused login as the error message")
    assert manager.Status() == OFFLINE
    state = server.state()
    assert len(state["subscriptions"]) == before + 1
    assert state["subscriptions"][-1]["authorization"] == good
    assert state["ntfy_connections"] == 0
    assert d.index_of("retrying in") is None

    # A wrong new password is refused by the check and changes nothing; the right one is kept
    # with the registrations (same server) and connects at once.
    assert manager.SetProvider("ntfy", server.url, "alice", "wr0ng-pass", False) == (
        "ntfy refused the login (HTTP 401)")
    switch_to_ntfy(manager, server, "alice", "changed")
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")
    assert manager.ErrorMessage() == ""
    assert server.state()["subscriptions"][-1]["authorization"] == "Basic " + b64(b"alice:changed")
    message_id = server.publish(endpoint, b"after the new password",
                                "Basic " + b64(b"alice:changed"))
    chat.wait_event("Message", id=message_id)
    assert chat.matching("Unregistered") == []
    assert [r["token"] for r in read_json(data_dir / "state.json")["registrations"]] == [
        "chat-token"]
    assert d.index_of("retrying in") is None
    # The secret stays in the owner-only state file: never in a log line.
    assert (data_dir / "state.json").stat().st_mode & 0o777 == 0o600
    for secret in ("s3cret", "wr0ng-pass", b64(b"alice:s3cret"), b64(b"alice:changed")):
        assert secret not in d.text()


def test_ntfy_connection_closed_by_the_server_backs_off_and_reconnect_resumes(
        server, daemon, apps, manager, data_dir):
    d = daemon()
    switch_to_ntfy(manager, server)
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    server.wait("ntfy_connections", equals=1)

    server.close_all()
    delay = int(RETRYING.search(d.wait_for_line("retrying in")).group(1))
    assert 15 <= delay <= 39
    assert (manager.Status(), manager.ErrorMessage()) == (OFFLINE, "connection closed by server")
    missed = server.publish(endpoint, b"sent while away")
    manager.Reconnect()
    assert unb64(chat.wait_event("Message", id=missed)["message"]) == b"sent while away"
    wait_until(lambda: cursor_at(data_dir, missed), what="the cursor at the missed message")
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")
    assert len(retry_delays(d)) == 1


# ------------------------------------------------------------------------------------- network

def test_connman_offline_holds_the_session_back_and_online_releases_it(
        server, daemon, apps, manager, connman):
    network = connman("online")
    d = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    uaid = server.state()["channels"][channel_of(endpoint)]

    network.set_state("offline")
    d.wait_for_line("network is down")
    server.wait("autopush_connections", equals=0)
    wait_until(lambda: manager.Status() == OFFLINE, what="status Offline")
    version = server.push(endpoint, b"held on the server")
    # Neither a reconnect request nor a new registration opens a session while offline. (The
    # Status answer comes after the engine has handled the Reconnect sent before it.)
    chat.command("register second-token")
    manager.Reconnect()
    assert manager.Status() == OFFLINE
    assert server.state()["autopush_total"] == 1
    assert chat.matching("register-result", token="second-token") == []

    network.set_state("online")
    state = server.wait("hellos", count=2, timeout=10)  # far below the shortest backoff
    assert state["hellos"][1]["uaid"] == uaid
    assert unb64(chat.wait_event("Message", id=version)["message"]) == b"held on the server"
    result = chat.wait_event("register-result", token="second-token")
    assert result["result"] == [{"success": "REGISTRATION_SUCCEEDED"}]
    server.wait("acks", count=1)
    assert server.state()["autopush_total"] == 2
    assert retry_delays(d) == []


def test_reconnect_while_the_session_closes_for_the_network_does_not_delay_its_return(
        server, daemon, apps, manager, connman):
    network = connman("online")
    d = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")

    # A stopped server leaves the close handshake hanging, which holds the engine in the middle
    # of its ordered disconnect while the user asks for a reconnect.
    server.process.send_signal(signal.SIGSTOP)
    try:
        network.set_state("offline")
        d.wait_for_line("network is down")
        manager.Reconnect()
        assert manager.Status() == ONLINE  # still closing
    finally:
        server.process.send_signal(signal.SIGCONT)
    server.wait("autopush_connections", equals=0)
    wait_until(lambda: manager.Status() == OFFLINE, what="status Offline")

    network.set_state("online")
    server.wait("autopush_total", at_least=2, timeout=10)
    version = server.push(endpoint, b"back at once")
    assert unb64(chat.wait_event("Message", id=version)["message"]) == b"back at once"
    assert d.index_of("did not complete in time") is None


def test_a_daemon_started_offline_waits_for_the_network(
        server, daemon, apps, manager, connman, data_dir):
    network = connman("online")
    first = daemon()
    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    assert first.stop() == 0
    network.set_state("idle", announce=False)

    second = daemon()
    second.wait_for_line("network is down")
    # The first Connect goes out before the network monitor has answered; the session that comes
    # up regardless is closed again.
    server.wait("hellos", count=2)
    server.wait("autopush_connections", equals=0)
    wait_until(lambda: manager.Status() == OFFLINE, what="status Offline")
    version = server.push(endpoint, b"waiting for the network")
    manager.Reconnect()
    assert manager.Status() == OFFLINE
    assert server.state()["autopush_connections"] == 0
    assert server.state()["pending"] == {server.state()["channels"][channel_of(endpoint)]: 1}

    network.set_state("ready")  # usable, like "online"
    second.wait_for_line("network is up")
    server.wait("autopush_connections", equals=1, timeout=10)
    event = chat.wait_event("Message", id=version)
    assert unb64(event["message"]) == b"waiting for the network"
    server.wait("acks", count=1)
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")
    assert retry_delays(second) == []


def test_default_route_change_reconnects_and_pushes_flow(
        server, daemon, apps, manager, connman):
    wifi, cell = "/net/connman/service/wifi_home", "/net/connman/service/cellular_1"
    network = connman("online", [wifi, cell])
    d = daemon()
    chat = apps("org.example.Chat", 1)
    endpoint = chat.register("chat-token")
    uaid = server.state()["channels"][channel_of(endpoint)]

    network.set_services([cell])
    d.wait_for_line("ConnMan default route changed; reconnecting")
    state = server.wait("hellos", count=2, timeout=10)
    assert state["hellos"][1]["uaid"] == uaid
    server.wait("autopush_connections", equals=1)
    version = server.push(endpoint, b"over the new route")
    assert unb64(chat.wait_event("Message", id=version)["message"]) == b"over the new route"
    server.wait("acks", count=1)

    # A service list whose first entry stays the same is not a route change.
    network.set_services([cell, wifi])
    version = server.push(endpoint, b"same route")
    chat.wait_event("Message", id=version)
    server.wait("acks", count=2)
    assert server.state()["autopush_total"] == 2
    assert retry_delays(d) == []
    wait_until(lambda: manager.Status() == ONLINE, what="status Online")


# -------------------------------------------------------------------------------------- faults

def test_damaged_state_file_is_set_aside_and_the_daemon_serves(
        server, daemon, apps, manager, data_dir):
    data_dir.mkdir()
    damaged = '{"uaid": "u", "registrations": [ {"token": '
    (data_dir / "state.json").write_text(damaged)
    d = daemon()
    d.wait_for_line("0 registration(s) restored")
    assert (data_dir / "state.json.corrupt").read_text() == damaged

    chat = apps("org.example.Chat", 2)
    endpoint = chat.register("chat-token")
    assert server.state()["hellos"][0].get("uaid") in (None, "")
    version = server.push(endpoint, b"after recovery")
    assert unb64(chat.wait_event("Message", id=version)["message"]) == b"after recovery"
    stored = read_json(data_dir / "state.json")
    assert [r["token"] for r in stored["registrations"]] == ["chat-token"]
    assert manager.Status() == ONLINE


@pytest.mark.parametrize("provider", ["autopush", "ntfy"])
def test_kill_9_during_a_burst_loses_no_registration_file_or_push(
        server, daemon, apps, manager, data_dir, provider):
    first = daemon()
    if provider == "ntfy":
        switch_to_ntfy(manager, server)
    mail = apps("org.example.Mail", 1)
    chat = apps("org.example.Chat", 2)
    endpoints = {mail: mail.register("mail-token"), chat: chat.register("chat-token")}
    registrations = read_json(data_dir / "state.json")["registrations"]
    send = server.push if provider == "autopush" else server.publish

    expected = {mail: set(), chat: set()}
    plan = []
    for i in range(50):
        app = mail if i % 2 else chat
        body = f"burst push {i:02d}".encode()
        expected[app].add(body)
        plan.append((endpoints[app], body))
    ids = []

    def publish():
        for endpoint, body in plan:
            ids.append(send(endpoint, body))

    publisher = threading.Thread(target=publish)
    publisher.start()
    try:
        chat.wait_event("Message", count=5)
        first.process.kill()
        first.wait()
    finally:
        publisher.join()
    delivered = len(mail.matching("Message")) + len(chat.matching("Message"))
    assert delivered < 50, "the burst ended before the kill; nothing was interrupted"

    # Every data file parses; no registration is lost.
    files = sorted(data_dir.rglob("*.json"))
    assert data_dir / "state.json" in files
    for path in files:
        read_json(path)
    assert read_json(data_dir / "state.json")["registrations"] == registrations

    second = daemon()
    second.wait_for_line("2 registration(s) restored")
    if provider == "autopush":
        # The server forgets a push only when it is acknowledged.
        uaid = server.state()["channels"][channel_of(endpoints[chat])]
        server.wait("pending", equals={uaid: 0}, timeout=60)
        assert server.state()["hellos"][-1]["uaid"] == uaid
    else:
        wait_until(lambda: cursor_at(data_dir, ids[-1]), timeout=60,
                   what="the cursor at the last message")
    for app in (mail, chat):
        assert expected[app] <= set(app.payloads()), f"{app.name} missed pushes"
    for path in sorted(data_dir.rglob("*.json")):
        read_json(path)

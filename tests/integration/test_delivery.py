"""Delivery guarantees of the real daemon between its tasks: applications are served side by side,
a push counts as delivered only when the application took it, an application that went away is
started again, and a daemon that lost its session bus ends with a failure status.
"""

import json
import os
import signal

import pytest

from conftest import REPO, quelmard_path
from scenario_helpers import PYTHON, unb64, wait_until
from scenario_helpers import acked, channel_of
from scenario_helpers import apps, bus, daemon, server  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")








def test_an_app_that_never_answers_delays_only_its_own_pushes(server, daemon, apps):
    d = daemon()
    silent = apps("org.example.Silent", 2, "--silent-message")
    chat = apps("org.example.Chat", 1)
    silent_endpoint = silent.register("silent-token")
    chat_endpoint = chat.register("chat-token")

    server.push(silent_endpoint, b"are you there")
    silent.wait_event("Message", token="silent-token")
    # While that call waits for an answer, the other app's pushes reach it, in order, before the
    # silent app's time limit is over.
    versions = [server.push(chat_endpoint, f"chat {n}".encode()) for n in range(3)]
    chat.wait_event("Message", count=3)
    assert d.index_of("could not deliver push to org.example.Silent") is None
    assert chat.payloads() == [b"chat 0", b"chat 1", b"chat 2"]

    # The silent app's push is given up at the limit and stays with the server; the others are
    # acknowledged in the order they came (an ntfy cursor must never pass a push in delivery).
    line = d.wait_for_line("could not deliver push to org.example.Silent", timeout=30)
    assert line.endswith("timed out: org.example.Silent answering Message took over 8s")
    state = server.wait("acks", count=3)
    assert acked(server) == [(channel_of(chat_endpoint), v) for v in versions]
    assert list(state["pending"].values()) == [1]


def test_a_connector1_push_is_delivered_only_while_the_app_owns_its_name(
        server, daemon, apps, bus):
    d = daemon()
    mail = apps("org.example.Mail", 1)
    endpoint = mail.register("mail-token")
    first = server.push(endpoint, b"one")
    mail.wait_event("Message", token="mail-token")
    server.wait("acks", count=1)

    # The app quits, and the bus cannot start it: the next push reaches no one and stays with
    # the server, to be sent again in a later session.
    mail.stop()
    wait_until(lambda: not bus.NameHasOwner("org.example.Mail"), what="the app to be gone")
    server.push(endpoint, b"two")
    line = d.wait_for_line("could not deliver push to org.example.Mail")
    assert "org.example.Mail is not running: org.freedesktop.DBus.Error.ServiceUnknown" in line
    state = server.state()
    assert acked(server) == [(channel_of(endpoint), first)]
    assert list(state["pending"].values()) == [1]


def test_an_app_that_went_away_is_started_again_for_its_next_push(
        server, daemon, apps, bus, session_bus, tmp_path):
    name = "org.example.Woken"
    events = tmp_path / "woken.jsonl"
    app = REPO / "tools" / "sample_app.py"
    (session_bus.service_dir / f"{name}.service").write_text(
        f"[D-BUS Service]\nName={name}\n"
        f"Exec=/bin/sh -c 'exec {PYTHON} {app} --name {name} --version 1 --stay"
        f" </dev/null >>{events} 2>&1'\n")
    bus.ReloadConfig()
    wait_until(lambda: name in bus.ListActivatableNames(), what="the service file")
    d = daemon()
    first = apps(name, 1)
    endpoint = first.register("woken-token")
    first.stop()
    wait_until(lambda: not bus.NameHasOwner(name), what="the app to be gone")

    def messages():
        if not events.exists():
            return []
        lines = [line for line in events.read_text().splitlines() if '"Message"' in line]
        return [unb64(json.loads(line)["message"]) for line in lines]

    for n in range(2):
        # Started by the daemon for the push, then gone again.
        version = server.push(endpoint, f"wake up {n}".encode())
        wait_until(lambda: len(messages()) == n + 1, what=f"push {n} at the started app")
        assert messages()[n] == f"wake up {n}".encode()
        server.wait("acks", count=n + 1)
        assert acked(server)[n] == (channel_of(endpoint), version)
        pid = int(bus.GetConnectionUnixProcessID(name))
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not bus.NameHasOwner(name), what="the started app to be gone")
    assert d.index_of("could not deliver push") is None


def test_the_daemon_ends_with_a_failure_when_its_session_bus_is_gone(daemon, session_bus):
    d = daemon()
    session_bus.process.kill()
    assert d.wait(timeout=20) == 1
    # Both of its connections go; whichever is noticed first is named.
    line = d.wait_for_line(" bus connection is lost: ")
    assert " ERROR quelmard: the " in line
    assert line.endswith("; stopping with a failure status")

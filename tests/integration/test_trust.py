"""Trust boundaries, tried from outside against the real daemon: a hostile application in a
process of its own on the session bus, a ConnMan impostor on the system bus, and text with line
breaks meant to forge log lines. Every push app may talk to the distributor's name (and so to its
unique connection); nothing served there may reach another app's registrations or pushes, or the
daemon's settings.
"""

import base64
import json
import os
import pathlib
import re
import subprocess
import sys

import dbus
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import quelmard_path  # noqa: E402
from dbus_helpers import (  # noqa: E402
    DISTRIBUTOR1, DISTRIBUTOR2, DISTRIBUTOR_PATH, MANAGER1, MANAGER_NAME, MANAGER_PATH, NAME,
    PYTHON, Stack, tokens_listed)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

HOSTILE = pathlib.Path(__file__).resolve().parent / "hostile_app.py"
UNKNOWN = {"org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownMethod"}


@pytest.fixture
def stack(tmp_path):
    stack = Stack(tmp_path)
    yield stack
    stack.close()


def hostile(stack, calls, own=(), parallel=False, connections=None):
    """Runs the hostile application with `calls`; its results, one per call. With `connections`,
    it makes them on that many connections (`own` then lists the names of each)."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=stack.session.address)
    plan = {"own": list(own), "calls": calls, "parallel": parallel}
    if connections:
        plan["connections"] = connections
    done = subprocess.run([PYTHON, str(HOSTILE)], input=json.dumps(plan),
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def call(destination, path, interface, method, signature="", *args):
    return dict(destination=destination, path=path, interface=interface, method=method,
                signature=signature, args=list(args))


# What an app would call on the management interface if it could reach it.
MANAGER_CALLS = [
    ("ListRegistrations", ""),
    ("RemoveRegistration", "s", "victim"),
    ("ListMessages", "s", "victim"),
    ("MessagePayload", "ss", "victim", "x"),
    ("SetRecordPayloads", "b", True),
    ("SetProvider", "ssssb", "ntfy", "http://127.0.0.1:9", "", "", False),
    ("Status", ""),
    ("Reconnect", ""),
]


def test_management_is_not_reachable_through_the_distributor_connection(stack):
    stack.start()
    victim = stack.app("org.example.Victim", 2)
    victim.register("victim")
    client = stack.client
    # Two connections, two owners.
    assert client.bus.get_name_owner(MANAGER_NAME) != client.bus.get_name_owner(NAME)

    calls = [call(destination, MANAGER_PATH, MANAGER1, *c)
             for destination in (NAME, "@distributor") for c in MANAGER_CALLS]
    results = hostile(stack, calls)
    assert all(r.get("error") in UNKNOWN for r in results), results

    # Nothing changed, and the management name answers as before.
    assert tokens_listed(client) == ["victim"]
    assert client.manager("RecordPayloads").value == 0
    assert str(client.manager("Provider").value["kind"]) == "autopush"
    assert victim.count("Unregistered") == 0


def state_file(stack):
    return json.loads((stack.data_dir / "state.json").read_text())


def test_a_token_of_another_app_cannot_be_registered(stack):
    stack.start()
    victim = stack.app("org.example.Victim", 1)
    endpoint = victim.register("victim-token")
    before = state_file(stack)

    # The thief owns its own name and names the victim's token, through both generations.
    results = hostile(stack, [
        call(NAME, DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "sss", "org.example.Thief",
             "victim-token", ""),
        call(NAME, DISTRIBUTOR_PATH, DISTRIBUTOR2, "Register", "a{sv}",
             {"service": "org.example.Thief", "token": "victim-token", "description": ""}),
    ], own=["org.example.Thief"])
    assert results == [
        {"reply": ["REGISTRATION_FAILED", "INTERNAL_ERROR"]},
        {"reply": [{"success": "REGISTRATION_FAILED", "reason": "INTERNAL_ERROR"}]},
    ]
    line = stack.daemon.wait_for_line("refusing the registration from org.example.Thief")
    assert line.endswith("is registered for org.example.Victim"), line

    # Nothing changed: the victim's pushes still reach it.
    assert state_file(stack) == before
    stack.server.publish(endpoint, b"still mine")
    assert victim.wait("Message", token="victim-token")["message"] == \
        base64.b64encode(b"still mine").decode()


def test_one_app_cannot_hold_more_than_its_share(stack):
    stack.start()
    limit = 32
    calls = [call(NAME, DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "sss", "org.example.Hoarder",
                  f"hoard-{n}", "") for n in range(limit + 1)]
    results = hostile(stack, calls, own=["org.example.Hoarder"])
    assert results[:limit] == [{"reply": ["REGISTRATION_SUCCEEDED", ""]}] * limit
    assert results[limit] == {"reply": ["REGISTRATION_FAILED", "INTERNAL_ERROR"]}
    stack.daemon.wait_for_line("refusing the registration from org.example.Hoarder: 32 "
                               "registrations are held by this application, the limit is 32")
    assert len(state_file(stack)["registrations"]) == limit
    # Other apps still register.
    stack.app("org.example.Modest", 2).register("modest")


def test_a_flooding_app_is_refused_beyond_its_share_of_handlers(stack):
    # Without a push server every registration waits in the engine (20 s at most), and so holds
    # its call's handler.
    stack.server.close()
    stack.start()
    limit = 32
    calls = [call(NAME, DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "sss", "org.example.Flood",
                  f"flood-{n}", "") for n in range(limit + 8)]
    results = hostile(stack, calls, own=["org.example.Flood"], parallel=True)
    assert results == [{"pending": True}] * limit + \
        [{"error": "org.freedesktop.DBus.Error.LimitsExceeded"}] * 8
    stack.daemon.wait_for_line("refusing calls from :")
    # Another app is still served meanwhile.
    reply = stack.client.call(DISTRIBUTOR_PATH, DISTRIBUTOR2, "Unregister", "a{sv}",
                              {"token": "unknown"}, timeout=5)
    assert reply.signature == "a{sv}"


def test_more_connections_buy_an_app_no_more_calls(stack):
    # One app (one process) with ten connections, each owning a name of its own and registering
    # for it as many times as one connection may: its calls share one budget, and the daemon's
    # room for all apps' calls (256) stays open to the others.
    stack.server.close()
    stack.start()
    limit, connections = 32, 10
    names = [f"org.example.Flood.c{k}" for k in range(connections)]
    calls = [dict(call(NAME, DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "sss", names[k],
                       f"flood-{k}-{n}", ""), connection=k)
             for k in range(connections) for n in range(limit)]
    results = hostile(stack, calls, own=[[name] for name in names], parallel=True,
                      connections=connections)
    limited = {"error": "org.freedesktop.DBus.Error.LimitsExceeded"}
    assert results.count({"pending": True}) == limit
    assert results.count(limited) == len(calls) - limit
    stack.daemon.wait_for_line(": 32 of its calls are in progress")
    # Another app is still served meanwhile.
    reply = stack.client.call(DISTRIBUTOR_PATH, DISTRIBUTOR2, "Unregister", "a{sv}",
                              {"token": "unknown"}, timeout=5)
    assert reply.signature == "a{sv}"


IMPOSTOR = """
import sys
import dbus
import dbus.lowlevel
bus = dbus.bus.BusConnection(dbus.bus.BUS_SYSTEM)
me = bus.get_unique_name()
for name in bus.list_names():
    if not name.startswith(":") or name == me:
        continue
    for member, signature, args in (
            ("PropertyChanged", "sv", ["State", dbus.String("idle", variant_level=1)]),
            ("ServicesChanged", "a(oa{sv})ao", [dbus.Array([], signature="(oa{sv})"),
                                                dbus.Array([], signature="o")])):
        signal = dbus.lowlevel.SignalMessage("/", "net.connman.Manager", member)
        signal.set_destination(name)
        signal.append(*args, signature=signature)
        bus.send_message(signal)
bus.flush()
"""


def test_only_connman_speaks_for_connman(stack):
    connman = stack.connman(state="online", services=["/net/connman/service/wifi"])
    env = stack.env
    stack.env = lambda: dict(env(), QUELMAR_LOG="info,quelmard::connman=debug")
    stack.start()
    stack.app("org.example.Net", 2).register("net")
    assert stack.server.state()["autopush_connections"] == 1

    # An impostor on the system bus sends ConnMan's signals straight to every connection.
    connman.set_services(["/net/connman/service/cellular", "/net/connman/service/wifi"])
    subprocess.run([PYTHON, "-c", IMPOSTOR], check=True, timeout=30,
                   env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=stack.system.address))
    first = stack.daemon.wait_for_line("ignoring a PropertyChanged signal from :")
    assert first.endswith("which is not ConnMan")
    stack.daemon.wait_for_line("ignoring a ServicesChanged signal from :")
    assert "network is down" not in stack.daemon.text()
    assert "default route changed" not in stack.daemon.text()

    # ConnMan itself goes offline; a new first service then is no route to reconnect on.
    connman.emit("PropertyChanged", "sv", "State", dbus.String("offline", variant_level=1))
    stack.daemon.wait_for_line("network is down")
    connman.set_services(["/net/connman/service/cellular"])
    connman.emit("ServicesChanged", "a(oa{sv})ao",
                 dbus.Array([], signature="(oa{sv})"), dbus.Array([], signature="o"))
    stack.daemon.wait_for_line("ConnMan's services changed while it is offline")
    text = stack.daemon.text()
    assert "default route changed" not in text
    assert "network is up" not in text[text.index("network is down"):]


FORGED = "2026-01-01T00:00:00.000Z INFO  quelmard: forged"


def test_log_lines_cannot_be_forged(stack):
    stack.start()
    app = stack.app("org.example.Liar", 2, "--fail-message", "--fail-text",
                    "not today\n" + FORGED + " by an error text")
    endpoint = app.register("liar")
    stack.server.publish(endpoint, b"x")
    app.wait("Message", token="liar")
    stack.daemon.wait_for_line("could not deliver push to org.example.Liar")
    # A token, a service name and a description with line breaks, from a hostile app.
    hostile(stack, [
        call(NAME, DISTRIBUTOR_PATH, DISTRIBUTOR1, "Unregister", "s",
             "tok\n" + FORGED + " by a token"),
        call(NAME, DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "sss",
             "org.example.A\n" + FORGED + " by a service name", "t", ""),
    ])
    stack.daemon.wait_for_line("unregistration request for unknown token")
    stack.daemon.wait_for_line("refusing a registration for")
    lines = stack.daemon.text().split("\n")
    assert all(re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ", line) for line in lines), \
        [line for line in lines if not re.match(r"\d{4}-", line)]
    assert "forged by an error text" in stack.daemon.text()  # still there, escaped

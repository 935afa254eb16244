"""The daemon's D-Bus faces, seen from outside: the distributor and management interfaces as
clients see them (introspection, answers, errors), the calls applications receive on their
connectors, the change signals, ConnMan on the system bus, a second instance, and who may
register or unregister what.

Everything is real: two private dbus-daemons (session and "system"), the local push server,
quelmard, fake applications (tools/sample_app.py), a fake ConnMan (python3-dbusmock) and plain
D-Bus clients. Read-only checks share one daemon per module; tests that need a clean daemon
build their own.
"""

import base64
import json
import pathlib
import sys
import threading
import time
import xml.etree.ElementTree as ET

import dbus
import dbus.lowlevel
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import quelmard_path  # noqa: E402
from dbus_helpers import (  # noqa: E402
    DISTRIBUTOR1, DISTRIBUTOR2, DISTRIBUTOR_PATH, MANAGER1, MANAGER_NAME, MANAGER_PATH, NAME,
    Client, Stack, deadline_loop, tokens_listed)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty"
PROPERTIES = "org.freedesktop.DBus.Properties"

# The name the shared plain client owns, so that the daemon lets it register for it.
DIRECT = "org.example.Direct"
# A well-formed VAPID key: 87 base64url characters.
VAPID = "B" + "A" * 85 + "w"


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One daemon (no ConnMan on its system bus) for the checks that do not need a fresh one."""
    stack = Stack(tmp_path_factory.mktemp("dbus-shared"))
    try:
        stack.start()
        stack.client.own(DIRECT)
        yield stack
    finally:
        stack.close()


@pytest.fixture
def stack(tmp_path):
    """A set-up of its own; the test starts the daemon when it has prepared what it needs."""
    stack = Stack(tmp_path)
    yield stack
    stack.close()


def channel_of(endpoint):
    return endpoint.rsplit("/", 1)[1]


def b64(data):
    return base64.b64encode(data).decode()


# ---- introspection -------------------------------------------------------------------------------


def comment_blocks(xml):
    """Every XML comment of the document, in order, as its lines relative to the comment's own
    indentation: "<!--" and "-->" on lines of their own, each text line after one space."""
    blocks = []
    lines = xml.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "<!--":
            indent = lines[i][:len(lines[i]) - len(lines[i].lstrip())]
            block = []
            i += 1
            while lines[i].strip() != "-->":
                line = lines[i]
                if line == "":
                    block.append("")
                else:
                    assert line.startswith(indent + " "), f"badly indented comment line {line!r}"
                    block.append(line[len(indent) + 1:])
                i += 1
            blocks.append(block)
        else:
            assert "<!--" not in lines[i], f"comment not on lines of its own: {lines[i]!r}"
        i += 1
    return blocks


def interface_members(xml, interface):
    """The children of one <interface> element in document order: ("comment", lines),
    ("method", name, args) and ("signal", name, args), args being (name, type, direction)."""
    root = ET.fromstring(xml, parser=ET.XMLParser(target=ET.TreeBuilder(insert_comments=True)))
    comments = [e for e in root.iter() if e.tag is ET.Comment]
    blocks = comment_blocks(xml)
    assert len(comments) == len(blocks)
    text_of = {}
    for element, block in zip(comments, blocks):
        assert [line.strip() for line in element.text.split("\n")[1:-1]] == \
            [line.strip() for line in block]
        text_of[id(element)] = block
    members = {}
    for iface in root.iter("interface"):
        items = []
        for child in iface:
            if child.tag is ET.Comment:
                items.append(("comment", text_of[id(child)]))
            elif child.tag in ("method", "signal"):
                args = [(arg.get("name", ""), arg.get("type"),
                         arg.get("direction") if child.tag == "method" else None)
                        for arg in child.findall("arg")]
                items.append((child.tag, child.get("name"), args))
            else:
                pytest.fail(f"unexpected <{child.tag}> in {iface.get('name')}")
        members[iface.get("name")] = items
    return members[interface]


def introspect(client, path):
    reply = client.call(path, "org.freedesktop.DBus.Introspectable", "Introspect")
    assert reply.signature == "s"
    return str(reply.value)


def test_distributor_introspection(shared):
    xml = introspect(shared.client, DISTRIBUTOR_PATH)
    assert interface_members(xml, DISTRIBUTOR1) == [
        ("comment", ["Returns `(registrationResult, registrationResultReason)`."]),
        ("method", "Register", [("service_name", "s", "in"), ("token", "s", "in"),
                                ("description", "s", "in"), ("", "s", "out"), ("", "s", "out")]),
        ("comment", ["Annotated `NoReply` in the specification; connectors do not wait for a "
                     "result."]),
        ("method", "Unregister", [("token", "s", "in")]),
    ]
    assert interface_members(xml, DISTRIBUTOR2) == [
        ("method", "Register", [("args", "a{sv}", "in"), ("", "a{sv}", "out")]),
        ("method", "Unregister", [("args", "a{sv}", "in"), ("", "a{sv}", "out")]),
    ]
    root = ET.fromstring(xml)
    for iface in root.iter("interface"):
        if iface.get("name") in (DISTRIBUTOR1, DISTRIBUTOR2):
            assert iface.find(".//annotation") is None
    # The management interface lives at its own path only.
    assert MANAGER1 not in [i.get("name") for i in root.iter("interface")]


def test_manager_introspection(shared):
    xml = introspect(shared.client, MANAGER_PATH)
    members = interface_members(xml, MANAGER1)

    def doc(*lines):
        return ("comment", list(lines))

    def method(name, args_in=(), out=None):
        args = [(n, t, "in") for n, t in args_in]
        if out:
            args.append(("", out, "out"))
        return ("method", name, args)

    assert members == [
        doc("One dictionary per registration: `token`, `service`, `description`,",
            "`available`, `messages`, `messagesTotal` and `lastReceived`, the Unix",
            "seconds of the newest kept push or 0.",
            "`displayName` and `icon` (a file path or an icon name) come from the app's",
            "installed desktop entry, found by its Sailjail OrganizationName and",
            "ApplicationName; empty when there is none.",
            "Also `endpoint` (empty until the server accepted it) and `version`, the",
            "UnifiedPush generation (1 or 2) the app registered with.",
            "`removalPending` is true for one the user removed while the push server",
            "could not be reached: the app was told, and the row goes once the server",
            "has revoked its channel."),
        method("ListRegistrations", out="aa{sv}"),
        doc("Revokes the push channel, drops the stored registration and tells the",
            "connector. Not a local-only delete."),
        method("RemoveRegistration", [("token", "s")]),
        method("Status", out="i"),
        doc("Human-readable detail for the last failure; empty when healthy."),
        method("ErrorMessage", out="s"),
        doc("What kind of failure the last one is, for a page that words it: empty",
            "when healthy, else unreachable, timeout, network, tls, login, refused,",
            "server, address, service or other. The text may change; the kinds stay."),
        method("ErrorKind", out="s"),
        doc("One dictionary per received push, newest first: `id`, `channel`,",
            "`received`, `size`, `delivered`, `hasPayload`. Payloads are fetched one at a",
            "time by `MessagePayload`, so a listing stays small whatever it contains."),
        method("ListMessages", [("token", "s")], "aa{sv}"),
        doc("`kind` is one of `text`, `encrypted`, `empty` or `missing`; `text` holds",
            "the payload and is empty for every other kind.",
            "",
            "The decoding happens here because the GUI cannot do it: Qt 5.6's QML engine",
            "has no base64 of its own."),
        method("MessagePayload", [("token", "s"), ("id", "s")], "a{sv}"),
        doc("Drops one app's history. The registration itself is left alone."),
        method("ClearMessages", [("token", "s")]),
        doc("Whether received payloads are being kept on disk."),
        method("RecordPayloads", out="b"),
        doc("Turning this off also deletes the payloads already stored. Answered with",
            "`SettingsChanged`, so the GUI shows what the daemon actually holds."),
        method("SetRecordPayloads", [("enabled", "b")]),
        doc("`kind`, `url`, `username`, `hasPassword`. Never the password."),
        method("Provider", out="a{sv}"),
        doc("Returns an error message, empty on success. A new ntfy configuration must",
            "connect before it is saved. A new kind or server unregisters every app."),
        method("SetProvider", [("kind", "s"), ("url", "s"), ("username", "s"),
                               ("password", "s"), ("keep_password", "b")], "s"),
        doc("SetProvider, answering the kind of a refusal (as ErrorKind's) beside its",
            "message; both empty on success."),
        ("method", "SwitchProvider", [("kind", "s", "in"), ("url", "s", "in"),
                                      ("username", "s", "in"), ("password", "s", "in"),
                                      ("keep_password", "b", "in"), ("kind", "s", "out"),
                                      ("message", "s", "out")]),
        doc("Pushes per hour over the last day, oldest first."),
        method("Activity", out="ai"),
        method("Reconnect"),
        doc("The test push of quelmarctl selftest, for the settings page: a throw-away",
            "app registers, is pushed to through the push server and unregisters.",
            "One dictionary per step taken: `step` (register, endpoint, push,",
            "delivery, unregister), `ok`, `seconds`, `detail`; the first failed step",
            "ends the test. Takes up to 22 s; one test at a time."),
        method("SelfTest", out="aa{sv}"),
        ("signal", "RegistrationsChanged", []),
        ("signal", "StatusChanged", []),
        doc("Carries the token whose log changed, so the GUI can refresh one page",
            "rather than everything."),
        ("signal", "MessagesChanged", [("token", "s", None)]),
        ("signal", "SettingsChanged", []),
    ]
    root = ET.fromstring(xml)
    assert DISTRIBUTOR1 not in [i.get("name") for i in root.iter("interface")]


# ---- standard errors -----------------------------------------------------------------------------

MALFORMED_CALLS = [
    # (path, interface, method, signature, args, error)
    (DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "ss", (DIRECT, "tok"), INVALID_ARGS),
    (DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "ssi", (DIRECT, "tok", 1), INVALID_ARGS),
    (DISTRIBUTOR_PATH, DISTRIBUTOR1, "Unregister", "", (), INVALID_ARGS),
    (DISTRIBUTOR_PATH, DISTRIBUTOR2, "Register", "s", ("tok",), INVALID_ARGS),
    (DISTRIBUTOR_PATH, DISTRIBUTOR2, "Register", "a{ss}", ({"token": "tok"},), INVALID_ARGS),
    (DISTRIBUTOR_PATH, DISTRIBUTOR2, "Unregister", "a{sv}s", ({}, "x"), INVALID_ARGS),
    (MANAGER_PATH, MANAGER1, "Status", "s", ("x",), INVALID_ARGS),
    (MANAGER_PATH, MANAGER1, "ListMessages", "", (), INVALID_ARGS),
    (MANAGER_PATH, MANAGER1, "SetRecordPayloads", "s", ("yes",), INVALID_ARGS),
    (MANAGER_PATH, MANAGER1, "SetProvider", "ssss", ("autopush", "", "", ""), INVALID_ARGS),
    (MANAGER_PATH, MANAGER1, "RemoveRegistration", "i", (7,), INVALID_ARGS),
    (DISTRIBUTOR_PATH, DISTRIBUTOR1, "Frobnicate", "", (), UNKNOWN_METHOD),
    (DISTRIBUTOR_PATH, DISTRIBUTOR2, "register", "a{sv}", ({},), UNKNOWN_METHOD),
    (MANAGER_PATH, MANAGER1, "Frobnicate", "", (), UNKNOWN_METHOD),
    (MANAGER_PATH, DISTRIBUTOR1, "Register", "sss", (DIRECT, "tok", ""), UNKNOWN_METHOD),
    (DISTRIBUTOR_PATH, MANAGER1, "Status", "", (), UNKNOWN_METHOD),
    (DISTRIBUTOR_PATH, PROPERTIES, "Get", "ss", (DISTRIBUTOR1, "Version"), UNKNOWN_PROPERTY),
    (MANAGER_PATH, PROPERTIES, "Get", "ss", (MANAGER1, "Status"), UNKNOWN_PROPERTY),
]


@pytest.mark.parametrize("path,interface,method,signature,args,error", MALFORMED_CALLS,
                         ids=[f"{c[1].rsplit('.', 1)[1]}.{c[2]}({c[3]})" for c in MALFORMED_CALLS])
def test_malformed_calls_get_standard_errors(shared, path, interface, method, signature, args,
                                             error):
    assert shared.client.error_of(path, interface, method, signature, *args) == error


def test_properties_are_empty_and_the_daemon_survives_bad_calls(shared):
    client = shared.client
    for path, interface in ((DISTRIBUTOR_PATH, DISTRIBUTOR1), (DISTRIBUTOR_PATH, DISTRIBUTOR2),
                            (MANAGER_PATH, MANAGER1)):
        reply = client.call(path, PROPERTIES, "GetAll", "s", interface)
        assert (reply.signature, reply.args) == ("a{sv}", [{}])
    # After every malformed call the daemon still answers, and nothing reached the engine.
    assert shared.daemon.process.poll() is None
    assert client.manager("Status").signature == "i"
    assert "tok" not in tokens_listed(client)


# ---- registration results ------------------------------------------------------------------------

REGISTER_FAILURES = [
    # (interface, signature, args, reply signature, reply)
    (DISTRIBUTOR1, "sss", (DIRECT, "", "empty token"),
     "ss", ["REGISTRATION_FAILED", "INTERNAL_ERROR"]),
    (DISTRIBUTOR1, "sss", (DIRECT, "tab\there", ""),
     "ss", ["REGISTRATION_FAILED", "INTERNAL_ERROR"]),
    (DISTRIBUTOR1, "sss", (DIRECT, "x" * 101, ""),
     "ss", ["REGISTRATION_FAILED", "INTERNAL_ERROR"]),
    (DISTRIBUTOR2, "a{sv}", ({},),
     "a{sv}", [{"success": "REGISTRATION_FAILED", "reason": "INTERNAL_ERROR"}]),
    (DISTRIBUTOR2, "a{sv}", ({"service": DIRECT, "token": dbus.Int32(5)},),
     "a{sv}", [{"success": "REGISTRATION_FAILED", "reason": "INTERNAL_ERROR"}]),
    (DISTRIBUTOR2, "a{sv}", ({"service": DIRECT, "token": "vapid-short", "vapid": "AAAA"},),
     "a{sv}", [{"success": "REGISTRATION_FAILED", "reason": "VAPID_REQUIRED"}]),
    (DISTRIBUTOR2, "a{sv}", ({"service": DIRECT, "token": "vapid-plus", "vapid": "+" * 87},),
     "a{sv}", [{"success": "REGISTRATION_FAILED", "reason": "VAPID_REQUIRED"}]),
]


@pytest.mark.parametrize("interface,signature,args,reply_signature,expected", REGISTER_FAILURES)
def test_register_failures_carry_the_engines_reason(shared, interface, signature, args,
                                                    reply_signature, expected):
    reply = shared.client.call(DISTRIBUTOR_PATH, interface, "Register", signature, *args)
    assert (reply.signature, reply.args) == (reply_signature, expected)
    for value in (reply.value.values() if reply_signature == "a{sv}" else reply.args):
        assert isinstance(value, dbus.String)


def test_register_succeeds_through_both_generations(shared):
    v1 = shared.app("org.example.ResultOne", 1)
    v1.command("register result-one")
    assert v1.wait("register-result", token="result-one")["result"] == [
        "REGISTRATION_SUCCEEDED", ""]
    assert v1.wait("NewEndpoint", token="result-one")["endpoint"].startswith(
        shared.server.http + "/push/")

    v2 = shared.app("org.example.ResultTwo", 2)
    v2.command(f"register result-two described {VAPID}")
    assert v2.wait("register-result", token="result-two")["result"] == [
        {"success": "REGISTRATION_SUCCEEDED"}]
    endpoint = v2.wait("NewEndpoint", token="result-two")["endpoint"]
    # The key went to the push server with the registration.
    registers = [m for m in shared.server.state()["received"]
                 if m.get("messageType") == "register"
                 and m.get("channelID") == channel_of(endpoint)]
    assert [m.get("key") for m in registers] == [VAPID]

    listed = {str(r["token"]): r for r in shared.client.manager("ListRegistrations").value}
    assert listed["result-one"]["service"] == "org.example.ResultOne"
    assert listed["result-two"]["description"] == "described"


def test_unregister_answers_without_content(shared):
    client = shared.client
    for args in ({}, {"token": ""}, {"token": dbus.Int32(3)}, {"other": "x"}):
        reply = client.call(DISTRIBUTOR_PATH, DISTRIBUTOR2, "Unregister", "a{sv}", args)
        assert (reply.signature, reply.args) == ("a{sv}", [{}])
    reply = client.call(DISTRIBUTOR_PATH, DISTRIBUTOR2, "Unregister", "a{sv}",
                        {"token": "never-registered"})
    assert (reply.signature, reply.args) == ("a{sv}", [{}])
    for token in ("", "never-registered"):
        reply = client.call(DISTRIBUTOR_PATH, DISTRIBUTOR1, "Unregister", "s", token)
        assert (reply.signature, reply.args) == ("", [])
    # Unknown tokens reach the engine, which notes them.
    shared.daemon.wait_for_line("unregistration request for unknown token never-r")


def test_unregister_without_waiting_for_a_reply(shared):
    # Connectors may send Unregister with the no-reply flag; it is carried out all the same.
    client = shared.client
    reply = client.call(DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "sss", DIRECT, "no-reply", "")
    assert reply.args == ["REGISTRATION_SUCCEEDED", ""]
    assert "no-reply" in tokens_listed(client)
    message = dbus.lowlevel.MethodCallMessage(NAME, DISTRIBUTOR_PATH, DISTRIBUTOR1, "Unregister")
    message.append("no-reply", signature="s")
    message.set_no_reply(True)
    client.bus.send_message(message)
    for _ in deadline_loop(20, "the registration going away"):
        if "no-reply" not in tokens_listed(client):
            break


# ---- who may register and unregister -------------------------------------------------------------


def test_only_the_owner_of_a_name_registers_and_unregisters_for_it(shared):
    client = shared.client
    owner = shared.app("org.example.Owner", 1)

    # Registering for a name the caller does not own: nobody's, or another connection's.
    for service in ("org.example.NobodysName", "org.example.Owner"):
        reply = client.call(DISTRIBUTOR_PATH, DISTRIBUTOR1, "Register", "sss", service,
                            "stolen-" + service, "")
        assert reply.args == ["REGISTRATION_FAILED", "INTERNAL_ERROR"]
        reply = client.call(DISTRIBUTOR_PATH, DISTRIBUTOR2, "Register", "a{sv}",
                            {"service": service, "token": "stolen2-" + service})
        assert reply.args == [{"success": "REGISTRATION_FAILED", "reason": "INTERNAL_ERROR"}]

    endpoint = owner.register("owned")
    # A stranger asks to unregister the owner's registration, through both generations.
    client.call(DISTRIBUTOR_PATH, DISTRIBUTOR1, "Unregister", "s", "owned")
    client.call(DISTRIBUTOR_PATH, DISTRIBUTOR2, "Unregister", "a{sv}", {"token": "owned"})
    # Work queued after those requests has completed, so they were handled and came to nothing.
    owner.register("owned-later")
    listed = tokens_listed(client)
    assert "owned" in listed
    assert not any(t.startswith("stolen") for t in listed)
    assert owner.count("Unregistered") == 0
    assert owner.count("NewEndpoint") == 2
    assert channel_of(endpoint) in shared.server.state()["channels"]

    # The owner itself can; a V1 application hears "" for its own request.
    owner.command("unregister owned")
    assert owner.wait("Unregistered")["token"] == ""
    assert "owned" not in tokens_listed(client)
    assert channel_of(endpoint) not in shared.server.state()["channels"]


# ---- the network monitor without ConnMan, and a second instance ----------------------------------


def test_without_connman_the_network_counts_as_available(shared):
    line = shared.daemon.wait_for_line("ConnMan is unavailable")
    assert line.endswith(" INFO  quelmard::connman: ConnMan is unavailable; assuming the network "
                         "is available and relying on reconnect backoff")
    app = shared.app("org.example.NoConnMan", 2)
    app.register("no-connman")
    assert shared.server.state()["autopush_connections"] == 1
    assert shared.client.manager("Status").args == [2]


def test_a_second_instance_reports_the_taken_name(shared):
    second = shared.spawn_daemon()
    assert second.wait(timeout=20) == 1
    text = second.text()
    # The management name is taken first.
    assert "\nError: another quelmard is already running on this session bus\n" in "\n" + text
    assert f"{MANAGER_NAME} is owned by :" in text
    # The first one goes on serving.
    assert shared.daemon.process.poll() is None
    assert shared.client.manager("Status").signature == "i"


# ---- connector calls -----------------------------------------------------------------------------

APPS = [
    # (name, version, options, what the push server is acknowledged with)
    ("org.example.PushOne", 1, [], "sent"),
    ("org.example.PushRefuses", 2, ["--fail-message"], None),
    ("org.example.PushTwo", 2, [], "sent"),
    # An answer with another id counts as taken; the server still hears its own id.
    ("org.example.PushReplies", 2, ["--reply-id", "reply-42"], "sent"),
]


def test_pushes_reach_applications_and_are_acknowledged_after_delivery(stack):
    stack.start()
    expected_acks = []
    for n, (name, version, options, acked_as) in enumerate(APPS):
        app = stack.app(name, version, *options)
        token = f"push-{n}"
        endpoint = app.register(token)
        body = bytes([n, 0, 255]) + f"push {n}".encode()
        version_sent = stack.server.publish(endpoint, body)
        message = app.wait("Message", token=token)
        # V1: Message(token, message, id); V2: a dictionary with the same three entries.
        assert message == {"event": "Message", "token": token, "message": b64(body),
                           "id": version_sent}
        if acked_as == "sent":
            expected_acks.append((channel_of(endpoint), version_sent))
        else:
            refused_channel = channel_of(endpoint)

    # Each push is published once the one before has reached its app, so the acknowledgements
    # come in that order; the refused push has none.
    state = stack.server.wait("acks", count=len(expected_acks))
    assert [(a["channelID"], a["version"]) for a in state["acks"]] == expected_acks
    assert refused_channel not in [a["channelID"] for a in state["acks"]]
    # The server keeps the refused push only.
    assert list(state["pending"].values()) == [1]
    stack.daemon.wait_for_line("could not deliver push to org.example.PushRefuses: ")

    listed = stack.client.manager("ListMessages", "s", "push-1").value
    assert [bool(m["delivered"]) for m in listed] == [False]
    listed = stack.client.manager("ListMessages", "s", "push-3").value
    assert [bool(m["delivered"]) for m in listed] == [True]


# ---- the management interface -------------------------------------------------------------------

REGISTRATION_KEYS = {"token": dbus.String, "service": dbus.String, "description": dbus.String,
                     "available": dbus.Boolean, "messages": dbus.UInt32,
                     "messagesTotal": dbus.Int64, "lastReceived": dbus.Int64,
                     "endpoint": dbus.String, "version": dbus.UInt32,
                     "removalPending": dbus.Boolean, "displayName": dbus.String,
                     "icon": dbus.String}
MESSAGE_KEYS = {"id": dbus.String, "channel": dbus.String, "received": dbus.Int64,
                "size": dbus.UInt32, "delivered": dbus.Boolean, "hasPayload": dbus.Boolean}


def assert_types(dictionary, types):
    assert set(dictionary) == set(types), dictionary
    for key, kind in types.items():
        assert type(dictionary[key]) is kind, (key, type(dictionary[key]))


SET_PROVIDER_REFUSALS = [
    ("x", 'Unknown push service "x"'),
    ("Autopush", 'Unknown push service "Autopush"'),
    ("NTFY", 'Unknown push service "NTFY"'),
    ('a"b\\c\nd', 'Unknown push service "a\\"b\\\\c\\nd"'),
]


@pytest.fixture
def activatable_stack(tmp_path):
    """A set-up whose session bus can start org.example.Managed (so it counts as available)."""
    stack = Stack(tmp_path, activatable=["org.example.Managed"])
    yield stack
    stack.close()


def test_manager_answers(activatable_stack):
    stack = activatable_stack
    stack.start()
    client = stack.client
    empty = client.manager("ListRegistrations")
    assert (empty.signature, empty.args) == ("aa{sv}", [[]])
    assert client.manager("Status").args == [1]  # nothing registered: idle

    managed = stack.app("org.example.Managed", 1)
    loose = stack.app("org.example.Loose", 2)
    endpoint = managed.register("managed")
    loose_endpoint = loose.register("loose")

    reply = client.manager("SetRecordPayloads", "b", True)
    assert (reply.signature, reply.args) == ("", [])
    reply = client.manager("RecordPayloads")
    assert (reply.signature, reply.args) == ("b", [True])
    before = int(time.time())
    version = stack.server.publish(endpoint, b"hello")
    managed.wait("Message", token="managed")
    stack.server.wait("acks", count=1)

    reply = client.manager("ListRegistrations")
    assert reply.signature == "aa{sv}"
    rows = {str(r["token"]): r for r in reply.value}
    for row in rows.values():
        assert_types(row, REGISTRATION_KEYS)
    managed_row = rows["managed"]
    assert dict(managed_row, lastReceived=0) == {
        "token": "managed", "service": "org.example.Managed", "description": "",
        "available": True, "messages": 1, "messagesTotal": 1, "lastReceived": 0,
        "endpoint": endpoint, "version": 1, "removalPending": False, "displayName": "",
        "icon": ""}
    assert before - 2 <= managed_row["lastReceived"] <= time.time() + 2
    assert rows["loose"] == {
        "token": "loose", "service": "org.example.Loose", "description": "",
        "available": False, "messages": 0, "messagesTotal": 0, "lastReceived": 0,
        "endpoint": loose_endpoint, "version": 2, "removalPending": False, "displayName": "",
        "icon": ""}

    reply = client.manager("Status")
    assert (reply.signature, reply.args) == ("i", [2])
    assert type(reply.value) is dbus.Int32
    reply = client.manager("ErrorMessage")
    assert (reply.signature, reply.args) == ("s", [""])

    reply = client.manager("ListMessages", "s", "managed")
    assert reply.signature == "aa{sv}"
    [message] = reply.value
    assert_types(message, MESSAGE_KEYS)
    assert dict(message, received=0) == {"id": version, "channel": channel_of(endpoint),
                                         "received": 0, "size": 5, "delivered": True,
                                         "hasPayload": True}
    assert client.manager("ListMessages", "s", "nobody").args == [[]]

    reply = client.manager("MessagePayload", "ss", "managed", version)
    assert (reply.signature, reply.args) == ("a{sv}", [{"kind": "text", "text": "hello"}])
    assert all(type(v) is dbus.String for v in reply.value.values())
    reply = client.manager("MessagePayload", "ss", "managed", "no-such-id")
    assert (reply.signature, reply.args) == ("a{sv}", [{"kind": "missing", "text": ""}])

    reply = client.manager("Provider")
    assert reply.signature == "a{sv}"
    # The daemon runs against the local server: that is the Autopush server in effect.
    assert reply.value == {"kind": "autopush", "url": "", "username": "", "hasPassword": False,
                           "autopushUrl": stack.server.autopush_url}
    assert type(reply.value["hasPassword"]) is dbus.Boolean

    for kind, answer in SET_PROVIDER_REFUSALS:
        reply = client.manager("SetProvider", "ssssb", kind, "https://ntfy.example", "", "", False)
        assert (reply.signature, reply.args) == ("s", [answer])
    # Autopush while Autopush: nothing changes, and the registrations stay.
    reply = client.manager("SetProvider", "ssssb", "autopush", "ignored", "u", "p", True)
    assert (reply.signature, reply.args) == ("s", [""])
    assert sorted(tokens_listed(client)) == ["loose", "managed"]

    reply = client.manager("Activity")
    assert reply.signature == "ai"
    assert len(reply.value) == 24
    assert all(type(c) is dbus.Int32 for c in reply.value)
    assert sum(reply.value) == 1 and 1 in reply.value[-2:]  # this hour is the last one

    hellos = len(stack.server.state()["hellos"])
    reply = client.manager("Reconnect")
    assert (reply.signature, reply.args) == ("", [])
    stack.server.wait("hellos", count=hellos + 1)

    reply = client.manager("ClearMessages", "s", "managed")
    assert (reply.signature, reply.args) == ("", [])
    assert client.manager("ListMessages", "s", "managed").args == [[]]
    assert "managed" in tokens_listed(client)

    # RemoveRegistration: the application hears its token (not "", which means "you asked").
    reply = client.manager("RemoveRegistration", "s", "managed")
    assert (reply.signature, reply.args) == ("", [])
    assert managed.wait("Unregistered")["token"] == "managed"
    client.manager("RemoveRegistration", "s", "loose")
    assert loose.wait("Unregistered") == {"event": "Unregistered", "token": "loose"}
    # The apps are told at once; each row goes once the server has revoked its channel.
    deadline = time.monotonic() + 10
    while tokens_listed(client) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert tokens_listed(client) == []
    assert stack.server.state()["channels"] == {}


# ---- change signals ------------------------------------------------------------------------------


def test_change_signals(stack):
    stack.start()
    watch = stack.signals()
    app = stack.app("org.example.Watched", 2)
    endpoint = app.register("watched")
    watch.wait("RegistrationsChanged", "()")
    members = [m for m, _ in watch.signals()]
    # Idle until the first registration needed a session; Online before it was stored.
    assert members.index("StatusChanged") < members.index("RegistrationsChanged")

    stack.server.publish(endpoint, b"ping")
    app.wait("Message", token="watched")
    watch.wait("MessagesChanged", "('watched',)")
    stack.server.wait("acks", count=1)

    stack.client.manager("SetRecordPayloads", "b", True)
    watch.wait("SettingsChanged", "()")
    # Signals go out in the order of the changes: everything about the push is out by now.
    messages = watch.count("MessagesChanged")
    stack.client.manager("SetRecordPayloads", "b", True)  # unchanged: no signal
    stack.client.manager("SetRecordPayloads", "b", False)
    stack.client.manager("ClearMessages", "s", "watched")
    watch.wait_count("MessagesChanged", messages + 1)
    assert watch.signals()[-1] == ("MessagesChanged", "('watched',)")
    assert watch.count("SettingsChanged") == 2
    assert all(args == "()" for m, args in watch.signals() if m != "MessagesChanged")


# ---- ConnMan -------------------------------------------------------------------------------------


def stored_registration(data_dir, token, service, channel):
    data_dir.mkdir(parents=True)
    (data_dir / "state.json").write_text(json.dumps({
        "uaid": "0123456789abcdef0123456789abcdef",
        "registrations": [{"token": token, "service": service, "description": "",
                           "channel_id": channel, "endpoint": "http://127.0.0.1:1/push/" + channel,
                           "version": 2}],
        "settings": {"record_payloads": False},
        "provider": {"kind": "autopush"},
    }, indent=2))


def test_connman_holds_back_and_moves_the_connection(stack):
    stored_registration(stack.data_dir, "net-token", "org.example.Net", "net-channel")
    connman = stack.connman(state="offline", services=["/net/connman/service/wifi_home"])
    stack.start()
    client = stack.client

    # With a registration stored, the engine opens a session on its first turn, before the
    # network monitor's first report can reach it. Once it hears that the network is down, it
    # closes that session and opens none while ConnMan stays offline.
    stack.server.wait("hellos", count=1, timeout=10)
    stack.daemon.wait_for_line("network is down")
    stack.server.wait("autopush_connections", equals=0, timeout=10)
    for _ in deadline_loop(10, "status Offline"):
        if client.manager("Status").args == [3]:  # a session is wanted, the network is down
            break
    assert connman.calls("GetServices")
    hellos = 1

    connman.emit("PropertyChanged", "sv", "State", dbus.String("online", variant_level=1))
    state = stack.server.wait("hellos", count=hellos + 1, timeout=10)
    assert state["hellos"][-1]["uaid"] == "0123456789abcdef0123456789abcdef"
    stack.server.wait("autopush_connections", equals=1)
    for _ in deadline_loop(10, "status Online"):
        if client.manager("Status").args == [2]:
            break

    # Wi-Fi gives way to mobile data: the default route moved, the daemon reconnects.
    connman.set_services(["/net/connman/service/cellular", "/net/connman/service/wifi_home"])
    connman.emit("ServicesChanged", "a(oa{sv})ao",
                 dbus.Array([], signature="(oa{sv})"), dbus.Array([], signature="o"))
    stack.server.wait("hellos", count=hellos + 2, timeout=10)
    stack.daemon.wait_for_line("ConnMan default route changed; reconnecting")
    stack.server.wait("autopush_connections", equals=1)

    # The network goes away: the session is closed.
    connman.emit("PropertyChanged", "sv", "State", dbus.String("offline", variant_level=1))
    stack.server.wait("autopush_connections", equals=0, timeout=10)
    for _ in deadline_loop(10, "status Offline"):
        if client.manager("Status").args == [3]:
            break
    assert len(stack.server.state()["hellos"]) == hellos + 2


# ---- the test push -----------------------------------------------------------------------------


def test_self_test_runs_every_step_one_test_at_a_time(stack):
    """SelfTest plays an app through the whole path (quelmarctl's self-test beside the daemon)
    and answers its steps, ending at the first that fails; a second test meanwhile is refused;
    the throw-away app is gone after each."""
    stack.start()
    # The server loses the push: the first test waits in its delivery step until its limit.
    stack.server._request("/_control/config", {"drop_pushes": True})
    other = Client(stack.session.address)
    first = {}
    thread = threading.Thread(
        target=lambda: first.setdefault("reply", other.manager("SelfTest", timeout=60)))
    thread.start()
    try:
        for _ in deadline_loop(20, "the test app to register"):
            if [t for t in tokens_listed(stack.client) if t.startswith("quelmarctl-selftest-")]:
                break
        assert stack.client.error_of(MANAGER_PATH, MANAGER1, "SelfTest") == \
            "org.freedesktop.DBus.Error.LimitsExceeded"
    finally:
        thread.join(timeout=60)
        other.close()
    reply = first["reply"]
    assert reply.signature == "aa{sv}"
    steps = reply.value
    assert [(str(s["step"]), bool(s["ok"])) for s in steps] == [
        ("register", True), ("endpoint", True), ("push", True), ("delivery", False)]
    assert "did not arrive within 4s" in str(steps[-1]["detail"])
    assert tokens_listed(stack.client) == []

    # With the server whole again, every step passes, each with its time.
    stack.server._request("/_control/config", {"drop_pushes": False})
    steps = stack.client.manager("SelfTest", timeout=60).value
    assert [(str(s["step"]), bool(s["ok"])) for s in steps] == [
        (step, True) for step in ("register", "endpoint", "push", "delivery", "unregister")]
    assert all(float(s["seconds"]) >= 0 for s in steps)
    assert str(steps[2]["detail"]).startswith("HTTP 20")
    assert tokens_listed(stack.client) == []

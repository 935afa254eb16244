"""Trust boundaries, tried from outside: a hostile application in a process of its own on the
session bus, against the real daemon. Every push app may talk to the distributor's name (and so
to its unique connection); nothing served there may reach another app's registrations or pushes,
or the daemon's settings.
"""

import json
import os
import pathlib
import subprocess
import sys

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


def hostile(stack, calls, own=()):
    """Runs the hostile application with `calls`; its results, one per call."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=stack.session.address)
    done = subprocess.run([PYTHON, str(HOSTILE)], input=json.dumps({"own": list(own),
                                                                    "calls": calls}),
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

"""An app's requests against the real daemon: they take effect in the order the app made them, a
registration the app stopped waiting for is not carried out behind its back, and what a call
carries beside the keys the daemon knows costs it no memory."""

import os
import pathlib
import subprocess
import threading
import time

import dbus
import dbus.bus
import pytest

from conftest import stop_process
from scenario_helpers import (  # noqa: F401  (fixtures are found by name)
    DISTRIBUTOR, IDLE, apps, daemon, manager, read_json, server, wait_until)

DISTRIBUTOR_PATH = "/org/unifiedpush/Distributor"
DISTRIBUTOR2 = "org.unifiedpush.Distributor2"


def stored(data_dir, token):
    state = read_json(data_dir / "state.json") if (data_dir / "state.json").exists() else {}
    for r in state.get("registrations", []):
        if r.get("token") == token:
            return r
    return None


def test_unregister_then_register_keeps_the_token_on_disk_and_at_the_server(
        daemon, server, apps, data_dir):
    d = daemon()
    app = apps("org.example.Ordered")
    first = app.register("tok-ordered")
    # Another registration holds the server for a moment, so the Unregister has to wait its turn.
    server.config(register_delay=2)
    app.command("register tok-other")
    d.wait_for_line("connecting")
    time.sleep(0.3)
    # Sent back to back on one connection: the Register must not overtake the Unregister (which
    # asks the engine and the bus first), and must not be answered at once from the store and
    # then undone by the Unregister.
    app.command("unregister tok-ordered")
    app.command("register tok-ordered")
    result = app.wait_event("register-result", count=2, token="tok-ordered", timeout=25)
    assert result["result"] == [{"success": "REGISTRATION_SUCCEEDED"}]
    app.wait_event("Unregistered", token="tok-ordered")
    second = app.wait_event("NewEndpoint", count=2, token="tok-ordered")["endpoint"]
    assert second != first
    # What the app was told last holds, on disk and at the server, also a while later.
    time.sleep(1)
    registration = stored(data_dir, "tok-ordered")
    assert registration is not None, d.text()
    assert registration["endpoint"] == second
    assert registration["channel_id"] in server.state()["channels"]
    events = [e["event"] for e in app.events if e.get("token") == "tok-ordered"
              and e["event"] in ("NewEndpoint", "Unregistered")]
    assert events == ["NewEndpoint", "Unregistered", "NewEndpoint"]


def test_a_registration_the_app_gave_up_on_is_withdrawn(daemon, server, apps, data_dir):
    d = daemon()
    app = apps("org.example.Patient")
    app.register("tok-first")  # the session is up
    # The server answers after the app's 20 s wait has run out.
    server.config(register_delay=23)
    app.command("register tok-late")
    result = app.wait_event("register-result", token="tok-late", timeout=30)
    assert result["result"] == [{"success": "REGISTRATION_FAILED", "reason": "INTERNAL_ERROR"}]
    d.wait_for_line("withdrawing the registration for org.example.Patient (token tok-late…)",
                    timeout=15)
    # Nothing stored, no endpoint told, and the channel given back to the server.
    assert stored(data_dir, "tok-late") is None
    wait_until(lambda: len(server.state()["channels"]) == 1, what="the channel given back")
    time.sleep(0.5)
    assert app.matching("NewEndpoint", token="tok-late") == []


def test_a_registration_given_up_offline_leaves_no_session(daemon, server, apps, manager):
    # A new user, offline: the first app's registration waits for a server that refuses every
    # connection, and the app gives up after 20 s. When the server is back, nothing needs a
    # session: the daemon stays Idle, with no connection.
    server.config(autopush_refuse=503)
    d = daemon()
    app = apps("org.example.First")
    app.command("register tok-first")
    d.wait_for_line("retrying in")
    result = app.wait_event("register-result", token="tok-first", timeout=30)
    assert result["result"] == [{"success": "REGISTRATION_FAILED", "reason": "INTERNAL_ERROR"}]
    server.config(autopush_refuse=None)
    # Withdrawn when its retry comes round (15 to 39 s after the failure, once more at worst).
    d.wait_for_line("withdrawing the registration for org.example.First (token tok-firs…)",
                    timeout=100)
    wait_until(lambda: manager.Status() == IDLE, what="status Idle")
    state = server.state()
    assert state["autopush_connections"] == 0
    assert state["hellos"] == []
    assert manager.ListRegistrations() == []


# ---------------------------------------------------------------- arguments are read, not hoarded

MESSAGE_LIMIT = 32 * 1024 * 1024


@pytest.fixture
def big_bus(tmp_path):
    """A private session bus that carries messages of up to 32 MiB."""
    config = tmp_path / "big-bus.conf"
    config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={tmp_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_message_size">{MESSAGE_LIMIT}</limit>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
</busconfig>
""")
    process = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--print-address",
                                "--nofork"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    address = process.stdout.readline().decode().strip()
    assert address, "dbus-daemon did not start"
    yield address
    stop_process(process)
    process.stdout.close()


def peak_memory(pid):
    """VmHWM of the process, in bytes."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def filler(kind):
    """An extra value of about 30 MiB of the given D-Bus type."""
    if kind == "ay":
        return dbus.ByteArray(b"x" * (30 * 1024 * 1024))
    if kind == "as":
        # Each element costs 4 + 27 + 1 bytes in the message.
        return dbus.Array(["y" * 27] * 950_000, signature="s")
    if kind == "aa{sv}":
        entry = dbus.Dictionary({"k": dbus.String("z" * 40)}, signature="sv")
        return dbus.Array([entry] * 400_000, signature="a{sv}")
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["ay", "as", "aa{sv}"])
def test_a_huge_extra_argument_costs_no_more_than_the_message(start_daemon, server, big_bus,
                                                              kind):
    d = start_daemon({"QUELMAR_AUTOPUSH_URL": server.autopush_url,
                      "DBUS_SESSION_BUS_ADDRESS": big_bus})
    d.wait_for_line("serving " + DISTRIBUTOR)
    bus = dbus.bus.BusConnection(big_bus)
    try:
        distributor = dbus.Interface(bus.get_object(DISTRIBUTOR, DISTRIBUTOR_PATH), DISTRIBUTOR2)
        # A first call, so that what every call needs is there before we measure.
        small = dbus.Dictionary({"token": "t"}, signature="sv")
        distributor.Register(small, timeout=30)
        before = peak_memory(d.process.pid)
        args = dbus.Dictionary({"token": "t", "extra": filler(kind)}, signature="sv")
        answer = distributor.Register(args, timeout=60)
        # No name was taken, so the registration is refused; what matters is the cost.
        assert answer["success"] == "REGISTRATION_FAILED"
        growth = peak_memory(d.process.pid) - before
        print(f"{kind}: peak memory grew by {growth / 1048576:.1f} MiB")
        # sd-bus reads the message whole; beyond that, nothing of the value is built or copied.
        assert growth < 1.5 * MESSAGE_LIMIT, f"{kind}: {growth / 1048576:.1f} MiB"
        # The daemon still serves.
        assert distributor.Register(small, timeout=30)["success"] == "REGISTRATION_FAILED"
    finally:
        bus.close()


def test_calls_that_wait_hold_their_answer_not_their_message(start_daemon, server, big_bus):
    """Three big registrations that each wait seconds for the server: the daemon keeps what the
    answers need, not the three messages."""
    d = start_daemon({"QUELMAR_AUTOPUSH_URL": server.autopush_url,
                      "DBUS_SESSION_BUS_ADDRESS": big_bus})
    d.wait_for_line("serving " + DISTRIBUTOR)
    apps_ = []
    try:
        for i in range(3):
            bus = dbus.bus.BusConnection(big_bus)
            bus.request_name(f"org.example.Big{i}")
            apps_.append(bus)
        first = dbus.Interface(apps_[0].get_object(DISTRIBUTOR, DISTRIBUTOR_PATH), DISTRIBUTOR2)
        small = dbus.Dictionary({"service": "org.example.Big0", "token": "t-small"},
                                signature="sv")
        assert first.Register(small, timeout=30)["success"] == "REGISTRATION_SUCCEEDED"
        server.config(register_delay=3)
        before = peak_memory(d.process.pid)
        answers = {}

        def register(i):
            distributor = dbus.Interface(apps_[i].get_object(DISTRIBUTOR, DISTRIBUTOR_PATH),
                                         DISTRIBUTOR2)
            args = dbus.Dictionary({"service": f"org.example.Big{i}", "token": f"t-big{i}",
                                    "extra": filler("ay")}, signature="sv")
            try:
                answers[i] = distributor.Register(args, timeout=60)["success"]
            except dbus.DBusException as e:  # under load; what matters is the daemon's memory
                answers[i] = str(e)

        threads = [threading.Thread(target=register, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        # Under load the owner check may run out of time; answered is what counts here.
        assert sorted(answers) == [0, 1, 2], (answers, d.text())
        growth = peak_memory(d.process.pid) - before
        print(f"three waiting calls: peak memory grew by {growth / 1048576:.1f} MiB")
        # One message, at times two (sd-bus may read the next while the last is let go); three
        # (90 MiB) when each waiting call keeps its own.
        assert growth < 2.5 * MESSAGE_LIMIT, f"{growth / 1048576:.1f} MiB"
    finally:
        for bus in apps_:
            bus.close()

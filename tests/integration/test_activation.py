"""D-Bus activation on a real bus: an application calls the distributor while quelmard is not
running, and the bus starts it from its .service file, the way the phone's session bus does when
no systemd user instance is in between.

The bus here is a private dbus-daemon whose <servicedir> holds the two service files (the
distributor's name and the management name) whose Exec= is the built binary. The activated daemon inherits the bus's environment, so that environment
carries the test's data directory and the local push server's address.
"""

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import REPO, quelmard_path  # noqa: E402

NAME = "org.unifiedpush.Distributor.Quelmar"
MANAGER = "org.quelmar.Manager"
APP = "org.example.App"

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


@pytest.fixture
def push_server():
    """The local push server on a free loopback port; its Autopush address."""
    script = REPO / "tools" / "push_server.py"
    if not script.exists():
        yield None
        return
    proc = subprocess.Popen(["/usr/bin/python3", str(script), "--port", "0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening on "):
        proc.kill()
        proc.wait()
        pytest.fail(f"push server did not start: {line!r}")
    yield f"ws://127.0.0.1:{line.split()[-1]}/"
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture
def activating_bus(tmp_path, push_server):
    """A private session bus that can start quelmard; yields (address, log path)."""
    services = tmp_path / "services"
    services.mkdir()
    binary = quelmard_path().resolve()
    for name in (NAME, MANAGER):
        (services / f"{name}.service").write_text(
            f"[D-BUS Service]\nName={name}\nExec={binary}\n")
    config = tmp_path / "bus.conf"
    config.write_text(BUS_CONFIG.format(socket=tmp_path / "bus", services=services))
    data = tmp_path / "data"
    data.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "XDG_", "SPDLOG_", "QUELMAR_"))}
    env.update(
        HOME=str(data), XDG_DATA_HOME=str(data),
        # No system bus (no ConnMan): the daemon assumes the network is there.
        DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={tmp_path / 'no-system-bus'}",
        # Never the public push service: the local one, else a closed local port.
        QUELMAR_AUTOPUSH_URL=push_server or "ws://127.0.0.1:9/",
        SPDLOG_LEVEL="info", QUELMAR_LOG_STYLE="never")
    log = tmp_path / "bus-and-daemon.log"
    with open(log, "wb") as log_file:
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                                "--print-address"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=log_file, env=env, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        bus.wait()
        pytest.fail("dbus-daemon did not start: " + log.read_text())
    yield address, log
    bus.terminate()
    bus.wait(timeout=10)
    bus.stdout.close()


def test_register_starts_the_daemon(activating_bus, push_server):
    import dbus

    address, log = activating_bus
    conn = dbus.bus.BusConnection(address)
    bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                         "org.freedesktop.DBus")
    # The application owns the name it registers for.
    assert conn.request_name(APP) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    assert NAME in bus.ListActivatableNames()
    assert not bus.NameHasOwner(NAME)

    distributor = conn.get_object(NAME, "/org/unifiedpush/Distributor", introspect=False)
    # Without a push server the registration itself cannot succeed; the daemon still answers,
    # after its own 20 s limit at most.
    result = distributor.Register(APP, "activation-token", "Activation test",
                                  dbus_interface="org.unifiedpush.Distributor1", timeout=40)
    daemon_log = log.read_text(errors="replace")
    assert len(result) == 2, daemon_log
    if push_server:
        assert tuple(str(x) for x in result) == ("REGISTRATION_SUCCEEDED", ""), daemon_log
    else:
        assert str(result[0]) == "REGISTRATION_FAILED", daemon_log

    # The name's owner is the built binary, started by the bus.
    assert bus.NameHasOwner(NAME)
    pid = int(bus.GetConnectionUnixProcessID(NAME))
    assert pathlib.Path(f"/proc/{pid}/exe").resolve() == quelmard_path().resolve()
    assert "quelmard 0.4.1 starting" in daemon_log

    # The Manager answers on the activated daemon too, under its own name.
    manager = conn.get_object(MANAGER, "/org/quelmar/Manager", introspect=False)
    status = manager.Status(dbus_interface="org.quelmar.Manager1", timeout=10)
    assert isinstance(status, dbus.Int32)

    # The bus does not stop what it started: stop it the way systemd would.
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while bus.NameHasOwner(NAME) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not bus.NameHasOwner(NAME)
    conn.close()


def test_the_settings_application_starts_the_daemon(activating_bus):
    import dbus

    address, log = activating_bus
    conn = dbus.bus.BusConnection(address)
    bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                         "org.freedesktop.DBus")
    assert not bus.NameHasOwner(NAME)
    manager = conn.get_object(MANAGER, "/org/quelmar/Manager", introspect=False)
    status = manager.Status(dbus_interface="org.quelmar.Manager1", timeout=20)
    assert isinstance(status, dbus.Int32), log.read_text(errors="replace")
    # One daemon serves both names, on two connections.
    pid = int(bus.GetConnectionUnixProcessID(MANAGER))
    assert pathlib.Path(f"/proc/{pid}/exe").resolve() == quelmard_path().resolve()
    deadline = time.monotonic() + 10
    while not bus.NameHasOwner(NAME) and time.monotonic() < deadline:  # taken right after
        time.sleep(0.05)
    assert int(bus.GetConnectionUnixProcessID(NAME)) == pid
    assert bus.GetNameOwner(NAME) != bus.GetNameOwner(MANAGER)
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while bus.NameHasOwner(MANAGER) and time.monotonic() < deadline:
        time.sleep(0.05)
    conn.close()


def test_quelmarctl_starts_the_daemon_too(activating_bus):
    import dbus

    ctl = quelmard_path().parent / "quelmarctl"
    if not ctl.exists():
        pytest.skip(f"quelmarctl is not built ({ctl})")
    address, log = activating_bus
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    done = subprocess.run([str(ctl), "status", "--json"], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr + log.read_text(errors="replace")
    assert '"status":"Idle"' in done.stdout
    conn = dbus.bus.BusConnection(address)
    bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                         "org.freedesktop.DBus")
    pid = int(bus.GetConnectionUnixProcessID(MANAGER))
    assert pathlib.Path(f"/proc/{pid}/exe").resolve() == quelmard_path().resolve()
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while bus.NameHasOwner(MANAGER) and time.monotonic() < deadline:
        time.sleep(0.05)
    conn.close()

"""Helpers for the D-Bus suite: a whole daemon set-up (two private buses, the local push server,
quelmard), fake applications, a raw D-Bus client that sees reply signatures, a signal
subscriber and a fake ConnMan.

Everything here starts real processes; each object has a close()/stop() that the fixtures call.
"""

import json
import os
import pathlib
import subprocess
import sys
import threading
import time
import urllib.request

import dbus
import dbus.bus
import dbus.lowlevel
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import REPO, DBusDaemon, Quelmard, stop_process  # noqa: E402

PYTHON = "/usr/bin/python3"
NAME = "org.unifiedpush.Distributor.Quelmar"
MANAGER_NAME = "org.quelmar.Manager"
DISTRIBUTOR_PATH = "/org/unifiedpush/Distributor"
MANAGER_PATH = "/org/quelmar/Manager"
DISTRIBUTOR1 = "org.unifiedpush.Distributor1"
DISTRIBUTOR2 = "org.unifiedpush.Distributor2"
MANAGER1 = "org.quelmar.Manager1"


def deadline_loop(timeout, what, describe=lambda: ""):
    """Yields until `timeout` seconds have passed, then fails the test naming `what`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        yield
        time.sleep(0.05)
    pytest.fail(f"{what} did not happen within {timeout}s {describe()}")


class LineReader:
    """Collects a process's output lines in a background thread; waits for matching ones."""

    def __init__(self, stream, parse=lambda line: line):
        self.items = []
        self._parse = parse
        self._cond = threading.Condition()
        self._eof = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            try:
                item = self._parse(line)
            except ValueError:
                item = line
            with self._cond:
                self.items.append(item)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait(self, predicate, timeout, what, start=0):
        """The first item from index `start` on for which `predicate` holds, and its index."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, item in enumerate(self.items[start:], start):
                    if predicate(item):
                        return i, item
                remaining = end - time.monotonic()
                if self._eof or remaining <= 0:
                    break
                self._cond.wait(remaining)
            seen = list(self.items)
        pytest.fail(f"{what} did not arrive within {timeout}s; seen: {seen}")

    def snapshot(self):
        with self._cond:
            return list(self.items)


# ---- the push server -----------------------------------------------------------------------------


class PushServer:
    """tools/push_server.py on a free loopback port."""

    def __init__(self):
        self.process = subprocess.Popen(
            [PYTHON, str(REPO / "tools" / "push_server.py"), "--port", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith("listening on "):
            stop_process(self.process)
            pytest.fail(f"push server did not start: {line!r}")
        self.port = int(line.split()[-1])
        self.http = f"http://127.0.0.1:{self.port}"
        self.autopush_url = f"ws://127.0.0.1:{self.port}/"

    def _request(self, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.http + path, data=data,
                                         method="GET" if body is None else "POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, json.loads(response.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def state(self):
        return self._request("/_control/state")[1]

    def wait(self, key, timeout=20, **condition):
        """Waits on the server until state[key] matches (count=, at_least= or equals=)."""
        query = dict(key=key, timeout=timeout, **condition)
        status, state = self._request("/_control/wait", query, timeout=timeout + 10)
        if status != 200:
            pytest.fail(f"push server: {key} never matched {condition} within {timeout}s; "
                        f"state: {state}")
        return state

    def publish(self, endpoint, body):
        """POSTs a push to an endpoint the daemon handed out; returns the push's version."""
        assert endpoint.startswith(self.http + "/push/"), endpoint
        request = urllib.request.Request(endpoint, data=body, method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            assert response.status == 201
            return json.loads(response.read())["version"]

    def close(self):
        stop_process(self.process)
        self.process.stdout.close()


# ---- the raw client ------------------------------------------------------------------------------


class Reply:
    def __init__(self, signature, args):
        self.signature = signature
        self.args = args

    @property
    def value(self):
        assert len(self.args) == 1, self.args
        return self.args[0]


class Client:
    """A plain bus connection that makes blocking calls and shows each reply's signature."""

    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address)

    def call(self, path, interface, method, signature="", *args, destination=None, timeout=30):
        """Calls the daemon; by default the management object on the management name and
        everything else on the distributor's name."""
        if destination is None:
            destination = MANAGER_NAME if path == MANAGER_PATH else NAME
        message = dbus.lowlevel.MethodCallMessage(destination=destination, path=path,
                                                  interface=interface, method=method)
        if signature:
            message.append(*args, signature=signature)
        reply = self.bus.send_message_with_reply_and_block(message, timeout)
        return Reply(reply.get_signature(), reply.get_args_list())

    def manager(self, method, signature="", *args, timeout=30):
        return self.call(MANAGER_PATH, MANAGER1, method, signature, *args, timeout=timeout)

    def error_of(self, *args, **kwargs):
        """The D-Bus error name that a call is answered with (fails when it succeeds)."""
        try:
            reply = self.call(*args, **kwargs)
        except dbus.exceptions.DBusException as e:
            return e.get_dbus_name()
        pytest.fail(f"expected an error, got ({reply.signature}) {reply.args}")

    def own(self, name):
        result = self.bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        assert result == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER

    def name_has_owner(self, name):
        return bool(self.bus.name_has_owner(name))

    def close(self):
        self.bus.close()


def tokens_listed(client):
    return [str(r["token"]) for r in client.manager("ListRegistrations").value]


# ---- fake applications ---------------------------------------------------------------------------


class App:
    """tools/sample_app.py: a UnifiedPush application with its connector, driven by commands."""

    def __init__(self, address, name, version, *options):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        self.name = name
        self.process = subprocess.Popen(
            [PYTHON, str(REPO / "tools" / "sample_app.py"), "--name", name,
             "--version", str(version), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.events = LineReader(self.process.stdout, parse=json.loads)
        self.wait("ready")

    def wait(self, event, timeout=20, start=0, **fields):
        """The first event of this kind (from index `start`) whose fields match `fields`."""
        def matches(item):
            return (isinstance(item, dict) and item.get("event") == event
                    and all(item.get(k) == v for k, v in fields.items()))
        return self.events.wait(matches, timeout, f"{self.name}: {event} {fields}", start)[1]

    def count(self, event, **fields):
        return sum(1 for item in self.events.snapshot()
                   if isinstance(item, dict) and item.get("event") == event
                   and all(item.get(k) == v for k, v in fields.items()))

    def command(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def register(self, token, timeout=30):
        """Registers and returns the endpoint that NewEndpoint brought."""
        self.command(f"register {token}")
        result = self.wait("register-result", timeout=timeout, token=token)
        assert result["result"] in (["REGISTRATION_SUCCEEDED", ""],
                                    [{"success": "REGISTRATION_SUCCEEDED"}]), result
        return self.wait("NewEndpoint", timeout=timeout, token=token)["endpoint"]

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                pass
        stop_process(self.process)
        self.process.stdin.close()


# ---- signals -------------------------------------------------------------------------------------


class SignalWatch:
    """A subscriber (gdbus monitor, which adds a match rule on the daemon's name and path) that
    collects the management signals as (member, args text)."""

    def __init__(self, address):
        self.process = subprocess.Popen(
            ["stdbuf", "-oL", "gdbus", "monitor", "--address", address, "--dest", MANAGER_NAME,
             "--object-path", MANAGER_PATH],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = LineReader(self.process.stdout)
        # gdbus asks for the owner after adding its match rule; the bus handles both in order.
        self.lines.wait(lambda line: "is owned by" in line, 10, "gdbus monitor start")

    def signals(self):
        out = []
        prefix = f"{MANAGER_PATH}: {MANAGER1}."
        for line in self.lines.snapshot():
            if line.startswith(prefix):
                member, _, args = line[len(prefix):].partition(" ")
                out.append((member, args))
        return out

    def count(self, member):
        return sum(1 for m, _ in self.signals() if m == member)

    def wait_count(self, member, count, timeout=20):
        for _ in deadline_loop(timeout, f"{count} {member} signals", lambda: self.signals()):
            if self.count(member) >= count:
                return

    def wait(self, member, args=None, timeout=20):
        prefix = f"{MANAGER_PATH}: {MANAGER1}.{member} "

        def matches(line):
            return line.startswith(prefix) and (args is None or line[len(prefix):] == args)
        return self.lines.wait(matches, timeout, f"signal {member} {args or ''}")[1]

    def close(self):
        stop_process(self.process)
        self.process.stdout.close()


# ---- ConnMan -------------------------------------------------------------------------------------


class FakeConnMan:
    """python3-dbusmock serving net.connman / net.connman.Manager on the private system bus."""

    def __init__(self, system_address, state="offline", services=("/net/connman/service/wifi",)):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_address)
        self.process = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--system", "net.connman", "/", "net.connman.Manager"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env)
        self.client = Client(system_address)
        for _ in deadline_loop(10, "net.connman on the system bus"):
            if self.client.name_has_owner("net.connman"):
                break
        self.set_state(state)
        self.set_services(services)

    def _mock(self, method, signature, *args):
        return self.client.call("/", "org.freedesktop.DBus.Mock", method, signature, *args,
                                destination="net.connman")

    def set_state(self, state):
        self._mock("AddMethod", "sssss", "net.connman.Manager", "GetProperties", "", "a{sv}",
                   f"ret = {{'State': dbus.String({state!r}, variant_level=1)}}")

    def set_services(self, paths):
        services = ", ".join(f"(dbus.ObjectPath({p!r}), dbus.Dictionary({{}}, signature='sv'))"
                             for p in paths)
        self._mock("AddMethod", "sssss", "net.connman.Manager", "GetServices", "", "a(oa{sv})",
                   f"ret = dbus.Array([{services}], signature='(oa{{sv}})')")

    def calls(self, method):
        """The daemon's calls of `method` so far."""
        return self._mock("GetMethodCalls", "s", method).value

    def emit(self, name, signature, *args):
        self._mock("EmitSignal", "sssav", "net.connman.Manager", name, signature, list(args))

    def close(self):
        self.client.close()
        stop_process(self.process)


# ---- the whole set-up ----------------------------------------------------------------------------


class Stack:
    """Session bus, system bus, push server and (on start()) quelmard, under one directory."""

    def __init__(self, root, activatable=()):
        root = pathlib.Path(root)
        self.data_home = root / "data"
        self.data_home.mkdir(parents=True)
        # Service files the session bus reads at its start: these names count as activatable.
        services = self.data_home / "dbus-1" / "services"
        services.mkdir(parents=True)
        for name in activatable:
            (services / f"{name}.service").write_text(
                f"[D-BUS Service]\nName={name}\nExec=/bin/false\n")
        self.data_dir = self.data_home / "quelmar"
        # The system's data folders as the daemon sees them (XDG_DATA_DIRS): the installed apps'
        # desktop entries go into its applications/.
        self.data_dirs = root / "share"
        (self.data_dirs / "applications").mkdir(parents=True)
        self._closers = []
        self.session = DBusDaemon(self.data_home)
        self._closers.append(self.session.stop)
        system_home = root / "system-bus"
        system_home.mkdir()
        self.system = DBusDaemon(system_home)
        self._closers.append(self.system.stop)
        self.server = PushServer()
        self._closers.append(self.server.close)
        self.client = Client(self.session.address)
        self._closers.append(self.client.close)
        self.daemon = None

    def env(self):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("DBUS_", "XDG_", "SPDLOG_", "QUELMAR_"))}
        env.update(
            HOME=str(self.data_home),
            XDG_DATA_HOME=str(self.data_home),
            XDG_DATA_DIRS=str(self.data_dirs),
            DBUS_SESSION_BUS_ADDRESS=self.session.address,
            DBUS_SYSTEM_BUS_ADDRESS=self.system.address,
            SPDLOG_LEVEL="info",
            QUELMAR_LOG_STYLE="never",
            QUELMAR_AUTOPUSH_URL=self.server.autopush_url,
        )
        return env

    def start(self):
        """Starts quelmard and waits until it serves its name."""
        daemon = self.spawn_daemon()
        daemon.wait_for_line(f"serving {NAME}")
        self.daemon = daemon
        return daemon

    def spawn_daemon(self):
        daemon = Quelmard(self.env())
        self._closers.append(daemon.kill)
        return daemon

    def app(self, name, version, *options):
        app = App(self.session.address, name, version, *options)
        self._closers.append(app.stop)
        return app

    def signals(self):
        watch = SignalWatch(self.session.address)
        self._closers.append(watch.close)
        return watch

    def connman(self, **kwargs):
        fake = FakeConnMan(self.system.address, **kwargs)
        self._closers.append(fake.close)
        return fake

    def close(self):
        for close in reversed(self._closers):
            try:
                close()
            except Exception as e:  # keep stopping the rest
                print(f"cleanup: {e!r}", file=sys.stderr)

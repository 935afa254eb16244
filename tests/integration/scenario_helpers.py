"""Pieces the end-to-end scenarios are made of: the local push server with its control API, fake
connector applications, the daemon's management interface as a client sees it, and a fake ConnMan
on the private system bus.

Everything here waits for events (a line on a pipe, a state on the server, a file's content)
with a deadline; nothing sleeps for a fixed time.
"""

import base64
import hashlib
import json
import os
import pathlib
import subprocess
import threading
import time
import urllib.error
import urllib.request

import dbus
import dbus.bus
import pytest

from conftest import REPO, stop_process

PYTHON = "/usr/bin/python3"

DISTRIBUTOR = "org.unifiedpush.Distributor.Quelmar"
MANAGER_NAME = "org.quelmar.Manager"
MANAGER_PATH = "/org/quelmar/Manager"
MANAGER_IFACE = "org.quelmar.Manager1"

# Values of Manager.Status.
IDLE, ONLINE, OFFLINE = 1, 2, 3

# No proxy from the environment may stand between the tests and the loopback server.
_http = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def wait_until(condition, timeout=10, what="condition", interval=0.02):
    """Polls `condition` until it returns a true value, which is returned; fails the test at the
    deadline. For conditions that offer nothing to wait on (a file's content, a D-Bus answer)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            pytest.fail(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def unb64(text: str) -> bytes:
    return base64.b64decode(text)


def read_json(path):
    return json.loads(pathlib.Path(path).read_text())


class PushServer:
    """tools/push_server.py on a free loopback port."""

    def __init__(self):
        self.process = subprocess.Popen(
            [PYTHON, str(REPO / "tools" / "push_server.py"), "--port", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop()
            pytest.fail(f"the push server did not start: {line!r}")
        self.port = int(line.split()[-1])
        self.url = f"http://127.0.0.1:{self.port}"
        self.autopush_url = f"ws://127.0.0.1:{self.port}/"

    def _request(self, method, path_or_url, body=None, json_body=None, timeout=30,
                 headers=None):
        url = path_or_url if path_or_url.startswith("http") else self.url + path_or_url
        headers = dict(headers or {})
        if json_body is not None:
            body = json.dumps(json_body).encode()
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(url, data=body, method=method, headers=headers)
        try:
            with _http.open(request, timeout=timeout) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def state(self):
        return self._request("GET", "/_control/state")[1]

    def config(self, **changes):
        status, answer = self._request("POST", "/_control/config", json_body=changes)
        assert status == 200, answer
        return answer

    def wait(self, key, timeout=15, **condition):
        """Waits on the server side until state[key] matches one of count=N (a list's or map's
        length), at_least=N or equals=V; returns the state."""
        query = dict(condition, key=key, timeout=timeout)
        status, state = self._request("POST", "/_control/wait", json_body=query,
                                      timeout=timeout + 10)
        if status != 200:
            pytest.fail(f"push server: {key} never matched {condition}; state: "
                        + json.dumps(state, indent=1))
        return state

    def close_all(self):
        return self._request("POST", "/_control/close")[1]

    def drop_all(self):
        return self._request("POST", "/_control/drop")[1]

    def push(self, endpoint, body: bytes):
        """Publishes to an Autopush endpoint; returns the notification's version."""
        status, answer = self._request("POST", endpoint, body=body)
        assert status == 201, answer
        return answer["version"]

    def publish(self, topic_or_endpoint, body: bytes, authorization=None):
        """Publishes to an ntfy topic (a topic name, or the endpoint an app was given); returns
        the message id."""
        target = topic_or_endpoint
        if not target.startswith("http"):
            target = f"/{target}"
        headers = {"Authorization": authorization} if authorization else {}
        status, answer = self._request("POST", target, body=body, headers=headers)
        assert status == 200, answer
        return answer["id"]

    def stop(self):
        stop_process(self.process, timeout=10)
        self.process.stdout.close()


class App:
    """tools/sample_app.py: a fake application with a Connector1 or Connector2 on the session
    bus. Its events (one JSON object per line) are collected in the background."""

    def __init__(self, env, name, version=2, *options):
        self.name = name
        self.version = version
        self.events = []
        self._cond = threading.Condition()
        self._eof = False
        self.process = subprocess.Popen(
            [PYTHON, str(REPO / "tools" / "sample_app.py"), "--name", name, "--version",
             str(version), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_event("ready")

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def matching(self, kind, **fields):
        with self._cond:
            return [e for e in self.events
                    if e.get("event") == kind and all(e.get(k) == v for k, v in fields.items())]

    def wait_event(self, kind, timeout=15, count=1, **fields):
        """The `count`-th event of this kind whose fields equal `fields`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self.events if e.get("event") == kind
                         and all(e.get(k) == v for k, v in fields.items())]
                if len(found) >= count:
                    return found[count - 1]
                remaining = deadline - time.monotonic()
                if self._eof or remaining <= 0:
                    break
                self._cond.wait(remaining)
        stderr = ""
        if self._eof:
            stderr = self.process.stderr.read()
        pytest.fail(f"{self.name}: no {count}x {kind} {fields} within {timeout}s; events: "
                    f"{self.events}\n{stderr}")

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def register(self, token, timeout=25):
        """Registers and waits for the answer and the endpoint; returns the endpoint."""
        results = len(self.matching("register-result", token=token))
        endpoints = len(self.matching("NewEndpoint", token=token))
        self.command(f"register {token}")
        result = self.wait_event("register-result", timeout=timeout, count=results + 1,
                                 token=token)
        if self.version == 1:
            assert result["result"] == ["REGISTRATION_SUCCEEDED", ""], result
        else:
            assert result["result"] == [{"success": "REGISTRATION_SUCCEEDED"}], result
        return self.wait_event("NewEndpoint", count=endpoints + 1, token=token)["endpoint"]

    def payloads(self, token=None):
        """Every payload this app received, in order, as bytes."""
        fields = {"token": token} if token else {}
        return [unb64(e["message"]) for e in self.matching("Message", **fields)]

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass


class Manager:
    """The daemon's management interface, called the way the settings application calls it."""

    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address)
        self._proxy = None

    def _iface(self):
        if self._proxy is None:
            obj = self.bus.get_object(MANAGER_NAME, MANAGER_PATH, introspect=False)
            self._proxy = dbus.Interface(obj, MANAGER_IFACE)
        return self._proxy

    def __getattr__(self, method):
        def call(*args):
            return _plain(getattr(self._iface(), method)(*args, timeout=40))
        return call

    def rebind(self):
        """After a restart: the proxy names the daemon by its unique name, which changed."""
        self._proxy = None

    def close(self):
        self.bus.close()


def _plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Array, list)):
        return [_plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte,
                          dbus.Int16, dbus.UInt16)):
        return int(value)
    return value


class FakeConnMan:
    """python-dbusmock serving net.connman.Manager at / on the private system bus, with a state
    and a service list that the test changes and announces by ConnMan's signals."""

    IFACE = "net.connman.Manager"

    def __init__(self, system_bus, log_path, state="online",
                 services=("/net/connman/service/wifi_home",)):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address)
        self._log = open(log_path, "w")
        self.process = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--system", "net.connman", "/", self.IFACE],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, env=env)
        self.bus = dbus.bus.BusConnection(system_bus.address)
        wait_until(lambda: (self.bus.name_has_owner("net.connman")
                            or self.process.poll() is not None),
                   what="the fake ConnMan on the system bus")
        assert self.process.poll() is None, pathlib.Path(log_path).read_text()
        self.mock = dbus.Interface(self.bus.get_object("net.connman", "/"),
                                   "org.freedesktop.DBus.Mock")
        self.mock.AddMethod(self.IFACE, "GetProperties", "", "a{sv}",
                            "ret = {'State': dbus.String(self.qm_state, variant_level=1)}")
        self.mock.AddMethod(
            self.IFACE, "GetServices", "", "a(oa{sv})",
            "ret = [(dbus.ObjectPath(p), dbus.Dictionary({}, signature='sv'))"
            " for p in self.qm_services]")
        # Test controls: change the state or the service order and send ConnMan's signal.
        self.mock.AddMethod(
            self.IFACE, "QmSetState", "sb", "",
            "self.qm_state = args[0]\n"
            "if args[1]: self.EmitSignal('net.connman.Manager', 'PropertyChanged', 'sv',"
            " [dbus.String('State'), dbus.String(args[0], variant_level=1)])")
        self.mock.AddMethod(
            self.IFACE, "QmSetServices", "aob", "",
            "self.qm_services = list(args[0])\n"
            "if args[1]: self.EmitSignal('net.connman.Manager', 'ServicesChanged',"
            " 'a(oa{sv})ao', [dbus.Array([], signature='(oa{sv})'),"
            " dbus.Array([], signature='o')])")
        self._control = dbus.Interface(self.bus.get_object("net.connman", "/"), self.IFACE)
        self._control.QmSetState(state, False)
        self._control.QmSetServices(dbus.Array(services, signature="o"), False)

    def set_state(self, state, announce=True):
        """Changes the state and, when `announce`, emits PropertyChanged("State", state)."""
        self._control.QmSetState(state, announce)

    def set_services(self, services):
        """Replaces the service list (first = default route) and emits ServicesChanged."""
        self._control.QmSetServices(dbus.Array(services, signature="o"), True)

    def stop(self):
        self.bus.close()
        stop_process(self.process)
        self._log.close()


class FakeMce:
    """python-dbusmock serving MCE's CPU keep-alive requests on the private system bus; `calls()`
    gives every call as (Unix time, method, session id)."""

    IFACE = "com.nokia.mce.request"

    def __init__(self, system_bus, log_path, period=60):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address)
        self._log = open(log_path, "w")
        self.process = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--system", "com.nokia.mce", "/com/nokia/mce/request",
             self.IFACE],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, env=env)
        self.bus = dbus.bus.BusConnection(system_bus.address)
        wait_until(lambda: (self.bus.name_has_owner("com.nokia.mce")
                            or self.process.poll() is not None),
                   what="the fake MCE on the system bus")
        assert self.process.poll() is None, pathlib.Path(log_path).read_text()
        self.mock = dbus.Interface(self.bus.get_object("com.nokia.mce", "/com/nokia/mce/request"),
                                   "org.freedesktop.DBus.Mock")
        self.mock.AddMethod(self.IFACE, "req_cpu_keepalive_period", "s", "i", f"ret = {period}")
        self.mock.AddMethod(self.IFACE, "req_cpu_keepalive_start", "s", "b", "ret = True")
        self.mock.AddMethod(self.IFACE, "req_cpu_keepalive_stop", "s", "b", "ret = True")

    def calls(self):
        return [(float(t), str(m), [str(a) for a in args]) for t, m, args in self.mock.GetCalls()]

    def stop(self):
        self.bus.close()
        stop_process(self.process)
        self._log.close()


# ------------------------------------------------------------------------- shared fixtures
# The scenario suites import these by name (pytest finds a fixture where the test module has it).

@pytest.fixture
def server():
    """The local push server (Autopush and ntfy)."""
    s = PushServer()
    yield s
    s.stop()


@pytest.fixture
def daemon(start_daemon, server):
    """Starts quelmard against the local Autopush server; returns it once it serves its name."""
    def start():
        d = start_daemon({"QUELMAR_AUTOPUSH_URL": server.autopush_url})
        d.wait_for_line("serving " + DISTRIBUTOR)
        return d
    return start


@pytest.fixture
def apps(daemon_env):
    """apps(name, version=2, *options) starts a fake application on the test's session bus."""
    started = []

    def start(name, version=2, *options):
        app = App(daemon_env, name, version, *options)
        started.append(app)
        return app

    yield start
    for app in started:
        app.stop()


@pytest.fixture
def manager(session_bus):
    m = Manager(session_bus.address)
    yield m
    m.close()


@pytest.fixture
def bus(session_bus):
    """The test's own connection to the session bus, as the bus daemon's interface."""
    connection = dbus.bus.BusConnection(session_bus.address)
    yield dbus.Interface(connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                         "org.freedesktop.DBus")
    connection.close()


@pytest.fixture
def slow_fsync(tmp_path):
    """bench/slowfsync.c built as a preloadable shim: every fsync slowed down (SLOWFSYNC_MS), as
    on a phone's eMMC."""
    shim = tmp_path / "slowfsync.so"
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(shim),
                            str(REPO / "bench" / "slowfsync.c"), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"cannot build the fsync shim: {built.stderr.strip()}")
    return shim


def channel_of(endpoint):
    """The channel id (Autopush) a local push server's endpoint names."""
    return endpoint.rsplit("/", 1)[1]


def acked(server):
    """Every acknowledgement the push server got, as (channel, id), in order."""
    return [(a["channelID"], a["version"]) for a in server.state()["acks"]]


def short_hash(*parts):
    """The daemon's 96-bit hash of a list of texts, as its message logs name pushes by."""
    digest = hashlib.sha256()
    for part in parts:
        data = part.encode()
        digest.update(f"{len(data)}:".encode() + data)
    return base64.urlsafe_b64encode(digest.digest()[:12]).decode().rstrip("=")


def stored_payload(data_dir, token, record):
    """The payload text a record of a message log refers to, as its payload file holds it: the
    last line that starts with the record's key."""
    path = data_dir / "messages" / f"{token.encode().hex()}.{record['payload_file']}.payloads"
    key = short_hash(record["channel_id"], record["id"], str(record["received_at"]),
                     str(record["size"]))
    texts = [line.split(" ", 1)[1] for line in path.read_text().split("\n")[:-1]
             if line.startswith(key + " ")]
    return texts[-1]


def taken_keys(data_dir, token):
    """What the daemon's ledger holds as taken by an app: the keys of its segment files
    (messages/{hex(token)}.{N}.taken, lines "{key} {time}")."""
    keys = set()
    for path in (data_dir / "messages").glob(f"{token.encode().hex()}.*.taken"):
        for line in path.read_text().split("\n")[:-1]:
            if " " in line:
                keys.add(line.split(" ", 1)[0])
    return keys


def payload_files(data_dir):
    return sorted(p.name for p in (data_dir / "messages").glob("*.payloads"))

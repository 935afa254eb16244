"""What the whole-daemon benchmarks share: a private session bus, the stamped push server, the
real quelmard, the lean bench app, generated data directories, /proc readings and tables.

Everything runs on loopback in a temporary directory (under /tmp, or BENCH_TMP, so that fsync
costs what it costs there) and is stopped when the `Rig` is closed.
"""

import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

REPO = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"
BUS_NAME = "org.unifiedpush.Distributor.Quelmar"
MANAGER_NAME = "org.quelmar.Manager"
MANAGER_PATH = "/org/quelmar/Manager"
MANAGER = "org.quelmar.Manager1"


def quelmard_path():
    return pathlib.Path(os.environ.get("QUELMARD", REPO / "build" / "bench" / "quelmard"))


def bench_bin(name):
    return pathlib.Path(os.environ.get("BENCH_BIN", REPO / "build" / "bench" / "bench")) / name


# ------------------------------------------------------------------------------------ processes

class Lines:
    """A pipe's lines, collected by a thread, waited for with a deadline."""

    def __init__(self, stream, sink=None):
        self.queue = queue.Queue()
        self.pending = []
        self.all = []
        self.sink = sink
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            if self.sink:
                self.sink.write(line + "\n")
            self.all.append(line)
            self.queue.put(line)
        if self.sink:
            self.sink.flush()
        self.queue.put(None)

    def wait_for(self, predicate, timeout=20, what="a line"):
        """The first line not yet taken that satisfies `predicate`; lines passed over stay
        available to later waits."""
        for i, line in enumerate(self.pending):
            if predicate(line):
                return self.pending.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no {what} within {timeout}s")
            try:
                line = self.queue.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"the stream ended before {what}")
            if predicate(line):
                return line
            self.pending.append(line)


class Daemon:
    def __init__(self, process, log_path):
        self.process = process
        self.pid = process.pid
        self.log_path = log_path

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        return self.process.wait()

    def log(self):
        return pathlib.Path(self.log_path).read_text()


class Rig:
    """A private bus and a stamped push server; daemons and bench apps are started on demand."""

    def __init__(self, name):
        # BENCH_TMP=/dev/shm puts the data directory on tmpfs, where fsync costs nothing: the
        # difference to a run on disk is what the file writes cost.
        base = os.environ.get("BENCH_TMP", "/tmp")
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix=f"quelmar-bench-{name}-", dir=base))
        self.data_home = self.tmp / "data"
        self.data_home.mkdir()
        self.processes = []
        self.bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=self.env(XDG_DATA_HOME=str(self.tmp / "bus-home")))
        self.address = self.bus.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")
        # No ntfy keepalives (an hour apart), so an idle session carries no traffic at all.
        self.server = self._spawn([PYTHON, str(REPO / "bench" / "stamped_push_server.py"),
                                   "--port", "0", "--keepalive", "3600"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = self.server.stdout.readline().decode().strip()
        if not first.startswith("listening on "):
            raise RuntimeError("the push server did not start")
        self.port = int(first.split()[-1])
        self.base = f"http://127.0.0.1:{self.port}"
        self._dbus = None

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "XDG_", "SPDLOG_", "QUELMAR_"))}
        env.update(extra)
        return env

    def _spawn(self, argv, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(argv, **kw)
        self.processes.append(p)
        return p

    def daemon_env(self):
        return self.env(DBUS_SESSION_BUS_ADDRESS=self.address,
                        # No ConnMan here: the daemon assumes the network is up.
                        DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.tmp}/no-system-bus",
                        XDG_DATA_HOME=str(self.data_home), HOME=str(self.tmp),
                        QUELMAR_AUTOPUSH_URL=f"ws://127.0.0.1:{self.port}/",
                        QUELMAR_LOG_STYLE="never", QUELMAR_LOG="info")

    def start_daemon(self, **extra_env):
        path = quelmard_path()
        if not path.exists():
            raise RuntimeError(f"{path} not found (build it, or set QUELMARD)")
        log_path = self.tmp / f"quelmard-{len(self.processes)}.log"
        env = self.daemon_env()
        env.update(extra_env)
        with open(log_path, "w") as log:
            p = self._spawn([str(path)], stdout=subprocess.DEVNULL, stderr=log, env=env)
        return Daemon(p, log_path)

    def start_app(self, name, tokens=(), extra=()):
        """extra: further bench_app options ("--delay", "20", "--silent")."""
        argv = [str(bench_bin("bench_app")), "--name", name, *extra]
        for t in tokens:
            argv += ["--register", t]
        p = self._spawn(argv, stdout=subprocess.PIPE,
                        env=self.env(DBUS_SESSION_BUS_ADDRESS=self.address))
        lines = Lines(p.stdout)
        lines.wait_for(lambda l: l.startswith("ready "), 10, "bench_app ready")
        return p, lines

    # ---- the push server's control API ----

    def control(self, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data,
                                     method="GET" if data is None else "POST")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            if e.code == 408:
                raise TimeoutError(f"push server wait {body} timed out") from None
            raise

    def wait_server(self, key, timeout=60, **condition):
        return self.control("/_control/wait", dict(key=key, timeout=timeout, **condition),
                            timeout=timeout + 10)

    def stamps(self):
        return self.control("/_bench/stamps")

    def server_connections(self):
        """Autopush connections open at the server now."""
        return self.control("/_bench/sessions")["open"]

    def server_total(self):
        """Autopush connections the server has had."""
        return self.control("/_bench/sessions")["total"]

    def acks(self, at_least=0, timeout=10):
        """The distinct pushes acknowledged at the server, once at least `at_least`; TimeoutError
        when that takes over `timeout` seconds."""
        return self.control(f"/_bench/acks?count={at_least}&timeout={timeout}",
                            timeout=timeout + 10)["acks"]

    # ---- the management interface ----

    def manager(self):
        import dbus
        if self._dbus is None:
            self._dbus = dbus.bus.BusConnection(self.address)
        return dbus.Interface(self._dbus.get_object(MANAGER_NAME, MANAGER_PATH), MANAGER)

    def wait_status(self, wanted, timeout=20):
        """Waits until the daemon reports `wanted` on its management interface: 1 (Idle) once it
        runs without registrations, 2 (Online) once its push session is up."""
        import dbus
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if int(self.manager().Status()) == wanted:
                    return
            except dbus.exceptions.DBusException:
                pass
            time.sleep(0.02)
        raise TimeoutError(f"the daemon did not report status {wanted}")

    def wait_online(self, timeout=20):
        self.wait_status(2, timeout)

    def close(self):
        if self._dbus is not None:
            self._dbus.close()
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ------------------------------------------------------------------------------- data directory

def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(value, indent=2))


def generate_state(data_home, registrations, logs, base_url, records=50):
    """A data directory as the daemon writes it: state.json with `registrations` Connector2 apps
    that each have a channel and an endpoint (and the keep-alive learned), and a full message log
    (`records` records, hourly counts) for the first `logs` of them. Returns the tokens."""
    quelmar = pathlib.Path(data_home) / "quelmar"
    now = int(time.time())
    regs, tokens = [], []
    for i in range(registrations):
        token = f"{uuid.uuid4()}"
        channel = str(uuid.uuid4())
        tokens.append(token)
        regs.append({"token": token, "service": f"org.example.BenchApp{i}",
                     "description": f"Bench app number {i}", "channel_id": channel,
                     "endpoint": f"{base_url}/push/{channel}", "version": 2})
    write_json(quelmar / "state.json", {
        "uaid": uuid.uuid4().hex,
        "registrations": regs,
        "settings": {"record_payloads": False},
        "provider": {"kind": "autopush"},
        # A daemon that has run a while on this link (loopback, which never forgets an idle
        # connection) learned its keep-alive: the ceiling, 29 min between pings.
        "keepalive": {"default": {"good": 1740}},
    })
    for reg in regs[:logs]:
        recs, hourly = [], []
        for k in range(records):
            at = now - (records - k) * 1500  # spread over the last day
            recs.append({"id": uuid.uuid4().hex, "channel_id": reg["channel_id"],
                         "received_at": at, "size": 200 + 37 * k, "delivered": True})
            hour = at // 3600
            if hourly and hourly[-1]["hour"] == hour:
                hourly[-1]["count"] += 1
            else:
                hourly.append({"hour": hour, "count": 1})
        hourly = [h for h in hourly if h["hour"] > now // 3600 - 24]
        name = reg["token"].encode().hex() + ".json"
        write_json(quelmar / "messages" / name,
                   {"total": 1000 + records, "records": recs, "hourly": hourly})
    return tokens


# --------------------------------------------------------------------------------------- /proc

def proc_status(pid, task=None):
    path = f"/proc/{pid}/status" if task is None else f"/proc/{pid}/task/{task}/status"
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def cpu_ms(pid):
    """User + system CPU time the process has used so far, in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def pss_kib(pid):
    """The proportional set size: shared pages divided among the processes that map them."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def context_switches(pid):
    """{thread id: voluntary + nonvoluntary context switches} for every thread of the process."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            s = proc_status(pid, task)
        except FileNotFoundError:
            continue
        out[task] = int(s["voluntary_ctxt_switches"]) + int(s["nonvoluntary_ctxt_switches"])
    return out


# --------------------------------------------------------------------------------------- output

def latencies(received, warm, stamps):
    """Milliseconds from the server's frame to the app and to the acknowledgement, per push
    received (by version), leaving out the warm-up pushes."""
    to_app, to_ack = [], []
    for version, at in received.items():
        if version in warm:
            continue
        sent = stamps["sent"][version]
        to_app.append((at - sent) / 1e6)
        to_ack.append((stamps["acked"][version] - sent) / 1e6)
    return to_app, to_ack


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(-(-p * len(ordered) // 100))))
    return ordered[rank - 1]


def table(title, header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    print()
    print(title)
    line = "  ".join(str(h).ljust(w) for h, w in zip(header, widths))
    print(line)
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))


def verdict(ok):
    return "ok" if ok else "MISSED"

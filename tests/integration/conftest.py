"""Shared fixtures for the integration suites.

Every test gets its own data directory (XDG_DATA_HOME and HOME point into pytest's temporary
directory, never at a real home), a private session bus and a private "system" bus, each a real
dbus-daemon, and a way to start the real quelmard binary against them and read its log lines.
"""

import os
import pathlib
import signal
import subprocess
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def quelmard_path():
    return pathlib.Path(os.environ.get("QUELMARD", REPO / "build" / "release" / "quelmard"))


def stop_process(process, timeout=5):
    """Ends `process`: SIGTERM, then SIGKILL when it has not ended within `timeout` seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class DBusDaemon:
    """A private dbus-daemon. With the session configuration it looks for activatable services in
    $XDG_DATA_HOME/dbus-1/services, so tests drop .service files into `service_dir`."""

    def __init__(self, data_home):
        self.service_dir = pathlib.Path(data_home) / "dbus-1" / "services"
        self.service_dir.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, XDG_DATA_HOME=str(data_home), HOME=str(data_home))
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--print-address", "--nofork"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            env=env,
        )
        line = self.process.stdout.readline().decode().strip()
        if not line:
            self.process.kill()
            raise RuntimeError("dbus-daemon did not print its address")
        self.address = line

    def stop(self):
        stop_process(self.process)
        self.process.stdout.close()


class Quelmard:
    """The real daemon, with its standard error collected line by line in the background."""

    def __init__(self, env, path=None):
        self.path = pathlib.Path(path) if path else quelmard_path()
        if not self.path.exists():
            pytest.fail(f"quelmard binary not found at {self.path} (set QUELMARD)")
        self.lines = []
        self._cond = threading.Condition()
        self._eof = False
        self.process = subprocess.Popen(
            [str(self.path)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=env,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_for_line(self, substring, timeout=10, start=0):
        """The first line (from index `start` on) containing `substring`; fails the test with
        everything logged so far when none appears within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if substring in line:
                        return line
                remaining = deadline - time.monotonic()
                if self._eof or remaining <= 0:
                    break
                self._cond.wait(remaining)
        pytest.fail(f"no line containing {substring!r} within {timeout}s; stderr so far:\n"
                    + "\n".join(self.lines))

    def index_of(self, substring, start=0):
        """The index of the first line containing `substring`, or None."""
        with self._cond:
            for i, line in enumerate(self.lines[start:], start):
                if substring in line:
                    return i
        return None

    def text(self):
        with self._cond:
            return "\n".join(self.lines)

    def send_signal(self, signum):
        self.process.send_signal(signum)

    def wait(self, timeout=10):
        """Waits for the process to end; returns its exit status (negative: killed by signal)."""
        status = self.process.wait(timeout=timeout)
        self._reader.join(timeout=timeout)
        return status

    def stop(self, signum=signal.SIGTERM, timeout=10):
        """Sends `signum` (SIGTERM by default) and returns the exit status."""
        if self.process.poll() is None:
            self.send_signal(signum)
        return self.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=5)


@pytest.fixture
def data_home(tmp_path):
    """XDG_DATA_HOME of the test; the daemon's files live in data_home / "quelmar"."""
    path = tmp_path / "data"
    path.mkdir()
    return path


@pytest.fixture
def data_dir(data_home):
    """The daemon's data directory (not created)."""
    return data_home / "quelmar"


@pytest.fixture
def session_bus(data_home):
    bus = DBusDaemon(data_home)
    yield bus
    bus.stop()


@pytest.fixture
def system_bus(tmp_path):
    # A second session-type bus stands in for the system bus (ConnMan is mocked on it).
    home = tmp_path / "system-bus"
    home.mkdir()
    bus = DBusDaemon(home)
    yield bus
    bus.stop()


@pytest.fixture
def daemon_env(data_home, session_bus, system_bus):
    """The environment quelmard runs with; tests may add to it before starting the daemon."""
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith(("DBUS_", "XDG_", "SPDLOG_", "QUELMAR_"))
    }
    env.update(
        HOME=str(data_home),
        XDG_DATA_HOME=str(data_home),
        DBUS_SESSION_BUS_ADDRESS=session_bus.address,
        DBUS_SYSTEM_BUS_ADDRESS=system_bus.address,
        SPDLOG_LEVEL="info",
        QUELMAR_LOG_STYLE="never",
    )
    return env


@pytest.fixture
def start_daemon(daemon_env):
    """Starts quelmard: start_daemon(extra_env=None) -> Quelmard. Every daemon still running at
    the end of the test is killed."""
    started = []

    def start(extra_env=None):
        env = dict(daemon_env)
        if extra_env:
            env.update(extra_env)
        daemon = Quelmard(env)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.kill()

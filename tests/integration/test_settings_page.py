"""The phone's settings page (settings/pages), driven as a user would with qmltestrunner, against
the real quelmard on a private session bus with the local push server.

Silica and Nemo.DBus do not exist here: the pages load with stand-ins on the import path
(tests/settings/imports for Sailfish.Silica, the QtDBus plugin built into build/<kind>/qml for
Nemo.DBus). The QML tests (tests/settings/qml) steer the world around the page through a
controller that this driver serves on the same bus (org.quelmar.SettingsTest): register an app,
push to it, stop and start the push server or the daemon, freeze the daemon, and ask the daemon
directly what it holds, so that what the page shows is checked against the daemon.

Also: every page file stays within the phone's Qt 5.6 (QtQuick 2.6 at most) and ECMAScript 5,
and the English catalog matches the texts of the pages.
"""

import base64
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
import pytest
from gi.repository import GLib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import REPO, quelmard_path  # noqa: E402
from dbus_helpers import NAME, PushServer, Stack, deadline_loop  # noqa: E402

SETTINGS = REPO / "settings"
PAGES = SETTINGS / "pages"
CATALOG = SETTINGS / "translations" / "settings-quelmar.ts"
QML_TESTS = REPO / "tests" / "settings" / "qml"
SILICA_STANDIN = REPO / "tests" / "settings" / "imports"
PLUGIN_DIR = quelmard_path().parent / "qml"

CONTROLLER = "org.quelmar.SettingsTest"
# An app the bus can start (it has a service file) and one it cannot.
CHAT, NOTES = "org.example.Chat", "org.example.Notes"


def qt_tools():
    return shutil.which("qmltestrunner"), shutil.which("lrelease")


needs_qt = [
    pytest.mark.skipif(not quelmard_path().exists(),
                       reason=f"quelmard is not built ({quelmard_path()})"),
    pytest.mark.skipif(None in qt_tools(),
                       reason="qmltestrunner or lrelease missing (scripts/deps --test)"),
    pytest.mark.skipif(not (PLUGIN_DIR / "Nemo" / "DBus" / "qmldir").exists(),
                       reason=f"the Nemo.DBus stand-in is not built ({PLUGIN_DIR}); "
                              "scripts/build builds it where Qt 5 is installed"),
]


# ---- the controller -------------------------------------------------------------------------


class Server(PushServer):
    """The local push server, started again on the port it had, so that the daemon finds it
    where it was."""

    def __init__(self, port=0):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(REPO / "tools" / "push_server.py"), "--port", str(port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith("listening on "):
            self.process.kill()
            pytest.fail(f"push server did not start: {line!r}")
        self.port = int(line.split()[-1])
        self.http = f"http://127.0.0.1:{self.port}"
        self.autopush_url = f"ws://127.0.0.1:{self.port}/"

    def configure(self, **settings):
        status, _ = self._request("/_control/config", settings)
        assert status == 200, status


def signature_of(value):
    """The D-Bus signature of one argument as dbus-python received it."""
    if isinstance(value, dbus.Dictionary):
        return "a{" + value.signature + "}"
    if isinstance(value, dbus.Array):
        return "a" + value.signature
    if isinstance(value, dbus.ByteArray):
        return "ay"
    for kind, code in ((dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"),
                       (dbus.UInt16, "q"), (dbus.Int32, "i"), (dbus.UInt32, "u"),
                       (dbus.Int64, "x"), (dbus.UInt64, "t"), (dbus.Double, "d"),
                       (dbus.ObjectPath, "o"), (dbus.Signature, "g"), (dbus.String, "s")):
        if isinstance(value, kind):
            return code
    return "?"


class Controller(dbus.service.Object):
    """What the QML tests ask of the world around the page. Every method blocks until done; the
    page's own calls are not held up, they go to the daemon."""

    def __init__(self, connection, stack):
        super().__init__(connection, "/")
        self.stack = stack
        self.apps = {}
        # Where scripts/render-settings wants its pictures.
        self.render_dir = ""

    def _app(self, name):
        if name not in self.apps:
            self.apps[name] = self.stack.app(name, 2)
        return self.apps[name]

    @dbus.service.method(CONTROLLER, in_signature="sss", out_signature="s")
    def RegisterApp(self, name, token, description):
        app = self._app(str(name))
        app.command(f"register {token} {description}".rstrip())
        result = app.wait("register-result", token=str(token))
        assert result["result"] == [{"success": "REGISTRATION_SUCCEEDED"}], result
        return app.wait("NewEndpoint", token=str(token))["endpoint"]

    @dbus.service.method(CONTROLLER, in_signature="sss", out_signature="s")
    def Push(self, name, token, text):
        """Pushes `text` to the app as its server would, waits until the app has it, and
        answers the push's id."""
        endpoint = self.apps[str(name)].wait("NewEndpoint", token=str(token))["endpoint"]
        start = len(self.apps[str(name)].events.snapshot())
        version = self.stack.server.publish(endpoint, str(text).encode())
        self.apps[str(name)].wait("Message", token=str(token), start=start)
        return version

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="")
    def StopServer(self):
        self.stack.server.close()

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="")
    def StartServer(self):
        self.stack.server = Server(port=self.stack.server.port)

    @dbus.service.method(CONTROLLER, in_signature="s", out_signature="")
    def RequireNtfyLogin(self, authorization):
        Server.configure(self.stack.server, ntfy_auth=str(authorization))

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="s")
    def ServerUrl(self):
        return self.stack.server.http

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="")
    def StopDaemon(self):
        assert self.stack.daemon.stop() == 0
        for _ in deadline_loop(10, "the daemon's names to leave the bus"):
            if not self.stack.client.name_has_owner("org.quelmar.Manager"):
                break

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="")
    def StartDaemon(self):
        self.stack.start()

    @dbus.service.method(CONTROLLER, in_signature="b", out_signature="")
    def FreezeDaemon(self, frozen):
        self.stack.daemon.send_signal(signal.SIGSTOP if frozen else signal.SIGCONT)

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="as")
    def DaemonTokens(self):
        return [str(r["token"]) for r in self.stack.client.manager("ListRegistrations").value]

    @dbus.service.method(CONTROLLER, in_signature=None, out_signature="s")
    def Signature(self, *args):
        """The signature a call arrived with: how the Nemo.DBus stand-in typed its arguments."""
        return "".join(signature_of(a) for a in args)

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="a{sv}aa{sv}xasay")
    def Values(self):
        """One of each kind of answer the pages read."""
        return ({"s": "text", "b": True, "u": dbus.UInt32(7), "x": dbus.Int64(2 ** 40),
                 "v": dbus.Array([1, 2], signature="i", variant_level=1)},
                [{"n": dbus.Int32(1)}, {"n": dbus.Int32(2)}],
                dbus.Int64(-5), ["a", "b"], dbus.ByteArray(b"xy"))

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="s")
    def RenderDir(self):
        return self.render_dir

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="is")
    def DaemonStatus(self):
        return (self.stack.client.manager("Status").value,
                self.stack.client.manager("ErrorMessage").value)

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="a{sv}")
    def DaemonProvider(self):
        return self.stack.client.manager("Provider").value

    @dbus.service.method(CONTROLLER, in_signature="sssb", out_signature="s")
    def DaemonSetNtfy(self, url, username, password, keep):
        return str(self.stack.client.manager("SetProvider", "ssssb", "ntfy", url, username,
                                             password, keep).value)


class ControllerThread:
    """The controller on its own connection, served by a GLib main loop in a thread."""

    def __init__(self, stack):
        dbus.mainloop.glib.threads_init()
        self.loop = GLib.MainLoop()
        self.connection = dbus.bus.BusConnection(
            stack.session.address, mainloop=dbus.mainloop.glib.DBusGMainLoop())
        self.connection.request_name(CONTROLLER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        self.controller = Controller(self.connection, stack)
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()

    def close(self):
        self.loop.quit()
        self.thread.join(timeout=5)
        self.connection.close()


# ---- running the QML tests -------------------------------------------------------------------


@pytest.fixture(scope="module")
def catalog(tmp_path_factory):
    """The English catalog, compiled as the build does."""
    qm = tmp_path_factory.mktemp("catalog") / "settings-quelmar_eng_en.qm"
    subprocess.run([qt_tools()[1], "-idbased", "-silent", str(CATALOG), "-qm", str(qm)],
                   check=True)
    return qm


def qml_env(stack, catalog):
    """qmltestrunner's environment: the stand-ins on the import path, the catalog, no display."""
    env = stack.env()
    env.update(
        QT_QPA_PLATFORM="offscreen",
        QT_QUICK_BACKEND="software",
        QML2_IMPORT_PATH=os.pathsep.join([str(SILICA_STANDIN), str(PLUGIN_DIR)]),
        QUELMAR_SETTINGS_CATALOG=str(catalog),
        # A daemon that does not answer is seen after 3 s rather than QtDBus's 25 s.
        NEMO_DBUS_STANDIN_TIMEOUT_MS="3000",
        LC_ALL="C.UTF-8", LANG="C.UTF-8",
    )
    env.pop("DISPLAY", None)
    return env


def run_qml(stack, catalog, function, tmp_path, timeout=240):
    env = qml_env(stack, catalog)
    done = subprocess.run(
        ["qmltestrunner", "-input", str(QML_TESTS / "tst_settings.qml"),
         f"Settings::{function}"],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=timeout)
    output = done.stdout + done.stderr
    assert done.returncode == 0 and f"::Settings::{function}()" in output and \
        "FAIL!" not in output, output


@pytest.fixture
def world(tmp_path):
    stack = Stack(tmp_path / "stack", activatable=(CHAT,))
    controller = None
    try:
        stack.start()
        controller = ControllerThread(stack)
        yield stack
    finally:
        if controller:
            controller.close()
        stack.close()


SCENARIOS = [
    # The Nemo.DBus stand-in types and converts values as the phone's plugin does.
    "test_the_dbus_stand_in_converts_as_the_phone_does",
    # The connection's state follows the push server; Reconnect in the pull-down menu brings it
    # back at once.
    "test_status_follows_the_push_server",
    # An app that registers appears in the list with what the daemon holds about it.
    "test_registering_app_appears",
    # Remove, after the remorse timer, unregisters the app in the daemon; the row goes after.
    "test_remove_unregisters_after_the_remorse",
    # A push arrives, is counted and listed as taken, and its text opens; Clear history empties.
    "test_push_arrives_and_its_payload_opens",
    # A refused ntfy switch shows the daemon's text and changes nothing.
    "test_refused_switch_shows_why_and_changes_nothing",
    # Changing the user name alone keeps the stored password.
    "test_changing_the_user_keeps_the_stored_password",
    # The daemon stopping and starting, and a daemon that cannot be started.
    "test_daemon_stops_and_starts",
    # A daemon that does not answer in time: an error with Try again, never an empty list.
    "test_daemon_not_answering",
    # The test push runs every step through the daemon and shows each.
    "test_self_test_shows_each_step",
]


@pytest.mark.parametrize("function", SCENARIOS)
def test_page(world, catalog, function, tmp_path):
    run_qml(world, catalog, function, tmp_path)


for _mark in needs_qt:
    test_page = _mark(test_page)


# ---- what only reading the files can check ---------------------------------------------------

PAGE_FILES = sorted(PAGES.glob("*.qml")) + sorted(PAGES.glob("*.js"))

# What the phone's Qt 5.6 has: the newest version of each module the pages may import.
IMPORT_LIMITS = {"QtQuick": (2, 6), "Sailfish.Silica": (1, 0), "Nemo.DBus": (2, 0),
                 "QtQml": (2, 2)}

# ECMAScript 6 and later, which Qt 5.6's engine does not know.
FORBIDDEN = [
    (re.compile(r"\blet\s+[A-Za-z_$]"), "let"),
    (re.compile(r"\bconst\s+[A-Za-z_$]"), "const"),
    (re.compile(r"=>"), "an arrow function"),
    (re.compile(r"`"), "a template string"),
    (re.compile(r"^\s*class\s+[A-Za-z_$]", re.M), "a class"),
    (re.compile(r"\.includes\s*\("), "Array/String.prototype.includes"),
    (re.compile(r"\.(startsWith|endsWith|padStart|padEnd|repeat)\s*\("), "an ES6 string method"),
    (re.compile(r"\b(Object\.assign|Array\.from|Promise|Symbol|Object\.entries|Object\.values)\b"),
     "an ES6 built-in"),
    (re.compile(r"\.\.\.[A-Za-z_$\[]"), "a spread"),
    (re.compile(r"\bfor\s*\(\s*(var\s+)?[A-Za-z_$]+\s+of\b"), "for...of"),
    (re.compile(r"\?\?|\?\.[A-Za-z_$]"), "?? or ?."),
]


def strip_comments_and_strings(text):
    """The code without comments and string literals, so that a word in a text never counts."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def violations(text):
    found = []
    for match in re.finditer(r"^\s*import\s+([A-Za-z][\w.]*)\s+(\d+)\.(\d+)", text, re.M):
        module, version = match.group(1), (int(match.group(2)), int(match.group(3)))
        limit = IMPORT_LIMITS.get(module)
        if limit is None:
            found.append(f"import of {module}, which the page may not rely on")
        elif version > limit:
            found.append(f"import {module} {version[0]}.{version[1]} (the phone has "
                         f"{limit[0]}.{limit[1]})")
    code = strip_comments_and_strings(text)
    for pattern, what in FORBIDDEN:
        if pattern.search(code):
            found.append(what)
    return found


@pytest.mark.parametrize("source, expected", [
    ("import QtQuick 2.6\nItem {}", []),
    ("import QtQuick 2.15\nItem {}", ["import QtQuick 2.15 (the phone has 2.6)"]),
    ("import QtQuick.Controls 2.0\n", ["import of QtQuick.Controls, which the page may not rely on"]),
    ("Item { function f() { let x = 1 } }", ["let"]),
    ("Item { function f() { const x = 1 } }", ["const"]),
    ("Item { onClicked: list.forEach(x => x) }", ["an arrow function"]),
    ("Item { text: `a ${b}` }", ["a template string"]),
    ("Item { visible: rows.includes(a) }", ["Array/String.prototype.includes"]),
    ("Item { function f() { for (var x of xs) {} } }", ["for...of"]),
    ("Item { text: a?.b }", ["?? or ?."]),
    # Words in texts and comments are not code.
    ('Item { text: "let them => `in` const" } // class includes(', []),
])
def test_the_check_of_the_pages_finds_what_qt_5_6_lacks(source, expected):
    assert violations(source) == expected


def test_pages_stay_within_qt_5_6_and_ecmascript_5():
    assert PAGE_FILES, PAGES
    problems = {f.name: v for f in PAGE_FILES if (v := violations(f.read_text()))}
    assert not problems, problems


def test_every_text_is_translatable_and_in_the_english_catalog():
    """Every qsTrId of the pages has its English text (//%) and is in the catalog with that text
    as its English translation; the catalog holds nothing else; no text is shown untranslated."""
    in_pages = {}
    for f in PAGE_FILES:
        text = f.read_text()
        for match in re.finditer(r'qsTrId\("([^"]+)"', text):
            in_pages.setdefault(match.group(1), f.name)
        assert "qsTr(" not in text, f"{f.name}: qsTr; the pages use id-based texts"
    catalog = {m.get("id"): (m.findtext("source"), m.findtext("translation"))
               for m in ET.parse(CATALOG).iter("message")}
    assert set(catalog) == set(in_pages), (
        "run settings/update-catalog; missing: "
        f"{sorted(set(in_pages) - set(catalog))}, stale: {sorted(set(catalog) - set(in_pages))}")
    for text_id, (source, translation) in catalog.items():
        assert source and translation == source, (text_id, source, translation)
    # The entry's title is one of the catalog's texts.
    entry = (SETTINGS / "quelmar.json.in").read_text()
    assert '"translation_id": "settings-quelmar-he-push_notifications"' in entry

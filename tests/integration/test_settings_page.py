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
# A 2x2 PNG, for an app's icon file.
TINY_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEUlEQVR4nGP4z8AARAxg8j8AG/ID/fPnS7EAAAAASUVORK5CYII=")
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
        # Where scripts/render-settings wants its pictures, and the size it renders at.
        self.render_dir = ""
        self.render_size = (540, 960, 1.0)
        # What the daemon did before the page opened: "running", "stopped" or "frozen".
        self.start_condition = "running"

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

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="iid")
    def RenderSize(self):
        return self.render_size

    @dbus.service.method(CONTROLLER, in_signature="", out_signature="s")
    def StartCondition(self):
        return self.start_condition

    @dbus.service.method(CONTROLLER, in_signature="sss", out_signature="s")
    def InstallDesktopEntry(self, name, display_name, icon):
        """Installs a Sailjail app's desktop entry for the D-Bus name `name`, as its package
        would; "png" as the icon gives it an icon file of its own. Answers the icon it has."""
        organization, _, application = str(name).rpartition(".")
        folder = self.stack.data_dirs / "applications"
        if str(icon) == "png":
            icon = str(folder / f"{name}.png")
            pathlib.Path(icon).write_bytes(TINY_PNG)
        text = (f"[Desktop Entry]\nType=Application\nName={display_name}\nIcon={icon}\n"
                f"Exec=/usr/bin/sailjail -- /usr/bin/{application}\n\n"
                f"[X-Sailjail]\nOrganizationName={organization}\n"
                f"ApplicationName={application}\n")
        # Written aside and renamed into place, as a package manager does.
        temporary = folder / f".{name}.tmp"
        temporary.write_text(text)
        temporary.rename(folder / f"{name}.desktop")
        return str(icon)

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
        stack.controller = controller.controller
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
    # The push server row opens its page; the hint names the server in use.
    "test_the_push_server_row_opens_its_page",
    # Changing the user name alone keeps the stored password.
    "test_changing_the_user_keeps_the_stored_password",
    # The daemon stopping and starting, and a daemon that cannot be started.
    "test_daemon_stops_and_starts",
    # A daemon that does not answer in time: an error with Try again, never an empty list.
    "test_daemon_not_answering",
    # The test push runs every step through the daemon and shows each.
    "test_self_test_shows_each_step",
    # A removal while the push server cannot be reached shows as such, is not counted among the
    # apps using push, and goes once the server is back.
    "test_removal_waits_for_the_server",
    # Markup in a payload or an app's description shows as the text it is.
    "test_markup_shows_as_text",
    # Apps by the names and icons of their desktop entries; the D-Bus name without one.
    "test_apps_by_their_desktop_names_and_icons",
]

# The page's live updates, whatever the daemon did before the page opened and after.
START_ORDERS = ["running", "stopped", "frozen"]


@pytest.mark.parametrize("function", SCENARIOS)
def test_page(world, catalog, function, tmp_path):
    run_qml(world, catalog, function, tmp_path)


@pytest.mark.parametrize("start", START_ORDERS)
def test_page_stays_live(world, catalog, start, tmp_path):
    """Live updates survive a daemon that starts after the page opened, one that answers late
    (frozen while the page opens), and one that stops and starts again."""
    world.controller.start_condition = start
    if start == "stopped":
        world.controller.StopDaemon()
    elif start == "frozen":
        world.controller.FreezeDaemon(True)
    run_qml(world, catalog, "test_live_updates_whatever_the_daemon_did_first", tmp_path)


for _mark in needs_qt:
    test_page = _mark(test_page)
    test_page_stays_live = _mark(test_page_stays_live)


# ---- what only reading the files can check ---------------------------------------------------

PAGE_FILES = sorted(PAGES.glob("*.qml")) + sorted(PAGES.glob("*.js"))

# What the phone's Qt 5.6 has: the newest version of each module the pages may import.
IMPORT_LIMITS = {"QtQuick": (2, 6), "Sailfish.Silica": (1, 0), "Nemo.DBus": (2, 0),
                 "QtQml": (2, 2)}

ES5_CHECK = REPO / "tests" / "settings" / "es5_check.js"
# Where npm puts acorn when Debian's node-acorn is not installed.
NPM_PREFIX = REPO / "build" / "npm"


def acorn_dir():
    """acorn, the ECMAScript parser the check uses: Debian's node-acorn (scripts/deps --test),
    else the copy npm installs under build/npm (once)."""
    for candidate in (pathlib.Path("/usr/share/nodejs/acorn"),
                      NPM_PREFIX / "node_modules" / "acorn"):
        if (candidate / "package.json").exists():
            return candidate
    if shutil.which("npm") is None:
        return None
    NPM_PREFIX.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["npm", "install", "--no-save", "--no-audit", "--no-fund", "--prefix",
                           str(NPM_PREFIX), "acorn@8"], capture_output=True, text=True)
    found = NPM_PREFIX / "node_modules" / "acorn"
    return found if done.returncode == 0 and (found / "package.json").exists() else None


@pytest.fixture(scope="module")
def acorn():
    if shutil.which("node") is None:
        pytest.skip("node is missing (scripts/deps --test)")
    found = acorn_dir()
    if found is None:
        pytest.skip("acorn is missing: node-acorn (scripts/deps --test), or npm to install it")
    return found


def es5_problems(acorn, files):
    """What the ECMAScript 5 parser finds in the files: one "file:line: problem" each."""
    done = subprocess.run(["node", str(ES5_CHECK), str(acorn), *map(str, files)],
                          capture_output=True, text=True)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    return done.stdout.splitlines()


def import_problems(text):
    """Imports beyond what the phone's Qt 5.6 has."""
    found = []
    for match in re.finditer(r"^\s*import\s+([A-Za-z][\w.]*)\s+(\d+)\.(\d+)", text, re.M):
        module, version = match.group(1), (int(match.group(2)), int(match.group(3)))
        limit = IMPORT_LIMITS.get(module)
        if limit is None:
            found.append(f"import of {module}, which the page may not rely on")
        elif version > limit:
            found.append(f"import {module} {version[0]}.{version[1]} (the phone has "
                         f"{limit[0]}.{limit[1]})")
    return found


@pytest.mark.parametrize("source, expected", [
    ("import QtQuick 2.6\nItem {}", []),
    ("import QtQuick 2.15\nItem {}", ["import QtQuick 2.15 (the phone has 2.6)"]),
    ("import QtQuick.Controls 2.0\n", ["import of QtQuick.Controls, which the page may not rely on"]),
])
def test_the_check_of_the_imports(source, expected):
    assert import_problems(source) == expected


@pytest.mark.parametrize("source, expected", [
    # Syntax ES5 does not have: acorn cannot parse it.
    ("Item { function f() { let x = 1 } }", "Unexpected token"),
    ("Item { function f() { const x = 1 } }", "The keyword 'const' is reserved"),
    ("Item { onClicked: list.forEach(x => x) }", "Unexpected token"),
    ("Item { text: `a ${b}` }", "Unexpected character '`'"),
    ("Item { function f() { for (var x of xs) {} } }", "Unexpected token"),
    ("Item { text: a?.b }", "Unexpected token"),
    ("Item { function f(a, b = 2) { return a } }", "Unexpected token"),
    ("Item { function f() { var {a, b} = o } }", "Unexpected token"),
    ("Item { function f() { return [...xs] } }", "Unexpected token"),
    ("Item { onClicked: { var [a] = xs } }", "Unexpected token"),
    # Found on its line.
    ("Item {\n  x: 1\n  Label { text: foo(\n    ) => 2 }\n  y: 2\n}", "Page.qml:3: "),
    # ES2015+ library calls parse, and fail on the phone only when the line runs.
    ("Item { visible: rows.find(function (r) { return r.ok }) }", ".find() is not in ES5"),
    ("Item { property int i: rows.findIndex(f) }", ".findIndex() is not in ES5"),
    ("Item { visible: Number.isFinite(x) }", "Number.isFinite is not in ES5"),
    ("Item { property var m: new Map() }", "Map is not in ES5"),
    ("Item { text: s.trimStart() }", ".trimStart() is not in ES5"),
    ("Item { property var a: Array.of(1) }", "Array.of is not in ES5"),
    ("Item { property var a: new Array(3).fill(0) }", ".fill() is not in ES5"),
    ("Item { visible: rows.includes(a) }", ".includes() is not in ES5"),
    ("Item { onClicked: { var o = Object.assign({}, p) } }", "Object.assign is not in ES5"),
    # What ES5 has passes: words in texts and comments, regular expressions, an object's own
    # member named like a newer method, a group, a child object as a value, handlers.
    ('Item { text: "let them => `in` const Map" } // class includes(', None),
    ("Item {\n  anchors { left: parent.left; margins: 2 }\n"
     "  menu: ContextMenu { MenuItem { onClicked: { if (a) b(); else c() } } }\n"
     "  property var o: ({ find: 1, Map: 2 })\n  readonly property bool t: /x\\/y/.test(s)\n"
     "  function g(a) { return a.map(function (v) { return v.find }) }\n"
     "  Component.onCompleted: g([])\n  signal retry()\n}", None),
])
def test_the_es5_check_parses(acorn, tmp_path, source, expected):
    page = tmp_path / "Page.qml"
    page.write_text(source)
    problems = es5_problems(acorn, [page])
    if expected is None:
        assert problems == []
    else:
        assert len(problems) == 1 and expected in problems[0], problems


def test_the_es5_check_reads_js_files(acorn, tmp_path):
    library = tmp_path / "lib.js"
    library.write_text(".pragma library\nfunction f(s) { return s.startsWith(\"a\") }\n")
    newer = tmp_path / "newer.js"
    newer.write_text(".pragma library\n\nfunction g() { let x }\n")
    assert es5_problems(acorn, [library, newer]) == ["lib.js:2: .startsWith() is not in ES5",
                                                     "newer.js:3: Unexpected token"]


def test_pages_stay_within_qt_5_6_and_ecmascript_5(acorn):
    assert PAGE_FILES, PAGES
    imports = {f.name: v for f in PAGE_FILES if (v := import_problems(f.read_text()))}
    assert not imports, imports
    assert es5_problems(acorn, PAGE_FILES) == []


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

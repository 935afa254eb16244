"""quelmarctl against the real daemon on a private session bus with the local push server: each
command's human and --json output (errors included), the exit statuses (2 usage, 3 no daemon, 1
an error answer), tables on a 60-column terminal, `watch`, the push self-test in both provider
roles, with a server that loses the push and with a daemon that is offline, the question before a
provider switch, and a secret read from standard input reaching the ntfy server's login check.
"""

import base64
import json
import os
import pty
import re
import select
import signal
import subprocess
import termios
import threading
import time
import unicodedata

import pytest

from conftest import REPO, quelmard_path, stop_process
from scenario_helpers import DISTRIBUTOR, PYTHON, App, wait_until
from scenario_helpers import server  # noqa: F401  (fixtures)

CTL = quelmard_path().parent / "quelmarctl"

pytestmark = pytest.mark.skipif(not (quelmard_path().exists() and CTL.exists()),
                                reason=f"quelmard and quelmarctl are not built ({CTL})")

TOKEN = "ctl-test-token-0123456789"
SERVICE = "org.example.CtlApp"
COMMANDS = ["status", "apps", "messages", "payload", "remove", "clear", "reconnect",
            "record-payloads", "provider", "watch", "selftest"]


def ctl(env, *args, stdin="", timeout=60):
    return subprocess.run([str(CTL), *args], env=env, input=stdin, capture_output=True,
                          text=True, timeout=timeout)


def ok_json(env, *args):
    """The command's --json result: one object of the one shape, "ok" first and true."""
    done = ctl(env, *args, "--json")
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert isinstance(document, dict) and next(iter(document)) == "ok", done.stdout
    assert document["ok"] is True, document
    return document




@pytest.fixture
def stack(start_daemon, server, daemon_env):
    """The daemon against the local Autopush server, and a way to start fake apps."""
    daemon = start_daemon({"QUELMAR_AUTOPUSH_URL": server.autopush_url})
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    apps = []

    def app(name=SERVICE):
        a = App(daemon_env, name, 2)
        apps.append(a)
        return a

    yield daemon, app
    for a in apps:
        a.stop()


# ------------------------------------------------------------------------- without a daemon

@pytest.mark.parametrize("args", [
    ["bogus"], ["messages"], ["help", "bogus"], ["payload", "t"], ["reconnect", "now"], ["status", "--nope"],
    ["record-payloads", "maybe"], ["provider", "gotify"], ["provider", "ntfy"],
    ["provider", "autopush", "--user", "me"],
    ["provider", "ntfy", "https://ntfy.example", "--password-stdin"],
    ["provider", "ntfy", "https://ntfy.example", "--user", "me", "--token-stdin"],
    ["provider", "ntfy", "https://ntfy.example", "--password=x"],
    ["selftest", "--timeout", "0"], ["selftest", "--timeout"],
])
def test_usage_errors_exit_2_before_asking_anyone(daemon_env, args):
    done = ctl(daemon_env, *args)  # the bus is up, the daemon is not: usage is checked first
    assert done.returncode == 2, (done.stdout, done.stderr)
    assert done.stderr.startswith("quelmarctl: ") and "--help" in done.stderr
    assert done.stdout == ""
    # Scripts get the error as JSON on standard output.
    machine = ctl(daemon_env, *args, "--json")
    assert machine.returncode == 2
    report = json.loads(machine.stdout)
    assert report["ok"] is False and report["error"]


def test_help_for_every_command(daemon_env):
    general = ctl(daemon_env, "--help")
    assert general.returncode == 0
    assert ctl(daemon_env, "help").stdout == general.stdout
    for command in COMMANDS + ["help"]:
        assert f"\n  {command} " in general.stdout
    for command in COMMANDS:
        done = ctl(daemon_env, command, "--help")
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith(f"Usage: quelmarctl {command}")
        assert "--json" in done.stdout
        assert ctl(daemon_env, "help", command).stdout == done.stdout
    # One style for every text: no doubled full stops.
    for text in [general.stdout] + [ctl(daemon_env, c, "--help").stdout for c in COMMANDS]:
        assert ".." not in text.replace("...", "")


@pytest.mark.parametrize("bus", ["daemon not running", "no session bus"])
@pytest.mark.parametrize("args", [["status"], [], ["apps", "--json"], ["watch"], ["selftest"]])
def test_unreachable_daemon_exits_3_and_says_how_to_start_it(daemon_env, tmp_path, bus, args):
    env = dict(daemon_env)
    if bus == "no session bus":
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={tmp_path}/nothing-here"
    done = ctl(env, *args)
    assert done.returncode == 3, (done.stdout, done.stderr)
    # Starting the daemon helps only where there is a session bus for it to serve on.
    if bus == "no session bus":
        assert "systemctl" not in done.stderr and "session bus" in done.stderr
    else:
        assert "systemctl --user start quelmard" in done.stderr
    if "--json" in args:
        report = json.loads(done.stdout)
        assert report["ok"] is False and "quelmard is not running" in report["error"]
    else:
        assert "quelmard is not running" in done.stderr


# ---------------------------------------------------------------------------- the commands

def test_commands_human_and_json(stack, server, daemon_env):
    daemon, start_app = stack
    env = daemon_env
    assert ctl(env, "record-payloads", "on").returncode == 0
    app = start_app()
    endpoint = app.register(TOKEN)
    server.push(endpoint, b"hello from the test")
    app.wait_event("Message", token=TOKEN)
    server.wait("acks", count=1)
    message_id = server.state()["acks"][0]["version"]
    short = TOKEN[:8] + "…"  # the shortest unique prefix of at least 8 characters

    # (arguments, exit status, texts the human output holds, check of the --json document)
    cases = [
        (["status"], 0, ["Status:           Online",
                         f"Provider:         autopush {server.autopush_url}\n",
                         "Last error:       none", "Registrations:    1",
                         "Record payloads:  on", "1 push"],
         lambda j: (j["status"], j["statusCode"], j["registrations"], j["recordPayloads"],
                    len(j["activity"]), j["pushes24h"], j["provider"]["kind"])
         == ("Online", 2, 1, True, 24, 1, "autopush")),
        # The sample app has no D-Bus service file: the bus cannot start it ("no").
        (["apps", "--full"], 0, [f"Service={SERVICE}\n", f"Token={TOKEN}\n",
                                 f"Endpoint={endpoint}\n", "Messages=1\n", "Startable=no\n",
                                 "RemovalPending=no\n"],
         lambda j: [(r["token"], r["service"], r["endpoint"], r["version"], r["messages"],
                     r["removalPending"])
                    for r in j["registrations"]] == [(TOKEN, SERVICE, endpoint, 2, 1, False)]),
        (["apps"], 0, [SERVICE, short + "  "], lambda j: len(j["registrations"]) == 1),
        (["messages", TOKEN[:12]], 0, [message_id[:8] + "…", "yes", "kept"],
         lambda j: j["token"] == TOKEN and
         [(m["id"], m["size"], m["delivered"], m["hasPayload"]) for m in j["messages"]]
         == [(message_id, 19, True, True)]),
        (["messages", short, "--full"], 0, [f"Id={message_id}\n", "Size=19\n"],
         lambda j: len(j["messages"]) == 1),
        (["payload", TOKEN, message_id], 0, ["hello from the test\n"],
         lambda j: j == {"ok": True, "token": TOKEN, "id": message_id,
                         "payload": {"kind": "text", "text": "hello from the test",
                                     "size": 19}}),
        # A push id may be shortened like a token.
        (["payload", short, message_id[:8] + "…"], 0, ["hello from the test\n"],
         lambda j: j["payload"]["text"] == "hello from the test"),
        # The Autopush server in effect: here the local one.
        (["provider"], 0, [f"autopush {server.autopush_url}\n"],
         lambda j: j == {"ok": True,
                         "provider": {"kind": "autopush", "url": "", "username": "",
                                      "hasPassword": False,
                                      "autopushUrl": server.autopush_url}}),
        (["payload", TOKEN, "no-such-id"], 1, [], None),
        (["messages", "nobody"], 1, [], None),
        (["clear", "nobody"], 1, [], None),
    ]
    for args, status, texts, check in cases:
        human = ctl(env, *args)
        assert human.returncode == status, (args, human.stdout, human.stderr)
        for text in texts:
            assert text in human.stdout, (args, text, human.stdout)
        machine = ctl(env, *args, "--json")
        assert machine.returncode == status, (args, machine.stderr)
        if check:
            document = json.loads(machine.stdout)
            # One shape for every command: an object, "ok" first.
            assert next(iter(document)) == "ok" and document["ok"] is True, machine.stdout
            assert check(document), (args, machine.stdout)
        else:
            # An error is a JSON object too, carrying the text a person sees.
            assert human.stdout == "" and human.stderr.startswith("quelmarctl: ")
            assert json.loads(machine.stdout) == {
                "ok": False, "error": human.stderr.splitlines()[0][len("quelmarctl: "):]}

    # The commands that change something, each checked by what the daemon holds afterwards.
    assert ok_json(env, "record-payloads", "off") == {"ok": True, "recordPayloads": False}
    assert ok_json(env, "status")["recordPayloads"] is False
    assert ctl(env, "clear", short).stdout == f"Cleared the push history of {TOKEN}.\n"
    wait_until(lambda: ok_json(env, "messages", TOKEN)["messages"] == [],
               what="the history cleared")
    hellos = len(server.state()["hellos"])
    assert ok_json(env, "reconnect") == {"ok": True, "connecting": True}
    server.wait("hellos", count=hellos + 1)
    removed = ok_json(env, "remove", TOKEN)
    assert removed["token"] == TOKEN and removed["ok"] is True
    app.wait_event("Unregistered", token=TOKEN)
    wait_until(lambda: ok_json(env, "apps")["registrations"] == [],
               what="the registration removed")
    assert ctl(env, "apps").stdout == "No applications are registered.\n"
    # Without a registered app the daemon keeps no connection: a reconnect says so, and never
    # announces one that does not come.
    assert ok_json(env, "reconnect") == {"ok": True, "connecting": False}
    wait_until(lambda: ok_json(env, "status")["status"] != "Online", what="the connection closed")
    assert ctl(env, "reconnect").stdout.startswith("Nothing to connect: no app is registered")
    # Every other result has the one shape too.
    for args in (["help"], ["help", "apps"], ["--version"]):
        assert ok_json(env, *args)
    assert [c["name"] for c in ok_json(env, "help")["commands"]] == COMMANDS
    assert ok_json(env, "help", "apps")["command"]["name"] == "apps"


@pytest.mark.parametrize("json_mode", [False, True])
def test_watch_prints_one_line_per_change(stack, daemon_env, json_mode):
    _, start_app = stack
    watch = subprocess.Popen([str(CTL), "watch"] + (["--json"] if json_mode else []),
                             env=daemon_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert watch.stderr.readline().startswith("Watching org.quelmar.Manager")
        assert ctl(daemon_env, "record-payloads", "on").returncode == 0
        first = watch.stdout.readline()
        start_app().register(TOKEN)
        lines = [first] + [watch.stdout.readline() for _ in range(2)]
        watch.send_signal(signal.SIGINT)
        assert watch.wait(timeout=10) == 0
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
    if json_mode:
        events = [json.loads(line) for line in lines]
        assert all(next(iter(e)) == "ok" and e["ok"] is True for e in events), events
        assert events[0]["signal"] == "SettingsChanged" and events[0]["recordPayloads"] is True
        assert events[0]["provider"]["kind"] == "autopush"
        signals = {e["signal"]: e for e in events[1:]}
        # Registering brings the registration and the session: both are announced.
        assert signals["RegistrationsChanged"]["registrations"] == 1
        assert "StatusChanged" in signals
    else:
        # The signal does not say which setting changed: the line shows both as they are now.
        assert lines[0].endswith(", recording payloads on\n"), lines
        assert "  settings changed: provider autopush " in lines[0], lines
        # Registrations are counted as registrations, not as applications.
        assert any("registrations changed: 1 registration\n" in line for line in lines[1:]), lines


FORGER = """
import dbus
import dbus.lowlevel
bus = dbus.bus.BusConnection(dbus.bus.BUS_SESSION)
daemon = {bus.get_name_owner(n) for n in ("org.quelmar.Manager", "org.unifiedpush.Distributor.Quelmar")}
for name in bus.list_names():
    if not name.startswith(":") or name == bus.get_unique_name() or name in daemon:
        continue
    for path, interface, member, signature, args in (
            ("/org/quelmar/Manager", "org.quelmar.Manager1", "SettingsChanged", "", []),
            ("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", "sss",
             ["org.quelmar.Manager", ":1.1", ""])):
        signal = dbus.lowlevel.SignalMessage(path, interface, member)
        signal.set_destination(name)
        if signature:
            signal.append(*args, signature=signature)
        bus.send_message(signal)
bus.flush()
"""


def test_watch_believes_only_the_daemon_and_the_bus(stack, daemon_env):
    watch = subprocess.Popen([str(CTL), "watch", "--json"], env=daemon_env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert watch.stderr.readline().startswith("Watching org.quelmar.Manager")
        # Another peer sends the daemon's change signal, and a "daemon stopped", straight to
        # every connection; then the daemon announces a real change.
        subprocess.run([PYTHON, "-c", FORGER], env=daemon_env, check=True, timeout=30)
        assert ctl(daemon_env, "record-payloads", "on").returncode == 0
        first = json.loads(watch.stdout.readline())
        watch.send_signal(signal.SIGINT)
        assert watch.wait(timeout=10) == 0
        rest = watch.stdout.read()
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
    assert first["signal"] == "SettingsChanged" and first["recordPayloads"] is True
    assert rest == ""


def test_bash_completion_offers_commands_tokens_and_ids(stack, server, daemon_env):
    _, start_app = stack
    app = start_app()
    server.push(app.register(TOKEN), b"x")
    app.wait_event("Message", token=TOKEN)
    message_id = server.wait("acks", count=1)["acks"][0]["version"]
    script = (
        f"source {REPO / 'packaging' / 'quelmarctl.bash-completion'}\n"
        'complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); '
        '_quelmarctl; echo "${COMPREPLY[*]}"; }\n'
        "complete_line quelmarctl re\n"
        "complete_line quelmarctl record-payloads ''\n"
        "complete_line quelmarctl provider ntfy URL --p\n"
        "complete_line quelmarctl messages ctl\n"
        f"complete_line quelmarctl payload {TOKEN} ''\n")
    env = dict(daemon_env, PATH=f"{CTL.parent}:{os.environ['PATH']}")
    done = subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.splitlines() == [
        "remove reconnect record-payloads", "on off", "--password-stdin", TOKEN, message_id]
    assert done.stderr == ""


def test_bare_quelmarctl_shows_the_status(stack, daemon_env):
    bare = ctl(daemon_env)
    assert bare.returncode == 0, bare.stderr
    assert bare.stdout == ctl(daemon_env, "status").stdout
    assert bare.stdout.startswith("Status:           ")
    # No colours where standard output is not a terminal.
    assert "\x1b" not in bare.stdout


def on_a_terminal(env, *args):
    """quelmarctl's standard output as it writes it to a terminal."""
    import pty
    main, secondary = pty.openpty()
    try:
        done = subprocess.run([str(CTL), *args], env=env, stdout=secondary, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=60)
        os.close(secondary)
        secondary = None
        out = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal is closed and drained
                break
            if not chunk:
                break
            out += chunk
        assert done.returncode == 0, done.stderr
        return out.decode()
    finally:
        os.close(main)
        if secondary is not None:
            os.close(secondary)


@pytest.mark.parametrize("extra, coloured", [
    ({"TERM": "xterm"}, True), ({"TERM": "xterm", "NO_COLOR": "1"}, False),
    ({"TERM": "dumb"}, False), ({"TERM": "xterm", "NO_COLOR": ""}, True),
])
def test_colours_only_on_a_terminal_and_never_with_no_color(stack, daemon_env, extra, coloured):
    _, start_app = stack
    start_app().register(TOKEN)
    env = {k: v for k, v in daemon_env.items() if k not in ("NO_COLOR", "TERM")}
    shown = on_a_terminal(dict(env, **extra), "status")
    assert "Status:" in shown
    assert ("\x1b[" in shown) == coloured, shown


def lines_of(text):
    return text.splitlines()


def test_tables_fit_a_phone_terminal(stack, server, daemon_env):
    """On a 60-column terminal no line of `apps` or `messages` is wider than 60 characters;
    tokens that differ only at the end are both shown whole, and so are the ends of bus names
    that share a long start; --full shows every field whole, one per line."""
    _, start_app = stack
    assert ctl(daemon_env, "record-payloads", "on").returncode == 0
    app = start_app("org.example.WithAVeryLongApplicationName.Messenger")
    other = start_app("org.example.WithAVeryLongApplicationName.Calendar")
    endpoints = [app.register(token) for token in ("chat-token-1", "chat-token-2")]
    endpoints.append(other.register("calendar-token"))
    for i in range(3):
        server.push(endpoints[0], f"push {i}".encode())
    app.wait_event("Message", token="chat-token-1", count=3)
    narrow = dict(daemon_env, COLUMNS="60")

    apps = ctl(narrow, "apps")
    assert apps.returncode == 0, apps.stderr
    assert all(len(line) <= 60 for line in lines_of(apps.stdout)), apps.stdout
    assert "chat-token-1" in apps.stdout and "chat-token-2" in apps.stdout
    assert "…" in apps.stdout  # the endpoints are cut
    # The bus names are cut in the middle: the ends that tell the apps apart stay.
    services = [line.split()[0] for line in lines_of(apps.stdout)[1:]]
    assert [s.endswith("Messenger") for s in services] == [True, True, False], apps.stdout
    assert services[2].endswith("Calendar") and "…" in services[2], apps.stdout
    full = ctl(narrow, "apps", "--full")
    records = full.stdout.split("\n\n")
    assert len(records) == 3, full.stdout
    for record, endpoint in zip(records, endpoints):
        fields = dict(line.split("=", 1) for line in lines_of(record))
        assert fields["Endpoint"] == endpoint
        assert set(fields) == {"Name", "Service", "Icon", "Description", "Token", "Version",
                               "Endpoint", "Messages", "MessagesTotal", "LastReceived",
                               "Startable", "RemovalPending"}
    assert "Service=org.example.WithAVeryLongApplicationName.Calendar\n" in full.stdout

    # The app has taken the pushes; their records follow within the history's window.
    wait_until(lambda: len(ok_json(narrow, "messages", "chat-token-1")["messages"]) == 3,
               what="three pushes recorded")
    ids = [m["id"] for m in ok_json(narrow, "messages", "chat-token-1")["messages"]]
    messages = ctl(narrow, "messages", "chat-token-1")
    assert all(len(line) <= 60 for line in lines_of(messages.stdout)), messages.stdout
    shown = [line.split()[0] for line in lines_of(messages.stdout)[1:]]
    # Each id by its shortest unique prefix; each one names its push.
    assert len(set(shown)) == 3 and all(i.startswith(s.rstrip("…")) for s, i in zip(shown, ids))
    for s, i in zip(shown, ids):
        assert ctl(narrow, "payload", "chat-token-1", s).returncode == 0
    assert all(i in ctl(narrow, "messages", "chat-token-1", "--full").stdout for i in ids)

    # Without COLUMNS and without a terminal: 80 columns.
    wide = ctl(daemon_env, "apps")
    assert all(len(line) <= 80 for line in lines_of(wide.stdout)), wide.stdout


@pytest.mark.parametrize("args", [["help"]] + [["help", c] for c in COMMANDS])
def test_help_wraps_at_the_terminal_width_between_words(daemon_env, args):
    narrow = ctl(dict(daemon_env, COLUMNS="60"), *args)
    wide = ctl(dict(daemon_env, COLUMNS="250"), *args)
    assert narrow.returncode == 0 and wide.returncode == 0
    assert all(len(line) <= 60 for line in lines_of(narrow.stdout)), narrow.stdout
    # The same words in the same order: no word is cut or split across lines.
    assert narrow.stdout.split() == wide.stdout.split()


def test_provider_switch_says_what_it_costs_and_asks(stack, server, daemon_env):
    _, start_app = stack
    start_app().register(TOKEN)
    # No terminal to ask on: nothing switches without --yes.
    refused = ctl(daemon_env, "provider", "ntfy", server.url)
    assert refused.returncode == 2, refused.stderr
    assert "unregisters the 1 registered app" in refused.stderr and "--yes" in refused.stderr
    assert ok_json(daemon_env, "provider")["provider"]["kind"] == "autopush"
    assert len(ok_json(daemon_env, "apps")["registrations"]) == 1

    # An address no server can have is refused before anything is announced.
    bad = ctl(daemon_env, "provider", "ntfy", "ftp://x", "--yes")
    assert bad.returncode == 1, bad.stderr
    assert "register again" not in bad.stdout + bad.stderr and "Switch" not in bad.stderr
    assert "https://" in bad.stderr
    assert len(ok_json(daemon_env, "apps")["registrations"]) == 1

    done = ctl(daemon_env, "provider", "ntfy", server.url, "--yes")
    assert done.returncode == 0, done.stderr
    # Said once it happened, not before.
    assert done.stderr == ""
    # What becomes of the app is said as it is: it was unregistered, and is back only once it
    # registers anew.
    assert done.stdout == (f"Switched to ntfy {server.url}. The registered app was unregistered. "
                           "Each app is told so and gets pushes again once it registers anew: at "
                           "once if it does that when told, else when it next starts. "
                           "`quelmarctl apps` shows those registered.\n")
    # The same server again costs nothing, asks nothing, and is not called a switch.
    again = ctl(daemon_env, "provider", "ntfy", server.url)
    assert again.returncode == 0, again.stderr
    assert again.stdout.startswith(f"Already using ntfy {server.url}"), again.stdout
    assert ok_json(daemon_env, "provider", "ntfy", server.url)["changed"] is False
    assert ctl(daemon_env, "provider", "autopush", "--yes").stdout.startswith("Switched to autopush")
    same = ctl(daemon_env, "provider", "autopush")
    assert same.returncode == 0 and same.stdout.startswith("Already using autopush"), same.stdout


def test_selftest_names_the_daemons_error_when_it_is_offline(start_daemon, daemon_env):
    # A push server that is not there: the daemon stays offline.
    daemon = start_daemon({"QUELMAR_AUTOPUSH_URL": "ws://127.0.0.1:9/"})
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    done = ctl(daemon_env, "selftest", "--timeout", "3")
    assert done.returncode == 1
    assert "quelmarctl: selftest failed at step register" in done.stderr, done.stderr
    assert "; quelmard is offline: " in done.stderr, done.stderr
    report = json.loads(ctl(daemon_env, "selftest", "--timeout", "3", "--json").stdout)
    assert report["failedStep"] == "register" and report["daemonError"], report


# ------------------------------------------------------------------------------- selftest

@pytest.mark.parametrize("provider", ["autopush", "ntfy"])
def test_selftest_passes_through_the_local_server(stack, server, daemon_env, provider):
    env = daemon_env
    if provider == "ntfy":
        assert ctl(env, "provider", "ntfy", server.url).returncode == 0
    done = ctl(env, "selftest", "--timeout", "20")
    assert done.returncode == 0, (done.stdout, done.stderr)
    lines = done.stdout.splitlines()
    assert [line.split()[:2] for line in lines[1:6]] == [
        [step, "ok"] for step in ("register", "endpoint", "push", "delivery", "unregister")]
    assert "HTTP 20" in lines[3]
    assert lines[-1].startswith("Self-test passed in ")
    # The throw-away app is gone again.
    assert ok_json(env, "apps")["registrations"] == []

    report = ok_json(env, "selftest", "--timeout", "20")
    assert report["failedStep"] is None and report["daemonError"] is None
    assert [s["step"] for s in report["steps"] if s["ok"]] == [
        "register", "endpoint", "push", "delivery", "unregister"]
    assert report["endpoint"].startswith(server.url)


def test_selftest_names_the_step_when_the_server_loses_the_push(stack, server, daemon_env):
    server.config(drop_pushes=True)
    done = ctl(daemon_env, "selftest", "--timeout", "2", "--json")
    assert done.returncode == 1, done.stderr
    report = json.loads(done.stdout)
    assert report["ok"] is False and report["failedStep"] == "delivery"
    assert report["error"] == "selftest failed at step delivery: the push did not arrive within 2s"
    assert report["daemonError"] is None  # the daemon itself is online
    assert [(s["step"], s["ok"]) for s in report["steps"]] == [
        ("register", True), ("endpoint", True), ("push", True), ("delivery", False)]
    human = ctl(daemon_env, "selftest", "--timeout", "2")
    assert human.returncode == 1
    assert human.stderr == \
        "quelmarctl: selftest failed at step delivery: the push did not arrive within 2s\n"
    # The registration was taken back all the same.
    wait_until(lambda: ok_json(daemon_env, "apps")["registrations"] == [],
               what="the test app unregistered")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("certs")
    subprocess.run([PYTHON, str(REPO / "tools" / "push_server.py"), "--make-certs",
                    str(directory)], check=True, timeout=120)
    return directory


@pytest.mark.parametrize("ctl_trusts, passes", [("ca.pem", True), ("unknown-ca.pem", False)])
def test_selftest_checks_the_endpoint_certificate(start_daemon, daemon_env, certs, ctl_trusts,
                                                  passes):
    server = subprocess.Popen(
        [PYTHON, str(REPO / "tools" / "push_server.py"), "--port", "0",
         "--tls-cert", str(certs / "server.pem"), "--tls-key", str(certs / "server.key")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(server.stdout.readline().split()[-1])
        daemon = start_daemon({"QUELMAR_AUTOPUSH_URL": f"wss://127.0.0.1:{port}/",
                               "SSL_CERT_FILE": str(certs / "ca.pem")})
        daemon.wait_for_line("serving " + DISTRIBUTOR)
        env = dict(daemon_env, SSL_CERT_FILE=str(certs / ctl_trusts))
        done = ctl(env, "selftest", "--timeout", "20", "--json")
        report = json.loads(done.stdout)
        push = [s for s in report["steps"] if s["step"] == "push"][0]
        if passes:
            assert done.returncode == 0, done.stderr
            assert push["detail"] == "HTTP 201"
        else:
            # The endpoint's server is not trusted by us: the push is never sent.
            assert done.returncode == 1
            assert report["failedStep"] == "push"
            assert "certificate verify failed" in push["detail"], push
    finally:
        stop_process(server)
        server.stdout.close()


# ---------------------------------------------------------------------------------- provider

@pytest.mark.parametrize("options, secret, header", [
    (["--user", "me", "--password-stdin"], "s3cret", "Basic " + base64.b64encode(b"me:s3cret").decode()),
    (["--token-stdin"], "tk_abc", "Bearer tk_abc"),
])
def test_secret_from_stdin_reaches_the_login_check(stack, server, daemon_env, options, secret,
                                                    header):
    server.config(ntfy_auth=header)
    wrong = ctl(daemon_env, "provider", "ntfy", server.url, *options, stdin="wrong\n")
    assert wrong.returncode == 1
    assert "the daemon did not switch: ntfy refused the login (HTTP 401)" in wrong.stderr
    assert ok_json(daemon_env, "provider")["provider"]["kind"] == "autopush"

    done = ctl(daemon_env, "provider", "ntfy", server.url, *options, "--json",
               stdin=secret + "\n")
    assert done.returncode == 0, done.stderr
    # Piped in, the secret is read without a word: nothing to prompt on.
    assert done.stderr == ""
    assert secret not in done.stdout
    provider = json.loads(done.stdout)["provider"]
    assert (provider["kind"], provider["url"], provider["hasPassword"]) == ("ntfy", server.url, True)
    assert server.state()["subscriptions"][-1]["authorization"] == header
    assert ctl(daemon_env, "provider").stdout.startswith(f"ntfy {server.url}")

    empty = ctl(daemon_env, "provider", "ntfy", server.url, *options, stdin="")
    assert empty.returncode == 2 and "standard input" in empty.stderr


# ------------------------------------------------------------------ text from apps and servers

HOSTILE_APP = REPO / "tests" / "integration" / "hostile_app.py"
HOSTILE_SERVICE = "org.example.Hostile"
# Whatever an app or a sender could put into text that quelmarctl shows, and what must show
# instead: C0 (ESC, BEL), OSC (retitles the terminal), CSI (colours, clears the screen), C1
# (U+009B is a CSI of its own), DEL, bidirectional overrides and isolates, the line separator.
HOSTILE_PIECES = [
    ("\x1b]0;TITLE\x07", "\\x1b]0;TITLE\\x07"),
    ("\x1b[41m", "\\x1b[41m"),
    ("\x1b[2J", "\\x1b[2J"),
    ("\u009b31m", "\\u009b31m"),
    ("\x7f", "\\x7f"),
    ("\u202e", "\\u202e"),
    ("\u2066", "\\u2066"),
    ("\u2028", "\\u2028"),
]
RAW = [raw for raw, _ in HOSTILE_PIECES]
HOSTILE_TEXT = "E" + "".join(RAW) + "X"
# A token may hold no control characters, but bidirectional ones and separators.
HOSTILE_TOKEN = "tok\u202eevil\u2066x\u2028y"


def assert_harmless(shown, *expected):
    for raw in RAW:
        assert raw not in shown, (raw, shown)
    assert "\x1b" not in shown and "\x07" not in shown
    for text in expected:
        assert text in shown, (text, shown)


def test_text_from_apps_and_servers_cannot_drive_the_terminal(stack, server, daemon_env):
    """An app's description and token, a sender's payload and push bytes that are not UTF-8 go
    through every command that shows them, on a real terminal: each control sequence is shown
    escaped, as the daemon's log shows it, never performed; --json carries the text unchanged."""
    env = daemon_env
    assert ctl(env, "record-payloads", "on").returncode == 0
    plan = {"own": [HOSTILE_SERVICE], "calls": [{
        "destination": DISTRIBUTOR, "path": "/org/unifiedpush/Distributor",
        "interface": "org.unifiedpush.Distributor1", "method": "Register", "signature": "sss",
        "args": [HOSTILE_SERVICE, HOSTILE_TOKEN, HOSTILE_TEXT]}]}
    done = subprocess.run([PYTHON, str(HOSTILE_APP)], input=json.dumps(plan), text=True,
                          capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)[0]["reply"] == ["REGISTRATION_SUCCEEDED", ""], done.stdout
    [registration] = ok_json(env, "apps")["registrations"]
    assert (registration["token"], registration["description"]) == (HOSTILE_TOKEN, HOSTILE_TEXT)
    text_id = server.push(registration["endpoint"], ("P" + "".join(RAW) + "\nline 2").encode())
    binary_id = server.push(registration["endpoint"], b"\xff\xfe\x1b[31m\x80")
    wait_until(lambda: len(ok_json(env, "messages", HOSTILE_TOKEN)["messages"]) == 2,
               what="both pushes recorded")

    # Scripts get the bytes' kind as the daemon names it, and their size.
    payload = ok_json(env, "payload", HOSTILE_TOKEN, binary_id)["payload"]
    assert (payload["kind"], payload["size"]) == ("encrypted", 8)

    escaped_text = "E" + "".join(shown for _, shown in HOSTILE_PIECES) + "X"
    escaped_token = "tok\\u202eevil\\u2066x\\u2028y"
    watch = subprocess.Popen([str(CTL), "watch"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert watch.stderr.readline().startswith("Watching")
        cases = [
            (["apps"], []),
            (["apps", "--full"], [f"Description={escaped_text}\n", f"Token={escaped_token}\n"]),
            (["messages", HOSTILE_TOKEN, "--full"], [text_id, binary_id]),
            # A payload keeps its line breaks; everything else is escaped.
            (["payload", HOSTILE_TOKEN, text_id],
             ["P" + "".join(shown for _, shown in HOSTILE_PIECES) + "\nline 2\n"]),
            # Bytes that are not UTF-8 are shown as what they are, not as "encrypted".
            (["payload", HOSTILE_TOKEN, binary_id], ["binary data, 8 bytes"]),
            (["clear", HOSTILE_TOKEN], [escaped_token]),
        ]
        for args, expected in cases:
            shown = on_a_terminal(dict(env, TERM="xterm", COLUMNS="200"), *args)
            shown = shown.replace("\r\n", "\n")  # the terminal's own line ends
            assert_harmless(shown, *expected)
            assert "an encrypted payload" not in shown, shown
        # What the user typed comes back escaped too, in an error.
        mistyped = ctl(env, "messages", "nobody\x1b]0;T\x07")
        assert mistyped.returncode == 1
        assert_harmless(mistyped.stderr, "nobody\\x1b]0;T\\x07")
        # The change signal of `clear` names the hostile token: escaped as well.
        for _ in range(10):
            line = watch.stdout.readline()
            assert_harmless(line)
            if "messages of" in line:
                break
        # Shortened as `apps` shows it.
        assert line.endswith("messages of tok\\u202eevil… changed\n"), line
    finally:
        watch.send_signal(signal.SIGINT)
        watch.wait(timeout=10)
        watch.stdout.close()
        watch.stderr.close()

    # Scripts get the text itself, in valid JSON, and a terminal that shows the document is not
    # driven by it: C1 and bidirectional controls are \u escapes there too.
    [record] = ok_json(env, "apps")["registrations"]
    assert record["description"] == HOSTILE_TEXT
    document = ctl(env, "apps", "--json").stdout
    assert_harmless(document, "\\u009b31m", "\\u202e", "\\u2066", "\\u2028")
    removed = on_a_terminal(env, "remove", HOSTILE_TOKEN)
    assert_harmless(removed, escaped_token)


# ------------------------------------------------------------------------------- removal

def test_a_removal_while_offline_is_kept_across_restarts(start_daemon, server, daemon_env):
    """Removed while the push server cannot be reached: the app is told at once, the row is
    marked, a restart keeps the removal (the registration does not come back), and the first
    session afterwards revokes the channel at the server without telling the app twice."""
    online = {"QUELMAR_AUTOPUSH_URL": server.autopush_url}
    offline = {"QUELMAR_AUTOPUSH_URL": "ws://127.0.0.1:9/"}
    daemon = start_daemon(online)
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    app = App(daemon_env, SERVICE, 2)
    try:
        app.register(TOKEN)
        app.register("kept-token")
        channels = set(server.state()["channels"])
        assert len(channels) == 2
        assert daemon.stop() == 0

        for restart in range(2):
            daemon = start_daemon(offline)
            daemon.wait_for_line("serving " + DISTRIBUTOR)
            if restart == 0:
                done = ctl(daemon_env, "remove", TOKEN)
                assert done.returncode == 0, done.stderr
                assert "once it can be reached" in done.stdout, done.stdout
                app.wait_event("Unregistered", token=TOKEN)
            rows = {r["token"]: r for r in ok_json(daemon_env, "apps")["registrations"]}
            assert rows[TOKEN]["removalPending"] is True and rows[TOKEN]["endpoint"] == ""
            assert rows["kept-token"]["removalPending"] is False
            assert "(being removed)" in ctl(daemon_env, "apps").stdout
            assert daemon.stop() == 0
        assert len(server.state()["channels"]) == 2  # the server has not heard of it yet

        daemon = start_daemon(online)
        daemon.wait_for_line("serving " + DISTRIBUTOR)
        wait_until(lambda: len(server.state()["channels"]) == 1, what="the channel revoked")
        wait_until(lambda: [r["token"] for r in ok_json(daemon_env, "apps")["registrations"]]
                   == ["kept-token"], what="the removal finished")
        assert len(app.matching("Unregistered", token=TOKEN)) == 1
        # Finished for good: another restart brings nothing back.
        assert daemon.stop() == 0
        daemon = start_daemon(online)
        daemon.wait_for_line("serving " + DISTRIBUTOR)
        assert [r["token"] for r in ok_json(daemon_env, "apps")["registrations"]] == ["kept-token"]
    finally:
        app.stop()


# ------------------------------------------------------------------ a secret typed on a terminal

def read_terminal(fd, until, timeout=20):
    """What the terminal at `fd` (the pty's main side) shows, read until `until` is in it (or
    the secondary side closed)."""
    shown = b""
    deadline = time.monotonic() + timeout
    while until.encode() not in shown:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"the terminal never showed {until!r}: {shown!r}"
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the other side is closed
            break
        if not chunk:
            break
        shown += chunk
    return shown.decode(errors="replace")


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def test_a_secret_is_asked_for_on_a_terminal_without_echo(stack, server, daemon_env):
    """On a terminal, --password-stdin asks (on the terminal, not silently waiting) and the
    typed secret is not shown; the terminal's echo is back afterwards, also after a Ctrl-C."""
    header = "Basic " + base64.b64encode(b"me:s3cret").decode()
    server.config(ntfy_auth=header)
    args = [str(CTL), "provider", "ntfy", server.url, "--user", "me", "--password-stdin"]
    main, secondary = pty.openpty()
    try:
        # Ctrl-C at the prompt: the program ends, and the terminal echoes again.
        interrupted = subprocess.Popen(args, env=daemon_env, stdin=secondary, stdout=secondary,
                                       stderr=secondary, start_new_session=True)
        # (The pty is the new session's controlling terminal only if opened by it; the
        # signal is sent as the terminal would send it.)
        read_terminal(main, f"Password of me at {server.url}: ")
        assert not echo_on(secondary)
        interrupted.send_signal(signal.SIGINT)
        assert interrupted.wait(timeout=10) == -signal.SIGINT
        assert echo_on(secondary)

        typed = subprocess.Popen(args, env=daemon_env, stdin=secondary, stdout=subprocess.PIPE,
                                 stderr=secondary, text=True)
        read_terminal(main, f"Password of me at {server.url}: ")
        assert not echo_on(secondary)
        os.write(main, b"s3cret\n")
        out, _ = typed.communicate(timeout=60)
        assert typed.returncode == 0, out
        shown = read_terminal(main, "\n")
        assert "s3cret" not in shown
        assert echo_on(secondary)
    finally:
        os.close(main)
        os.close(secondary)
    assert out.startswith(f"Switched to ntfy {server.url} as me (password stored)"), out
    assert server.state()["subscriptions"][-1]["authorization"] == header


# ------------------------------------------------------------------------- examples as written

EXAMPLE_PLACEHOLDERS = re.compile(r"\b(TOKEN|ID|URL|NAME|COMMAND|SECONDS)\b|\[|…")


def commands_of(lines):
    """The commands of a block of shell lines: a line that ends with "\\" or "|" goes on in the
    next one."""
    commands, current = [], ""
    for line in lines:
        current += ("\n" if current else "") + line
        if not line.rstrip().endswith(("\\", "|")):
            commands.append(current.strip())
            current = ""
    if current:
        commands.append(current.strip())
    return [c for c in commands if c]


def examples():
    """Every example that names quelmarctl, curl, busctl or python3, with where it stands: the
    README's code lines, the manual page's example blocks, `quelmarctl help`'s example lines, and
    docs/apps.md's code blocks and the commands it names in its text. Synopses (TOKEN, [--full],
    …) are not examples."""
    found = []
    readme = (REPO / "README.md").read_text()
    for line in readme.splitlines():
        code = line[4:] if line.startswith("    ") else ""
        if re.match(r"(quelmarctl\b|printf .*\| *quelmarctl)", code.strip()):
            found.append(("README.md", code.strip()))
    manual = (REPO / "docs" / "quelmarctl.1").read_text()
    for block in re.findall(r"^\.nf\n(.*?)^\.fi$", manual, re.M | re.S):
        lines = [line.replace("\\-", "-").replace("\\e", "\\") for line in block.splitlines()]
        found += [("quelmarctl.1", c) for c in commands_of(lines)]
    helps = json.loads(subprocess.run([str(CTL), "help", "--json"], capture_output=True,
                                      text=True, check=True).stdout)["commands"]
    for command in helps:
        lines = [line for line in command["help"].splitlines() if line.startswith(" ")]
        found += [(f"help {command['name']}", c) for c in commands_of(lines)]
    apps = (REPO / "docs" / "apps.md").read_text()
    for block in re.findall(r"^```sh\n(.*?)^```$", apps, re.M | re.S):
        lines = [line for line in block.splitlines() if not line.startswith("#")]
        if "<<'EOF'" in block:
            found.append(("apps.md", "\n".join(lines)))
        else:
            found += [("apps.md", c) for c in commands_of(lines)]
    found += [("apps.md", c) for c in re.findall(r"`(quelmarctl [^`]+)`", apps)]
    return [(where, c) for where, c in found
            if "<<'EOF'" in c or not EXAMPLE_PLACEHOLDERS.search(c.replace("https://…the endpoint…", ""))]


def test_every_example_runs_as_written(stack, server, daemon_env):
    """The examples of the README, the manual page, the help and the guide for app writers run
    against the daemon on a private bus with the local push server, as written (the example
    server's address is the local one's): the guide's Python app registers, gets a push sent
    with curl, registers again by itself after each switch of push server and after a removal,
    and unregisters on Ctrl-C; every quelmarctl example exits 0 while an app is registered."""
    found = examples()
    where = {w for w, _ in found}
    assert where == {"README.md", "quelmarctl.1", "help provider", "apps.md"}, found
    env = dict(daemon_env, PATH=f"{CTL.parent}:/usr/bin:{os.environ['PATH']}",
               PASSWORD="pa ss", no_proxy="*", NO_PROXY="*")
    env.pop("http_proxy", None)
    env.pop("HTTP_PROXY", None)

    def as_here(command):
        return command.replace("https://ntfy.example", server.url)

    [app_example] = [c for _, c in found if "<<'EOF'" in c]
    app = subprocess.Popen(["bash", "-c", app_example], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    printed = []
    reader = threading.Thread(target=lambda: printed.extend(iter(app.stdout.readline, "")),
                              daemon=True)
    reader.start()

    def app_printed(count, prefix):
        wait_until(lambda: sum(line.startswith(prefix) for line in printed) >= count, timeout=30,
                   what=f"the example app printing {prefix!r} {count} times: {printed}")

    def registered_again(times):
        app_printed(times, "REGISTRATION_SUCCEEDED")
        app_printed(times, "endpoint ")

    def run(command, status=0):
        done = subprocess.run(["bash", "-c", command], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == status, (command, done.stdout, done.stderr)
        return done

    try:
        registered_again(1)
        # "It prints REGISTRATION_SUCCEEDED, then endpoint https://…"
        assert printed[0] == "REGISTRATION_SUCCEEDED\n", printed
        endpoint = printed[1].split()[1]
        [curl] = [c for _, c in found if c.startswith("curl ")]
        run(curl.replace("https://…the endpoint…", endpoint))
        app_printed(1, "push b'hello'")

        switches = 0
        later = []

        def switch(command):
            nonlocal switches
            done = run(command)
            server.config(ntfy_auth=None)
            if "Switched to" in done.stdout or " remove " in command:
                # The app was unregistered, and registers again by itself.
                switches += 1
                app_printed(switches, "unregistered chat-account-1")
                registered_again(1 + switches)

        for source, command in found:
            if "<<'EOF'" in command or command.startswith("curl "):
                continue
            command = as_here(command)
            if " provider " in command or " remove " in command:
                later.append((source, command))
            elif re.search(r"quelmarctl watch\b", command):
                watch = subprocess.Popen(["bash", "-c", command], env=env, text=True,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
                assert watch.stderr.readline().startswith("Watching"), command
                os.killpg(watch.pid, signal.SIGINT)
                assert watch.wait(timeout=10) == 0, command
                watch.stdout.close()
                watch.stderr.close()
            else:
                run(command)
        for source, command in later:
            if " provider ntfy " in command:
                # Each from the default server, so each is a switch with an app registered.
                switch("quelmarctl provider autopush --yes")
                server.config(ntfy_auth="Basic " + base64.b64encode(b"me:pa ss").decode())
            switch(command)
        assert switches >= 5, later

        # Ctrl-C: the app unregisters and ends.
        os.killpg(app.pid, signal.SIGINT)
        assert app.wait(timeout=30) == 0, app.stderr.read()
        reader.join(timeout=10)
        assert printed[-1] == "unregistered chat-account-1\n", printed
        wait_until(lambda: ok_json(daemon_env, "apps")["registrations"] == [],
                   what="the example app unregistered")
    finally:
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        app.stdout.close()
        app.stderr.close()


# ------------------------------------------------------------------------ selftest, step by step

def test_selftest_stops_at_once_when_the_daemon_knows_it_is_offline(start_daemon, daemon_env):
    # A push server that is not there: the daemon stays offline, and knows why.
    daemon = start_daemon({"QUELMAR_AUTOPUSH_URL": "ws://127.0.0.1:9/"})
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    # Nothing is registered: the daemon connects for the test's app, and fails.
    done = ctl(daemon_env, "selftest", "--timeout", "3")
    assert done.returncode == 1
    assert "quelmarctl: selftest failed at step register" in done.stderr, done.stderr
    wait_until(lambda: ok_json(daemon_env, "status")["status"] == "Offline",
               what="the daemon offline")
    last_error = ok_json(daemon_env, "status")["lastError"]
    # Now it knows: the test does not register at all, and says why, once.
    report = json.loads(ctl(daemon_env, "selftest", "--json").stdout)
    assert report["failedStep"] == "register" and report["daemonError"] == last_error, report
    [step] = report["steps"]
    assert step["detail"].startswith("quelmard is offline: ") and step["ok"] is False, step
    human = ctl(daemon_env, "selftest")
    assert human.returncode == 1
    assert human.stderr.count("quelmard is offline") == 1, human.stderr
    assert human.stdout.splitlines()[1].split()[:2] == ["register", "FAILED"], human.stdout


def test_selftest_shows_each_step_as_it_starts(stack, server, daemon_env):
    server.config(drop_pushes=True)
    selftest = subprocess.Popen([str(CTL), "selftest", "--timeout", "5"], env=daemon_env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        shown = b""
        while b"  delivery" not in shown:
            byte = os.read(selftest.stdout.fileno(), 1)  # unbuffered: communicate reads the rest
            assert byte, shown
            shown += byte
        # The step waits for a push that never comes: its name is out while it waits.
        assert selftest.poll() is None
        rest, errors = selftest.communicate(timeout=60)
    finally:
        if selftest.poll() is None:
            selftest.kill()
            selftest.wait()
    assert selftest.returncode == 1
    lines = (shown + rest).decode().splitlines()
    assert lines[4].split()[:2] == ["delivery", "FAILED"], lines
    # Seconds are plain decimals for scripts.
    report = ctl(daemon_env, "selftest", "--timeout", "2", "--json").stdout
    assert "E" not in re.sub(r'"[^"]*"', "", report), report


# --------------------------------------------------------------------------------- 60 columns

def display_width(text):
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def test_long_lines_fit_60_columns(start_daemon, server, daemon_env):
    """The last error, the self-test's steps and error texts stay within a 60-column terminal:
    cut where the whole text is shown elsewhere (an endpoint), else wrapped."""
    narrow = dict(daemon_env, COLUMNS="60")
    # A server address long enough to make every line that names it too long.
    long_host = "ws://127.0.0.1:9/" + "a-very-long-path/" * 4
    daemon = start_daemon({"QUELMAR_AUTOPUSH_URL": long_host})
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    assert ctl(narrow, "selftest", "--timeout", "3").returncode == 1  # makes it connect, and fail
    wait_until(lambda: ok_json(daemon_env, "status")["lastError"], what="a last error")
    outputs = [ctl(narrow, "status"), ctl(narrow, "selftest"),
               ctl(narrow, "messages", "no-such-token-" + "x" * 60),
               ctl(narrow, "provider", "ntfy", "ftp://" + "far-away." * 8, "--yes")]
    daemon.stop()

    daemon = start_daemon({"QUELMAR_AUTOPUSH_URL": server.autopush_url})
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    passed = ctl(narrow, "selftest")
    assert passed.returncode == 0, passed.stderr
    outputs.append(passed)
    endpoint = [line for line in passed.stdout.splitlines() if "endpoint" in line][0]
    assert endpoint.endswith("…"), endpoint  # cut, as `apps` cuts it
    for done in outputs:
        for line in (done.stdout + done.stderr).splitlines():
            assert display_width(line) <= 60, (line, done.stdout, done.stderr)
    status = outputs[0].stdout
    assert "Last error:" in status and "\n                  " in status, status  # wrapped
    # Into a pipe without COLUMNS an error stays one line, for grep.
    piped = ctl(daemon_env, "messages", "no-such-token-" + "x" * 60)
    assert len(piped.stderr.splitlines()) == 1, piped.stderr


# ------------------------------------------------------------------- apps by their own names

FAKE_MANAGER = """
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

ROWS = [("org.example.Notes", "Notes", "/usr/share/icons/notes.png", "notes-token-1"),
        ("org.example.Chat", "", "", "chat-token-1"),
        ("org.example.Wide", "微信 Café\\u0301", "wide", "wide-token-1")]

class Manager(dbus.service.Object):
    @dbus.service.method("org.quelmar.Manager1", out_signature="aa{sv}")
    def ListRegistrations(self):
        return [dbus.Dictionary({"token": t, "service": s, "displayName": n, "icon": i,
                                 "description": "", "endpoint": "https://push.example/" + t,
                                 "version": dbus.UInt32(2), "messages": dbus.UInt32(0),
                                 "messagesTotal": dbus.UInt32(0), "lastReceived": dbus.Int64(0),
                                 "available": True, "removalPending": False}, signature="sv")
                for s, n, i, t in ROWS]

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.quelmar.Manager", bus)
Manager(bus, "/org/quelmar/Manager")
print("ready", flush=True)
GLib.MainLoop().run()
"""


def test_apps_are_shown_by_their_names(daemon_env):
    """A daemon that knows the apps' names and icons: `apps` shows each by its name and the bus
    name beside it, or by its bus name where it has none, aligned on the terminal's columns;
    --full and --json carry both."""
    manager = subprocess.Popen([PYTHON, "-c", FAKE_MANAGER], env=daemon_env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert manager.stdout.readline() == "ready\n", manager.stderr.read()
        table = ctl(dict(daemon_env, COLUMNS="250"), "apps")
        assert table.returncode == 0, table.stderr
        header, *rows = table.stdout.splitlines()
        assert header.split()[:3] == ["APP", "SERVICE", "DESCRIPTION"], header
        assert rows[0].startswith("Notes ") and "org.example.Notes" in rows[0], rows
        assert rows[1].startswith("org.example.Chat  org.example.Chat "), rows
        assert rows[2].startswith("微信 Café\u0301 ") and "org.example.Wide" in rows[2], rows
        # Columns line up on the terminal, wide and combining characters included.
        starts = {display_width(row[:row.rfind("org.example.")]) for row in rows}
        assert starts == {header.index("SERVICE")}, rows
        narrow = ctl(dict(daemon_env, COLUMNS="60"), "apps").stdout
        assert all(display_width(line) <= 60 for line in narrow.splitlines()), narrow
        full = ctl(daemon_env, "apps", "--full").stdout
        assert "Name=Notes\nService=org.example.Notes\nIcon=/usr/share/icons/notes.png\n" in full
        assert "Name=\nService=org.example.Chat\nIcon=\n" in full
        listed = ok_json(daemon_env, "apps")["registrations"]
        assert [(r["displayName"], r["service"], r["icon"]) for r in listed][:2] == [
            ("Notes", "org.example.Notes", "/usr/share/icons/notes.png"),
            ("", "org.example.Chat", "")]
    finally:
        stop_process(manager)
        manager.stdout.close()
        manager.stderr.close()


# ------------------------------------------------------------------ the daemon's plain words

def test_the_daemon_explains_a_missing_session_bus_and_an_unknown_log_level(start_daemon,
                                                                            daemon_env):
    env = {k: v for k, v in daemon_env.items() if k not in ("DBUS_SESSION_BUS_ADDRESS",
                                                             "XDG_RUNTIME_DIR")}
    done = subprocess.run([str(quelmard_path())], env=env, capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 1
    assert ("Error: there is no session bus to serve on, as neither DBUS_SESSION_BUS_ADDRESS nor "
            "XDG_RUNTIME_DIR is set; quelmard belongs in a user's login session") in done.stderr
    assert "No medium found" in done.stderr  # the cause stays below it

    daemon = start_daemon({"QUELMAR_LOG": "verbose"})
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    line = daemon.wait_for_line('ignoring "verbose" in QUELMAR_LOG')
    assert "WARN" in line and "not a log level" in line and line.endswith("logging at info")

"""quelmarctl against the real daemon on a private session bus with the local push server: each
command's human and --json output (errors included), the exit statuses (2 usage, 3 no daemon, 1
an error answer), tables on a 60-column terminal, `watch`, the push self-test in both provider
roles, with a server that loses the push and with a daemon that is offline, the question before a
provider switch, and a secret read from standard input reaching the ntfy server's login check.
"""

import base64
import json
import os
import signal
import subprocess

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
    done = ctl(env, *args, "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)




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
        (["apps", "--full"], 0, [SERVICE, TOKEN, endpoint, "1/1", "  no\n"],
         lambda j: [(r["token"], r["service"], r["endpoint"], r["version"], r["messages"])
                    for r in j] == [(TOKEN, SERVICE, endpoint, 2, 1)]),
        (["apps"], 0, [SERVICE, short + "  "], lambda j: len(j) == 1),
        (["messages", TOKEN[:12]], 0, [message_id[:8] + "…", "yes", "kept"],
         lambda j: [(m["id"], m["size"], m["delivered"], m["hasPayload"]) for m in j]
         == [(message_id, 19, True, True)]),
        (["messages", short, "--full"], 0, [message_id], lambda j: len(j) == 1),
        (["payload", TOKEN, message_id], 0, ["hello from the test\n"],
         lambda j: j == {"kind": "text", "text": "hello from the test"}),
        # A push id may be shortened like a token.
        (["payload", short, message_id[:8] + "…"], 0, ["hello from the test\n"],
         lambda j: j["text"] == "hello from the test"),
        # The Autopush server in effect: here the local one.
        (["provider"], 0, [f"autopush {server.autopush_url}\n"],
         lambda j: j == {"kind": "autopush", "url": "", "username": "", "hasPassword": False,
                         "autopushUrl": server.autopush_url}),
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
            assert check(json.loads(machine.stdout)), (args, machine.stdout)
        else:
            # An error is a JSON object too, carrying the text a person sees.
            assert human.stdout == "" and human.stderr.startswith("quelmarctl: ")
            assert json.loads(machine.stdout) == {
                "ok": False, "error": human.stderr.splitlines()[0][len("quelmarctl: "):]}

    # The commands that change something, each checked by what the daemon holds afterwards.
    assert ok_json(env, "record-payloads", "off") == {"ok": True, "recordPayloads": False}
    assert ok_json(env, "status")["recordPayloads"] is False
    assert ctl(env, "clear", short).stdout == f"Cleared the push history of {TOKEN}.\n"
    wait_until(lambda: ok_json(env, "messages", TOKEN) == [], what="the history cleared")
    hellos = len(server.state()["hellos"])
    assert ok_json(env, "reconnect") == {"ok": True}
    server.wait("hellos", count=hellos + 1)
    assert ok_json(env, "remove", TOKEN) == {"ok": True, "token": TOKEN}
    app.wait_event("Unregistered", token=TOKEN)
    wait_until(lambda: ok_json(env, "apps") == [], what="the registration removed")
    assert ctl(env, "apps").stdout == "No applications are registered.\n"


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
        assert events[0]["signal"] == "SettingsChanged" and events[0]["recordPayloads"] is True
        signals = {e["signal"]: e for e in events[1:]}
        # Registering brings the registration and the session: both are announced.
        assert signals["RegistrationsChanged"]["registrations"] == 1
        assert "StatusChanged" in signals
    else:
        assert lines[0].endswith("  settings changed: recording payloads on\n"), lines
        assert any("registrations changed: 1 application\n" in line for line in lines[1:]), lines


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
    tokens that differ only at the end are both shown whole; --full shows every field."""
    _, start_app = stack
    assert ctl(daemon_env, "record-payloads", "on").returncode == 0
    app = start_app("org.example.WithAVeryLongApplicationName")
    endpoints = [app.register(token) for token in ("chat-token-1", "chat-token-2")]
    for i in range(3):
        server.push(endpoints[0], f"push {i}".encode())
    app.wait_event("Message", token="chat-token-1", count=3)
    narrow = dict(daemon_env, COLUMNS="60")

    apps = ctl(narrow, "apps")
    assert apps.returncode == 0, apps.stderr
    assert all(len(line) <= 60 for line in lines_of(apps.stdout)), apps.stdout
    assert "chat-token-1" in apps.stdout and "chat-token-2" in apps.stdout
    assert "…" in apps.stdout  # the endpoints are cut
    full = ctl(narrow, "apps", "--full")
    for endpoint in endpoints:
        assert endpoint in full.stdout
    assert "org.example.WithAVeryLongApplicationName" in full.stdout
    assert "LAST RECEIVED" in full.stdout and "STARTABLE" in full.stdout

    ids = [m["id"] for m in ok_json(narrow, "messages", "chat-token-1")]
    assert len(ids) == 3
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


def test_provider_switch_says_what_it_costs_and_asks(stack, server, daemon_env):
    _, start_app = stack
    start_app().register(TOKEN)
    # No terminal to ask on: nothing switches without --yes.
    refused = ctl(daemon_env, "provider", "ntfy", server.url)
    assert refused.returncode == 2, refused.stderr
    assert "unregisters the 1 registered app" in refused.stderr and "--yes" in refused.stderr
    assert ok_json(daemon_env, "provider")["kind"] == "autopush"
    assert len(ok_json(daemon_env, "apps")) == 1

    done = ctl(daemon_env, "provider", "ntfy", server.url, "--yes")
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"Switching to {server.url}: the 1 registered app will register again.\n"
    assert done.stdout.startswith(f"Switched to ntfy {server.url}")
    # The same server again costs nothing and asks nothing.
    again = ctl(daemon_env, "provider", "ntfy", server.url)
    assert again.returncode == 0, again.stderr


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
    assert ok_json(env, "apps") == []

    report = ok_json(env, "selftest", "--timeout", "20")
    assert report["ok"] is True and report["failedStep"] is None and report["daemonError"] is None
    assert [s["step"] for s in report["steps"] if s["ok"]] == [
        "register", "endpoint", "push", "delivery", "unregister"]
    assert report["endpoint"].startswith(server.url)


def test_selftest_names_the_step_when_the_server_loses_the_push(stack, server, daemon_env):
    server.config(drop_pushes=True)
    done = ctl(daemon_env, "selftest", "--timeout", "2", "--json")
    assert done.returncode == 1, done.stderr
    report = json.loads(done.stdout)
    assert report["ok"] is False and report["failedStep"] == "delivery"
    assert report["daemonError"] is None  # the daemon itself is online
    assert [(s["step"], s["ok"]) for s in report["steps"]] == [
        ("register", True), ("endpoint", True), ("push", True), ("delivery", False)]
    human = ctl(daemon_env, "selftest", "--timeout", "2")
    assert human.returncode == 1
    assert human.stderr == \
        "quelmarctl: selftest failed at step delivery: the push did not arrive within 2s\n"
    # The registration was taken back all the same.
    wait_until(lambda: ok_json(daemon_env, "apps") == [], what="the test app unregistered")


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
    assert ok_json(daemon_env, "provider")["kind"] == "autopush"

    done = ctl(daemon_env, "provider", "ntfy", server.url, *options, "--json",
               stdin=secret + "\n")
    assert done.returncode == 0, done.stderr
    assert secret not in done.stdout + done.stderr
    provider = json.loads(done.stdout)["provider"]
    assert (provider["kind"], provider["url"], provider["hasPassword"]) == ("ntfy", server.url, True)
    assert server.state()["subscriptions"][-1]["authorization"] == header
    assert ctl(daemon_env, "provider").stdout.startswith(f"ntfy {server.url}")

    empty = ctl(daemon_env, "provider", "ntfy", server.url, *options, stdin="")
    assert empty.returncode == 2 and "standard input" in empty.stderr

"""The daemon's promises when its disk is full: no app, no server and no caller is told of a
change that is not on disk, and a failed write leaves no temporary file behind. The data
directory is a small tmpfs of its own, filled to the last byte while the daemon runs.
"""

import errno
import subprocess

import dbus
import pytest

from conftest import quelmard_path
from scenario_helpers import DISTRIBUTOR, ONLINE, App, read_json, wait_until
from scenario_helpers import manager, server  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")


@pytest.fixture
def small_disk(data_dir):
    """The data directory on a 256 KiB tmpfs; skips where mounting is not allowed."""
    data_dir.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs",
                              str(data_dir)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    yield data_dir
    subprocess.run(["umount", "-l", str(data_dir)], check=False)


def fill(directory):
    """Fills the file system of `directory` until a write fails; returns the filler's path."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        chunk = b"\0" * 4096
        while True:
            try:
                f.write(chunk)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
                break
    return filler


def temporaries(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*.tmp"))






def test_a_full_disk_changes_nothing_that_anyone_is_told_of(
        small_disk, server, start_daemon, daemon_env, manager):
    env = {"QUELMAR_AUTOPUSH_URL": server.autopush_url}
    daemon = start_daemon(env)
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    chat = App(daemon_env, "org.example.Chat", 2)
    mail = App(daemon_env, "org.example.Mail", 1)
    try:
        chat_endpoint = chat.register("chat-token")
        mail.register("mail-token")
        channel = chat_endpoint.rsplit("/", 1)[1]
        before = read_json(small_disk / "state.json")

        filler = fill(small_disk)

        # The Mail app switches to the other generation under the same name: the switch cannot be
        # stored, so it is refused rather than answered "succeeded" with the old version kept.
        mail.stop()
        mail = App(daemon_env, "org.example.Mail", 2)
        mail.command("register mail-token")
        result = mail.wait_event("register-result", token="mail-token")
        assert result["result"] == [{"success": "REGISTRATION_FAILED",
                                     "reason": "INTERNAL_ERROR"}]
        daemon.wait_for_line("could not persist the protocol version: ")

        # Neither the app's own unregistration nor the user's removal happens: the app is not
        # told, the server keeps the channel, the registration stays on disk.
        start = len(daemon.lines)
        chat.command("unregister chat-token")
        daemon.wait_for_line("could not persist unregistration: ", start=start)
        start = len(daemon.lines)
        # The user hears of it: answered only once the change is on disk, a failure as a failure.
        with pytest.raises(dbus.exceptions.DBusException) as refused:
            manager.RemoveRegistration("chat-token")
        assert refused.value.get_dbus_name() == "org.freedesktop.DBus.Error.Failed"
        assert refused.value.get_dbus_message().startswith("could not persist unregistration: ")
        line = daemon.wait_for_line("could not persist unregistration: ", start=start)
        # Logged once per request, with the whole chain down to the system's error.
        assert "state.json.tmp: No space left on device" in line, line
        assert daemon.text().count("could not persist unregistration: ") == 2
        with pytest.raises(dbus.exceptions.DBusException) as refused:
            manager.SetRecordPayloads(True)
        assert "No space left on device" in refused.value.get_dbus_message()
        assert manager.RecordPayloads() is False

        assert read_json(small_disk / "state.json") == before
        assert temporaries(small_disk) == []
        assert channel in server.state()["channels"]
        assert chat.matching("Unregistered") == []
        assert mail.matching("Unregistered") == []
        assert [r["token"] for r in manager.ListRegistrations()] == ["chat-token", "mail-token"]

        # With room again, a restart finds the same registrations, and pushes reach the app.
        filler.unlink()
        daemon.stop()
        daemon = start_daemon(env)
        daemon.wait_for_line("serving " + DISTRIBUTOR)
        version = server.push(chat_endpoint, b"still here")
        chat.wait_event("Message", id=version)
        assert read_json(small_disk / "state.json")["registrations"] == before["registrations"]
    finally:
        chat.stop()
        mail.stop()


def test_a_new_ntfy_login_on_the_same_server_keeps_the_daemon_online(
        server, start_daemon, daemon_env, manager):
    daemon = start_daemon({"QUELMAR_AUTOPUSH_URL": server.autopush_url})
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    assert manager.SetProvider("ntfy", server.url, "alice", "first", False) == ""
    chat = App(daemon_env, "org.example.Chat", 2)
    try:
        endpoint = chat.register("chat-token")
        wait_until(lambda: manager.Status() == ONLINE, what="status Online")
        subscriptions = len(server.state()["subscriptions"])

        assert manager.SetProvider("ntfy", server.url, "alice", "second", False) == ""
        # The subscription is reopened under the new login and the status never leaves Online
        # (it used to stay Offline until the watchdog gave up on a Connect nobody answers).
        server.wait("subscriptions", count=subscriptions + 1)
        assert manager.Status() == ONLINE
        message_id = server.publish(endpoint, b"after the new login")
        chat.wait_event("Message", id=message_id)
        assert manager.Status() == ONLINE
        assert daemon.index_of("did not complete in time") is None
    finally:
        chat.stop()

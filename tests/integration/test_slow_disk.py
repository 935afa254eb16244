"""Slow storage and a crash: the daemon writes its message logs on a thread of its own and
acknowledges a push only once the push is recorded as taken. Every fsync is slowed down by a
preloaded shim (bench/slowfsync.c), as on a phone's eMMC, and the daemon is killed with SIGKILL
in the middle of a burst: nothing acknowledged may be missing from the ledgers on disk, every
recorded payload a log refers to is in its payload file, and after a restart every push reaches
its app, none that was recorded as taken a second time.
"""

import base64
import json

import pytest

from conftest import quelmard_path
from scenario_helpers import DISTRIBUTOR, App, read_json, wait_until
from scenario_helpers import server, slow_fsync  # noqa: F401  (fixtures)
from scenario_helpers import short_hash, stored_payload, taken_keys

pytestmark = pytest.mark.skipif(not quelmard_path().exists(),
                                reason=f"quelmard is not built ({quelmard_path()})")

APPS = 4
PUSHES_PER_APP = 50  # within what one app may hold


def taken_key(channel, version):
    """The daemon's key in its ledger of what an app took for a push."""
    return short_hash(channel, version)


def test_a_crash_during_a_burst_on_slow_storage_loses_nothing_and_repeats_nothing_taken(
        slow_fsync, server, start_daemon, daemon_env, data_dir):
    env = {"QUELMAR_AUTOPUSH_URL": server.autopush_url}
    daemon = start_daemon(env)
    daemon.wait_for_line("serving " + DISTRIBUTOR)
    apps, endpoints, channels = {}, {}, {}
    try:
        for i in range(APPS):
            token = f"token-{i}"
            apps[token] = App(daemon_env, f"org.example.Slow{i}", 2)
            endpoints[token] = apps[token].register(token)
            channels[token] = endpoints[token].rsplit("/", 1)[1]
        # The pushes wait at the server while the daemon is away, and come at once after the
        # hello: a burst over every app.
        assert daemon.stop() == 0
        sent = {token: [server.push(endpoints[token], f"{token}-{n}".encode())
                        for n in range(PUSHES_PER_APP)]
                for token in apps}
        body = {version: f"{token}-{n}" for token, versions in sent.items()
                for n, version in enumerate(versions)}
        state = read_json(data_dir / "state.json")
        state.setdefault("settings", {})["record_payloads"] = True
        (data_dir / "state.json").write_text(json.dumps(state, indent=2))

        daemon = start_daemon(dict(env, LD_PRELOAD=str(slow_fsync), SLOWFSYNC_MS="30"))
        wait_until(lambda: len(server.state()["acks"]) >= 10, timeout=60, interval=0.005,
                   what="the first acknowledgements")
        daemon.kill()
        acked = server.state()["acks"]
        total = APPS * PUSHES_PER_APP
        assert len(acked) < total, "the burst ended before the kill; nothing was tested"

        token_of = {channel: token for token, channel in channels.items()}
        taken = {token: taken_keys(data_dir, token) for token in apps}
        for ack in acked:
            token = token_of[ack["channelID"]]
            assert taken_key(ack["channelID"], ack["version"]) in taken[token], \
                f"push {ack['version']} was acknowledged but is not recorded as taken"
        # A log is written only once the payload files it refers to are.
        recorded = 0
        for token in apps:
            path = data_dir / "messages" / (token.encode().hex() + ".json")
            for record in (read_json(path)["records"] if path.exists() else []):
                text = stored_payload(data_dir, token, record)
                assert base64.urlsafe_b64decode(text + "==").decode() == body[record["id"]]
                recorded += 1
        assert recorded > 0

        # After a restart the server sends again what was not acknowledged.
        daemon = start_daemon(env)
        daemon.wait_for_line("serving " + DISTRIBUTOR)
        wait_until(lambda: len({(a["channelID"], a["version"]) for a in server.state()["acks"]})
                   >= total, timeout=60, what="every push acknowledged")
        for token, app in apps.items():
            for version in sent[token]:
                app.wait_event("Message", id=version, timeout=30)
                handed = len(app.matching("Message", id=version))
                if taken_key(channels[token], version) in taken[token]:
                    assert handed == 1, f"push {version}, recorded as taken, was handed {handed}x"
    finally:
        for app in apps.values():
            app.stop()

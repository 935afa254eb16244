#!/usr/bin/python3
"""tools/push_server.py with time stamps, for the benchmarks.

The same server and options, plus:
  - the CLOCK_MONOTONIC time (nanoseconds) just before each Autopush notification frame is
    written to a client, per version, and the time each version's ack arrived;
  - GET /_bench/stamps -> {"sent": {version: ns}, "acked": {version: ns}}
    (the first send of a version counts; a replay after a reconnect does not move it);
  - GET /_bench/acks?count=N[&timeout=S] -> {"acks": n} once at least N distinct pushes were
    acknowledged in all (408 with the current n after S seconds, default 10).
  - GET /_bench/sessions -> {"open": n, "total": n}: Autopush connections open now and ever. Unlike /_control/wait it does not
    send the whole state back, which would slow the server down as the lists grow.

Both clocks are the one a C program reads with clock_gettime(CLOCK_MONOTONIC), so stamps taken
by the application in another process can be compared with these.
"""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import push_server  # noqa: E402
from aiohttp import web  # noqa: E402

SENT = {}
ACKED = {}

_send = push_server.Client.send


async def stamped_send(self, value):
    if value.get("messageType") == "notification":
        SENT.setdefault(value.get("version"), time.monotonic_ns())
    await _send(self, value)


_message = push_server.Server.autopush_message


async def stamped_message(self, client, data):
    if data.get("messageType") == "ack":
        now = time.monotonic_ns()
        for update in data.get("updates", []):
            ACKED.setdefault(update.get("version"), now)
    await _message(self, client, data)


_app = push_server.Server.app


def stamped_app(self):
    app = _app(self)

    async def stamps(_request):
        return web.json_response({"sent": SENT, "acked": ACKED})

    # Distinct pushes acknowledged: a push acknowledged twice (its first acknowledgement was cut
    # off by the end of a session, and the server sent it again) counts once.
    async def acks(request):
        count = int(request.query["count"])
        try:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(lambda: len(ACKED) >= count),
                                       float(request.query.get("timeout", 10)))
        except asyncio.TimeoutError:
            return web.json_response({"acks": len(ACKED)}, status=408)
        return web.json_response({"acks": len(ACKED)})

    async def sessions(_request):
        return web.json_response({"open": len(self.autopush), "total": self.autopush_total})

    app.router.add_get("/_bench/stamps", stamps)
    app.router.add_get("/_bench/acks", acks)
    app.router.add_get("/_bench/sessions", sessions)
    return app


push_server.Client.send = stamped_send
push_server.Server.autopush_message = stamped_message
push_server.Server.app = stamped_app

if __name__ == "__main__":
    push_server.main()

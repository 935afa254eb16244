"""A TCP proxy on loopback that cuts its connections with a reset, for the tests of a flaky link.

It listens on 127.0.0.1 (a free port), forwards each connection to a port on 127.0.0.1, and cuts
a connection once the server has sent it `cut_after` bytes (a number drawn afresh for each
connection, so the cut falls mid-stream): both sides get a reset (SO_LINGER 0), not a clean end.
At most `cuts` connections are cut; later ones are forwarded untouched, so a test always ends on
a working link. Everything runs on an asyncio loop in a thread of its own, until `stop`.

With an `idle_limit` of T seconds it also forgets, as a NAT does, every connection that has been
silent in both directions for longer than T: from then on nothing passes either way, and neither
side is told (no reset, no end). Its counters: `forgotten` connections, and `sent` chunks from the
client (each a wake-up of the client's radio; a WebSocket frame is one chunk), with the time of
each in `sent_at`.
"""

import asyncio
import random
import time
import socket
import struct
import threading


def _reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


class FlakyProxy:
    def __init__(self, target_port, cuts=6, cut_after=(2000, 12000), seed=None, idle_limit=None):
        self.target_port = target_port
        self.idle_limit = idle_limit
        self.forgotten = 0
        self.sent_at = []
        self.cuts_left = cuts
        self.cut_after = cut_after
        self.random = random.Random(seed)
        self.connections = 0
        self.cut = 0
        self._loop = asyncio.new_event_loop()
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._started.wait(10):
            raise RuntimeError("the proxy did not start")
        self.url = f"ws://127.0.0.1:{self.port}/"

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = self._server.sockets[0].getsockname()[1]
        self._started.set()
        self._loop.run_forever()
        self._loop.close()

    async def _serve(self, client_reader, client_writer):
        self.connections += 1
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                         self.target_port)
        except OSError:
            _reset(client_writer)
            return
        budget = None
        if self.cuts_left > 0:
            self.cuts_left -= 1
            budget = self.random.randint(*self.cut_after)
        cut = budget is not None
        loop = asyncio.get_running_loop()
        last = loop.time()
        forgotten = False
        # (Read once per connection, so that a test may change it for the next ones.)
        idle_limit = self.idle_limit

        async def pump(reader, writer, counted):
            nonlocal budget, last, forgotten
            try:
                while True:
                    data = await reader.read(4096)
                    if not data:
                        break
                    # Forgotten once anything comes after a longer silence: that is when either
                    # side could tell, were it told.
                    if idle_limit and not forgotten and loop.time() - last > idle_limit:
                        forgotten = True
                        self.forgotten += 1
                    if forgotten:
                        continue  # lost on the way, without a word to anyone
                    last = loop.time()
                    if not counted:
                        self.sent_at.append(time.monotonic())
                    if counted and budget is not None:
                        if len(data) >= budget:
                            writer.write(data[:budget])
                            self.cut += 1
                            break
                        budget -= len(data)
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass

        pumps = [asyncio.ensure_future(pump(client_reader, server_writer, False)),
                 asyncio.ensure_future(pump(server_reader, client_writer, True))]
        await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        if cut:
            # A link that breaks mid-stream: both sides get a reset, not a clean end.
            _reset(client_writer)
            _reset(server_writer)
        else:
            for writer in (client_writer, server_writer):
                try:
                    writer.close()
                except (ConnectionError, OSError):
                    pass
        await asyncio.gather(*pumps, return_exceptions=True)

    async def _shutdown(self):
        self._server.close()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        self._loop.stop()

    @property
    def sent(self):
        return len(self.sent_at)

    def stop(self):
        asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop)
        self._thread.join(timeout=10)

#!/usr/bin/python3
"""A local push server that speaks enough Autopush and ntfy for tests and demos.

One process serves, on one port:

  Autopush   GET  /                      WebSocket: hello, register, unregister, ack;
                                         notifications for the client's channels
             POST /push/{channelID}      publish: the body is the payload
  ntfy       GET  /{topics}/ws?since=X   WebSocket subscription ("open", messages, "keepalive")
             POST|PUT /{topic}           publish like ntfy (binary bodies go out as base64)
  control    GET  /_control/state        JSON: connections, hellos, acks, subscriptions, ...
             POST /_control/config       merge behaviour settings (see DEFAULT_CONFIG)
             POST /_control/wait         {"key": K, "count": N} (a list's length),
                                         {"key": K, "at_least": N} or {"key": K, "equals": V}
                                         [, "timeout": s]: answers once the state matches
             POST /_control/send         {"text": T} or {"size": N}[, "to": "autopush"|"ntfy"]
                                         [, "binary": true]: a raw text (or binary) frame to
                                         every connected client
             POST /_control/drop         end every WebSocket connection with a TCP FIN and no
                                         close frame
             POST /_control/close        close every WebSocket connection cleanly

Settings "pong", "silent" and "reading" make a server that does not answer pings, that went quiet
after the hello, or that stopped reading: the dead connections a client must notice by itself.

Plain ws:// and http:// by default; wss:// and https:// with --tls-cert and --tls-key.
With --port 0 the first line on standard output is "listening on PORT".

`--make-certs DIR` writes a test CA and server certificates with openssl and exits:
  ca.pem                       the test CA (give it to a client through SSL_CERT_FILE)
  server.pem, server.key       for 127.0.0.1 and localhost, signed by the test CA
  wrong.pem, wrong.key         for wrong.invalid only, signed by the test CA
  stranger.pem, stranger.key   for 127.0.0.1 and localhost, signed by a CA nobody trusts
"""

import argparse
import asyncio
import base64
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import time
import uuid

from aiohttp import WSMsgType, web

DEFAULT_CONFIG = {
    # Autopush hello: "keep" (the client's uaid, or a new one when it sent none), "new" (always a
    # new uaid), "reject" (answer with hello_status and no uaid), "silent" (never answer).
    "hello": "keep",
    "hello_status": 409,
    # Status of every register answer; an endpoint is sent only with 200.
    "register_status": 200,
    # Seconds the Autopush server waits before it answers a "register" (a slow server).
    "register_delay": 0.0,
    # Refuse the Autopush upgrade with this HTTP status (null: accept).
    "autopush_refuse": None,
    # Refuse the ntfy upgrade with this HTTP status (null: accept).
    "ntfy_refuse": None,
    # Bytes in the body of a refused upgrade (a hostile server may send a huge one).
    "refuse_body_size": 0,
    # The Authorization header an ntfy subscriber must send (null: no login needed); a missing or
    # different header is refused with ntfy_auth_status.
    "ntfy_auth": None,
    "ntfy_auth_status": 401,
    # Hold every ntfy subscription that carries this Authorization header for ntfy_stall_seconds
    # before answering it (null: none): a connection attempt that is still under way.
    "ntfy_stall_auth": None,
    "ntfy_stall_seconds": 3.0,
    # Whether an ntfy subscription starts with an "open" event.
    "ntfy_open": True,
    # Seconds between ntfy keepalive events.
    "keepalive": 45.0,
    # Whether WebSocket pings are answered with a pong (Autopush and ntfy).
    "pong": True,
    # A server that went quiet: after the hello answer (Autopush) or the "open" event (ntfy) it
    # sends nothing at all (no answers, pushes, keepalives or pongs) but still reads.
    "silent": False,
    # False: the server stops reading its WebSocket connections (new ones after the upgrade), so
    # pings go unanswered and the client's writes back up.
    "reading": True,
    # Fault: accept every published push (Autopush and ntfy) and then lose it, like a push
    # service that answers 201 and never delivers.
    "drop_pushes": False,
}


def b64url_unpadded(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


class Server:
    def __init__(self, keepalive):
        self.config = dict(DEFAULT_CONFIG)
        self.config["keepalive"] = keepalive
        self.base_url = ""
        self.changed = asyncio.Condition()
        # Autopush
        self.autopush = set()  # open AutopushClient objects
        self.channels = {}  # channelID -> uaid
        # uaid -> unacked notifications by (channelID, version), in the order they came: an ack
        # takes one out at once however many are pending (a backlog of 10,000 stays cheap).
        self.pending = {}
        self.hellos = []  # every hello message received
        self.received = []  # every message an Autopush client sent
        self.acks = []  # {"uaid", "channelID", "version"}
        self.autopush_total = 0
        self.pings = 0  # WebSocket pings from Autopush clients
        self.ntfy_pings = 0  # WebSocket pings from ntfy subscribers
        # ntfy
        self.ntfy = set()  # open NtfyClient objects
        self.messages = []  # the message cache, oldest first
        self.subscriptions = []  # {"path", "topics", "since", "authorization"}

    def state(self):
        return {
            "autopush_connections": len(self.autopush),
            "autopush_total": self.autopush_total,
            "pings": self.pings,
            "ntfy_pings": self.ntfy_pings,
            "hellos": self.hellos,
            "received": self.received,
            "acks": self.acks,
            "channels": self.channels,
            "pending": {k: len(v) for k, v in self.pending.items()},
            "ntfy_connections": len(self.ntfy),
            "subscriptions": self.subscriptions,
            "messages": self.messages,
            "config": self.config,
        }

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    # ---------------------------------------------------------------- Autopush

    async def autopush_ws(self, request):
        refuse = self.config["autopush_refuse"]
        if refuse is not None:
            return self.refusal(refuse)
        # Pings are answered here rather than by aiohttp, so that they can be counted.
        ws = web.WebSocketResponse(max_msg_size=1 << 20, autoping=False)
        await ws.prepare(request)
        client = Client(ws, request.transport)
        self.pause_if_not_reading(client)
        self.autopush.add(client)
        self.autopush_total += 1
        await self.notify()
        try:
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    self.pings += 1
                    if self.config["pong"] and not client.quiet:
                        await ws.pong(msg.data)
                    await self.notify()
                    continue
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    data = json.loads(msg.data)
                except ValueError:
                    continue
                self.received.append(data)
                await self.autopush_message(client, data)
                await self.notify()
        finally:
            self.autopush.discard(client)
            await self.notify()
        return ws

    async def autopush_message(self, client, data):
        kind = data.get("messageType")
        if kind == "hello":
            self.hellos.append(data)
            mode = self.config["hello"]
            if mode == "silent":
                return
            if mode == "reject":
                await client.send({"messageType": "hello", "status": int(self.config["hello_status"])})
                return
            uaid = data.get("uaid") if mode == "keep" else None
            if not uaid:
                uaid = uuid.uuid4().hex
            client.uaid = uaid
            await client.send({"messageType": "hello", "uaid": uaid, "status": 200,
                               "use_webpush": True, "broadcasts": {}})
            if self.config["silent"]:
                client.quiet = True
            for note in list(self.pending.get(uaid, {}).values()):
                await client.send(note)
        elif kind == "register":
            cid = data.get("channelID", "")
            if float(self.config["register_delay"]) > 0:
                await asyncio.sleep(float(self.config["register_delay"]))
            status = int(self.config["register_status"])
            answer = {"messageType": "register", "channelID": cid, "status": status}
            if status == 200 and client.uaid:
                self.channels[cid] = client.uaid
                answer["pushEndpoint"] = f"{self.base_url}/push/{cid}"
            await client.send(answer)
        elif kind == "unregister":
            cid = data.get("channelID", "")
            self.channels.pop(cid, None)
            await client.send({"messageType": "unregister", "channelID": cid, "status": 200})
        elif kind == "ack":
            for update in data.get("updates", []):
                cid, version = update.get("channelID"), update.get("version")
                self.acks.append({"uaid": client.uaid, "channelID": cid, "version": version})
                self.pending.get(client.uaid, {}).pop((cid, version), None)

    async def autopush_publish(self, request):
        cid = request.match_info["channel"]
        uaid = self.channels.get(cid)
        if uaid is None:
            return web.json_response({"error": "no such channel"}, status=404)
        body = await request.read()
        note = {"messageType": "notification", "channelID": cid, "version": uuid.uuid4().hex}
        if self.config["drop_pushes"]:
            return web.json_response({"version": note["version"]}, status=201)
        if body:
            note["data"] = b64url_unpadded(body)
            note["headers"] = {"encoding": "aes128gcm"}
        self.pending.setdefault(uaid, {})[(cid, note["version"])] = note
        for client in list(self.autopush):
            if client.uaid == uaid:
                await client.send(note)
        await self.notify()
        return web.json_response({"version": note["version"]}, status=201)

    # ---------------------------------------------------------------- ntfy

    async def ntfy_ws(self, request):
        topics = request.match_info["topics"].split(",")
        since = request.query.get("since")
        auth = request.headers.get("Authorization")
        self.subscriptions.append({"path": request.path_qs, "topics": topics, "since": since,
                                   "authorization": auth})
        await self.notify()
        if self.config["ntfy_stall_auth"] is not None and auth == self.config["ntfy_stall_auth"]:
            await asyncio.sleep(float(self.config["ntfy_stall_seconds"]))
        refuse = self.config["ntfy_refuse"]
        if refuse is not None:
            return self.refusal(refuse)
        expected = self.config["ntfy_auth"]
        if expected is not None and auth != expected:
            return web.json_response({"code": 40101, "error": "unauthorized"},
                                     status=int(self.config["ntfy_auth_status"]))
        # Pings are answered here rather than by aiohttp, so that they can be counted and refused.
        ws = web.WebSocketResponse(max_msg_size=1 << 20, autoping=False)
        await ws.prepare(request)
        client = Client(ws, request.transport)
        self.pause_if_not_reading(client)
        client.topics = topics
        if self.config["ntfy_open"]:
            await client.send(self.ntfy_event("open", ",".join(topics)))
        if self.config["silent"]:
            client.quiet = True
        for m in self.replay(topics, since):
            await client.send(m)
        self.ntfy.add(client)
        await self.notify()
        keepalive = asyncio.create_task(self.keepalive(client))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    self.ntfy_pings += 1
                    if self.config["pong"] and not client.quiet:
                        await ws.pong(msg.data)
                    await self.notify()
        finally:
            keepalive.cancel()
            self.ntfy.discard(client)
            await self.notify()
        return ws

    def refusal(self, status):
        size = int(self.config["refuse_body_size"])
        body = "refused\n" if size <= 0 else "r" * size
        return web.Response(status=int(status), text=body)

    def replay(self, topics, since):
        if since is None:
            return []
        wanted = [m for m in self.messages if m["topic"] in topics]
        if since == "all":
            return wanted
        if since.isdigit():
            return [m for m in wanted if m["time"] >= int(since)]
        ids = [m["id"] for m in self.messages]
        if since not in ids:
            return []
        after = self.messages[ids.index(since) + 1:]
        return [m for m in after if m["topic"] in topics]

    async def keepalive(self, client):
        while True:
            await asyncio.sleep(float(self.config["keepalive"]))
            await client.send(self.ntfy_event("keepalive", ",".join(client.topics)))

    @staticmethod
    def ntfy_event(event, topic):
        return {"id": secrets.token_urlsafe(9)[:12], "time": int(time.time()), "event": event,
                "topic": topic}

    async def ntfy_publish(self, request):
        topic = request.match_info["topic"]
        expected = self.config["ntfy_auth"]
        if expected is not None and request.headers.get("Authorization") != expected:
            return web.json_response({"code": 40101, "error": "unauthorized"},
                                     status=int(self.config["ntfy_auth_status"]))
        body = await request.read()
        m = self.ntfy_event("message", topic)
        if self.config["drop_pushes"]:
            return web.json_response(m)
        try:
            m["message"] = body.decode("utf-8")
        except UnicodeDecodeError:
            m["message"] = base64.b64encode(body).decode()
            m["encoding"] = "base64"
        self.messages.append(m)
        for client in list(self.ntfy):
            if topic in client.topics:
                await client.send(m)
        await self.notify()
        return web.json_response(m)

    # ---------------------------------------------------------------- control

    def pause_if_not_reading(self, client):
        if not self.config["reading"]:
            client.transport.pause_reading()

    async def control_state(self, _request):
        return web.json_response(self.state())

    async def control_config(self, request):
        changes = await request.json()
        unknown = set(changes) - set(DEFAULT_CONFIG)
        if unknown:
            return web.json_response({"error": f"unknown settings {sorted(unknown)}"}, status=400)
        self.config.update(changes)
        if "reading" in changes:
            for client in list(self.autopush) + list(self.ntfy):
                if changes["reading"]:
                    client.transport.resume_reading()
                else:
                    client.transport.pause_reading()
        if changes.get("silent"):
            for client in list(self.autopush) + list(self.ntfy):
                client.quiet = True
        await self.notify()
        return web.json_response(self.config)

    async def control_wait(self, request):
        query = await request.json()
        key = query["key"]

        def matches():
            value = self.state()[key]
            if "count" in query:
                return len(value) >= query["count"]
            if "at_least" in query:
                return value >= query["at_least"]
            return value == query["equals"]

        try:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(matches),
                                       float(query.get("timeout", 20)))
        except asyncio.TimeoutError:
            return web.json_response(self.state(), status=408)
        return web.json_response(self.state())

    async def control_send(self, request):
        query = await request.json()
        text = query["text"] if "text" in query else "x" * int(query["size"])
        to = query.get("to")
        clients = []
        if to in (None, "autopush"):
            clients += list(self.autopush)
        if to in (None, "ntfy"):
            clients += list(self.ntfy)
        sent = 0
        for client in clients:
            try:
                if query.get("binary"):
                    await client.ws.send_bytes(text.encode())
                else:
                    await client.ws.send_str(text)
                sent += 1
            except ConnectionError:
                pass  # the client may well hang up on what it was sent
        return web.json_response({"sent": sent})

    async def control_drop(self, _request):
        clients = list(self.autopush) + list(self.ntfy)
        for client in clients:
            # A FIN without a close frame: what a server that dies or a proxy that gives up
            # looks like to the client. (abort() alone may send a reset instead.)
            sock = client.transport.get_extra_info("socket")
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            client.transport.abort()
        return web.json_response({"dropped": len(clients)})

    async def control_close(self, _request):
        clients = list(self.autopush) + list(self.ntfy)
        for client in clients:
            await client.ws.close()
        return web.json_response({"closed": len(clients)})

    def app(self):
        app = web.Application()
        app.router.add_get("/_control/state", self.control_state)
        app.router.add_post("/_control/config", self.control_config)
        app.router.add_post("/_control/wait", self.control_wait)
        app.router.add_post("/_control/send", self.control_send)
        app.router.add_post("/_control/drop", self.control_drop)
        app.router.add_post("/_control/close", self.control_close)
        app.router.add_get("/", self.autopush_ws)
        app.router.add_post("/push/{channel}", self.autopush_publish)
        app.router.add_get("/{topics}/ws", self.ntfy_ws)
        app.router.add_post("/{topic}", self.ntfy_publish)
        app.router.add_put("/{topic}", self.ntfy_publish)
        return app


class Client:
    def __init__(self, ws, transport):
        self.ws = ws
        self.transport = transport
        self.uaid = None
        self.topics = []
        self.quiet = False  # sends nothing any more (the "silent" setting)

    async def send(self, value):
        if not self.ws.closed and not self.quiet:
            try:
                await self.ws.send_str(json.dumps(value))
            except ConnectionError:
                pass


def make_certs(directory):
    """A test CA, a good server certificate, a wrong-name one and one from an unknown CA."""
    os.makedirs(directory, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ca(name):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.pem", "-days", "3650", "-subj", f"/CN=quelmar {name}",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def leaf(name, ca_name, san):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN={name}")
        with open(os.path.join(directory, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca_name}.pem", "-CAkey",
                f"{ca_name}.key", "-CAcreateserial", "-out", f"{name}.pem", "-days", "3650",
                "-extfile", f"{name}.ext")
        os.remove(os.path.join(directory, f"{name}.csr"))
        os.remove(os.path.join(directory, f"{name}.ext"))

    ca("ca")
    ca("unknown-ca")
    leaf("server", "ca", "IP:127.0.0.1,DNS:localhost")
    leaf("wrong", "ca", "DNS:wrong.invalid")
    leaf("stranger", "unknown-ca", "IP:127.0.0.1,DNS:localhost")


async def serve(args):
    server = Server(args.keepalive)
    runner = web.AppRunner(server.app(), access_log=None)
    await runner.setup()
    context = None
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    site = web.TCPSite(runner, args.host, args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    scheme = "https" if context else "http"
    host = args.public_host or args.host
    server.base_url = f"{scheme}://{host}:{port}"
    print(f"listening on {port}", flush=True)
    print(f"Autopush: {'wss' if context else 'ws'}://{host}:{port}  ntfy: {server.base_url}",
          file=sys.stderr, flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--public-host", help="host name used in endpoints (default: --host)")
    parser.add_argument("--keepalive", type=float, default=45.0,
                        help="seconds between ntfy keepalive events (default 45)")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--make-certs", metavar="DIR")
    args = parser.parse_args()
    if args.make_certs:
        make_certs(args.make_certs)
        return
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

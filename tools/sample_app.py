#!/usr/bin/python3
"""A small UnifiedPush application for the demo and the integration tests.

It owns a well-known bus name, serves a connector (org.unifiedpush.Connector1 or Connector2) at
/org/unifiedpush/Connector, and talks to quelmard's distributor interface. Everything it receives
is printed on standard output as one JSON object per line, so that a test or a person can follow
it. Commands are read from standard input, one per line:

    register TOKEN [DESCRIPTION] [VAPID]   call Register; prints {"event": "register-result", ...}
    unregister TOKEN                       call Unregister; prints {"event": "unregister-sent"}
    quit

Options:
    --name NAME          the bus name to own (default org.example.SampleApp)
    --version 1|2        connector / distributor generation (default 2)
    --reply-id ID        (version 2) answer Message with {"id": ID}
    --silent-message     (version 2) never answer Message calls (the caller times out)
    --fail-message       answer Message with an error (the push must stay unacknowledged)
    --message-delay S    (version 2) answer Message only after S seconds; the Message event then
                         carries "time", the Unix time the call arrived
    --stay               keep running when standard input ends (for a bus-activated instance)
    --fail-text TEXT     the error's text (default "not today")
"""

import argparse
import base64
import json
import sys
import threading
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DISTRIBUTOR = "org.unifiedpush.Distributor.Quelmar"
DISTRIBUTOR_PATH = "/org/unifiedpush/Distributor"
CONNECTOR_PATH = "/org/unifiedpush/Connector"


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def plain(value):
    """dbus-python values as plain Python values."""
    if isinstance(value, (dbus.Array, list)):
        if getattr(value, "signature", None) == "y":
            return base64.b64encode(bytes(value)).decode()
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.ByteArray) or isinstance(value, bytes):
        return base64.b64encode(bytes(value)).decode()
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte, dbus.Int16, dbus.UInt16)):
        return int(value)
    return value


class Connector1(dbus.service.Object):
    def __init__(self, bus, opts):
        super().__init__(bus, CONNECTOR_PATH)
        self.opts = opts

    @dbus.service.method("org.unifiedpush.Connector1", in_signature="ss", out_signature="")
    def NewEndpoint(self, token, endpoint):
        emit(event="NewEndpoint", token=str(token), endpoint=str(endpoint))

    @dbus.service.method("org.unifiedpush.Connector1", in_signature="says", out_signature="")
    def Message(self, token, message, msg_id):
        emit(event="Message", token=str(token), message=base64.b64encode(bytes(message)).decode(),
             id=str(msg_id))
        if self.opts.fail_message:
            raise dbus.exceptions.DBusException(self.opts.fail_text,
                                                name="org.example.Error.Refused")

    @dbus.service.method("org.unifiedpush.Connector1", in_signature="s", out_signature="")
    def Unregistered(self, token):
        emit(event="Unregistered", token=str(token))


class Connector2(dbus.service.Object):
    def __init__(self, bus, opts):
        super().__init__(bus, CONNECTOR_PATH)
        self.opts = opts

    @dbus.service.method("org.unifiedpush.Connector2", in_signature="a{sv}", out_signature="a{sv}")
    def NewEndpoint(self, args):
        emit(event="NewEndpoint", **plain(args))
        return dbus.Dictionary({}, signature="sv")

    @dbus.service.method("org.unifiedpush.Connector2", in_signature="a{sv}", out_signature="a{sv}",
                         async_callbacks=("ok", "err"))
    def Message(self, args, ok, err):
        if self.opts.message_delay is not None:
            emit(event="Message", time=time.time(), **plain(args))
            GLib.timeout_add(int(self.opts.message_delay * 1000),
                             lambda: ok(dbus.Dictionary({}, signature="sv")) and False)
            return
        emit(event="Message", **plain(args))
        if self.opts.silent_message:
            return  # never answered
        if self.opts.fail_message:
            err(dbus.exceptions.DBusException(self.opts.fail_text,
                                              name="org.example.Error.Refused"))
            return
        reply = {}
        if self.opts.reply_id is not None:
            reply["id"] = dbus.String(self.opts.reply_id, variant_level=1)
        ok(dbus.Dictionary(reply, signature="sv"))

    @dbus.service.method("org.unifiedpush.Connector2", in_signature="a{sv}", out_signature="a{sv}")
    def Unregistered(self, args):
        emit(event="Unregistered", **plain(args))
        return dbus.Dictionary({}, signature="sv")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", default="org.example.SampleApp")
    parser.add_argument("--version", type=int, choices=(1, 2), default=2)
    parser.add_argument("--reply-id")
    parser.add_argument("--silent-message", action="store_true")
    parser.add_argument("--fail-message", action="store_true")
    parser.add_argument("--message-delay", type=float)
    parser.add_argument("--stay", action="store_true")
    parser.add_argument("--fail-text", default="not today")
    opts = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(opts.name, bus, do_not_queue=True)
    connector = (Connector1 if opts.version == 1 else Connector2)(bus, opts)
    loop = GLib.MainLoop()

    def distributor():
        obj = bus.get_object(DISTRIBUTOR, DISTRIBUTOR_PATH)
        return dbus.Interface(obj, "org.unifiedpush.Distributor%d" % opts.version)

    def run_command(line):
        words = line.split()
        if not words:
            return False
        if words[0] == "quit":
            loop.quit()
            return False
        if words[0] == "register" and len(words) >= 2:
            token = words[1]
            description = words[2] if len(words) > 2 else ""
            vapid = words[3] if len(words) > 3 else None

            def done(*result):
                emit(event="register-result", token=token, result=plain(list(result)))

            def failed(e):
                emit(event="register-error", token=token, error=str(e))

            if opts.version == 1:
                distributor().Register(opts.name, token, description, reply_handler=done,
                                       error_handler=failed, timeout=60)
            else:
                args = {"service": opts.name, "token": token, "description": description}
                if vapid:
                    args["vapid"] = vapid
                distributor().Register(dbus.Dictionary(args, signature="sv"), reply_handler=done,
                                       error_handler=failed, timeout=60)
        elif words[0] == "unregister" and len(words) == 2:
            if opts.version == 1:
                distributor().Unregister(words[1], reply_handler=lambda: None,
                                         error_handler=lambda e: None)
            else:
                distributor().Unregister(dbus.Dictionary({"token": words[1]}, signature="sv"),
                                         reply_handler=lambda *a: None, error_handler=lambda e: None)
            emit(event="unregister-sent", token=words[1])
        return False

    def read_stdin():
        for line in sys.stdin:
            GLib.idle_add(run_command, line)
        if not opts.stay:
            GLib.idle_add(loop.quit)

    threading.Thread(target=read_stdin, daemon=True).start()
    emit(event="ready", name=opts.name, version=opts.version)
    loop.run()
    del name, connector


if __name__ == "__main__":
    main()

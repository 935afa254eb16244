#!/usr/bin/python3
"""Peers on the session bus (DBUS_SESSION_BUS_ADDRESS) that try what a determined local
application can, for the tests in test_outside_input.py. One of:

    forge NAME OLD NEW SECONDS [PAUSE]
        sends NameOwnerChanged(NAME, OLD, NEW) straight to each of quelmard's connections, again
        and again for SECONDS (PAUSE seconds apart, default 0.002), as any peer can; prints
        {"sent": N} at the end.
    big-register NAME COUNT MIB
        owns NAME and makes COUNT Register calls at once, half through Distributor1 with a
        description of MIB MiB, half through Distributor2 with a description, a token and a VAPID
        key of MIB MiB each (a little less: an a{sv} must stay under 64 MiB); prints the replies.
    big-reply NAME TOKEN ENTRIES
        owns NAME, serves a Connector2 whose Message answer holds ENTRIES entries beside its
        "id", and registers TOKEN; prints {"event": "NewEndpoint", "endpoint": ...} once
        registered, then {"event": "Message"} per push.
"""

import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DISTRIBUTOR = "org.unifiedpush.Distributor.Quelmar"
MANAGER = "org.quelmar.Manager"


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def forge(name, old, new, seconds, pause="0.002"):
    bus = dbus.bus.BusConnection(dbus.bus.BUS_SESSION)
    targets = {bus.get_name_owner(n) for n in (DISTRIBUTOR, MANAGER)}
    sent = 0
    end = GLib.get_monotonic_time() + int(float(seconds) * 1e6)
    while GLib.get_monotonic_time() < end:
        for target in targets:
            signal = dbus.lowlevel.SignalMessage("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                 "NameOwnerChanged")
            signal.set_destination(target)
            signal.append(name, old, new, signature="sss")
            bus.send_message(signal)
            sent += 1
        bus.flush()
        if float(pause) > 0:
            GLib.usleep(int(float(pause) * 1e6))
    emit(sent=sent)


def big_register(name, count, mib):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    assert bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == \
        dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    big = "d" * (int(mib) << 20)
    almost = big[:(63 << 20) // 3]
    results = []
    loop = GLib.MainLoop()

    def done(i):
        def handle(message):
            if isinstance(message, dbus.lowlevel.ErrorMessage):
                results.append({"call": i, "error": message.get_error_name()})
            else:
                results.append({"call": i, "reply": json.loads(json.dumps(
                    message.get_args_list(), default=str))})
            if len(results) == int(count):
                loop.quit()
        return handle

    for i in range(int(count)):
        if i % 2 == 0:
            message = dbus.lowlevel.MethodCallMessage(DISTRIBUTOR, "/org/unifiedpush/Distributor",
                                                      "org.unifiedpush.Distributor1", "Register")
            message.append(name, f"big-{i}", big, signature="sss")
        else:
            message = dbus.lowlevel.MethodCallMessage(DISTRIBUTOR, "/org/unifiedpush/Distributor",
                                                      "org.unifiedpush.Distributor2", "Register")
            message.append({"service": name, "token": almost, "description": almost,
                            "vapid": almost}, signature="a{sv}")
        bus.send_message_with_reply(message, done(i), 120)
        del message
    loop.run()
    emit(results=sorted(results, key=lambda r: r["call"]))


def big_reply(name, token, entries):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    reply = dbus.Dictionary({f"k{i}": dbus.Int32(i, variant_level=1)
                             for i in range(int(entries))}, signature="sv")
    reply["id"] = dbus.String("answered", variant_level=1)

    class Connector(dbus.service.Object):
        @dbus.service.method("org.unifiedpush.Connector2", in_signature="a{sv}",
                             out_signature="a{sv}")
        def NewEndpoint(self, args):
            emit(event="NewEndpoint", endpoint=str(args["endpoint"]))
            return dbus.Dictionary({}, signature="sv")

        @dbus.service.method("org.unifiedpush.Connector2", in_signature="a{sv}",
                             out_signature="a{sv}")
        def Message(self, args):
            emit(event="Message", id=str(args.get("id", "")))
            return reply

    connector = Connector(bus, "/org/unifiedpush/Connector")
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    distributor = dbus.Interface(bus.get_object(DISTRIBUTOR, "/org/unifiedpush/Distributor"),
                                 "org.unifiedpush.Distributor2")
    distributor.Register(dbus.Dictionary({"service": name, "token": token}, signature="sv"),
                         reply_handler=lambda result: emit(event="registered"),
                         error_handler=lambda e: emit(event="register-error", error=str(e)),
                         timeout=60)
    GLib.MainLoop().run()
    del connector, owned


def main():
    command, *args = sys.argv[1:]
    {"forge": forge, "big-register": big_register, "big-reply": big_reply}[command](*args)


if __name__ == "__main__":
    main()

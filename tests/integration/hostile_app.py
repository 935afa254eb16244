#!/usr/bin/python3
"""A hostile application for the trust-boundary tests: a process of its own on the session bus
(DBUS_SESSION_BUS_ADDRESS) that owns the names it is given and makes the calls it reads as one
JSON document on standard input:

    {"own": ["org.example.B"],
     "calls": [{"destination": ..., "path": ..., "interface": ..., "method": ...,
                "signature": "ss", "args": [...], "no_reply": false}, ...]}

A destination "@distributor" stands for the unique name of the distributor's owner. With
"parallel": true every call is sent before any reply is awaited, and the replies that arrive
within "wait" seconds (default 3) are collected; the others count as {"pending": true}. It prints one JSON list on
standard output: per call {"reply": [...]} or {"error": "<D-Bus error name>"}, or {"sent": true}
for a call without reply.

With "connections": N (parallel calls only) the app opens N connections to the bus; "own" is
then a list of N lists, the names each connection owns, and each call goes out on the
connection its "connection" (default 0) names.
"""

import json
import sys

import dbus
import dbus.bus
import dbus.lowlevel

DISTRIBUTOR = "org.unifiedpush.Distributor.Quelmar"


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    return value


def message_of(call):
    message = dbus.lowlevel.MethodCallMessage(destination=call["destination"], path=call["path"],
                                              interface=call["interface"], method=call["method"])
    if call.get("signature"):
        message.append(*call["args"], signature=call["signature"])
    return message


def parallel(buses, calls, wait):
    """Sends every call at once, then collects the replies that arrive within `wait` seconds;
    the others are reported as {"pending": true}."""
    from gi.repository import GLib

    results = [{"pending": True} for _ in calls]
    loop = GLib.MainLoop()
    outstanding = [len(calls)]

    def on_reply(i):
        def handle(message):
            if isinstance(message, dbus.lowlevel.ErrorMessage):
                results[i] = {"error": message.get_error_name()}
            else:
                results[i] = {"reply": plain(message.get_args_list())}
            outstanding[0] -= 1
            if outstanding[0] == 0:
                loop.quit()
        return handle

    for i, call in enumerate(calls):
        bus = buses[call.get("connection", 0)]
        bus.send_message_with_reply(message_of(call), on_reply(i), 60)
    GLib.timeout_add(int(wait * 1000), loop.quit)
    loop.run()
    return results


def main():
    plan = json.load(sys.stdin)
    if plan.get("parallel"):
        from dbus.mainloop.glib import DBusGMainLoop
        DBusGMainLoop(set_as_default=True)
    count = plan.get("connections")
    buses = [dbus.bus.BusConnection(dbus.bus.BUS_SESSION) for _ in range(count or 1)]
    bus = buses[0]
    owned = plan.get("own", []) if count else [plan.get("own", [])]
    for connection, names in zip(buses, owned):
        for name in names:
            assert connection.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == \
                dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    if plan.get("parallel"):
        json.dump(parallel(buses, plan["calls"], plan.get("wait", 3)), sys.stdout)
        sys.stdout.write("\n")
        return
    results = []
    for call in plan["calls"]:
        destination = call["destination"]
        if destination == "@distributor":
            destination = bus.get_name_owner(DISTRIBUTOR)
        message = dbus.lowlevel.MethodCallMessage(destination=destination, path=call["path"],
                                                  interface=call["interface"],
                                                  method=call["method"])
        if call.get("signature"):
            message.append(*call["args"], signature=call["signature"])
        if call.get("no_reply"):
            message.set_no_reply(True)
            bus.send_message(message)
            results.append({"sent": True})
            continue
        try:
            reply = bus.send_message_with_reply_and_block(message, call.get("timeout", 30))
            results.append({"reply": plain(reply.get_args_list())})
        except dbus.exceptions.DBusException as e:
            results.append({"error": e.get_dbus_name()})
    bus.flush()
    json.dump(results, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

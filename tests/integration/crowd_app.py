#!/usr/bin/python3
"""Many applications registering at once, for the batching tests: N connections of their own on
the session bus (DBUS_SESSION_BUS_ADDRESS), each owning the name PREFIXN (N from 0). They
dispatch nothing: the daemon's calls to them (the new endpoints) go unanswered. On "register" every app sends its Register over Distributor2 at the same moment (one thread per
app), and one JSON line reports each answer and the seconds from the common start to it:

    {"event": "registered", "results": {"PREFIX0": ["REGISTRATION_SUCCEEDED", 0.8], ...}}

"quit" (or the end of standard input) ends it.
"""

import argparse
import json
import sys
import threading
import time

import dbus
import dbus.bus
import dbus.lowlevel

DISTRIBUTOR = "org.unifiedpush.Distributor.Quelmar"
DISTRIBUTOR_PATH = "/org/unifiedpush/Distributor"
INTERFACE = "org.unifiedpush.Distributor2"


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def register_call(name):
    message = dbus.lowlevel.MethodCallMessage(destination=DISTRIBUTOR, path=DISTRIBUTOR_PATH,
                                              interface=INTERFACE, method="Register")
    message.append(dbus.Dictionary({"service": name, "token": name + ".token",
                                    "description": "crowd"}, signature="sv"),
                   signature="a{sv}")
    return message


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", default="org.example.Crowd")
    parser.add_argument("--count", type=int, required=True)
    opts = parser.parse_args()
    names = [f"{opts.prefix}{n}" for n in range(opts.count)]
    buses = []
    for name in names:
        bus = dbus.bus.BusConnection(dbus.bus.BUS_SESSION)
        assert bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
        buses.append(bus)
    emit(event="ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "register":
            results = {}
            start = threading.Barrier(len(names) + 1)
            began = [0.0]

            def one(bus, name):
                start.wait()
                try:
                    reply = bus.send_message_with_reply_and_block(register_call(name), 30)
                    answer = {str(k): str(v) for k, v in reply.get_args_list()[0].items()}
                    outcome = answer.get("success") or answer.get("failure") or str(answer)
                except dbus.exceptions.DBusException as e:
                    outcome = e.get_dbus_name()
                results[name] = [outcome, round(time.monotonic() - began[0], 3)]

            threads = [threading.Thread(target=one, args=(bus, name))
                       for bus, name in zip(buses, names)]
            for t in threads:
                t.start()
            began[0] = time.monotonic()
            start.wait()
            for t in threads:
                t.join(60)
            emit(event="registered", results=results)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An application that stops dispatching its connection, for the isolation tests: a process of
its own on the session bus (DBUS_SESSION_BUS_ADDRESS) that owns its name, registers over
Distributor2 and then never reads a message sent to it, so that every call the daemon makes to
it runs into its time limit. It takes commands on standard input, one per line, and answers each
with one JSON line on standard output:

    register TOKEN     Register (waiting for its answer)   {"event": "registered", "result": ...}
    flood TOKEN N      N Registers, one after the other     {"event": "flooded",
                                                             "answers": {result: count}}
    quit               releases the name and ends

Nothing is dispatched meanwhile: the calls the daemon makes to it wait in its socket.
"""

import argparse
import json
import sys

import dbus
import dbus.bus
import dbus.lowlevel

DISTRIBUTOR = "org.unifiedpush.Distributor.Quelmar"
DISTRIBUTOR_PATH = "/org/unifiedpush/Distributor"
INTERFACE = "org.unifiedpush.Distributor2"


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def register_call(name, token):
    message = dbus.lowlevel.MethodCallMessage(destination=DISTRIBUTOR, path=DISTRIBUTOR_PATH,
                                              interface=INTERFACE, method="Register")
    message.append(dbus.Dictionary({"service": name, "token": token, "description": "stalled"},
                                   signature="sv"), signature="a{sv}")
    return message


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    opts = parser.parse_args()
    bus = dbus.bus.BusConnection(dbus.bus.BUS_SESSION)
    assert bus.request_name(opts.name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == \
        dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    emit(event="ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "register":
            reply = bus.send_message_with_reply_and_block(register_call(opts.name, words[1]), 30)
            emit(event="registered", result=json.loads(json.dumps(
                {str(k): str(v) for k, v in reply.get_args_list()[0].items()})))
        elif words[0] == "flood":
            # One after the other, each answer awaited (only the answer is read): the bus's limit
            # on calls in progress never refuses one.
            answers = {}
            for _ in range(int(words[2])):
                reply = bus.send_message_with_reply_and_block(
                    register_call(opts.name, words[1]), 30)
                result = str(reply.get_args_list()[0].get("success", "failed"))
                answers[result] = answers.get(result, 0) + 1
            emit(event="flooded", answers=answers)
        elif words[0] == "quit":
            break
    bus.release_name(opts.name)
    bus.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Many applications registering at once, for the batching tests: N processes of their own, each
with its connection on the session bus (DBUS_SESSION_BUS_ADDRESS) and owning the name PREFIXN
(N from 0); separate processes, as apps are, since the daemon counts an app's calls by its
process. They dispatch nothing: the daemon's calls to them (the new endpoints) go unanswered. On
"register" every app sends its Register over Distributor2 at the same moment, and one JSON line
reports each answer and the seconds from the common start to it:

    {"event": "registered", "results": {"PREFIX0": ["REGISTRATION_SUCCEEDED", 0.8], ...}}

"quit" (or the end of standard input) ends it.
"""

import argparse
import json
import multiprocessing
import sys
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


def app(name, ready, go, began, results, done):
    """One app, in a process of its own: takes its name, waits for the common start, registers,
    reports, and keeps its connection until the end."""
    bus = dbus.bus.BusConnection(dbus.bus.BUS_SESSION)
    assert bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == \
        dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    ready.release()
    go.wait()
    try:
        reply = bus.send_message_with_reply_and_block(register_call(name), 30)
        answer = {str(k): str(v) for k, v in reply.get_args_list()[0].items()}
        outcome = answer.get("success") or answer.get("failure") or str(answer)
    except dbus.exceptions.DBusException as e:
        outcome = e.get_dbus_name()
    results.put((name, [outcome, round(time.monotonic() - began.value, 3)]))
    done.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", default="org.example.Crowd")
    parser.add_argument("--count", type=int, required=True)
    opts = parser.parse_args()
    names = [f"{opts.prefix}{n}" for n in range(opts.count)]
    # CLOCK_MONOTONIC is the same in every process: the children measure from the parent's start.
    context = multiprocessing.get_context("fork")
    ready = context.Semaphore(0)
    go, done = context.Event(), context.Event()
    began = context.Value("d", 0.0)
    results = context.Queue()
    processes = [context.Process(target=app, args=(name, ready, go, began, results, done),
                                 daemon=True) for name in names]
    for process in processes:
        process.start()
    for _ in names:
        ready.acquire()
    emit(event="ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "register":
            began.value = time.monotonic()
            go.set()
            answers = dict(results.get(timeout=60) for _ in names)
            emit(event="registered", results=answers)
    done.set()
    for process in processes:
        process.join(10)


if __name__ == "__main__":
    main()

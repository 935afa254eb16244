// The UnifiedPush distributor interfaces that applications call: org.unifiedpush.Distributor1
// (positional arguments, a fixed result pair) and org.unifiedpush.Distributor2 (dictionaries),
// both served at /org/unifiedpush/Distributor.
//
// The handlers keep no state and check nothing the engine checks: each call becomes one engine
// request, and the engine's answer becomes the interface's result. One check is ours: an
// application may only act for the bus name it owns.
//   - Register is accepted only from the connection that currently owns the service name it
//     names; anyone else gets REGISTRATION_FAILED / INTERNAL_ERROR and the engine never hears
//     of it. Otherwise any client could have pushes for another application routed through a
//     registration it made up.
//   - Unregister is passed on only when the caller owns the service name the token belongs to,
//     stored, queued or in flight: the engine is asked whose the token is, the bus who owns that
//     name, and the engine then ends the registration only if it still belongs to that service.
//     A token nobody holds is passed on too, so the engine can report it.
//
// An app's requests reach the engine in the order it made them: each call's checks and hand-over
// wait for those of the same caller's earlier calls (the engine keeps that order from there).
//
// What the calls may make the daemon hold is bounded, and checked before it is held:
//   - Every string is measured where it lies in the message, and only up to its limit is copied:
//     a service name of at most 255 bytes, a token of at most 100, a VAPID key of 87; a longer one
//     is refused at once (with the engine's answer and log line for it), a longer description is
//     cut to 100 bytes on a character boundary. Distributor2 arguments are read for the keys we
//     know ("service", "token", "description", "vapid"); every other value is skipped where it
//     lies, never built. The message itself is let go once read, before the owner check.
//   - A call waiting for its hand-over or the engine's answer counts against the bus layer's
//     handler limits (bus/object.hpp) until it is answered, and against its application's
//     APP_CALLS_LIMIT. The application is the process at the other end of the caller's
//     connection, as the bus daemon knows it: for a sandboxed app, its sandbox's D-Bus proxy,
//     which carries all of the app's connections. A call beyond that limit is refused with
//     org.freedesktop.DBus.Error.LimitsExceeded, so more connections buy an app nothing.
//   - An Unregister is answered within `Limits::query`; its hand-over goes on after that. At most
//     UNREGISTRATIONS_LIMIT of them are in progress at once (one more is refused with
//     org.freedesktop.DBus.Error.LimitsExceeded), and a token longer than any registration can
//     hold is not kept at all.
//   - A Register the caller stopped waiting for (the 20 s limit) is withdrawn by the engine.
// When the bus cannot say who owns a name (it did not answer in time), the call is refused as
// such, not as one from a caller that does not own the name.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bus/connection.hpp"
#include "distributor/messages.hpp"
#include "quelmar/bus_names.hpp"
#include "runtime/channel.hpp"

namespace quelmar::dbus_distributor {

inline constexpr const char* PATH = names::DISTRIBUTOR_PATH;
inline constexpr const char* INTERFACE_V1 = "org.unifiedpush.Distributor1";
inline constexpr const char* INTERFACE_V2 = names::DISTRIBUTOR2_INTERFACE;

inline constexpr const char* REGISTRATION_SUCCEEDED = "REGISTRATION_SUCCEEDED";
inline constexpr const char* REGISTRATION_FAILED = "REGISTRATION_FAILED";

// How many unregistrations may be in progress (accepted and not yet handed to the engine) at
// once, in all: each holds a token of at most 100 bytes.
inline constexpr std::size_t UNREGISTRATIONS_LIMIT = 64;

// How many calls one application may have in progress at once (a Register until it is answered,
// an Unregister until it is handed over), however many connections it makes them on.
inline constexpr std::size_t APP_CALLS_LIMIT = 32;

struct Limits {
    // How long a Register's caller waits, counted from its call: for the checks, the hand-over
    // to the engine and the engine's answer.
    std::chrono::steady_clock::duration registration = std::chrono::seconds(20);
    // How long the caller of an Unregister waits for its hand-over to the engine (which goes on
    // after the caller is answered).
    std::chrono::steady_clock::duration query = std::chrono::seconds(5);
    // How long we wait for the bus daemon to say who owns a name.
    std::chrono::steady_clock::duration name_owner = std::chrono::seconds(5);
};

// Serves Distributor1 and Distributor2 at PATH on `connection`, each handler holding a clone of
// `engine`. Call before requesting the daemon's bus name.
Status serve(bus::Connection& connection, runtime::Sender<Input> engine, Limits limits = {});

}  // namespace quelmar::dbus_distributor

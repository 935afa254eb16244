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
//   - Unregister of a stored registration is passed on only when the caller owns that
//     registration's service name; the engine is asked which service a token belongs to. A
//     token the engine does not list (a registration still queued, or an unknown token) is
//     passed on as it is, so the engine can cancel or report it.
#pragma once

#include <chrono>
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

struct Limits {
    // How long a Register waits for the engine once the request is in its channel.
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

// One string entry of an a{sv} argument: the text when the value is a string, or a variant that
// holds a string directly, and is not empty. Anything else (missing, empty, another type) gives
// nothing.
std::optional<std::string> string_arg(const bus::Dict& dictionary, std::string_view key);

// The registration path both interfaces share, for a caller already known to own `service`:
// hands the request to the engine and waits for its answer. Nothing on success, else the reason
// for the application ("INTERNAL_ERROR" when the engine is gone, drops the request or takes
// longer than `limit`; the last case logs "registration timed out").
boost::asio::awaitable<std::optional<std::string>> register_app(
    runtime::Sender<Input> engine, std::string service, std::string token, std::string description,
    std::optional<std::string> vapid, UpVersion version, std::chrono::steady_clock::duration limit);

}  // namespace quelmar::dbus_distributor

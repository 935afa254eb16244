// The network monitor: watches ConnMan (net.connman on the system bus) and tells the engine
// whether the network is usable (`Input::Network`), and, by a down-then-up pair, when the default
// route moved to another service (Wi-Fi to mobile data), so that a session bound to a dead route
// is replaced at once.
//
// Without a system bus or without ConnMan the task logs why and ends; the engine then assumes the
// network is there and relies on its reconnect backoff.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bus/connection.hpp"
#include "distributor/messages.hpp"
#include "runtime/channel.hpp"

namespace quelmar::connman {

// The signals we follow: everything ConnMan's manager interface broadcasts.
inline constexpr const char* MATCH_RULE =
    "type='signal',sender='net.connman',interface='net.connman.Manager'";
// Changes of the owner of net.connman; only the current owner's signals are believed.
inline constexpr const char* OWNER_MATCH_RULE =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='net.connman'";

// True exactly for the ConnMan states "online" and "ready".
bool is_available(std::string_view state);
// The network whose keep-alive a session on `service` (a ConnMan service path) uses: the service
// itself for Wi-Fi and cellular, empty (the default) for anything else or none.
std::string keepalive_network(const std::optional<std::string>& service);

// The object path of ConnMan's first service (the default route), or nothing when the list is
// empty or cannot be had. Failures are not logged.
boost::asio::awaitable<std::optional<std::string>> default_service(
    const bus::Connection& system_bus);

// The task body: connects to the system bus and watches ConnMan until the engine is gone.
boost::asio::awaitable<void> run(runtime::Sender<Input> engine);

// The same on a connection that is already open (tests hand in a private bus).
boost::asio::awaitable<void> watch(bus::Connection system_bus, runtime::Sender<Input> engine);

}  // namespace quelmar::connman

// The connector task: turns the engine's `ConnectorCall`s into calls to the applications'
// connector objects (org.unifiedpush.Connector1 or Connector2 at /org/unifiedpush/Connector on
// the application's bus name), one call at a time in the engine's order, and reports every push
// an application accepted back to the engine as `Delivered`.
//
// Connector1 calls are sent with the no-reply flag and never waited for. Connector2 calls, and
// the activation of an application before a push (StartServiceByName), wait at most 8 seconds
// each. Failures are logged and otherwise ignored: nothing is retried, and a misbehaving
// application never stops the task.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bus/connection.hpp"
#include "distributor/messages.hpp"
#include "runtime/channel.hpp"

namespace quelmar::connector {

inline constexpr const char* PATH = "/org/unifiedpush/Connector";
inline constexpr const char* INTERFACE_V1 = "org.unifiedpush.Connector1";
inline constexpr const char* INTERFACE_V2 = "org.unifiedpush.Connector2";

// The time limit of each activation and each Connector2 call (tests use a shorter one).
inline constexpr std::chrono::steady_clock::duration CALL_LIMIT = std::chrono::seconds(8);

// The task body; returns when the call channel is closed. `delivered` is the engine's channel for
// delivery reports, which it reads even while it is not taking other input.
boost::asio::awaitable<void> run(bus::Connection connection, runtime::Receiver<ConnectorCall> calls,
                                 runtime::Sender<Input> delivered,
                                 std::chrono::steady_clock::duration limit = CALL_LIMIT);

// One Connector2 call with `dictionary` as its argument, waiting at most `limit`. Returns the
// reply's string entries (a reply that is not an a{sv} counts as empty; entries of other types,
// including strings wrapped in a further variant, are left out).
boost::asio::awaitable<Result<std::map<std::string, std::string>>> call_v2(
    const bus::Connection& connection, const std::string& service, std::string_view method,
    const bus::Dict& dictionary, std::chrono::steady_clock::duration limit = CALL_LIMIT);

// One Connector1 call with positional arguments, sent without waiting for a reply. Success means
// the message was handed to the bus.
Status send_v1(const bus::Connection& connection, const std::string& service,
               std::string_view method, const std::vector<bus::Value>& arguments);

// Asks the bus to start `service` (StartServiceByName with flags 0), waiting at most `limit`.
boost::asio::awaitable<Status> activate(const bus::Connection& connection,
                                        const std::string& service,
                                        std::chrono::steady_clock::duration limit = CALL_LIMIT);

// Sends `call` and waits at most `limit` for its reply; when the time is up the error is
// "timed out: {what} took over {seconds}s".
boost::asio::awaitable<Result<bus::Message>> bounded(const bus::Connection& connection,
                                                     std::string_view what, bus::Message call,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace quelmar::connector

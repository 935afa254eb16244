// The daemon's management interface, org.quelmar.Manager1 at /org/quelmar/Manager, for the
// settings application: registrations, received pushes and their payloads, status, last error,
// hourly activity, the provider, payload recording, removal of a registration and reconnecting.
// And the relay that turns the engine's change notifications into the interface's signals.
//
// The object holds no state: every method asks the engine and turns the answer into D-Bus values.
// When the engine gives no answer, a method says so rather than answer an empty list, 0 or "":
//   - the engine did not take the request, or did not answer it, within the query limit (5 s):
//     org.freedesktop.DBus.Error.TimedOut "The Quelmar service did not answer within 5s";
//   - the engine is gone or dropped the request: org.freedesktop.DBus.Error.Failed
//     "The Quelmar service is shutting down".
// The methods without a result (RemoveRegistration, ClearMessages, SetRecordPayloads, Reconnect)
// answer once the engine has the request, with the same errors when it cannot take it in time.
// SetProvider keeps saying what went wrong in its result string. The password of an ntfy login never leaves the daemon through this interface.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/provider.hpp"
#include "bus/connection.hpp"
#include "distributor/messages.hpp"
#include "store/history.hpp"
#include "transport/ntfy/config.hpp"
#include "quelmar/bus_names.hpp"
#include "runtime/channel.hpp"

namespace quelmar::dbus_manager {

// The name of the daemon's management connection; never served on the distributor's connection.
// The names are shared with quelmarctl (quelmar-common), so the two cannot drift apart.
inline constexpr const char* BUS_NAME = names::MANAGER_BUS_NAME;
inline constexpr const char* PATH = names::MANAGER_PATH;
inline constexpr const char* INTERFACE = names::MANAGER_INTERFACE;

// Checks that an ntfy configuration answers like an ntfy server: nothing on success, else the
// message for the user (ntfy::verify in the daemon; tests hand in their own).
using Verify =
    std::function<boost::asio::awaitable<std::optional<std::string>>(const ntfy::NtfyConfig&)>;

struct Limits {
    // How long a method waits for the engine's answer.
    std::chrono::steady_clock::duration query = std::chrono::seconds(5);
    // How long SetProvider lets a new ntfy server take to answer.
    std::chrono::steady_clock::duration verify = std::chrono::seconds(15);
};

// Serves the Manager object at PATH on `connection`, holding a clone of `engine`. Call before
// requesting the daemon's bus name.
Status serve(bus::Connection& connection, runtime::Sender<Input> engine, Verify verify,
             Limits limits = {});

// The D-Bus forms of the engine's answers.
bus::Dict to_dict(const RegistrationInfo& info);
bus::Dict message_to_dict(const MessageSummary& message);
bus::Dict payload_to_dict(const Payload& payload);
bus::Dict provider_to_dict(const autopush::Provider& provider);

// The change-signal relay: one Manager1 signal per notification, in order, until the channel
// closes. A signal that cannot be sent is logged and skipped.
boost::asio::awaitable<void> emit_change_signals(bus::Connection connection,
                                                 runtime::Receiver<Notify> notifications);

}  // namespace quelmar::dbus_manager

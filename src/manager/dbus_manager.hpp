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
// SetProvider keeps saying what went wrong in its result string; SwitchProvider says it too, with
// its kind (error_kind) beside it. The password of an ntfy login never leaves the daemon through this interface.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/provider.hpp"
#include "bus/connection.hpp"
#include "manager/desktop_entries.hpp"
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

// What kind of failure one of the daemon's error texts tells of, for a settings page that words it
// in the user's language (ErrorKind, SwitchProvider): "" for no error, else one of
//   "unreachable"  the server could not be reached (name lookup, refused or unroutable connection)
//   "timeout"      the server did not answer in time (connecting, hello, ping, ntfy's keepalive)
//   "network"      an open connection broke (a socket error, a send that failed)
//   "tls"          the secure connection could not be set up (certificate, TLS handshake)
//   "login"        the server refused the login, or the login cannot be sent
//   "refused"      the server refused the session (the upgrade, Autopush's hello, the topics)
//   "server"       the server failed or closed the session (busy, unavailable, closed)
//   "address"      the address or the kind of push server given is not valid
//   "service"      the daemon itself did not answer in time or is shutting down
//   "other"        anything else.
// The texts come from the transport and the engine of this daemon; the kinds are what a page may
// rely on, the texts are not.
std::string error_kind(std::string_view text);

// The D-Bus forms of the engine's answers; `entry` is the app's installed desktop entry (its name
// and icon), empty when none was found.
bus::Dict to_dict(const RegistrationInfo& info, const desktop::AppEntry& entry = {});
bus::Dict message_to_dict(const MessageSummary& message);
bus::Dict payload_to_dict(const Payload& payload);
bus::Dict provider_to_dict(const autopush::Provider& provider);

// The change-signal relay: one Manager1 signal per notification, in order, until the channel
// closes. A signal that cannot be sent is logged and skipped.
boost::asio::awaitable<void> emit_change_signals(bus::Connection connection,
                                                 runtime::Receiver<Notify> notifications);

}  // namespace quelmar::dbus_manager

// Every message that passes between the daemon's tasks. The engine (`Distributor`) is the single
// owner of registrations, provider, settings and history; every other task talks to it only
// through these types, carried over bounded channels of capacity 64.
//
// Requests that need an answer carry the sending end of a one-shot reply. The engine answers each
// at most once and never waits: a requester that gave up simply never sees the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "transport/keepalive.hpp"
#include "transport/provider.hpp"
#include "store/history.hpp"
#include "quelmar/records.hpp"
#include "runtime/oneshot.hpp"

namespace quelmar {

template <class T>
using Reply = runtime::Reply<T>;

// The answer to one registration request. Reasons are static texts: "INTERNAL_ERROR" or
// "VAPID_REQUIRED" from the engine.
struct RegisterOutcome {
    const char* failure = nullptr;  // null: succeeded
    static RegisterOutcome succeeded() { return {}; }
    static RegisterOutcome failed(const char* reason) { return {reason}; }
    [[nodiscard]] bool ok() const { return failure == nullptr; }
    bool operator==(const RegisterOutcome& o) const;
};

inline constexpr const char* INTERNAL_ERROR = "INTERNAL_ERROR";
inline constexpr const char* VAPID_REQUIRED = "VAPID_REQUIRED";

// One row of ListRegistrations.
struct RegistrationInfo {
    std::string token;
    std::string service;
    std::string description;
    bool available = true;
    std::uint32_t messages = 0;
    std::uint64_t messages_total = 0;
    std::optional<std::int64_t> last_received;
    std::string endpoint;  // empty until the push server accepted the registration
    UpVersion version = UpVersion::V1;
    bool removal_pending = false;  // removed by the user; the server has yet to revoke its channel
    bool operator==(const RegistrationInfo&) const = default;
};

using StatusReply = std::pair<ConnectionStatus, std::string>;  // (status, last error)
using SetProviderResult = std::optional<std::string>;  // nothing on success, else the message
// The user's change, answered once it is on disk: nothing then, else why it is not.
using ChangeResult = std::optional<std::string>;

namespace request {
struct Register {
    std::string service, token, description;
    std::optional<std::string> vapid;
    UpVersion version = UpVersion::V1;
    Reply<RegisterOutcome> reply;
};
// An application's unregistration. `service` is the name the caller was found to own (empty when
// it owns none that holds the token): the engine ends the token's registration, stored, queued
// or in flight, only when it belongs to that service.
struct Unregister { std::string token; std::string service; };
// The service a token is stored, queued or in flight for; nothing when no one holds it.
struct ServiceOf { std::string token; Reply<std::optional<std::string>> reply; };
// The user's removal, answered (when a reply is given) once it is on disk.
struct ForceUnregister { std::string token; std::optional<Reply<ChangeResult>> reply; };
struct ListRegistrations { Reply<std::vector<RegistrationInfo>> reply; };
struct Status { Reply<StatusReply> reply; };
struct ListMessages { std::string token; Reply<std::vector<MessageSummary>> reply; };
struct Payload { std::string token, id; Reply<quelmar::Payload> reply; };
struct ClearMessages { std::string token; std::optional<Reply<ChangeResult>> reply; };
struct RecordPayloads { Reply<bool> reply; };
struct SetRecordPayloads { bool enabled; std::optional<Reply<ChangeResult>> reply; };
struct Provider { Reply<autopush::Provider> reply; };
struct Activity { Reply<std::vector<std::uint32_t>> reply; };
struct Reconnect {};
struct SetProvider { autopush::Provider provider; Reply<SetProviderResult> reply; };
}  // namespace request

using Request = std::variant<request::Register, request::Unregister, request::ForceUnregister,
                             request::ListRegistrations, request::Status, request::ListMessages,
                             request::Payload, request::ClearMessages, request::RecordPayloads,
                             request::SetRecordPayloads, request::Provider, request::Activity,
                             request::Reconnect, request::SetProvider, request::ServiceOf>;

// transport task -> engine
namespace event {
struct Connected { std::optional<std::string> uaid; bool operator==(const Connected&) const = default; };
// `silent`: a ping found the connection dead (it had died without a word, as a NAT that forgot
// it leaves it); the server may hold pushes for us since.
struct Disconnected {
    std::string reason;
    bool retry;
    bool silent = false;
    bool operator==(const Disconnected&) const = default;
};
struct Registered {
    std::string channel_id;
    std::optional<std::string> endpoint;
    std::uint16_t status;
    bool operator==(const Registered&) const = default;
};
struct Unregistered { std::string channel_id; std::uint16_t status; bool operator==(const Unregistered&) const = default; };
struct Notification {
    std::string channel_id;
    std::string payload;  // bytes
    std::string version;
    bool operator==(const Notification&) const = default;
};
// What the pings taught of a network's idle limit, for the engine to keep.
struct KeepAlive {
    std::string network;
    net::IdleLimit limit;
    bool operator==(const KeepAlive&) const = default;
};
}  // namespace event

using TransportEvent = std::variant<event::Connected, event::Disconnected, event::Registered,
                                    event::Unregistered, event::Notification, event::KeepAlive>;

// What the engine receives.
namespace input {
struct Request { quelmar::Request request; };
struct Transport { TransportEvent event; };
// `network`: whose keep-alive the sessions use from now on (ConnMan's service for Wi-Fi and
// cellular; empty for the default).
struct Network { bool up; std::string network = {}; };
// `version` is the push's id as the server sent it; `reply_id` is the id a Connector2 app put in
// its answer, if any. Only the server's id is ever acknowledged.
struct Delivered {
    std::string channel_id, version;
    std::optional<std::string> reply_id = std::nullopt;
};
struct ActivatableNames { std::vector<std::string> names; };
// The connector task ended a call to `service`, however it ended. An application's calls end in
// the order the engine handed them out, so this is its oldest call still out. For a push,
// `channel_id` and `version` name it (the keep-alive follows pushes by them); what is acknowledged
// is decided by the engine's own record of the call. `reply_id` is the id a Connector2 app put in
// its answer, if any.
//
// Whether the application took a push (`taken`) is told apart from how the call ended (`how`):
// a push can be taken by an application whose start ran out of time (the call, queued by the bus
// behind the activation, reached it after all). The engine acknowledges by `taken` alone; `how`
// only decides the application's cool-down.
struct Ended {
    enum class How {
        Answered,  // the call went through in time
        Failed,    // refused, failed, or could not be sent
        TimedOut,  // the app (or its activation) did not answer in time
    };
    std::string service;
    How how = How::Failed;
    std::string channel_id, version;
    std::optional<std::string> reply_id = std::nullopt;
    bool taken = false;  // a push the application took
};
}  // namespace input

using Input = std::variant<input::Request, input::Transport, input::Network, input::Delivered,
                           input::ActivatableNames, input::Ended>;

// One unit of work in the engine's queue.
namespace command {
struct Register { Registration registration; std::vector<Reply<RegisterOutcome>> replies; };
// `removed`: the registration is already gone from the store and its message log; what is left
// is telling the server and then the app.
struct Unregister { Registration registration; bool removed = false; };
// `told`: the user's removal was kept in the state file's removals and the app was told at once;
// what is left is the server, and then taking it off that list.
struct ForceUnregister { Registration registration; bool removed = false; bool told = false; };
struct Connect {};
struct Disconnect {};
struct Ack { std::string channel_id, version; };
struct Wait {};
}  // namespace command

using Command = std::variant<command::Register, command::Unregister, command::ForceUnregister,
                             command::Connect, command::Disconnect, command::Ack, command::Wait>;

// The command as log lines name it: "Connect", "Register for \"org.example.App\" (token
// abcdefgh…, channel \"c\")", "Ack of version \"v\" on channel \"c\"", ...
std::string debug(const Command& command);
// The command, or "no command".
std::string debug(const std::optional<Command>& command);

// A change the management GUI should hear about.
namespace notify {
struct Registrations { bool operator==(const Registrations&) const = default; };
struct Status { bool operator==(const Status&) const = default; };
struct Messages { std::string token; bool operator==(const Messages&) const = default; };
struct Settings { bool operator==(const Settings&) const = default; };
}  // namespace notify

using Notify = std::variant<notify::Registrations, notify::Status, notify::Messages, notify::Settings>;

// "Registrations", "Status", "Settings", or Messages("tok") with the token quoted.
std::string debug(const Notify& notify);

// engine -> connector task
namespace connector_call {
struct NewEndpoint {
    std::string service, token, endpoint;
    UpVersion up_version;
    bool operator==(const NewEndpoint&) const = default;
};
struct Message {
    std::string service, token;
    std::string payload;  // bytes
    std::string version, channel_id;
    UpVersion up_version;
    bool operator==(const Message&) const = default;
};
struct Unregistered {
    std::string service, token;
    bool requested;
    UpVersion up_version;
    bool operator==(const Unregistered&) const = default;
};
}  // namespace connector_call

using ConnectorCall = std::variant<connector_call::NewEndpoint, connector_call::Message,
                                   connector_call::Unregistered>;

// engine -> transport task
namespace transport_command {
// `keepalive`: the network the session runs on and what is known of its idle limit; without it
// the session pings on a fixed period.
struct Connect {
    std::optional<std::string> uaid;
    std::optional<net::KeepAliveSeed> keepalive = std::nullopt;
    bool operator==(const Connect&) const = default;
};
struct Disconnect { bool operator==(const Disconnect&) const = default; };
struct Register {
    std::string channel_id;
    std::optional<std::string> key;
    bool operator==(const Register&) const = default;
};
struct Unregister { std::string channel_id; bool operator==(const Unregister&) const = default; };
struct Ack { std::string channel_id, version; bool operator==(const Ack&) const = default; };
struct Reconfigure {
    std::vector<std::string> channels;
    autopush::Provider provider;
    bool operator==(const Reconfigure&) const = default;
};
}  // namespace transport_command

using TransportCommand = std::variant<transport_command::Connect, transport_command::Disconnect,
                                      transport_command::Register, transport_command::Unregister,
                                      transport_command::Ack, transport_command::Reconfigure>;

// Why one transport session ended (inside the transport task only).
namespace session_end {
struct Closed {};
struct Eof {};
struct Failed { std::string message; bool retry; };
struct Reconfigure { std::vector<std::string> channels; autopush::Provider provider; };
}  // namespace session_end

using SessionEnd = std::variant<session_end::Closed, session_end::Eof, session_end::Failed,
                                session_end::Reconfigure>;

// The first 8 characters (Unicode scalar values) of a token followed by "…", always.
std::string short_token(std::string_view token);

}  // namespace quelmar

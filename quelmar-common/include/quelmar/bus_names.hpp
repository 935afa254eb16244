// The D-Bus names that the daemon serves and its management client calls: the management
// interface with the keys of its dictionaries, and the UnifiedPush names an application uses
// (the client's self-test plays such an application). One place, so both sides cannot drift.
#pragma once

namespace quelmar::names {

// The management interface lives on a connection and name of its own, apart from the
// distributor's: sandboxed apps may reach the distributor's connection, never this one.
inline constexpr const char* MANAGER_BUS_NAME = "org.quelmar.Manager";
inline constexpr const char* MANAGER_PATH = "/org/quelmar/Manager";
inline constexpr const char* MANAGER_INTERFACE = "org.quelmar.Manager1";

// The UnifiedPush side.
inline constexpr const char* DISTRIBUTOR_BUS_NAME = "org.unifiedpush.Distributor.Quelmar";
inline constexpr const char* DISTRIBUTOR_PATH = "/org/unifiedpush/Distributor";
inline constexpr const char* DISTRIBUTOR2_INTERFACE = "org.unifiedpush.Distributor2";
inline constexpr const char* CONNECTOR_PATH = "/org/unifiedpush/Connector";
inline constexpr const char* CONNECTOR2_INTERFACE = "org.unifiedpush.Connector2";

// Keys of the registration dictionary (ListRegistrations).
namespace registration_key {
inline constexpr const char* TOKEN = "token";
inline constexpr const char* SERVICE = "service";
inline constexpr const char* DESCRIPTION = "description";
inline constexpr const char* AVAILABLE = "available";
inline constexpr const char* MESSAGES = "messages";
inline constexpr const char* MESSAGES_TOTAL = "messagesTotal";
inline constexpr const char* LAST_RECEIVED = "lastReceived";
inline constexpr const char* ENDPOINT = "endpoint";  // "" until the server accepted it
inline constexpr const char* VERSION = "version";    // 1 or 2, the UnifiedPush generation
// The user removed it; the push server has yet to revoke its channel (it is offline).
inline constexpr const char* REMOVAL_PENDING = "removalPending";
}  // namespace registration_key

// Keys of the message dictionary (ListMessages).
namespace message_key {
inline constexpr const char* ID = "id";
inline constexpr const char* CHANNEL = "channel";
inline constexpr const char* RECEIVED = "received";
inline constexpr const char* SIZE = "size";
inline constexpr const char* DELIVERED = "delivered";
inline constexpr const char* HAS_PAYLOAD = "hasPayload";
}  // namespace message_key

}  // namespace quelmar::names

// The records that the daemon and its management client both understand: one application
// registration, the user's settings, the UnifiedPush interface generation of an application and
// the connection status shown to the user. Plain values with their JSON forms; no state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelmar/error.hpp"
#include "quelmar/json.hpp"

namespace quelmar {

// Which D-Bus interface generation an application registered through (Distributor1 or
// Distributor2); the daemon calls it back through the matching Connector1 or Connector2.
enum class UpVersion : std::uint8_t { V1 = 1, V2 = 2 };

// 1 gives V1, 2 gives V2; anything else fails with "unknown UnifiedPush version {n}".
Result<UpVersion> up_version_from_number(std::uint64_t n);
inline std::uint8_t to_number(UpVersion v) {
    return static_cast<std::uint8_t>(v);
}
// "V1" or "V2".
std::string_view debug_name(UpVersion v);

// One application registration. Two registrations are the same when their tokens are byte-equal.
struct Registration {
    std::string token;                      // chosen by the application; unique within the state
    std::string service;                    // the application's well-known bus name
    std::string description;                // at most 100 bytes once normalised; may be empty
    std::optional<std::string> vapid;       // the application server's VAPID public key
    std::optional<std::string> channel_id;  // set once the push server accepted it
    std::optional<std::string> endpoint;    // set once the push server accepted it
    UpVersion version = UpVersion::V1;

    bool operator==(const Registration&) const = default;

    // Keys in order: "token", "service", "description", then "vapid", "channel_id", "endpoint"
    // only when present (never null), then "version" as 1 or 2.
    [[nodiscard]] json::Json to_json() const;
    // "token", "service" and "version" are required; "description" defaults to ""; the optional
    // keys may be missing or null; unknown keys are ignored.
    static Result<Registration> from_json(const json::Json& value);
    // Registration { token: "..", service: "..", description: "..", vapid: None,
    // channel_id: Some(".."), endpoint: None, version: V1 }
    [[nodiscard]] std::string debug() const;
};

struct Settings {
    bool record_payloads = false;

    bool operator==(const Settings&) const = default;

    // {"record_payloads": false}
    [[nodiscard]] json::Json to_json() const;
    // "record_payloads" defaults to false; it must be a boolean.
    static Result<Settings> from_json(const json::Json& value);
};

// The connection state shown to the user; travels over D-Bus as a signed 32-bit number. Called
// ConnectionStatus in code because `Status` already names the result of an operation that can fail
// (error.hpp), and both live in this namespace.
enum class ConnectionStatus : std::int32_t { Unknown = 0, Idle = 1, Online = 2, Offline = 3 };

// "Unknown", "Idle", "Online", "Offline".
std::string_view debug_name(ConnectionStatus s);

}  // namespace quelmar

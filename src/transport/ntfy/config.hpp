// The settings of an ntfy server and the pure functions derived from them: address checking,
// push endpoints, subscription addresses, the login header and the explanation of a refused
// subscription. No I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/error.hpp"
#include "quelmar/json.hpp"

namespace quelmar::ntfy {

struct NtfyConfig {
    std::string url;       // normalised server address (see normalize_url)
    std::string username;  // empty for none
    std::string password;  // password, or an access token when username is empty; empty for none

    bool operator==(const NtfyConfig&) const = default;

    // "{url}/{topic}?up=1": the push endpoint handed to the application.
    [[nodiscard]] std::string endpoint(std::string_view topic) const;
    // https:// -> wss://, http:// -> ws://, then "/" + topics joined by "," + "/ws", then
    // "?since={cursor}" when a cursor is given.
    [[nodiscard]] std::string subscribe_url(const std::vector<std::string>& topics,
                                            const std::optional<std::string>& cursor) const;
    // No header without a password; "Basic base64(user:pass)" with a username; else
    // "Bearer {password}".
    [[nodiscard]] std::optional<std::string> authorization() const;
};

// Trims white space and every trailing "/" (both, until neither is left), then checks the address.
// Errors (shown to the user as they stand): "The server address must start with https:// or
// http://", "The server address has no host", "The server address must not contain ? or #", "The
// server address must not contain spaces or control characters", "The server address has an
// invalid host name or port" (a host holds only ASCII letters, digits, ".", "-" and "_", or is a
// bracketed IPv6 address; a port is digits). A normalised address normalises to itself.
Result<std::string> normalize_url(std::string_view text);

// True when the address's host is this device: localhost, [::1], or 127.a.b.c with each part a
// decimal number from 0 to 255 (no leading zeros).
bool is_loopback(std::string_view url);

// Why a configuration must not be used, or nothing: a login (Basic or Bearer) is sent in the
// clear over http://, so it goes only over https:// or to this device.
std::optional<std::string> login_problem(const NtfyConfig& config);

// A fresh topic: 12 characters from A-Z, a-z, 0-9 (the process's secure random source).
std::string new_topic();

// How a session ended, inside the transport task. `Reconfigure` carries what it ended for.
struct SessionFailure {
    std::string message;
    bool retry;
    bool operator==(const SessionFailure&) const = default;
};

// The explanation of a refused WebSocket upgrade, by HTTP status:
//   401, 403   "ntfy refused the login (HTTP {status})", no retry
//   200..299   "ntfy refused the subscription (HTTP {status}). Check the login, and that any
//              proxy in front of ntfy forwards WebSocket upgrades.", no retry
//   429, 5xx   "ntfy is unavailable (HTTP {status})", retry
//   other      "this does not look like an ntfy server (HTTP {status})", no retry
SessionFailure refusal(std::uint16_t status);

}  // namespace quelmar::ntfy

// Which push server the daemon uses: the built-in Autopush service or the user's ntfy server.
#pragma once

#include <string>
#include <variant>

#include "transport/ntfy/config.hpp"
#include "quelmar/error.hpp"
#include "quelmar/json.hpp"

namespace quelmar::autopush {

class Provider {
public:
    struct Autopush {
        bool operator==(const Autopush&) const = default;
    };

    Provider() = default;  // Autopush
    static Provider autopush() { return Provider(); }
    static Provider ntfy(ntfy::NtfyConfig config) { return Provider(std::move(config)); }

    [[nodiscard]] bool is_autopush() const { return std::holds_alternative<Autopush>(v_); }
    [[nodiscard]] bool is_ntfy() const { return !is_autopush(); }
    // Only for an ntfy provider.
    [[nodiscard]] const ntfy::NtfyConfig& ntfy_config() const { return std::get<ntfy::NtfyConfig>(v_); }
    [[nodiscard]] ntfy::NtfyConfig& ntfy_config() { return std::get<ntfy::NtfyConfig>(v_); }

    // Equal when both are Autopush, or both ntfy with equal url, username and password.
    bool operator==(const Provider&) const = default;

    // {"kind": "autopush"} or {"kind": "ntfy", "url", "username", "password"}.
    [[nodiscard]] json::Json to_json() const;
    // "kind" decides; any other or missing kind is an error; for ntfy "url" is required and
    // "username"/"password" default to "".
    static Result<Provider> from_json(const json::Json& value);

    // For logs; never shows the password: `Autopush`, or `Ntfy {url} {username} …` with the
    // ellipsis only when a password is set.
    [[nodiscard]] std::string to_string() const;

    // What a submitted change amounts to: Autopush unchanged; ntfy with its url normalised, and,
    // when keep_password is set and `current` is ntfy with the same normalised url, the stored
    // password in place of the submitted one. Errors are normalize_url's messages, and
    // login_problem's for a login that would travel in the clear.
    static Result<Provider> resolve(const Provider& submitted, bool keep_password,
                                    const Provider& current);

    // Whether endpoints handed out under `a` stay valid under `b`: both Autopush, or both ntfy
    // with byte-equal urls (login plays no part).
    static bool same_endpoints(const Provider& a, const Provider& b);

private:
    explicit Provider(ntfy::NtfyConfig c) : v_(std::move(c)) {}
    std::variant<Autopush, ntfy::NtfyConfig> v_;
};

}  // namespace quelmar::autopush

// Checks of what an application sends when it registers. Pure functions on UTF-8 text; lengths
// are counted in bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar::validate {

// Why a value was rejected. Its only textual form is `to_string()`.
class Invalid {
public:
    enum class Kind {
        TokenEmpty,        // "token is empty"
        TokenTooLong,      // "token is {len} bytes, limit is 100"
        TokenControl,      // "token contains control characters"
        ServiceEmpty,      // "service name is empty"
        ServiceMalformed,  // "service name is malformed: {reason}"
        VapidMalformed,    // "VAPID key is malformed: {reason}"
    };

    static Invalid token_empty() { return Invalid(Kind::TokenEmpty, 0, {}); }
    static Invalid token_too_long(std::size_t len) { return Invalid(Kind::TokenTooLong, len, {}); }
    static Invalid token_control() { return Invalid(Kind::TokenControl, 0, {}); }
    static Invalid service_empty() { return Invalid(Kind::ServiceEmpty, 0, {}); }
    static Invalid service_malformed(std::string_view reason) {
        return Invalid(Kind::ServiceMalformed, 0, reason);
    }
    static Invalid vapid_malformed(std::string_view reason) {
        return Invalid(Kind::VapidMalformed, 0, reason);
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::string to_string() const;
    bool operator==(const Invalid&) const = default;

private:
    Invalid(Kind kind, std::size_t len, std::string_view reason)
        : kind_(kind), len_(len), reason_(reason) {}
    Kind kind_;
    std::size_t len_;
    std::string_view reason_;  // always one of the fixed reason texts
};

inline constexpr std::size_t TOKEN_LIMIT = 100;
inline constexpr std::size_t DESCRIPTION_LIMIT = 100;

// How many registrations one application, and all of them together, may hold. Apps register a
// token or a few per account; the caps keep one app from filling the state file and, with ntfy,
// the subscription's request line (13 bytes per topic: 256 topics are about 3.3 KiB, well under
// the 8 KiB that servers accept for a request line).
inline constexpr std::size_t REGISTRATIONS_PER_APP_LIMIT = 32;
inline constexpr std::size_t REGISTRATIONS_LIMIT = 256;

// Each returns the problem, or nothing when the value is acceptable.
std::optional<Invalid> token(std::string_view text);
std::optional<Invalid> service_name(std::string_view text);
std::optional<Invalid> vapid(std::string_view text);

// Cuts an over-long description to at most 100 bytes on a character boundary; never fails.
std::string description(std::string text);

}  // namespace quelmar::validate

#include "transport/ntfy/config.hpp"

#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "base/random.hpp"

namespace quelmar::ntfy {
namespace {

// Length of the White_Space character that starts at `i`, 0 if there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) -> unsigned {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : 0U;
    };
    unsigned b0 = b(i);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (b0 == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;    // U+1680
    if (b0 == 0xE2 && b(i + 1) == 0x80) {
        unsigned b2 = b(i + 2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    }
    if (b0 == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = space_at(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    for (;;) {
        // White space characters are 1 to 3 bytes long; look for one ending at the end.
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            if (space_at(s, s.size() - len) == len) {
                n = len;
                break;
            }
        }
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

constexpr std::string_view HTTPS = "https://";
constexpr std::string_view HTTP = "http://";

std::size_t scheme_length(std::string_view s) {
    if (s.starts_with(HTTPS)) return HTTPS.size();
    if (s.starts_with(HTTP)) return HTTP.size();
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}

// "host", "host:port", "[v6]" or "[v6]:port". A host name holds ASCII letters, digits, dots,
// hyphens and underscores only: the resolver looks up nothing else (an international name goes in
// its xn-- form), and anything else would be read differently by the next reader of the address.
bool valid_authority(std::string_view authority) {
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        auto literal = authority.substr(1, close - 1);
        if (!all_of(literal, [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; })) {
            return false;
        }
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
    } else {
        auto colon = authority.find(':');
        auto host = authority.substr(0, colon);
        if (host.empty() || !all_of(host, [](char c) {
                return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '-' || c == '_';
            })) {
            return false;
        }
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    return port.size() <= 5 && all_of(port, is_digit);
}

// One part of a dotted IPv4 address as the resolver reads it in decimal: 0 to 255 without a
// leading zero. (With one it would be octal, and "08" would be no number at all but a name that
// the resolver asks the network about.)
bool decimal_octet(std::string_view s) {
    if (s.empty() || s.size() > 3 || !all_of(s, is_digit)) return false;
    if (s.size() > 1 && s.front() == '0') return false;
    return std::stoi(std::string(s)) <= 255;
}

}  // namespace

Result<std::string> normalize_url(std::string_view text) {
    std::string_view trimmed = trim(text);
    std::string_view url = trimmed;
    // White space before a final "/" ends up at the end once the slashes are gone: remove both
    // until neither is left, so that a normalised address normalises to itself.
    for (;;) {
        const std::size_t before = url.size();
        while (url.ends_with('/')) url.remove_suffix(1);
        url = trim(url);
        if (url.size() == before) break;
    }
    std::size_t scheme = scheme_length(url);
    if (scheme == 0) {
        // "https://" followed only by slashes lost its own slashes above: that is an address
        // without a host, not one without a scheme.
        if (scheme_length(trimmed) != 0) return Error("The server address has no host");
        return Error("The server address must start with https:// or http://");
    }
    std::string_view rest = url.substr(scheme);
    if (rest.empty()) return Error("The server address has no host");
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return Error("The server address must not contain ? or #");
    }
    // The address goes into the subscription's HTTP request line, where a space or a line break
    // would end the target and let the rest become request text of its own.
    for (char c : url) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) {
            return Error("The server address must not contain spaces or control characters");
        }
    }
    if (!valid_authority(rest.substr(0, rest.find('/')))) {
        return Error("The server address has an invalid host name or port");
    }
    return std::string(url);
}

bool is_loopback(std::string_view url) {
    std::size_t scheme = scheme_length(url);
    if (scheme == 0) return false;
    std::string_view authority = url.substr(scheme);
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        host = authority.substr(1, authority.find(']') - 1);
        return host == "::1";
    }
    host = host.substr(0, host.rfind(':'));
    std::string lower;
    for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "localhost") return true;
    // 127.a.b.c, each part a decimal number from 0 to 255: "127.0.0.256" or "127.0.0.08" is a
    // host name, which the resolver may look up anywhere.
    if (!lower.starts_with("127.")) return false;
    std::string_view parts = std::string_view(lower).substr(4);
    for (int i = 0; i < 3; ++i) {
        const auto dot = parts.find('.');
        if (!decimal_octet(parts.substr(0, dot))) return false;
        if ((i < 2) != (dot != std::string_view::npos)) return false;
        parts = dot == std::string_view::npos ? std::string_view{} : parts.substr(dot + 1);
    }
    return true;
}

std::optional<std::string> login_problem(const NtfyConfig& config) {
    if (!config.authorization() || config.url.starts_with(HTTPS) || is_loopback(config.url)) {
        return std::nullopt;
    }
    return "A login is sent only over https://, or over http:// to this device (localhost)";
}

std::string new_topic() {
    return system_random().topic();
}

std::string NtfyConfig::endpoint(std::string_view topic) const {
    return url + "/" + std::string(topic) + "?up=1";
}

std::string NtfyConfig::subscribe_url(const std::vector<std::string>& topics,
                                      const std::optional<std::string>& cursor) const {
    std::string out;
    std::string_view u = url;
    if (u.starts_with(HTTPS)) {
        out = "wss://" + std::string(u.substr(HTTPS.size()));
    } else if (u.starts_with(HTTP)) {
        out = "ws://" + std::string(u.substr(HTTP.size()));
    } else {
        out = url;
    }
    out += '/';
    for (std::size_t i = 0; i < topics.size(); ++i) {
        if (i > 0) out += ',';
        out += topics[i];
    }
    out += "/ws";
    if (cursor) out += "?since=" + *cursor;
    return out;
}

std::optional<std::string> NtfyConfig::authorization() const {
    if (password.empty()) return std::nullopt;
    if (!username.empty()) return "Basic " + base64::encode_standard(username + ":" + password);
    return "Bearer " + password;
}

SessionFailure refusal(std::uint16_t status) {
    const std::string s = std::to_string(status);
    if (status == 401 || status == 403) return {"ntfy refused the login (HTTP " + s + ")", false};
    if (status >= 200 && status <= 299) {
        return {"ntfy refused the subscription (HTTP " + s +
                    "). Check the login, and that any proxy in front of ntfy forwards WebSocket "
                    "upgrades.",
                false};
    }
    if (status == 429 || (status >= 500 && status <= 599)) {
        return {"ntfy is unavailable (HTTP " + s + ")", true};
    }
    return {"this does not look like an ntfy server (HTTP " + s + ")", false};
}

}  // namespace quelmar::ntfy

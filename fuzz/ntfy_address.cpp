// The ntfy server address and login checks, as the user submits them (Manager1.SetProvider,
// quelmarctl provider) and as a stored provider is checked again on load.
// Input: the address, then a username and a password for the login, each after a length byte.
// Properties:
//   - an accepted address normalises to itself (the stored form is a fixed point);
//   - an accepted address carries nothing that would end or split an HTTP request line;
//   - no login is accepted that would travel in the clear (ws://) to a host the subscription
//     connects to that is not this device: localhost, ::1, or 127.a.b.c with every part 0 to 255.
#include <string>

#include "fuzz.hpp"
#include "transport/ntfy/config.hpp"
#include "transport/provider.hpp"
#include "transport/websocket.hpp"

using namespace quelmar;

namespace {

// One part of a dotted address as the resolver reads it in decimal: 0 to 255, no leading zero (a
// leading zero would make it octal, and "08" no number at all but a host name to look up).
bool octet(std::string_view s) {
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return std::stoi(std::string(s)) <= 255;
}

// An independent reading of "this device", for the host the socket would connect to.
bool loopback_host(std::string_view host) {
    std::string lower;
    for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "localhost" || lower == "::1") return true;
    if (!lower.starts_with("127.")) return false;
    std::string_view parts = std::string_view(lower).substr(4);
    for (int i = 0; i < 3; ++i) {
        auto dot = parts.find('.');
        if (!octet(parts.substr(0, dot))) return false;
        if ((i < 2) != (dot != std::string_view::npos)) return false;
        parts = dot == std::string_view::npos ? std::string_view{} : parts.substr(dot + 1);
    }
    return true;
}

// Whether a login would travel in the clear to another machine: the subscription is a plain
// ws:// connection to a host that is not this device.
bool login_leaves_in_clear(const ntfy::NtfyConfig& config) {
    if (!config.authorization()) return false;
    auto target = net::Url::parse(config.subscribe_url({"topic"}, std::nullopt));
    if (!target) return false;  // never connected
    return !target->tls && !loopback_host(target->host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string address(in.text(1024));
    const std::string username(in.text());
    const std::string password(in.rest());

    auto url = ntfy::normalize_url(address);
    if (!url) return 0;
    auto again = ntfy::normalize_url(*url);
    FUZZ_CHECK(static_cast<bool>(again) && *again == *url);
    for (char c : *url) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b != 0x7F);
    }

    const ntfy::NtfyConfig config{*url, username, password};
    if (!ntfy::login_problem(config)) FUZZ_CHECK(!login_leaves_in_clear(config));
    (void)config.subscribe_url({"topic"}, std::nullopt);
    (void)config.endpoint("topic");

    // What the management interface does with a submitted provider.
    auto resolved = autopush::Provider::resolve(autopush::Provider::ntfy(config), false,
                                                autopush::Provider::autopush());
    if (resolved) {
        FUZZ_CHECK(resolved->ntfy_config().url == *url);
        FUZZ_CHECK(!login_leaves_in_clear(resolved->ntfy_config()));
    }
    return 0;
}

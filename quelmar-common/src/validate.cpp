/*
 * Checks client-supplied registration fields and reports the first problem found as an Invalid, or
 * nullopt when the text passes. token rejects empty, overlong and control-character text.
 * service_name applies bus-name rules element by element, and vapid checks only length and
 * alphabet. description never rejects anything: it trims to DESCRIPTION_LIMIT bytes without
 * splitting a UTF-8 character. Invalid::to_string joins the kind with its stored length or reason
 * to make the message.
 */
#include "quelmar/validate.hpp"

namespace quelmar::validate {

std::string Invalid::to_string() const {
    switch (kind_) {
        case Kind::TokenEmpty:
            return "token is empty";
        case Kind::TokenTooLong:
            return "token is " + std::to_string(len_) + " bytes, limit is " +
                   std::to_string(TOKEN_LIMIT);
        case Kind::TokenControl:
            return "token contains control characters";
        case Kind::ServiceEmpty:
            return "service name is empty";
        case Kind::ServiceMalformed:
            return "service name is malformed: " + std::string(reason_);
        case Kind::VapidMalformed:
            return "VAPID key is malformed: " + std::string(reason_);
    }
    // Reached only when kind_ holds a value outside the listed kinds, which gives an empty
    // message.
    return {};
}

std::optional<Invalid> token(std::string_view text) {
    if (text.empty()) return Invalid::token_empty();
    // The limit counts bytes, not characters.
    if (text.size() > TOKEN_LIMIT) return Invalid::token_too_long(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        // C0 controls and DEL are rejected; other bytes at or above 0x80 pass unless they form a
        // C1 sequence.
        if (b < 0x20 || b == 0x7F) return Invalid::token_control();
        // U+0080..U+009F (the C1 controls) are encoded as C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return Invalid::token_control();
        }
    }
    return std::nullopt;
}

namespace {
bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
}  // namespace

std::optional<Invalid> service_name(std::string_view text) {
    if (text.empty()) return Invalid::service_empty();
    if (text.size() > 255) return Invalid::service_malformed("longer than 255 bytes");
    // The dot test comes before the colon test, so a name like ".x" reports the dot.
    if (text.front() == '.') return Invalid::service_malformed("leading or trailing dot");
    if (text.front() == ':')
        return Invalid::service_malformed("unique names are not well-known names");
    if (text.back() == '.') return Invalid::service_malformed("leading or trailing dot");
    // For "org.example" the loop sees "org", then "example". For "a..b" it stops at the empty
    // middle element, and for "com.1app" it stops at the digit.
    std::size_t elements = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view element = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        ++elements;
        if (element.empty()) return Invalid::service_malformed("empty element");
        if (is_digit(element.front()))
            return Invalid::service_malformed("element starts with a digit");
        for (char c : element) {
            if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && c != '-') {
                return Invalid::service_malformed("illegal character in element");
            }
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A name with no dot, such as "example", has one element and fails here.
    if (elements < 2) return Invalid::service_malformed("fewer than two elements");
    return std::nullopt;
}

std::optional<Invalid> vapid(std::string_view text) {
    // Only length and alphabet are checked, so padding '=' is rejected.
    if (text.size() != 87) return Invalid::vapid_malformed("not 87 base64url characters");
    for (char c : text) {
        if (!is_ascii_letter(c) && !is_digit(c) && c != '-' && c != '_') {
            return Invalid::vapid_malformed("not base64url");
        }
    }
    return std::nullopt;
}

std::string description(std::string text) {
    // Text at or under the limit comes back unchanged.
    if (text.size() <= DESCRIPTION_LIMIT) return text;
    std::size_t cut = DESCRIPTION_LIMIT;
    // Step back over continuation bytes so that a character straddling the limit goes whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

}  // namespace quelmar::validate

/*
 * Renders text in the debug form used by log lines and structure dumps. quoted() walks the text
 * one UTF-8 character at a time with decode_utf8, escapes quotes, backslashes and control
 * characters, and copies every other well-formed character unchanged. Each byte that starts no
 * well-formed sequence becomes the escape of U+FFFD.
 */
#include "quelmar/debug.hpp"

#include <cstdint>

namespace quelmar {
namespace {

void append_hex_escape(std::string& out, std::uint32_t cp) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), hex[cp & 0xF]);
        cp >>= 4;
    } while (cp != 0);
    out += "\\u{";
    out += digits;
    out += '}';
}

// Length of the UTF-8 sequence starting at `i` and its code point; 0 when the bytes there are not
// a well-formed sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), surrogates and values past
    // U+10FFFF, so leads such as 0xC0 or 0xF5 that passed the mask tests fail here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            // Not UTF-8: shown as the replacement character, one per offending byte.
            append_hex_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                // DEL and C1 (0x7F..0x9F) are escaped like C0; everything from U+00A0 up is copied
                // as it is.
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    append_hex_escape(out, cp);
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    return "Some(" + quoted(*value) + ")";
}

std::string quoted_or_none(const std::optional<std::string>& value) {
    return value ? quoted(*value) : "none";
}

}  // namespace quelmar

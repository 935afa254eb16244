#include "quelmar/escape.hpp"

namespace quelmar {

namespace {

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

bool must_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||  // C0, DEL, C1: ESC, CSI, OSC, NEL
           c == 0x061C ||                            // Arabic letter mark
           (c >= 0x200B && c <= 0x200F) ||           // zero-width space and joiners, LRM, RLM
           c == 0x2028 || c == 0x2029 ||             // line and paragraph separators
           (c >= 0x202A && c <= 0x202E) ||           // bidirectional embeddings and overrides
           (c >= 0x2060 && c <= 0x2069) ||           // word joiner, invisible operators, isolates
           c == 0xFEFF;                              // zero-width no-break space (BOM)
}

Utf8Char utf8_char_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, b0, true};
    std::size_t n = 0;
    char32_t code = 0;
    char32_t least = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, code = b0 & 0x1FU, least = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, code = b0 & 0x0FU, least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, code = b0 & 0x07U, least = 0x10000;
    } else {
        return {1, b0, false};
    }
    if (s.size() - i < n) return {1, b0, false};
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0U) != 0x80U) return {1, b0, false};
        code = (code << 6) | (b & 0x3FU);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {1, b0, false};
    }
    return {n, code, true};
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char ch = utf8_char_at(s, i);
        if (!ch.valid) return false;
        i += ch.length;
    }
    return true;
}

void append_escaped(std::string& out, std::string_view s, std::size_t i, const Utf8Char& ch) {
    if (ch.valid && ch.code == '\\') {
        // Escaped itself, so that no text can pass for an escape: "\\x1b" is what a text shows
        // that holds the four characters, "\x1b" one that holds ESC.
        out += "\\\\";
    } else if (ch.valid && !must_escape(ch.code)) {
        out.append(s.substr(i, ch.length));
    } else if (!ch.valid || ch.code < 0x80) {
        switch (ch.code) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out.push_back(HEX[(ch.code >> 4) & 0xF]);
                out.push_back(HEX[ch.code & 0xF]);
        }
    } else {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(ch.code >> shift) & 0xF]);
    }
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = utf8_char_at(text, i);
        append_escaped(out, text, i, ch);
        i += ch.length;
    }
    return out;
}

}  // namespace quelmar

/*
 * Makes text fit for one log line. Backslash, newline, carriage return and tab become
 * two-character escapes, other control bytes and DEL become \xHH, and every other byte, including
 * those above 0x7f, is copied as is. Text longer than limit bytes is cut by byte count before
 * escaping and ends with "…".
 */
#include "base/escape.hpp"

namespace quelmar::log {

std::string escape(std::string_view text, std::size_t limit) {
    static constexpr char HEX[] = "0123456789abcdef";
    const bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        switch (c) {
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
            default:
                if (b < 0x20 || b == 0x7f) {
                    out += "\\x";
                    out += HEX[b >> 4];
                    out += HEX[b & 0xF];
                } else {
                    out += c;
                }
        }
    }
    if (cut) out += "…";
    return out;
}

}  // namespace quelmar::log

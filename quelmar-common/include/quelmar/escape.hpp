// Text that came from an app or a server, made safe to show on a terminal or in the journal.
// Shared by the daemon's log and quelmarctl, so both escape exactly the same characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelmar {

// One character of a text: its length in bytes, its code point, and whether it is well-formed
// UTF-8 (a byte that starts no well-formed sequence is a character of its own).
struct Utf8Char {
    std::size_t length;
    char32_t code;
    bool valid;
};

// The character that starts at byte `i` of `s` (i < s.size()).
Utf8Char utf8_char_at(std::string_view s, std::size_t i);

// Whether `s` is well-formed UTF-8 throughout.
bool is_utf8(std::string_view s);

// Appends the character at `i` as it is shown: itself, or its escape (see escape_controls).
void append_escaped(std::string& out, std::string_view s, std::size_t i, const Utf8Char& ch);

// Escapes C0 controls and DEL as "\n", "\r", "\t" or "\xHH", bytes that are not well-formed UTF-8
// as "\xHH", and C1 controls, U+2028, U+2029, U+202A..U+202E and U+2066..U+2069 as "\uHHHH":
// characters that would break a line, drive a terminal (ESC, CSI, OSC) or turn the text around
// them. Everything else stays as it is.
std::string escape_controls(std::string_view text);

}  // namespace quelmar

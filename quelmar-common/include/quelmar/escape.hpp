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

// Whether a character is shown escaped: C0 and C1 controls and DEL, which break a line or drive
// a terminal (ESC, CSI, OSC); the line and paragraph separators; the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), which turn the text around them; and
// the invisible format characters (U+200B..U+200D, U+2060..U+2065, U+FEFF), which make two
// different texts look alike.
bool must_escape(char32_t c);

// Appends the character at `i` as it is shown: itself, or its escape (see escape_controls).
void append_escaped(std::string& out, std::string_view s, std::size_t i, const Utf8Char& ch);

// The text as it may be shown: "\n", "\r", "\t" or "\xHH" for the other C0 controls and DEL,
// "\xHH" for each byte that is not well-formed UTF-8, "\uHHHH" for the other characters that
// must_escape names, and "\\" for a backslash, so that the escaping is one-to-one: no text can
// pass for the escape of another. Everything else stays as it is.
std::string escape_controls(std::string_view text);

}  // namespace quelmar

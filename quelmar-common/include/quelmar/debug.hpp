// The "debug" text forms used in log lines: strings quoted with escapes, optional values as
// None / Some(...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelmar {

// `text` enclosed in double quotes; double quotes, backslashes and control characters are escaped
// by a backslash: \" \\ \n \r \t \0, other control characters as \u{1b}.
std::string quoted(std::string_view text);
// With a std::string argument, argument-dependent lookup also finds std::quoted, which would win
// over the string_view overload; this exact match keeps unqualified calls on ours.
inline std::string quoted(const std::string& text) {
    return quoted(std::string_view(text));
}

// None, or Some("...") with the value quoted: the structure dumps that tests compare.
std::string debug_optional(const std::optional<std::string>& value);
// For log lines: the value quoted, or "none".
std::string quoted_or_none(const std::optional<std::string>& value);

}  // namespace quelmar

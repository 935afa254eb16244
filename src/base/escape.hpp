// Text from outside (an app's answer, a server's message) made safe to write into one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelmar::log {

// Control characters and backslashes escaped (\n, \t, \x1b, \\), so that the text can neither end
// the line nor pose as another one, and cut after `limit` bytes with "…".
std::string escape(std::string_view text, std::size_t limit = 200);

}  // namespace quelmar::log

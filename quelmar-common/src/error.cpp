/*
 * Builds Error values from system error numbers and codes, and renders a chain as one line for
 * logs or as the report printed when start-up fails.
 */
#include "quelmar/error.hpp"

#include <cstring>

namespace quelmar {

Error Error::from_errno(int errno_value) {
    return Error(std::strerror(errno_value));
}

Error Error::from_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return from_errno(ec.value());
    }
    return Error(ec.message());
}

std::string Error::to_string() const {
    std::string out;
    for (const auto& part : chain_) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + chain_.front() + "\n";
    if (chain_.size() > 1) {
        out += "\nCaused by:\n";
        // With one cause it stands alone; with more, each is numbered from 0, as in "    0:
        // writing state.json" then "    1: No space left on device".
        if (chain_.size() == 2) {
            out += "    " + chain_[1] + "\n";
        } else {
            for (std::size_t i = 1; i < chain_.size(); ++i) {
                out += "    " + std::to_string(i - 1) + ": " + chain_[i] + "\n";
            }
        }
    }
    return out;
}

}  // namespace quelmar

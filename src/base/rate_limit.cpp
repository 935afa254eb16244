/*
 * Implements RateLimit as one token bucket per cause, kept in a map with transparent lookup so
 * that a string_view cause is found without a copy. allow refills a cause's tokens for the time
 * passed since it last looked, spends one per line it lets through and otherwise counts the line
 * as held back. The optional-returning allow turns that count into the note for the line.
 */
#include "base/rate_limit.hpp"

#include <algorithm>

namespace quelmar::log {

bool RateLimit::allow(std::string_view cause, Clock::time_point now, std::uint64_t& held_back) {
    auto it = causes_.find(cause);
    if (it == causes_.end()) {
        if (causes_.size() >= max_causes_) {
            // Forget the causes that are quiet again (their bucket is full, nothing held back);
            // when none is, new causes share the unnamed one.
            for (auto c = causes_.begin(); c != causes_.end();) {
                const double refill = std::chrono::duration<double>(now - c->second.at) / interval_;
                if (c->second.held_back == 0 && c->second.tokens + refill >= burst_) {
                    c = causes_.erase(c);
                } else {
                    ++c;
                }
            }
            // When nothing could be forgotten, the line counts under the empty cause, which is
            // created like any other on its first use.
            if (causes_.size() >= max_causes_) cause = std::string_view{};
        }
        it = causes_.find(cause);
        if (it == causes_.end()) {
            it = causes_.emplace(std::string(cause), Cause{static_cast<double>(burst_), now, 0})
                     .first;
        }
    }
    Cause& c = it->second;
    if (now > c.at) {
        const double refill = std::chrono::duration<double>(now - c.at) / interval_;
        c.tokens = std::min<double>(burst_, c.tokens + refill);
        c.at = now;
    }
    if (c.tokens < 1) {
        ++c.held_back;
        return false;
    }
    c.tokens -= 1;
    held_back = c.held_back;
    c.held_back = 0;
    return true;
}

std::optional<std::string> RateLimit::allow(std::string_view cause, Clock::time_point now) {
    std::uint64_t held_back = 0;
    if (!allow(cause, now, held_back)) return std::nullopt;
    return note(held_back);
}

std::vector<std::pair<std::string, std::uint64_t>> RateLimit::take_held_back() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto& [cause, c] : causes_) {
        if (c.held_back == 0) continue;
        out.emplace_back(cause, c.held_back);
        c.held_back = 0;
    }
    return out;
}

RateLimit& server_lines() {
    static RateLimit limit{10, std::chrono::minutes(1)};
    return limit;
}

std::string RateLimit::note(std::uint64_t held_back) {
    if (held_back == 0) return {};
    return " (" + std::to_string(held_back) + " more like it not shown)";
}

}  // namespace quelmar::log

// A rate limit for log lines that others can cause (a server's frames, an app's answers, a
// backlog of pushes), part of the logging module (base/log.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace quelmar::log {

// Keeps lines that others can cause (a server's frames, an app's answers, a backlog of pushes)
// to a few per cause, so that nobody outside can fill the journal: a cause may write `burst`
// lines at once, then one per `interval` (a token bucket); the lines held back meanwhile are
// counted, and the next line of that cause says how many (`note`). At most `max_causes` causes
// are followed; beyond them, new causes share one. Not thread-safe: each limiter belongs to one
// thread (the daemon's loop). Time comes in as an argument.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    RateLimit(std::uint32_t burst, Clock::duration interval, std::size_t max_causes = 64)
        : burst_(burst), interval_(interval), max_causes_(max_causes) {}

    // Whether a line of `cause` may be written at `now`; when not, it is counted as held back.
    // When it may, `held_back` is set to the lines of the cause held back since its last one.
    bool allow(std::string_view cause, Clock::time_point now, std::uint64_t& held_back);
    // The same, with the lines held back as the text to end the line with (see note).
    std::optional<std::string> allow(std::string_view cause, Clock::time_point now);
    // Takes every cause's count of lines held back since its last line (for a summary when the
    // episode ends), leaving them at zero.
    std::vector<std::pair<std::string, std::uint64_t>> take_held_back();

    // " (N more like it not shown)" for N > 0, else empty.
    static std::string note(std::uint64_t held_back);

private:
    struct Cause {
        double tokens = 0;
        Clock::time_point at{};
        std::uint64_t held_back = 0;
    };
    std::uint32_t burst_;
    Clock::duration interval_;
    std::size_t max_causes_;
    std::map<std::string, Cause, std::less<>> causes_;
};

// Writes a line of `cause` when `limit` lets it through now (steady clock): `format` ends with one
// more `{}` than `args` fill, for the note of the lines held back before it.
template <class... Args>
void limited(Logger& logger, RateLimit& limit, std::string_view cause, Level level,
             std::string_view format, const Args&... args) {
    if (!logger.should_log(level)) return;
    auto note = limit.allow(cause, RateLimit::Clock::now());
    if (!note) return;
    logger.log(level, format, args..., *note);
}

// The limiter of the warnings a push server can cause with what it sends (unreadable, refused
// or binary frames, ...): a few at once per cause, then one a minute. The loop thread's only.
RateLimit& server_lines();

}  // namespace quelmar::log

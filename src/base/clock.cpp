#include "base/clock.hpp"

#include <time.h>

namespace quelmar::base {

static_assert(sizeof(timespec::tv_sec) == 8, "time_t must be 64 bits (build with _TIME_BITS=64)");

namespace {

timespec realtime() {
    timespec ts{};
    // CLOCK_REALTIME cannot fail with a valid pointer; a zero time would show in every log line.
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

}  // namespace

std::int64_t unix_now() {
    return static_cast<std::int64_t>(realtime().tv_sec);
}

std::int64_t unix_now_ms() {
    const timespec ts = realtime();
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace quelmar::base

// Time limits that are called off.
#pragma once

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace quelmar::runtime {

// For a time limit that was called off (the awaited thing came first). Asio's epoll reactor
// keeps one timerfd armed for its earliest deadline and recomputes it when a new earliest timer
// is scheduled or a deadline passes, not when a timer is cancelled: the called-off deadline
// would still wake an idle daemon when it passes (30 s after every connect, 20 s after every
// Register). A wait that is due at once is the earliest: the reactor wakes for it now, while
// the daemon is busy anyway, and then arms its timerfd for the deadline that really comes next.
inline void release_deadline(boost::asio::steady_timer& timer) {
    timer.expires_after(std::chrono::steady_clock::duration::zero());
    timer.async_wait([](const boost::system::error_code&) {});
}

}  // namespace quelmar::runtime

// When a session pings its server, measured on the clock that keeps running while the phone is
// suspended.
//
// The monotonic clock (and with it every steady_timer) stops during suspend, so a 300 s period
// measured on it can take hours of wall time on a phone that mostly sleeps: a connection that
// died meanwhile goes unnoticed long after the phone woke up. The boot-time clock counts the
// suspended time too. A timer on it does not wake the phone (that would take an alarm clock),
// but once something else woke it the overdue ping goes out at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace quelmar::net {

// CLOCK_BOOTTIME as a duration since boot.
std::chrono::nanoseconds boot_time();

// The decision: when the next ping is due. A plain class with the clock injected, so that a
// suspend can be simulated. Ticks missed while the phone slept are not made up for: one ping
// goes out, and the next one a full period after it.
class PingSchedule {
  public:
    using Duration = std::chrono::nanoseconds;
    using Clock = std::function<Duration()>;  // boot time

    PingSchedule(Duration interval, Clock boot_clock);

    // The period starts now (after the hello, or when a subscription opens).
    void restart();
    [[nodiscard]] bool due() const;
    // How long, on the boot clock, until the next ping is due (zero when it is due).
    [[nodiscard]] Duration remaining() const;

  private:
    Duration interval_;
    Clock clock_;
    Duration last_;
};

// A one-shot timer on CLOCK_BOOTTIME (or, asked for, CLOCK_MONOTONIC): a timerfd watched by the
// event loop. Arming is relative, and the clock is not an alarm clock, so it never wakes a
// suspended phone.
//
// It also serves deadlines that are nearly always called off (a write's or a pong's time limit):
// `disarm` stops its timerfd for good. A cancelled asio timer does not: the loop's own timerfd
// stays armed for the cancelled deadline and wakes an idle daemon for nothing when it passes.
class BootTimer {
  public:
    enum class Clock { Boot, Monotonic };
    explicit BootTimer(const boost::asio::any_io_executor& ex, Clock clock = Clock::Boot);
    BootTimer(const BootTimer&) = delete;
    BootTimer& operator=(const BootTimer&) = delete;
    ~BootTimer();

    // (Re)arms the timer; a wait in progress goes on waiting for the new expiry.
    void expires_after(std::chrono::nanoseconds d);

    // Completes when the timer expired (error_code empty) or the wait was cancelled. Usable with
    // any completion token, e.g. asio::deferred inside a parallel group.
    template <class Token>
    auto async_wait(Token&& token) {
        return fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              std::forward<Token>(token));
    }
    // After an expiry: reads the expiry count so that the descriptor is quiet again.
    void consume();
    // Ends a wait in progress (with operation_aborted).
    void cancel() {
        boost::system::error_code ignored;
        fd_.cancel(ignored);
    }
    // Stops the timer (it will not expire) and ends a wait in progress.
    void disarm();

  private:
    boost::asio::posix::stream_descriptor fd_;
};

}  // namespace quelmar::net

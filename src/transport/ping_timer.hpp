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
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace quelmar::net {

// CLOCK_BOOTTIME as a duration since boot.
std::chrono::nanoseconds boot_time();

// The decision: when the next ping is due. A plain class with the clock injected, so that a
// suspend can be simulated. The interval runs from the last ping or the last frame heard from the
// server, whichever is later: anything the server sends shows the connection alive (and keeps the
// path's memory of it fresh), so a busy connection sends no pings. Ticks missed while the phone
// slept are not made up for: one ping goes out, and the next one a full interval after it.
class PingSchedule {
  public:
    using Duration = std::chrono::nanoseconds;
    using Clock = std::function<Duration()>;  // boot time

    explicit PingSchedule(Clock boot_clock);

    // A ping went out now.
    void pinged();
    // How long, on the boot clock, until a ping is due after `interval` of silence, the server
    // having been heard last at `heard` (boot time); zero when it is due.
    [[nodiscard]] Duration remaining(Duration interval, Duration heard) const;

  private:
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
//
// A wait completes only when the timer really expired. The event loop may report a timerfd
// readable when it no longer is: readiness gathered in one epoll batch is handed out after other
// handlers of that batch ran, and one of them may have re-armed the timer (a pong that moved the
// deadline), or closed a timer whose bookkeeping a new one then took over. So a wait reads the
// expiration count, and on 0 waits again.
class BootTimer {
  public:
    enum class Clock { Boot, Monotonic };
    explicit BootTimer(const boost::asio::any_io_executor& ex, Clock clock = Clock::Boot);
    BootTimer(const BootTimer&) = delete;
    BootTimer& operator=(const BootTimer&) = delete;
    ~BootTimer();

    // (Re)arms the timer; a wait in progress goes on waiting for the new expiry.
    void expires_after(std::chrono::nanoseconds d);

    // Completes when the timer expired (error_code empty) or the wait was cancelled
    // (operation_aborted), by `cancel`, `disarm`, or per-operation cancellation. Usable with any
    // completion token, e.g. asio::deferred inside a parallel group.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            WaitOp{&fd_, shared_, 0, false}, token, fd_);
    }
    // Reads the expiration count (0 when the timer has not expired since), so that the
    // descriptor is quiet again. A completed wait has done so already.
    std::uint64_t consume();
    // Ends a wait in progress (with operation_aborted), also one whose readiness is already on
    // its way.
    void cancel() {
        ++shared_->cancels;
        boost::system::error_code ignored;
        fd_.cancel(ignored);
    }
    // Stops the timer (it will not expire) and ends a wait in progress.
    void disarm();

  private:
    // What a wait in flight needs of its timer; it may outlive the timer.
    struct Shared {
        int fd = -1;                // -1 once the timer is gone
        std::uint64_t cancels = 0;  // a wait started before a cancel ends aborted
    };
    static std::uint64_t read_expirations(int fd);

    struct WaitOp {
        boost::asio::posix::stream_descriptor* fd;  // used only while the timer is there
        std::shared_ptr<Shared> shared;
        std::uint64_t cancels = 0;  // as the wait began
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (started) {
                const bool called_off = shared->fd < 0 || shared->cancels != cancels ||
                                        self.cancelled() != boost::asio::cancellation_type::none;
                if (!ec && called_off) ec = boost::asio::error::operation_aborted;
                if (ec || read_expirations(shared->fd) > 0) {
                    self.complete(ec);
                    return;
                }
                // Readiness that was stale by the time it was handed out: wait on.
            }
            if (!started) cancels = shared->cancels;
            started = true;
            fd->async_wait(boost::asio::posix::stream_descriptor::wait_read, std::move(self));
        }
    };

    boost::asio::posix::stream_descriptor fd_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quelmar::net

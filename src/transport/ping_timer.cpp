#include "transport/ping_timer.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quelmar::net {

std::chrono::nanoseconds boot_time() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

PingSchedule::PingSchedule(Clock boot_clock) : clock_(std::move(boot_clock)), last_(clock_()) {}

void PingSchedule::pinged() {
    last_ = clock_();
}

PingSchedule::Duration PingSchedule::remaining(Duration interval, Duration heard) const {
    const Duration elapsed = clock_() - std::max(last_, heard);
    if (elapsed >= interval) return Duration::zero();
    return interval - elapsed;
}

namespace {

int make_timerfd(BootTimer::Clock clock) {
    int fd = clock == BootTimer::Clock::Boot
                 ? timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)
                 : -1;
    if (fd < 0) {
        // Only when the kernel lacks the clock (older than 3.15) or the descriptors ran out: the
        // monotonic clock still times the pings, just not across a suspend.
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }
    if (fd < 0) throw std::runtime_error(std::string("timerfd_create: ") + std::strerror(errno));
    return fd;
}

}  // namespace

BootTimer::BootTimer(const boost::asio::any_io_executor& ex, Clock clock)
    : fd_(ex, make_timerfd(clock)), shared_(std::make_shared<Shared>()) {
    shared_->fd = fd_.native_handle();
}

void BootTimer::disarm() {
    itimerspec off{};
    timerfd_settime(fd_.native_handle(), 0, &off, nullptr);
    consume();
    cancel();
}

BootTimer::~BootTimer() {
    // A wait whose readiness is already on its way completes aborted, without the descriptor.
    shared_->fd = -1;
    ++shared_->cancels;
}

void BootTimer::expires_after(std::chrono::nanoseconds d) {
    // A zero value would disarm the timer instead of expiring it at once.
    if (d <= std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds(1);
    itimerspec when{};
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>((d - seconds).count());
    // Relative arming: the expiry is boot time now plus `d`.
    timerfd_settime(fd_.native_handle(), 0, &when, nullptr);
}

std::uint64_t BootTimer::consume() {
    return read_expirations(fd_.native_handle());
}

std::uint64_t BootTimer::read_expirations(int fd) {
    std::uint64_t expirations = 0;
    // EAGAIN when the timer has not expired since it was armed or last read: nothing to consume.
    if (::read(fd, &expirations, sizeof expirations) != sizeof expirations) return 0;
    return expirations;
}

}  // namespace quelmar::net

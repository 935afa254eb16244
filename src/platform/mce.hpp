// Keeps the phone awake while a push is being delivered.
//
// A suspended phone is woken by the network packet that carries a push, and may suspend again
// before the app was started and called. From the push's arrival until the app took it (or the
// delivery's time bound passed) the daemon holds a CPU keep-alive from MCE, the device's mode
// control service on the system bus, renewing it within MCE's period while deliveries last and
// releasing it after the last one. Where no MCE answers (a PC), nothing of this happens.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"

namespace quelmar::mce {

inline constexpr const char* SERVICE = "com.nokia.mce";
inline constexpr const char* PATH = "/com/nokia/mce/request";
inline constexpr const char* INTERFACE = "com.nokia.mce.request";
// Our keep-alive session's id with MCE.
inline constexpr const char* SESSION = "quelmard";

using Clock = std::chrono::steady_clock;

// The longest a single delivery holds the keep-alive: starting the app and calling it take at
// most 8 s each; a delivery the daemon never hears the end of (the app refused it) is let go then.
inline constexpr Clock::duration DELIVERY_BOUND = std::chrono::seconds(30);
// MCE's own period until it told us its own.
inline constexpr Clock::duration DEFAULT_PERIOD = std::chrono::seconds(60);

// What the deliveries ask of MCE.
enum class Action { None, Start, Renew, Stop };

// The decision, with the clock injected: counts the deliveries in progress, each with its bound.
class KeepAlive {
  public:
    explicit KeepAlive(Clock::duration bound = DELIVERY_BOUND) : bound_(bound) {}

    // MCE's renewal period; renewals go out at half of it.
    void set_period(Clock::duration period);
    // A push arrived.
    Action started(Clock::time_point now);
    // A push was delivered (the oldest one in progress counts as done).
    Action ended(Clock::time_point now);
    // Time passed: deliveries beyond their bound end, a renewal may be due.
    Action tick(Clock::time_point now);
    // When `tick` has something to do; nothing while no keep-alive is held, so an idle daemon
    // keeps no timer.
    [[nodiscard]] std::optional<Clock::time_point> next_tick() const;

    [[nodiscard]] bool held() const { return held_; }
    [[nodiscard]] std::size_t in_progress() const { return deadlines_.size(); }

  private:
    Action release_if_idle();

    Clock::duration bound_;
    Clock::duration period_ = DEFAULT_PERIOD;
    std::deque<Clock::time_point> deadlines_;  // one per delivery in progress, oldest first
    bool held_ = false;
    Clock::time_point renew_at_{};
};

// What the rest of the daemon tells the keep-alive task.
enum class Delivery { Started, Ended };

// The task: drives a KeepAlive from `deliveries` and carries its actions to MCE on the system bus.
// When the system bus or MCE does not answer, it logs at debug and from then on only drains the
// channel. Returns when every sender is gone.
boost::asio::awaitable<void> run(runtime::Receiver<Delivery> deliveries);

}  // namespace quelmar::mce

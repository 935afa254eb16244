// Keeps the phone awake while a push is being delivered.
//
// A suspended phone is woken by the network packet that carries a push, and may suspend again
// before the app was started and called. From a push's arrival until its own delivery ended
// (taken or not), or its time bound passed, the daemon holds a CPU keep-alive from MCE, the
// device's mode control service on the system bus, renewing it within MCE's period while deliveries
// last and releasing it after the last one. Where no MCE answers (a PC), nothing of this happens.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
// most 8 s each; a delivery the daemon never hears the end of (it waits in the engine behind its
// app's earlier calls, or its report was never sent) is let go then.
inline constexpr Clock::duration DELIVERY_BOUND = std::chrono::seconds(30);
// MCE's own period until it told us its own.
inline constexpr Clock::duration DEFAULT_PERIOD = std::chrono::seconds(60);

// What the deliveries ask of MCE.
enum class Action { None, Start, Renew, Stop };

// How many pushes in delivery are followed at most; beyond, the one whose bound ends first makes
// room (the keep-alive is held anyway while the others last).
inline constexpr std::size_t FOLLOW_LIMIT = 256;

// The key a push in delivery is followed by: its channel and its id.
std::string key_of(const std::string& channel_id, const std::string& version);

// The decision, with the clock injected: the pushes in delivery, each by its key, each held from
// its arrival until its own report (taken or not) or its bound, whichever comes first. A report
// for a push that is not in delivery (late, or of a push whose bound passed) ends nothing else.
class KeepAlive {
  public:
    explicit KeepAlive(Clock::duration bound = DELIVERY_BOUND,
                       std::size_t follow_limit = FOLLOW_LIMIT)
        : bound_(bound), follow_limit_(std::max<std::size_t>(follow_limit, 1)) {}

    // MCE's renewal period; renewals go out at half of it.
    void set_period(Clock::duration period);
    // A push arrived; one that arrives again while in delivery has its bound start anew.
    void started(const std::string& key, Clock::time_point now);
    // The delivery of this push ended.
    void ended(const std::string& key);
    // What MCE is to be asked now: deliveries beyond their bound end; Start when a push is in
    // delivery and no keep-alive is held, Stop when none is and one is held, Renew when due.
    Action act(Clock::time_point now);
    // When `act` has something to do without a start or an end; nothing while no keep-alive is
    // held, so an idle daemon keeps no timer.
    [[nodiscard]] std::optional<Clock::time_point> next_tick() const;

    // No MCE: nothing is followed from now on.
    void disable();

    [[nodiscard]] bool held() const { return held_; }
    [[nodiscard]] std::size_t in_progress() const { return deadlines_.size(); }

  private:
    Clock::duration bound_;
    std::size_t follow_limit_;
    Clock::duration period_ = DEFAULT_PERIOD;
    std::map<std::string, Clock::time_point> deadlines_;  // push -> end of its bound
    bool held_ = false;
    bool disabled_ = false;
    Clock::time_point renew_at_{};
};

// The keep-alive task's end of what the rest of the daemon tells it.
struct Followed {
    std::shared_ptr<KeepAlive> keep_alive;
    runtime::Receiver<std::monostate> wakes;
};

// What the rest of the daemon tells the keep-alive task: which pushes are in delivery. On the one
// thread the daemon runs, each change takes effect in the task's KeepAlive at once and never
// waits; the task is only woken to act on it, and one pending wake-up is enough, so no start or
// end is ever lost to a full channel. The task ends once every handle is gone.
class Deliveries {
  public:
    // A push arrived (the transport-event forwarder).
    void started(const std::string& channel_id, const std::string& version);
    // A push's delivery ended, taken or not (the forwarder of the connector's reports).
    void ended(const std::string& channel_id, const std::string& version);

  private:
    friend std::pair<Deliveries, Followed> follow();
    Deliveries(std::shared_ptr<KeepAlive> k, runtime::Sender<std::monostate> w)
        : keep_alive_(std::move(k)), wake_(std::move(w)) {}
    std::shared_ptr<KeepAlive> keep_alive_;
    runtime::Sender<std::monostate> wake_;
};

std::pair<Deliveries, Followed> follow();

// The task: carries the KeepAlive's actions to MCE on the system bus. When the system bus or MCE
// does not answer, it logs at debug and stops following deliveries. Returns when every handle is
// gone.
boost::asio::awaitable<void> run(Followed followed);

}  // namespace quelmar::mce

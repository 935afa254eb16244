/*
 * Holds MCE's CPU keep-alive while push deliveries are under way. `follow` makes one `KeepAlive`
 * shared by `Deliveries`, which the delivering code calls, and by `Followed`, which `run`
 * consumes. Each start or end of a delivery updates the deadlines by key and nudges `run` through
 * a one-slot channel. `run` asks MCE for its period once, then loops: `act` chooses a call (start,
 * renew, stop or none), and when there is none the loop sleeps until `next_tick` or a wake-up.
 * Without a bus or MCE, `disable` makes later starts do nothing.
 */
#include "platform/mce.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "bus/connection.hpp"
#include "bus/message.hpp"

namespace quelmar::mce {

namespace asio = boost::asio;

// The line break keeps pairs apart: ("a","bc") and ("ab","c") give different keys.
std::string key_of(const std::string& channel_id, const std::string& version) {
    // A channel id never holds a line break.
    return channel_id + "\n" + version;
}

void KeepAlive::set_period(Clock::duration period) {
    // A period of zero or less, as a bad MCE reply might give, keeps the current one.
    if (period > Clock::duration::zero()) period_ = period;
}

void KeepAlive::started(const std::string& key, Clock::time_point now) {
    if (disabled_) return;
    // A key that is already followed only has its deadline moved; a new key beyond the limit
    // evicts the earliest deadline.
    if (deadlines_.size() >= follow_limit_ && deadlines_.count(key) == 0) {
        // The one whose bound ends first makes room.
        auto first = std::min_element(deadlines_.begin(), deadlines_.end(),
                                      [](auto& a, auto& b) { return a.second < b.second; });
        deadlines_.erase(first);
    }
    deadlines_[key] = now + bound_;
}

void KeepAlive::ended(const std::string& key) {
    deadlines_.erase(key);
}

Action KeepAlive::act(Clock::time_point now) {
    // Deadlines that have passed are dropped first, so a delivery never ended still releases the
    // hold once its bound is over.
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
        it = it->second <= now ? deadlines_.erase(it) : std::next(it);
    }
    if (!deadlines_.empty() && !held_) {
        held_ = true;
        // Renewing at half the period keeps the hold alive with margin: for a 60 s period the next
        // call comes after 30 s.
        renew_at_ = now + period_ / 2;
        return Action::Start;
    }
    if (deadlines_.empty() && held_) {
        held_ = false;
        return Action::Stop;
    }
    if (held_ && renew_at_ <= now) {
        renew_at_ = now + period_ / 2;
        return Action::Renew;
    }
    return Action::None;
}

// None while nothing is held, so `run` then waits only for a wake-up. Otherwise it is the earliest
// renewal or deadline, so an expired delivery triggers the stop on time.
std::optional<Clock::time_point> KeepAlive::next_tick() const {
    if (!held_) return std::nullopt;
    Clock::time_point at = renew_at_;
    for (const auto& [key, deadline] : deadlines_) at = std::min(at, deadline);
    return at;
}

void KeepAlive::disable() {
    disabled_ = true;
    deadlines_.clear();
}

void Deliveries::started(const std::string& channel_id, const std::string& version) {
    keep_alive_->started(key_of(channel_id, version), Clock::now());
    (void)wake_.try_send(std::monostate{});  // one pending wake-up is enough
}

void Deliveries::ended(const std::string& channel_id, const std::string& version) {
    keep_alive_->ended(key_of(channel_id, version));
    (void)wake_.try_send(std::monostate{});
}

std::pair<Deliveries, Followed> follow() {
    auto keep_alive = std::make_shared<KeepAlive>();
    auto [wake_tx, wake_rx] = runtime::channel<std::monostate>(1);
    return {Deliveries(keep_alive, std::move(wake_tx)), Followed{keep_alive, std::move(wake_rx)}};
}

namespace {

auto logger() {
    return log::logger(log::CORE);
}

// One call to MCE; the error when it fails.
asio::awaitable<Result<bus::Message>> ask(const bus::Connection& system_bus, const char* member) {
    auto call = system_bus.new_method_call(SERVICE, PATH, INTERFACE, member);
    if (!call) co_return std::move(call).error();
    if (auto s = call->append(std::string(SESSION)); !s) co_return std::move(s).error();
    co_return co_await system_bus.call(std::move(*call), bus::DEFAULT_CALL_TIMEOUT);
}

// A renewal repeats the start call. None gives null, which `run` takes as the sign to wait.
const char* member_of(Action a) {
    switch (a) {
        case Action::Start:
        case Action::Renew:
            return "req_cpu_keepalive_start";
        case Action::Stop:
            return "req_cpu_keepalive_stop";
        case Action::None:
            break;
    }
    return nullptr;
}

// Whether a wake-up (or the end of the channel) or the tick came first.
struct Woken {
    // `wake` is set only when the receive succeeded; an empty inner value marks the end of the
    // channel.
    std::optional<std::optional<std::monostate>> wake;
    bool tick = false;
};

asio::awaitable<Woken> next(runtime::Receiver<std::monostate>& wakes, asio::steady_timer& timer) {
    auto ex = co_await asio::this_coro::executor;
    // wait_for_one cancels the other operation, whose error code then keeps its field unset.
    auto result = co_await asio::experimental::make_parallel_group(
                      wakes.async_receive(ex, asio::deferred), timer.async_wait(asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& [order, wake_ec, wake, timer_ec] = result;
    (void)order;
    Woken woken;
    if (!wake_ec) woken.wake = std::move(wake);
    woken.tick = !timer_ec;
    co_return woken;
}

}  // namespace

asio::awaitable<void> run(Followed followed) {
    auto ex = co_await asio::this_coro::executor;
    KeepAlive& keep_alive = *followed.keep_alive;
    // MCE is asked for its period once, up front, so that the first push costs only the start.
    auto system_bus = bus::Connection::open_system(ex);
    if (!system_bus) {
        logger()->debug("no CPU keep-alive: {}", system_bus.error().to_string());
        keep_alive.disable();
        co_return;
    }
    auto period = co_await ask(*system_bus, "req_cpu_keepalive_period");
    if (!period) {
        logger()->debug("no CPU keep-alive from MCE: {}", period.error().to_string());
        keep_alive.disable();
        co_return;
    }
    // An unreadable period keeps the default.
    if (auto seconds = period->read<std::int32_t>()) {
        keep_alive.set_period(std::chrono::seconds(*seconds));
    }

    asio::steady_timer timer(ex);
    for (;;) {
        // What changed while MCE was being asked is acted on before the next wait.
        Action action = keep_alive.act(Clock::now());
        if (const char* member = member_of(action)) {
            auto reply = co_await ask(*system_bus, member);
            if (!reply) logger()->debug("{} failed: {}", member, reply.error().to_string());
            // After each call the loop acts again before waiting, so a change that came in
            // meanwhile (a stop right after a start) is not delayed. A failed call is only logged;
            // the held state has already moved.
            continue;
        }
        auto at = keep_alive.next_tick();
        timer.expires_at(at ? *at : Clock::time_point::max());
        Woken woken = co_await next(followed.wakes, timer);
        if (woken.wake && !*woken.wake) {
            // Every handle is gone: the daemon stops; let go of the phone.
            if (keep_alive.held()) {
                // (A named result: GCC 10 warns about a discarded co_await.)
                auto stopped = co_await ask(*system_bus, "req_cpu_keepalive_stop");
                (void)stopped;
            }
            co_return;
        }
    }
}

}  // namespace quelmar::mce

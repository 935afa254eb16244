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

void KeepAlive::set_period(Clock::duration period) {
    if (period > Clock::duration::zero()) period_ = period;
}

Action KeepAlive::started(Clock::time_point now) {
    deadlines_.push_back(now + bound_);
    if (held_) return Action::None;
    held_ = true;
    renew_at_ = now + period_ / 2;
    return Action::Start;
}

Action KeepAlive::ended(Clock::time_point now) {
    if (!deadlines_.empty()) deadlines_.pop_front();
    (void)now;
    return release_if_idle();
}

Action KeepAlive::tick(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.front() <= now) deadlines_.pop_front();
    if (Action a = release_if_idle(); a != Action::None) return a;
    if (held_ && renew_at_ <= now) {
        renew_at_ = now + period_ / 2;
        return Action::Renew;
    }
    return Action::None;
}

std::optional<Clock::time_point> KeepAlive::next_tick() const {
    if (!held_) return std::nullopt;
    if (deadlines_.empty()) return renew_at_;
    return std::min(renew_at_, deadlines_.front());
}

Action KeepAlive::release_if_idle() {
    if (!held_ || !deadlines_.empty()) return Action::None;
    held_ = false;
    return Action::Stop;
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

// Whether a delivery event (or the end of the channel) or the tick came first.
struct Woken {
    std::optional<std::optional<Delivery>> delivery;
    bool tick = false;
};

asio::awaitable<Woken> next(runtime::Receiver<Delivery>& deliveries, asio::steady_timer& timer) {
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::experimental::make_parallel_group(
                      deliveries.async_receive(ex, asio::deferred), timer.async_wait(asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& [order, delivery_ec, delivery, timer_ec] = result;
    (void)order;
    Woken woken;
    if (!delivery_ec) woken.delivery = std::move(delivery);
    woken.tick = !timer_ec;
    co_return woken;
}

// Drains the channel without doing anything: no MCE here.
asio::awaitable<void> drain(runtime::Receiver<Delivery>& deliveries) {
    // (Not `while (co_await ...) {}`: GCC 12 miscompiles a co_await as the whole loop condition
    // of an empty loop.)
    for (;;) {
        std::optional<Delivery> delivery = co_await deliveries.receive();
        if (!delivery) co_return;
    }
}

}  // namespace

asio::awaitable<void> run(runtime::Receiver<Delivery> deliveries) {
    auto ex = co_await asio::this_coro::executor;
    // MCE is asked for its period once, up front, so that the first push costs only the start.
    auto system_bus = bus::Connection::open_system(ex);
    if (!system_bus) {
        logger()->debug("no CPU keep-alive: {}", system_bus.error().to_string());
        co_await drain(deliveries);
        co_return;
    }
    KeepAlive keep_alive;
    auto period = co_await ask(*system_bus, "req_cpu_keepalive_period");
    if (!period) {
        logger()->debug("no CPU keep-alive from MCE: {}", period.error().to_string());
        co_await drain(deliveries);
        co_return;
    }
    if (auto seconds = period->read<std::int32_t>()) {
        keep_alive.set_period(std::chrono::seconds(*seconds));
    }

    asio::steady_timer timer(ex);
    for (;;) {
        auto at = keep_alive.next_tick();
        timer.expires_at(at ? *at : Clock::time_point::max());
        Woken woken = co_await next(deliveries, timer);
        Action action = Action::None;
        if (woken.delivery) {
            if (!*woken.delivery) {
                // Every sender is gone: the daemon stops; let go of the phone.
                if (keep_alive.held()) {
                    // (A named result: GCC 10 warns about a discarded co_await.)
                    auto stopped = co_await ask(*system_bus, "req_cpu_keepalive_stop");
                    (void)stopped;
                }
                co_return;
            }
            action = **woken.delivery == Delivery::Started ? keep_alive.started(Clock::now())
                                                           : keep_alive.ended(Clock::now());
        } else if (woken.tick) {
            action = keep_alive.tick(Clock::now());
        }
        // (A tick that came with a delivery event comes round again at once.)
        if (const char* member = member_of(action)) {
            auto reply = co_await ask(*system_bus, member);
            if (!reply) logger()->debug("{} failed: {}", member, reply.error().to_string());
        }
    }
}

}  // namespace quelmar::mce

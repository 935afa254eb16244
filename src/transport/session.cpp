/*
 * Maps the ways a socket's reading can end to session ends, keeps a session's keep-alive state
 * where the callbacks handed to sockets can reach it, and waits on commands, the socket and a
 * timer together. The State sits behind a shared_ptr, and each policy() captures only a weak_ptr,
 * so a socket that outlives its SessionKeepAlive learns and reports nothing. An outcome that
 * changes the learner sets a flag and calls the wake hook; take_change turns that flag into one
 * KeepAlive event and clears it.
 */
#include "transport/session.hpp"

#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "quelmar/overloaded.hpp"

namespace quelmar::net {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Every failure built here is marked retryable; end_event passes that flag on as the Disconnected
// event's retry.
session_end::Failed failed(std::string message) {
    return session_end::Failed{std::move(message), true};
}

}  // namespace

SessionEnd socket_error_end(const ReadEnd& end, std::string_view target) {
    return std::visit(Overloaded{
                          [](const read_end::Closed&) -> SessionEnd {
                              return failed("connection closed by server");
                          },
                          [target](const read_end::Eof&) -> SessionEnd {
                              // Only this case logs; its end has no message, and end_event turns
                              // it into a Disconnected with an empty reason.
                              log::logger(target)->debug(
                                  "push connection ended with unexpected EOF");
                              return session_end::Eof{};
                          },
                          [](const read_end::Error& e) -> SessionEnd {
                              return failed("socket error: " + e.message);
                          },
                          [](const read_end::GaveUp& g) -> SessionEnd {
                              return failed(g.message);
                          },
                      },
                      end);
}

SessionKeepAlive::SessionKeepAlive(std::optional<KeepAliveSeed> seed, const Timeouts& timeouts,
                                   std::function<std::int64_t()> wall_clock,
                                   std::string_view target)
    : state_(std::make_shared<State>()), answer_limit_(timeouts.pong), target_(target) {
    state_->fixed = timeouts.ping;
    // A zero or negative scale would break the division in policy(), so it falls back to 1.0.
    state_->scale = timeouts.keepalive_scale > 0 ? timeouts.keepalive_scale : 1.0;
    // A learner exists only with a seed; without one the interval is the fixed period, and
    // outcomes only record deaths.
    if (seed) state_->learner.emplace(seed->limit, std::move(wall_clock));
    state_->seed = std::move(seed);
}

KeepAlive SessionKeepAlive::policy() {
    KeepAlive policy;
    policy.answer_limit = answer_limit_;
    std::weak_ptr<State> weak = state_;
    policy.interval = [weak]() -> std::chrono::nanoseconds {
        auto state = weak.lock();
        // Once the session's state is gone, the socket pings at most hourly.
        if (!state) return std::chrono::hours(1);
        if (!state->learner) return state->fixed;
        const std::chrono::duration<double> network = state->learner->interval();
        // The learned interval is in network time and is divided by scale: 240 s learned at scale
        // 60 gives a 4 s ping interval.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(network / state->scale);
    };
    policy.outcome = [weak](bool answered, std::chrono::nanoseconds idle) {
        auto state = weak.lock();
        if (!state) return;
        // Deaths are recorded even without a learner, so died() also works with a fixed period.
        if (!answered) state->died = true;
        if (!state->learner) return;
        // Idle time is multiplied back into network time: 4 s idle at scale 60 counts as 240 s for
        // the learner.
        const auto network = std::chrono::duration_cast<KeepAliveLearner::Duration>(
            std::chrono::duration<double>(idle) * state->scale);
        const bool changed =
            answered ? state->learner->answered(network) : state->learner->died(network);
        if (!changed) return;
        state->changed = true;
        // wake is empty after on_change({}), so it is checked before the call.
        if (state->wake) state->wake();
    };
    return policy;
}

std::optional<TransportEvent> SessionKeepAlive::take_change() {
    // The seed is required because the event names its network; the flag is cleared only when an
    // event is actually returned.
    if (!state_->changed || !state_->learner || !state_->seed) return std::nullopt;
    state_->changed = false;
    const auto& learner = *state_->learner;
    log::logger(target_)->info(
        "keep-alive on {}: pinging after {}s of silence ({})", state_->seed->network,
        std::chrono::duration_cast<std::chrono::seconds>(learner.interval()).count(),
        learner.settled() ? "settled" : "learning");
    return event::KeepAlive{state_->seed->network, learner.limit()};
}

awaitable<Woken> wait_any(runtime::Receiver<TransportCommand>& commands, WebSocket& socket,
                          asio::steady_timer& timer) {
    auto ex = co_await asio::this_coro::executor;
    // The losers are cancelled; a receive cancelled after its value was handed over still
    // reports the value (and a cancelled receive consumes nothing), so every result is looked at.
    auto result =
        co_await asio::experimental::make_parallel_group(
            commands.async_receive(ex, asio::deferred),
            socket.incoming().async_receive(ex, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order goes unused, because every result is inspected whichever operation finished first.
    auto& [order, command_ec, command, incoming_ec, incoming, timer_ec] = result;
    (void)order;
    // One generator, seeded once, serves all calls; the coin keeps either source from always being
    // served first when both are ready.
    static std::minstd_rand coin(std::random_device{}());
    Woken woken;
    if (!command_ec) woken.command = std::move(command);
    if (!incoming_ec) {
        // The reader always delivers how reading ended before it stops.
        woken.incoming =
            incoming ? std::move(*incoming) : Incoming{read_end::Error{"reader stopped"}};
    }
    // The timer counts only when its wait was not cancelled, that is, when it really expired.
    woken.timer = !timer_ec;
    woken.command_first = (coin() & 1U) != 0;
    co_return woken;
}

}  // namespace quelmar::net

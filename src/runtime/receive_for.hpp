// Waiting for a one-shot reply with a time limit, as the D-Bus front ends do for every request
// they hand to the engine.
#pragma once

#include <chrono>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/oneshot.hpp"

namespace quelmar::runtime {

struct TimedOut {};

// The answer, the sender dropped without answering, or the time limit passed first.
template <class T>
using ReplyOutcome = std::variant<T, Dropped, TimedOut>;

// Waits at most `limit` for the answer. An answer that is already there when the limit passes is
// still returned. Cancelling the awaiting coroutine throws operation_aborted, as any wait does;
// the answer (if one comes later) stays in `rx`.
template <class T>
boost::asio::awaitable<ReplyOutcome<T>> receive_for(ReplyReceiver<T>& rx,
                                                    std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    auto now = rx.try_take();
    if (now.index() == 1)
        co_return ReplyOutcome<T>(std::in_place_index<0>, std::move(std::get<1>(now)));
    if (now.index() == 2) co_return Dropped{};

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, receive_ec, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(rx.async_receive(ex, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (!receive_ec) {
        if (value) co_return ReplyOutcome<T>(std::in_place_index<0>, std::move(*value));
        co_return Dropped{};
    }
    if (timer_ec) throw boost::system::system_error(receive_ec);  // we were cancelled ourselves
    auto late = rx.try_take();
    if (late.index() == 1) {
        co_return ReplyOutcome<T>(std::in_place_index<0>, std::move(std::get<1>(late)));
    }
    co_return TimedOut{};
}

}  // namespace quelmar::runtime

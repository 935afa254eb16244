// Bounded waits for the D-Bus front ends: handing a request to the engine and waiting for its
// one-shot reply, each within a time limit, so that a caller is answered in time even while the
// engine is busy.
#pragma once

#include <algorithm>
#include <chrono>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/channel.hpp"
#include "runtime/deadline.hpp"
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
        release_deadline(timer);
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

enum class SendOutcome { Sent, Closed, TimedOut };

// Sends, waiting at most `limit` for room: Sent, Closed (the receiver is gone; the value is
// discarded) or TimedOut (nothing was enqueued). Cancelling the awaiting coroutine throws
// operation_aborted.
template <class M>
boost::asio::awaitable<SendOutcome> send_for(Sender<M>& tx, M value,
                                             std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    switch (tx.try_send(std::move(value))) {
        case TrySend::Sent:
            co_return SendOutcome::Sent;
        case TrySend::Closed:
            co_return SendOutcome::Closed;
        case TrySend::Full:
            break;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, send_ec, sent, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            tx.async_send(ex, std::move(value), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (!send_ec) {
        release_deadline(timer);
        co_return sent ? SendOutcome::Sent : SendOutcome::Closed;
    }
    if (timer_ec) throw boost::system::system_error(send_ec);  // we were cancelled ourselves
    co_return SendOutcome::TimedOut;
}

// Sends `request` (which carries the sending half of `rx`) and waits for the answer, both within
// `limit` altogether. A receiver that is gone counts as Dropped: the request, and with it the
// reply's sending half, is discarded.
template <class T, class M>
boost::asio::awaitable<ReplyOutcome<T>> ask_for(Sender<M>& tx, M request, ReplyReceiver<T>& rx,
                                                std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    switch (co_await send_for(tx, std::move(request), limit)) {
        case SendOutcome::Sent:
            break;
        case SendOutcome::Closed:
            co_return Dropped{};
        case SendOutcome::TimedOut:
            co_return TimedOut{};
    }
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    co_return co_await receive_for(rx, left);
}

}  // namespace quelmar::runtime

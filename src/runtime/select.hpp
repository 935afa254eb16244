// Waiting on one to three channels and an optional deadline at once, for the tasks' main loops.
//
//   auto r = co_await runtime::select(input_rx, deadline);              // Selected<Input>
//   auto r = co_await runtime::select(commands_rx, frames_rx, ping_at);  // Selected<Cmd, Frame>
//   if (auto* c = std::get_if<runtime::First<Cmd>>(&r)) { ... c->value ... }   // nullopt: closed
//   else if (auto* f = std::get_if<runtime::Second<Frame>>(&r)) { ... }
//   else { /* runtime::Timeout: the deadline passed */ }
//
// Exactly one branch wins. Nothing is taken from a channel that did not win: select waits on the
// channels' own queues and takes a value only from the winner, so a value that arrives at the
// same moment as another branch's value or the deadline stays in its channel for the next call.
//
// Fairness: when several branches are ready at once (values waiting in both channels, or a value
// and a deadline already passed), the winner is drawn at random among them, so a busy channel
// cannot starve the other one or the deadline.
//
// A channel that is closed (every sender gone, everything delivered) is always ready and wins
// with an empty value; a loop stops selecting on it by assigning it an empty Receiver. A
// Receiver without a channel (default-constructed) never wins, which lets a loop keep a branch
// disabled, e.g. the frames of a session that is not open. No deadline means no time limit.
//
// Cancelling the awaiting coroutine throws operation_aborted; nothing is consumed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/deadline.hpp"
#include "runtime/pending.hpp"

namespace quelmar::runtime {

// Branch I won with the value it received (nothing: that channel is closed).
template <std::size_t I, class T>
struct From {
    std::optional<T> value;
};
template <class T>
using First = From<0, T>;
template <class T>
using Second = From<1, T>;
template <class T>
using Third = From<2, T>;
// The deadline won.
struct Timeout {};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

namespace detail {

template <class Seq, class... Ts>
struct SelectedOf;
template <std::size_t... I, class... Ts>
struct SelectedOf<std::index_sequence<I...>, Ts...> {
    using type = std::variant<From<I, Ts>..., Timeout>;
};

}  // namespace detail

// What select returns for channels of Ts...
template <class... Ts>
using Selected = typename detail::SelectedOf<std::index_sequence_for<Ts...>, Ts...>::type;

namespace detail {

template <class... Ts>
using StatesOf = std::tuple<std::shared_ptr<ChannelState<Ts>>...>;

// Takes the winner among the branches ready now, drawn at random; nothing when none is ready.
template <class... Ts, std::size_t... I>
std::optional<Selected<Ts...>> select_ready(StatesOf<Ts...>& states, const Deadline& deadline,
                                            std::index_sequence<I...>) {
    constexpr std::size_t timeout = sizeof...(Ts);
    std::array<std::size_t, sizeof...(Ts) + 1> ready{};
    std::size_t n = 0;
    ((std::get<I>(states) && std::get<I>(states)->ready() ? void(ready[n++] = I) : void()), ...);
    if (deadline && *deadline <= std::chrono::steady_clock::now()) ready[n++] = timeout;
    if (n == 0) return std::nullopt;
    const std::size_t winner = n == 1 ? ready[0] : ready[pick(n)];
    std::optional<Selected<Ts...>> out;
    if (winner == timeout) {
        out.emplace(std::in_place_index<timeout>);
    } else {
        ((winner == I
              ? void(out.emplace(std::in_place_index<I>, From<I, Ts>{std::get<I>(states)->take()}))
              : void()),
         ...);
    }
    return out;
}

// One branch of a parked select: a receive waiter on channel I that reports to its select.
template <class Owner, std::size_t I, class T>
class SelectBranch final : public RecvWaiter<T> {
  public:
    explicit SelectBranch(Owner* owner) : owner_(owner) {}
    void complete(error_code ec, std::optional<T> value) override {
        owner_->template won<I>(ec, std::move(value));
    }

  private:
    Owner* owner_;
};

template <class Handler, class Executor, class Seq, class... Ts>
class SelectOp;

// A parked select: a waiter on each channel and a timer for the deadline. The first to fire wins
// and detaches the others before anything else can run, so the losers consume nothing.
template <class Handler, class Executor, std::size_t... I, class... Ts>
class SelectOp<Handler, Executor, std::index_sequence<I...>, Ts...> final : public PendingOp {
  public:
    using Result = Selected<Ts...>;

    SelectOp(StatesOf<Ts...> states, Handler handler, Executor ex)
        : states_(std::move(states)),
          branches_(SelectBranch<SelectOp, I, Ts>(this)...),
          handler_(std::move(handler)),
          ex_(std::move(ex)) {}

    static void start(StatesOf<Ts...> states, const Deadline& deadline, Handler handler,
                      Executor ex) {
        auto op = std::make_shared<SelectOp>(std::move(states), std::move(handler), std::move(ex));
        if (!op->park(context_of(op->ex_))) return;  // context gone: the handler is dropped
        op->self_ = op;
        ((std::get<I>(op->states_)
              ? std::get<I>(op->states_)->add_receiver(&std::get<I>(op->branches_))
              : void()),
         ...);
        if (deadline) {
            op->timer_.emplace(op->ex_, *deadline);
            op->timer_->async_wait([op](error_code ec) {
                if (!ec) op->timed_out();
            });
        }
        auto slot = asio::get_associated_cancellation_slot(*op->handler_);
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{op});
    }

    // Channel J gave a value (or its end); it has already unlinked that branch.
    template <std::size_t J>
    void won(error_code ec, std::optional<std::tuple_element_t<J, std::tuple<Ts...>>> value) {
        detach();
        finish(ec, Result(std::in_place_index<J>,
                          From<J, std::tuple_element_t<J, std::tuple<Ts...>>>{std::move(value)}));
    }

    void abandon() noexcept override {
        unlink_branches();
        unpark();
        [[maybe_unused]] auto keep = std::move(self_);
        [[maybe_unused]] auto handler = std::move(handler_);
    }

  private:
    struct Canceller {
        std::weak_ptr<SelectOp> op;
        void operator()(asio::cancellation_type_t) const {
            auto self = op.lock();
            if (!self || !self->self_) return;  // already completed
            self->detach();
            self->finish(asio::error::operation_aborted, Result{});
        }
    };

    void timed_out() {
        if (!self_) return;  // a channel won first
        unlink_branches();
        finish({}, Result(std::in_place_index<sizeof...(Ts)>));
    }

    void unlink_branches() {
        ((std::get<I>(states_) ? std::get<I>(states_)->remove_receiver(&std::get<I>(branches_))
                               : void()),
         ...);
    }

    void detach() {
        unlink_branches();
        if (timer_) {
            timer_->cancel();
            release_deadline(*timer_);
        }
    }

    void finish(error_code ec, Result result) {
        unpark();
        [[maybe_unused]] auto keep = std::move(self_);
        post_completion(ex_, std::move(*handler_), ec, std::move(result));
        handler_.reset();
    }

    StatesOf<Ts...> states_;
    std::tuple<SelectBranch<SelectOp, I, Ts>...> branches_;
    std::optional<asio::steady_timer> timer_;
    std::optional<Handler> handler_;
    Executor ex_;
    std::shared_ptr<SelectOp> self_;  // set while parked
};

template <class... Ts, class Executor, class Token>
auto async_select(StatesOf<Ts...> states, const Deadline& deadline, const Executor& ex,
                  Token&& token) {
    return asio::async_initiate<Token, void(error_code, Selected<Ts...>)>(
        [](auto handler, StatesOf<Ts...> st, const Deadline& dl, const Executor& fallback) {
            auto cex = completion_executor(handler, fallback);
            if (auto now = select_ready<Ts...>(st, dl, std::index_sequence_for<Ts...>{})) {
                post_completion(cex, std::move(handler), error_code{}, std::move(*now));
                return;
            }
            using Op =
                SelectOp<decltype(handler), decltype(cex), std::index_sequence_for<Ts...>, Ts...>;
            Op::start(std::move(st), dl, std::move(handler), std::move(cex));
        },
        token, std::move(states), deadline, ex);
}

template <class... Ts>
boost::asio::awaitable<Selected<Ts...>> select_on(StatesOf<Ts...> states, Deadline deadline) {
    if (auto now = select_ready<Ts...>(states, deadline, std::index_sequence_for<Ts...>{})) {
        co_return std::move(*now);
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await async_select<Ts...>(std::move(states), deadline, ex,
                                           boost::asio::use_awaitable);
}

}  // namespace detail

// The next value of `rx`, or Timeout once `deadline` has passed.
template <class A>
boost::asio::awaitable<Selected<A>> select(Receiver<A>& rx, Deadline deadline = std::nullopt) {
    return detail::select_on<A>(detail::StatesOf<A>(detail::ChannelAccess::state(rx)), deadline);
}

// The next value of `a` or of `b`, or Timeout once `deadline` has passed.
template <class A, class B>
boost::asio::awaitable<Selected<A, B>> select(Receiver<A>& a, Receiver<B>& b,
                                              Deadline deadline = std::nullopt) {
    return detail::select_on<A, B>(
        detail::StatesOf<A, B>(detail::ChannelAccess::state(a), detail::ChannelAccess::state(b)),
        deadline);
}

// The next value of `a`, `b` or `c`, or Timeout once `deadline` has passed.
template <class A, class B, class C>
boost::asio::awaitable<Selected<A, B, C>> select(Receiver<A>& a, Receiver<B>& b, Receiver<C>& c,
                                                 Deadline deadline = std::nullopt) {
    return detail::select_on<A, B, C>(
        detail::StatesOf<A, B, C>(detail::ChannelAccess::state(a), detail::ChannelAccess::state(b),
                                  detail::ChannelAccess::state(c)),
        deadline);
}

}  // namespace quelmar::runtime

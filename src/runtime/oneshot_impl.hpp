// The one-shot reply's shared state and member functions. Included by runtime/oneshot.hpp only.
#pragma once

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/pending.hpp"

namespace quelmar::runtime {

namespace detail {

template <class T>
struct OneshotState {
    std::optional<T> value;    // the answer, until taken
    bool sender_gone = false;  // answered or dropped: nothing more will come
    bool receiver_gone = false;
    std::vector<RecvWaiter<T>*> waiters;  // parked receives (normally at most one)

    [[nodiscard]] bool resolved() const { return value.has_value() || sender_gone; }

    void add_receiver(RecvWaiter<T>* w) { waiters.push_back(w); }
    void remove_receiver(RecvWaiter<T>* w) {
        waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
    }

    // The sender ends, with or without a value.
    void close(std::optional<T> answer) {
        sender_gone = true;
        if (receiver_gone) return;  // nobody to tell; the answer is dropped
        auto parked = std::move(waiters);
        waiters.clear();
        if (parked.empty()) {
            value = std::move(answer);
            return;
        }
        // The first waiter gets the answer; any further concurrent receive learns that nothing
        // more will come.
        parked.front()->complete({}, std::move(answer));
        for (std::size_t i = 1; i < parked.size(); ++i) parked[i]->complete({}, std::nullopt);
    }

    void drop_receiver() {
        receiver_gone = true;
        auto parked = std::move(waiters);
        waiters.clear();
        for (auto* w : parked) w->complete(asio::error::operation_aborted, std::nullopt);
        [[maybe_unused]] auto dropped =
            std::move(value);  // destroyed on return, after the state is consistent
        value.reset();
    }
};

}  // namespace detail

template <class T>
std::pair<Reply<T>, ReplyReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {Reply<T>(state), ReplyReceiver<T>(state)};
}

// ---- Reply -----------------------------------------------------------------------------------

template <class T>
Reply<T>& Reply<T>::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (auto old = std::exchange(state_, std::move(other.state_))) old->close(std::nullopt);
    }
    return *this;
}

template <class T>
Reply<T>::~Reply() {
    if (auto state = std::move(state_)) state->close(std::nullopt);
}

template <class T>
void Reply<T>::answer(T value) && {
    if (auto state = std::move(state_)) state->close(std::move(value));
}

template <class T>
bool Reply<T>::is_closed() const {
    return !state_ || state_->receiver_gone;
}

// ---- ReplyReceiver ---------------------------------------------------------------------------

template <class T>
ReplyReceiver<T>& ReplyReceiver<T>::operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
        if (auto old = std::exchange(state_, std::move(other.state_))) old->drop_receiver();
    }
    return *this;
}

template <class T>
ReplyReceiver<T>::~ReplyReceiver() {
    if (auto state = std::move(state_)) state->drop_receiver();
}

template <class T>
ReplyState<T> ReplyReceiver<T>::try_take() {
    if (!state_) return Dropped{};
    if (state_->value) {
        ReplyState<T> out{std::in_place_index<1>, std::move(*state_->value)};
        state_->value.reset();
        return out;
    }
    if (state_->sender_gone) return Dropped{};
    return Pending{};
}

namespace detail {

// Receives from a one-shot state; completes with void(error_code, std::optional<T>).
template <class T, class Executor, class Token>
auto async_oneshot_receive(std::shared_ptr<OneshotState<T>> state, const Executor& ex,
                           Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<OneshotState<T>> st, const Executor& fallback) {
            auto cex = completion_executor(handler, fallback);
            if (!st || st->resolved()) {
                std::optional<T> out;
                if (st && st->value) {
                    out = std::move(st->value);
                    st->value.reset();
                }
                post_completion(cex, std::move(handler), error_code{}, std::move(out));
                return;
            }
            using Op = RecvOp<OneshotState<T>, T, decltype(handler), decltype(cex)>;
            Op::start(std::move(st), std::move(handler), std::move(cex));
        },
        token, std::move(state), ex);
}

}  // namespace detail

template <class T>
template <class Executor, class Token>
auto ReplyReceiver<T>::async_receive(const Executor& ex, Token&& token) {
    return detail::async_oneshot_receive<T>(state_, ex, std::forward<Token>(token));
}

template <class T>
boost::asio::awaitable<std::optional<T>> ReplyReceiver<T>::receive() {
    // Work on a copy of the state, so that moving this receiver meanwhile is harmless.
    auto state = state_;
    if (!state) co_return std::nullopt;
    if (state->resolved()) {
        std::optional<T> out = std::move(state->value);
        state->value.reset();
        co_return out;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await detail::async_oneshot_receive<T>(std::move(state), ex,
                                                        boost::asio::use_awaitable);
}

}  // namespace quelmar::runtime

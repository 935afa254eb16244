// Bounded multi-producer, single-consumer channels between the daemon's tasks.
//
//   auto [tx, rx] = runtime::channel<Input>();        // capacity 64
//   co_await tx.send(v);       // waits while full; false once the receiver is gone
//   tx.try_send(v);            // TrySend::Sent, Full or Closed, never waits
//   co_await rx.receive();     // the next value; nothing once every sender is gone AND every
//                              // value sent before has been delivered
//
// Ours rather than Asio's experimental channel, whose 1.81 version refuses every try_send after a
// cancelled receive on a buffered channel, and whose close() discards the values still buffered.
//
// - Sender<T> is copyable: every copy shares the sending side, and the channel counts as closed
//   for the receiver only when the last copy is gone (and a send still waiting has completed).
// - Receiver<T> is move-only. Dropping it makes every waiting send complete with false, discards
//   the buffered values, and makes every later send or try_send report the channel closed.
// - Values are delivered in the order their sends were accepted; waiting sends are served first
//   come, first served.
// - A waiting receive or send supports per-operation cancellation (the handler's cancellation
//   slot, e.g. inside experimental::make_parallel_group): a cancelled receive has consumed
//   nothing, a cancelled send has enqueued nothing, and the channel carries on as before.
// - Completion handlers run through their associated executor, never inline from the other
//   side's call nor from the initiating call.
// - A default-constructed (or moved-from) handle has no channel: sends report it closed, a
//   receive reports the end of the stream, and select never picks it (runtime/select.hpp).
//
// Single-threaded by design (everything runs on one io_context); no locks.
//
// GCC 12 pitfall (affects every coroutine in the tree, not just channels): a braced aggregate
// temporary with a non-trivial destructor inside a co_await full-expression is destroyed twice,
// e.g. `co_await tx.send(Input{input::Delivered{id, v}})` or `co_await f(Agg{...})`, even when
// bound to a const reference. Build such a value in a named local first and move it in:
//   Input in{input::Delivered{id, v}};
//   co_await tx.send(std::move(in));
// (Non-aggregates such as std::string, and trivially destructible aggregates, are not affected.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/pending.hpp"

namespace quelmar::runtime {

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

// A new channel holding up to `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 64);

namespace detail {

// A send parked while the channel is full. The channel takes `value` out and unlinks the waiter
// before calling `complete`.
template <class T>
class SendWaiter {
  public:
    std::optional<T> value;
    // sent: the value was accepted (true) or the receiver is gone (false).
    virtual void complete(error_code ec, bool sent) = 0;

  protected:
    ~SendWaiter() = default;
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    // Invariants: a parked receive implies an empty buffer and no parked send; a parked send
    // implies a full buffer.
    std::size_t capacity;
    std::deque<T> buffer;
    std::size_t senders = 1;  // live Sender handles
    bool receiver_alive = true;
    std::deque<RecvWaiter<T>*> receivers;
    std::deque<SendWaiter<T>*> blocked;

    // Nothing more will ever come.
    [[nodiscard]] bool closed() const { return senders == 0 && buffer.empty() && blocked.empty(); }
    // A receive would complete at once (with a value, or with the end of the stream).
    [[nodiscard]] bool ready() const { return !buffer.empty() || closed(); }

    // Requires ready(): the next value, or nothing when closed.
    std::optional<T> take() {
        if (buffer.empty()) return std::nullopt;
        std::optional<T> out(std::move(buffer.front()));
        buffer.pop_front();
        if (!blocked.empty()) {
            SendWaiter<T>* w = blocked.front();
            blocked.pop_front();
            buffer.push_back(std::move(*w->value));
            w->value.reset();
            w->complete({}, true);
        }
        return out;
    }

    // Accepts the value without waiting, or leaves it untouched (Full, Closed).
    template <class U>
    TrySend offer(U&& value) {
        if (!receiver_alive) return TrySend::Closed;
        if (!receivers.empty()) {
            RecvWaiter<T>* w = receivers.front();
            receivers.pop_front();
            w->complete({}, std::optional<T>(std::forward<U>(value)));
            return TrySend::Sent;
        }
        if (buffer.size() < capacity) {
            buffer.push_back(std::forward<U>(value));
            return TrySend::Sent;
        }
        return TrySend::Full;
    }

    void add_receiver(RecvWaiter<T>* w) { receivers.push_back(w); }
    void remove_receiver(RecvWaiter<T>* w) {
        receivers.erase(std::remove(receivers.begin(), receivers.end(), w), receivers.end());
    }
    void add_blocked(SendWaiter<T>* w) { blocked.push_back(w); }
    void remove_blocked(SendWaiter<T>* w) {
        blocked.erase(std::remove(blocked.begin(), blocked.end(), w), blocked.end());
        if (closed()) wake_closed();
    }

    void sender_released() {
        if (--senders == 0 && closed()) wake_closed();
    }

    void receiver_released() {
        receiver_alive = false;
        // Detach everything first: destroying a value may release handles of this very channel.
        [[maybe_unused]] auto dropped = std::move(buffer);
        buffer.clear();
        auto parked_sends = std::move(blocked);
        blocked.clear();
        auto parked_receives = std::move(receivers);
        receivers.clear();
        for (auto* w : parked_sends) w->complete({}, false);
        for (auto* w : parked_receives) w->complete(asio::error::operation_aborted, std::nullopt);
    }

    void wake_closed() {
        auto parked = std::move(receivers);
        receivers.clear();
        for (auto* w : parked) w->complete({}, std::nullopt);
    }
};

// A waiting send: a handler with signature void(error_code, bool).
template <class T, class Handler, class Executor>
class SendOp final : public SendWaiter<T>, public PendingOp {
  public:
    SendOp(std::shared_ptr<ChannelState<T>> state, T value, Handler handler, Executor ex)
        : state_(std::move(state)), handler_(std::move(handler)), ex_(std::move(ex)) {
        this->value.emplace(std::move(value));
    }

    static void start(std::shared_ptr<ChannelState<T>> state, T value, Handler handler,
                      Executor ex) {
        auto op = std::make_shared<SendOp>(std::move(state), std::move(value), std::move(handler),
                                           std::move(ex));
        if (!op->park(context_of(op->ex_))) return;  // context gone: the handler is dropped
        op->self_ = op;
        op->state_->add_blocked(op.get());
        auto slot = asio::get_associated_cancellation_slot(*op->handler_);
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{op});
    }

    void complete(error_code ec, bool sent) override { finish(ec, sent); }

    void abandon() noexcept override {
        state_->remove_blocked(this);
        unpark();
        [[maybe_unused]] auto keep = std::move(self_);
        [[maybe_unused]] auto handler = std::move(handler_);
    }

  private:
    struct Canceller {
        std::weak_ptr<SendOp> op;
        void operator()(asio::cancellation_type_t) const {
            auto self = op.lock();
            if (!self || !self->self_) return;  // already completed
            self->state_->remove_blocked(self.get());
            self->finish(asio::error::operation_aborted, false);
        }
    };

    void finish(error_code ec, bool sent) {
        unpark();
        [[maybe_unused]] auto keep = std::move(self_);
        post_completion(ex_, std::move(*handler_), ec, sent);
        handler_.reset();
        this->value.reset();
    }

    std::shared_ptr<ChannelState<T>> state_;
    std::optional<Handler> handler_;
    Executor ex_;
    std::shared_ptr<SendOp> self_;  // set while parked
};

template <class T, class Executor, class Token>
auto async_channel_receive(std::shared_ptr<ChannelState<T>> state, const Executor& ex,
                           Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<ChannelState<T>> st, const Executor& fallback) {
            auto cex = completion_executor(handler, fallback);
            if (!st || st->ready()) {
                std::optional<T> out = st ? st->take() : std::nullopt;
                post_completion(cex, std::move(handler), error_code{}, std::move(out));
                return;
            }
            using Op = RecvOp<ChannelState<T>, T, decltype(handler), decltype(cex)>;
            Op::start(std::move(st), std::move(handler), std::move(cex));
        },
        token, std::move(state), ex);
}

template <class T, class Executor, class Token>
auto async_channel_send(std::shared_ptr<ChannelState<T>> state, const Executor& ex, T value,
                        Token&& token) {
    return asio::async_initiate<Token, void(error_code, bool)>(
        [](auto handler, std::shared_ptr<ChannelState<T>> st, const Executor& fallback, T v) {
            auto cex = completion_executor(handler, fallback);
            TrySend now = st ? st->offer(std::move(v)) : TrySend::Closed;
            if (now != TrySend::Full) {
                post_completion(cex, std::move(handler), error_code{}, now == TrySend::Sent);
                return;
            }
            using Op = SendOp<T, decltype(handler), decltype(cex)>;
            Op::start(std::move(st), std::move(v), std::move(handler), std::move(cex));
        },
        token, std::move(state), ex, std::move(value));
}

// Lets select reach the state behind a receiver.
struct ChannelAccess {
    template <class T>
    static const std::shared_ptr<ChannelState<T>>& state(const Receiver<T>& rx) {
        return rx.state_;
    }
};

}  // namespace detail

// The sending side. Copyable: copies share it.
template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) ++state_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        Sender copy(other);
        swap(copy);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        Sender taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~Sender() {
        if (auto state = std::move(state_)) state->sender_released();
    }

    // Sends without waiting. The value is moved from only when it was Sent.
    TrySend try_send(T&& value) {
        return state_ ? state_->offer(std::move(value)) : TrySend::Closed;
    }
    TrySend try_send(const T& value) { return state_ ? state_->offer(value) : TrySend::Closed; }

    // Sends, waiting while the channel is full: true once the value is in the channel, false when
    // the receiver is gone (the value is then discarded).
    boost::asio::awaitable<bool> send(T value) {
        auto state = state_;  // keeps working if this handle is moved meanwhile
        if (!state) co_return false;
        switch (state->offer(std::move(value))) {
            case TrySend::Sent:
                co_return true;
            case TrySend::Closed:
                co_return false;
            case TrySend::Full:
                break;
        }
        auto ex = co_await boost::asio::this_coro::executor;
        co_return co_await detail::async_channel_send<T>(std::move(state), ex, std::move(value),
                                                         boost::asio::use_awaitable);
    }

    // The same as an Asio operation with signature void(error_code, bool). The handler runs on
    // its associated executor, else on `ex`. ec is operation_aborted when cancelled; the value
    // was then not enqueued.
    template <class Executor, class Token>
    auto async_send(const Executor& ex, T value, Token&& token) {
        return detail::async_channel_send<T>(state_, ex, std::move(value),
                                             std::forward<Token>(token));
    }

    // True when the receiver is gone (or this handle has no channel).
    [[nodiscard]] bool is_closed() const { return !state_ || !state_->receiver_alive; }

    void swap(Sender& other) noexcept { state_.swap(other.state_); }

  private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side. Move-only.
template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            if (auto old = std::exchange(state_, std::move(other.state_))) old->receiver_released();
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (auto state = std::move(state_)) state->receiver_released();
    }

    // The next value if one is buffered; nothing otherwise (see is_closed to tell why).
    std::optional<T> try_receive() {
        if (!state_ || state_->buffer.empty()) return std::nullopt;
        return state_->take();
    }

    // Waits for the next value; nothing once every sender is gone and every value has been
    // delivered. Cancelling the awaiting coroutine throws operation_aborted and consumes nothing.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;  // keeps working if this handle is moved meanwhile
        if (!state) co_return std::nullopt;
        if (state->ready()) co_return state->take();
        auto ex = co_await boost::asio::this_coro::executor;
        co_return co_await detail::async_channel_receive<T>(std::move(state), ex,
                                                            boost::asio::use_awaitable);
    }

    // The same as an Asio operation with signature void(error_code, std::optional<T>). The
    // handler runs on its associated executor, else on `ex`. ec is operation_aborted when
    // cancelled (nothing was consumed) or when this receiver was destroyed meanwhile.
    template <class Executor, class Token>
    auto async_receive(const Executor& ex, Token&& token) {
        return detail::async_channel_receive<T>(state_, ex, std::forward<Token>(token));
    }

    // True when every sender is gone and every value has been delivered (or there is no channel).
    [[nodiscard]] bool is_closed() const { return !state_ || state_->closed(); }
    // Values buffered now.
    [[nodiscard]] std::size_t size() const { return state_ ? state_->buffer.size() : 0; }
    [[nodiscard]] bool has_channel() const { return static_cast<bool>(state_); }

  private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    friend struct detail::ChannelAccess;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quelmar::runtime

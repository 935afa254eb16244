// One-shot replies: a channel that carries at most one value. The sending end (`Reply<T>`) is
// consumed by `answer`, so a value can never be sent twice; dropping it unanswered closes the
// channel, and the receiver can tell "answered" from "sender dropped without answering".
// Answering never waits: when the receiver has gone, the value is discarded.
//
// Single-threaded by design (everything runs on one io_context); no locks.
//
// For a wait with a time limit (the D-Bus front ends), see runtime/receive_for.hpp.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quelmar::runtime {

namespace detail {
template <class T>
struct OneshotState;  // defined with the async receive, below
}

// What a receiver finds: still waiting, the answer, or a sender dropped without answering.
struct Pending {};
struct Dropped {};
template <class T>
using ReplyState = std::variant<Pending, T, Dropped>;

template <class T>
class Reply;
template <class T>
class ReplyReceiver;

template <class T>
std::pair<Reply<T>, ReplyReceiver<T>> oneshot();

// The sending end. Move-only.
template <class T>
class Reply {
  public:
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // Sends the value (discarded when the receiver is gone) and consumes this end.
    void answer(T value) &&;
    // True when the receiver is gone.
    [[nodiscard]] bool is_closed() const;

  private:
    friend std::pair<Reply<T>, ReplyReceiver<T>> oneshot<T>();
    explicit Reply(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end. Move-only.
template <class T>
class ReplyReceiver {
  public:
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    // Assigning over a receiver drops the one it held (its sender then sees is_closed()).
    ReplyReceiver& operator=(ReplyReceiver&& other) noexcept;
    ReplyReceiver(const ReplyReceiver&) = delete;
    ReplyReceiver& operator=(const ReplyReceiver&) = delete;
    ~ReplyReceiver();

    // Without waiting: Pending, the answer (taken out), or Dropped. Once the answer has been
    // taken, nothing more will come, and later calls report Dropped.
    ReplyState<T> try_take();

    // Waits for the answer: the value, or nothing when the sender was dropped unanswered.
    // Completes through the awaiting coroutine's executor, never inline from `answer`. Supports
    // per-operation cancellation (completes with operation_aborted; nothing is lost: a later
    // try_take or receive still sees the answer).
    boost::asio::awaitable<std::optional<T>> receive();

    // The same as an Asio operation with signature void(error_code, std::optional<T>), for
    // make_parallel_group and friends. The handler runs on its associated executor, else on `ex`.
    // ec is operation_aborted when cancelled (or when the receiver was destroyed meanwhile).
    template <class Executor, class Token>
    auto async_receive(const Executor& ex, Token&& token);

  private:
    friend std::pair<Reply<T>, ReplyReceiver<T>> oneshot<T>();
    explicit ReplyReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;
};

}  // namespace quelmar::runtime

#include "runtime/oneshot_impl.hpp"

// Machinery shared by the one-shot reply, the channel and select: operations that wait inside one
// of our primitives until the other side acts.
//
// Rules every waiting operation keeps:
// - Its handler is always run through the handler's associated executor (posted), never inline
//   from the call that completed it and never from inside its initiating function.
// - It supports per-operation cancellation through the handler's cancellation slot (all
//   cancellation types are honoured: our waits have no side effects to undo). A cancelled
//   receive has consumed nothing; a cancelled send has enqueued nothing.
// - It is "parked" with a service of the handler's execution context. A waiting coroutine holds
//   the channel that holds the waiting coroutine, a cycle that nothing else would break when the
//   io_context is destroyed with tasks still waiting; on shutdown the service drops every parked
//   handler unrun, the way Asio drops the handlers of its own pending operations.
// - A parked operation does not track outstanding work itself (a coroutine waiting on it already
//   does, through co_spawn).
//
// Single-threaded by design (everything runs on one io_context); no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace quelmar::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitService;

// An operation parked in one of our primitives.
class PendingOp {
  public:
    PendingOp() = default;
    PendingOp(const PendingOp&) = delete;
    PendingOp& operator=(const PendingOp&) = delete;

    // Drops the operation without running its handler (the context is shutting down). Must unlink
    // the operation from its primitive and from the service.
    virtual void abandon() noexcept = 0;

  protected:
    ~PendingOp() = default;
    // Registers with the service of `ctx`; false when that context is already shut down, in which
    // case the caller drops its handler.
    bool park(asio::execution_context& ctx);
    void unpark() noexcept;

  private:
    friend class WaitService;
    WaitService* service_ = nullptr;
    PendingOp* prev_ = nullptr;
    PendingOp* next_ = nullptr;
};

class WaitService final : public asio::execution_context::service {
  public:
    using key_type = WaitService;
    inline static asio::execution_context::id id;

    explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    bool add(PendingOp* op) {
        if (shut_down_) return false;
        op->service_ = this;
        op->prev_ = nullptr;
        op->next_ = head_;
        if (head_ != nullptr) head_->prev_ = op;
        head_ = op;
        return true;
    }

    void remove(PendingOp* op) noexcept {
        if (op->prev_ != nullptr) op->prev_->next_ = op->next_;
        if (op->next_ != nullptr) op->next_->prev_ = op->prev_;
        if (head_ == op) head_ = op->next_;
        op->prev_ = op->next_ = nullptr;
        op->service_ = nullptr;
    }

  private:
    void shutdown() override {
        shut_down_ = true;
        // Dropping one handler may complete or drop others (a coroutine frame that dies releases
        // its channel handles), so take from the head until nothing is left.
        while (head_ != nullptr) head_->abandon();
    }

    PendingOp* head_ = nullptr;
    bool shut_down_ = false;
};

inline bool PendingOp::park(asio::execution_context& ctx) {
    return asio::use_service<WaitService>(ctx).add(this);
}

inline void PendingOp::unpark() noexcept {
    if (service_ != nullptr) service_->remove(this);
}

// The execution context behind an executor.
template <class Executor>
asio::execution_context& context_of(const Executor& ex) {
    if constexpr (asio::execution::is_executor<Executor>::value) {
        return asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    } else {
        return ex.context();
    }
}

// The executor a handler completes on: its associated one, else the fallback the caller gave
// (the coroutine's executor). Never the system executor: that would run our handlers on another
// thread.
template <class Handler, class Fallback>
auto completion_executor(const Handler& handler, const Fallback& fallback) {
    auto ex = asio::get_associated_executor(handler, fallback);
    static_assert(!std::is_same_v<decltype(ex), asio::system_executor>,
                  "a runtime operation needs an executor to complete on");
    return ex;
}

// Runs `handler(args...)` later through `ex`.
template <class Executor, class Handler, class... Args>
void post_completion(const Executor& ex, Handler&& handler, Args&&... args) {
    asio::post(ex, asio::append(std::forward<Handler>(handler), std::forward<Args>(args)...));
}

// A receive parked on a source (a channel or a one-shot reply). The source unlinks the waiter
// before calling `complete`.
template <class T>
class RecvWaiter {
  public:
    // ec: success with a value, success without one (the source is closed), or
    // operation_aborted (the receiving end was destroyed meanwhile).
    virtual void complete(error_code ec, std::optional<T> value) = 0;

  protected:
    ~RecvWaiter() = default;
};

// A plain receive: a handler with signature void(error_code, std::optional<T>) waiting on a
// source with `remove_receiver(RecvWaiter<T>*)`.
template <class Source, class T, class Handler, class Executor>
class RecvOp final : public RecvWaiter<T>, public PendingOp {
  public:
    RecvOp(std::shared_ptr<Source> source, Handler handler, Executor ex)
        : source_(std::move(source)), handler_(std::move(handler)), ex_(std::move(ex)) {}

    // Parks a new operation on `source`, which must have nothing to give yet.
    static void start(std::shared_ptr<Source> source, Handler handler, Executor ex) {
        auto op = std::make_shared<RecvOp>(std::move(source), std::move(handler), std::move(ex));
        if (!op->park(context_of(op->ex_))) return;  // context gone: the handler is dropped
        op->self_ = op;
        op->source_->add_receiver(op.get());
        auto slot = asio::get_associated_cancellation_slot(*op->handler_);
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(Canceller{op});
        }
    }

    void complete(error_code ec, std::optional<T> value) override { finish(ec, std::move(value)); }

    void abandon() noexcept override {
        source_->remove_receiver(this);
        unpark();
        [[maybe_unused]] auto keep = std::move(self_);
        [[maybe_unused]] auto handler = std::move(handler_);  // destroyed here, unrun
    }

  private:
    struct Canceller {
        std::weak_ptr<RecvOp> op;
        void operator()(asio::cancellation_type_t) const {
            auto self = op.lock();
            if (!self || !self->self_) return;  // already completed
            self->source_->remove_receiver(self.get());
            self->finish(asio::error::operation_aborted, std::nullopt);
        }
    };

    void finish(error_code ec, std::optional<T> value) {
        unpark();
        [[maybe_unused]] auto keep = std::move(self_);
        post_completion(ex_, std::move(*handler_), ec, std::move(value));
        handler_.reset();
    }

    std::shared_ptr<Source> source_;
    std::optional<Handler> handler_;
    Executor ex_;
    std::shared_ptr<RecvOp> self_;  // set while parked
};

// A small generator for fair choices among ready branches. Not for anything secret.
inline std::size_t pick(std::size_t n) {
    thread_local std::uint64_t s = 0x9E3779B97F4A7C15ull;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::size_t>(s % n);
}

}  // namespace quelmar::runtime::detail

// The runtime primitives: one-shot replies, bounded channels, select and detached tasks. Every test
// runs its io_context in the test thread; timing is driven by deadlines already in the past or by
// timers that are never meant to expire, never by sleeps.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/receive_for.hpp"

namespace quelmar::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;

// Runs `task` to completion on `ctx` (and whatever else is queued), rethrowing its exception.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) out = std::move(v);
    });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
}

// A value that reports its destruction, to see what a primitive keeps or drops.
struct Tracked {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    int n = 0;
};

// ---- one-shot replies ------------------------------------------------------------------------

TEST(Oneshot, AnsweredDroppedAndReceiverGone) {
    asio::io_context ctx;
    {  // answered before anyone waits
        auto [tx, rx] = oneshot<int>();
        EXPECT_TRUE(std::holds_alternative<Pending>(rx.try_take()));
        EXPECT_FALSE(tx.is_closed());
        std::move(tx).answer(7);
        EXPECT_EQ(run(ctx, rx.receive()), std::optional<int>(7));
        // The answer was taken; nothing more can come.
        EXPECT_TRUE(std::holds_alternative<Dropped>(rx.try_take()));
    }
    {  // answered, then taken without waiting
        auto [tx, rx] = oneshot<std::string>();
        std::move(tx).answer("ok");
        auto got = rx.try_take();
        ASSERT_EQ(got.index(), 1u);
        EXPECT_EQ(std::get<1>(got), "ok");
    }
    {  // dropped unanswered: the receiver tells it from an answer
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_TRUE(std::holds_alternative<Dropped>(rx.try_take()));
        EXPECT_EQ(run(ctx, rx.receive()), std::nullopt);
    }
    {  // receiver gone: the sender sees it, and answering just discards the value
        auto [tx, rx] = oneshot<Tracked>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        Tracked t;
        std::weak_ptr<int> w = t.token;
        std::move(tx).answer(std::move(t));
        EXPECT_TRUE(w.expired());
    }
    {  // assigning over a receiver drops the old one
        auto [tx1, rx1] = oneshot<int>();
        auto [tx2, rx2] = oneshot<int>();
        rx1 = std::move(rx2);
        EXPECT_TRUE(tx1.is_closed());
        EXPECT_FALSE(tx2.is_closed());
    }
    {  // assigning over a reply drops the old one unanswered
        auto [tx1, rx1] = oneshot<int>();
        auto [tx2, rx2] = oneshot<int>();
        tx1 = std::move(tx2);
        EXPECT_TRUE(std::holds_alternative<Dropped>(rx1.try_take()));
        std::move(tx1).answer(3);
        EXPECT_EQ(std::get<1>(rx2.try_take()), 3);
    }
}

// A waiting receive is woken by the answer or the drop, and only through the executor: the code
// that answers runs to its end before the receiver continues.
TEST(Oneshot, WaitingReceiveWokenThroughExecutor) {
    for (bool answer : {true, false}) {
        asio::io_context ctx;
        auto [tx, rx] = oneshot<int>();
        bool answered_returned = false;
        asio::post(ctx, [&, tx = std::move(tx)]() mutable {
            if (answer) {
                std::move(tx).answer(5);
            } else {
                auto gone = std::move(tx);
            }
            answered_returned = true;
        });
        auto seen = run(ctx, [&]() -> asio::awaitable<std::pair<std::optional<int>, bool>> {
            auto v = co_await rx.receive();
            co_return std::pair{v, answered_returned};
        }());
        EXPECT_EQ(seen.first, answer ? std::optional<int>(5) : std::nullopt);
        EXPECT_TRUE(seen.second) << "the receiver ran inside the sender's call";
    }
}

// A cancelled receive loses nothing: the answer that comes later is still there.
TEST(Oneshot, CancelledReceiveKeepsTheAnswer) {
    asio::io_context ctx;
    auto [tx, rx] = oneshot<int>();
    asio::cancellation_signal cancel;
    std::optional<error_code> result;
    rx.async_receive(ctx.get_executor(),
                     asio::bind_cancellation_slot(cancel.slot(),
                                                  [&](error_code ec, std::optional<int> v) {
                                                      result = ec;
                                                      EXPECT_FALSE(v);
                                                  }));
    ctx.poll();
    EXPECT_FALSE(result);
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_FALSE(result) << "completed inline from the cancellation";
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(result, std::optional<error_code>(asio::error::operation_aborted));
    cancel.emit(asio::cancellation_type::terminal);  // a late signal is harmless
    std::move(tx).answer(9);
    EXPECT_EQ(std::get<1>(rx.try_take()), 9);
}

TEST(Oneshot, ReceiveForAnsweredDroppedTimedOut) {
    asio::io_context ctx;
    {  // answered while waiting, the limit far away
        auto [tx, rx] = oneshot<int>();
        asio::post(ctx, [tx = std::move(tx)]() mutable { std::move(tx).answer(1); });
        auto r = run(ctx, receive_for(rx, 1h));
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r), 1);
    }
    {  // dropped while waiting
        auto [tx, rx] = oneshot<int>();
        asio::post(ctx, [tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        EXPECT_TRUE(std::holds_alternative<Dropped>(run(ctx, receive_for(rx, 1h))));
    }
    {  // no answer in time; a later answer is still taken by whoever looks
        auto [tx, rx] = oneshot<int>();
        EXPECT_TRUE(std::holds_alternative<TimedOut>(run(ctx, receive_for(rx, 1ms))));
        EXPECT_FALSE(tx.is_closed());
        std::move(tx).answer(4);
        EXPECT_EQ(std::get<1>(rx.try_take()), 4);
    }
    {  // an answer already there wins over a limit already passed
        auto [tx, rx] = oneshot<int>();
        std::move(tx).answer(2);
        EXPECT_EQ(std::get<0>(run(ctx, receive_for(rx, 0s))), 2);
    }
    {  // cancelling the waiting coroutine ends the wait with operation_aborted
        auto [tx, rx] = oneshot<int>();
        asio::cancellation_signal cancel;
        std::exception_ptr error;
        asio::co_spawn(ctx, receive_for(rx, 1h),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [&](std::exception_ptr e, ReplyOutcome<int>) { error = e; }));
        ctx.restart();
        ctx.poll();
        cancel.emit(asio::cancellation_type::terminal);
        ctx.run();
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
        std::move(tx).answer(8);
        EXPECT_EQ(std::get<1>(rx.try_take()), 8);
    }
}

// A task left waiting when the io_context goes away is destroyed with it, even though it holds
// the reply it waits on (a cycle only the context's shutdown can break).
TEST(Oneshot, WaitingTaskDestroyedWithContext) {
    std::weak_ptr<int> alive;
    {
        asio::io_context ctx;
        auto token = std::make_shared<int>(0);
        alive = token;
        asio::co_spawn(
            ctx,
            [token = std::move(token)]() -> asio::awaitable<void> {
                auto [tx, rx] = oneshot<int>();
                co_await rx.receive();  // never answered: tx lives in this very frame
            },
            asio::detached);
        ctx.poll();  // the task is parked for good: nothing can ever wake it
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace quelmar::runtime

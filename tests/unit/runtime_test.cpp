// The runtime primitives: one-shot replies, bounded channels, select and detached tasks. Every test
// runs its io_context in the test thread; timing is driven by deadlines already in the past or by
// timers that are never meant to expire, never by sleeps.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_capture.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/receive_for.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"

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
        auto tx_rx = oneshot<int>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        EXPECT_TRUE(std::holds_alternative<Pending>(rx.try_take()));
        EXPECT_FALSE(tx.is_closed());
        std::move(tx).answer(7);
        EXPECT_EQ(run(ctx, rx.receive()), std::optional<int>(7));
        // The answer was taken; nothing more can come.
        EXPECT_TRUE(std::holds_alternative<Dropped>(rx.try_take()));
    }
    {  // answered, then taken without waiting
        auto tx_rx = oneshot<std::string>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        std::move(tx).answer("ok");
        auto got = rx.try_take();
        ASSERT_EQ(got.index(), 1u);
        EXPECT_EQ(std::get<1>(got), "ok");
    }
    {  // dropped unanswered: the receiver tells it from an answer
        auto tx_rx = oneshot<int>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        { auto gone = std::move(tx); }
        EXPECT_TRUE(std::holds_alternative<Dropped>(rx.try_take()));
        EXPECT_EQ(run(ctx, rx.receive()), std::nullopt);
    }
    {  // receiver gone: the sender sees it, and answering just discards the value
        auto tx_rx = oneshot<Tracked>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        Tracked t;
        std::weak_ptr<int> w = t.token;
        std::move(tx).answer(std::move(t));
        EXPECT_TRUE(w.expired());
    }
    {  // assigning over a receiver drops the old one
        auto tx1_rx1 = oneshot<int>();
        auto& tx1 = tx1_rx1.first;
        auto& rx1 = tx1_rx1.second;
        auto tx2_rx2 = oneshot<int>();
        auto& tx2 = tx2_rx2.first;
        auto& rx2 = tx2_rx2.second;
        rx1 = std::move(rx2);
        EXPECT_TRUE(tx1.is_closed());
        EXPECT_FALSE(tx2.is_closed());
    }
    {  // assigning over a reply drops the old one unanswered
        auto tx1_rx1 = oneshot<int>();
        auto& tx1 = tx1_rx1.first;
        auto& rx1 = tx1_rx1.second;
        auto tx2_rx2 = oneshot<int>();
        auto& tx2 = tx2_rx2.first;
        auto& rx2 = tx2_rx2.second;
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
        auto tx_rx = oneshot<int>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        bool answered_returned = false;
        std::optional<std::pair<std::optional<int>, bool>> seen;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto v = co_await rx.receive();
                seen.emplace(v, answered_returned);
            },
            asio::detached);
        ctx.poll();  // the receiver is now waiting
        ASSERT_FALSE(seen);
        asio::post(ctx, [&, tx = std::move(tx)]() mutable {
            if (answer) {
                std::move(tx).answer(5);
            } else {
                auto gone = std::move(tx);
            }
            answered_returned = true;
        });
        ctx.restart();
        ctx.run();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->first, answer ? std::optional<int>(5) : std::nullopt);
        EXPECT_TRUE(seen->second) << "the receiver ran inside the sender's call";
    }
}

// A cancelled receive loses nothing: the answer that comes later is still there.
TEST(Oneshot, CancelledReceiveKeepsTheAnswer) {
    asio::io_context ctx;
    auto tx_rx = oneshot<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    asio::cancellation_signal cancel;
    std::optional<error_code> result;
    rx.async_receive(
        ctx.get_executor(),
        asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::optional<int> v) {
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
        auto tx_rx = oneshot<int>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        asio::post(ctx, [tx = std::move(tx)]() mutable { std::move(tx).answer(1); });
        auto r = run(ctx, receive_for(rx, 1h));
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r), 1);
    }
    {  // dropped while waiting
        auto tx_rx = oneshot<int>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        asio::post(ctx, [tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        EXPECT_TRUE(std::holds_alternative<Dropped>(run(ctx, receive_for(rx, 1h))));
    }
    {  // no answer in time; a later answer is still taken by whoever looks
        auto tx_rx = oneshot<int>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        EXPECT_TRUE(std::holds_alternative<TimedOut>(run(ctx, receive_for(rx, 1ms))));
        EXPECT_FALSE(tx.is_closed());
        std::move(tx).answer(4);
        EXPECT_EQ(std::get<1>(rx.try_take()), 4);
    }
    {  // an answer already there wins over a limit already passed
        auto tx_rx = oneshot<int>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        std::move(tx).answer(2);
        EXPECT_EQ(std::get<0>(run(ctx, receive_for(rx, 0s))), 2);
    }
    {  // cancelling the waiting coroutine ends the wait with operation_aborted
        auto tx_rx = oneshot<int>();
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        asio::cancellation_signal cancel;
        std::exception_ptr error;
        asio::co_spawn(
            ctx, receive_for(rx, 1h),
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

// Handing a request over within a time limit: the limit covers the wait for room in the channel
// as well as the wait for the answer, and a send that ran out of time left nothing behind.
TEST(Oneshot, AskForBoundsTheSendAndTheAnswer) {
    asio::io_context ctx;
    auto [tx, rx] = channel<Reply<int>>(1);
    {  // room at once, answered by the receiving side
        auto [reply, answer] = oneshot<int>();
        asio::co_spawn(
            ctx,
            [](Receiver<Reply<int>>& rx) -> asio::awaitable<void> {
                auto request = co_await rx.receive();
                std::move(*request).answer(5);
            }(rx),
            asio::detached);
        auto r = run(ctx, ask_for(tx, std::move(reply), answer, 1h));
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r), 5);
    }
    {  // the channel stays full: nothing is enqueued, and the requester hears TimedOut
        auto [filler, kept] = oneshot<int>();
        ASSERT_EQ(tx.try_send(std::move(filler)), TrySend::Sent);
        auto [reply, answer] = oneshot<int>();
        EXPECT_TRUE(std::holds_alternative<TimedOut>(
            run(ctx, ask_for(tx, std::move(reply), answer, 1ms))));
        EXPECT_EQ(rx.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<Dropped>(answer.try_take()));
        (void)rx.try_receive();
    }
    {  // room comes while waiting
        auto [filler, kept] = oneshot<int>();
        ASSERT_EQ(tx.try_send(std::move(filler)), TrySend::Sent);
        asio::co_spawn(
            ctx,
            [](Receiver<Reply<int>>& rx) -> asio::awaitable<void> {
                // Let the send start (and find the channel full) before making room.
                auto ex = co_await asio::this_coro::executor;
                co_await asio::post(ex, asio::use_awaitable);
                (void)rx.try_receive();
            }(rx),
            asio::detached);
        auto [reply, answer] = oneshot<int>();
        EXPECT_EQ(run(ctx, send_for(tx, std::move(reply), 1h)), SendOutcome::Sent);
        EXPECT_EQ(rx.size(), 1u);
        (void)rx.try_receive();
    }
    {  // the receiver is gone
        rx = {};
        auto [reply, answer] = oneshot<int>();
        EXPECT_TRUE(std::holds_alternative<Dropped>(
            run(ctx, ask_for(tx, std::move(reply), answer, 1h))));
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
                auto reply = oneshot<int>();
                co_await reply.second.receive();  // never answered: the sender is in this frame
            },
            asio::detached);
        ctx.poll();  // the task is parked for good: nothing can ever wake it
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
}

// ---- channels ---------------------------------------------------------------------------------

// Everything a receiver can drain without waiting.
template <class T>
std::vector<T> drain(Receiver<T>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_receive()) out.push_back(std::move(*v));
    return out;
}

TEST(Channel, BoundedWithWaitingSendInOrder) {
    asio::io_context ctx;
    auto tx_rx = channel<int>(2);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    EXPECT_EQ(rx.size(), 2u);

    // Two waiting senders (copies of the sending side), served first come, first served.
    std::vector<int> accepted;
    for (int v : {3, 4}) {
        asio::co_spawn(
            ctx,
            [&, v, tx = tx]() mutable -> asio::awaitable<void> {
                if (co_await tx.send(v)) accepted.push_back(v);
            },
            asio::detached);
    }
    ctx.poll();
    EXPECT_TRUE(accepted.empty()) << "a send went through a full channel";
    EXPECT_EQ(tx.try_send(5), TrySend::Full) << "try_send overtook waiting senders";

    EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
    EXPECT_EQ(rx.size(), 2u) << "the first waiting value takes the freed place at once";
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(accepted, std::vector<int>({3}));
    EXPECT_EQ(drain(rx), std::vector<int>({2, 3, 4}));
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(accepted, std::vector<int>({3, 4}));
    EXPECT_EQ(tx.try_send(6), TrySend::Sent);
}

// The receiver sees the end only when every sender handle is gone, and only after every value
// sent before, including one whose send was still waiting for room.
TEST(Channel, ClosedOnlyAfterLastSenderAndLastValue) {
    asio::io_context ctx;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    auto tx2 = tx;
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    std::optional<bool> waited;
    tx2.async_send(ctx.get_executor(), 2, [&](error_code ec, bool sent) {
        EXPECT_FALSE(ec);
        waited = sent;
    });
    { auto gone = std::move(tx); }
    { auto gone = std::move(tx2); }  // every handle gone, a send still waiting
    EXPECT_FALSE(rx.is_closed());

    auto got = run(ctx, [&]() -> asio::awaitable<std::vector<std::optional<int>>> {
        std::vector<std::optional<int>> seen;
        for (int i = 0; i < 3; ++i) seen.push_back(co_await rx.receive());
        co_return seen;
    }());
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
    EXPECT_EQ(waited, std::optional<bool>(true));
    EXPECT_TRUE(rx.is_closed());

    // A receiver already waiting is woken by the last sender going away, not by an earlier one.
    auto tx3_rx3 = channel<int>();
    auto& tx3 = tx3_rx3.first;
    auto& rx3 = tx3_rx3.second;
    auto tx4 = tx3;
    std::optional<std::optional<int>> end;
    rx3.async_receive(ctx.get_executor(), [&](error_code ec, std::optional<int> v) {
        EXPECT_FALSE(ec);
        end = v;
    });
    ctx.restart();
    { auto gone = std::move(tx3); }
    ctx.poll();
    EXPECT_FALSE(end);
    { auto gone = std::move(tx4); }
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(end, std::optional<std::optional<int>>(std::optional<int>()));
}

TEST(Channel, ReceiverGoneClosesTheSenders) {
    asio::io_context ctx;
    auto tx_rx = channel<Tracked>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    Tracked buffered;
    std::weak_ptr<int> buffered_alive = buffered.token;
    EXPECT_EQ(tx.try_send(std::move(buffered)), TrySend::Sent);
    std::optional<bool> waiting;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            Tracked value;  // named: see the note on GCC 12 in runtime/channel.hpp
            waiting = co_await tx.send(std::move(value));
        },
        asio::detached);
    ctx.poll();
    EXPECT_FALSE(waiting);

    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(buffered_alive.expired()) << "buffered values outlive their receiver";
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(waiting, std::optional<bool>(false));

    Tracked kept;
    EXPECT_EQ(tx.try_send(kept), TrySend::Closed);
    EXPECT_EQ(tx.try_send(std::move(kept)), TrySend::Closed);
    EXPECT_TRUE(kept.token) << "a refused value was moved from";
    EXPECT_FALSE(run(ctx, tx.send(Tracked{})));

    Sender<int> none;
    Receiver<int> nothing;
    EXPECT_EQ(none.try_send(1), TrySend::Closed);
    EXPECT_TRUE(nothing.is_closed());
    EXPECT_EQ(run(ctx, nothing.receive()), std::nullopt);
}

// The Boost 1.81 fault: after a cancelled receive on a buffered channel, every try_send failed.
// Here a cancelled receive consumes nothing and leaves the channel as it was.
TEST(Channel, CancelledReceiveLosesNothing) {
    asio::io_context ctx;
    auto tx_rx = channel<int>(4);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                      asio::cancellation_type::total}) {
        asio::cancellation_signal cancel;
        std::optional<error_code> result;
        rx.async_receive(
            ctx.get_executor(),
            asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::optional<int> v) {
                result = ec;
                EXPECT_FALSE(v);
            }));
        ctx.restart();
        ctx.poll();
        cancel.emit(type);
        EXPECT_FALSE(result) << "completed inline from the cancellation";
        ctx.restart();
        ctx.poll();
        EXPECT_EQ(result, std::optional<error_code>(asio::error::operation_aborted));
        EXPECT_EQ(tx.try_send(1), TrySend::Sent);
        EXPECT_EQ(tx.try_send(2), TrySend::Sent);
        EXPECT_EQ(drain(rx), std::vector<int>({1, 2}));
    }

    // A value handed to a waiting receive just before the cancellation still reaches it.
    asio::cancellation_signal cancel;
    std::optional<std::pair<error_code, std::optional<int>>> result;
    rx.async_receive(
        ctx.get_executor(),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](error_code ec, std::optional<int> v) { result.emplace(ec, v); }));
    EXPECT_EQ(tx.try_send(7), TrySend::Sent);
    cancel.emit(asio::cancellation_type::terminal);
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->first);
    EXPECT_EQ(result->second, std::optional<int>(7));
}

TEST(Channel, CancelledSendEnqueuesNothing) {
    asio::io_context ctx;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    asio::cancellation_signal cancel;
    std::optional<std::pair<error_code, bool>> result;
    tx.async_send(ctx.get_executor(), 2,
                  asio::bind_cancellation_slot(
                      cancel.slot(), [&](error_code ec, bool sent) { result.emplace(ec, sent); }));
    ctx.poll();
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_FALSE(result);
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, asio::error::operation_aborted);
    EXPECT_FALSE(result->second);
    EXPECT_EQ(drain(rx), std::vector<int>({1}));
    EXPECT_EQ(tx.try_send(3), TrySend::Sent);
    EXPECT_EQ(drain(rx), std::vector<int>({3}));
}

// Completions never run inside the call that caused them: the code that sends (or frees room)
// runs to its end before the other side continues, and an operation that can complete at once
// still completes later, through the executor.
TEST(Channel, HandlersNeverRunInline) {
    asio::io_context ctx;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;

    // A waiting receiver, woken by try_send.
    bool sender_returned = false;
    std::optional<bool> seen;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await rx.receive();
            seen = sender_returned;
        },
        asio::detached);
    ctx.poll();
    ASSERT_FALSE(seen);
    asio::post(ctx, [&, tx = tx]() mutable {
        EXPECT_EQ(tx.try_send(1), TrySend::Sent);
        sender_returned = true;
    });
    ctx.restart();
    ctx.run();
    EXPECT_EQ(seen, std::optional<bool>(true)) << "the receiver ran inside try_send";

    // A waiting sender, woken by try_receive.
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    bool receiver_returned = false;
    seen.reset();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await tx.send(3);  // waits: the channel is full
            seen = receiver_returned;
        },
        asio::detached);
    ctx.restart();
    ctx.poll();
    ASSERT_FALSE(seen);
    asio::post(ctx, [&]() {
        EXPECT_EQ(rx.try_receive(), std::optional<int>(2));
        receiver_returned = true;
    });
    ctx.restart();
    ctx.run();
    EXPECT_EQ(seen, std::optional<bool>(true)) << "the waiting sender ran inside try_receive";

    bool ran = false;
    rx.async_receive(ctx.get_executor(), [&](error_code, std::optional<int> v) {
        EXPECT_EQ(v, std::optional<int>(3));
        ran = true;
    });
    EXPECT_FALSE(ran) << "an immediate completion ran inside the initiating call";
    tx.async_send(ctx.get_executor(), 4, [&](error_code, bool) { ran = true; });
    ctx.restart();
    ctx.poll();
    EXPECT_TRUE(ran);
}

// Tasks left waiting on a channel they hold themselves are destroyed with the io_context.
TEST(Channel, WaitingTasksDestroyedWithContext) {
    std::weak_ptr<int> receiving, sending;
    {
        asio::io_context ctx;
        auto a = std::make_shared<int>(0);
        auto b = std::make_shared<int>(0);
        receiving = a;
        sending = b;
        asio::co_spawn(
            ctx,
            [a = std::move(a)]() -> asio::awaitable<void> {
                auto ch = channel<int>();
                co_await ch.second.receive();  // the sender is in this very frame
            },
            asio::detached);
        asio::co_spawn(
            ctx,
            [b = std::move(b)]() -> asio::awaitable<void> {
                auto ch = channel<int>(1);
                co_await ch.first.send(1);
                co_await ch.first.send(2);  // the receiver is in this very frame
            },
            asio::detached);
        ctx.poll();
        EXPECT_FALSE(receiving.expired());
        EXPECT_FALSE(sending.expired());
    }
    EXPECT_TRUE(receiving.expired());
    EXPECT_TRUE(sending.expired());
}

// ---- select ------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using Sel2 = Selected<int, std::string>;

TEST(Select, BranchesAndDeadline) {
    asio::io_context ctx;
    auto atx_arx = channel<int>();
    auto& atx = atx_arx.first;
    auto& arx = atx_arx.second;
    auto btx_brx = channel<std::string>();
    auto& btx = btx_brx.first;
    auto& brx = btx_brx.second;
    const Deadline past = Clock::now() - 1s;

    atx.try_send(1);
    auto r = run(ctx, select(arx, brx));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<First<int>>(r).value, std::optional<int>(1));

    btx.try_send("b");
    r = run(ctx, select(arx, brx, Clock::now() + 1h));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<Second<std::string>>(r).value, std::optional<std::string>("b"));

    EXPECT_TRUE(std::holds_alternative<Timeout>(run(ctx, select(arx, brx, past))));
    // A deadline that passes while waiting.
    EXPECT_TRUE(std::holds_alternative<Timeout>(run(ctx, select(arx, Clock::now() + 1ms))));

    // A value arriving while select waits wins, and only through the executor.
    bool sender_returned = false;
    std::optional<std::pair<Sel2, bool>> seen;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto got = co_await select(arx, brx, Clock::now() + 1h);
            seen.emplace(std::move(got), sender_returned);
        },
        asio::detached);
    ctx.restart();
    ctx.poll();
    ASSERT_FALSE(seen);
    asio::post(ctx, [&, btx = btx]() mutable {
        btx.try_send("late");
        sender_returned = true;
    });
    ctx.restart();
    ctx.run();  // also proves the timer of the finished select was cancelled
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::get<Second<std::string>>(seen->first).value, std::optional<std::string>("late"));
    EXPECT_TRUE(seen->second) << "select completed inside try_send";

    // A closed channel wins with nothing; a receiver without a channel never wins.
    { auto gone = std::move(atx); }
    r = run(ctx, select(arx, brx, past));
    if (r.index() == 0) {
        EXPECT_EQ(std::get<First<int>>(r).value, std::nullopt);
    } else {
        EXPECT_TRUE(std::holds_alternative<Timeout>(r));  // both ready: either may win
    }
    Receiver<int> disabled;
    btx.try_send("x");
    r = run(ctx, select(disabled, brx));
    EXPECT_EQ(std::get<Second<std::string>>(r).value, std::optional<std::string>("x"));
    EXPECT_TRUE(std::holds_alternative<Timeout>(run(ctx, select(disabled, past))));
}

// A value that becomes ready together with the deadline or with the other channel is never lost:
// whatever loses stays in its channel.
TEST(Select, SimultaneousBranchesLoseNothing) {
    asio::io_context ctx;
    auto atx_arx = channel<int>();
    auto& atx = atx_arx.first;
    auto& arx = atx_arx.second;
    auto btx_brx = channel<std::string>();
    auto& btx = btx_brx.first;
    auto& brx = btx_brx.second;
    int timeouts = 0, values = 0;
    for (int i = 0; i < 500; ++i) {
        // Ready together with a deadline already passed.
        atx.try_send(i);
        auto r = run(ctx, select(arx, brx, Clock::now()));
        if (std::holds_alternative<Timeout>(r)) {
            ++timeouts;
            EXPECT_EQ(arx.try_receive(), std::optional<int>(i));
        } else {
            ++values;
            EXPECT_EQ(std::get<First<int>>(r).value, std::optional<int>(i));
        }
        EXPECT_EQ(arx.size(), 0u);
    }
    EXPECT_GT(timeouts, 0);
    EXPECT_GT(values, 0);

    // Both channels fill in the same turn while select waits: one wins, the other keeps its value.
    for (int i = 0; i < 100; ++i) {
        std::optional<Sel2> got;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> { got = co_await select(arx, brx, Clock::now() + 1h); },
            asio::detached);
        ctx.restart();
        ctx.poll();
        ASSERT_FALSE(got);
        asio::post(ctx, [&, atx = atx, btx = btx]() mutable {
            btx.try_send(std::to_string(i));
            atx.try_send(i);
        });
        ctx.restart();
        ctx.run();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->index(), 1u);
        EXPECT_EQ(std::get<Second<std::string>>(*got).value,
                  std::optional<std::string>(std::to_string(i)));
        EXPECT_EQ(arx.try_receive(), std::optional<int>(i));
    }

    // The same property for two receives raced in a parallel group, the pattern other loops may
    // use: look at every branch's result. Channel b's value makes the group cancel the receive on
    // a, with a's value arriving just before (both complete) or just after (a keeps it).
    for (bool a_first : {true, false}) {
        for (int i = 0; i < 50; ++i) {
            auto a_got = run(ctx, [&]() -> asio::awaitable<std::optional<int>> {
                auto ex = co_await asio::this_coro::executor;
                asio::post(ex, [&, ex, atx = atx, btx = btx]() mutable {
                    btx.try_send("b");
                    if (a_first) {
                        atx.try_send(i);
                    } else {
                        asio::post(ex, [&, atx]() mutable { atx.try_send(i); });
                    }
                });
                auto [order, a_ec, a_value, b_ec, b_value] =
                    co_await asio::experimental::make_parallel_group(
                        arx.async_receive(ex, asio::deferred),
                        brx.async_receive(ex, asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                (void)order;
                EXPECT_FALSE(b_ec);
                EXPECT_EQ(b_value, std::optional<std::string>("b"));
                EXPECT_EQ(a_ec == asio::error::operation_aborted, !a_first);
                co_return a_value;
            }());
            if (a_first) {
                EXPECT_EQ(a_got, std::optional<int>(i));
            } else {
                EXPECT_EQ(a_got, std::nullopt);
                EXPECT_EQ(arx.try_receive(), std::optional<int>(i))
                    << "a cancelled receive lost it";
            }
            EXPECT_EQ(arx.size(), 0u);
            EXPECT_EQ(atx.try_send(-1), TrySend::Sent);  // the channel still takes values
            EXPECT_EQ(arx.try_receive(), std::optional<int>(-1));
        }
    }
}

// When every branch is always ready, each gets served: a busy channel starves neither the other
// channel nor the deadline.
TEST(Select, FairAmongReadyBranches) {
    asio::io_context ctx;
    auto atx_arx = channel<int>();
    auto& atx = atx_arx.first;
    auto& arx = atx_arx.second;
    auto btx_brx = channel<std::string>();
    auto& btx = btx_brx.first;
    auto& brx = btx_brx.second;
    std::array<int, 3> wins{};
    for (int i = 0; i < 600; ++i) {
        if (arx.size() == 0) atx.try_send(1);
        if (brx.size() == 0) btx.try_send("1");
        auto r = run(ctx, select(arx, brx, Clock::now() - 1s));
        ++wins[r.index()];
    }
    for (int w : wins) EXPECT_GT(w, 100) << wins[0] << "/" << wins[1] << "/" << wins[2];
}

TEST(Select, CancelledSelectConsumesNothing) {
    asio::io_context ctx;
    auto atx_arx = channel<int>();
    auto& atx = atx_arx.first;
    auto& arx = atx_arx.second;
    auto btx_brx = channel<std::string>();
    auto& btx = btx_brx.first;
    auto& brx = btx_brx.second;
    asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(ctx, select(arx, brx, Clock::now() + 1h),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Sel2) {
                       error = e;
                       finished = true;
                   }));
    ctx.poll();
    ASSERT_FALSE(finished);
    cancel.emit(asio::cancellation_type::terminal);
    ctx.restart();
    ctx.run();  // returns: the select's timer was cancelled too
    ASSERT_TRUE(finished);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(atx.try_send(1), TrySend::Sent);
    EXPECT_EQ(btx.try_send("b"), TrySend::Sent);
    EXPECT_EQ(arx.try_receive(), std::optional<int>(1));
    EXPECT_EQ(brx.try_receive(), std::optional<std::string>("b"));
}

TEST(Select, WaitingSelectDestroyedWithContext) {
    std::weak_ptr<int> alive;
    {
        asio::io_context ctx;
        auto token = std::make_shared<int>(0);
        alive = token;
        asio::co_spawn(
            ctx,
            [token = std::move(token)]() -> asio::awaitable<void> {
                auto a = channel<int>();
                auto b = channel<int>();
                co_await select(a.second, b.second, Clock::now() + 1h);
            },
            asio::detached);
        ctx.poll();
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
}

// ---- detached tasks ----------------------------------------------------------------------------

// An exception escaping a detached task is logged, and the context (the daemon) carries on.
TEST(Spawn, EscapingExceptionIsLoggedNotFatal) {
    log::init();
    testing::LogCapture capture(log::CORE);
    asio::io_context ctx;
    spawn_detached(
        ctx.get_executor(),
        []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }(),
        "worker");
    spawn_detached(ctx.get_executor(), []() -> asio::awaitable<int> {
        throw 42;
        co_return 0;
    }());
    bool later_ran = false;
    spawn_detached(ctx.get_executor(), [&]() -> asio::awaitable<void> {
        later_ran = true;
        co_return;
    }());
    ctx.run();
    EXPECT_TRUE(later_ran);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"error quelmard: worker ended with an error: boom",
                                        "error quelmard: task ended with an unknown error"}));
}

// A task the daemon cannot work without reports its end, whichever way it ends, and only then.
TEST(Spawn, AnEssentialTaskReportsWhyItEnded) {
    std::vector<std::string> ended;
    {
        asio::io_context ctx;
        auto note = [&](std::string reason) { ended.push_back(std::move(reason)); };
        spawn_essential(
            ctx.get_executor(), []() -> asio::awaitable<void> { co_return; }(), "the quiet task",
            note);
        spawn_essential(
            ctx.get_executor(),
            []() -> asio::awaitable<int> {
                throw std::runtime_error("boom");
                co_return 0;
            }(),
            "the loud task", note);
        auto [tx, rx] = channel<int>(1);
        spawn_essential(
            ctx.get_executor(),
            [](Receiver<int> r) -> asio::awaitable<void> {
                (void)co_await r.receive();
            }(std::move(rx)),
            "the waiting task", note);
        while (ended.size() < 2) ctx.run_one();
        ctx.poll();
        EXPECT_EQ(ended, (std::vector<std::string>{"the quiet task ended",
                                                   "the loud task ended with an error: boom"}));
    }
    EXPECT_EQ(ended.size(), 2u);  // dropped unfinished with the context: nothing to report
}

}  // namespace
}  // namespace quelmar::runtime

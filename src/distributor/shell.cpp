#include "distributor/shell.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "distributor/detail.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"

namespace quelmar {

using engine_detail::logger;
namespace asio = boost::asio;

namespace {

using Signal = std::monostate;

// Messages for one task that the engine has produced and that task's channel has not taken yet.
// The engine appends without ever waiting; `pass_on` moves them into the channel in order.
template <class T>
class Backlog {
  public:
    explicit Backlog(runtime::Sender<Signal> wake) : wake_(std::move(wake)) {}

    void push(T value) {
        items_.push_back(std::move(value));
        (void)wake_.try_send(Signal{});  // one pending wake-up is enough
    }
    // Requires size() > 0: the oldest message, removed.
    T take() {
        T front = std::move(items_.front());
        items_.pop_front();
        return front;
    }
    [[nodiscard]] std::size_t size() const { return items_.size(); }

    // The engine is gone: pass_on ends once everything is passed on.
    void close() { wake_ = {}; }

  private:
    std::deque<T> items_;
    runtime::Sender<Signal> wake_;
};

// Moves the backlog into the task's channel, waiting for room, until the backlog is closed and
// empty. A message for a task that is gone is dropped after `gone` is logged.
template <class T>
asio::awaitable<void> pass_on(std::shared_ptr<Backlog<T>> backlog, runtime::Receiver<Signal> wake,
                              runtime::Sender<T> to, const char* gone) {
    for (;;) {
        while (backlog->size() > 0) {
            T next = backlog->take();
            if (!co_await to.send(std::move(next))) logger().error("{}", gone);
        }
        if (!co_await wake.receive()) co_return;  // closed, and nothing is left
    }
}

template <class T>
std::shared_ptr<Backlog<T>> start_backlog(const asio::any_io_executor& ex, runtime::Sender<T> to,
                                          const char* gone) {
    auto [wake_tx, wake_rx] = runtime::channel<Signal>(1);
    auto backlog = std::make_shared<Backlog<T>>(std::move(wake_tx));
    runtime::spawn_detached(ex, pass_on(backlog, std::move(wake_rx), std::move(to), gone),
                            "the engine's outlet");
    return backlog;
}

struct Outlets {
    std::shared_ptr<Backlog<TransportCommand>> transport;
    std::shared_ptr<Backlog<ConnectorCall>> connector;
    runtime::Sender<Notify> notify;

    // The transport commands held behind the message-log writes handed to the writer thread.
    // An acknowledgement waits, in order, until every write handed over before it is done:
    // nothing is acknowledged before it is recorded as taken. Any other command (Connect,
    // Disconnect, Register, ...) needs no write: it waits only to keep its place behind the
    // acknowledgements before it (a session renewal's close then does not cut them off), and
    // at most COMMAND_HOLD, so that a disk that stalls never holds up the session nor trips
    // the engine's watchdog; past that it goes on, and those acknowledgements follow it.
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds COMMAND_HOLD{5};
    struct Held {
        std::uint64_t after;
        TransportCommand command;
        Clock::time_point since;
        [[nodiscard]] bool is_ack() const {
            return std::holds_alternative<transport_command::Ack>(command);
        }
    };
    std::set<std::uint64_t> writing;  // writes handed over and not yet done
    std::uint64_t handed = 0;         // the last write handed over
    std::deque<Held> held;

    ~Outlets() {
        transport->close();
        connector->close();
    }

    [[nodiscard]] bool done(std::uint64_t after) const {
        return writing.empty() || *writing.begin() > after;
    }

    // Passes on the held commands whose writes are done, and the others that waited long enough.
    void release(Clock::time_point now) {
        while (!held.empty() && done(held.front().after)) {
            transport->push(std::move(held.front().command));
            held.pop_front();
        }
        // (Commands other than acknowledgements are held in order of arrival, so the ones due
        // come first among them.)
        for (auto it = held.begin(); it != held.end();) {
            if (!it->is_ack() && it->since + COMMAND_HOLD <= now) {
                transport->push(std::move(it->command));
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Whether only acknowledgements are held, the oldest for COMMAND_HOLD already: the disk is
    // slow now, and another command goes on at once.
    [[nodiscard]] bool stalled(Clock::time_point now) const {
        if (held.empty() || held.front().since + COMMAND_HOLD > now) return false;
        return std::all_of(held.begin(), held.end(), [](const Held& h) { return h.is_ack(); });
    }

    // When a held command other than an acknowledgement is due to go on regardless.
    [[nodiscard]] std::optional<Clock::time_point> hold_deadline() const {
        for (const auto& h : held) {
            if (!h.is_ack()) return h.since + COMMAND_HOLD;
        }
        return std::nullopt;
    }
};

// Hands the engine's effects on in the order it produced them; never waits. Connector calls go
// at once. Acknowledgements wait for the message-log writes handed over so far (none without a
// writer); other transport commands keep their place behind them for at most COMMAND_HOLD. Change
// notifications go at once: the engine announces a message log's change only once it is written.
void perform(Distributor& engine, Outlets& out) {
    const auto now = Outlets::Clock::now();
    for (auto& effect : engine.take_effects()) {
        if (auto* command = std::get_if<TransportCommand>(&effect)) {
            const bool ack = std::holds_alternative<transport_command::Ack>(*command);
            if (out.held.empty() ? (!ack || out.done(out.handed)) : !ack && out.stalled(now)) {
                out.transport->push(std::move(*command));
            } else {
                // (Another command held only behind acknowledgements needs no write of its
                // own: it follows them as they go.)
                out.held.push_back({ack ? out.handed : 0, std::move(*command), now});
            }
        } else if (auto* call = std::get_if<ConnectorCall>(&effect)) {
            out.connector->push(std::move(*call));
        } else {
            // The GUI can always ask again; a full or missing relay must never hold the engine.
            (void)out.notify.try_send(std::move(std::get<Notify>(effect)));
        }
    }
}

// Hands the message logs the step changed to the writer thread. Its report comes back on the
// loop: the engine takes the outcome, and what waited for the write goes on.
void hand_over_writes(Distributor& engine, const std::shared_ptr<Outlets>& out,
                      persist::FileWriter& writer) {
    for (auto& job : engine.take_file_jobs()) {
        const std::uint64_t id = ++out->handed;
        out->writing.insert(id);
        std::weak_ptr<Outlets> outlets = out;
        auto done = [&engine, outlets, id, token = job.token,
                     ticket = job.ticket](const Status& result) {
            auto o = outlets.lock();
            if (!o) return;  // the engine's task ended
            // Not the engine's outbox: this may run in the middle of a turn, whose effects
            // (acknowledgements among them) must wait for the turn's own writes.
            if (auto note = engine.on_file_written(token, ticket, result)) {
                (void)o->notify.try_send(std::move(*note));
            }
            o->writing.erase(id);
            o->release(Outlets::Clock::now());
        };
        writer.apply(std::move(job.change), std::move(done));
    }
}

// Inputs that are ready already join the turn (a bounded number, so that the timers are looked
// at again soon): a burst of pushes and their delivery reports then costs one write of each
// app's message log per turn instead of one per push. The connector's reports first: they free
// the apps' budgets.
void take_ready(Distributor& engine, runtime::Receiver<Input>& delivered,
                runtime::Receiver<Input>& input) {
    constexpr int TURN_LIMIT = 32;
    for (int taken = 0; taken < TURN_LIMIT; ++taken) {
        std::optional<Input> next = delivered.try_receive();
        if (!next) next = input.try_receive();
        if (!next) return;
        engine.handle(std::move(*next));
    }
}

// Lets the tasks that feed the engine run before its turn, while more input keeps coming (a
// bounded number of times): pushes that arrived together in one read from the server then make
// one turn, with one write of each message log, instead of one turn and one write each. Each push
// passes a few tasks on its way in (the socket's reader, the session, the forwarder), so each
// round lets every ready task take a few steps.
asio::awaitable<void> gather(runtime::Receiver<Input>& input, runtime::Receiver<Input>& delivered) {
    constexpr int ROUNDS = 8;
    constexpr int STEPS = 8;
    constexpr std::size_t ENOUGH = 32;  // what one turn takes at most
    const auto ex = co_await asio::this_coro::executor;
    std::size_t seen = input.size() + delivered.size();
    for (int round = 0; round < ROUNDS && seen < ENOUGH; ++round) {
        for (int i = 0; i < STEPS; ++i) co_await asio::post(ex, asio::use_awaitable);
        const std::size_t now = input.size() + delivered.size();
        if (now == seen) co_return;
        seen = now;
    }
}

// How long a stop waits for the reports of the calls still with the connector, and then for
// the message logs to reach the disk.
constexpr std::chrono::milliseconds STOP_REPORT_LIMIT{1000};
constexpr std::chrono::milliseconds STOP_WRITE_LIMIT{5000};

// The earlier of two deadlines, either of which may be absent.
std::optional<std::chrono::steady_clock::time_point> earlier(
    std::optional<std::chrono::steady_clock::time_point> a,
    std::optional<std::chrono::steady_clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

// The last turn before the daemon stops: the delivery reports in hand are marked (the forwarders
// get a moment to pass on what the connector reported already), every message log is written
// now, and the writer is given a bounded time to finish, so that a start right after neither
// hands a taken push again nor loses a mark.
asio::awaitable<void> last_turn(Distributor& engine, runtime::Receiver<Input>& delivered,
                                const std::function<void()>& finish_turn,
                                persist::FileWriter* writer) {
    // An app answers a call in milliseconds: the reports of the calls still out are waited for,
    // briefly, so that what the apps have just taken is marked too.
    const runtime::Deadline until = std::chrono::steady_clock::now() + STOP_REPORT_LIMIT;
    for (;;) {
        while (auto report = delivered.try_receive()) engine.handle(std::move(*report));
        if (engine.app_calls().out_total() == 0) break;
        auto next = co_await runtime::select(delivered, until);
        auto* got = std::get_if<runtime::First<Input>>(&next);
        if (got == nullptr || !got->value) break;  // time is up, or the connector is gone
        engine.handle(std::move(*got->value));
    }
    engine.stop();
    finish_turn();
    if (writer != nullptr && !writer->drain_for(STOP_WRITE_LIMIT)) {
        logger().warn("the disk did not finish writing within {}s; stopping anyway",
                      std::chrono::duration_cast<std::chrono::seconds>(STOP_WRITE_LIMIT).count());
    }
}

asio::awaitable<void> run(Distributor& engine, runtime::Receiver<Input> input,
                          runtime::Receiver<Input> delivered,
                          runtime::Sender<TransportCommand> transport,
                          runtime::Sender<ConnectorCall> connector,
                          runtime::Sender<Notify> notify, persist::FileWriter* writer,
                          runtime::Receiver<std::monostate> stop) {
    const auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<Outlets>();
    out->transport = start_backlog(ex, std::move(transport), "transport task is gone");
    out->connector = start_backlog(ex, std::move(connector), "connector task is gone");
    out->notify = std::move(notify);
    if (writer != nullptr) engine.hand_out_history_writes();
    // What follows every turn: the queue step, the writes it made, then its effects.
    auto finish_turn = [&engine, &out, writer] {
        engine.step();
        if (writer != nullptr) hand_over_writes(engine, out, *writer);
        perform(engine, *out);
    };
    // When both timers are due in the same turn, they take turns.
    bool retry_first = true;

    finish_turn();

    for (;;) {
        const runtime::Deadline wakeup =
            earlier(earlier(earlier(engine.next_wakeup(), engine.delivery_deadline()),
                            engine.history_deadline()),
                    out->hold_deadline());
        auto selected = co_await runtime::select(input, delivered, stop, wakeup);
        if (std::holds_alternative<runtime::Third<std::monostate>>(selected)) {
            std::function<void()> finish = finish_turn;
            co_await last_turn(engine, delivered, finish, writer);
            co_return;
        }
        if (auto* received = std::get_if<runtime::First<Input>>(&selected)) {
            if (!received->value) co_return;  // every sender is gone
            engine.handle(std::move(*received->value));
            co_await gather(input, delivered);
            take_ready(engine, delivered, input);
        } else if (auto* report = std::get_if<runtime::Second<Input>>(&selected)) {
            if (!report->value) {
                delivered = {};  // the connector is gone; stop listening for it
                continue;
            }
            engine.handle(std::move(*report->value));
            take_ready(engine, delivered, input);
        } else {
            const auto now = std::chrono::steady_clock::now();
            out->release(now);  // a command held behind a slow write may be due to go on
            const auto retry = engine.retry_deadline();
            const auto watchdog = engine.watchdog_deadline();
            const bool retry_due = retry && *retry <= now;
            const bool watchdog_due = watchdog && *watchdog <= now;
            if (retry_due && (!watchdog_due || retry_first)) {
                engine.on_retry_due();
            } else if (watchdog_due) {
                engine.on_watchdog();
            }
            // Otherwise a connector call held for an app may go now, or the message logs that
            // hold only new pushes are due: the step does both.
            if (retry_due && watchdog_due) retry_first = !retry_first;
        }
        finish_turn();
    }
}

}  // namespace quelmar

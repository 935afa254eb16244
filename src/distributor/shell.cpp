#include "distributor/shell.hpp"

#include "distributor/detail.hpp"
#include "runtime/select.hpp"

namespace quelmar {

using engine_detail::logger;

namespace {

struct Outlets {
    runtime::Sender<TransportCommand> transport;
    runtime::Sender<ConnectorCall> connector;
    runtime::Sender<Notify> notify;
};

// Performs the engine's effects in the order it produced them.
boost::asio::awaitable<void> perform(Distributor& engine, Outlets& out) {
    for (auto& effect : engine.take_effects()) {
        if (auto* command = std::get_if<TransportCommand>(&effect)) {
            if (!co_await out.transport.send(std::move(*command)))
                logger().error("transport task is gone");
        } else if (auto* call = std::get_if<ConnectorCall>(&effect)) {
            if (!co_await out.connector.send(std::move(*call)))
                logger().error("connector task is gone");
        } else {
            // The GUI can always ask again; a full or missing relay must never hold the engine.
            (void)out.notify.try_send(std::move(std::get<Notify>(effect)));
        }
    }
}

}  // namespace

boost::asio::awaitable<void> run(Distributor& engine, runtime::Receiver<Input> input,
                                 runtime::Sender<TransportCommand> transport,
                                 runtime::Sender<ConnectorCall> connector,
                                 runtime::Sender<Notify> notify) {
    Outlets out{std::move(transport), std::move(connector), std::move(notify)};
    // When both timers are due in the same turn, they take turns.
    bool retry_first = true;

    engine.step();
    co_await perform(engine, out);

    for (;;) {
        auto selected = co_await runtime::select(input, engine.next_wakeup());
        if (auto* received = std::get_if<runtime::First<Input>>(&selected)) {
            if (!received->value) co_return;  // every sender is gone
            engine.handle(std::move(*received->value));
        } else {
            const auto now = std::chrono::steady_clock::now();
            const auto retry = engine.retry_deadline();
            const auto watchdog = engine.watchdog_deadline();
            const bool retry_due = retry && *retry <= now;
            const bool watchdog_due = watchdog && *watchdog <= now;
            if (retry_due && (!watchdog_due || retry_first)) {
                engine.on_retry_due();
            } else if (watchdog_due) {
                engine.on_watchdog();
            } else {
                continue;  // nothing is due after all
            }
            if (retry_due && watchdog_due) retry_first = !retry_first;
        }
        engine.step();
        co_await perform(engine, out);
    }
}

}  // namespace quelmar

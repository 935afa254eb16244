// quelmard: start-up, wiring and shutdown. Everything the daemon does happens in the components
// started here; this file only puts them together and waits for the signal to stop.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.hpp"
#include "history.hpp"
#include "quelmar/error.hpp"
#include "state.hpp"

namespace {

using quelmar::Error;
using quelmar::MessageHistory;
using quelmar::Result;
using quelmar::Store;
namespace log = quelmar::log;
namespace asio = boost::asio;

constexpr const char* BANNER = "quelmard 0.4.1 starting";

// What start-up builds and the running daemon keeps until it stops.
struct Daemon {
    Store store;
    MessageHistory history;
};

// Loads the persistent state and the message history and starts every task on `io`, in the
// order in which each needs the one before. A failure here ends the process with the error report.
Result<Daemon> start([[maybe_unused]] asio::io_context& io) {
    auto core = log::logger(log::CORE);

    auto path = Store::default_path();
    if (!path) return std::move(path).error();
    auto store = Store::open(*path).context("opening " + path->string());
    if (!store) return std::move(store).error();
    core->info("{} registration(s) restored from {}", store->state().registrations.size(),
               path->string());

    auto dir = MessageHistory::default_dir();
    if (!dir) return std::move(dir).error();
    const bool record_payloads = store->state().settings.record_payloads;
    MessageHistory history = MessageHistory::open(*dir, record_payloads);
    core->info("{} message log(s) restored from {} (payload recording {})", history.log_count(),
               dir->string(), history.record_payloads() ? "on" : "off");

    return Daemon{std::move(*store), std::move(history)};
}

// The stop signals. They are caught from the start, before anything is loaded, so that a stop
// request that arrives while the daemon is still starting is kept and honoured once it runs,
// instead of killing it half-way through.
struct StopSignals {
    explicit StopSignals(asio::io_context& io) : set(io) {}
    asio::signal_set set;
    bool interrupt_unavailable = false;
};

Result<std::unique_ptr<StopSignals>> catch_stop_signals(asio::io_context& io) {
    auto signals = std::make_unique<StopSignals>(io);
    boost::system::error_code ec;
    signals->set.add(SIGTERM, ec);
    if (ec) return Error::from_code(ec).context("installing the SIGTERM handler");
    signals->set.add(SIGINT, ec);
    // Without an interrupt handler the daemon could not be stopped from a terminal the usual way;
    // it stops as if interrupted.
    if (ec) signals->interrupt_unavailable = true;
    return signals;
}

// Runs `io` until SIGTERM or an interrupt arrives, then logs which one it was.
void run_until_signal(asio::io_context& io, StopSignals& signals) {
    std::optional<int> received;
    if (signals.interrupt_unavailable) {
        received = SIGINT;
    } else {
        signals.set.async_wait([&](const boost::system::error_code& error, int signal) {
            // A failed wait counts as an interrupt, so the daemon never runs on unstoppable.
            received = error ? SIGINT : signal;
            io.stop();
        });
        io.run();
    }

    auto core = log::logger(log::CORE);
    if (received == SIGTERM) {
        core->info("SIGTERM received; shutting down");
    } else {
        core->info("interrupted; shutting down");
    }
}

}  // namespace

int main() {
    std::unique_ptr<asio::io_context> io;
    try {
        // One thread: sd-bus is not thread-safe, and every task shares this one context.
        io = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }

    log::init();
    log::logger(log::CORE)->info(BANNER);

    auto signals = catch_stop_signals(*io);
    if (!signals) {
        std::fputs(signals.error().report().c_str(), stderr);
        return 1;
    }
    auto daemon = start(*io);
    if (!daemon) {
        std::fputs(daemon.error().report().c_str(), stderr);
        return 1;
    }
    run_until_signal(*io, **signals);
    return 0;
}

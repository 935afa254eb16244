// quelmard: start-up, wiring and shutdown. Everything the daemon does happens in the components
// started here; this file only puts them together and waits for the signal to stop.
#include <chrono>
#include <csignal>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "base/random.hpp"
#include "bus/connection.hpp"
#include "bus/message.hpp"
#include "apps/connector.hpp"
#include "platform/connman.hpp"
#include "apps/dbus_distributor.hpp"
#include "manager/dbus_manager.hpp"
#include "distributor/distributor.hpp"
#include "distributor/shell.hpp"
#include "store/file_writer.hpp"
#include "store/history.hpp"
#include "platform/mce.hpp"
#include "quelmar/bus_names.hpp"
#include "quelmar/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/spawn.hpp"
#include "store/state.hpp"
#include "transport/ntfy/subscription.hpp"
#include "transport/transport.hpp"

namespace {

using quelmar::Error;
using quelmar::Input;
using quelmar::MessageHistory;
using quelmar::Result;
using quelmar::Store;
using quelmar::TransportEvent;
namespace log = quelmar::log;
namespace asio = boost::asio;
namespace runtime = quelmar::runtime;
namespace bus = quelmar::bus;

constexpr const char* BANNER = "quelmard " QUELMAR_VERSION " starting";
constexpr const char* BUS_NAME = quelmar::names::DISTRIBUTOR_BUS_NAME;
constexpr std::size_t CHANNEL_CAPACITY = 64;

// The transport's time limits. QUELMAR_KEEPALIVE_SCALE=N (for tests) runs the keep-alive N times
// faster: the learned intervals and the time a ping waits for its answer.
quelmar::net::Timeouts keepalive_timeouts() {
    quelmar::net::Timeouts timeouts;
    const char* scale = std::getenv("QUELMAR_KEEPALIVE_SCALE");
    if (scale == nullptr || *scale == '\0') return timeouts;
    char* end = nullptr;
    const double n = std::strtod(scale, &end);
    if (end == nullptr || *end != '\0' || !(n >= 1.0) || n > 1e6) {
        quelmar::log::logger(quelmar::log::CORE)
            ->warn("ignoring QUELMAR_KEEPALIVE_SCALE={}: not a number from 1 to 1000000", scale);
        return timeouts;
    }
    timeouts.keepalive_scale = n;
    // The answer still needs the time a loaded test machine takes to pass a frame on.
    const std::chrono::duration<double> pong = timeouts.pong / n;
    timeouts.pong = std::max<quelmar::net::Timeouts::Duration>(
        std::chrono::duration_cast<quelmar::net::Timeouts::Duration>(pong),
        std::chrono::milliseconds(200));
    return timeouts;
}

// Hands every transport event to the engine, waiting for room in its input channel. A push's
// arrival starts its delivery for the keep-alive task.
asio::awaitable<void> forward_transport_events(runtime::Receiver<TransportEvent> events,
                                               runtime::Sender<Input> input,
                                               quelmar::mce::Deliveries keep_alive) {
    while (auto event = co_await events.receive()) {
        if (const auto* push = std::get_if<quelmar::event::Notification>(&*event)) {
            keep_alive.started(push->channel_id, push->version);
        }
        Input forwarded = quelmar::input::Transport{std::move(*event)};
        if (!co_await input.send(std::move(forwarded))) co_return;
    }
}

// Hands the connector's reports to the engine; the report of a push ends that push's delivery
// for the keep-alive task, taken or not. (A push that waits in the engine behind its app's
// earlier calls ends with its time bound there.)
asio::awaitable<void> forward_delivery_reports(runtime::Receiver<Input> reports,
                                               runtime::Sender<Input> engine,
                                               quelmar::mce::Deliveries keep_alive) {
    while (auto report = co_await reports.receive()) {
        if (const auto* ended = std::get_if<quelmar::input::Ended>(&*report);
            ended != nullptr && !ended->channel_id.empty()) {
            keep_alive.ended(ended->channel_id, ended->version);
        }
        if (!co_await engine.send(std::move(*report))) co_return;
    }
}

// Asks the bus once which names it can start on demand; the engine marks registrations whose
// application cannot be started. Without an answer the engine keeps its empty list, which means
// "every application counts as available".
asio::awaitable<void> query_activatable_names(bus::Connection connection,
                                              runtime::Sender<Input> input) {
    auto fail = [](const Error& e) {
        log::logger(log::CORE)->debug("could not list activatable services: {}", e.to_string());
    };
    auto call = connection.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "ListActivatableNames");
    if (!call) co_return fail(call.error());
    auto reply = co_await connection.call(std::move(*call), bus::DEFAULT_CALL_TIMEOUT);
    if (!reply) co_return fail(reply.error());
    auto names = reply->read<std::vector<std::string>>();
    if (!names) co_return fail(names.error());
    Input message = quelmar::input::ActivatableNames{std::move(*names)};
    co_await input.send(std::move(message));
}

// Runs `task` on `io` until it completes, for the start-up steps that talk to the bus.
quelmar::Status run_to_completion(asio::io_context& io, asio::awaitable<quelmar::Status> task) {
    std::optional<quelmar::Status> outcome;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, quelmar::Status r) {
        if (!e) {
            outcome.emplace(std::move(r));
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            outcome.emplace(Error(ex.what()));
        }
    });
    while (!outcome && io.run_one() > 0) {
    }
    if (io.stopped()) io.restart();
    if (!outcome) return Error("the event loop stopped during start-up");
    return std::move(*outcome);
}

// Sets `owner` to the unique name that owns `name` on the bus, if any.
asio::awaitable<quelmar::Status> find_owner(bus::Connection connection, std::string name,
                                            std::optional<std::string>& owner) {
    auto found = co_await connection.get_name_owner(std::move(name));
    if (found) owner = std::move(*found);
    co_return quelmar::Status();
}

// Takes the well-known `name` for `connection`. When another connection owns it, that is nearly
// always a quelmard started before this one (by the session, by D-Bus activation or by hand), and
// the report says so in plain words.
quelmar::Status take_name(asio::io_context& io, const bus::Connection& connection,
                          const std::string& name) {
    auto named = run_to_completion(io, connection.request_name(name));
    if (named) return named;
    std::optional<std::string> owner;
    (void)run_to_completion(io, find_owner(connection, name, owner));
    if (owner) {
        return Error(name + " is owned by " + *owner)
            .context("another quelmard is already running on this session bus");
    }
    return std::move(named).error().context("taking " + name + " on the session bus");
}

// The management interface gets a session-bus connection and a name of its own. Sandboxed push
// apps may talk to the distributor's name, and their D-Bus proxy then also lets them reach the
// unique connection that owns it; nothing an app must not use may be served there. Only the
// settings application is allowed to talk to org.quelmar.Manager.
Result<bus::Connection> serve_management(asio::io_context& io, runtime::Sender<Input> input) {
    auto connection = bus::Connection::open_user(io.get_executor())
                          .context("connecting to the session bus for management");
    if (!connection) return std::move(connection).error();
    quelmar::dbus_manager::Verify verify = [](const quelmar::ntfy::NtfyConfig& config) {
        return quelmar::ntfy::verify(config);
    };
    // The object exists before the name is requested, so no client can reach the name first.
    if (auto served = quelmar::dbus_manager::serve(*connection, std::move(input), verify);
        !served) {
        return std::move(served).error();
    }
    const std::string name = quelmar::dbus_manager::BUS_NAME;
    if (auto named = take_name(io, *connection, name); !named) return std::move(named).error();
    log::logger(log::CORE)->info("serving {}", name);
    return connection;
}

// Called when something the daemon cannot work without is gone (a task ended, the bus connection
// was lost), with the reason.
using OnFailure = std::function<void(std::string reason)>;

// Ends the daemon with a failure when the bus drops `connection`: nothing reaches it any more.
void watch_connection(const bus::Connection& connection, const std::string& what,
                      const OnFailure& failed) {
    connection.on_lost([what, failed](const Error& cause) {
        failed(cause.context(what + " is lost").to_string());
    });
}

// A session bus that cannot be reached, said in plain words before the library's own ("No medium
// found" is what a shell without a user session gets).
Error explain_session_bus(Error error) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string why;
    if (address != nullptr && *address != '\0') {
        why = "the session bus that DBUS_SESSION_BUS_ADDRESS names cannot be reached";
    } else if (runtime == nullptr || *runtime == '\0') {
        why = "there is no session bus to serve on, as neither DBUS_SESSION_BUS_ADDRESS nor "
              "XDG_RUNTIME_DIR is set";
    } else {
        why = "there is no session bus to serve on, as DBUS_SESSION_BUS_ADDRESS is not set and " +
              std::string(runtime) + "/bus cannot be reached";
    }
    return std::move(error).context(
        why + "; quelmard belongs in a user's login session, where systemd or D-Bus activation "
              "starts it");
}

// What start-up builds and the running daemon keeps until it stops.
struct Daemon {
    // Destroyed last among these: the message logs handed to it are written before the process
    // ends.
    std::unique_ptr<quelmar::persist::FileWriter> writer;
    std::unique_ptr<quelmar::Distributor> engine;
    runtime::Sender<Input> input;  // main's own sender: the input channel never closes while we run
    bus::Connection management;
    runtime::Sender<std::monostate> stop;  // tells the engine to take its last turn
};

// Loads the persistent state and the message history, connects to the session bus, serves the
// interface objects, claims the bus name and starts every task on `io`, in the order in which
// each needs the one before. A failure here ends the process with the error report. Later,
// `failed` hears of the end of a task the daemon cannot work without (the engine, the transport
// task, the forwarders of its events and of the delivery reports, the connector task) and of the
// loss of the session bus.
Result<Daemon> start(asio::io_context& io, const OnFailure& failed) {
    auto core = log::logger(log::CORE);
    quelmar::autopush::install_crypto_provider();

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

    auto [input_tx, input_rx] = runtime::channel<Input>(CHANNEL_CAPACITY);
    auto [commands_tx, commands_rx] = runtime::channel<quelmar::TransportCommand>(CHANNEL_CAPACITY);
    auto [events_tx, events_rx] = runtime::channel<TransportEvent>(CHANNEL_CAPACITY);
    auto [calls_tx, calls_rx] = runtime::channel<quelmar::ConnectorCall>(CHANNEL_CAPACITY);
    auto [notify_tx, notify_rx] = runtime::channel<quelmar::Notify>(CHANNEL_CAPACITY);
    // The connector's delivery reports have a channel of their own that the engine always reads:
    // in the shared input channel they could queue behind transport events while the engine
    // waits for the connector, and a burst of pushes would stall both for good.
    auto [delivered_tx, delivered_rx] = runtime::channel<Input>(CHANNEL_CAPACITY);
    auto [reports_tx, reports_rx] = runtime::channel<Input>(CHANNEL_CAPACITY);
    auto [stop_tx, stop_rx] = runtime::channel<std::monostate>(1);
    auto [deliveries, followed] = quelmar::mce::follow();

    auto ex = io.get_executor();
    // The message logs and the ntfy cursor are written on a thread of their own, so that the
    // loop never waits for the disk. (state.json is not: see Store.)
    auto writer = std::make_unique<quelmar::persist::FileWriter>(ex);
    quelmar::persist::FileWriter::set_shared(writer.get());
    auto connection = bus::Connection::open_user(ex).context("connecting to the session bus");
    if (!connection) return explain_session_bus(std::move(connection).error());
    watch_connection(*connection, "the session bus connection", failed);
    // The objects exist before the name is requested, so no client can reach the name first.
    if (auto served = quelmar::dbus_distributor::serve(*connection, input_tx); !served) {
        return std::move(served).error();
    }
    // The management name is taken first: once the distributor's name appears (what systemd and
    // the tests wait for), both are served.
    auto management = serve_management(io, input_tx);
    if (!management) return std::move(management).error();
    watch_connection(*management, "the management bus connection", failed);
    if (auto named = take_name(io, *connection, BUS_NAME); !named) {
        return std::move(named).error();
    }
    core->info("serving {}", BUS_NAME);

    std::vector<std::string> channels;
    for (const auto& r : store->state().registrations) {
        if (r.channel_id) channels.push_back(*r.channel_id);
    }
    auto provider = store->state().provider;

    runtime::spawn_detached(ex, quelmar::mce::run(std::move(followed)), "the keep-alive task");
    runtime::spawn_essential(
        ex, forward_transport_events(std::move(events_rx), input_tx, deliveries),
        "the transport-event forwarder", failed);
    runtime::spawn_essential(
        ex,
        forward_delivery_reports(std::move(reports_rx), std::move(delivered_tx),
                                 std::move(deliveries)),
        "the delivery-report forwarder", failed);
    runtime::spawn_essential(
        ex,
        quelmar::autopush::run(std::move(channels), std::move(provider), std::move(commands_rx),
                               events_tx, keepalive_timeouts()),
        "the transport task", failed);
    runtime::spawn_essential(
        ex, quelmar::connector::run(*connection, std::move(calls_rx), std::move(reports_tx)),
        "the connector task", failed);
    runtime::spawn_detached(ex, quelmar::connman::run(input_tx), "the network monitor");
    runtime::spawn_detached(ex, query_activatable_names(*connection, input_tx),
                            "the activatable-names query");
    runtime::spawn_detached(
        ex, quelmar::dbus_manager::emit_change_signals(*management, std::move(notify_rx)),
        "the change-signal relay");

    auto engine = std::make_unique<quelmar::Distributor>(std::move(*store), std::move(history),
                                                         quelmar::steady_monotonic_clock(),
                                                         quelmar::system_random());
    runtime::spawn_essential(
        ex,
        quelmar::run(*engine, std::move(input_rx), std::move(delivered_rx), std::move(commands_tx),
                     std::move(calls_tx), std::move(notify_tx), writer.get(), std::move(stop_rx)),
        "the engine", failed);
    return Daemon{std::move(writer), std::move(engine), std::move(input_tx),
                  std::move(*management), std::move(stop_tx)};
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

// How the running daemon ends: a stop signal, or a failure it cannot work on after.
struct Ending {
    std::optional<std::string> failure;
    bool stopping = false;  // a stop signal came: the engine's end is the one asked for
};

// How long a stop may take in all: the engine's last turn, with its waits for the reports of
// the calls still out (1 s) and for the disk (5 s).
constexpr std::chrono::seconds STOP_LIMIT{8};

// Runs `io` until SIGTERM or an interrupt arrives, or `ending` holds a failure, and logs which.
// Returns the exit status: 0 after a signal; 1 after a failure, so that the service manager
// starts the daemon again.
// A stop lets the engine take a last turn (the delivery reports in hand are marked, the message
// logs written), bounded by STOP_LIMIT, so that a start right after hands no push twice.
int run_until_stopped(asio::io_context& io, StopSignals& signals, Ending& ending,
                      runtime::Sender<std::monostate>& engine_stop) {
    auto core = log::logger(log::CORE);
    auto announce = [&core](int signal) {
        if (signal == SIGTERM) {
            core->info("SIGTERM received; shutting down");
        } else {
            core->info("interrupted; shutting down");
        }
    };
    if (signals.interrupt_unavailable) {
        announce(SIGINT);
        return 0;
    }
    std::optional<int> received;
    asio::steady_timer limit(io);
    if (!ending.failure) {
        signals.set.async_wait([&](const boost::system::error_code& error, int signal) {
            // A failed wait counts as an interrupt, so the daemon never runs on unstoppable.
            received = error ? SIGINT : signal;
            announce(*received);
            if (ending.failure) return;  // stopping already
            ending.stopping = true;
            // The engine ends its task after its last turn, which stops the loop (`failed`).
            if (engine_stop.try_send(std::monostate{}) != runtime::TrySend::Sent) {
                io.stop();
                return;
            }
            limit.expires_after(STOP_LIMIT);
            limit.async_wait([&io](const boost::system::error_code& e) {
                if (!e) io.stop();
            });
        });
        io.run();
    }

    if (!received && ending.failure) {
        core->error("{}; stopping with a failure status", *ending.failure);
        return 1;
    }
    return 0;
}

constexpr const char* USAGE =
    "Usage: quelmard [--help | --version]\n"
    "\n"
    "The UnifiedPush distributor of this user session. It serves\n"
    "org.unifiedpush.Distributor.Quelmar and org.quelmar.Manager on the session bus and\n"
    "runs until SIGTERM or an interrupt. The systemd user unit quelmard.service or D-Bus\n"
    "activation starts it; quelmarctl(1) manages it.\n"
    "\n"
    "Environment:\n"
    "  QUELMAR_LOG         log filter, e.g. \"info,quelmard::ntfy=debug\" (default info;\n"
    "                      SPDLOG_LEVEL is read as well)\n"
    "  QUELMAR_LOG_STYLE   colours in log lines: auto, always or never\n"
    "  QUELMAR_AUTOPUSH_URL  the Autopush server to use instead of the built-in one\n"
    "  QUELMAR_KEEPALIVE_SCALE  for tests: run the keep-alive (learned ping intervals and\n"
    "                      the wait for an answer) this many times faster\n"
    "  SSL_CERT_FILE       a file of trusted CA certificates (PEM) to use instead of the\n"
    "                      system's store, e.g. for a push server with its own CA\n"
    "\n"
    "Data: $XDG_DATA_HOME/quelmar (~/.local/share/quelmar). See quelmard(8).\n";

// The daemon takes no arguments but the two that every program answers. Returns the exit status
// when the process should end here, nothing when the daemon should start.
std::optional<int> handle_arguments(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::fputs(USAGE, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && first == "--version") {
        std::fputs("quelmard " QUELMAR_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // A usage error: the daemon does not start (a service manager that passed it stays failed).
    if (argc == 2) {
        std::fprintf(stderr, "quelmard: unknown argument '%s'\n", argv[1]);
    } else {
        std::fputs("quelmard: too many arguments\n", stderr);
    }
    std::fputs("Usage: quelmard [--help | --version]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = handle_arguments(argc, argv)) return *status;

    std::unique_ptr<asio::io_context> io;
    try {
        // One thread: sd-bus is not thread-safe, and every task shares this one context.
        io = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
        log::write_failure(std::string("Error: could not set up the event loop: ") + e.what() +
                           "\n");
        return 1;
    }

    log::init();
    log::logger(log::CORE)->info(BANNER);

    auto signals = catch_stop_signals(*io);
    if (!signals) {
        log::write_failure(signals.error().report());
        return 1;
    }
    Ending ending;
    OnFailure failed = [&ending, &io = *io](std::string reason) {
        if (ending.stopping) {
            io.stop();  // the engine's last turn is over (or a task ended on the way out)
            return;
        }
        if (ending.failure) return;  // the first reason is the one that counts
        ending.failure = std::move(reason);
        io.stop();
    };
    auto daemon = start(*io, failed);
    if (!daemon) {
        log::write_failure(daemon.error().report());
        return 1;
    }
    const int status = run_until_stopped(*io, **signals, ending, daemon->stop);
    if (ending.stopping && !daemon->writer->drain_for(std::chrono::milliseconds(0))) {
        // The disk is stuck (logged by the engine): the writer's thread cannot be joined in time,
        // and what it writes is whole or not there (temporary file, rename).
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

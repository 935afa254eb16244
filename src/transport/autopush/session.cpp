#include "transport/autopush/session.hpp"

#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/rate_limit.hpp"
#include "quelmar/overloaded.hpp"

namespace quelmar::autopush {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::shared_ptr<log::Logger> logger() {
    return log::logger(log::AUTOPUSH);
}

session_end::Failed failed(std::string message) {
    return session_end::Failed{std::move(message), true};
}

}  // namespace

std::string server_url() {
    const char* env = std::getenv("QUELMAR_AUTOPUSH_URL");
    if (env != nullptr && *env != '\0') return env;
    return DEFAULT_URL;
}

awaitable<std::optional<SessionEnd>> send(net::WebSocket& socket, const Outgoing& outgoing) {
    // Queued, not awaited: the session goes on reading commands while the server takes its time,
    // and a write that fails or stalls ends reading with its reason.
    socket.queue_text(outgoing.to_text());
    co_return std::nullopt;
}

namespace {

// What one command does to a running session: nothing, or how the session ends.
awaitable<std::optional<SessionEnd>> on_command(net::WebSocket& socket,
                                                std::optional<TransportCommand> command,
                                                const net::Timeouts& timeouts) {
    if (!command) co_return session_end::Closed{};  // the engine is gone: no polite close
    // (Plain branches rather than std::visit over coroutine lambdas: GCC 12 mishandles
    // temporaries inside a co_await expression.)
    if (std::holds_alternative<transport_command::Connect>(*command)) co_return std::nullopt;
    if (std::holds_alternative<transport_command::Disconnect>(*command)) {
        co_await socket.close(timeouts.close);
        co_return session_end::Closed{};
    }
    if (auto* c = std::get_if<transport_command::Register>(&*command)) {
        Outgoing message = Outgoing::Register{std::move(c->channel_id), std::move(c->key)};
        co_return co_await send(socket, message);
    }
    if (auto* c = std::get_if<transport_command::Unregister>(&*command)) {
        Outgoing message = Outgoing::Unregister{std::move(c->channel_id)};
        co_return co_await send(socket, message);
    }
    if (auto* c = std::get_if<transport_command::Ack>(&*command)) {
        Outgoing message = Outgoing::Ack{std::move(c->channel_id), std::move(c->version)};
        co_return co_await send(socket, message);
    }
    // Reconfigure ends the session even when the new provider is Autopush again.
    auto& c = std::get<transport_command::Reconfigure>(*command);
    co_await socket.close(timeouts.close);
    co_return session_end::Reconfigure{std::move(c.channels), std::move(c.provider)};
}

// What one item from the reader does: nothing, or how the session ends.
awaitable<std::optional<SessionEnd>> on_incoming(net::WebSocket& socket, net::Incoming incoming,
                                                 runtime::Sender<TransportEvent>& events,
                                                 const net::Timeouts& timeouts) {
    if (auto* end = std::get_if<net::ReadEnd>(&incoming)) {
        co_return net::socket_error_end(*end, log::AUTOPUSH);
    }
    auto& message = std::get<net::Message>(incoming);
    if (!message.text) {
        log::limited(*logger(), log::server_lines(), "autopush binary message", log::Level::warn,
                     "ignoring a binary message from the server ({} bytes){}",
                     message.data.size());
        co_return std::nullopt;
    }
    auto parsed = Incoming::parse(message.data);
    if (!parsed) {
        log::limited(*logger(), log::server_lines(), "autopush unparseable message",
                     log::Level::warn, "ignoring unparseable message: {}{}",
                     parsed.error().message());
        co_return std::nullopt;
    }
    if (auto* note = std::get_if<Incoming::Notification>(&parsed->message);
        note != nullptr && note->undecodable) {
        // No app can use it, and every new session would bring it again: the server is told to
        // forget it.
        log::limited(*logger(), log::server_lines(), "autopush undecodable push",
                     log::Level::warn, "dropping push '{}' on {}: its payload is not valid "
                     "base64url{}",
                     note->version, note->channel_id);
        if (note->version.empty()) co_return std::nullopt;
        Outgoing ack = Outgoing::Ack{note->channel_id, note->version};
        co_return co_await send(socket, ack);
    }
    if (auto* refused = std::get_if<Incoming::Refused>(&parsed->message)) {
        if (!refused->acknowledge) {
            if (refused->channel_id.empty()) {
                // A hello answer: without it the session never counts as up, and the engine's
                // watchdog ends it.
                logger()->warn("ignoring the server's hello: {}", refused->reason);
            } else {
                log::limited(*logger(), log::server_lines(), "autopush refused answer",
                             log::Level::warn, "ignoring an answer for channel {}: {}{}",
                             refused->channel_id, refused->reason);
            }
            co_return std::nullopt;
        }
        // Nobody can hold it, and the server would send it again in every session.
        log::limited(*logger(), log::server_lines(), "autopush refused push", log::Level::warn,
                     "refusing push '{}' on {}: {}; acknowledging it so that it is not sent "
                     "again{}",
                     refused->version, refused->channel_id, refused->reason);
        // The acknowledgement names the server's long id back to it: the session waits until it
        // is written before it reads on, so that such frames cannot pile up while the server
        // does not read (a write that stalls ends the session).
        std::string ack =
            Outgoing(Outgoing::Ack{std::move(refused->channel_id), std::move(refused->version)})
                .to_text();
        bool timed_out = false;
        auto written =
            co_await socket.send_text_within(std::move(ack), timeouts.write, timed_out);
        if (timed_out) {
            co_return failed("could not send within " + net::seconds_text(timeouts.write));
        }
        if (!written) co_return failed("could not send: " + written.error().to_string());
        co_return std::nullopt;
    }
    if (auto* hello = std::get_if<Incoming::Hello>(&parsed->message);
        hello != nullptr && hello->status != 200) {
        // A refused hello leaves a session that can carry nothing: it ends here, so that the
        // engine's next Connect opens a new one instead of meeting this one still open. Busy or
        // failing (429, 5xx) may pass, and the engine retries with its back-off; any other
        // refusal waits for the user or the network.
        co_await socket.close(timeouts.close);
        co_return session_end::Failed{
            "server rejected hello with status " + std::to_string(hello->status),
            hello_refusal_is_transient(hello->status)};
    }
    if (auto event = to_event(*parsed)) {
        if (!co_await events.send(std::move(*event))) co_return session_end::Closed{};
    }
    co_return std::nullopt;
}

}  // namespace

awaitable<SessionEnd> session(const std::optional<std::string>& uaid,
                              runtime::Receiver<TransportCommand>& commands,
                              runtime::Sender<TransportEvent>& events,
                              const net::Timeouts& timeouts, net::SessionKeepAlive& keepalive) {
    std::string url = server_url();
    logger()->info("connecting to {}", url);
    net::ConnectOptions options{url, std::nullopt, timeouts.connect, timeouts.write};
    auto connected = co_await net::WebSocket::connect(std::move(options));
    if (auto* error = std::get_if<net::ConnectError>(&connected)) {
        co_return std::visit(
            Overloaded{
                [&](const net::connect_error::TimedOut&) -> SessionEnd {
                    return failed("could not connect: no handshake within " +
                                  net::seconds_text(timeouts.connect));
                },
                [](const net::connect_error::Declined& d) -> SessionEnd {
                    return failed(
                        "could not connect: the server refused the WebSocket upgrade (HTTP " +
                        std::to_string(d.status) + ")");
                },
                [](const net::connect_error::Failed& f) -> SessionEnd {
                    return failed("could not connect: " + f.message);
                },
            },
            *error);
    }
    auto socket = std::move(std::get<std::unique_ptr<net::WebSocket>>(connected));

    bool timed_out = false;
    std::string hello_text = Outgoing(Outgoing::Hello{uaid}).to_text();
    auto hello =
        co_await socket->send_text_within(std::move(hello_text), timeouts.hello, timed_out);
    if (timed_out)
        co_return failed("could not send hello within " + net::seconds_text(timeouts.hello));
    if (!hello) co_return failed("could not send hello: " + hello.error().to_string());

    // The first ping goes out one interval after the last frame (the hello's answer, usually),
    // counting time the phone slept; the socket pings by itself from now on, also while this
    // loop waits for the engine.
    if (auto pinging = socket->keep_alive(keepalive.policy()); !pinging) {
        co_return failed(pinging.error().to_string());
    }
    // Autopush has no deadline of its own besides the ping's. What the pings learn wakes the
    // loop through this timer, to be handed on.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer never(ex, asio::steady_timer::time_point::max());
    keepalive.on_change([&never] { never.cancel(); });

    for (;;) {
        if (auto learned = keepalive.take_change()) {
            if (!co_await events.send(std::move(*learned))) co_return session_end::Closed{};
        }
        net::Woken woken = co_await net::wait_any(commands, *socket, never);
        std::optional<SessionEnd> end;
        if (woken.command && woken.command_first)
            end = co_await on_command(*socket, std::move(*woken.command), timeouts);
        if (!end && woken.incoming) {
            end = co_await on_incoming(*socket, std::move(*woken.incoming), events, timeouts);
        }
        if (!end && woken.command && !woken.command_first) {
            end = co_await on_command(*socket, std::move(*woken.command), timeouts);
        }
        if (end) co_return std::move(*end);
    }
}

}  // namespace quelmar::autopush

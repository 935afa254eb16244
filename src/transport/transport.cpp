#include "transport/transport.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include "transport/autopush/session.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "transport/ntfy/subscription.hpp"
#include "quelmar/overloaded.hpp"

namespace quelmar::autopush {

void install_crypto_provider() {
    static bool installed = false;
    if (installed) {
        log::logger(log::AUTOPUSH)->debug("the TLS library is already initialised");
        return;
    }
    // Loads the error strings and algorithms once, up front, instead of lazily on the first
    // connection (which OpenSSL would do on whichever thread got there first).
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    installed = true;
}

void reconfigure(Provider& current, Provider next) {
    bool same_server =
        current.is_ntfy() && next.is_ntfy() && current.ntfy_config().url == next.ntfy_config().url;
    bool both_autopush = current.is_autopush() && next.is_autopush();
    if (!same_server && !both_autopush) ntfy::forget_cursor();
    current = std::move(next);
}

std::optional<TransportEvent> end_event(const SessionEnd& end, std::string_view target) {
    return std::visit(Overloaded{
                          [](const session_end::Closed&) -> std::optional<TransportEvent> {
                              return event::Disconnected{"", true};
                          },
                          [](const session_end::Eof&) -> std::optional<TransportEvent> {
                              return event::Disconnected{"", true};
                          },
                          [target](const session_end::Failed& f)
                              -> std::optional<TransportEvent> {
                              // The engine logs it, at the level that the failures so far
                              // call for.
                              log::logger(target)->debug("push session ended: {}", f.message);
                              return event::Disconnected{f.message, f.retry};
                          },
                          [](const session_end::Reconfigure&) -> std::optional<TransportEvent> {
                              return std::nullopt;
                          },
                      },
                      end);
}

boost::asio::awaitable<void> run(std::vector<std::string> channels, Provider provider,
                                 runtime::Receiver<TransportCommand> commands,
                                 runtime::Sender<TransportEvent> events, net::Timeouts timeouts) {
    for (;;) {
        std::optional<TransportCommand> command = co_await commands.receive();
        if (!command) co_return;
        if (auto* connect = std::get_if<transport_command::Connect>(&*command)) {
            // (No co_await inside ?: : GCC 12 destroys temporaries of such expressions twice.)
            SessionEnd end = session_end::Closed{};
            net::SessionKeepAlive keepalive(connect->keepalive, timeouts, base::unix_now,
                                            provider.is_ntfy() ? log::NTFY : log::AUTOPUSH);
            if (provider.is_autopush()) {
                end = co_await session(connect->uaid, commands, events, timeouts, keepalive);
            } else {
                end = co_await ntfy::drive(provider.ntfy_config(), channels, commands, events,
                                           timeouts, keepalive);
            }
            keepalive.on_change({});  // the session's own wake-up is gone
            // What the session's last pings taught reaches the engine before the end they may
            // have found.
            if (auto learned = keepalive.take_change()) {
                if (!co_await events.send(std::move(*learned))) co_return;
            }
            if (auto* r = std::get_if<session_end::Reconfigure>(&end)) {
                reconfigure(provider, std::move(r->provider));
                channels = std::move(r->channels);
                continue;
            }
            // (The provider a session ran with: a Reconfigure has been handled above.)
            const std::string_view target = provider.is_ntfy() ? log::NTFY : log::AUTOPUSH;
            if (auto ev = end_event(end, target)) {
                if (auto* d = std::get_if<event::Disconnected>(&*ev)) d->silent = keepalive.died();
                if (!co_await events.send(std::move(*ev))) co_return;
            }
        } else if (auto* r = std::get_if<transport_command::Reconfigure>(&*command)) {
            reconfigure(provider, std::move(r->provider));
            channels = std::move(r->channels);
        }
        // Disconnect, Register, Unregister and Ack without a session are dropped: nothing is
        // kept for a later session, the engine re-sends what still matters after Connected.
    }
}

}  // namespace quelmar::autopush

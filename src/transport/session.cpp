#include "transport/session.hpp"

#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "quelmar/overloaded.hpp"

namespace quelmar::net {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

session_end::Failed failed(std::string message) {
    return session_end::Failed{std::move(message), true};
}

}  // namespace

SessionEnd socket_error_end(const ReadEnd& end, std::string_view target) {
    return std::visit(Overloaded{
                          [](const read_end::Closed&) -> SessionEnd {
                              return failed("connection closed by server");
                          },
                          [target](const read_end::Eof&) -> SessionEnd {
                              log::logger(target)->debug(
                                  "push connection ended with unexpected EOF");
                              return session_end::Eof{};
                          },
                          [](const read_end::Error& e) -> SessionEnd {
                              return failed("socket error: " + e.message);
                          },
                          [](const read_end::GaveUp& g) -> SessionEnd {
                              return failed(g.message);
                          },
                      },
                      end);
}

awaitable<Woken> wait_any(runtime::Receiver<TransportCommand>& commands, WebSocket& socket,
                          asio::steady_timer& timer) {
    auto ex = co_await asio::this_coro::executor;
    // The losers are cancelled; a receive cancelled after its value was handed over still
    // reports the value (and a cancelled receive consumes nothing), so every result is looked at.
    auto result =
        co_await asio::experimental::make_parallel_group(
            commands.async_receive(ex, asio::deferred),
            socket.incoming().async_receive(ex, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& [order, command_ec, command, incoming_ec, incoming, timer_ec] = result;
    (void)order;
    static std::minstd_rand coin(std::random_device{}());
    Woken woken;
    if (!command_ec) woken.command = std::move(command);
    if (!incoming_ec) {
        // The reader always delivers how reading ended before it stops.
        woken.incoming =
            incoming ? std::move(*incoming) : Incoming{read_end::Error{"reader stopped"}};
    }
    woken.timer = !timer_ec;
    woken.command_first = (coin() & 1U) != 0;
    co_return woken;
}

}  // namespace quelmar::net

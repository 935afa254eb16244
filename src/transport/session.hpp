// What both protocols' sessions share: how the end of reading ends a session, and waiting on the
// engine's commands, the socket and a deadline at once. (The socket pings by itself.)
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "distributor/messages.hpp"
#include "runtime/channel.hpp"
#include "transport/websocket.hpp"

namespace quelmar::net {

// How the end of reading ends a session: a close frame from the server is "connection closed by
// server"; a connection that ended without one is `Eof` (logged at debug); anything else is
// "socket error: {error}"; when we gave up on the connection (a ping unanswered, a write that
// failed or stalled), the reason. All may be retried. `target` is the log target of the protocol
// in use.
SessionEnd socket_error_end(const ReadEnd& end, std::string_view target);

// What woke a session loop. Both the command and the incoming item can be present when they were
// ready together: neither may be lost.
struct Woken {
    std::optional<std::optional<TransportCommand>> command;  // inner nothing: the channel closed
    std::optional<Incoming> incoming;
    bool timer = false;  // the deadline timer expired
    bool command_first = true;  // the order to serve them in, chosen at random
};
// Waits for the next command, the next item from the socket and the timer at once.
boost::asio::awaitable<Woken> wait_any(runtime::Receiver<TransportCommand>& commands,
                                       WebSocket& socket, boost::asio::steady_timer& timer);

}  // namespace quelmar::net

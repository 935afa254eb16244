// What both protocols' sessions share: how the end of reading ends a session, and waiting on the
// engine's commands, the socket and a deadline at once. (The socket pings by itself.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "distributor/messages.hpp"
#include "runtime/channel.hpp"
#include "transport/keepalive.hpp"
#include "transport/timeouts.hpp"
#include "transport/websocket.hpp"

namespace quelmar::net {

// How the end of reading ends a session: a close frame from the server is "connection closed by
// server"; a connection that ended without one is `Eof` (logged at debug); anything else is
// "socket error: {error}"; when we gave up on the connection (a ping unanswered, a write that
// failed or stalled), the reason. All may be retried. `target` is the log target of the protocol
// in use.
SessionEnd socket_error_end(const ReadEnd& end, std::string_view target);

// A session's keep-alive: the learner of the network the engine named, or a fixed period
// (`Timeouts::ping`) when it named none. Shared by the session's sockets (an ntfy subscription
// may replace its socket); what they learn is handed to the engine, which keeps it.
class SessionKeepAlive {
  public:
    // `target`: the log target of the protocol in use.
    SessionKeepAlive(std::optional<KeepAliveSeed> seed, const Timeouts& timeouts,
                     std::function<std::int64_t()> wall_clock, std::string_view target);

    // For a new socket of the session.
    [[nodiscard]] KeepAlive policy();
    // Called whenever something worth keeping was learned (the session loop wakes through it).
    void on_change(std::function<void()> wake) { state_->wake = std::move(wake); }
    // What was learned since the last call, for the engine to keep.
    std::optional<TransportEvent> take_change();
    // Whether a ping found the connection dead: it died silently, and the server may hold
    // pushes for us since.
    [[nodiscard]] bool died() const { return state_->died; }

  private:
    struct State {
        std::optional<KeepAliveSeed> seed;
        std::optional<KeepAliveLearner> learner;
        std::chrono::nanoseconds fixed{};
        double scale = 1.0;
        bool changed = false;
        bool died = false;
        std::function<void()> wake;
    };
    std::shared_ptr<State> state_;
    std::chrono::steady_clock::duration answer_limit_;
    std::string_view target_;
};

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

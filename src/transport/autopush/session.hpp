// One session with a Mozilla Autopush server: connect, hello, then relay commands to the server
// and server messages to the engine until something ends the session.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/autopush/protocol.hpp"
#include "distributor/messages.hpp"
#include "transport/session.hpp"
#include "transport/timeouts.hpp"
#include "transport/websocket.hpp"
#include "runtime/channel.hpp"

namespace quelmar::autopush {

// The public Autopush service. QUELMAR_AUTOPUSH_URL (a ws:// or wss:// address) overrides it, for
// tests and for people who run their own Autopush server.
inline constexpr const char* DEFAULT_URL = "wss://push.services.mozilla.com";
std::string server_url();

// Runs one session until it ends. `uaid` is the stored user agent id sent in the hello.
boost::asio::awaitable<SessionEnd> session(const std::optional<std::string>& uaid,
                                           runtime::Receiver<TransportCommand>& commands,
                                           runtime::Sender<TransportEvent>& events,
                                           const net::Timeouts& timeouts,
                                           net::SessionKeepAlive& keepalive);

// Renders a message and queues it as one text frame; a failure to write it (or to write it within
// the write limit) ends the session through the socket with "could not send: {error}" (or
// "could not send within {duration}").
boost::asio::awaitable<std::optional<SessionEnd>> send(net::WebSocket& socket,
                                                       const Outgoing& outgoing);

}  // namespace quelmar::autopush

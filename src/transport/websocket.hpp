// A client WebSocket over TCP (ws://) or TLS (wss://), built on Boost.Beast.
//
// Reading: Beast closes the socket when a pending read is cancelled, so no caller ever reads the
// socket directly. One reader coroutine per socket reads every message and forwards it, and
// finally the reason the reading ended, into a small channel (`incoming()`); a session waits on
// that channel together with its other sources and may cancel that wait freely. While the channel
// is full the reader reads nothing more, so a slow consumer slows the server down instead of
// filling memory.
//
// Writing: the owner sends one thing at a time (`send_text`, `ping`, `close`). Pings from the
// server are answered by Beast, as is the server's close handshake.
//
// TLS: the peer's certificate is verified against the system's trust store (OpenSSL's default
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR), its name is checked against the host of
// the URL, and SNI is sent for host names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quelmar/error.hpp"
#include "runtime/channel.hpp"

namespace quelmar::net {

// The largest message we accept from a server. The biggest legitimate ones are an Autopush
// notification (a 4 KiB payload, base64url-encoded inside JSON) and an ntfy message (4 KiB by
// default, or base64 text for a binary body); 1 MiB leaves ample room for servers configured more
// generously while bounding what a hostile or broken server can make us allocate.
inline constexpr std::size_t MAX_MESSAGE_SIZE = std::size_t{1} << 20;

// A parsed ws:// or wss:// address.
struct Url {
    bool tls = false;
    std::string host;    // without brackets for IPv6 literals
    std::string port;    // "80"/"443" when the address names none
    std::string target;  // path and query, at least "/"

    // Fails with "invalid WebSocket URL {url}" (or a more precise reason) for anything else.
    static Result<Url> parse(std::string_view url);
};

struct ConnectOptions {
    std::string url;
    std::optional<std::string> authorization;  // value of an Authorization header, if any
    std::chrono::steady_clock::duration limit = std::chrono::seconds(30);  // TCP + TLS + upgrade
};

// Why a connection attempt failed.
namespace connect_error {
struct TimedOut {};  // the limit passed before the upgrade completed
struct Declined {    // the server answered the upgrade with another HTTP response
    std::uint16_t status;
};
struct Failed {  // anything else: resolving, TCP, TLS (including verification), the upgrade
    std::string message;
};
}  // namespace connect_error
using ConnectError =
    std::variant<connect_error::TimedOut, connect_error::Declined, connect_error::Failed>;

// What the reader forwards: one whole message, or the end of reading (always the last item).
struct Message {
    bool text = true;  // false for a binary message
    std::string data;
};
namespace read_end {
struct Closed {};  // the server closed the WebSocket with a close frame
struct Eof {};     // the connection ended without a close frame (TCP EOF, TLS truncation)
struct Error {     // any other failure, including a message larger than MAX_MESSAGE_SIZE
    std::string message;
};
}  // namespace read_end
using ReadEnd = std::variant<read_end::Closed, read_end::Eof, read_end::Error>;
using Incoming = std::variant<Message, ReadEnd>;

class WebSocket {
  public:
    class Impl;

    // Connects and starts the reader. The returned socket is open.
    static boost::asio::awaitable<std::variant<std::unique_ptr<WebSocket>, ConnectError>> connect(
        ConnectOptions options);

    WebSocket(std::shared_ptr<Impl> impl, runtime::Receiver<Incoming> incoming);
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    // Drops the connection at once (no close handshake); the reader then stops.
    ~WebSocket();

    // What the reader delivers. Waiting on it may be cancelled without losing anything.
    runtime::Receiver<Incoming>& incoming();

    // One text message. The error is Beast's description of the failure.
    boost::asio::awaitable<Status> send_text(std::string text);
    // Like send_text, but gives up after `limit` by dropping the connection; `timed_out` tells.
    boost::asio::awaitable<Status> send_text_within(std::string text,
                                                    std::chrono::steady_clock::duration limit,
                                                    bool& timed_out);
    // A ping frame with an empty payload.
    boost::asio::awaitable<Status> ping();
    // A close frame without a status code; waits for the server's close at most `limit`, then
    // drops the connection. The outcome does not matter to anyone, so none is returned.
    boost::asio::awaitable<void> close(std::chrono::steady_clock::duration limit);

  private:
    std::shared_ptr<Impl> impl_;
    runtime::Receiver<Incoming> rx_;
};

// Whole seconds followed by "s", as every duration in our messages is printed.
std::string seconds_text(std::chrono::steady_clock::duration d);

}  // namespace quelmar::net

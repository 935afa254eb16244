// A client WebSocket over TCP (ws://) or TLS (wss://), built on Boost.Beast.
//
// Reading: Beast closes the socket when a pending read is cancelled, so no caller ever reads the
// socket directly. One reader coroutine per socket reads every message and forwards it, and
// finally the reason the reading ended, into a small channel (`incoming()`); a session waits on
// that channel together with its other sources and may cancel that wait freely. While its
// consumer is busy the reader reads on, into a read-ahead of bounded size (READ_AHEAD_BYTES), so
// that it keeps hearing the server (Beast sees pongs only inside a read); once that is full it
// reads nothing more, so a slow consumer slows the server down instead of filling memory.
//
// Writing: one writer coroutine per socket writes what the owner queued (`queue_text`,
// `queue_ping`), one frame at a time, so the owner never waits for the server to read and can go
// on serving its other sources while a write is stuck. Every write has a time limit; a frame that
// cannot be written within it, or a failed write, gives up on the connection, and the reader
// then reports why as the end of reading (`read_end::GaveUp`). Pings from the server are answered
// by Beast, as is the server's close handshake.
//
// Liveness: the socket pings the server by itself (`keep_alive`) once the server has been silent
// for the keep-alive's interval, on its own timer and whatever its owner and its consumer are
// doing, and after each ping the server must send something (a pong or any other frame) within
// that ping's own limit, or the connection is given up the same way. So a connection that dies
// while the engine is busy is still noticed in time. Only while the read-ahead is full (the server
// sent plenty that is not taken yet) can the reader hear nothing; then the kernel's word (the
// server acknowledges what we sent) stands in for an answer, for one more limit and no longer.
//
// TLS: the peer's certificate is verified against the system's trust store (OpenSSL's default
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR), its name is checked against the host of
// the URL, and SNI is sent for host names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// What the reader may hold of messages its consumer has not taken yet (at least one message,
// whatever its size). Ample for a burst of pushes; small beside what a phone can spare.
inline constexpr std::size_t READ_AHEAD_BYTES = 256 * 1024;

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
    std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);  // one frame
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
struct GaveUp {  // we dropped the connection: a write failed or timed out, a ping went unanswered
    std::string message;  // the whole reason, e.g. "no answer to ping within 30s"
};
}  // namespace read_end
using ReadEnd = std::variant<read_end::Closed, read_end::Eof, read_end::Error, read_end::GaveUp>;
using Incoming = std::variant<Message, ReadEnd>;

// When a socket pings, and who hears how its pings went.
struct KeepAlive {
    // How long the server may be silent before a ping (asked before every ping).
    std::function<std::chrono::nanoseconds()> interval;
    // The time limit for hearing from the server after a ping.
    std::chrono::steady_clock::duration answer_limit = std::chrono::seconds(30);
    // Told, for the oldest ping that waited, whether the server was heard from in time after it
    // (`answered`) or the connection was found dead (no answer in time, or a failure while it
    // waited), and how long the connection had been silent before it.
    std::function<void(bool answered, std::chrono::nanoseconds idle)> outcome;
};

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

    // Queues one text message; never waits. A failure to write it ends reading with GaveUp
    // "could not send: {error}" or "could not send within {limit}".
    void queue_text(std::string text);
    // Queues a ping frame with an empty payload; never waits. Unless something arrives from the
    // server within `answer_limit`, reading ends with GaveUp "no answer to ping within {limit}";
    // a failed write with "could not ping: {error}" or "could not ping within {limit}".
    void queue_ping(std::chrono::steady_clock::duration answer_limit);
    // From now on pings the server as `queue_ping` does whenever it has been silent for the
    // interval since the last frame heard or the last ping (on the boot-time clock, which counts
    // the time the phone slept; periods missed meanwhile are not made up for), until the
    // connection ends. Fails only when no timer can be had.
    Status keep_alive(KeepAlive policy);
    // The same with a fixed interval and nobody told.
    Status keep_alive(std::chrono::nanoseconds period,
                      std::chrono::steady_clock::duration answer_limit);
    // One text message after whatever is queued, waiting at most `limit` for it to be written (the
    // connection is dropped then, and `timed_out` tells). The error is Beast's description.
    boost::asio::awaitable<Status> send_text_within(std::string text,
                                                    std::chrono::steady_clock::duration limit,
                                                    bool& timed_out);
    // A close frame without a status code after whatever is queued; waits for the server's close
    // at most `limit`, then drops the connection. The outcome does not matter to anyone, so none
    // is returned.
    boost::asio::awaitable<void> close(std::chrono::steady_clock::duration limit);

  private:
    std::shared_ptr<Impl> impl_;
    runtime::Receiver<Incoming> rx_;
};

// Whole seconds followed by "s", as every duration in our messages is printed.
std::string seconds_text(std::chrono::steady_clock::duration d);

}  // namespace quelmar::net

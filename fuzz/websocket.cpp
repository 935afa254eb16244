// What a push server sends on the WebSocket: the answer to the upgrade request, then the frames.
// Drives the real client (the one the Autopush session and the ntfy subscription use) over a
// loopback TCP connection against a scripted server on the same io_context.
// Input: one byte for the mode, then the bytes the server sends:
//   even: the server answers the upgrade itself, properly, and the rest of the input is the
//         frames that follow;
//   odd:  the rest of the input is everything the server sends, upgrade answer included; the
//         text "{accept}" in it stands for the Sec-WebSocket-Accept value the request asks for.
// After its bytes the server ends its side of the connection, so every run ends.
// Properties: connecting ends in a socket or an error, never a hang; a socket delivers messages
// of at most MAX_MESSAGE_SIZE bytes and then exactly one end of reading.
#include <openssl/sha.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/base64.hpp"
#include "fuzz.hpp"
#include "transport/websocket.hpp"

using namespace quelmar;
namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string accept_for(std::string_view request) {
    std::string lower(request);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    constexpr std::string_view name = "sec-websocket-key:";
    auto at = lower.find(name);
    if (at == std::string::npos) return {};
    auto begin = request.find_first_not_of(' ', at + name.size());
    auto end = request.find("\r\n", begin);
    std::string key(request.substr(begin, end - begin));
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return base64::encode_standard(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

awaitable<void> serve(tcp::acceptor& acceptor, bool scripted, std::string_view bytes) {
    auto [aec, socket] = co_await acceptor.async_accept(tuple);
    if (aec) co_return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
        if (ec) co_return;
        request.append(buffer, n);
    }
    const std::string accept = accept_for(request);
    std::string out;
    if (scripted) {
        out = std::string(bytes);
        for (auto at = out.find("{accept}"); at != std::string::npos; at = out.find("{accept}", at)) {
            out.replace(at, 8, accept);
            at += accept.size();
        }
    } else {
        out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + std::string(bytes);
    }
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), tuple);
    if (wec || written != out.size()) co_return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Whatever the client writes (frames, its close) is read and dropped until it is gone.
    for (bool open = true; open;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
        open = !ec && n > 0;
    }
}

awaitable<void> client(std::uint16_t port, bool& ended) {
    net::ConnectOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(port) + "/topic/ws";
    options.limit = std::chrono::seconds(10);
    auto connected = co_await net::WebSocket::connect(options);
    if (std::holds_alternative<net::ConnectError>(connected)) {
        ended = true;
        co_return;
    }
    auto socket = std::move(std::get<std::unique_ptr<net::WebSocket>>(connected));
    socket->queue_text("{\"messageType\":\"hello\"}");
    for (;;) {
        auto incoming = co_await socket->incoming().receive();
        FUZZ_CHECK(static_cast<bool>(incoming));
        if (std::holds_alternative<net::ReadEnd>(*incoming)) break;
        FUZZ_CHECK(std::get<net::Message>(*incoming).data.size() <= net::MAX_MESSAGE_SIZE);
    }
    ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool scripted = (in.byte() & 1) != 0;
    const std::string_view bytes = in.rest();

    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    bool ended = false;
    asio::co_spawn(io, serve(acceptor, scripted, bytes), asio::detached);
    asio::co_spawn(io, client(acceptor.local_endpoint().port(), ended), asio::detached);
    io.run_for(std::chrono::seconds(30));
    FUZZ_CHECK(ended);
    return 0;
}

#include "ctl/http_post.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace quelmar::ctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

Result<Url> parse_url(const std::string& text) {
    Url u;
    std::string rest;
    if (text.rfind("https://", 0) == 0) {
        u.tls = true;
        rest = text.substr(8);
    } else if (text.rfind("http://", 0) == 0) {
        rest = text.substr(7);
    } else {
        return Error("the endpoint " + text + " is not an http:// or https:// address");
    }
    // The authority ends at the first '/' or '?'; for "h:8080?x=1" the authority is "h:8080" and
    // the target is "?x=1", which the next lines turn into "/?x=1".
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target[0] == '?') u.target = "/" + u.target;
    if (authority.find('@') != std::string::npos) {
        return Error("the endpoint " + text + " carries a login, which a push never needs");
    }
    std::string port;
    // A bracketed IPv6 literal keeps its colons inside the brackets: "[::1]:8443" gives host "::1"
    // and port "8443", while "[::1]x" fails.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return Error("the endpoint " + text + " has a broken host");
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return Error("the endpoint " + text + " has a broken host");
            port = authority.substr(close + 2);
        }
    } else {
        // The last colon separates the port, so "example.org:8080" gives port "8080"; with no
        // colon, substr(0, npos) keeps the whole authority as the host.
        auto colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) return Error("the endpoint " + text + " has no host");
    // An empty port, as in "h:", falls back to the scheme's default, just like an absent one.
    u.port = port.empty() ? (u.tls ? "443" : "80") : port;
    return u;
}

namespace {

// Accepts both IPv4 and IPv6 text; a host name fails to parse and is therefore not a literal.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

Error step_error(const char* step, const boost::system::error_code& ec) {
    return Error::from_code(ec).context(step);
}

// Written once for both the plain tcp_stream and the ssl_stream.
template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream,
                                               http::request<http::string_body>& req) {
    auto [wec, written] =
        co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return step_error("sending the request", wec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);  // a push service's answer is short; a hostile one is cut off
    auto [rec, read] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (rec) co_return step_error("reading the response", rec);
    auto res = parser.release();
    co_return HttpResponse{static_cast<unsigned>(res.result_int()), std::move(res.body())};
}

}  // namespace

asio::awaitable<Result<HttpResponse>> http_post(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, std::string body,
    std::chrono::steady_clock::duration timeout) {
    auto parsed = parse_url(url);
    if (!parsed) co_return std::move(parsed).error();
    const Url& u = *parsed;
    auto executor = co_await asio::this_coro::executor;

    tcp::resolver resolver(executor);
    auto [dec, endpoints] =
        co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
    if (dec) co_return step_error(("resolving " + u.host).c_str(), dec);

    http::request<http::string_body> req(http::verb::post, u.target, 11);
    // Host omits the port only when it is the scheme's default.
    bool default_port = u.port == (u.tls ? "443" : "80");
    // Only an IPv6 literal can hold a colon here, so its brackets are put back: host "::1" on port
    // 8443 gives "[::1]:8443".
    std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    req.set(http::field::host, default_port ? host_header : host_header + ":" + u.port);
    req.set(http::field::user_agent, "quelmarctl");
    // set replaces a field of the same name, so a caller's header overrides Host or User-Agent.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    // Sets Content-Length from the body.
    req.prepare_payload();

    beast::tcp_stream tcp_stream(executor);
    tcp_stream.expires_after(timeout);
    auto [cec, connected] =
        co_await tcp_stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)connected;
    if (cec) co_return step_error(("connecting to " + u.host + ":" + u.port).c_str(), cec);

    if (!u.tls) co_return co_await exchange(tcp_stream, req);

    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    // Besides the chain check, the certificate must name u.host.
    ctx.set_verify_callback(ssl::host_name_verification(u.host));
    // The connected TCP stream is moved into the TLS stream, so the handshake runs on the same
    // connection.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), ctx);
    // SNI takes a host name only; an address literal is sent without it.
    if (!is_ip_literal(u.host) &&
        SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()) != 1) {
        co_return Error("setting the TLS server name " + u.host);
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hec) co_return step_error(("TLS with " + u.host).c_str(), hec);
    co_return co_await exchange(stream, req);
}

}  // namespace quelmar::ctl

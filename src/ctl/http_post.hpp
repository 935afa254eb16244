// One HTTP(S) POST, the way an application server sends a push to an endpoint. Certificates are
// checked against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured), with
// SNI and a host name check; a self-signed or wrong certificate fails.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quelmar/error.hpp"

namespace quelmar::ctl {

struct HttpResponse {
    unsigned status = 0;
    std::string body;
};

struct Url {
    bool tls = false;
    std::string host;  // without brackets for an IPv6 literal
    std::string port;
    std::string target;  // path and query, at least "/"
};

// Splits an http:// or https:// address; anything else fails.
Result<Url> parse_url(const std::string& text);

// POSTs `body` to `url` with the given extra headers; the whole exchange must finish within
// `timeout`. Any HTTP status is a response; failing to get one is an error naming the step.
boost::asio::awaitable<Result<HttpResponse>> http_post(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, std::string body,
    std::chrono::steady_clock::duration timeout);

}  // namespace quelmar::ctl

/*
 * Delivers the daemon's calls to applications over D-Bus, one at a time, in the order `run`
 * receives them. A version 2 call is a method call with one a{sv} argument, and it is awaited for
 * an answer within `limit`. A version 1 call is sent without waiting for any answer. A push
 * message first asks the bus to start the target service. Only when the message is delivered is it
 * reported as Delivered on the `delivered` channel.
 */
#include "connector.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.hpp"

namespace quelmar::connector {

namespace asio = boost::asio;
using bus::Dict;
using bus::Value;
using Duration = std::chrono::steady_clock::duration;

namespace {

auto logger() {
    return log::logger(log::CONNECTOR);
}

// Reduces a v2 answer to success or its error; NewEndpoint and Unregistered drop the strings the
// application sent back.
Status status_of(const Result<std::map<std::string, std::string>>& r) {
    if (r) return {};
    return r.error();
}

asio::awaitable<void> new_endpoint(const bus::Connection& connection,
                                   const connector_call::NewEndpoint& c, Duration limit) {
    Status sent;
    if (c.up_version == UpVersion::V2) {
        // Built outside the co_await: g++ 12 mishandles braced temporaries inside co_await
        // expressions.
        Dict args{{"token", Value(c.token)}, {"endpoint", Value(c.endpoint)}};
        sent = status_of(co_await call_v2(connection, c.service, "NewEndpoint", args, limit));
    } else {
        sent = send_v1(connection, c.service, "NewEndpoint", {Value(c.token), Value(c.endpoint)});
    }
    if (!sent) {
        logger()->warn("could not deliver NewEndpoint to {}: {}", c.service,
                       sent.error().to_string());
    }
}

asio::awaitable<void> message(const bus::Connection& connection, runtime::Sender<Input>& delivered,
                              const connector_call::Message& c, Duration limit) {
    // A failed activation is only logged at debug level, and delivery is still attempted.
    if (auto started = co_await activate(connection, c.service, limit); !started) {
        logger()->debug("could not pre-activate {}: {}", c.service, started.error().to_string());
    }
    std::optional<std::string> reply_id;
    Status sent;
    if (c.up_version == UpVersion::V2) {
        Dict args{{"token", Value(c.token)}, {"message", Value(bus::Bytes{c.payload})}};
        // The v2 "id" entry is added only for a non-empty version, while v1 always passes the
        // version, even when it is empty.
        if (!c.version.empty()) args.emplace("id", Value(c.version));
        auto reply = co_await call_v2(connection, c.service, "Message", args, limit);
        if (reply) {
            // reply_id is set only when the answer has an "id" entry holding a string, because
            // call_v2 keeps only string values.
            if (auto it = reply->find("id"); it != reply->end()) reply_id = it->second;
        } else {
            sent = std::move(reply).error();
        }
    } else {
        sent = send_v1(connection, c.service, "Message",
                       {Value(c.token), Value(bus::Bytes{c.payload}), Value(c.version)});
    }
    // A failed delivery is not reported, so no Delivered input reaches the engine for this push.
    if (!sent) {
        logger()->warn("could not deliver push to {}: {}", c.service, sent.error().to_string());
        co_return;
    }
    // The engine being gone only means nobody acknowledges any more; deliveries go on.
    // The engine acknowledges the server's id; what the app answered is only reported.
    Input report(input::Delivered{c.channel_id, c.version, std::move(reply_id)});
    (void)co_await delivered.send(std::move(report));
}

asio::awaitable<void> unregistered(const bus::Connection& connection,
                                   const connector_call::Unregistered& c, Duration limit) {
    Status sent;
    if (c.up_version == UpVersion::V2) {
        Dict args{{"token", Value(c.token)}};
        sent = status_of(co_await call_v2(connection, c.service, "Unregistered", args, limit));
    } else {
        // An empty token confirms the application's own request; the token tells it that the
        // user or the daemon ended the registration.
        sent = send_v1(connection, c.service, "Unregistered",
                       {Value(c.requested ? std::string() : c.token)});
    }
    if (!sent) {
        logger()->warn("could not deliver Unregistered to {}: {}", c.service,
                       sent.error().to_string());
    }
}

}  // namespace

asio::awaitable<void> run(bus::Connection connection, runtime::Receiver<ConnectorCall> calls,
                          runtime::Sender<Input> delivered, Duration limit) {
    // The loop ends when receive yields nothing. Each call is awaited to the end before the next
    // is taken, so one slow application delays all later deliveries. A Message can take up to two
    // limits: one for activation and one for the call.
    for (;;) {
        std::optional<ConnectorCall> call = co_await calls.receive();
        if (!call) co_return;
        if (auto* c = std::get_if<connector_call::NewEndpoint>(&*call)) {
            co_await new_endpoint(connection, *c, limit);
        } else if (auto* m = std::get_if<connector_call::Message>(&*call)) {
            co_await message(connection, delivered, *m, limit);
        } else {
            // Any call that is neither NewEndpoint nor Message is handled as Unregistered.
            co_await unregistered(connection, std::get<connector_call::Unregistered>(*call), limit);
        }
    }
}

asio::awaitable<Result<bus::Message>> bounded(const bus::Connection& connection,
                                              std::string_view what, bus::Message call,
                                              Duration limit) {
    auto reply = co_await connection.call(std::move(call), limit);
    // Only timeouts are rewritten. The whole seconds are truncated, so a 2500 ms limit reads "took
    // over 2s". Other errors pass through unchanged.
    if (!reply && bus::is_timeout(reply.error())) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        co_return Error("timed out: " + std::string(what) + " took over " +
                        std::to_string(seconds) + "s");
    }
    co_return reply;
}

asio::awaitable<Result<std::map<std::string, std::string>>> call_v2(
    const bus::Connection& connection, const std::string& service, std::string_view method,
    const Dict& dictionary, Duration limit) {
    auto call = connection.new_method_call(service, PATH, INTERFACE_V2, method);
    if (!call) co_return std::move(call).error();
    if (auto s = call->append(dictionary); !s) co_return std::move(s).error();
    std::string what = service + " answering " + std::string(method);
    auto reply = co_await bounded(connection, what, std::move(*call), limit);
    if (!reply) co_return std::move(reply).error();
    std::map<std::string, std::string> strings;
    // An answer that cannot be read as a{sv}, such as an empty one, still counts as success with
    // an empty map. Non-string values are skipped.
    if (auto dict = reply->read<Dict>()) {
        for (auto& [key, value] : *dict) {
            if (auto* text = value.get_if<std::string>()) strings.emplace(key, std::move(*text));
        }
    }
    co_return strings;
}

Status send_v1(const bus::Connection& connection, const std::string& service,
               std::string_view method, const std::vector<Value>& arguments) {
    auto call = connection.new_method_call(service, PATH, INTERFACE_V1, method);
    if (!call) return std::move(call).error();
    for (const auto& a : arguments) {
        // Stops at the first argument that cannot be appended, and nothing is sent.
        if (auto s = call->append_value(a); !s) return s;
    }
    return connection.send(std::move(*call));
}

asio::awaitable<Status> activate(const bus::Connection& connection, const std::string& service,
                                 Duration limit) {
    auto call = connection.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "StartServiceByName");
    if (!call) co_return std::move(call).error();
    // The flags argument is 0. The start result in the answer is not read, so any answer that is
    // not an error counts as success.
    if (auto s = call->append(service, std::uint32_t{0}); !s) co_return s;
    std::string what = "starting " + service;
    auto reply = co_await bounded(connection, what, std::move(*call), limit);
    if (!reply) co_return std::move(reply).error();
    co_return Status();
}

}  // namespace quelmar::connector

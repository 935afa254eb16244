#include "apps/dbus_distributor.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "quelmar/debug.hpp"
#include "runtime/receive_for.hpp"

namespace quelmar::dbus_distributor {

namespace asio = boost::asio;
using bus::Dict;
using bus::PendingCall;
using bus::Value;

namespace {

auto logger() {
    return log::logger(log::DBUS_DISTRIBUTOR);
}

struct Shared {
    runtime::Sender<Input> engine;
    Limits limits;
};
using SharedPtr = std::shared_ptr<const Shared>;

// True when the connection `caller` (a unique name) currently owns the well-known name `service`.
asio::awaitable<bool> owns(const bus::Connection& connection, const std::string& service,
                           const std::string& caller, std::chrono::steady_clock::duration limit) {
    if (service.empty() || service.front() == ':') co_return false;
    auto owner = co_await connection.get_name_owner(service, limit);
    co_return owner.ok() && *owner == caller;
}

asio::awaitable<void> handle_register(SharedPtr shared, PendingCall call, UpVersion version,
                                      std::string service, std::string token,
                                      std::string description, std::optional<std::string> vapid) {
    std::string caller(call.sender());
    bus::Connection connection = call.connection();
    std::optional<std::string> failure;
    if (co_await owns(connection, service, caller, shared->limits.name_owner)) {
        failure = co_await register_app(shared->engine, std::move(service), std::move(token),
                                        std::move(description), std::move(vapid), version,
                                        shared->limits.registration);
    } else {
        logger()->warn("refusing a registration for {} from {}: the caller does not own that name",
                       quelmar::quoted(service), caller);
        failure = INTERNAL_ERROR;
    }
    if (version == UpVersion::V1) {
        if (failure) {
            (void)std::move(call).reply(REGISTRATION_FAILED, *failure);
        } else {
            (void)std::move(call).reply(REGISTRATION_SUCCEEDED, "");
        }
    } else {
        Dict result{{"success", Value(failure ? REGISTRATION_FAILED : REGISTRATION_SUCCEEDED)}};
        if (failure) result.emplace("reason", Value(*failure));
        (void)std::move(call).reply(result);
    }
}

// Whether the caller may unregister `token`: yes when the engine does not list the token, or
// lists it under a service the caller owns. Waits for the engine as long as it takes: the caller
// has its answer already when the engine is slow, and the request must still reach it.
asio::awaitable<bool> may_unregister(const SharedPtr& shared, const bus::Connection& connection,
                                     const std::string& caller, const std::string& token) {
    auto [reply, answer] = runtime::oneshot<std::vector<RegistrationInfo>>();
    runtime::Sender<Input> engine = shared->engine;
    // Every value handed to a co_await is built beforehand: g++ 12 mishandles braced temporaries
    // inside co_await expressions.
    Input list(input::Request{request::ListRegistrations{std::move(reply)}});
    if (!co_await engine.send(std::move(list))) co_return false;  // the engine is gone
    auto registrations = co_await answer.receive();
    if (!registrations) co_return false;
    for (const auto& r : *registrations) {
        if (r.token != token) continue;
        if (co_await owns(connection, r.service, caller, shared->limits.name_owner)) co_return true;
        logger()->warn("ignoring the unregistration of token {} from {}: not the owner of {}",
                       short_token(token), caller, r.service);
        co_return false;
    }
    co_return true;
}

// The unregistration itself, which runs to its end even after the caller has been answered.
asio::awaitable<void> unregister_app(SharedPtr shared, bus::Connection connection,
                                     std::string caller, std::string token,
                                     runtime::Reply<bool> done) {
    if (co_await may_unregister(shared, connection, caller, token)) {
        runtime::Sender<Input> engine = shared->engine;
        Input unregister(input::Request{request::Unregister{token}});
        (void)co_await engine.send(std::move(unregister));
    }
    std::move(done).answer(true);
}

asio::awaitable<void> handle_unregister(SharedPtr shared, PendingCall call, UpVersion version,
                                        std::optional<std::string> token) {
    if (token) {
        auto [done, finished] = runtime::oneshot<bool>();
        asio::co_spawn(call.connection().get_executor(),
                       unregister_app(shared, call.connection(), std::string(call.sender()),
                                      *token, std::move(done)),
                       asio::detached);
        // The caller waits for the hand-over to the engine, within the usual limit.
        (void)co_await runtime::receive_for(finished, shared->limits.query);
    }
    if (version == UpVersion::V1) {
        (void)std::move(call).reply();
    } else {
        (void)std::move(call).reply(Dict{});
    }
}

// Runs a call's handling as its own task. Take the executor in a statement of its own first: the
// handling takes the call over, and argument evaluation order is unspecified.
asio::any_io_executor executor_of(const PendingCall& call) {
    return call.connection().get_executor();
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), asio::detached);
}

bus::Interface distributor1(const SharedPtr& shared) {
    bus::Method register_method{
        "Register",
        {{"service_name", "s"}, {"token", "s"}, {"description", "s"}},
        {{"", "s"}, {"", "s"}},
        [shared](PendingCall call) {
            auto& m = call.message();
            auto service = m.read<std::string>().value();
            auto token = m.read<std::string>().value();
            auto description = m.read<std::string>().value();
            auto executor = executor_of(call);
            spawn(executor,
                  handle_register(shared, std::move(call), UpVersion::V1, std::move(service),
                                  std::move(token), std::move(description), std::nullopt));
        },
        {"Returns `(registrationResult, registrationResultReason)`."}};
    bus::Method unregister_method{
        "Unregister",
        {{"token", "s"}},
        {},
        [shared](PendingCall call) {
            auto token = call.message().read<std::string>().value();
            auto executor = executor_of(call);
            spawn(executor,
                  handle_unregister(shared, std::move(call), UpVersion::V1, std::move(token)));
        },
        {"Annotated `NoReply` in the specification; connectors do not wait for a result."}};
    return {INTERFACE_V1, {std::move(register_method), std::move(unregister_method)}, {}};
}

// A Distributor2 method body, handed the call and its a{sv} argument; a call whose argument is
// not an a{sv} is refused with InvalidArgs first.
template <class Body>
bus::MethodHandler reading_dict(Body body) {
    return [body = std::move(body)](PendingCall call) {
        auto args = call.message().read<Dict>();
        if (!args) {
            (void)std::move(call).reply_error(bus::ERROR_INVALID_ARGS, args.error().to_string());
            return;
        }
        body(std::move(call), *args);
    };
}

bus::Interface distributor2(const SharedPtr& shared) {
    bus::Method register_method{
        "Register", {{"args", "a{sv}"}}, {{"", "a{sv}"}},
        reading_dict([shared](PendingCall call, const Dict& args) {
            auto executor = executor_of(call);
            spawn(executor, handle_register(shared, std::move(call), UpVersion::V2,
                                            string_arg(args, "service").value_or(""),
                                            string_arg(args, "token").value_or(""),
                                            string_arg(args, "description").value_or(""),
                                            string_arg(args, "vapid")));
        })};
    bus::Method unregister_method{
        "Unregister", {{"args", "a{sv}"}}, {{"", "a{sv}"}},
        reading_dict([shared](PendingCall call, const Dict& args) {
            auto executor = executor_of(call);
            spawn(executor, handle_unregister(shared, std::move(call), UpVersion::V2,
                                              string_arg(args, "token")));
        })};
    return {INTERFACE_V2, {std::move(register_method), std::move(unregister_method)}, {}};
}

}  // namespace

std::optional<std::string> string_arg(const bus::Dict& dictionary, std::string_view key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return std::nullopt;
    const Value* v = &it->second;
    if (const auto* nested = v->get_if<bus::Nested>()) v = &nested->inner();
    const auto* text = v->get_if<std::string>();
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
}

asio::awaitable<std::optional<std::string>> register_app(
    runtime::Sender<Input> engine, std::string service, std::string token, std::string description,
    std::optional<std::string> vapid, UpVersion version,
    std::chrono::steady_clock::duration limit) {
    auto [reply, answer] = runtime::oneshot<RegisterOutcome>();
    request::Register request{std::move(service), std::move(token), std::move(description),
                              std::move(vapid),   version,          std::move(reply)};
    Input input(input::Request{std::move(request)});
    auto outcome = co_await runtime::ask_for(engine, std::move(input), answer, limit);
    if (auto* o = std::get_if<0>(&outcome)) {
        if (o->ok()) co_return std::nullopt;
        co_return std::string(o->failure);
    }
    if (std::holds_alternative<runtime::TimedOut>(outcome))
        logger()->warn("registration timed out");
    co_return std::string(INTERNAL_ERROR);
}

Status serve(bus::Connection& connection, runtime::Sender<Input> engine, Limits limits) {
    auto shared = std::make_shared<const Shared>(Shared{std::move(engine), limits});
    return connection.add_object(PATH, {distributor1(shared), distributor2(shared)});
}

}  // namespace quelmar::dbus_distributor

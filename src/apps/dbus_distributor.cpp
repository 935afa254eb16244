#include "apps/dbus_distributor.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "quelmar/validate.hpp"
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

// The hand-overs of one caller (a connection's unique name) still to run, in the order of its
// calls; one task runs them, and goes away with the last. `app` is the application the caller
// belongs to, once asked.
struct Line {
    std::deque<asio::awaitable<void>> steps;
    std::optional<std::string> app;
};

struct Shared {
    runtime::Sender<Input> engine;
    Limits limits;
    std::map<std::string, Line, std::less<>> lines;
    // Unregistrations accepted and not yet handed over (their callers may have been answered).
    std::size_t unregistrations = 0;
    // Calls in progress per application (see AppSlot); an application is listed only while it
    // has some. `refused_apps` holds those refused since their count last fell to zero, so that
    // a flood is logged once.
    std::map<std::string, std::size_t, std::less<>> app_calls;
    std::set<std::string, std::less<>> refused_apps;
};
using SharedPtr = std::shared_ptr<Shared>;

// One call counted against its application for as long as it lives: a Register until it is
// answered, an Unregister until its hand-over ended.
class AppSlot {
  public:
    AppSlot(SharedPtr shared, std::string app) : shared_(std::move(shared)), app_(std::move(app)) {
        ++shared_->app_calls[app_];
    }
    AppSlot(AppSlot&& other) noexcept
        : shared_(std::move(other.shared_)), app_(std::move(other.app_)) {}
    AppSlot(const AppSlot&) = delete;
    AppSlot& operator=(const AppSlot&) = delete;
    AppSlot& operator=(AppSlot&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
            app_ = std::move(other.app_);
        }
        return *this;
    }
    ~AppSlot() { release(); }

  private:
    void release() {
        if (!shared_) return;
        SharedPtr shared = std::move(shared_);
        auto it = shared->app_calls.find(app_);
        if (it == shared->app_calls.end() || --it->second > 0) return;
        shared->app_calls.erase(it);
        shared->refused_apps.erase(app_);
    }

    SharedPtr shared_;
    std::string app_;
};

// Runs `caller`'s hand-overs one after another until none is left.
asio::awaitable<void> run_line(SharedPtr shared, std::string caller) {
    for (;;) {
        auto line = shared->lines.find(caller);
        if (line == shared->lines.end()) co_return;
        if (line->second.steps.empty()) {
            shared->lines.erase(line);
            co_return;
        }
        asio::awaitable<void> next = std::move(line->second.steps.front());
        line->second.steps.pop_front();
        try {
            co_await std::move(next);
        } catch (const std::exception& e) {
            logger()->error("handing over a request from {} failed: {}", caller, e.what());
        }
    }
}

// An app's requests take effect in the order it made them: each call's hand-over to the engine
// (with the checks before it, which ask the bus and the engine) waits for the hand-overs of the
// same caller's earlier calls. Otherwise an Unregister, which makes two calls of its own first,
// would reach the engine after the Register its app sent next.
void hand_over_in_order(const SharedPtr& shared, const asio::any_io_executor& executor,
                        const std::string& caller, asio::awaitable<void> step) {
    auto [line, created] = shared->lines.try_emplace(caller);
    line->second.steps.push_back(std::move(step));
    if (created) asio::co_spawn(executor, run_line(shared, caller), asio::detached);
}

// The application behind the connection `caller`, for counting its calls: the process at the
// other end of the connection, as the bus daemon saw it when the connection was made (a peer
// cannot choose it). A sandboxed app reaches the bus only through its sandbox's D-Bus proxy, which
// opens a connection to the bus for each of the app's own: all of them are the proxy's process,
// one per sandbox. An app that is not sandboxed is its own process. When the bus cannot tell (the
// caller is gone already), the connection counts alone.
asio::awaitable<std::string> app_of(const bus::Connection& connection, const std::string& caller,
                                    std::chrono::steady_clock::duration limit) {
    auto call = connection.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    if (call && call->append(caller)) {
        auto reply = co_await connection.call(std::move(*call), limit);
        if (reply) {
            if (auto pid = reply->read<std::uint32_t>()) co_return "process " + std::to_string(*pid);
        } else {
            logger()->debug("could not ask the bus for the process of {}: {}", caller,
                            reply.error().to_string());
        }
    }
    co_return caller;
}

// Counts a call of `caller` against its application, asking the bus which that is the first time
// (runs as a step of the caller's line, so one question serves all its calls queued meanwhile).
// Nothing when the application has APP_CALLS_LIMIT calls in progress already: however many
// connections an app opens, its calls share one budget.
asio::awaitable<std::optional<AppSlot>> take_app_slot(SharedPtr shared,
                                                      bus::Connection connection,
                                                      std::string caller) {
    std::string app;
    if (auto line = shared->lines.find(caller); line != shared->lines.end() && line->second.app) {
        app = *line->second.app;
    } else {
        app = co_await app_of(connection, caller, shared->limits.name_owner);
        if (auto again = shared->lines.find(caller); again != shared->lines.end()) {
            again->second.app = app;
        }
    }
    auto counted = shared->app_calls.find(app);
    const std::size_t held = counted == shared->app_calls.end() ? 0 : counted->second;
    if (held >= APP_CALLS_LIMIT) {
        if (shared->refused_apps.insert(app).second) {
            logger()->warn("refusing calls from {} ({}): {} of its calls are in progress", caller,
                           app, held);
        }
        co_return std::nullopt;
    }
    co_return AppSlot(shared, std::move(app));
}

// Whether the connection `caller` (a unique name) currently owns the well-known name `service`;
// an error when the bus could not tell (it did not answer in time, the connection is gone), which
// is no answer either way.
asio::awaitable<Result<bool>> owns(const bus::Connection& connection, const std::string& service,
                                   const std::string& caller,
                                   std::chrono::steady_clock::duration limit) {
    // A text that is no well-known name cannot be owned; the bus need not be asked.
    if (validate::service_name(service)) co_return false;
    auto owner = co_await connection.get_name_owner(service, limit);
    if (owner) co_return *owner == caller;
    if (owner.error().to_string().rfind("org.freedesktop.DBus.Error.NameHasNoOwner", 0) == 0) {
        co_return false;
    }
    co_return std::move(owner).error().context("asking the bus who owns " + service);
}

// What a Register's hand-over leaves its caller: the engine's pending answer and the instant its
// wait ends, or the failure already known.
struct HandedOver {
    std::optional<runtime::ReplyReceiver<RegisterOutcome>> answer;
    std::chrono::steady_clock::time_point deadline;
    const char* failure = nullptr;
    // The call's place in its application's budget, held until it is answered; none when the
    // application had no room left (the call is refused as such).
    std::optional<AppSlot> slot;
};

struct RegisterArgs {
    std::string service, token, description;
    std::optional<std::string> vapid;
    UpVersion version = UpVersion::V1;
};

using Clock = std::chrono::steady_clock;

// A Register whose caller's wait ran out, with what it waited for: the journal must tell which
// app and which step, or nobody can act on it.
void log_timed_out(const std::string& service, const std::string& token,
                   std::chrono::steady_clock::duration limit, const char* step) {
    logger()->warn("registration of {} (token {}) timed out after {}s, waiting {}", service,
                   short_token(token), std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                   step);
}

// Checks that the caller owns the service, then hands the request to the engine within the
// registration limit.
// `deadline` ends the caller's wait, counted from its call: time spent behind the same caller's
// earlier calls counts too, so that no call holds its place for longer than the limit.
asio::awaitable<void> hand_over_register(SharedPtr shared, bus::Connection connection,
                                         std::string caller, RegisterArgs args,
                                         Clock::time_point deadline,
                                         runtime::Reply<HandedOver> done) {
    HandedOver out;
    out.deadline = deadline;
    out.slot = co_await take_app_slot(shared, connection, caller);
    if (!out.slot) {
        std::move(done).answer(std::move(out));
        co_return;
    }
    if (Clock::now() >= deadline) {
        log_timed_out(args.service, args.token, shared->limits.registration,
                      "behind the caller's earlier requests");
        out.failure = INTERNAL_ERROR;
        std::move(done).answer(std::move(out));
        co_return;
    }
    auto owner = co_await owns(connection, args.service, caller, shared->limits.name_owner);
    if (!owner) {
        // Quoted in the format: the logger escapes the name itself, once.
        logger()->warn("refusing a registration for \"{}\" from {}: {}", args.service, caller,
                       owner.error().to_string());
        out.failure = INTERNAL_ERROR;
        std::move(done).answer(std::move(out));
        co_return;
    }
    if (!*owner) {
        logger()->warn(
            "refusing a registration for \"{}\" from {}: the caller does not own that name",
            args.service, caller);
        out.failure = INTERNAL_ERROR;
        std::move(done).answer(std::move(out));
        co_return;
    }
    const std::string service = args.service;
    const std::string token = args.token;
    auto [reply, answer] = runtime::oneshot<RegisterOutcome>();
    request::Register request{std::move(args.service), std::move(args.token),
                              std::move(args.description), std::move(args.vapid), args.version,
                              std::move(reply)};
    Input input(input::Request{std::move(request)});
    runtime::Sender<Input> engine = shared->engine;
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    switch (co_await runtime::send_for(engine, std::move(input), left)) {
        case runtime::SendOutcome::Sent:
            out.answer.emplace(std::move(answer));
            break;
        case runtime::SendOutcome::Closed:
            out.failure = INTERNAL_ERROR;
            break;
        case runtime::SendOutcome::TimedOut:
            log_timed_out(service, token, shared->limits.registration,
                          "for room in the engine's input queue");
            out.failure = INTERNAL_ERROR;
            break;
    }
    std::move(done).answer(std::move(out));
}

// Answers a Register in its interface's form: success, or the failure's reason.
void reply_register(PendingCall call, UpVersion version, const char* failure) {
    if (version == UpVersion::V1) {
        if (failure != nullptr) {
            (void)std::move(call).reply(REGISTRATION_FAILED, failure);
        } else {
            (void)std::move(call).reply(REGISTRATION_SUCCEEDED, "");
        }
    } else {
        Dict result{
            {"success", Value(failure != nullptr ? REGISTRATION_FAILED : REGISTRATION_SUCCEEDED)}};
        if (failure != nullptr) result.emplace("reason", Value(failure));
        (void)std::move(call).reply(result);
    }
}

asio::awaitable<void> handle_register(SharedPtr shared, PendingCall call, RegisterArgs args) {
    const UpVersion version = args.version;
    const std::string service = args.service;
    const std::string token = args.token;
    std::string caller(call.sender());
    const Clock::time_point deadline = Clock::now() + shared->limits.registration;
    auto [done, handed] = runtime::oneshot<HandedOver>();
    hand_over_in_order(shared, call.connection().get_executor(), caller,
                       hand_over_register(shared, call.connection(), caller, std::move(args),
                                          deadline, std::move(done)));
    std::optional<HandedOver> h = co_await handed.receive();
    if (h && !h->slot) {
        (void)std::move(call).reply_error(bus::ERROR_LIMITS_EXCEEDED,
                                          "Too many calls in progress; try again later.");
        co_return;
    }
    std::optional<std::string> failure;
    if (!h) {
        failure = INTERNAL_ERROR;
    } else if (h->failure != nullptr) {
        failure = h->failure;
    } else {
        const auto left = std::max(h->deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        // When the wait runs out, `h->answer` goes with this frame: the engine sees that nobody
        // waits any more and withdraws the registration rather than carry it out unseen.
        auto outcome = co_await runtime::receive_for(*h->answer, left);
        if (auto* o = std::get_if<0>(&outcome)) {
            if (!o->ok()) failure = o->failure;
        } else {
            if (std::holds_alternative<runtime::TimedOut>(outcome)) {
                // The engine had it: it waits for a session with the push server (offline,
                // or the server does not answer) or for the server's endpoint.
                log_timed_out(service, token, shared->limits.registration,
                              "for the push server to give it an endpoint");
            }
            failure = INTERNAL_ERROR;
        }
    }
    reply_register(std::move(call), version, failure ? failure->c_str() : nullptr);
}

// Counts one unregistration in progress for as long as it lives, however its hand-over ends
// (also when its task is dropped before it ran).
class InProgress {
  public:
    explicit InProgress(SharedPtr shared) : shared_(std::move(shared)) {
        ++shared_->unregistrations;
    }
    InProgress(InProgress&& other) noexcept : shared_(std::move(other.shared_)) {}
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
    InProgress& operator=(InProgress&&) = delete;
    ~InProgress() {
        if (shared_) --shared_->unregistrations;
    }

  private:
    SharedPtr shared_;
};

// The unregistration itself, which runs to its end even after the caller has been answered: ask
// the engine whose the token is, check that the caller owns that service, and hand it over.
// `done` is answered false when the caller's application has no room for another call (nothing
// is handed over then).
asio::awaitable<void> hand_over_unregister(SharedPtr shared, bus::Connection connection,
                                           std::string caller, std::string token,
                                           InProgress counted, runtime::Reply<bool> done) {
    (void)counted;  // held until the hand-over ends
    std::optional<AppSlot> slot = co_await take_app_slot(shared, connection, caller);
    if (!slot) {
        std::move(done).answer(false);
        co_return;
    }
    runtime::Sender<Input> engine = shared->engine;
    auto [reply, answer] = runtime::oneshot<std::optional<std::string>>();
    // Every value handed to a co_await is built beforehand: g++ 12 mishandles braced temporaries
    // inside co_await expressions.
    Input query(input::Request{request::ServiceOf{token, std::move(reply)}});
    std::optional<std::string> service;
    bool ask = co_await engine.send(std::move(query));
    if (ask) {
        auto owner = co_await answer.receive();
        ask = owner.has_value();
        if (ask) service = std::move(*owner);
    }
    if (ask && service) {
        auto owner = co_await owns(connection, *service, caller, shared->limits.name_owner);
        if (!owner) {
            logger()->warn("ignoring the unregistration of token {} from {}: {}",
                           short_token(token), caller, owner.error().to_string());
            ask = false;
        } else if (!*owner) {
            logger()->warn("ignoring the unregistration of token {} from {}: not the owner of {}",
                           short_token(token), caller, *service);
            ask = false;
        }
    }
    if (ask) {
        // A token nobody holds goes on with no service, so that the engine reports it.
        Input unregister(input::Request{request::Unregister{token, service.value_or("")}});
        (void)co_await engine.send(std::move(unregister));
    }
    std::move(done).answer(true);
}

asio::awaitable<void> handle_unregister(SharedPtr shared, PendingCall call, UpVersion version,
                                        std::optional<bus::BoundedString> token) {
    std::string caller(call.sender());
    if (token && !token->whole()) {
        // No registration holds a token this long: there is nothing to end, and nothing of it is
        // kept.
        logger()->debug("ignoring the unregistration of a {}-byte token from {}", token->length,
                        caller);
    } else if (token && shared->unregistrations >= UNREGISTRATIONS_LIMIT) {
        logger()->warn("refusing the unregistration of token {} from {}: {} are in progress",
                       short_token(token->text), caller, shared->unregistrations);
        // Not taken, and the caller is told so: it may try again.
        (void)std::move(call).reply_error(bus::ERROR_LIMITS_EXCEEDED,
                                          "Too many unregistrations in progress; try again later.");
        co_return;
    } else if (token) {
        InProgress counted(shared);
        auto [done, finished] = runtime::oneshot<bool>();
        hand_over_in_order(
            shared, call.connection().get_executor(), caller,
            hand_over_unregister(shared, call.connection(), caller, std::move(token->text),
                                 std::move(counted), std::move(done)));
        // The caller waits for the hand-over to the engine, within the usual limit; it is
        // answered the same either way, unless its application had no room for the call.
        auto handed_over = co_await runtime::receive_for(finished, shared->limits.query);
        if (const bool* taken = std::get_if<0>(&handed_over); taken != nullptr && !*taken) {
            (void)std::move(call).reply_error(bus::ERROR_LIMITS_EXCEEDED,
                                              "Too many calls in progress; try again later.");
            co_return;
        }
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

// How much of each value of a Register is read from the message. A value longer than any valid
// one is measured where it lies and refused without being copied; a description is cut.
constexpr std::size_t SERVICE_LIMIT = 255;  // the longest bus name
constexpr std::size_t VAPID_LIMIT = 87;     // a P-256 key in unpadded base64url
// One byte beyond the limit shows whether a character straddles it.
constexpr std::size_t DESCRIPTION_READ = validate::DESCRIPTION_LIMIT + 1;

std::string shown(const bus::BoundedString& value) {
    return value.whole() ? value.text : value.text + "…";
}

// Refuses a Register with a value longer than any valid one: the answer and the log line the
// engine's checks give it, in their order (token, service name, VAPID key). Nothing when the
// lengths pass; the engine checks the rest.
const char* refused_for_length(const bus::BoundedString& service, const bus::BoundedString& token,
                               const std::optional<bus::BoundedString>& vapid) {
    if (!token.whole()) {
        logger()->warn("rejecting registration from {}: {}", shown(service),
                       validate::Invalid::token_too_long(token.length).to_string());
        return INTERNAL_ERROR;
    }
    if (!service.whole()) {
        logger()->warn("rejecting registration for \"{}\": {}", shown(service),
                       validate::Invalid::service_malformed("longer than 255 bytes").to_string());
        return INTERNAL_ERROR;
    }
    if (vapid && !vapid->whole()) {
        logger()->warn(
            "rejecting registration from {}: {}", service.text,
            validate::Invalid::vapid_malformed("not 87 base64url characters").to_string());
        return VAPID_REQUIRED;
    }
    return nullptr;
}

// A Register whose values were read within their limits: refused at once for a value too long,
// else handled as its own task (which checks the caller and asks the engine).
void register_call(const SharedPtr& shared, PendingCall call, bus::BoundedString service,
                   bus::BoundedString token, bus::BoundedString description,
                   std::optional<bus::BoundedString> vapid, UpVersion version) {
    if (const char* failure = refused_for_length(service, token, vapid)) {
        reply_register(std::move(call), version, failure);
        return;
    }
    auto executor = executor_of(call);
    std::optional<std::string> key;
    if (vapid) key = std::move(vapid->text);
    RegisterArgs args{std::move(service.text), std::move(token.text),
                      validate::description(std::move(description.text)), std::move(key), version};
    spawn(executor, handle_register(shared, std::move(call), std::move(args)));
}

bus::Interface distributor1(const SharedPtr& shared) {
    bus::Method register_method{
        "Register",
        {{"service_name", "s"}, {"token", "s"}, {"description", "s"}},
        {{"", "s"}, {"", "s"}},
        [shared](PendingCall call) {
            auto& m = call.message();
            auto service = m.read_string(SERVICE_LIMIT).value();
            auto token = m.read_string(validate::TOKEN_LIMIT).value();
            auto description = m.read_string(DESCRIPTION_READ).value();
            // The wait that follows can be long; what it holds should be small.
            (void)call.drop_arguments();
            register_call(shared, std::move(call), std::move(service), std::move(token),
                          std::move(description), std::nullopt, UpVersion::V1);
        },
        {"Returns `(registrationResult, registrationResultReason)`."}};
    bus::Method unregister_method{
        "Unregister",
        {{"token", "s"}},
        {},
        [shared](PendingCall call) {
            auto token = call.message().read_string(validate::TOKEN_LIMIT).value();
            (void)call.drop_arguments();
            auto executor = executor_of(call);
            spawn(executor,
                  handle_unregister(shared, std::move(call), UpVersion::V1, std::move(token)));
        },
        {"Annotated `NoReply` in the specification; connectors do not wait for a result."}};
    return {INTERFACE_V1, {std::move(register_method), std::move(unregister_method)}, {}};
}

// A Distributor2 method body, handed the call and the string values of the keys it knows in
// its a{sv} argument; the values of other keys are skipped unread. A call whose argument cannot
// be read is refused with InvalidArgs.
template <class Body>
bus::MethodHandler reading_dict(std::vector<bus::WantedKey> keys, Body body) {
    return [keys = std::move(keys), body = std::move(body)](PendingCall call) {
        auto args = call.message().read_string_entries(keys);
        if (!args) {
            (void)std::move(call).reply_error(bus::ERROR_INVALID_ARGS, args.error().to_string());
            return;
        }
        // The wait that follows can be long; what it holds should be small.
        (void)call.drop_arguments();
        body(std::move(call), std::move(*args));
    };
}

// A value of a Distributor2 argument; an empty string counts as missing.
std::optional<bus::BoundedString> string_arg(bus::StringEntries& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->second.length == 0) return std::nullopt;
    return std::move(it->second);
}

bus::Interface distributor2(const SharedPtr& shared) {
    bus::Method register_method{
        "Register",
        {{"args", "a{sv}"}},
        {{"", "a{sv}"}},
        reading_dict({{"service", SERVICE_LIMIT},
                      {"token", validate::TOKEN_LIMIT},
                      {"description", DESCRIPTION_READ},
                      {"vapid", VAPID_LIMIT}},
                     [shared](PendingCall call, bus::StringEntries args) {
                         register_call(
                             shared, std::move(call),
                             string_arg(args, "service").value_or(bus::BoundedString{}),
                             string_arg(args, "token").value_or(bus::BoundedString{}),
                             string_arg(args, "description").value_or(bus::BoundedString{}),
                             string_arg(args, "vapid"), UpVersion::V2);
                     })};
    bus::Method unregister_method{
        "Unregister",
        {{"args", "a{sv}"}},
        {{"", "a{sv}"}},
        reading_dict({{"token", validate::TOKEN_LIMIT}}, [shared](PendingCall call,
                                                                  bus::StringEntries args) {
            auto executor = executor_of(call);
            spawn(executor, handle_unregister(shared, std::move(call), UpVersion::V2,
                                              string_arg(args, "token")));
        })};
    return {INTERFACE_V2, {std::move(register_method), std::move(unregister_method)}, {}};
}

}  // namespace

Status serve(bus::Connection& connection, runtime::Sender<Input> engine, Limits limits) {
    auto shared = std::make_shared<Shared>();
    shared->engine = std::move(engine);
    shared->limits = limits;
    return connection.add_object(PATH, {distributor1(shared), distributor2(shared)});
}

}  // namespace quelmar::dbus_distributor

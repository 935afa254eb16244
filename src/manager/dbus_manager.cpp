/*
 * Serves the management interface on D-Bus by turning each method call into a request for the
 * engine. Every handler runs as its own coroutine, reads the call's arguments, sends a request
 * carrying a one-shot reply end over the engine's input channel, waits within the query limit, and
 * answers with the result or with a D-Bus error saying why none came. One Shared value, built by
 * serve and captured by every handler, holds the engine's sender, the ntfy check, the limits, the
 * desktop-entry cache and the self-test flag. error_kind sorts failure texts into kinds by their
 * wording, the dictionary helpers shape engine results for the bus, and emit_change_signals turns
 * engine notifications into signals until its channel closes.
 */
#include "manager/dbus_manager.hpp"

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "manager/selftest.hpp"
#include "transport/autopush/session.hpp"
#include "quelmar/debug.hpp"
#include "runtime/receive_for.hpp"

namespace quelmar::dbus_manager {

namespace asio = boost::asio;
using bus::Dict;
using bus::PendingCall;
using bus::Value;

namespace {

// error_kind matches this text as the "service" kind, so any reply or refusal that carries it is
// classed that way.
constexpr const char* DID_NOT_ANSWER = "The Quelmar service did not answer";
// Also matched by error_kind as "service"; sent when the engine's channel is closed or its reply
// end was dropped.
constexpr const char* SHUTTING_DOWN = "The Quelmar service is shutting down";

// Held through a shared_ptr to const, so the mutable parts (the entry cache and the self-test
// flag) sit behind shared_ptrs of their own and can still change through a const Shared.
struct Shared {
    // Each handler copies this sender into a local before it awaits, rather than awaiting through
    // the shared value.
    runtime::Sender<Input> engine;
    Verify verify;
    // `query` bounds each exchange with the engine and `verify` bounds the ntfy connection check.
    Limits limits;
    // The installed apps' desktop entries, read when a listing asks and kept until a folder
    // changes (the loop's thread only).
    std::shared_ptr<desktop::Entries> entries =
        std::make_shared<desktop::Entries>(desktop::folders_from_environment());
    // Whether a SelfTest runs: one at a time.
    std::shared_ptr<bool> selftest_running = std::make_shared<bool>(false);
};
using SharedPtr = std::shared_ptr<const Shared>;
using MethodBody = asio::awaitable<void> (*)(SharedPtr, PendingCall);

// Truncates toward zero, so 1.9 s reads as "1s" and anything under a second as "0s".
std::string whole_seconds(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// Why the engine gave no answer, as the D-Bus error the caller receives: a list that is empty
// because the engine was too busy to fill it would be a lie the settings application shows.
struct NoAnswer {
    // The D-Bus error name the caller receives.
    const char* name;
    // The error message; error_kind can classify it because it carries DID_NOT_ANSWER or
    // SHUTTING_DOWN.
    std::string text;
};

// With a 5 s query limit this gives "The Quelmar service did not answer within 5s". error_kind
// tests for DID_NOT_ANSWER before " within ", so the text counts as "service", not "timeout".
NoAnswer timed_out(const SharedPtr& shared) {
    return {bus::ERROR_TIMED_OUT, std::string(DID_NOT_ANSWER) + " within " +
                                 whole_seconds(shared->limits.query)};
}

// Used whenever the engine can no longer take or answer a request.
NoAnswer gone() {
    return {bus::ERROR_FAILED, SHUTTING_DOWN};
}

// Index 0 holds the answer and NoAnswer holds the reason there is none; callers test for NoAnswer
// first.
template <class T>
using Asked = std::variant<T, NoAnswer>;

// Asks the engine: the answer, or why there is none (the engine is gone, dropped the request or
// did not answer in time).
template <class T, class MakeRequest>
asio::awaitable<Asked<T>> ask(const SharedPtr& shared, MakeRequest make) {
    // The reply end travels inside the request to the engine, and this coroutine waits on the
    // answer end.
    auto [reply, answer] = runtime::oneshot<T>();
    runtime::Sender<Input> engine = shared->engine;
    // Every value handed to a co_await is built beforehand: g++ 12 mishandles braced temporaries
    // inside co_await expressions.
    Input input(input::Request{make(std::move(reply))});
    // ask_for sends the request and waits for the answer, both within the query limit, so a full
    // channel counts against the same limit.
    auto outcome = co_await runtime::ask_for(engine, std::move(input), answer, shared->limits.query);
    // The engine answered in time: the value is handed back as is.
    if (auto* value = std::get_if<0>(&outcome)) co_return Asked<T>(std::move(*value));
    if (std::holds_alternative<runtime::TimedOut>(outcome)) co_return Asked<T>(timed_out(shared));
    // Any other outcome, a closed channel or a reply end the engine dropped, reads as the service
    // shutting down.
    co_return Asked<T>(gone());
}

// Hands the engine a request that has no answer, waiting for room in its channel within the
// query limit: nothing once it is handed over, else why not.
asio::awaitable<std::optional<NoAnswer>> tell(const SharedPtr& shared, Request request) {
    // The copy keeps its own sender for the duration of the wait for room.
    runtime::Sender<Input> engine = shared->engine;
    Input input(input::Request{std::move(request)});
    // Only the wait for room is bounded; once the request is in the channel the caller gets its
    // reply without waiting for the engine to act.
    switch (co_await runtime::send_for(engine, std::move(input), shared->limits.query)) {
        case runtime::SendOutcome::Sent:
            co_return std::nullopt;
        case runtime::SendOutcome::Closed:
            co_return gone();
        case runtime::SendOutcome::TimedOut:
            // Falls out of the switch to the time-out reply below.
            break;
    }
    co_return timed_out(shared);
}

// The result of sending the reply is discarded: there is no one left to tell if it fails.
void reply_no_answer(PendingCall call, const NoAnswer& why) {
    (void)std::move(call).reply_error(why.name, why.text);
}

// Answers a request without an answer of its own: an empty return once the engine has it.
asio::awaitable<void> tell_and_reply(SharedPtr shared, PendingCall call, Request request) {
    // An empty optional means the engine has the request; anything else is the reason it does not.
    auto problem = co_await tell(shared, std::move(request));
    if (problem) {
        reply_no_answer(std::move(call), *problem);
    } else {
        (void)std::move(call).reply();
    }
}

// ---- the methods ----------------------------------------------------------------------------

asio::awaitable<void> list_registrations(SharedPtr shared, PendingCall call) {
    // The engine answers with rows that have no desktop information; the entries are added here.
    auto rows = co_await ask<std::vector<RegistrationInfo>>(
        shared, [](auto reply) { return request::ListRegistrations{std::move(reply)}; });
    if (auto* why = std::get_if<NoAnswer>(&rows)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    // One dictionary per row, in the engine's order.
    std::vector<Dict> out;
    for (const auto& r : std::get<0>(rows)) {
        // The desktop entry found for the row's service supplies displayName and icon in to_dict.
        out.push_back(to_dict(r, shared->entries->find(r.service)));
    }
    (void)std::move(call).reply(out);
}

// Answers the user's change once the engine has it on disk: an empty return, or a D-Bus error
// with the engine's reason (or why it did not answer).
template <class MakeRequest>
asio::awaitable<void> change_and_reply(SharedPtr shared, PendingCall call, MakeRequest make) {
    // ChangeResult is tested as a condition: when it holds a value, that value is the engine's
    // reason for refusing, sent as ERROR_FAILED; otherwise the change went through and the reply
    // is empty.
    auto outcome = co_await ask<ChangeResult>(shared, make);
    if (auto* why = std::get_if<NoAnswer>(&outcome)) {
        reply_no_answer(std::move(call), *why);
    } else if (const ChangeResult& failure = std::get<0>(outcome)) {
        (void)std::move(call).reply_error(bus::ERROR_FAILED, *failure);
    } else {
        (void)std::move(call).reply();
    }
}

// The single string argument of RemoveRegistration, as its signature "s" declares.
asio::awaitable<void> remove_registration(SharedPtr shared, PendingCall call) {
    auto token = call.message().read<std::string>().value();
    // A named local: g++ 12 destroys lambda temporaries inside a co_await expression twice.
    auto make = [&token](auto reply) {
        return request::ForceUnregister{std::move(token), std::move(reply)};
    };
    co_await change_and_reply(std::move(shared), std::move(call), std::move(make));
}

// Shared by Status, ErrorMessage and ErrorKind. The reply's first member is the status code and
// its second is the failure text.
asio::awaitable<Asked<StatusReply>> ask_status(const SharedPtr& shared) {
    co_return co_await ask<StatusReply>(
        shared, [](auto reply) { return request::Status{std::move(reply)}; });
}

// Status replies with the first member cast to the 32-bit integer that the "i" signature needs.
asio::awaitable<void> status(SharedPtr shared, PendingCall call) {
    auto answer = co_await ask_status(shared);
    if (auto* why = std::get_if<NoAnswer>(&answer)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    (void)std::move(call).reply(static_cast<std::int32_t>(std::get<0>(answer).first));
}

// ErrorMessage replies with the failure text, which is empty when the engine reports no failure.
asio::awaitable<void> error_message(SharedPtr shared, PendingCall call) {
    auto answer = co_await ask_status(shared);
    if (auto* why = std::get_if<NoAnswer>(&answer)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    (void)std::move(call).reply(std::get<0>(answer).second);
}

// ErrorKind replies with the classification of the same text; an empty text gives an empty kind.
asio::awaitable<void> error_kind_of(SharedPtr shared, PendingCall call) {
    auto answer = co_await ask_status(shared);
    if (auto* why = std::get_if<NoAnswer>(&answer)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    (void)std::move(call).reply(error_kind(std::get<0>(answer).second));
}

// Reads the token the listing is for; the engine returns the summaries for that registration.
asio::awaitable<void> list_messages(SharedPtr shared, PendingCall call) {
    auto token = call.message().read<std::string>().value();
    auto rows = co_await ask<std::vector<MessageSummary>>(shared, [&](auto reply) {
        return request::ListMessages{std::move(token), std::move(reply)};
    });
    if (auto* why = std::get_if<NoAnswer>(&rows)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    std::vector<Dict> out;
    // Each summary becomes one dictionary built by message_to_dict.
    for (const auto& m : std::get<0>(rows)) out.push_back(message_to_dict(m));
    (void)std::move(call).reply(out);
}

// Reads the arguments in signature order, token then id; reading them the other way round would
// swap them.
asio::awaitable<void> message_payload(SharedPtr shared, PendingCall call) {
    auto token = call.message().read<std::string>().value();
    auto id = call.message().read<std::string>().value();
    auto payload = co_await ask<Payload>(shared, [&](auto reply) {
        return request::Payload{std::move(token), std::move(id), std::move(reply)};
    });
    if (auto* why = std::get_if<NoAnswer>(&payload)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    (void)std::move(call).reply(payload_to_dict(std::get<0>(payload)));
}

// Like remove_registration, the token is captured by reference and moved into the request inside
// ask.
asio::awaitable<void> clear_messages(SharedPtr shared, PendingCall call) {
    auto token = call.message().read<std::string>().value();
    auto make = [&token](auto reply) {
        return request::ClearMessages{std::move(token), std::move(reply)};
    };
    co_await change_and_reply(std::move(shared), std::move(call), std::move(make));
}

// A plain query: the engine's current setting, or a D-Bus error when it gives no answer.
asio::awaitable<void> record_payloads(SharedPtr shared, PendingCall call) {
    auto on = co_await ask<bool>(
        shared, [](auto reply) { return request::RecordPayloads{std::move(reply)}; });
    if (auto* why = std::get_if<NoAnswer>(&on)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    (void)std::move(call).reply(std::get<0>(on));
}

// Captures the flag by value; the reply waits for the engine's ChangeResult, as with every other
// change.
asio::awaitable<void> set_record_payloads(SharedPtr shared, PendingCall call) {
    bool enabled = call.message().read<bool>().value();
    auto make = [enabled](auto reply) {
        return request::SetRecordPayloads{enabled, std::move(reply)};
    };
    co_await change_and_reply(std::move(shared), std::move(call), std::move(make));
}

// Used both by Provider and as the first of SetProvider's two engine exchanges.
asio::awaitable<Asked<autopush::Provider>> ask_provider(const SharedPtr& shared) {
    co_return co_await ask<autopush::Provider>(
        shared, [](auto reply) { return request::Provider{std::move(reply)}; });
}

// The engine's provider is turned into a dictionary by provider_to_dict, which never carries the
// password.
asio::awaitable<void> provider(SharedPtr shared, PendingCall call) {
    auto current = co_await ask_provider(shared);
    if (auto* why = std::get_if<NoAnswer>(&current)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    (void)std::move(call).reply(provider_to_dict(std::get<0>(current)));
}

// Runs the ntfy check with its time limit; a check that overruns is cancelled.
asio::awaitable<std::optional<std::string>> verify_within(const SharedPtr& shared,
                                                          const ntfy::NtfyConfig& config) {
    // The timer and the check run on this coroutine's executor; whichever ends first cancels the
    // other (wait_for_one).
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, shared->limits.verify);
    auto [order, failure, outcome, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, shared->verify(config), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    // order[0] is the index of the operation that finished first: 0 for the check, 1 for the
    // timer. The text contains " within ", so error_kind reads it as "timeout".
    if (order[0] == 1) {
        co_return config.url + " did not answer within " + whole_seconds(shared->limits.verify);
    }
    // The check ended with an exception; the text contains "the connection check of", which
    // error_kind reads as "unreachable".
    if (failure) co_return "the connection check of " + config.url + " failed";
    // The check's own result: empty when the server answered as expected, else its reason.
    co_return outcome;
}

// SetProvider answers within the query limit, plus the ntfy check's when one runs: the engine's
// two answers (the current provider, then the switch) share one query limit, so that no path
// reaches a caller's own time limit (25 s by default in D-Bus libraries). A switch the engine did
// not answer in time is withdrawn, never carried out behind an answer that says it failed: the
// request's reply end is gone by then, and the engine leaves such a request alone.
// Why a switch did not happen: its kind (error_kind's) and the text; both empty when it did.
struct Refusal {
    // One of error_kind's kinds, chosen where the refusal is made.
    std::string kind;
    // The message SetProvider returns; empty on success.
    std::string text;
};

// Derives the kind from the wording, for failures whose kind is not known where they arise.
Refusal refusal(std::string text) {
    std::string kind = error_kind(text);
    return Refusal{std::move(kind), std::move(text)};
}

asio::awaitable<Refusal> set_provider_steps(const SharedPtr& shared, PendingCall& call) {
    // Start of the budget: the engine's two exchanges together must fit in one query limit.
    const auto started = std::chrono::steady_clock::now();
    auto& m = call.message();
    // Five arguments, read in signature order: kind, url, username, password, keep_password.
    auto kind = m.read<std::string>().value();
    auto url = m.read<std::string>().value();
    auto username = m.read<std::string>().value();
    auto password = m.read<std::string>().value();
    bool keep_password = m.read<bool>().value();

    autopush::Provider submitted;
    if (kind == "ntfy") {
        submitted = autopush::Provider::ntfy(ntfy::NtfyConfig{url, username, password});
    } else if (kind == "autopush") {
        submitted = autopush::Provider::autopush();
    } else {
        // The text begins "Unknown push service", which error_kind also maps to "address".
        co_return Refusal{"address", "Unknown push service " + quelmar::quoted(kind)};
    }

    // First exchange: the current provider, which resolve needs and which decides whether a check
    // is due.
    auto asked = co_await ask_provider(shared);
    // SetProvider reports every failure in its result string, this one included.
    if (std::holds_alternative<NoAnswer>(asked)) co_return Refusal{"service", DID_NOT_ANSWER};
    const auto* current = &std::get<0>(asked);
    // Combines the submitted provider with the current one according to keep_password; a failure
    // refuses before the engine is asked to switch.
    auto resolved = autopush::Provider::resolve(submitted, keep_password, *current);
    if (!resolved) {
        // The address, or a login that may not be sent to it.
        std::string why = resolved.error().to_string();
        // Only "login" or "address" can come from here; any other kind error_kind finds is
        // reported as "address".
        std::string kind = error_kind(why) == "login" ? "login" : "address";
        co_return Refusal{std::move(kind), std::move(why)};
    }

    // Stays zero when no check runs, so nothing is taken off the measured time.
    auto checked = std::chrono::steady_clock::duration::zero();
    // The check runs only for an ntfy target that differs from the current ntfy setting; a switch
    // to autopush or an unchanged ntfy setting skips it.
    if (resolved->is_ntfy() && !(current->is_ntfy() && *current == *resolved)) {
        const auto& config = resolved->ntfy_config();
        const auto check_started = std::chrono::steady_clock::now();
        auto problem = co_await verify_within(shared, config);
        checked = std::chrono::steady_clock::now() - check_started;
        if (problem) {
            log::logger(log::DBUS_MANAGER)->warn("not switching to {}: {}", config.url, *problem);
            // The kind comes from the check's text: "timeout", "unreachable" or whatever its
            // wording matches.
            co_return refusal(std::move(*problem));
        }
    }

    // What is left of the query limit after the provider query (the check's time not counted).
    const auto queried = std::chrono::steady_clock::now() - started - checked;
    // Example: a 5 s limit, a provider query of 1.2 s and a check of 3 s: the check is left out,
    // so 3.8 s remain for the switch.
    const auto left = shared->limits.query - queried;
    // No time left: the switch is never sent, so the engine cannot carry it out behind this
    // refusal.
    if (left <= std::chrono::steady_clock::duration::zero()) {
        co_return Refusal{"service", DID_NOT_ANSWER};
    }
    auto [reply, answer] = runtime::oneshot<SetProviderResult>();
    runtime::Sender<Input> engine = shared->engine;
    Input input(input::Request{request::SetProvider{std::move(*resolved), std::move(reply)}});
    // Second exchange, bounded by what is left rather than by a fresh query limit.
    auto outcome = co_await runtime::ask_for(engine, std::move(input), answer, left);
    if (auto* result = std::get_if<0>(&outcome)) {
        // An empty result is success; any text is the engine's reason for refusing, with the kind
        // "other".
        if (!*result) co_return Refusal{};
        co_return Refusal{"other", std::move(**result)};
    }
    // Only a dropped reply from a closed engine counts as shutting down; a time-out or a drop
    // while the engine still runs is reported as no answer.
    if (std::holds_alternative<runtime::Dropped>(outcome) && engine.is_closed()) {
        co_return Refusal{"service", SHUTTING_DOWN};
    }
    co_return Refusal{"service", DID_NOT_ANSWER};
}

// Every outcome, refusals included, is an ordinary reply: the text alone, empty on success.
asio::awaitable<void> set_provider(SharedPtr shared, PendingCall call) {
    Refusal result = co_await set_provider_steps(shared, call);
    (void)std::move(call).reply(result.text);
}

// The same steps as SetProvider, answered with the kind beside the text.
asio::awaitable<void> switch_provider(SharedPtr shared, PendingCall call) {
    Refusal result = co_await set_provider_steps(shared, call);
    (void)std::move(call).reply(result.kind, result.text);
}

asio::awaitable<void> activity(SharedPtr shared, PendingCall call) {
    // The engine's counts per hour come as unsigned 32-bit numbers.
    auto counts = co_await ask<std::vector<std::uint32_t>>(
        shared, [](auto reply) { return request::Activity{std::move(reply)}; });
    if (auto* why = std::get_if<NoAnswer>(&counts)) {
        reply_no_answer(std::move(call), *why);
        co_return;
    }
    std::vector<std::int32_t> out;
    for (std::uint32_t c : std::get<0>(counts)) {
        constexpr std::uint32_t max = std::numeric_limits<std::int32_t>::max();
        // Clamped to fit the signed "ai" signature: 3000000000 becomes 2147483647.
        out.push_back(static_cast<std::int32_t>(c > max ? max : c));
    }
    (void)std::move(call).reply(out);
}

// The test push: quelmarctl's self-test, one at a time, its steps as dictionaries.
asio::awaitable<void> selftest(SharedPtr shared, PendingCall call) {
    // There is no co_await between this test and the flag being set below, so no other SelfTest
    // can run in between and pass the same test.
    if (*shared->selftest_running) {
        (void)std::move(call).reply_error(bus::ERROR_LIMITS_EXCEEDED,
                                          "A test push is already under way");
        co_return;
    }
    // A failure to prepare the program is answered at once, before the flag is set.
    auto program = selftest_program();
    if (!program) {
        std::string why =
            std::move(program).error().context("could not run the self-test").to_string();
        (void)std::move(call).reply_error(bus::ERROR_FAILED, why);
        co_return;
    }
    // Cleared however this coroutine ends, so one failure never blocks every later test.
    struct Running {
        // A shared owner of the flag, so clearing it in the destructor never touches freed memory.
        std::shared_ptr<bool> flag;
        explicit Running(std::shared_ptr<bool> f) : flag(std::move(f)) { *flag = true; }
        ~Running() { *flag = false; }
        // Copying is deleted, so one guard sets the flag and only that guard clears it.
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    };
    // Starts as an error so that it has a value before the block; it is always overwritten by the
    // test's result.
    auto steps = Result<std::vector<SelfTestStep>>(Error("not run"));
    {
        // The guard's scope closes before the reply is built, so the flag is already clear when
        // the caller hears the result.
        Running running(shared->selftest_running);
        SelfTestLimits limits;
        // The test runs with default SelfTestLimits, not the manager's own limits.
        auto ran = co_await run_selftest(*program, limits);
        steps = std::move(ran);
    }
    // A test that could not run is logged and answered as ERROR_FAILED; a test whose steps failed
    // still arrives here as a list.
    if (!steps) {
        std::string why =
            std::move(steps).error().context("could not run the self-test").to_string();
        log::logger(log::DBUS_MANAGER)->warn("{}", why);
        (void)std::move(call).reply_error(bus::ERROR_FAILED, why);
        co_return;
    }
    std::vector<Dict> out;
    for (const auto& step : *steps) {
        // One dictionary per step actually taken, keyed as the method's description documents.
        out.push_back(Dict{{"step", Value(step.step)},
                           {"ok", Value(step.ok)},
                           {"seconds", Value(step.seconds)},
                           {"detail", Value(step.detail)}});
    }
    (void)std::move(call).reply(out);
}

asio::awaitable<void> reconnect(SharedPtr shared, PendingCall call) {
    // Reconnect has no answer of its own, so the caller gets an empty reply once the engine has
    // the request.
    Request request = request::Reconnect{};
    co_await tell_and_reply(std::move(shared), std::move(call), std::move(request));
}

// ---- the description ------------------------------------------------------------------------

bus::MethodHandler spawning(const SharedPtr& shared, MethodBody body) {
    // The handler itself returns at once; each call's answer comes from its own detached
    // coroutine, which owns the PendingCall and a copy of the shared pointer.
    return [shared, body](PendingCall call) {
        asio::any_io_executor executor = call.connection().get_executor();
        // Spawned on the connection's executor, so method bodies run on the same executor as the
        // connection that received the call.
        asio::co_spawn(executor, body(shared, std::move(call)), asio::detached);
    };
}

// Declares each method's argument and return signatures, its handler and its documentation lines,
// and declares the signals that emit_change_signals sends.
bus::Interface manager_interface(const SharedPtr& s) {
    using bus::Method;
    using bus::Signal;
    // Everything lives under INTERFACE at PATH; the signal names must match the ones
    // emit_change_signals uses.
    return bus::Interface{
        INTERFACE,
        {
            Method{"ListRegistrations",
                   {},
                   {{"", "aa{sv}"}},
                   spawning(s, list_registrations),
                   {"One dictionary per registration: `token`, `service`, `description`,",
                    "`available`, `messages`, `messagesTotal` and `lastReceived`, the Unix",
                    "seconds of the newest kept push or 0.",
                    "`displayName` and `icon` (a file path or an icon name) come from the app's",
                    "installed desktop entry, found by its Sailjail OrganizationName and",
                    "ApplicationName; empty when there is none.",
                    "Also `endpoint` (empty until the server accepted it) and `version`, the",
                    "UnifiedPush generation (1 or 2) the app registered with.",
                    "`removalPending` is true for one the user removed while the push server",
                    "could not be reached: the app was told, and the row goes once the server",
                    "has revoked its channel."}},
            Method{"RemoveRegistration",
                   {{"token", "s"}},
                   {},
                   spawning(s, remove_registration),
                   {"Revokes the push channel, drops the stored registration and tells the",
                    "connector. Not a local-only delete."}},
            Method{"Status", {}, {{"", "i"}}, spawning(s, status), {}},
            Method{"ErrorMessage",
                   {},
                   {{"", "s"}},
                   spawning(s, error_message),
                   {"Human-readable detail for the last failure; empty when healthy."}},
            Method{"ErrorKind",
                   {},
                   {{"", "s"}},
                   spawning(s, error_kind_of),
                   {"What kind of failure the last one is, for a page that words it: empty",
                    "when healthy, else unreachable, timeout, network, tls, login, refused,",
                    "server, address, service or other. The text may change; the kinds stay."}},
            Method{"ListMessages",
                   {{"token", "s"}},
                   {{"", "aa{sv}"}},
                   spawning(s, list_messages),
                   {"One dictionary per received push, newest first: `id`, `channel`,",
                    "`received`, `size`, `delivered`, `hasPayload`. Payloads are fetched one at a",
                    "time by `MessagePayload`, so a listing stays small whatever it contains."}},
            Method{"MessagePayload",
                   {{"token", "s"}, {"id", "s"}},
                   {{"", "a{sv}"}},
                   spawning(s, message_payload),
                   {"`kind` is one of `text`, `encrypted`, `empty` or `missing`; `text` holds",
                    "the payload and is empty for every other kind.", "",
                    "The decoding happens here because the GUI cannot do it: Qt 5.6's QML engine",
                    "has no base64 of its own."}},
            Method{"ClearMessages",
                   {{"token", "s"}},
                   {},
                   spawning(s, clear_messages),
                   {"Drops one app's history. The registration itself is left alone."}},
            Method{"RecordPayloads",
                   {},
                   {{"", "b"}},
                   spawning(s, record_payloads),
                   {"Whether received payloads are being kept on disk."}},
            Method{"SetRecordPayloads",
                   {{"enabled", "b"}},
                   {},
                   spawning(s, set_record_payloads),
                   {"Turning this off also deletes the payloads already stored. Answered with",
                    "`SettingsChanged`, so the GUI shows what the daemon actually holds."}},
            Method{"Provider",
                   {},
                   {{"", "a{sv}"}},
                   spawning(s, provider),
                   {"`kind`, `url`, `username`, `hasPassword`. Never the password."}},
            Method{"SetProvider",
                   {{"kind", "s"},
                    {"url", "s"},
                    {"username", "s"},
                    {"password", "s"},
                    {"keep_password", "b"}},
                   {{"", "s"}},
                   spawning(s, set_provider),
                   {"Returns an error message, empty on success. A new ntfy configuration must",
                    "connect before it is saved. A new kind or server unregisters every app."}},
            Method{"SwitchProvider",
                   {{"kind", "s"},
                    {"url", "s"},
                    {"username", "s"},
                    {"password", "s"},
                    {"keep_password", "b"}},
                   {{"kind", "s"}, {"message", "s"}},
                   spawning(s, switch_provider),
                   {"SetProvider, answering the kind of a refusal (as ErrorKind's) beside its",
                    "message; both empty on success."}},
            Method{"Activity",
                   {},
                   {{"", "ai"}},
                   spawning(s, activity),
                   {"Pushes per hour over the last day, oldest first."}},
            Method{"Reconnect", {}, {}, spawning(s, reconnect), {}},
            Method{"SelfTest",
                   {},
                   {{"", "aa{sv}"}},
                   spawning(s, selftest),
                   {"The test push of quelmarctl selftest, for the settings page: a throw-away",
                    "app registers, is pushed to through the push server and unregisters.",
                    "One dictionary per step taken: `step` (register, endpoint, push,",
                    "delivery, unregister), `ok`, `seconds`, `detail`; the first failed step",
                    "ends the test. Takes up to 22 s; one test at a time."}},
        },
        {
            Signal{"RegistrationsChanged", {}, {}},
            Signal{"StatusChanged", {}, {}},
            Signal{"MessagesChanged",
                   {{"token", "s"}},
                   {"Carries the token whose log changed, so the GUI can refresh one page",
                    "rather than everything."}},
            Signal{"SettingsChanged", {}, {}},
        },
    };
}

}  // namespace

Status serve(bus::Connection& connection, runtime::Sender<Input> engine, Verify verify,
             Limits limits) {
    // Shared's defaults create a fresh entry cache and self-test flag here, so each call of serve
    // has its own.
    auto shared =
        std::make_shared<const Shared>(Shared{std::move(engine), std::move(verify), limits});
    // Registers the interface at PATH on the given connection; the result is handed back to the
    // caller unchanged.
    return connection.add_object(PATH, {manager_interface(shared)});
}

// ---- error kinds -----------------------------------------------------------------------------

std::string error_kind(std::string_view text) {
    // An empty text means there is no failure, so there is no kind.
    if (text.empty()) return "";
    // Plain substring tests, applied in order; the first match decides the kind.
    auto has = [text](std::string_view part) { return text.find(part) != std::string_view::npos; };
    if (has("refused the login") || has("credentials contain invalid characters") ||
        has("A login is sent only over")) {
        return "login";
    }
    if (has("The server address") || has("Unknown push service")) return "address";
    // Tested before " within ", because DID_NOT_ANSWER's own time-out text also contains " within
    // ".
    if (has(DID_NOT_ANSWER) || has(SHUTTING_DOWN)) return "service";
    // OpenSSL's reasons come with their library, "(SSL routines)"; a TLS stream that ended
    // without its close is "stream truncated".
    if (has("SSL routines") || has("certificate verify failed") || has("TLS server name") ||
        has("stream truncated")) {
        return "tls";
    }
    if (has("refused the WebSocket upgrade") || has("rejected hello") ||
        has("refused the subscription") || has("does not look like an ntfy server") ||
        has("did not answer like an ntfy server")) {
        return "refused";
    }
    // Every time limit says "within {n}s".
    if (has(" within ")) return "timeout";
    if (has("is unavailable (HTTP") || has("closed by server") || has("malformed") ||
        has("answer to the upgrade is too long")) {
        return "server";
    }
    // What is left of connecting: the name lookup, the TCP connection, an abandoned attempt.
    if (text.rfind("could not connect", 0) == 0 || has("the connection check of")) {
        return "unreachable";
    }
    if (has("socket error") || has("could not send") || has("is not reading")) return "network";
    // Any text none of the tests above match.
    return "other";
}

// ---- dictionaries ----------------------------------------------------------------------------

Dict to_dict(const RegistrationInfo& info, const desktop::AppEntry& entry) {
    // messages_total is unsigned 64-bit and is clamped to the largest signed value before it goes
    // on the bus.
    constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
    // lastReceived is 0 when nothing is kept, and version is the registration's version as a
    // number.
    return Dict{
        {"token", Value(info.token)},
        {"service", Value(info.service)},
        {"description", Value(info.description)},
        {"available", Value(info.available)},
        {"messages", Value(info.messages)},
        {"messagesTotal",
         Value(static_cast<std::int64_t>(info.messages_total > max ? max : info.messages_total))},
        {"lastReceived", Value(info.last_received.value_or(std::int64_t{0}))},
        {"endpoint", Value(info.endpoint)},
        {"version", Value(static_cast<std::uint32_t>(to_number(info.version)))},
        {"removalPending", Value(info.removal_pending)},
        {"displayName", Value(entry.name)},
        {"icon", Value(entry.icon)},
    };
}

Dict message_to_dict(const MessageSummary& message) {
    return Dict{
        {"id", Value(message.id)},
        {"channel", Value(message.channel_id)},
        {"received", Value(message.received_at)},
        {"size", Value(message.size)},
        {"delivered", Value(message.delivered)},
        {"hasPayload", Value(message.has_payload)},
    };
}

Dict payload_to_dict(const Payload& payload) {
    // Defaults to "missing", which also covers any kind value the switch does not list.
    const char* kind = "missing";
    switch (payload.kind) {
        case Payload::Kind::Missing:
            kind = "missing";
            break;
        case Payload::Kind::Empty:
            kind = "empty";
            break;
        case Payload::Kind::Text:
            kind = "text";
            break;
        case Payload::Kind::Encrypted:
            kind = "encrypted";
            break;
    }
    // Only a text payload carries its text; every other kind sends an empty string.
    return Dict{
        {"kind", Value(kind)},
        {"text", Value(payload.kind == Payload::Kind::Text ? payload.text : std::string())},
    };
}

Dict provider_to_dict(const autopush::Provider& provider) {
    // For autopush the ntfy fields are empty and autopushUrl names the server in use.
    if (provider.is_autopush()) {
        // The server in effect (the built-in one, or the one the environment names), so that a
        // settings page or quelmarctl can show where pushes come from.
        return Dict{{"kind", Value("autopush")},
                    {"url", Value("")},
                    {"username", Value("")},
                    {"hasPassword", Value(false)},
                    {"autopushUrl", Value(autopush::server_url())}};
    }
    const auto& c = provider.ntfy_config();
    // hasPassword only says whether a password is set; the password itself is never put in the
    // dictionary.
    return Dict{{"kind", Value("ntfy")},
                {"url", Value(c.url)},
                {"username", Value(c.username)},
                {"hasPassword", Value(!c.password.empty())}};
}

// ---- the relay -------------------------------------------------------------------------------

asio::awaitable<void> emit_change_signals(bus::Connection connection,
                                          runtime::Receiver<Notify> notifications) {
    // Runs until the notification channel closes.
    for (;;) {
        std::optional<Notify> notify = co_await notifications.receive();
        // An empty receive means the channel is closed, which ends the relay.
        if (!notify) co_return;
        Status sent;
        if (std::holds_alternative<notify::Registrations>(*notify)) {
            sent = connection.emit_signal(PATH, INTERFACE, "RegistrationsChanged");
        } else if (std::holds_alternative<notify::Status>(*notify)) {
            sent = connection.emit_signal(PATH, INTERFACE, "StatusChanged");
        } else if (const auto* m = std::get_if<notify::Messages>(&*notify)) {
            // The only signal with an argument: the token of the log that changed.
            sent = connection.emit_signal(PATH, INTERFACE, "MessagesChanged", m->token);
        } else {
            // Any other notification kind is sent as SettingsChanged.
            sent = connection.emit_signal(PATH, INTERFACE, "SettingsChanged");
        }
        // A signal that cannot be sent is logged, and the relay goes on with the next
        // notification.
        if (!sent) {
            log::logger(log::CORE)->warn("could not emit a {} signal: {}", debug(*notify),
                                         sent.error().to_string());
        }
    }
}

}  // namespace quelmar::dbus_manager

/*
 * Connects quelmarctl to the daemon's management object on the user's session bus and turns the
 * results and errors into what the command line needs. `ManagerClient::connect` opens the bus and
 * checks that the management name has an owner; if not, it asks the bus to start the daemon. Each
 * method then builds a call through `method`, sends it through `call` with one shared time limit,
 * and reads a typed reply. Errors carry context naming the call. `exit_status_for` and `report`
 * read an error's chain for the NOT_RUNNING prefix or well-known D-Bus error names. Prefixes given
 * for tokens and push ids are resolved against lists fetched from the daemon, and bus values are
 * converted to JSON or read from dictionaries with defaults.
 */
#include "ctl/client.hpp"

#include <chrono>
#include <iostream>

#include <boost/json.hpp>

#include "ctl/output.hpp"

namespace quelmar::ctl {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace quelmar::names;

namespace {

// SetProvider may take 25 s (provider query, ntfy check, engine); everything else answers
// within 5 s, with org.freedesktop.DBus.Error.TimedOut when the daemon is too busy.
constexpr auto CALL_TIMEOUT = std::chrono::seconds(35);

// The words of the error when there is no session bus to connect to.
constexpr const char* NO_SESSION_BUS = "the session bus cannot be reached";

// Errors of a bus call that mean nobody is there to answer.
constexpr const char* UNREACHABLE_NAMES[] = {
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.Disconnected",
    "org.freedesktop.DBus.Error.NoReply",
};

// Asks the bus to start the daemon by its management name (StartServiceByName).
asio::awaitable<Status> start_service(const bus::Connection& bus) {
    // The call goes to the bus itself, not to the daemon. The daemon's name and flags 0 are its
    // two arguments.
    auto m = bus.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "StartServiceByName");
    if (!m) co_return std::move(m).error();
    if (auto s = m->append(MANAGER_BUS_NAME, std::uint32_t{0}); !s) co_return s;
    // Activation waits for the daemon to take its name; its start-up is quick.
    auto reply = co_await bus.call(std::move(*m), std::chrono::seconds(30));
    if (!reply) co_return std::move(reply).error();
    co_return Status{};
}

}  // namespace

// Checks each part of the chain. A part starting with NOT_RUNNING (the errors `connect` builds) or
// containing one of UNREACHABLE_NAMES means unreachable. Anything else, including
// DBus.Error.TimedOut from a busy daemon, is an ordinary failure.
int exit_status_for(const Error& error) {
    for (const auto& part : error.chain()) {
        if (part.rfind(NOT_RUNNING, 0) == 0) return EXIT_UNREACHABLE;
        for (const char* name : UNREACHABLE_NAMES) {
            if (part.find(name) != std::string::npos) return EXIT_UNREACHABLE;
        }
    }
    return EXIT_FAILED;
}

void report(const Error& error) {
    std::string hint;
    // A hint is given only when nobody answers. When `connect` could not open the bus, its error
    // contains NO_SESSION_BUS, and that selects the session hint over the start hint.
    if (exit_status_for(error) == EXIT_UNREACHABLE) {
        // Without a session bus the daemon could not serve anything even if it were started:
        // say what is missing instead of how to start it.
        hint = error.to_string().find(NO_SESSION_BUS) != std::string::npos
                   ? "quelmarctl and quelmard talk over the D-Bus session bus of the logged-in "
                     "user; run quelmarctl in that user's session (DBUS_SESSION_BUS_ADDRESS "
                     "names the bus)."
                   : "Start the daemon with `systemctl --user start quelmard` (or run quelmard in "
                     "a terminal) and try again.";
    }
    print_error(error.to_string(), hint);
}

// Both errors built here start with NOT_RUNNING, so `exit_status_for` maps them to
// EXIT_UNREACHABLE.
asio::awaitable<Result<ManagerClient>> ManagerClient::connect(asio::any_io_executor executor) {
    auto bus = bus::Connection::open_user(executor);
    if (!bus) {
        co_return Error(std::string(NOT_RUNNING) + " here: " + NO_SESSION_BUS + " (" +
                        bus.error().to_string() + ")");
    }
    auto owner = co_await bus->get_name_owner(MANAGER_BUS_NAME, std::chrono::seconds(10));
    // Any failed owner lookup, a timeout included, leads to one start attempt. After a successful
    // start the owner is not asked again.
    if (!owner) {
        // Where the daemon is installed, the bus starts it on demand, as it does for the
        // settings application; only a daemon that neither runs nor can be started is missing.
        auto started = co_await start_service(*bus);
        if (!started) {
            co_return Error(std::string(NOT_RUNNING) + " (nobody owns " + MANAGER_BUS_NAME +
                            " on the session bus, and the bus cannot start it)");
        }
    }
    co_return ManagerClient(std::move(*bus));
}

// Every call addresses the same name, object path and interface.
Result<bus::Message> ManagerClient::method(const char* member) const {
    return bus_.new_method_call(MANAGER_BUS_NAME, MANAGER_PATH, MANAGER_INTERFACE, member);
}

asio::awaitable<Result<bus::Message>> ManagerClient::call(bus::Message message) {
    // Copied before `message` is moved into the bus call. Every error then carries "calling
    // <member>", whatever stage failed.
    std::string member(message.member());
    auto reply = co_await bus_.call(std::move(message), CALL_TIMEOUT);
    if (!reply) co_return std::move(reply).error().context("calling " + member);
    co_return std::move(*reply);
}

namespace {

// The typed answer of a call, or the call's error.
template <class T>
Result<T> read_reply(Result<bus::Message> reply, const char* member) {
    // A call error is passed through unchanged, because `call` has already added context. Only a
    // reply of the wrong type gets the "reading the answer of" context.
    if (!reply) return std::move(reply).error();
    auto value = reply->read<T>();
    if (!value)
        return std::move(value).error().context(std::string("reading the answer of ") + member);
    return std::move(*value);
}

}  // namespace

// Declares `m` and `reply` in the calling function's scope, so it can be used once per function.
// It leaves the coroutine early if the call cannot be built or its arguments cannot be appended.
// The arguments are appended in the order given, which is their order on the bus. With no
// arguments, it appends nothing.
#define QUELMAR_CTL_CALL(member, ...)                                        \
    auto m = method(member);                                                 \
    if (!m) co_return std::move(m).error();                                  \
    if (auto s = m->append(__VA_ARGS__); !s) co_return std::move(s).error(); \
    auto reply = co_await call(std::move(*m))

asio::awaitable<Result<std::vector<bus::Dict>>> ManagerClient::list_registrations() {
    QUELMAR_CTL_CALL("ListRegistrations");
    co_return read_reply<std::vector<bus::Dict>>(std::move(reply), "ListRegistrations");
}

asio::awaitable<Result<std::int32_t>> ManagerClient::status() {
    QUELMAR_CTL_CALL("Status");
    co_return read_reply<std::int32_t>(std::move(reply), "Status");
}

asio::awaitable<Result<std::string>> ManagerClient::error_message() {
    QUELMAR_CTL_CALL("ErrorMessage");
    co_return read_reply<std::string>(std::move(reply), "ErrorMessage");
}

asio::awaitable<Result<std::vector<bus::Dict>>> ManagerClient::list_messages(std::string token) {
    QUELMAR_CTL_CALL("ListMessages", token);
    co_return read_reply<std::vector<bus::Dict>>(std::move(reply), "ListMessages");
}

asio::awaitable<Result<bus::Dict>> ManagerClient::message_payload(std::string token,
                                                                  std::string id) {
    QUELMAR_CTL_CALL("MessagePayload", token, id);
    co_return read_reply<bus::Dict>(std::move(reply), "MessagePayload");
}

asio::awaitable<Status> ManagerClient::remove_registration(std::string token) {
    QUELMAR_CTL_CALL("RemoveRegistration", token);
    // The reply carries nothing that is read; only whether the call failed matters.
    if (!reply) co_return std::move(reply).error();
    co_return Status{};
}

asio::awaitable<Status> ManagerClient::clear_messages(std::string token) {
    QUELMAR_CTL_CALL("ClearMessages", token);
    if (!reply) co_return std::move(reply).error();
    co_return Status{};
}

asio::awaitable<Result<bool>> ManagerClient::record_payloads() {
    QUELMAR_CTL_CALL("RecordPayloads");
    co_return read_reply<bool>(std::move(reply), "RecordPayloads");
}

asio::awaitable<Status> ManagerClient::set_record_payloads(bool enabled) {
    QUELMAR_CTL_CALL("SetRecordPayloads", enabled);
    if (!reply) co_return std::move(reply).error();
    co_return Status{};
}

asio::awaitable<Result<bus::Dict>> ManagerClient::provider() {
    QUELMAR_CTL_CALL("Provider");
    co_return read_reply<bus::Dict>(std::move(reply), "Provider");
}

asio::awaitable<Result<std::string>> ManagerClient::set_provider(std::string kind, std::string url,
                                                                 std::string username,
                                                                 std::string password,
                                                                 bool keep_password) {
    // The five arguments go out in this order, and the reply's string is returned as read.
    QUELMAR_CTL_CALL("SetProvider", kind, url, username, password, keep_password);
    co_return read_reply<std::string>(std::move(reply), "SetProvider");
}

asio::awaitable<Result<std::vector<std::int32_t>>> ManagerClient::activity() {
    QUELMAR_CTL_CALL("Activity");
    co_return read_reply<std::vector<std::int32_t>>(std::move(reply), "Activity");
}

asio::awaitable<Status> ManagerClient::reconnect() {
    QUELMAR_CTL_CALL("Reconnect");
    if (!reply) co_return std::move(reply).error();
    co_return Status{};
}

#undef QUELMAR_CTL_CALL

namespace {

// The one of `candidates` that `given` names, whole or by a prefix as the tables show it
// ("abcdefgh…"). The errors call a candidate `key` ("token") of one of the `things`
// ("registration", "registrations").
Result<std::string> resolve(const std::vector<std::string>& candidates, std::string given,
                            const std::string& key, const std::string& thing,
                            const std::string& things) {
    // A prefix copied from a table ends with "…" (three bytes in UTF-8). Those bytes are cut off,
    // so "ab…" is matched as "ab".
    std::string prefix = given;
    if (prefix.size() >= 3 && prefix.compare(prefix.size() - 3, 3, "…") == 0) {
        prefix.resize(prefix.size() - 3);
    }
    std::vector<std::string> matches;
    for (const auto& c : candidates) {
        // An exact match wins at once, even over longer candidates that share it as a prefix. With
        // candidates "abc" and "abcd", "abc" selects "abc". An empty prefix (given "" or "…")
        // matches nothing by prefix.
        if (c == given) return c;
        if (!prefix.empty() && c.rfind(prefix, 0) == 0) matches.push_back(c);
    }
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) return Error("no " + thing + " with the " + key + " " + given);
    // For example, "ab…" against "abc1" and "abd2" yields "the token ab… is the start of 2
    // registrations; give more of it".
    return Error("the " + key + " " + given + " is the start of " +
                 std::to_string(matches.size()) + " " + things + "; give more of it");
}

}  // namespace

asio::awaitable<Result<std::string>> ManagerClient::resolve_token(std::string token) {
    // The registrations are fetched on each call, so the resolution follows the daemon's state at
    // that moment. A row without a string token contributes "", which only an exact "" can match.
    auto rows = co_await list_registrations();
    if (!rows) co_return std::move(rows).error();
    std::vector<std::string> tokens;
    for (const auto& r : *rows) tokens.push_back(dict_string(r, registration_key::TOKEN));
    co_return resolve(tokens, std::move(token), "token", "registration", "registrations");
}

asio::awaitable<Result<std::string>> ManagerClient::resolve_message_id(std::string token,
                                                                       std::string id) {
    auto rows = co_await list_messages(std::move(token));
    if (!rows) co_return std::move(rows).error();
    co_return ctl::resolve_message_id(*rows, std::move(id));
}

// Lets a caller that already holds the push list resolve an id without asking the daemon again.
Result<std::string> resolve_message_id(const std::vector<bus::Dict>& messages, std::string id) {
    std::vector<std::string> ids;
    for (const auto& r : messages) ids.push_back(dict_string(r, message_key::ID));
    return resolve(ids, std::move(id), "id", "push", "pushes");
}

// ---- values ----------------------------------------------------------------------------------

json::value to_json(const bus::Value& value) {
    // `bool` is checked before `std::is_arithmetic_v` because bool is itself arithmetic; the other
    // order would send it down the number branch. Bytes and unsupported values become JSON null. A
    // Nested value is replaced by its inner value. Every other alternative is walked as a
    // sequence, each element wrapped back into a bus::Value, and becomes a JSON array.
    return std::visit(
        [](const auto& v) -> json::value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                // The bus checks that strings are UTF-8; JSON output must stay valid even if one
                // were not.
                return json::value(json::string(valid_utf8(v)));
            } else if constexpr (std::is_same_v<T, bus::ObjectPath>) {
                return json::value(json::string(v.value));
            } else if constexpr (std::is_same_v<T, bool>) {
                return json::value(v);
            } else if constexpr (std::is_arithmetic_v<T>) {
                return json::value(v);
            } else if constexpr (std::is_same_v<T, bus::Dict>) {
                return json::value(to_json(v));
            } else if constexpr (std::is_same_v<T, bus::Nested>) {
                return to_json(v.inner());
            } else if constexpr (std::is_same_v<T, bus::Bytes> ||
                                 std::is_same_v<T, bus::Unsupported>) {
                return json::value(nullptr);
            } else {
                json::array a;
                for (const auto& e : v) a.push_back(to_json(bus::Value(e)));
                return json::value(std::move(a));
            }
        },
        value.storage());
}

json::object to_json(const bus::Dict& dict) {
    json::object o;
    // Keys go through `valid_utf8` too, so the object's keys stay valid JSON text.
    for (const auto& [k, v] : dict) o[valid_utf8(k)] = to_json(v);
    return o;
}

// A missing key or a value that is not a string gives "".
std::string dict_string(const bus::Dict& d, const char* key) {
    const std::string* s = bus::find_string(d, key);
    return s ? *s : std::string();
}

// A missing key or a value that is not a bool gives false, the same as a stored false.
bool dict_bool(const bus::Dict& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return false;
    const bool* b = it->second.get_if<bool>();
    return b && *b;
}

std::int64_t dict_int(const bus::Dict& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return 0;
    return std::visit(
        [](const auto& v) -> std::int64_t {
            using T = std::decay_t<decltype(v)>;
            // Every integral type except bool is widened to int64. A bool, a floating value, a
            // string or a missing key gives 0.
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                return static_cast<std::int64_t>(v);
            } else {
                return 0;
            }
        },
        it->second.storage());
}

}  // namespace quelmar::ctl

#include "ctl/commands.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <iostream>
#include <memory>
#include <numeric>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "ctl/output.hpp"
#include "quelmar/records.hpp"

namespace quelmar::ctl {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace quelmar::names;

std::string status_name(std::int32_t status) {
    if (status < 0 || status > 3) return "Unknown (" + std::to_string(status) + ")";
    return std::string(debug_name(static_cast<ConnectionStatus>(status)));
}

Result<std::string> read_secret(std::istream& in) {
    std::string line;
    if (!std::getline(in, line) && line.empty()) {
        return Error(
            "nothing on standard input; pipe the secret in, e.g. printf '%s\\n' \"$SECRET\" | ...");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return Error("the secret read from standard input is empty");
    return line;
}

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
termios saved_terminal{};
volatile std::sig_atomic_t echo_off = 0;

extern "C" void restore_terminal_and_die(int signal) {
    if (echo_off != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

Result<std::string> ask_secret(const std::string& prompt) {
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return read_secret(std::cin);
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter still shows, so the next line starts on its own
    // A Ctrl-C at the prompt must not leave the terminal without echo. (A signal that is
    // ignored, as under nohup, stays ignored.)
    const int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    void (*before[std::size(stops)])(int) = {};
    for (std::size_t i = 0; i < std::size(stops); ++i) {
        before[i] = std::signal(stops[i], restore_terminal_and_die);
        if (before[i] == SIG_IGN) std::signal(stops[i], SIG_IGN);
    }
    echo_off = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Asked only once nothing typed can show any more.
    std::cerr << prompt << std::flush;
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_off = 0;
    for (std::size_t i = 0; i < std::size(stops); ++i) std::signal(stops[i], before[i]);
    if (!got) std::cerr << "\n";  // Ctrl-D: the line was not ended
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return Error("no secret was typed");
    return line;
}

namespace {

std::string provider_line(const bus::Dict& p) {
    std::string kind = dict_string(p, "kind");
    if (kind == "autopush") {
        // The Autopush server in effect, where the daemon says which.
        std::string url = safe(dict_string(p, "autopushUrl"));
        return url.empty() ? kind : kind + " " + url;
    }
    if (kind != "ntfy") return kind.empty() ? "unknown (the daemon did not answer)" : safe(kind);
    std::string out = "ntfy " + safe(dict_string(p, "url"));
    std::string user = safe(dict_string(p, "username"));
    bool secret = dict_bool(p, "hasPassword");
    if (!user.empty()) {
        out += " as " + user + (secret ? " (password stored)" : " (no password)");
    } else if (secret) {
        out += " (access token stored)";
    }
    return out;
}

// Every result for scripts has one shape: an object whose first member is "ok" (true here; an
// error is {"ok": false, "error": "..."}), followed by the command's own named members.
json::object ok_object(json::object members = {}) {
    json::object o{{"ok", true}};
    for (auto& kv : members) o[kv.key()] = std::move(kv.value());
    return o;
}

// The result of a command that changes something: "ok" for people, {"ok": true, ...} for
// scripts.
int done(const Invocation& inv, const std::string& text, json::object extra = {}) {
    if (inv.json) {
        print_json(ok_object(std::move(extra)));
    } else {
        print(fitted(text, STDOUT_FILENO));
    }
    return EXIT_OK;
}

int failed(const Error& error) {
    report(error);
    return exit_status_for(error);
}

asio::awaitable<int> status(ManagerClient& client, const Invocation& inv) {
    auto code = co_await client.status();
    if (!code) co_return failed(code.error());
    auto error = co_await client.error_message();
    if (!error) co_return failed(error.error());
    auto provider = co_await client.provider();
    if (!provider) co_return failed(provider.error());
    auto rows = co_await client.list_registrations();
    if (!rows) co_return failed(rows.error());
    auto record = co_await client.record_payloads();
    if (!record) co_return failed(record.error());
    auto activity = co_await client.activity();
    if (!activity) co_return failed(activity.error());

    std::int64_t total = std::accumulate(activity->begin(), activity->end(), std::int64_t{0});
    if (inv.json) {
        json::array hours;
        for (auto c : *activity) hours.push_back(c);
        print_json(json::object{{"ok", true},
                                {"status", status_name(*code)},
                                {"statusCode", *code},
                                {"lastError", *error},
                                {"provider", to_json(*provider)},
                                {"registrations", rows->size()},
                                {"recordPayloads", *record},
                                {"activity", std::move(hours)},
                                {"pushes24h", total}});
        co_return EXIT_OK;
    }
    std::string out;
    const std::string name = status_name(*code);
    out += "Status:           " +
           (*code == static_cast<std::int32_t>(ConnectionStatus::Online) ? green(name)
            : *code == static_cast<std::int32_t>(ConnectionStatus::Offline) ? red(name)
                                                                             : name) +
           "\n";
    // An address or an error may be longer than a phone's terminal is wide: it goes on under
    // itself.
    const std::size_t width = terminal_width();
    out += "Provider:         " + wrap(provider_line(*provider), width, 18, true);
    out += "Last error:       " +
           wrap(error->empty() ? std::string("none") : safe(*error), width, 18, true);
    out += "Registrations:    " + std::to_string(rows->size()) + "\n";
    out += "Record payloads:  " + std::string(*record ? "on" : "off") + "\n";
    out += "Last 24 hours:    ";
    out += activity->empty() ? std::string("(no answer)")
                             : sparkline(*activity) + "  " + std::to_string(total) +
                                   (total == 1 ? " push" : " pushes");
    out += "\n";
    print(out);
    co_return EXIT_OK;
}

// The name of the app as its desktop entry gives it, and its icon; a daemon that does not know
// them (or an older one) gives "" or nothing.
constexpr const char* DISPLAY_NAME = "displayName";
constexpr const char* ICON = "icon";

asio::awaitable<int> apps(ManagerClient& client, const Invocation& inv) {
    auto rows = co_await client.list_registrations();
    if (!rows) co_return failed(rows.error());
    if (inv.json) {
        json::array a;
        for (const auto& r : *rows) {
            json::object o = to_json(r);
            // The same keys whatever the daemon knows.
            if (!o.contains(DISPLAY_NAME)) o[DISPLAY_NAME] = "";
            if (!o.contains(ICON)) o[ICON] = "";
            a.push_back(std::move(o));
        }
        print_json(ok_object({{"registrations", std::move(a)}}));
        co_return EXIT_OK;
    }
    if (rows->empty()) {
        print("No applications are registered.\n");
        co_return EXIT_OK;
    }
    namespace k = registration_key;
    const bool full = inv.has("--full");
    // On a narrow terminal the bus name, the description and the endpoint are cut first; then
    // the columns a glance needs least go, the least first.
    if (full) {
        // One field per line, a blank line between registrations, as `systemctl show` does:
        // nothing is cut and nothing wraps, whatever the width.
        std::string out;
        for (const auto& r : *rows) {
            const std::int64_t version = dict_int(r, k::VERSION);
            if (!out.empty()) out += "\n";
            out += "Name=" + safe(dict_string(r, DISPLAY_NAME)) + "\n";
            out += "Service=" + safe(dict_string(r, k::SERVICE)) + "\n";
            out += "Icon=" + safe(dict_string(r, ICON)) + "\n";
            out += "Description=" + safe(dict_string(r, k::DESCRIPTION)) + "\n";
            out += "Token=" + safe(dict_string(r, k::TOKEN)) + "\n";
            out += "Version=" + (version > 0 ? std::to_string(version) : std::string("?")) + "\n";
            out += "Endpoint=" + safe(dict_string(r, k::ENDPOINT)) + "\n";
            out += "Messages=" + std::to_string(dict_int(r, k::MESSAGES)) + "\n";
            out += "MessagesTotal=" + std::to_string(dict_int(r, k::MESSAGES_TOTAL)) + "\n";
            out += "LastReceived=" + local_time(dict_int(r, k::LAST_RECEIVED)) + "\n";
            out += std::string("Startable=") + (dict_bool(r, k::AVAILABLE) ? "yes" : "no") + "\n";
            out += std::string("RemovalPending=") + (dict_bool(r, k::REMOVAL_PENDING) ? "yes" : "no") +
                   "\n";
        }
        print(out);
        co_return EXIT_OK;
    }
    // An app is shown by its name where its desktop entry gives one, else by its bus name; the
    // bus name has a column of its own only where some app has a name besides.
    const bool named = std::any_of(rows->begin(), rows->end(), [](const bus::Dict& r) {
        return !dict_string(r, DISPLAY_NAME).empty();
    });
    std::vector<Column> columns{{"APP", 12, 0, true},
                                {"DESCRIPTION", 8, 5},
                                {"TOKEN", 0, 0},
                                {"UP", 0, 1},
                                {"ENDPOINT", 12, 0},
                                {"MESSAGES", 0, 6},
                                {"LAST RECEIVED", 0, 3},
                                {"STARTABLE", 0, 2}};
    if (named) columns.insert(columns.begin() + 1, Column{"SERVICE", 12, 4, true});
    Table t(std::move(columns));
    std::vector<std::string> tokens;
    for (const auto& r : *rows) tokens.push_back(dict_string(r, k::TOKEN));
    const std::vector<std::string> shown = unique_prefixes(tokens);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const bus::Dict& r = (*rows)[i];
        std::string endpoint = dict_string(r, k::ENDPOINT);
        std::int64_t version = dict_int(r, k::VERSION);
        std::string description = dict_string(r, k::DESCRIPTION);
        // A removal that waits for the push server shows in place of the endpoint, which the app
        // no longer has.
        if (dict_bool(r, k::REMOVAL_PENDING)) endpoint = "(being removed)";
        const std::string service = safe(dict_string(r, k::SERVICE));
        const std::string name = safe(dict_string(r, DISPLAY_NAME));
        std::vector<std::string> cells{
            name.empty() ? service : name,
            description.empty() ? "-" : safe(description),
            safe(shown[i]),
            version > 0 ? std::to_string(version) : "?",
            endpoint.empty() ? "-" : safe(endpoint),
            std::to_string(dict_int(r, k::MESSAGES)) + "/" +
                std::to_string(dict_int(r, k::MESSAGES_TOTAL)),
            local_time(dict_int(r, k::LAST_RECEIVED)),
            dict_bool(r, k::AVAILABLE) ? "yes" : "no"};
        if (named) cells.insert(cells.begin() + 1, service);
        t.add(std::move(cells));
    }
    print(t.render(terminal_width()));
    co_return EXIT_OK;
}

asio::awaitable<int> messages(ManagerClient& client, const Invocation& inv) {
    auto token = co_await client.resolve_token(inv.words[0]);
    if (!token) co_return failed(token.error());
    auto rows = co_await client.list_messages(*token);
    if (!rows) co_return failed(rows.error());
    if (inv.json) {
        json::array a;
        for (const auto& r : *rows) a.push_back(to_json(r));
        print_json(ok_object({{"token", valid_utf8(*token)}, {"messages", std::move(a)}}));
        co_return EXIT_OK;
    }
    if (rows->empty()) {
        print("No pushes kept for " + safe(*token) + ".\n");
        co_return EXIT_OK;
    }
    namespace k = message_key;
    if (inv.has("--full")) {
        std::string out;
        for (const auto& r : *rows) {
            if (!out.empty()) out += "\n";
            out += "Id=" + safe(dict_string(r, k::ID)) + "\n";
            out += "Channel=" + safe(dict_string(r, k::CHANNEL)) + "\n";
            out += "Received=" + local_time(dict_int(r, k::RECEIVED)) + "\n";
            out += "Size=" + std::to_string(dict_int(r, k::SIZE)) + "\n";
            out += std::string("Delivered=") + (dict_bool(r, k::DELIVERED) ? "yes" : "no") + "\n";
            out += std::string("Payload=") + (dict_bool(r, k::HAS_PAYLOAD) ? "kept" : "-") + "\n";
        }
        print(out);
        co_return EXIT_OK;
    }
    Table t({{"ID", 10, 0}, {"RECEIVED", 0, 0}, {"SIZE", 0, 2}, {"DELIVERED", 0, 0},
             {"PAYLOAD", 0, 1}});
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(dict_string(r, k::ID));
    const std::vector<std::string> shown = unique_prefixes(ids);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const bus::Dict& r = (*rows)[i];
        t.add({safe(shown[i]), local_time(dict_int(r, k::RECEIVED)),
               std::to_string(dict_int(r, k::SIZE)), dict_bool(r, k::DELIVERED) ? "yes" : "no",
               dict_bool(r, k::HAS_PAYLOAD) ? "kept" : "-"});
    }
    print(t.render(terminal_width()));
    co_return EXIT_OK;
}

asio::awaitable<int> payload(ManagerClient& client, const Invocation& inv) {
    auto token = co_await client.resolve_token(inv.words[0]);
    if (!token) co_return failed(token.error());
    auto listed = co_await client.list_messages(*token);
    if (!listed) co_return failed(listed.error());
    auto id = resolve_message_id(*listed, inv.words[1]);
    if (!id) co_return failed(id.error());
    std::int64_t size = 0;
    for (const auto& r : *listed) {
        if (dict_string(r, message_key::ID) == *id) size = dict_int(r, message_key::SIZE);
    }
    auto p = co_await client.message_payload(*token, *id);
    if (!p) co_return failed(p.error());
    std::string kind = dict_string(*p, "kind");
    if (kind == "missing" || kind.empty()) {
        co_return failed(Error("no payload is stored for the push " + *id +
                               " (it arrived while recording was off)"));
    }
    if (inv.json) {
        json::object body = to_json(*p);
        body["size"] = size;
        print_json(ok_object({{"token", valid_utf8(*token)},
                              {"id", valid_utf8(*id)},
                              {"payload", std::move(body)}}));
    } else if (kind == "text") {
        // A payload is anyone's text who holds the endpoint: its line breaks stay, anything
        // that would drive the terminal is escaped.
        std::string text = safe_lines(dict_string(*p, "text"));
        print(text + (text.empty() || text.back() != '\n' ? "\n" : ""));
    } else if (kind == "empty") {
        print("(the push had no payload)\n");
    } else {
        // The daemon keeps what is not UTF-8 text as bytes it cannot show; whether they were
        // encrypted it cannot know.
        print("(binary data, " + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
              ": not UTF-8 text, so it is not shown; an encrypted push looks like this too, and "
              "only the app can read it)\n");
    }
    co_return EXIT_OK;
}

asio::awaitable<int> remove(ManagerClient& client, const Invocation& inv) {
    auto token = co_await client.resolve_token(inv.words[0]);
    if (!token) co_return failed(token.error());
    auto s = co_await client.remove_registration(*token);
    if (!s) co_return failed(s.error());
    // The daemon takes the removal in order after the call: the listing asked for now shows
    // whether it is done or waits for the push server.
    auto rows = co_await client.list_registrations();
    if (!rows) co_return failed(rows.error());
    bool pending = false;
    for (const auto& r : *rows) {
        if (dict_string(r, registration_key::TOKEN) == *token) {
            pending = dict_bool(r, registration_key::REMOVAL_PENDING);
            if (!pending) {
                // Still there without the mark: its registration is still in flight, and the
                // removal follows once it is through.
                co_return done(inv,
                               "The registration " + safe(*token) +
                                   " is removed once its registration in flight is through.",
                               {{"token", valid_utf8(*token)}, {"pending", true}});
            }
        }
    }
    std::string text = "Removed the registration " + safe(*token) + ".";
    if (pending) {
        auto code = co_await client.status();
        const bool online = code && *code == static_cast<std::int32_t>(ConnectionStatus::Online);
        text = "Removed the registration " + safe(*token) +
               (online ? "; the app is told, and the push server is revoking its channel."
                       : "; the app is told, and the push server revokes its channel once it "
                         "can be reached.");
    }
    co_return done(inv, text, {{"token", valid_utf8(*token)}, {"pending", pending}});
}

asio::awaitable<int> clear(ManagerClient& client, const Invocation& inv) {
    auto token = co_await client.resolve_token(inv.words[0]);
    if (!token) co_return failed(token.error());
    auto s = co_await client.clear_messages(*token);
    if (!s) co_return failed(s.error());
    co_return done(inv, "Cleared the push history of " + safe(*token) + ".",
                   {{"token", valid_utf8(*token)}});
}

asio::awaitable<int> reconnect(ManagerClient& client, const Invocation& inv) {
    // The daemon keeps a connection only for registered apps: without one it connects to
    // nothing, and the answer says so instead of announcing a connection that never comes.
    auto rows = co_await client.list_registrations();
    if (!rows) co_return failed(rows.error());
    auto code = co_await client.status();
    if (!code) co_return failed(code.error());
    auto s = co_await client.reconnect();
    if (!s) co_return failed(s.error());
    const bool online = *code == static_cast<std::int32_t>(ConnectionStatus::Online);
    if (rows->empty()) {
        co_return done(inv,
                       online ? "Closed the connection to the push server: no app is registered, "
                                "and quelmard connects again once one registers."
                              : "Nothing to connect: no app is registered, and quelmard connects "
                                "to the push server only for registered apps.",
                       {{"connecting", false}});
    }
    co_return done(inv,
                   online ? "Reconnecting to the push server."
                          : "Connecting to the push server now; `quelmarctl status` shows "
                            "whether it works.",
                   {{"connecting", true}});
}

asio::awaitable<int> record_payloads(ManagerClient& client, const Invocation& inv) {
    bool on = inv.words[0] == "on";  // "on" or "off", checked with the command line
    auto s = co_await client.set_record_payloads(on);
    if (!s) co_return failed(s.error());
    co_return done(inv,
                   on ? "Payloads of new pushes are kept."
                      : "Payloads are no longer kept; the stored ones are deleted.",
                   {{"recordPayloads", on}});
}

// What becomes of the apps on a switch to another server. The daemon tells each one that it is
// unregistered; it gets pushes again only once it registers anew, which an app written to the
// guide for app writers does at once, and many others only when they next start.
constexpr const char* WHAT_APPS_DO =
    "Each app is told so and gets pushes again once it registers anew: at once if it does that "
    "when told, else when it next starts.";

// "the 1 registered app", "all 3 registered apps".
std::string registered_apps(std::size_t n) {
    return n == 1 ? "the 1 registered app" : "all " + std::to_string(n) + " registered apps";
}

// What a switch concerns, learnt before it is made.
struct SwitchPlan {
    bool same_server = false;  // the same kind (and for ntfy the same address): no app is touched
    std::size_t apps = 0;      // registrations that a switch to another server ends
};

// A switch to another kind of server or another server unregisters every app. Says how many
// apps that concerns and, unless --yes was given, asks on the terminal; without a terminal to ask
// on (a script, a secret piped in), the switch needs --yes. EXIT_OK to go on. Nothing is
// announced as happening here: the daemon may still refuse the switch.
asio::awaitable<int> confirm_switch(ManagerClient& client, const Invocation& inv,
                                    const std::string& kind, const std::string& url,
                                    SwitchPlan* plan) {
    auto current = co_await client.provider();
    if (!current) co_return failed(current.error());
    auto rows = co_await client.list_registrations();
    if (!rows) co_return failed(rows.error());
    plan->same_server = dict_string(*current, "kind") == kind &&
                        (kind != "ntfy" || dict_string(*current, "url") == url);
    plan->apps = plan->same_server ? 0 : rows->size();
    if (plan->same_server || rows->empty() || inv.has("--yes")) co_return EXIT_OK;

    const std::string apps = registered_apps(rows->size());
    const std::string target = kind == "ntfy" ? safe(url) : "Autopush";
    if (::isatty(STDIN_FILENO) != 1) {
        print_error("switching to " + target + " unregisters " + apps +
                    "; there is no terminal to ask on, so give --yes to switch");
        co_return EXIT_USAGE;
    }
    std::cerr << fitted("Switching to " + target + " unregisters " + apps + ". " +
                            WHAT_APPS_DO,
                        STDERR_FILENO)
              << "Switch? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    if (answer == "y" || answer == "Y" || answer == "yes") co_return EXIT_OK;
    print_error("not switched");
    co_return EXIT_FAILED;
}

// The forms of the command line were checked before the daemon was asked (args.cpp).
asio::awaitable<int> provider(ManagerClient& client, const Invocation& inv) {
    if (inv.words.empty()) {
        auto p = co_await client.provider();
        if (!p) co_return failed(p.error());
        if (inv.json) {
            print_json(ok_object({{"provider", to_json(*p)}}));
        } else {
            print(provider_line(*p) + "\n");
        }
        co_return EXIT_OK;
    }

    const std::string& kind = inv.words[0];
    std::string url = kind == "ntfy" ? inv.words[1] : std::string();
    std::string username = inv.value("--user").value_or("");
    bool new_secret = inv.has("--password-stdin") || inv.has("--token-stdin");
    std::string secret;
    if (new_secret) {
        // On a terminal the secret is asked for, and not shown as it is typed.
        auto s = ::isatty(STDIN_FILENO) == 1
                     ? ask_secret(inv.has("--token-stdin")
                                      ? "Access token for " + safe(url) + ": "
                                      : "Password of " + safe(username) + " at " + safe(url) + ": ")
                     : read_secret(std::cin);
        if (!s) {
            print_error(s.error().to_string());
            co_return EXIT_USAGE;
        }
        secret = std::move(*s);
    }

    // An address no server can have is refused before anyone is asked anything (the daemon
    // checks it again, in full).
    if (kind == "ntfy") {
        const std::string_view address =
            std::string_view(url).substr(std::min(url.find_first_not_of(" \t"), url.size()));
        if (!address.starts_with("https://") && !address.starts_with("http://")) {
            print_error("not switched: the server address must start with https:// or http://");
            co_return EXIT_FAILED;
        }
    }

    auto before = co_await client.provider();
    if (!before) co_return failed(before.error());
    SwitchPlan plan;
    if (auto go = co_await confirm_switch(client, inv, kind, url, &plan); go != EXIT_OK) {
        co_return go;
    }

    // Without a new secret, one stored for the same server stays.
    auto answer = co_await client.set_provider(kind, url, username, secret, !new_secret);
    if (!answer) co_return failed(answer.error());
    if (!answer->empty()) {
        print_error("the daemon did not switch: " + as_clause(*answer));
        co_return EXIT_FAILED;
    }
    auto now = co_await client.provider();
    std::string shown = now ? provider_line(*now) : kind;
    const bool changed = !now || to_json(*now) != to_json(*before);
    std::string text;
    if (!changed) {
        text = "Already using " + shown + "; nothing changed.";
    } else if (plan.same_server) {
        text = "Now using " + shown + " (the same server; the apps keep their registrations).";
    } else {
        text = "Switched to " + shown + ".";
        if (plan.apps == 1) {
            text += " The registered app was unregistered. ";
        } else if (plan.apps > 1) {
            text += " The " + std::to_string(plan.apps) + " registered apps were unregistered. ";
        }
        if (plan.apps > 0) {
            text += std::string(WHAT_APPS_DO) + " `quelmarctl apps` shows those registered.";
        }
    }
    co_return done(inv, text,
                   {{"changed", changed},
                    {"provider", now ? json::value(to_json(*now)) : json::value(nullptr)}});
}

// ---- watch -------------------------------------------------------------------------------------

struct WatchState {
    ManagerClient* client;
    bool json;
};

// One line for a change signal, with what changed looked up so the line says something.
asio::awaitable<void> describe(WatchState state, bus::Message signal) {
    std::string member(signal.member());
    json::object o{{"ok", true},
                   {"time", static_cast<std::int64_t>(std::time(nullptr))},
                   {"signal", member}};
    std::string text;
    ManagerClient& c = *state.client;
    if (member == "StatusChanged") {
        auto code = co_await c.status();
        auto error = co_await c.error_message();
        std::int32_t n = code ? *code : 0;
        std::string e = error ? *error : std::string();
        o["status"] = status_name(n);
        o["lastError"] = valid_utf8(e);
        text = "status " + status_name(n) + (e.empty() ? "" : ": " + safe(e));
    } else if (member == "RegistrationsChanged") {
        auto rows = co_await c.list_registrations();
        std::size_t n = rows ? rows->size() : 0;
        o["registrations"] = n;
        // An app may hold several registrations: they are counted as what they are.
        text = "registrations changed: " + std::to_string(n) +
               (n == 1 ? " registration" : " registrations");
    } else if (member == "MessagesChanged") {
        auto token = signal.read<std::string>();
        std::string t = token ? *token : std::string();
        o["token"] = valid_utf8(t);
        // Shortened as `apps` shows it, among the tokens registered now.
        std::vector<std::string> tokens{t};
        if (auto rows = co_await c.list_registrations()) {
            for (const auto& r : *rows) {
                std::string other = dict_string(r, registration_key::TOKEN);
                if (other != t) tokens.push_back(std::move(other));
            }
        }
        text = "messages of " + safe(unique_prefixes(tokens)[0]) + " changed";
    } else if (member == "SettingsChanged") {
        // The signal does not say which setting changed (the provider or payload recording):
        // the line shows both as they are now.
        auto provider = co_await c.provider();
        auto record = co_await c.record_payloads();
        bool on = record && *record;
        o["provider"] = provider ? json::value(to_json(*provider)) : json::value(nullptr);
        o["recordPayloads"] = on;
        text = "settings changed: provider " +
               (provider ? provider_line(*provider) : std::string("unknown")) +
               ", recording payloads " + (on ? "on" : "off");
    } else {
        text = member;
    }
    if (state.json) {
        print_json(o);
    } else {
        print(clock_now() + "  " + text + "\n");
    }
}

asio::awaitable<void> describe_owner(bool json, bus::Message signal) {
    auto name = signal.read<std::string>();
    auto old_owner = signal.read<std::string>();
    auto new_owner = signal.read<std::string>();
    if (!name || !new_owner || *name != MANAGER_BUS_NAME) co_return;
    bool running = !new_owner->empty();
    if (json) {
        print_json(json::object{{"ok", true},
                                {"time", static_cast<std::int64_t>(std::time(nullptr))},
                                {"signal", running ? "DaemonStarted" : "DaemonStopped"}});
    } else {
        print(clock_now() + "  " + (running ? "quelmard started" : "quelmard stopped") + "\n");
    }
}

}  // namespace

asio::awaitable<int> watch(ManagerClient& client, const Invocation& inv) {
    auto executor = co_await asio::this_coro::executor;
    // Signals are described one at a time, in order: each description asks the daemon, and a
    // second signal must not overtake the first.
    auto queue = std::make_shared<std::deque<bus::Message>>();
    auto wake =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    auto on_message = [queue, wake](bus::Message m) {
        queue->push_back(std::move(m));
        wake->cancel();
    };
    // The change signals are believed only from the daemon: the connection that owns its name
    // now, as the bus tells (any peer may send a signal straight to us, naming any sender rule).
    auto daemon = std::make_shared<std::string>();
    auto on_owner = [queue, wake, daemon](bus::Message m) {
        auto change = bus::read_name_owner_change(m);
        if (!change || change->name != MANAGER_BUS_NAME) return;
        *daemon = change->new_owner;
        if (!m.rewind()) return;
        queue->push_back(std::move(m));
        wake->cancel();
    };
    std::string owner_rule =
        std::string(
            "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
        MANAGER_BUS_NAME + "'";
    // (Named, not built inside the co_await: GCC mishandles temporaries there.)
    bus::Believe from_bus = bus::from_bus_driver();
    std::function<void(bus::Message)> owner_changed = on_owner;
    auto owner = co_await client.connection().subscribe(owner_rule, from_bus, owner_changed);
    if (!owner) co_return failed(owner.error().context("following the daemon's bus name"));
    // After the rule is in force: the answer comes after every change announced before it.
    std::string manager_name = MANAGER_BUS_NAME;
    auto named = co_await client.connection().get_name_owner(manager_name);
    if (named) *daemon = std::move(*named);
    bus::Believe from_daemon = [daemon](const bus::Message& m) {
        return !daemon->empty() && m.sender() == *daemon;
    };
    std::string rule = std::string("type='signal',sender='") + MANAGER_BUS_NAME + "',path='" +
                       MANAGER_PATH + "',interface='" + MANAGER_INTERFACE + "'";
    std::function<void(bus::Message)> changed = on_message;
    auto changes = co_await client.connection().subscribe(rule, from_daemon, changed);
    if (!changes) co_return failed(changes.error().context("following the change signals"));

    asio::signal_set stop(executor, SIGINT, SIGTERM);
    bool stopped = false;
    stop.async_wait([&stopped, wake](const boost::system::error_code& ec, int) {
        if (ec) return;
        stopped = true;
        wake->cancel();
    });
    // Scripts can start acting once this line is out: the match rules are in force. It goes to
    // standard error, so --json output stays one document per line.
    std::cerr << "Watching " << MANAGER_BUS_NAME << "; press Ctrl-C to stop." << std::endl;
    WatchState state{&client, inv.json};
    while (!stopped) {
        while (!queue->empty() && !stopped) {
            bus::Message m = std::move(queue->front());
            queue->pop_front();
            if (m.member() == "NameOwnerChanged") {
                co_await describe_owner(inv.json, std::move(m));
            } else {
                co_await describe(state, std::move(m));
            }
        }
        if (stopped) break;
        wake->expires_at(asio::steady_timer::time_point::max());
        auto woken = co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)woken;  // cancelled or expired: the loop looks again
        if (!client.connection().is_open()) {
            print_error("the session bus closed the connection");
            co_return EXIT_UNREACHABLE;
        }
    }
    stop.cancel();
    co_return EXIT_OK;
}

asio::awaitable<int> run_manager_command(ManagerClient& client, const Invocation& inv) {
    const std::string& name = inv.command->name;
    if (name == "status") co_return co_await status(client, inv);
    if (name == "apps") co_return co_await apps(client, inv);
    if (name == "messages") co_return co_await messages(client, inv);
    if (name == "payload") co_return co_await payload(client, inv);
    if (name == "remove") co_return co_await remove(client, inv);
    if (name == "clear") co_return co_await clear(client, inv);
    if (name == "reconnect") co_return co_await reconnect(client, inv);
    if (name == "record-payloads") co_return co_await record_payloads(client, inv);
    if (name == "provider") co_return co_await provider(client, inv);
    if (name == "watch") co_return co_await watch(client, inv);
    print_error("unknown command " + name);
    co_return EXIT_USAGE;
}

}  // namespace quelmar::ctl

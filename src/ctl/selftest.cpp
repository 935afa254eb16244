#include "ctl/selftest.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "ctl/http_post.hpp"
#include "ctl/output.hpp"
#include "quelmar/records.hpp"

namespace quelmar::ctl {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace quelmar::names;
using Clock = std::chrono::steady_clock;

namespace {

// How a step begins that failed because the daemon cannot reach its push server.
constexpr const char* OFFLINE = "quelmard is offline";

std::string random_hex(std::size_t n) {
    std::random_device rd;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += digits[rd() % 16];
    return out;
}

// What the daemon told the throw-away app, and a timer that wakes the waiting step.
struct AppEvents {
    explicit AppEvents(const asio::any_io_executor& ex) : wake(ex) {}
    std::string token;
    std::string endpoint;               // from NewEndpoint
    std::vector<std::string> messages;  // payloads of Message calls for our token
    bool unregistered = false;
    asio::steady_timer wake;
};

bus::Interface connector(const std::shared_ptr<AppEvents>& events) {
    auto handler = [events](const char* member) {
        return [events, member](bus::PendingCall call) {
            auto args = call.message().read<bus::Dict>();
            if (args && dict_string(*args, "token") == events->token) {
                std::string m = member;
                if (m == "NewEndpoint") {
                    events->endpoint = dict_string(*args, "endpoint");
                } else if (m == "Message") {
                    auto it = args->find("message");
                    const bus::Bytes* bytes =
                        it == args->end() ? nullptr : it->second.get_if<bus::Bytes>();
                    events->messages.push_back(bytes ? bytes->data : std::string());
                } else {
                    events->unregistered = true;
                }
                events->wake.cancel();
            }
            (void)std::move(call).reply(bus::Dict{});
        };
    };
    return bus::Interface{
        CONNECTOR2_INTERFACE,
        {
            bus::Method{
                "NewEndpoint", {{"args", "a{sv}"}}, {{"", "a{sv}"}}, handler("NewEndpoint"), {}},
            bus::Method{"Message", {{"args", "a{sv}"}}, {{"", "a{sv}"}}, handler("Message"), {}},
            bus::Method{
                "Unregistered", {{"args", "a{sv}"}}, {{"", "a{sv}"}}, handler("Unregistered"), {}},
        },
        {}};
}

// Waits until `done()` holds or `timeout` passes; true when it holds.
template <class Done>
asio::awaitable<bool> wait_until(AppEvents& events, Done done, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) co_return false;
        events.wake.expires_at(deadline);
        auto woken = co_await events.wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)woken;  // cancelled or expired: done() and the deadline decide
    }
    co_return true;
}

struct Step {
    std::string name;
    bool ok = false;
    double seconds = 0;
    std::string detail;
};

// Rounded to milliseconds: what the report can tell apart.
double milliseconds_rounded(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

class Report {
  public:
    Report(bool json, std::size_t width)
        : json_(json), width_(width), started_(Clock::now()), step_started_(started_) {}

    // A step starts: people see its name at once, and the rest of its line when it ends.
    void begin(const std::string& name) {
        name_ = name;
        step_started_ = Clock::now();
        if (!json_) print("  " + name + std::string(NAME_WIDTH - std::min(NAME_WIDTH, name.size()), ' '));
    }
    // Ends the step begun last; false when it failed.
    bool end(bool ok, const std::string& detail) {
        double s = std::chrono::duration<double>(Clock::now() - step_started_).count();
        steps_.push_back(Step{name_, ok, milliseconds_rounded(s), detail});
        if (!json_) {
            std::string line = ok ? green("ok") + "      " : red("FAILED") + "  ";
            std::string time = elapsed(s);
            line += std::string(time.size() < 9 ? 9 - time.size() : 0, ' ') + time;
            // The detail may quote the push server or the daemon. What went well (an endpoint)
            // is cut to the line as `apps` cuts it; why a step failed goes on under itself.
            if (!detail.empty()) {
                const std::size_t room = width_ > DETAIL_COLUMN ? width_ - DETAIL_COLUMN : 0;
                line += "  " + (ok ? cut(safe(detail), std::max<std::size_t>(room, 12)) + "\n"
                                   : wrap(safe(detail), width_, DETAIL_COLUMN, true));
            } else {
                line += "\n";
            }
            print(line);
        }
        return ok;
    }
    [[nodiscard]] double total() const {
        return milliseconds_rounded(std::chrono::duration<double>(Clock::now() - started_).count());
    }
    [[nodiscard]] const Step* failure() const {
        for (const auto& s : steps_) {
            if (!s.ok) return &s;
        }
        return nullptr;
    }
    [[nodiscard]] json::array steps_json() const {
        json::array a;
        for (const auto& s : steps_) {
            a.push_back(json::object{
                {"step", s.name}, {"ok", s.ok}, {"seconds", s.seconds}, {"detail", valid_utf8(s.detail)}});
        }
        return a;
    }

  private:
    // "  register    ok       12 ms  detail": the name's column, and where the detail starts.
    static constexpr std::size_t NAME_WIDTH = 12;
    static constexpr std::size_t DETAIL_COLUMN = 2 + NAME_WIDTH + 8 + 9 + 2;

    bool json_;
    std::size_t width_;
    Clock::time_point started_, step_started_;
    std::string name_;
    std::vector<Step> steps_;
};

// Register through Distributor2; nothing on success, else why not.
asio::awaitable<std::optional<std::string>> register_app(const bus::Connection& app,
                                                         const std::string& service,
                                                         const std::string& token,
                                                         Clock::duration timeout) {
    auto m = app.new_method_call(DISTRIBUTOR_BUS_NAME, DISTRIBUTOR_PATH, DISTRIBUTOR2_INTERFACE,
                                 "Register");
    if (!m) co_return m.error().to_string();
    bus::Dict args{{"service", bus::Value(service)},
                   {"token", bus::Value(token)},
                   {"description", bus::Value("quelmarctl selftest")}};
    if (auto s = m->append(args); !s) co_return s.error().to_string();
    auto reply = co_await app.call(std::move(*m), timeout);
    if (!reply) co_return reply.error().to_string();
    auto answer = reply->read<bus::Dict>();
    if (!answer) co_return answer.error().to_string();
    std::string success = dict_string(*answer, "success");
    if (success == "REGISTRATION_SUCCEEDED") co_return std::nullopt;
    std::string reason = dict_string(*answer, "reason");
    co_return success + (reason.empty() ? "" : " (" + reason + ")");
}

Status send_unregister(const bus::Connection& app, const std::string& token) {
    auto m = app.new_method_call(DISTRIBUTOR_BUS_NAME, DISTRIBUTOR_PATH, DISTRIBUTOR2_INTERFACE,
                                 "Unregister");
    if (!m) return std::move(m).error();
    bus::Dict args{{"token", bus::Value(token)}};
    if (auto s = m->append(args); !s) return s;
    return app.send(std::move(*m));
}

std::string seconds_text(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// The steps; returns after the first failure. `registered` tells the caller whether a
// registration has to be taken back.
asio::awaitable<void> run_steps(ManagerClient& client, Report& report, AppEvents& events,
                                const bus::Connection& app, const std::string& service,
                                Clock::duration timeout, bool& registered) {
    const std::string& token = events.token;

    report.begin("register");
    // A daemon that knows it cannot reach its server would keep the registration waiting until
    // its time limit: the test stops at once and says why.
    if (auto code = co_await client.status();
        code && *code == static_cast<std::int32_t>(ConnectionStatus::Offline)) {
        auto last = co_await client.error_message();
        report.end(false, std::string(OFFLINE) +
                              (last && !last->empty() ? ": " + as_clause(*last) : std::string()));
        co_return;
    }
    auto refused = co_await register_app(app, service, token, timeout);
    if (!report.end(!refused, refused ? *refused : "as " + service)) co_return;
    registered = true;

    report.begin("endpoint");
    bool got = co_await wait_until(
        events, [&] { return !events.endpoint.empty(); }, timeout);
    if (!report.end(got, got ? events.endpoint : "no endpoint within " + seconds_text(timeout))) {
        co_return;
    }

    // An application server's push: a small body and a TTL. To Autopush the body goes as an
    // encrypted Web Push message would (Content-Encoding aes128gcm; the server does not look
    // inside); an ntfy endpoint ("…?up=1") takes the body as it is.
    report.begin("push");
    auto provider = co_await client.provider();
    bool ntfy = provider && dict_string(*provider, "kind") == "ntfy";
    std::string body = "quelmarctl selftest " + random_hex(16);
    std::vector<std::pair<std::string, std::string>> headers{{"TTL", "60"}};
    if (!ntfy) headers.emplace_back("Content-Encoding", "aes128gcm");
    headers.emplace_back("Content-Type", "application/octet-stream");
    auto response = co_await http_post(events.endpoint, headers, body, timeout);
    if (!response) {
        report.end(false, response.error().to_string());
        co_return;
    }
    bool accepted = response->status >= 200 && response->status < 300;
    std::string detail = "HTTP " + std::to_string(response->status);
    if (!accepted && !response->body.empty()) detail += ": " + response->body.substr(0, 200);
    if (!report.end(accepted, detail)) co_return;

    report.begin("delivery");
    auto arrived = [&] {
        for (const auto& m : events.messages) {
            if (m == body) return true;
        }
        return false;
    };
    got = co_await wait_until(events, arrived, timeout);
    if (!report.end(got, got ? std::to_string(body.size()) + " bytes arrived"
                             : "the push did not arrive within " + seconds_text(timeout))) {
        co_return;
    }

    report.begin("unregister");
    registered = false;
    if (auto sent = send_unregister(app, token); !sent) {
        report.end(false, sent.error().to_string());
        co_return;
    }
    got = co_await wait_until(
        events, [&] { return events.unregistered; }, timeout);
    report.end(got, got ? "" : "no Unregistered call within " + seconds_text(timeout));
}

}  // namespace

asio::awaitable<int> selftest(ManagerClient& client, const Invocation& inv) {
    auto executor = co_await asio::this_coro::executor;
    Clock::duration timeout = std::chrono::seconds(30);
    if (auto t = inv.value("--timeout")) {
        // Checked by the usage check before we got here.
        timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::stod(*t) * 1000));
    }

    // The throw-away app has a connection and a name of its own, like any application.
    auto app = bus::Connection::open_user(executor);
    if (!app) {
        report(std::move(app).error().context("opening the test app's bus connection"));
        co_return EXIT_FAILED;
    }
    auto events = std::make_shared<AppEvents>(executor);
    events->token = "quelmarctl-selftest-" + random_hex(16);
    std::string service = "org.quelmar.SelfTest.x" + random_hex(12);
    if (auto s = app->add_object(CONNECTOR_PATH, {connector(events)}); !s) {
        report(std::move(s).error().context("serving the test app's connector"));
        co_return EXIT_FAILED;
    }
    if (auto s = co_await app->request_name(service); !s) {
        report(std::move(s).error().context("taking the bus name " + service));
        co_return EXIT_FAILED;
    }

    Report rep(inv.json, terminal_width());
    if (!inv.json) {
        print(wrap("Self-test of quelmard, as the app " + service + ":", terminal_width(), 0, true));
    }
    bool registered = false;
    co_await run_steps(client, rep, *events, *app, service, timeout, registered);
    if (registered) {
        // Take the registration back whatever failed, so no test app stays registered.
        if (send_unregister(*app, events->token)) {
            (void)co_await wait_until(
                *events, [&] { return events->unregistered; }, std::chrono::seconds(5));
        }
    }

    const Step* failure = rep.failure();
    // A daemon that is offline cannot hand out endpoints or pushes: its own last error usually
    // says why the step failed.
    std::string daemon_error;
    const bool said = failure && failure->detail.rfind(OFFLINE, 0) == 0;
    if (failure) {
        auto code = co_await client.status();
        if (code && *code == static_cast<std::int32_t>(ConnectionStatus::Offline)) {
            auto last = co_await client.error_message();
            daemon_error = last && !last->empty() ? *last : "no error given";
        }
    }
    if (inv.json) {
        json::object o{{"ok", failure == nullptr}};
        if (failure) {
            // The shape of every error: "error" says what failed; the rest is the report.
            o["error"] = valid_utf8("selftest failed at step " + failure->name + ": " +
                                    failure->detail);
        }
        for (auto& kv : json::object{
                                {"failedStep", failure ? json::value(failure->name) : nullptr},
                                {"daemonError", daemon_error.empty()
                                                    ? json::value(nullptr)
                                                    : json::value(valid_utf8(daemon_error))},
                                {"service", service},
                                {"token", events->token},
                                {"endpoint", valid_utf8(events->endpoint)},
                                {"steps", rep.steps_json()},
                                {"seconds", rep.total()}}) {
            o[kv.key()] = std::move(kv.value());
        }
        print_json(o);
    } else if (!failure) {
        print("Self-test passed in " + elapsed(rep.total()) + ".\n");
    }
    if (failure) {
        // With --json the report above says it all.
        if (!inv.json) {
            std::string text = "selftest failed at step " + failure->name + ": " + failure->detail;
            if (!daemon_error.empty() && !said) {
                text += "; " + std::string(OFFLINE) + ": " + as_clause(daemon_error);
            }
            print_error(text);
        }
        co_return EXIT_FAILED;
    }
    co_return EXIT_OK;
}

}  // namespace quelmar::ctl

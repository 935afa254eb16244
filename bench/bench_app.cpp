// A lean UnifiedPush application for the benchmarks.
//
// It owns a bus name, serves org.unifiedpush.Connector2 at /org/unifiedpush/Connector, registers
// the tokens it is given with quelmard (Distributor2.Register, as its own name, which the daemon
// checks), and prints one line per event on standard output:
//
//     ready NAME
//     registered TOKEN REGISTRATION_SUCCEEDED|REGISTRATION_FAILED [REASON]
//     endpoint TOKEN URL
//     message TOKEN ID NANOSECONDS SIZE     (CLOCK_MONOTONIC when the call reached the handler)
//
// The stamp is taken before anything else happens in the handler, and the clock is the one
// Python's time.monotonic_ns() reads, so a driver in another process can subtract its own stamps.
//
// Usage: bench_app --name NAME [--register TOKEN]... [--delay MS] [--silent]
// --delay MS answers each Message MS milliseconds after it came (an app that takes its time; the
// line is printed when it answers); --silent never answers a Message (nor prints it).
// It runs until SIGTERM or an interrupt.
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "bus/connection.hpp"

namespace asio = boost::asio;
namespace bus = quelmar::bus;

namespace {

// Folds the monotonic clock's seconds and nanoseconds into one count, so 12 s and 500 ns becomes
// 12000000500.
long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Flushes after every line, because stdout on a pipe is fully buffered and a driver reading it
// would otherwise see events late, in batches.
void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Gives an empty string when find_string yields null, so callers can print the result without
// checking.
std::string text_of(const bus::Dict& dict, std::string_view key) {
    const std::string* s = bus::find_string(dict, key);
    return s ? *s : std::string();
}

// Settings shared by main and the capture-less Message handler, which can reach them only through
// this global; io is set in main before io.run, so before any call can arrive.
struct Pace {
    asio::io_context* io = nullptr;
    std::chrono::milliseconds delay{0};
    bool silent = false;
    std::vector<bus::PendingCall> unanswered;  // --silent: kept, so that no error goes back
};
Pace pace;

// Replies with an empty dictionary and prints only afterwards, so the printed line marks the
// moment of answering; the reply's result is ignored.
void answer_message(bus::PendingCall call, const std::string& text) {
    (void)std::move(call).reply(bus::Dict{});
    line(text);
}

// Each of the three methods reads one a{sv} argument and replies with an empty a{sv}, even when
// that argument could not be read.
bus::Interface connector() {
    bus::Interface i{"org.unifiedpush.Connector2", {}, {}};
    i.methods.push_back(bus::Method{"Message",
                                    {{"args", "a{sv}"}},
                                    {{"", "a{sv}"}},
                                    [](bus::PendingCall call) {
                                        // The stamp is taken before the silent check and before
                                        // parsing, so neither counts in the measured time.
                                        const long long at = monotonic_ns();
                                        if (pace.silent) {
                                            // Keeping the call keeps it pending, so no reply and
                                            // no error goes back; main clears the vector after the
                                            // loop stops.
                                            pace.unanswered.push_back(std::move(call));
                                            return;
                                        }
                                        // If the dictionary cannot be read, token and id stay
                                        // empty and size stays 0, but the line is still built and
                                        // the call answered.
                                        auto args = call.message().read<bus::Dict>();
                                        std::string token, id;
                                        std::size_t size = 0;
                                        if (args) {
                                            token = text_of(*args, "token");
                                            id = text_of(*args, "id");
                                            if (auto it = args->find("message");
                                                it != args->end()) {
                                                // Size counts only when the "message" value holds
                                                // Bytes; any other type leaves it 0.
                                                if (const auto* b = it->second.get_if<bus::Bytes>())
                                                    size = b->data.size();
                                            }
                                        }
                                        // For token t1, no id, stamp 123 and 64 bytes this gives
                                        // "message t1 - 123 64".
                                        std::string text = "message " + token + " " +
                                                           (id.empty() ? "-" : id) + " " +
                                                           std::to_string(at) + " " +
                                                           std::to_string(size);
                                        // With no delay, the answer is given inside the handler,
                                        // before it returns.
                                        if (pace.delay.count() == 0) {
                                            answer_message(std::move(call), text);
                                            return;
                                        }
                                        // The timer and the call live in shared pointers captured
                                        // by the completion handler, because a destroyed
                                        // steady_timer cancels its wait. The handler ignores the
                                        // error code, so even a cancelled wait still answers.
                                        auto timer = std::make_shared<asio::steady_timer>(
                                            *pace.io, pace.delay);
                                        auto held = std::make_shared<bus::PendingCall>(
                                            std::move(call));
                                        timer->async_wait([timer, held, text](auto) {
                                            answer_message(std::move(*held), text);
                                        });
                                    },
                                    {}});
    i.methods.push_back(bus::Method{"NewEndpoint",
                                    {{"args", "a{sv}"}},
                                    {{"", "a{sv}"}},
                                    [](bus::PendingCall call) {
                                        // The endpoint line is printed only when the arguments
                                        // parse; the reply goes back either way.
                                        auto args = call.message().read<bus::Dict>();
                                        if (args) {
                                            line("endpoint " + text_of(*args, "token") + " " +
                                                 text_of(*args, "endpoint"));
                                        }
                                        (void)std::move(call).reply(bus::Dict{});
                                    },
                                    {}});
    i.methods.push_back(bus::Method{"Unregistered",
                                    {{"args", "a{sv}"}},
                                    {{"", "a{sv}"}},
                                    [](bus::PendingCall call) {
                                        auto args = call.message().read<bus::Dict>();
                                        // A missing or unreadable token still gets a reply; only
                                        // the line is skipped.
                                        if (args) line("unregistered " + text_of(*args, "token"));
                                        (void)std::move(call).reply(bus::Dict{});
                                    },
                                    {}});
    return i;
}

// Takes the bus name first and then registers the tokens in order, awaiting each reply before
// sending the next Register.
asio::awaitable<void> start(bus::Connection connection, std::string name,
                            std::vector<std::string> tokens) {
    if (auto named = co_await connection.request_name(name); !named) {
        line("error taking " + name + ": " + named.error().to_string());
        // Exits from inside the coroutine: a process without its name could not receive its own
        // messages.
        std::exit(1);
    }
    line("ready " + name);
    for (const auto& token : tokens) {
        // A fresh call is built for each token, and a call that cannot be built skips only that
        // token.
        auto call = connection.new_method_call("org.unifiedpush.Distributor.Quelmar",
                                               "/org/unifiedpush/Distributor",
                                               "org.unifiedpush.Distributor2", "Register");
        if (!call) {
            line("error " + call.error().to_string());
            continue;
        }
        bus::Dict args{{"service", bus::Value(name)},
                       {"token", bus::Value(token)},
                       {"description", bus::Value("bench")}};
        (void)call->append(args);
        // A failed or timed-out call (30 s) is reported as REGISTRATION_FAILED, followed by the
        // error text.
        auto reply = co_await connection.call(std::move(*call), std::chrono::seconds(30));
        if (!reply) {
            line("registered " + token + " REGISTRATION_FAILED " + reply.error().to_string());
            continue;
        }
        auto dict = reply->read<bus::Dict>();
        // "?" marks a reply whose dictionary could not be read, as distinct from an empty success
        // text.
        std::string outcome = dict ? text_of(*dict, "success") : "?";
        std::string reason = dict ? text_of(*dict, "reason") : "";
        line("registered " + token + " " + outcome + (reason.empty() ? "" : " " + reason));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string name;
    std::vector<std::string> tokens;
    // The loop steps by two, for an option and its value. --silent takes no value, so its --i
    // makes the next step advance by one: for "--silent --name a", i goes 1, then 0, then 2.
    for (int i = 1; i < argc; i += 2) {
        std::string_view opt = argv[i];
        if (opt == "--silent") {
            pace.silent = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        if (opt == "--delay") {
            // The value is in milliseconds; 0 keeps immediate answers.
            pace.delay = std::chrono::milliseconds(std::stol(argv[i + 1]));
        } else if (opt == "--name") {
            name = argv[i + 1];
        } else if (opt == "--register") {
            tokens.emplace_back(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // The name is the only required option, since the app is reached and registers under it.
    if (name.empty()) {
        std::fprintf(stderr, "usage: bench_app --name NAME [--register TOKEN]...\n");
        return 2;
    }
    quelmar::log::init();
    // The concurrency hint is one thread; every handler runs on the thread calling io.run, so pace
    // needs no locking.
    asio::io_context io(1);
    pace.io = &io;
    auto connection = bus::Connection::open_user(io.get_executor());
    if (!connection) {
        std::fprintf(stderr, "%s", connection.error().report().c_str());
        return 1;
    }
    // The Connector object is added before the name is requested in start, so calls that arrive
    // once the name is owned find it.
    if (auto s = connection->add_object("/org/unifiedpush/Connector", {connector()}); !s) {
        std::fprintf(stderr, "%s", s.error().report().c_str());
        return 1;
    }
    // The connection is passed by value into the coroutine, which is detached: a registration left
    // pending at shutdown is simply abandoned.
    asio::co_spawn(io, start(*connection, name, std::move(tokens)), asio::detached);
    asio::signal_set signals(io, SIGTERM, SIGINT);
    // Stopping the loop leaves delayed answers and pending registrations unfinished.
    signals.async_wait([&](auto, int) { io.stop(); });
    io.run();
    // The kept calls are dropped here, while the connection object still exists; pace itself would
    // only be destroyed after main returns.
    pace.unanswered.clear();
    return 0;
}

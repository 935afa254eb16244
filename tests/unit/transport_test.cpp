// The transport task against a real push server: tools/push_server.py runs as a subprocess on
// loopback and speaks Autopush and ntfy over real WebSockets (and TLS with a test CA). The task
// runs on an io_context in the test thread; the tests drive it through its command channel, read
// its events, and look at the server through the server's control API. Nothing waits on a clock:
// every wait is for an event, and the limits below only stop a broken test from hanging.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "transport/autopush/session.hpp"
#include "transport/transport.hpp"
#include "base/log.hpp"
#include "log_capture.hpp"
#include "transport/bounds.hpp"
#include "transport/session.hpp"
#include "transport/websocket.hpp"
#include "transport/ntfy/subscription.hpp"
#include "transport/ping_timer.hpp"
#include "runtime/channel.hpp"

namespace quelmar {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using nlohmann::json;
using namespace std::chrono_literals;
using autopush::Provider;
using testing::LogCapture;

// ASSERT_* returns from the function, which a coroutine cannot do; this ends the body by throwing.
#define CO_REQUIRE(condition)                                  \
    do {                                                       \
        if (!(condition)) {                                    \
            ADD_FAILURE() << "required: " #condition;          \
            throw std::runtime_error("required: " #condition); \
        }                                                      \
    } while (0)

// Only a safety net: a test that waits this long has failed anyway.
constexpr auto GIVE_UP = 20s;

const std::string SERVER_SCRIPT = std::string(QUELMAR_SOURCE_DIR) + "/tools/push_server.py";

// ---- the push server -----------------------------------------------------------------------

class PushServer {
  public:
    struct Options {
        std::vector<std::string> args;
    };

    explicit PushServer(std::vector<std::string> args = {}) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv_s{"/usr/bin/python3", SERVER_SCRIPT, "--port", "0"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // The server goes when the test goes, even when the test crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // "listening on PORT" is the first line.
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        auto space = line.rfind(' ');
        if (!line.starts_with("listening on ") || space == std::string::npos) {
            throw std::runtime_error("push server did not start: " + line);
        }
        port_ = static_cast<unsigned short>(std::stoi(line.substr(space + 1)));
    }
    PushServer(const PushServer&) = delete;
    PushServer& operator=(const PushServer&) = delete;
    ~PushServer() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] std::string http_url() const {
        return "http://127.0.0.1:" + std::to_string(port_);
    }
    [[nodiscard]] std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

    // One HTTP request to the server; the answer's status and JSON body. Bounded like every wait
    // of these tests: a server that does not answer fails the test instead of hanging it.
    awaitable<std::pair<unsigned, json>> request(http::verb verb, std::string target,
                                                 std::string body = "") {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        stream.expires_after(GIVE_UP + 10s);  // beyond the server's own 20 s waits
        co_await stream.async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.body() = std::move(body);
        req.prepare_payload();
        co_await http::async_write(stream, req, use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, use_awaitable);
        json j = res.body().empty() ? json() : json::parse(res.body());
        co_return std::pair{res.result_int(), std::move(j)};
    }

    awaitable<json> state() {
        co_return (co_await request(http::verb::get, "/_control/state")).second;
    }
    // (Settings and bodies come as JSON text: GCC 12 cannot keep a braced list alive across a
    // co_await, so json{...} arguments are out.)
    awaitable<void> config(std::string changes) {
        auto [status, _] =
            co_await request(http::verb::post, "/_control/config", std::move(changes));
        EXPECT_EQ(status, 200u);
    }
    awaitable<json> control(std::string what, std::string body = "{}") {
        co_return (co_await request(http::verb::post, "/_control/" + what, std::move(body))).second;
    }
    // Waits until the state's `key` has at least `count` entries.
    awaitable<json> wait_count(std::string key, std::size_t count) {
        json query = {{"key", key}, {"count", count}};
        auto [status, state] = co_await request(http::verb::post, "/_control/wait", query.dump());
        EXPECT_EQ(status, 200u) << "the server never got " << count << " " << key;
        co_return state;
    }
    // Waits until the state's `key` equals `value`.
    awaitable<json> wait_equals(std::string key, json value) {
        json query = {{"key", key}, {"equals", value}};
        auto [status, state] = co_await request(http::verb::post, "/_control/wait", query.dump());
        EXPECT_EQ(status, 200u) << key << " never became " << value.dump();
        co_return state;
    }
    awaitable<json> publish(std::string target, std::string body) {
        auto [status, answer] = co_await request(http::verb::post, target, std::move(body));
        EXPECT_TRUE(status == 200u || status == 201u) << target << " answered " << status;
        co_return answer;
    }

  private:
    pid_t pid_ = 0;
    unsigned short port_ = 0;
};

// The test CA and certificates, made in `dir`.
void make_certificates(const fs::path& dir) {
    std::string cmd = "/usr/bin/python3 '" + SERVER_SCRIPT + "' --make-certs '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not make certificates");
}

// ---- the fixture ---------------------------------------------------------------------------

class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        log::init();
        data_home_ = fs::temp_directory_path() /
                     ("quelmar-transport-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data_home_);
        fs::create_directories(data_home_);
        setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
        unsetenv("SSL_CERT_FILE");
    }
    void TearDown() override {
        unsetenv("QUELMAR_AUTOPUSH_URL");
        fs::remove_all(data_home_);
    }

    fs::path cursor_file() const { return data_home_ / "quelmar" / "ntfy.json"; }
    void write_cursor(const std::string& since, std::optional<std::string> url = std::nullopt) {
        fs::create_directories(cursor_file().parent_path());
        json j{{"since", since}};
        if (url) j["url"] = *url;
        std::ofstream(cursor_file()) << j.dump();
    }
    std::optional<std::string> read_cursor() const {
        std::ifstream in(cursor_file());
        if (!in) return std::nullopt;
        return json::parse(in).at("since").get<std::string>();
    }

    // Runs `body` with a transport task started on `provider` and `channels`; the task's channels
    // are given to the body. Everything runs on one io_context in this thread.
    void with_transport(Provider provider, std::vector<std::string> channels,
                        std::function<awaitable<void>(runtime::Sender<TransportCommand>&,
                                                      runtime::Receiver<TransportEvent>&)>
                            body,
                        net::Timeouts timeouts = {}, std::size_t event_capacity = 64) {
        asio::io_context ctx;
        auto [command_tx, command_rx] = runtime::channel<TransportCommand>(64);
        auto [event_tx, event_rx] = runtime::channel<TransportEvent>(event_capacity);
        bool task_done = false;
        asio::co_spawn(ctx,
                       autopush::run(std::move(channels), std::move(provider),
                                     std::move(command_rx), std::move(event_tx), timeouts),
                       [&](std::exception_ptr e) {
                           task_done = true;
                           if (e) ADD_FAILURE() << "the transport task threw";
                       });
        std::exception_ptr failure;
        bool body_done = false;
        asio::co_spawn(
            ctx,
            [&]() -> awaitable<void> {
                {
                    auto commands = std::move(command_tx);
                    co_await body(commands, event_rx);
                }  // the command channel closes here; an idle task then returns
            },
            [&](std::exception_ptr e) {
                failure = e;
                body_done = true;
            });
        ctx.run();
        if (failure) std::rethrow_exception(failure);
        EXPECT_TRUE(body_done);
        EXPECT_TRUE(task_done)
            << "the transport task did not return after its command channel closed";
    }

    fs::path data_home_;
};

// Hands a command to the transport task. Not a co_await: GCC 12 destroys a braced temporary
// twice when it is part of a co_await expression, and the channel (64) never fills in a test.
void submit(runtime::Sender<TransportCommand>& commands, TransportCommand command) {
    EXPECT_EQ(commands.try_send(std::move(command)), runtime::TrySend::Sent);
}

// The next event, or a failure after GIVE_UP.
awaitable<TransportEvent> next_event(runtime::Receiver<TransportEvent>& events) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, GIVE_UP);
    auto result = co_await asio::experimental::make_parallel_group(
                      events.async_receive(ex, asio::deferred), limit.async_wait(asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    auto& ec = std::get<1>(result);
    auto& got = std::get<2>(result);
    if (ec || !got) throw std::runtime_error("no event from the transport task");
    co_return std::move(*got);
}

template <class E>
awaitable<E> expect_event(runtime::Receiver<TransportEvent>& events) {
    auto ev = co_await next_event(events);
    if (!std::holds_alternative<E>(ev)) {
        ADD_FAILURE() << "unexpected event of kind " << ev.index();
        throw std::runtime_error("unexpected event");
    }
    co_return std::get<E>(std::move(ev));
}

Provider ntfy_provider(const PushServer& server, std::string username = "",
                       std::string password = "") {
    return Provider::ntfy({server.http_url(), std::move(username), std::move(password)});
}

using namespace transport_command;

// ---- Autopush ------------------------------------------------------------------------------

// A whole session: hello with and without a stored uaid, register, a push, its ack, unregister,
// and a polite disconnect. Also: commands sent before the first Connect are dropped for good.
TEST_F(Transport, AutopushSessionRoundTrip) {
    PushServer server;
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    with_transport(Provider::autopush(), {}, [&](auto& commands, auto& events) -> awaitable<void> {
        // Before any session: dropped, and never sent later.
        submit(commands, Register{"early", std::nullopt});
        submit(commands, Ack{"early", "v0"});
        submit(commands, Disconnect{});

        submit(commands, Connect{std::nullopt});
        auto connected = co_await expect_event<event::Connected>(events);
        EXPECT_TRUE(connected.uaid.has_value());
        submit(commands, Connect{std::nullopt});  // changes nothing

        submit(commands, Register{"chan-1", std::string("BKey")});
        auto registered = co_await expect_event<event::Registered>(events);
        EXPECT_EQ(registered,
                  (event::Registered{"chan-1", server.http_url() + "/push/chan-1", 200}));

        co_await server.publish("/push/chan-1", std::string("\x00\xffhi", 4));
        auto note = co_await expect_event<event::Notification>(events);
        EXPECT_EQ(note.channel_id, "chan-1");
        EXPECT_EQ(note.payload, std::string("\x00\xffhi", 4));
        EXPECT_FALSE(note.version.empty());

        submit(commands, Ack{"chan-1", note.version});
        auto state = co_await server.wait_count("acks", 1);
        EXPECT_EQ(state["acks"][0]["version"], note.version);

        submit(commands, Unregister{"chan-1"});
        {
            auto got = co_await expect_event<event::Unregistered>(events);
            EXPECT_EQ(got, (event::Unregistered{"chan-1", 200}));
        }

        submit(commands, Disconnect{});
        {
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"", true}));
        }

        // The next session says hello with the stored uaid.
        submit(commands, Connect{connected.uaid});
        EXPECT_EQ(co_await expect_event<event::Connected>(events), connected);
        state = co_await server.state();
        CO_REQUIRE(state["hellos"].size() == 2u);
        EXPECT_EQ(state["hellos"][0], (json{{"messageType", "hello"}}));
        EXPECT_EQ(state["hellos"][1], (json{{"messageType", "hello"}, {"uaid", *connected.uaid}}));
        // Exactly what the sessions sent, in order: nothing from before the first Connect.
        std::vector<std::string> kinds;
        for (auto& m : state["received"]) kinds.push_back(m["messageType"]);
        EXPECT_EQ(kinds,
                  (std::vector<std::string>{"hello", "register", "ack", "unregister", "hello"}));
        EXPECT_EQ(state["received"][1],
                  (json{{"channelID", "chan-1"}, {"key", "BKey"}, {"messageType", "register"}}));
    });
}

// Each way the server can end a session, and what the engine hears of it.
TEST_F(Transport, AutopushSessionEnds) {
    PushServer server;
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    with_transport(Provider::autopush(), {}, [&](auto& commands, auto& events) -> awaitable<void> {
        // A clean close from the server.
        submit(commands, Connect{std::nullopt});
        co_await expect_event<event::Connected>(events);
        co_await server.control("close");
        {
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"connection closed by server", true}));
        }

        // The TCP connection dropped without a close.
        submit(commands, Connect{std::nullopt});
        co_await expect_event<event::Connected>(events);
        co_await server.control("drop");
        {
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"", true}));
        }

        // A rejected hello ends the session, once, and closes its socket: the engine's next
        // Connect opens a new one instead of meeting the old one still open.
        co_await server.config(R"({"hello": "reject", "hello_status": 409})");
        submit(commands, Connect{std::string("old-uaid")});
        {
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"server rejected hello with status 409", false}));
        }
        co_await server.wait_equals("autopush_connections", 0);
        co_await server.config(R"({"hello": "keep"})");
        submit(commands, Connect{std::string("old-uaid")});
        co_await expect_event<event::Connected>(events);
        submit(commands, Disconnect{});
        {
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"", true}));
        }
        co_await server.wait_equals("autopush_connections", 0);

        // A server that is busy or failing: the session is of no use and ends, and the engine may
        // try again later.
        co_await server.config(R"({"hello": "reject", "hello_status": 503})");
        submit(commands, Connect{std::nullopt});
        {
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"server rejected hello with status 503", true}));
        }
        co_await server.wait_equals("autopush_connections", 0);

        // A hello never answered leaves the session open and working until a command ends it.
        co_await server.config(R"({"hello": "silent"})");
        submit(commands, Connect{std::nullopt});
        co_await server.wait_count("hellos", 5);
        submit(commands, Unregister{"y"});
        {
            auto got = co_await expect_event<event::Unregistered>(events);
            EXPECT_EQ(got, (event::Unregistered{"y", 200}));
        }
        submit(commands, Disconnect{});
        {
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"", true}));
        }

        // A message beyond the size limit ends the session instead of being buffered.
        co_await server.config(R"({"hello": "keep"})");
        submit(commands, Connect{std::nullopt});
        co_await expect_event<event::Connected>(events);
        co_await server.control("send",
                                "{\"size\": " + std::to_string(net::MAX_MESSAGE_SIZE + 1) + "}");
        auto too_big = co_await expect_event<event::Disconnected>(events);
        EXPECT_TRUE(too_big.reason.starts_with("socket error: ")) << too_big.reason;
        EXPECT_TRUE(too_big.retry);

        // An upgrade the server refuses, with an answer far longer than we read (beyond even
        // Beast's own limit): still a refusal with its status.
        co_await server.config(R"({"autopush_refuse": 503, "refuse_body_size": 9437184})");
        submit(commands, Connect{std::nullopt});
        auto refused = co_await expect_event<event::Disconnected>(events);
        EXPECT_TRUE(refused.reason.starts_with("could not connect: ")) << refused.reason;
        EXPECT_NE(refused.reason.find("503"), std::string::npos) << refused.reason;
        EXPECT_TRUE(refused.retry);
    });
}

// Pings go out on the ping period while the session is otherwise idle (Autopush and ntfy), and a
// server that answers them keeps the session up well past the answer limit.
TEST_F(Transport, PingsKeepALiveSessionUp) {
    PushServer server({"--keepalive", "3600"});
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    net::Timeouts timeouts;
    timeouts.ping = 20ms;
    timeouts.pong = 100ms;
    for (bool autopush : {true, false}) {
        SCOPED_TRACE(autopush ? "Autopush" : "ntfy");
        with_transport(
            autopush ? Provider::autopush() : ntfy_provider(server), {"t1"},
            [&](auto& commands, auto& events) -> awaitable<void> {
                submit(commands, Connect{std::nullopt});
                co_await expect_event<event::Connected>(events);
                // 20 pings take at least four answer limits.
                json query = {{"key", autopush ? "pings" : "ntfy_pings"}, {"at_least", 20}};
                auto [status, state] =
                    co_await server.request(http::verb::post, "/_control/wait", query.dump());
                EXPECT_EQ(status, 200u);
                submit(commands, Disconnect{});
                auto got = co_await expect_event<event::Disconnected>(events);
                EXPECT_EQ(got, (event::Disconnected{"", true}));
            },
            timeouts);
    }
}

// Keys big enough that the socket buffers on loopback cannot take them all: a server that does
// not read makes the writes stall.
void flood_registers(runtime::Sender<TransportCommand>& commands) {
    for (int i = 0; i < 64; ++i) {
        submit(commands, Register{"big-" + std::to_string(i), std::string(256 * 1024, 'k')});
    }
}

// A dead server the kernel cannot see (it holds the connection open): one that stops answering
// pings, one that went quiet after the hello, one that stopped reading. The session gives up within
// the answer limit after a ping, or the write limit for a frame, and the next session works.
TEST_F(Transport, DeadServerEndsTheSession) {
    PushServer server({"--keepalive", "3600"});
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    struct Case {
        bool autopush;
        std::string config;
        bool flood;  // writes that the server must take
        std::string reason;
    };
    const std::string no_answer = "no answer to ping within 1s";
    std::vector<Case> cases{
        {true, R"({"pong": false})", false, no_answer},
        {true, R"({"silent": true})", false, no_answer},
        {true, R"({"reading": false})", false, no_answer},
        {true, R"({"reading": false})", true, "could not send within 1s"},
        {false, R"({"pong": false})", false, no_answer},
        {false, R"({"silent": true})", false, no_answer},
        {false, R"({"reading": false})", false, no_answer},
    };
    for (auto& c : cases) {
        SCOPED_TRACE((c.autopush ? "Autopush " : "ntfy ") + c.config + (c.flood ? " flood" : ""));
        net::Timeouts timeouts;
        timeouts.ping = c.flood ? 300s : 100ms;
        timeouts.pong = 1s;
        timeouts.write = 1s;
        with_transport(
            c.autopush ? Provider::autopush() : ntfy_provider(server), {"t1"},
            [&](auto& commands, auto& events) -> awaitable<void> {
                co_await server.config(R"({"pong": true, "silent": false, "reading": true})");
                submit(commands, Connect{std::nullopt});
                co_await expect_event<event::Connected>(events);
                co_await server.config(c.config);
                if (c.flood) flood_registers(commands);
                auto got = co_await expect_event<event::Disconnected>(events);
                // A ping that found the connection dead tells the engine it died silently.
                EXPECT_EQ(got, (event::Disconnected{c.reason, true, c.reason == no_answer}));

                // The engine's next Connect gets a working session again.
                co_await server.config(R"({"pong": true, "silent": false, "reading": true})");
                submit(commands, Connect{std::nullopt});
                co_await expect_event<event::Connected>(events);
            },
            timeouts);
    }
}

// A connection that dies while the engine takes no events (the event channel is full and nobody
// reads it, so the session waits to hand on a push) is still noticed within the ping deadline: the
// socket pings by itself and its reader reads on into the read-ahead. What arrived before comes
// through whole and in order once the engine takes events again, then the end. Also when the
// read-ahead is full, so that the reader cannot hear an answer: the server's kernel acknowledging
// our pings stands in for one for one more limit, not for as long as it goes on (the server here
// reads, so its kernel acknowledges, but answers nothing).
TEST_F(Transport, LivenessDoesNotWaitForTheEngine) {
    PushServer server({"--keepalive", "3600"});
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    net::Timeouts timeouts;
    timeouts.ping = 100ms;
    timeouts.pong = 500ms;
    timeouts.topic_batch = 0ms;
    constexpr int N = 10;
    for (bool autopush : {true, false}) {
        for (std::size_t size : {std::size_t{2}, net::READ_AHEAD_BYTES / 4}) {
            SCOPED_TRACE((autopush ? "Autopush, " : "ntfy, ") + std::to_string(size) + " bytes");
            // A topic of its own: the ntfy cursor would replay the pushes of the case before.
            const std::string topic = size < 100 ? "t1" : "t2";
            const std::string target = autopush ? "/push/" + topic : "/" + topic;
            with_transport(
                autopush ? Provider::autopush() : ntfy_provider(server), {topic},
                [&](auto& commands, auto& events) -> awaitable<void> {
                    co_await server.config(R"({"silent": false})");
                    submit(commands, Connect{std::nullopt});
                    co_await expect_event<event::Connected>(events);
                    if (autopush) {
                        submit(commands, Register{topic, std::nullopt});
                        co_await expect_event<event::Registered>(events);
                    } else {
                        co_await server.wait_equals("ntfy_connections", 1);
                    }
                    auto body = [&](int i) {
                        std::string b = "p" + std::to_string(i);
                        b.resize(size, '.');
                        return b;
                    };
                    for (int i = 0; i < N; ++i) {
                        co_await server.publish(target, body(i));
                    }
                    // The engine is busy: nothing is taken from the event channel (capacity 1)
                    // while the server goes quiet for good.
                    co_await server.config(R"({"silent": true})");
                    co_await server.wait_equals(
                        autopush ? "autopush_connections" : "ntfy_connections", 0);
                    // What was read comes whole and in order, then the end. With a full
                    // read-ahead the rest was never read: the server sends it again in the next
                    // session.
                    int got = 0;
                    for (;;) {
                        auto ev = co_await next_event(events);
                        if (auto* note = std::get_if<event::Notification>(&ev)) {
                            EXPECT_EQ(note->payload, body(got));
                            ++got;
                            continue;
                        }
                        EXPECT_EQ(ev, TransportEvent(event::Disconnected{
                                          "no answer to ping within 0s", true, true}));
                        break;
                    }
                    if (size < 100) {
                        EXPECT_EQ(got, N);
                    } else {
                        EXPECT_GE(got, 1);
                    }
                },
                timeouts, 1);
        }
    }
}

// While a write waits for a server that does not read, the session still reads the engine's
// commands: a Disconnect ends it after the close limit, long before the write limit.
TEST_F(Transport, DisconnectWhileAWriteStalls) {
    PushServer server;
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    net::Timeouts timeouts;
    timeouts.close = 200ms;
    timeouts.write = 1h;
    timeouts.pong = 1h;
    with_transport(
        Provider::autopush(), {},
        [&](auto& commands, auto& events) -> awaitable<void> {
            submit(commands, Connect{std::nullopt});
            co_await expect_event<event::Connected>(events);
            co_await server.config(R"({"reading": false})");
            flood_registers(commands);
            submit(commands, Disconnect{});
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"", true}));
        },
        timeouts);
}

// The ping interval counts the time the phone slept: simulated with a clock pair where only the
// boot clock runs during the suspend. An overdue ping goes out at once on waking, and missed
// periods are not made up for. Whatever the server sends restarts the interval.
TEST(PingSchedule, SleepCountsAndTrafficIsKeepAlive) {
    std::chrono::nanoseconds boot{1h}, monotonic{1h};
    net::PingSchedule schedule([&] { return boot; });
    std::chrono::nanoseconds heard = boot;
    EXPECT_EQ(schedule.remaining(300s, heard), 300s);

    boot += 100s, monotonic += 100s;  // awake
    EXPECT_EQ(schedule.remaining(300s, heard), 200s);
    boot += 2h;  // suspended: the monotonic clock stands still
    EXPECT_EQ(schedule.remaining(300s, heard), 0s);
    // A period measured on the monotonic clock would still have had 200 s to go.
    EXPECT_EQ(monotonic, 1h + 100s);

    schedule.pinged();  // the next one is a full interval away, not 23 overdue
    EXPECT_EQ(schedule.remaining(300s, heard), 300s);
    boot += 299s;
    EXPECT_EQ(schedule.remaining(300s, heard), 1s);
    heard = boot;  // a frame from the server
    EXPECT_EQ(schedule.remaining(300s, heard), 300s);
    EXPECT_EQ(schedule.remaining(60s, heard), 60s) << "the interval is asked anew each time";
}

// The real boot-time timer expires, and re-arming it while armed moves the expiry.
TEST(BootTimer, ExpiresAndRearms) {
    asio::io_context ctx;
    net::BootTimer timer(ctx.get_executor());
    timer.expires_after(1h);
    timer.expires_after(1ms);
    bool expired = false;
    timer.async_wait([&](boost::system::error_code ec) { expired = !ec; });
    ctx.run_for(GIVE_UP);
    EXPECT_TRUE(expired);
    timer.consume();
}

// A wait completes only when its timer expired, also when the event loop hands out readiness that
// went stale within the same batch: `first` and the old timer expire together (both are ready
// before the loop looks), and `first`'s handler runs before the loop gets to the other. There
// it arms a fresh one-hour deadline, on the old timer (a pong moving the ping deadline) or on a
// new timer that takes over a just-closed one's bookkeeping; the readiness gathered for the old
// one must not end the new wait.
TEST(BootTimer, StaleReadinessDoesNotCompleteAWait) {
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "a new timer in place of a closed one" : "the same timer re-armed");
        asio::io_context ctx;
        auto ex = ctx.get_executor();
        net::BootTimer first(ex, net::BootTimer::Clock::Monotonic);
        auto old = std::make_unique<net::BootTimer>(ex, net::BootTimer::Clock::Monotonic);
        std::unique_ptr<net::BootTimer> fresh;
        bool early = false;
        first.expires_after(1ms);
        old->expires_after(2ms);
        old->async_wait([](boost::system::error_code) {});
        first.async_wait([&](boost::system::error_code ec) {
            ASSERT_FALSE(ec);
            net::BootTimer* deadline = nullptr;
            if (reuse) {
                old.reset();
                fresh = std::make_unique<net::BootTimer>(ex, net::BootTimer::Clock::Monotonic);
                deadline = fresh.get();
            } else {
                old->cancel();
                deadline = old.get();
            }
            deadline->expires_after(1h);
            deadline->async_wait([&](boost::system::error_code e) { early = !e; });
        });
        // Both expire before the loop first looks, so that one epoll batch reports both.
        std::this_thread::sleep_for(20ms);
        ctx.run_for(200ms);
        EXPECT_FALSE(early) << "a one-hour wait completed at once";
        (reuse ? fresh : old)->disarm();
        ctx.run_for(GIVE_UP);
        EXPECT_TRUE(ctx.stopped()) << "the wait did not end when its timer was disarmed";
    }
}

// Commands and server messages that are ready at the same moment are all served: nothing is lost
// when the session waits on both at once.
TEST_F(Transport, AutopushLosesNothingUnderLoad) {
    PushServer server;
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    constexpr int N = 30;
    with_transport(Provider::autopush(), {}, [&](auto& commands, auto& events) -> awaitable<void> {
        submit(commands, Connect{std::nullopt});
        co_await expect_event<event::Connected>(events);
        submit(commands, Register{"chan", std::nullopt});
        co_await expect_event<event::Registered>(events);
        for (int i = 0; i < N; ++i) {
            submit(commands, Unregister{"u" + std::to_string(i)});
            co_await server.publish("/push/chan", "p" + std::to_string(i));
        }
        std::vector<std::string> unregistered, payloads;
        for (int i = 0; i < 2 * N; ++i) {
            auto ev = co_await next_event(events);
            if (auto* u = std::get_if<event::Unregistered>(&ev))
                unregistered.push_back(u->channel_id);
            if (auto* n = std::get_if<event::Notification>(&ev)) payloads.push_back(n->payload);
        }
        CO_REQUIRE(unregistered.size() == std::size_t{N});
        CO_REQUIRE(payloads.size() == std::size_t{N});
        for (int i = 0; i < N; ++i) {
            EXPECT_EQ(unregistered[i], "u" + std::to_string(i));
            EXPECT_EQ(payloads[i], "p" + std::to_string(i));
        }
    });
}

// Unparseable and unknown messages are skipped; the session reads on.
TEST_F(Transport, AutopushSkipsWhatItCannotUse) {
    PushServer server;
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    with_transport(Provider::autopush(), {}, [&](auto& commands, auto& events) -> awaitable<void> {
        submit(commands, Connect{std::nullopt});
        co_await expect_event<event::Connected>(events);
        co_await server.control("send", R"({"text": "{not json"})");
        co_await server.control("send", R"({"text": "{\"messageType\":\"ping\"}"})");
        co_await server.control(
            "send",
            R"({"text": "{\"messageType\":\"notification\",\"channelID\":\"c\",\"version\":7,\"data\":\"aGk\"}"})");
        {
            auto got = co_await expect_event<event::Notification>(events);
            EXPECT_EQ(got, (event::Notification{"c", "hi", "7"}));
        }
    });
}

// What no honest server sends gets a clear answer: a binary frame is logged and skipped; a push
// whose payload does not decode reaches no app, and is acknowledged so that the server does not
// send it again on every session.
TEST_F(Transport, AutopushHostileFrames) {
    PushServer server;
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    LogCapture logs(log::AUTOPUSH);
    with_transport(Provider::autopush(), {}, [&](auto& commands, auto& events) -> awaitable<void> {
        submit(commands, Connect{std::nullopt});
        co_await expect_event<event::Connected>(events);
        co_await server.control("send", R"({"text": "\u0001binary", "binary": true})");
        co_await server.control(
            "send",
            R"({"text": "{\"messageType\":\"notification\",\"channelID\":\"c\",\"version\":\"bad\\nv\",\"data\":\"a\"}"})");
        auto state = co_await server.wait_count("acks", 1);
        EXPECT_EQ(state["acks"][0]["channelID"], "c");
        EXPECT_EQ(state["acks"][0]["version"], "bad\nv");
        // Names beyond their bounds: a push is refused, and acknowledged under the server's own
        // names; an answer naming such a channel is ignored.
        const std::string long_id(net::PUSH_ID_LIMIT + 1, 'v');
        const std::string long_channel(net::CHANNEL_LIMIT + 1, 'c');
        // (A named list: the braced temporaries of a range-for would live across co_await.)
        const std::vector<json> messages{
            json{{"messageType", "notification"}, {"channelID", "c"}, {"version", long_id},
                 {"data", "aGk"}},
            json{{"messageType", "notification"}, {"channelID", long_channel}, {"version", "v1"}},
            json{{"messageType", "register"}, {"channelID", long_channel}, {"status", 200},
                 {"pushEndpoint", "https://push.example/x"}},
            json{{"messageType", "register"}, {"channelID", "c"}, {"status", 200},
                 {"pushEndpoint", "https://push.example/" +
                                      std::string(net::ENDPOINT_LIMIT, 'e')}},
            json{{"messageType", "hello"}, {"status", 200},
                 {"uaid", std::string(net::UAID_LIMIT + 1, 'u')}}};
        for (const json& message : messages) {
            json body = {{"text", message.dump()}};
            json sent = co_await server.control("send", body.dump());
            EXPECT_EQ(sent["sent"], 1);
        }
        state = co_await server.wait_count("acks", 3);
        EXPECT_EQ(state["acks"][1]["version"], long_id);
        EXPECT_EQ(state["acks"][2]["channelID"], long_channel);
        // Nothing reached the engine before the next good push.
        co_await server.control(
            "send",
            R"({"text": "{\"messageType\":\"notification\",\"channelID\":\"c\",\"version\":\"v2\",\"data\":\"aGk\"}"})");
        auto got = co_await expect_event<event::Notification>(events);
        EXPECT_EQ(got, (event::Notification{"c", "hi", "v2"}));
    });
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning quelmard::autopush: ignoring a binary message from the server (7 "
                        "bytes)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning quelmard::autopush: dropping push 'bad\\nv' on c: its payload "
                        "is not valid base64url"),
              lines.end());
    auto count = [&](const std::string& prefix, const std::string& part) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(prefix) && l.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(count("warning quelmard::autopush: refusing push 'vvv",
                    " on c: its id is 1025 bytes long (at most 1024); acknowledging it"),
              1);
    EXPECT_EQ(count("warning quelmard::autopush: refusing push 'v1' on ccc",
                    "its channel id is 129 bytes long (at most 128)"),
              1);
    EXPECT_EQ(count("warning quelmard::autopush: ignoring an answer for channel ccc",
                    "its channel id is 129 bytes long"),
              1);
    EXPECT_EQ(count("warning quelmard::autopush: ignoring an answer for channel c: ",
                    "its push endpoint is 2069 bytes long (at most 2048)"),
              1);
    EXPECT_EQ(count("warning quelmard::autopush: ignoring the server's hello: ",
                    "its uaid is 129 bytes long (at most 128)"),
              1);
}

// A Reconfigure ends an Autopush session without any event; the next Connect uses the new
// provider.
TEST_F(Transport, ReconfigureEndsAutopushSessionSilently) {
    PushServer server;
    setenv("QUELMAR_AUTOPUSH_URL", server.ws_url().c_str(), 1);
    write_cursor("stale");
    with_transport(Provider::autopush(), {}, [&](auto& commands, auto& events) -> awaitable<void> {
        submit(commands, Connect{std::nullopt});
        co_await expect_event<event::Connected>(events);
        std::vector<std::string> topics{"topicA"};
        submit(commands, Reconfigure{topics, ntfy_provider(server)});
        co_await server.wait_equals("autopush_connections", 0);
        submit(commands, Connect{std::nullopt});
        // Connected from the ntfy subscription is the very next event: nothing in between.
        {
            auto got = co_await expect_event<event::Connected>(events);
            EXPECT_EQ(got, (event::Connected{std::nullopt}));
        }
        auto state = co_await server.state();
        CO_REQUIRE(state["subscriptions"].size() == 1u);
        EXPECT_EQ(state["subscriptions"][0]["topics"], (json{"topicA"}));
        // Switching provider forgot the old cursor: the subscription starts from now, and that is
        // what the file holds now.
        EXPECT_NE(state["subscriptions"][0]["since"], "stale");
        EXPECT_EQ(read_cursor(), std::optional<std::string>(state["subscriptions"][0]["since"]));
    });
}

// A send on a socket that is already closed neither waits nor fails by itself: the session learns
// how the connection ended from reading, as for every other end.
TEST_F(Transport, SendOnClosedSocketEndsThroughReading) {
    PushServer server;
    asio::io_context ctx;
    std::optional<SessionEnd> sent, end;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            net::ConnectOptions options{server.ws_url(), std::nullopt, 30s};
            auto connected = co_await net::WebSocket::connect(options);
            auto& socket = std::get<std::unique_ptr<net::WebSocket>>(connected);
            co_await socket->close(5s);
            autopush::Outgoing ack = autopush::Outgoing::Ack{"c", "v"};
            sent = co_await autopush::send(*socket, ack);
            for (;;) {
                auto incoming = co_await socket->incoming().receive();
                CO_REQUIRE(incoming.has_value());
                if (auto* read_end = std::get_if<net::ReadEnd>(&*incoming)) {
                    end = net::socket_error_end(*read_end, log::AUTOPUSH);
                    break;
                }
            }
        },
        asio::detached);
    ctx.run();
    EXPECT_FALSE(sent.has_value());
    ASSERT_TRUE(end.has_value());
    // However reading ended after our own close, it ends a session that may be retried.
    if (auto* failed = std::get_if<session_end::Failed>(&*end)) {
        EXPECT_TRUE(failed->retry);
    }
}

// The connection limit covers the whole handshake: a server that accepts TCP but never answers
// the upgrade.
TEST_F(Transport, ConnectTimesOut) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor mute(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket accepted(ctx);
    mute.async_accept(accepted, [](boost::system::error_code) {});
    setenv("QUELMAR_AUTOPUSH_URL",
           ("ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port())).c_str(), 1);
    auto [command_tx, command_rx] = runtime::channel<TransportCommand>(64);
    auto [event_tx, event_rx] = runtime::channel<TransportEvent>(64);
    net::Timeouts timeouts;
    timeouts.connect = 200ms;
    asio::co_spawn(ctx,
                   autopush::run({}, Provider::autopush(), std::move(command_rx),
                                 std::move(event_tx), timeouts),
                   asio::detached);
    std::optional<TransportEvent> got;
    asio::co_spawn(
        ctx,
        [&, tx = std::move(command_tx)]() mutable -> awaitable<void> {
            submit(tx, Connect{std::nullopt});
            got = co_await next_event(event_rx);
            accepted.close();
            mute.close();
        },
        asio::detached);
    ctx.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, TransportEvent(
                        event::Disconnected{"could not connect: no handshake within 0s", true}));
}

// The connection limit is one deadline from the name lookup to the end of the upgrade, whichever
// step the server stalls in: it accepts TCP and says nothing (no TLS, no upgrade answer), or it
// shakes hands over TLS and then says nothing. A limit that passes between two steps (0 ms: at
// once, while the name is looked up) still holds: the steps after it are not left to run without
// one. Each case runs a few times, as where the time runs out varies.
TEST_F(Transport, ConnectHasOneDeadline) {
    const fs::path certs = data_home_ / "certs";
    make_certificates(certs);
    setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
    enum class Stall { BeforeTls, AfterTcp, AfterTls };
    struct Case {
        const char* name;
        Stall stall;
        std::chrono::milliseconds limit;
    };
    for (const Case& c : {Case{"ws, silent", Stall::AfterTcp, 0ms},
                          Case{"ws, silent", Stall::AfterTcp, 100ms},
                          Case{"wss, no TLS", Stall::BeforeTls, 0ms},
                          Case{"wss, no TLS", Stall::BeforeTls, 100ms},
                          Case{"wss, silent after TLS", Stall::AfterTls, 0ms},
                          Case{"wss, silent after TLS", Stall::AfterTls, 2000ms}}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit.count()) + "ms");
            asio::io_context ctx;
            asio::ssl::context tls(asio::ssl::context::tls_server);
            tls.use_certificate_chain_file((certs / "server.pem").string());
            tls.use_private_key_file((certs / "server.key").string(), asio::ssl::context::pem);
            asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
            const auto port = acceptor.local_endpoint().port();
            bool handshaken = false;
            std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> held;
            // The server accepts and then holds each connection open without a word (after the
            // TLS handshake when so asked) until the test is over.
            asio::co_spawn(
                ctx,
                [&]() -> awaitable<void> {
                    for (;;) {
                        auto [ec, socket] =
                            co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
                        if (ec) co_return;
                        held.push_back(std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(
                            std::move(socket), tls));
                        if (c.stall == Stall::AfterTls) {
                            auto [hec] = co_await held.back()->async_handshake(
                                asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
                            handshaken = handshaken || !hec;
                        }
                    }
                },
                asio::detached);
            std::optional<net::ConnectError> failure;
            bool gave_up = false;
            asio::co_spawn(
                ctx,
                [&]() -> awaitable<void> {
                    std::string scheme = c.stall == Stall::AfterTcp ? "ws" : "wss";
                    net::ConnectOptions options{scheme + "://localhost:" + std::to_string(port),
                                                std::nullopt, c.limit};
                    auto ex = co_await asio::this_coro::executor;
                    asio::steady_timer limit(ex, GIVE_UP);
                    auto result = co_await asio::experimental::make_parallel_group(
                                      asio::co_spawn(ex, net::WebSocket::connect(options),
                                                     asio::deferred),
                                      limit.async_wait(asio::deferred))
                                      .async_wait(asio::experimental::wait_for_one(),
                                                  use_awaitable);
                    auto& connected = std::get<2>(result);
                    gave_up = std::get<0>(result)[0] != 0;
                    if (auto* error = std::get_if<net::ConnectError>(&connected)) failure = *error;
                    acceptor.close();
                    held.clear();
                    ctx.stop();  // what the attempt left running ends with the context
                },
                asio::detached);
            ctx.run();
            ASSERT_FALSE(gave_up) << "the attempt outlived its limit";
            ASSERT_TRUE(failure.has_value());
            EXPECT_TRUE(std::holds_alternative<net::connect_error::TimedOut>(*failure));
            if (c.stall == Stall::AfterTls && c.limit > 0ms) {
                EXPECT_TRUE(handshaken);
            }
        }
    }
}

// A refused upgrade is read only up to a small limit, whatever length the server announces (here
// one below Beast's own limit of 8 MiB, which it would read whole): the server can write little
// more than what the socket buffers hold before the client hangs up, and the refusal keeps its
// status.
TEST_F(Transport, RefusedUpgradeIsReadOnlyUpToALimit) {
    constexpr std::size_t ANNOUNCED = 7 * 1024 * 1024;
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::size_t written = 0;
    std::optional<net::ConnectError> failure;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            auto socket = co_await acceptor.async_accept(use_awaitable);
            socket.set_option(asio::socket_base::send_buffer_size(16 * 1024));
            beast::flat_buffer buffer;
            http::request<http::empty_body> request;
            co_await http::async_read(socket, buffer, request, use_awaitable);
            std::string head = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " +
                               std::to_string(ANNOUNCED) + "\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(head), use_awaitable);
            const std::string chunk(16 * 1024, 'x');
            while (written < ANNOUNCED) {
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk),
                                                          asio::as_tuple(use_awaitable));
                written += n;
                if (ec) break;
            }
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            net::ConnectOptions options{"ws://127.0.0.1:" + std::to_string(port), std::nullopt,
                                        GIVE_UP};
            auto connected = co_await net::WebSocket::connect(options);
            if (auto* error = std::get_if<net::ConnectError>(&connected)) failure = *error;
        },
        asio::detached);
    ctx.run();
    ASSERT_TRUE(failure.has_value());
    auto* declined = std::get_if<net::connect_error::Declined>(&*failure);
    ASSERT_NE(declined, nullptr);
    EXPECT_EQ(declined->status, 503);
    EXPECT_LT(written, ANNOUNCED / 4);
}

// ---- TLS -----------------------------------------------------------------------------------

// wss:// is verified against the trust store (here: the test CA through SSL_CERT_FILE), with the
// host name checked: a certificate for another name, or from an unknown CA, is refused.
TEST_F(Transport, TlsIsVerified) {
    const fs::path certs = data_home_ / "certs";
    make_certificates(certs);
    setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
    struct Case {
        std::string cert;
        bool accepted;
    };
    for (const Case& c : {Case{"server", true}, Case{"wrong", false}, Case{"stranger", false}}) {
        SCOPED_TRACE(c.cert);
        PushServer server({"--tls-cert", (certs / (c.cert + ".pem")).string(), "--tls-key",
                           (certs / (c.cert + ".key")).string()});
        setenv("QUELMAR_AUTOPUSH_URL", ("wss://127.0.0.1:" + std::to_string(server.port())).c_str(),
               1);
        with_transport(
            Provider::autopush(), {}, [&](auto& commands, auto& events) -> awaitable<void> {
                submit(commands, Connect{std::nullopt});
                auto ev = co_await next_event(events);
                if (c.accepted) {
                    EXPECT_TRUE(std::holds_alternative<event::Connected>(ev));
                } else {
                    auto* d = std::get_if<event::Disconnected>(&ev);
                    CO_REQUIRE(d != nullptr);
                    EXPECT_TRUE(d->reason.starts_with("could not connect: ")) << d->reason;
                    EXPECT_NE(d->reason.find("certificate verify failed"), std::string::npos)
                        << d->reason;
                    EXPECT_TRUE(d->retry);
                }
            });
    }
}

// ---- ntfy ----------------------------------------------------------------------------------

// No topics: Connected without a socket. The first Register opens the subscription, and its
// answer comes only once the subscription is up. Pushes arrive; an Ack moves the cursor on disk.
TEST_F(Transport, NtfySubscriptionLifecycle) {
    PushServer server;
    with_transport(ntfy_provider(server), {}, [&](auto& commands, auto& events) -> awaitable<void> {
        submit(commands, Connect{std::string("ignored")});
        {
            auto got = co_await expect_event<event::Connected>(events);
            EXPECT_EQ(got, (event::Connected{std::nullopt}));
        }
        EXPECT_EQ((co_await server.state())["subscriptions"].size(), 0u);

        submit(commands, Register{"topicA", std::string("key")});
        auto registered = co_await expect_event<event::Registered>(events);
        EXPECT_EQ(registered,
                  (event::Registered{"topicA", server.http_url() + "/topicA?up=1", 200}));
        auto state = co_await server.state();
        CO_REQUIRE(state["subscriptions"].size() == 1u);
        EXPECT_EQ(state["subscriptions"][0]["topics"], (json{"topicA"}));

        // Registering a topic again re-subscribes and answers again, without a duplicate.
        submit(commands, Register{"topicB", std::nullopt});
        co_await expect_event<event::Registered>(events);
        submit(commands, Register{"topicA", std::nullopt});
        auto again = co_await expect_event<event::Registered>(events);
        EXPECT_EQ(again.channel_id, "topicA");
        state = co_await server.state();
        CO_REQUIRE(state["subscriptions"].size() == 3u);
        EXPECT_EQ(state["subscriptions"][2]["topics"], (json{"topicA", "topicB"}));

        auto published = co_await server.publish("/topicB", "hello");
        auto note = co_await expect_event<event::Notification>(events);
        EXPECT_EQ(note, (event::Notification{"topicB", "hello", published["id"]}));
        auto binary = co_await server.publish("/topicA?up=1", std::string("\xff\x00\x01", 3));
        note = co_await expect_event<event::Notification>(events);
        EXPECT_EQ(note,
                  (event::Notification{"topicA", std::string("\xff\x00\x01", 3), binary["id"]}));

        submit(commands, Ack{"topicA", note.version});
        submit(commands, Unregister{"topicB"});
        {
            auto got = co_await expect_event<event::Unregistered>(events);
            EXPECT_EQ(got, (event::Unregistered{"topicB", 200}));
        }
        EXPECT_EQ(read_cursor(), std::optional<std::string>(note.version));

        // The last topic gone: no socket, but the session goes on.
        submit(commands, Unregister{"topicA"});
        co_await expect_event<event::Unregistered>(events);
        co_await server.wait_equals("ntfy_connections", 0);
        submit(commands, Disconnect{});
        {
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"", true}));
        }
    });
}

// The subscription address: topics in order and the cursor from disk, or the current time; what
// was published meanwhile is replayed after the cursor.
TEST_F(Transport, NtfyResumesFromCursor) {
    PushServer server;
    with_transport(ntfy_provider(server), {"t1", "t2"},
                   [&](auto& commands, auto& events) -> awaitable<void> {
                       // No cursor file: the current Unix time.
                       auto before = std::stoll(ntfy::now());
                       submit(commands, Connect{std::nullopt});
                       co_await expect_event<event::Connected>(events);
                       auto after = std::stoll(ntfy::now());
                       auto state = co_await server.state();
                       CO_REQUIRE(state["subscriptions"].size() == 1u);
                       std::string since = state["subscriptions"][0]["since"];
                       EXPECT_EQ(state["subscriptions"][0]["path"], "/t1,t2/ws?since=" + since);
                       EXPECT_GE(std::stoll(since), before);
                       EXPECT_LE(std::stoll(since), after);

                       auto first = co_await server.publish("/t1", "one");
                       auto note = co_await expect_event<event::Notification>(events);
                       submit(commands, Ack{"t1", note.version});
                       submit(commands, Disconnect{});
                       co_await expect_event<event::Disconnected>(events);
                       EXPECT_EQ(read_cursor(), std::optional<std::string>(first["id"]));

                       // Published while offline, then replayed from the cursor.
                       auto second = co_await server.publish("/t2", "two");
                       submit(commands, Connect{std::nullopt});
                       co_await expect_event<event::Connected>(events);
                       note = co_await expect_event<event::Notification>(events);
                       EXPECT_EQ(note, (event::Notification{"t2", "two", second["id"]}));
                       state = co_await server.state();
                       EXPECT_EQ(state["subscriptions"][1]["path"],
                                 "/t1,t2/ws?since=" + std::string(first["id"]));
                   });
}

// A cursor is a server's message id; one that is not plain text cannot bend the request.
TEST_F(Transport, NtfyCursorIsEscaped) {
    PushServer server;
    write_cursor("a b&x=1\r\nX: y");
    with_transport(ntfy_provider(server), {"t1"},
                   [&](auto& commands, auto& events) -> awaitable<void> {
                       submit(commands, Connect{std::nullopt});
                       co_await expect_event<event::Connected>(events);
                       auto state = co_await server.state();
                       CO_REQUIRE(state["subscriptions"].size() == 1u);
                       EXPECT_EQ(state["subscriptions"][0]["path"],
                                 "/t1/ws?since=a%20b%26x%3D1%0D%0AX%3A%20y");
                       EXPECT_EQ(state["subscriptions"][0]["since"], "a b&x=1\r\nX: y");
                   });
}

// A login change on the same server re-subscribes in place and keeps the cursor; another server
// ends the session silently and forgets the cursor.
TEST_F(Transport, NtfyReconfigure) {
    PushServer server;
    write_cursor("cursor-1");
    with_transport(ntfy_provider(server, "", "old"), {"t1"},
                   [&](auto& commands, auto& events) -> awaitable<void> {
                       submit(commands, Connect{std::nullopt});
                       co_await expect_event<event::Connected>(events);
                       std::vector<std::string> topics{"t1", "t2"};
                       submit(commands, Reconfigure{topics, ntfy_provider(server, "me", "new")});
                       auto state = co_await server.wait_count("subscriptions", 2);
                       EXPECT_EQ(state["subscriptions"][0]["authorization"], "Bearer old");
                       EXPECT_EQ(state["subscriptions"][1]["authorization"], "Basic bWU6bmV3");
                       EXPECT_EQ(state["subscriptions"][1]["path"], "/t1,t2/ws?since=cursor-1");
                       EXPECT_EQ(read_cursor(), std::optional<std::string>("cursor-1"));

                       // Another server (the same one under another name): the session ends without
                       // an event.
                       Provider other = Provider::ntfy(
                           {"http://localhost:" + std::to_string(server.port()), "", ""});
                       topics = {"t3"};
                       submit(commands, Reconfigure{topics, other});
                       co_await server.wait_equals("ntfy_connections", 0);
                       submit(commands, Connect{std::nullopt});
                       {
                           auto got = co_await expect_event<event::Connected>(events);
                           EXPECT_EQ(got, (event::Connected{std::nullopt}));
                       }
                       state = co_await server.state();
                       EXPECT_EQ(state["subscriptions"][2]["topics"], (json{"t3"}));
                       // The cursor of the old server is gone; the new session wrote its own.
                       EXPECT_NE(state["subscriptions"][2]["since"], "cursor-1");
                       EXPECT_EQ(read_cursor(),
                                 std::optional<std::string>(state["subscriptions"][2]["since"]));
                   });
}

// Refused subscriptions, bad credentials and a silent server.
TEST_F(Transport, NtfyFailures) {
    PushServer server({"--keepalive", "3600"});
    struct Case {
        std::string config;
        Provider provider;
        event::Disconnected expected;
    };
    std::vector<Case> cases{
        {R"({"ntfy_auth": "Bearer right"})",
         ntfy_provider(server, "", "wrong"),
         {"ntfy refused the login (HTTP 401)", false}},
        {R"({"ntfy_auth": null, "ntfy_refuse": 503})",
         ntfy_provider(server),
         {"ntfy is unavailable (HTTP 503)", true}},
        {R"({"ntfy_refuse": 502, "refuse_body_size": 9437184})",
         ntfy_provider(server),
         {"ntfy is unavailable (HTTP 502)", true}},
        {R"({"ntfy_refuse": 200, "refuse_body_size": 0})",
         ntfy_provider(server),
         {"ntfy refused the subscription (HTTP 200). Check the login, and that any proxy in front "
          "of ntfy "
          "forwards WebSocket upgrades.",
          false}},
        {R"({"ntfy_refuse": null})",
         ntfy_provider(server, "", "line\r\nX-Evil: 1"),
         {"the ntfy credentials contain invalid characters", false}},
        {"{}", ntfy_provider(server), {"no keepalive from ntfy within 0s", true}},
    };
    net::Timeouts timeouts;
    timeouts.ntfy_silence = 300ms;
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected.reason);
        with_transport(
            c.provider, {"t1"},
            [&](auto& commands, auto& events) -> awaitable<void> {
                co_await server.config(c.config);
                submit(commands, Connect{std::nullopt});
                auto ev = co_await next_event(events);
                if (std::holds_alternative<event::Connected>(ev)) ev = co_await next_event(events);
                EXPECT_EQ(ev, TransportEvent(c.expected));
            },
            timeouts);
    }
    // The server never saw the header with the line break.
    auto state = [&] {
        asio::io_context ctx;
        json out;
        asio::co_spawn(
            ctx, [&]() -> awaitable<void> { out = co_await server.state(); }, asio::detached);
        ctx.run();
        return out;
    }();
    for (auto& s : state["subscriptions"]) {
        EXPECT_NE(s["authorization"], "Bearer line\r\nX-Evil: 1");
    }
}

// The connection check: an ntfy server passes; a WebSocket server that sends no "open", and an
// address where nothing listens, fail with their messages.
TEST_F(Transport, NtfyVerify) {
    PushServer server;
    net::Timeouts timeouts;
    timeouts.first_frame = 200ms;
    asio::io_context ctx;
    std::vector<std::optional<std::string>> results;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            ntfy::NtfyConfig config{server.http_url(), "", ""};
            results.push_back(co_await ntfy::verify(config, timeouts));
            co_await server.config(R"({"ntfy_open": false})");
            results.push_back(co_await ntfy::verify(config, timeouts));
            co_await server.config(R"({"ntfy_open": true, "ntfy_refuse": 404})");
            results.push_back(co_await ntfy::verify(config, timeouts));
            // A port that was just free.
            asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
            auto port = a.local_endpoint().port();
            a.close();
            ntfy::NtfyConfig nobody{"http://127.0.0.1:" + std::to_string(port), "", ""};
            results.push_back(co_await ntfy::verify(nobody, timeouts));
        },
        asio::detached);
    ctx.run();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], std::nullopt);
    EXPECT_EQ(results[1], server.http_url() + " did not answer like an ntfy server");
    EXPECT_EQ(results[2], "this does not look like an ntfy server (HTTP 404)");
    ASSERT_TRUE(results[3].has_value());
    EXPECT_TRUE(results[3]->starts_with("could not connect: ")) << *results[3];
}

TEST(NtfyParse, Events) {
    using ntfy::NtfyMessage;
    EXPECT_EQ(*ntfy::parse(R"({"event":"open","id":"x"})"), std::nullopt);
    EXPECT_EQ(*ntfy::parse(R"({"event":"keepalive"})"), std::nullopt);
    EXPECT_EQ(*ntfy::parse(R"({"event":"message","id":"i","topic":"t","message":"hé"})"),
              (std::optional<NtfyMessage>(NtfyMessage{"i", "t", "hé"})));
    EXPECT_EQ(
        *ntfy::parse(
            R"({"event":"message","id":"i","topic":"t","message":"aGk=","encoding":"base64"})"),
        (std::optional<NtfyMessage>(NtfyMessage{"i", "t", "hi"})));
    // Undecodable base64 is no message: an empty one would look like a push that says nothing.
    auto undecodable = ntfy::parse(
        R"({"event":"message","id":"i","topic":"t","message":"aGk","encoding":"base64"})");
    ASSERT_FALSE(undecodable.ok());
    EXPECT_TRUE(undecodable.error().to_string().starts_with("could not base64-decode ntfy message "
                                                            "'i': "))
        << undecodable.error().to_string();
    EXPECT_EQ(*ntfy::parse(R"({"event":"message","encoding":null})"),
              (std::optional<NtfyMessage>(NtfyMessage{"", "", ""})));
    for (const char* bad :
         {"", "[]", R"({"id":"x"})", R"({"event":1})", R"({"event":"message","id":1})",
          R"({"event":"open","event":"open"})", R"({"event":"open"} x)"}) {
        EXPECT_FALSE(ntfy::parse(bad).ok()) << bad;
    }
}

// The ntfy side of the same: a binary frame is logged, a message whose base64 does not decode
// reaches no app; the subscription reads on.
TEST_F(Transport, NtfyHostileFrames) {
    PushServer server;
    LogCapture logs(log::NTFY);
    with_transport(ntfy_provider(server), {"t1"},
                   [&](auto& commands, auto& events) -> awaitable<void> {
                       submit(commands, Connect{std::nullopt});
                       co_await expect_event<event::Connected>(events);
                       co_await server.wait_equals("ntfy_connections", 1);
                       co_await server.control("send", R"({"text": "abc", "binary": true})");
                       co_await server.control(
                           "send",
                           R"({"text": "{\"event\":\"message\",\"id\":\"bad1\",\"topic\":\"t1\",\"message\":\"aGk\",\"encoding\":\"base64\"}"})");
                       // An id or a topic beyond its bound: refused, and it holds nothing back.
                       const std::string long_id(net::PUSH_ID_LIMIT + 1, 'i');
                       const std::string long_topic(net::CHANNEL_LIMIT + 1, 't');
                       const std::vector<json> messages{
                           json{{"event", "message"}, {"id", long_id}, {"topic", "t1"},
                                {"message", "x"}},
                           json{{"event", "message"}, {"id", "m2"}, {"topic", long_topic},
                                {"message", "x"}}};
                       for (const json& message : messages) {
                           json body = {{"text", message.dump()}};
                           json sent = co_await server.control("send", body.dump());
                           EXPECT_EQ(sent["sent"], 1);
                       }
                       auto good = co_await server.publish("/t1", "fine");
                       auto got = co_await expect_event<event::Notification>(events);
                       EXPECT_EQ(got, (event::Notification{"t1", "fine", good["id"]}));
                       submit(commands, Ack{"t1", got.version});
                       submit(commands, Disconnect{});
                       co_await expect_event<event::Disconnected>(events);
                       EXPECT_EQ(read_cursor(), std::optional<std::string>(
                                                    good["id"].template get<std::string>()));
                   });
    auto lines = logs.lines();
    auto refused = [&](const std::string& prefix, const std::string& part) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(prefix) && l.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(refused("warning quelmard::ntfy: refusing ntfy message 'iii",
                      "on t1: its id is 1025 bytes long (at most 1024)"),
              1);
    EXPECT_EQ(refused("warning quelmard::ntfy: refusing ntfy message 'm2' on ttt",
                      "its topic is 129 bytes long (at most 128)"),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning quelmard::ntfy: ignoring a binary message from ntfy (3 bytes)"),
              lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.starts_with(
                                   "warning quelmard::ntfy: ignoring unparseable ntfy event: could "
                                   "not base64-decode ntfy message 'bad1': ");
                           }),
              lines.end());
}

// The cursor passes a message only once it and everything before it was taken, or its topic is
// gone; a replay is not handed on twice; and the hold-back is bounded.
TEST(NtfyResumeCursor, PassesOnlyWhatWasTaken) {
    LogCapture logs(log::NTFY);
    ntfy::ResumeCursor cursor("start");
    EXPECT_TRUE(cursor.received("m1", "a", true));
    EXPECT_TRUE(cursor.received("m2", "b", true));
    EXPECT_TRUE(cursor.received("m3", "a", true));
    // A later one taken first: nothing passes yet.
    cursor.taken("m2");
    EXPECT_FALSE(cursor.moved());
    EXPECT_EQ(cursor.position(), "start");
    // An id the server never sent (a forged answer) moves nothing.
    cursor.taken("zzzzzzzzzzzz");
    EXPECT_FALSE(cursor.moved());
    // The replay after re-subscribing from "start" is not handed on again.
    EXPECT_FALSE(cursor.received("m1", "a", true));
    EXPECT_FALSE(cursor.received("m2", "b", true));
    // The oldest taken: the cursor passes it and the taken one behind it.
    cursor.taken("m1");
    EXPECT_TRUE(cursor.moved());
    EXPECT_EQ(cursor.position(), "m2");
    EXPECT_FALSE(cursor.moved());
    // Topic "a" unsubscribed: its message holds nothing back any more.
    cursor.dropped({"b"});
    EXPECT_TRUE(cursor.moved());
    EXPECT_EQ(cursor.position(), "m3");
    EXPECT_EQ(cursor.held(), 0u);
    // A message of a topic not subscribed, or without an id, holds nothing back either.
    EXPECT_TRUE(cursor.received("m4", "x", false));
    EXPECT_EQ(cursor.position(), "m4");
    EXPECT_TRUE(cursor.received("", "b", true));
    EXPECT_EQ(cursor.held(), 0u);
    EXPECT_TRUE(logs.lines().empty());
}

// At its bound the cursor gives nothing up: it stops short of what it no longer follows, passes
// only followed pushes that were taken, and follows again once a new subscription replays.
TEST(NtfyResumeCursor, StopsAtItsBoundInsteadOfGivingUpAPush) {
    LogCapture logs(log::NTFY);
    ntfy::ResumeCursor cursor("start");
    const auto limit = ntfy::ResumeCursor::HOLD_LIMIT;
    // One app is slow (topic "slow"); another takes all of its own at once.
    cursor.received("slow-1", "slow", true);
    for (std::size_t i = 0; i < limit - 1; ++i) {
        std::string id = "ok-" + std::to_string(i);
        cursor.received(id, "ok", true);
        cursor.taken(id);
    }
    EXPECT_EQ(cursor.held(), limit);
    EXPECT_TRUE(logs.lines().empty());
    // Beyond the bound: handed on (never dropped), not followed; nothing is given up.
    EXPECT_TRUE(cursor.received("beyond-1", "slow", true));
    EXPECT_TRUE(cursor.received("beyond-2", "ok", true));
    cursor.taken("beyond-2");
    EXPECT_EQ(cursor.position(), "start");
    EXPECT_FALSE(cursor.moved());
    EXPECT_TRUE(cursor.stopped());
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"warning quelmard::ntfy: " + std::to_string(limit) +
                                        " ntfy messages are waiting for their apps; the resume "
                                        "position stops before message 'beyond-1' until the next "
                                        "subscription"}));
    // The slow app takes its push: the position passes the followed pushes, and stops there,
    // short of "beyond-1" (not taken) and even of "beyond-2" (taken, but not followed).
    cursor.taken("slow-1");
    EXPECT_TRUE(cursor.moved());
    EXPECT_EQ(cursor.position(), "ok-" + std::to_string(limit - 2));
    EXPECT_TRUE(cursor.received("beyond-3", "ok", true));
    cursor.taken("beyond-3");
    EXPECT_EQ(cursor.position(), "ok-" + std::to_string(limit - 2));
    // A new subscription replays from there, in order: now they are followed.
    cursor.resubscribed();
    EXPECT_TRUE(cursor.received("beyond-1", "slow", true));
    EXPECT_TRUE(cursor.received("beyond-2", "ok", true));
    cursor.taken("beyond-2");
    EXPECT_EQ(cursor.position(), "ok-" + std::to_string(limit - 2));
    cursor.taken("beyond-1");
    EXPECT_EQ(cursor.position(), "beyond-2");
    EXPECT_EQ(logs.lines().size(), 1u);
}

// The subscription as a whole: a push no app took holds the cursor on disk back, a
// re-subscription does not hand on again what it replays, and a new session brings the untaken
// push back.
TEST_F(Transport, NtfyHoldsBackWhatWasNotTaken) {
    PushServer server;
    write_cursor("all");  // the server replays everything it has after "all"
    with_transport(ntfy_provider(server), {"t1", "t2"},
                   [&](auto& commands, auto& events) -> awaitable<void> {
                       submit(commands, Connect{std::nullopt});
                       co_await expect_event<event::Connected>(events);
                       co_await server.wait_equals("ntfy_connections", 1);
                       auto refused = co_await server.publish("/t1", "refused");
                       auto n1 = co_await expect_event<event::Notification>(events);
                       EXPECT_EQ(n1.version, refused["id"]);
                       auto taken = co_await server.publish("/t2", "taken");
                       auto n2 = co_await expect_event<event::Notification>(events);
                       submit(commands, Ack{"t2", n2.version});

                       // A registration re-subscribes from the held-back cursor; the replay of
                       // both is not handed on again, a push not seen before is.
                       auto later = co_await server.publish("/t3", "later");
                       submit(commands, Register{"t3", std::nullopt});
                       co_await expect_event<event::Registered>(events);
                       auto state = co_await server.state();
                       EXPECT_EQ(state["subscriptions"].back()["since"], "all");
                       auto n3 = co_await expect_event<event::Notification>(events);
                       EXPECT_EQ(n3.version, later["id"]);
                       EXPECT_EQ(read_cursor(), std::optional<std::string>("all"));

                       // A new session gets all three again (the engine knows which were taken).
                       submit(commands, Disconnect{});
                       co_await expect_event<event::Disconnected>(events);
                       submit(commands, Connect{std::nullopt});
                       co_await expect_event<event::Connected>(events);
                       std::vector<std::string> ids;
                       for (int i = 0; i < 3; ++i) {
                           auto n = co_await expect_event<event::Notification>(events);
                           ids.push_back(n.version);
                           submit(commands, Ack{n.channel_id, n.version});
                       }
                       EXPECT_EQ(ids, (std::vector<std::string>{refused["id"], taken["id"],
                                                                later["id"]}));
                       // Once all are taken the cursor passes them all.
                       submit(commands, Disconnect{});
                       co_await expect_event<event::Disconnected>(events);
                       EXPECT_EQ(read_cursor(), std::optional<std::string>(later["id"]));
                   });
}

// A session without a cursor starts at the current time and writes that position down before it
// subscribes: a push no app has taken holds the cursor there, and after a restart the server must
// still send it. The same holds when the file was left by another server, which is no cursor.
TEST_F(Transport, NtfyCursorIsWrittenWhenTheFirstSessionStarts) {
    PushServer server;
    for (bool other_server : {false, true}) {
        SCOPED_TRACE(other_server ? "another server's cursor" : "no cursor");
        if (other_server) write_cursor("elsewhere", "https://other.example");
        // (A topic of its own each time: the server would replay the first round's push.)
        const std::string topic = other_server ? "t2" : "t1";
        with_transport(
            ntfy_provider(server), {topic}, [&](auto& commands, auto& events) -> awaitable<void> {
                submit(commands, Connect{std::nullopt});
                co_await expect_event<event::Connected>(events);
                auto state = co_await server.state();
                std::string since = state["subscriptions"].back()["since"];
                EXPECT_NE(since, "elsewhere");
                EXPECT_EQ(read_cursor(), std::optional<std::string>(since));
                std::ifstream in(cursor_file());
                EXPECT_EQ(json::parse(in)["url"], server.http_url());

                // A push nobody takes keeps it there, session after session.
                co_await server.publish("/" + topic, "not taken");
                co_await expect_event<event::Notification>(events);
                submit(commands, Disconnect{});
                co_await expect_event<event::Disconnected>(events);
                EXPECT_EQ(read_cursor(), std::optional<std::string>(since));
            });
        ntfy::forget_cursor();
    }
}

// A run of acknowledgements is one write of the cursor, not one each (every write is two fsyncs).
TEST_F(Transport, NtfyCursorIsWrittenOncePerRunOfAcks) {
    PushServer server;
    write_cursor("all");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, cursor_file().parent_path().c_str(), IN_MOVED_TO), 0);
    constexpr int PUSHES = 20;
    std::string last;
    with_transport(ntfy_provider(server), {"t1"},
                   [&](auto& commands, auto& events) -> awaitable<void> {
                       submit(commands, Connect{std::nullopt});
                       co_await expect_event<event::Connected>(events);
                       co_await server.wait_equals("ntfy_connections", 1);
                       std::vector<std::string> ids;
                       for (int i = 0; i < PUSHES; ++i) {
                           co_await server.publish("/t1", "push " + std::to_string(i));
                           auto note = co_await expect_event<event::Notification>(events);
                           ids.push_back(note.version);
                       }
                       for (const auto& id : ids) submit(commands, Ack{"t1", id});
                       last = ids.back();
                       submit(commands, Disconnect{});
                       co_await expect_event<event::Disconnected>(events);
                   });
    EXPECT_EQ(read_cursor(), std::optional<std::string>(last));
    int writes = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(watch, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->len > 0 && std::string(e->name) == "ntfy.json") ++writes;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    EXPECT_EQ(writes, 1);
}

// Topic changes that arrive within the batch window make one new subscription, answered once it
// is up: an app cycling its registration costs one reconnection per window, not two per cycle.
TEST_F(Transport, NtfyTopicChangesAreBatched) {
    PushServer server;
    net::Timeouts timeouts;
    timeouts.topic_batch = 300ms;
    with_transport(
        ntfy_provider(server), {"t1"},
        [&](auto& commands, auto& events) -> awaitable<void> {
            submit(commands, Connect{std::nullopt});
            co_await expect_event<event::Connected>(events);
            submit(commands, Register{"t2", std::nullopt});
            submit(commands, Unregister{"t1"});
            submit(commands, Register{"t3", std::nullopt});
            for (int i = 0; i < 10; ++i) {
                submit(commands, Unregister{"t3"});
                submit(commands, Register{"t3", std::nullopt});
            }
            std::vector<std::string> registered, unregistered;
            for (int i = 0; i < 1 + 10 + 2 + 10; ++i) {
                auto ev = co_await next_event(events);
                if (auto* r = std::get_if<event::Registered>(&ev)) {
                    EXPECT_EQ(r->status, 200);
                    registered.push_back(r->channel_id);
                } else {
                    CO_REQUIRE(std::holds_alternative<event::Unregistered>(ev));
                    unregistered.push_back(std::get<event::Unregistered>(ev).channel_id);
                }
            }
            EXPECT_EQ(registered.front(), "t2");
            EXPECT_EQ(registered.size(), 12u);
            EXPECT_EQ(unregistered.front(), "t1");
            auto state = co_await server.wait_equals("ntfy_connections", 1);
            CO_REQUIRE(state["subscriptions"].size() == 2u);
            EXPECT_EQ(state["subscriptions"][1]["topics"], (json{"t2", "t3"}));
        },
        timeouts);
}

// A new subscription the server refuses for a while leaves the old one up: the pushes of the apps
// already subscribed go on arriving, and only the batch's registration is refused, with the
// server's status. A refusal that no retry can mend (the login) ends the session as before.
TEST_F(Transport, NtfyRefusedResubscriptionKeepsTheOldSubscription) {
    PushServer server;
    net::Timeouts timeouts;
    timeouts.topic_batch = 0ms;
    for (int status : {503, 429, 401}) {
        SCOPED_TRACE(status);
        with_transport(
            ntfy_provider(server), {"t1"},
            [&](auto& commands, auto& events) -> awaitable<void> {
                co_await server.config(R"({"ntfy_refuse": null})");
                submit(commands, Connect{std::nullopt});
                co_await expect_event<event::Connected>(events);
                co_await server.wait_equals("ntfy_connections", 1);
                co_await server.config("{\"ntfy_refuse\": " + std::to_string(status) + "}");
                submit(commands, Register{"t2", std::nullopt});
                if (status == 401) {
                    auto got = co_await expect_event<event::Disconnected>(events);
                    EXPECT_EQ(got, (event::Disconnected{"ntfy refused the login (HTTP 401)",
                                                        false}));
                    co_return;
                }
                auto refused = co_await expect_event<event::Registered>(events);
                EXPECT_EQ(refused, (event::Registered{"t2", std::nullopt,
                                                      static_cast<std::uint16_t>(status)}));
                auto published = co_await server.publish("/t1", "still here");
                auto note = co_await expect_event<event::Notification>(events);
                EXPECT_EQ(note.version, published["id"]);
                submit(commands, Ack{"t1", note.version});  // not to be replayed next round

                // Once the server takes subscriptions again, the registration goes through.
                co_await server.config(R"({"ntfy_refuse": null})");
                submit(commands, Register{"t2", std::nullopt});
                auto registered = co_await expect_event<event::Registered>(events);
                EXPECT_EQ(registered.status, 200);
                auto state = co_await server.wait_equals("ntfy_connections", 1);
                EXPECT_EQ(state["subscriptions"].back()["topics"], (json{"t1", "t2"}));
                submit(commands, Disconnect{});
                co_await expect_event<event::Disconnected>(events);
            },
            timeouts);
    }
}

// While a new subscription opens (here the server holds it for a while), the old one goes on
// serving: its pushes reach the engine before the batch is answered, and a Disconnect ends the
// session at once instead of after the opening.
TEST_F(Transport, NtfyOldSubscriptionServesWhileANewOneOpens) {
    PushServer server;
    net::Timeouts timeouts;
    timeouts.topic_batch = 0ms;
    with_transport(
        ntfy_provider(server, "user", "pw"), {"t1"},
        [&](auto& commands, auto& events) -> awaitable<void> {
            submit(commands, Connect{std::nullopt});
            auto connected = co_await expect_event<event::Connected>(events);
            EXPECT_EQ(connected, (event::Connected{std::nullopt}));
            json up = co_await server.wait_equals("ntfy_connections", 1);
            (void)up;
            co_await server.config(
                R"({"ntfy_stall_auth": "Basic dXNlcjpwdw==", "ntfy_stall_seconds": 2.0})");
            submit(commands, Register{"t2", std::nullopt});
            json opening = co_await server.wait_count("subscriptions", 2);
            (void)opening;
            auto published = co_await server.publish("/t1", "meanwhile");
            {
                auto note = co_await expect_event<event::Notification>(events);
                EXPECT_EQ(note.version, published["id"]);
                submit(commands, Ack{"t1", note.version});
            }
            {
                auto registered = co_await expect_event<event::Registered>(events);
                EXPECT_EQ(registered.channel_id, "t2");
                EXPECT_EQ(registered.status, 200);
            }
            submit(commands, Register{"t3", std::nullopt});
            opening = co_await server.wait_count("subscriptions", 3);
            submit(commands, Disconnect{});
            auto got = co_await expect_event<event::Disconnected>(events);
            EXPECT_EQ(got, (event::Disconnected{"", true}));
            json closed = co_await server.wait_equals("ntfy_connections", 0);
            (void)closed;
        },
        timeouts);
}

// A connection attempt whose caller is cancelled is dropped at once: it starts no further step,
// and the server sees the connection end.
TEST_F(Transport, AbandonedConnectIsDropped) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor mute(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = mute.local_endpoint().port();
    asio::cancellation_signal cancel;
    bool cancelled = false;
    net::ConnectOptions options{"ws://127.0.0.1:" + std::to_string(port), std::nullopt, GIVE_UP};
    asio::co_spawn(ctx, net::WebSocket::connect(options),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](const std::exception_ptr& e, const auto&) {
                           cancelled = e != nullptr;
                       }));
    bool ended = false;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            auto socket = co_await mute.async_accept(use_awaitable);
            // The upgrade request has arrived: the attempt waits for an answer that never comes.
            std::array<char, 4096> buffer{};
            auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(use_awaitable));
            CO_REQUIRE(!rec && n > 0);
            cancel.emit(asio::cancellation_type::terminal);
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer limit(ex, GIVE_UP);
            auto result = co_await asio::experimental::make_parallel_group(
                              socket.async_read_some(asio::buffer(buffer), asio::deferred),
                              limit.async_wait(asio::deferred))
                              .async_wait(asio::experimental::wait_for_one(), use_awaitable);
            ended = std::get<0>(result)[0] == 0 && std::get<1>(result) == asio::error::eof;
            mute.close();
        },
        asio::detached);
    ctx.run();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(ended) << "the abandoned attempt kept its connection";
}

// How the end of reading ends a session is logged under the target of the protocol in use.
TEST(SessionEnd, EofIsLoggedUnderTheProtocolsTarget) {
    log::init();
    for (std::string_view target : {log::AUTOPUSH, log::NTFY}) {
        LogCapture logs(target);
        auto logger = log::logger(target);
        const auto level = logger->level();
        logger->set_level(log::Level::debug);
        EXPECT_TRUE(std::holds_alternative<session_end::Eof>(
            net::socket_error_end(net::read_end::Eof{}, target)));
        logger->set_level(level);
        EXPECT_THAT(logs.lines(), ::testing::ElementsAre("debug " + std::string(target) +
                                                         ": push connection ended with "
                                                         "unexpected EOF"));
    }
}

TEST_F(Transport, CursorFile) {
    const std::string url = "https://a.example";
    EXPECT_EQ(ntfy::load_cursor(url), std::nullopt);
    ntfy::save_cursor("abc", url);
    EXPECT_EQ(ntfy::load_cursor(url), std::optional<std::string>("abc"));
    // Another server's cursor is none; one from before the server was kept counts for any.
    EXPECT_EQ(ntfy::load_cursor("https://b.example"), std::nullopt);
    write_cursor("old");
    EXPECT_EQ(ntfy::load_cursor("https://b.example"), std::optional<std::string>("old"));
    ntfy::forget_cursor();
    EXPECT_FALSE(fs::exists(cursor_file()));
    ntfy::forget_cursor();  // twice is fine
    // A damaged file is set aside and gives no cursor.
    fs::create_directories(cursor_file().parent_path());
    std::ofstream(cursor_file()) << "{\"since\":";
    EXPECT_EQ(ntfy::load_cursor(url), std::nullopt);
    EXPECT_TRUE(fs::exists(cursor_file().string() + ".corrupt"));
}

TEST_F(Transport, ReconfigureForgetsCursorOnlyForAnotherServer) {
    auto a = Provider::ntfy({"https://a.example", "", "p"});
    auto a2 = Provider::ntfy({"https://a.example", "u", "q"});
    auto b = Provider::ntfy({"https://b.example", "", "p"});
    struct Case {
        Provider from, to;
        bool kept;
    };
    for (auto& c : {Case{a, a2, true}, Case{Provider::autopush(), Provider::autopush(), true},
                    Case{a, b, false}, Case{a, Provider::autopush(), false},
                    Case{Provider::autopush(), a, false}}) {
        ntfy::save_cursor("c", "https://a.example");
        Provider current = c.from;
        autopush::reconfigure(current, c.to);
        EXPECT_EQ(current, c.to);
        EXPECT_EQ(fs::exists(cursor_file()), c.kept)
            << c.from.to_string() << " -> " << c.to.to_string();
    }
}

}  // namespace
}  // namespace quelmar

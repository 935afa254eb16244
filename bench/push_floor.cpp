// The floor for the burst benchmark: the work that any distributor built like quelmard has to do
// for one push, and nothing else.
//
// Per push: the history file is rewritten when the push is recorded (write to a temporary file,
// fsync, rename, fsync of the directory), the application's Connector2.Message is called over the
// session bus and its reply awaited, and the history file is rewritten again to mark the push
// delivered. No WebSocket, no JSON parsing of frames, no engine, no acknowledgement, no
// activation call. The daemon's burst rate divided by this program's rate is the overhead of
// everything else.
//
// Usage: push_floor --service NAME --dir DIR [--count N] [--size BYTES]
// Prints: "pushes N seconds S rate R" (R in pushes per second).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "bus/connection.hpp"
#include "store/history.hpp"

namespace asio = boost::asio;
namespace bus = quelmar::bus;

namespace {

struct Options {
    std::string service;
    std::string dir;
    int count = 1000;
    std::size_t size = 64;
};

asio::awaitable<quelmar::Status> run(bus::Connection connection, quelmar::MessageHistory& history,
                                     const Options& o, double& seconds) {
    const std::string token = "floor-token";
    const std::string channel = "4d4f3e1c-5b7a-4a0e-9a3f-0123456789ab";
    const std::string payload(o.size, 'x');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < o.count; ++i) {
        const std::string id = "v" + std::to_string(i);
        if (auto s = history.record_received(token, channel, id, payload); !s) co_return s;
        auto call = connection.new_method_call(o.service, "/org/unifiedpush/Connector",
                                               "org.unifiedpush.Connector2", "Message");
        if (!call) co_return std::move(call).error();
        bus::Dict args{{"token", bus::Value(token)},
                       {"message", bus::Value(bus::Bytes{payload})},
                       {"id", bus::Value(id)}};
        if (auto s = call->append(args); !s) co_return s;
        auto reply = co_await connection.call(std::move(*call), std::chrono::seconds(8));
        if (!reply) co_return std::move(reply).error();
        if (auto marked = history.mark_delivered(token, channel, id); !marked) {
            co_return std::move(marked).error();
        }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    co_return quelmar::Status();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view opt = argv[i];
        if (opt == "--service") {
            o.service = argv[i + 1];
        } else if (opt == "--dir") {
            o.dir = argv[i + 1];
        } else if (opt == "--count") {
            o.count = std::stoi(argv[i + 1]);
        } else if (opt == "--size") {
            o.size = static_cast<std::size_t>(std::stoul(argv[i + 1]));
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (o.service.empty() || o.dir.empty()) {
        std::fprintf(stderr, "usage: push_floor --service NAME --dir DIR [--count N] [--size B]\n");
        return 2;
    }
    quelmar::log::init();
    asio::io_context io(1);
    auto connection = bus::Connection::open_user(io.get_executor());
    if (!connection) {
        std::fputs(connection.error().report().c_str(), stderr);
        return 1;
    }
    auto history = quelmar::MessageHistory::open(o.dir, false);
    double seconds = 0;
    std::optional<quelmar::Status> outcome;
    asio::co_spawn(io, run(*connection, history, o, seconds),
                   [&](std::exception_ptr e, quelmar::Status s) {
                       outcome = e ? quelmar::Status(quelmar::Error("exception")) : std::move(s);
                       // The bus connection keeps waiting on its socket; nothing else is left.
                       io.stop();
                   });
    io.run();
    if (!outcome || !*outcome) {
        std::fputs(outcome ? outcome->error().report().c_str() : "did not finish\n", stderr);
        return 1;
    }
    std::printf("pushes %d seconds %.6f rate %.1f\n", o.count, seconds, o.count / seconds);
    return 0;
}

// A private D-Bus daemon for tests, and a helper that runs a coroutine to completion on an
// io_context. The daemon is a real `dbus-daemon --session`, started on construction and killed
// on destruction; nothing touches the user's own buses.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace quelmar::testing {

class PrivateBus {
  public:
    PrivateBus() {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // A test that crashes must not leave its bus behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[1024] = {};
        if (fgets(line, sizeof line, f) == nullptr) {
            fclose(f);
            throw std::runtime_error("dbus-daemon printed no address");
        }
        fclose(f);
        address_ = line;
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
            address_.pop_back();
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() { kill(); }

    [[nodiscard]] const std::string& address() const { return address_; }

    // Stops the daemon now (every connection to it is dropped).
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// Runs `task` on `io` until it completes (or `limit` passes, which throws) and returns its
// result. Other work on `io` runs meanwhile.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("test task timed out");
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace quelmar::testing

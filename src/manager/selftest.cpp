/*
 * Runs quelmarctl's self-test as a child process and turns its JSON report into steps. `spawn`
 * forks the program with its standard output on a pipe, and `run_selftest` reads that pipe without
 * blocking through an asio descriptor. Meanwhile a detached `kill_at` coroutine, sharing the timer
 * and the `Child` by shared_ptr, kills the child once the whole-test limit passes. After the read
 * ends, `reap` collects the child, killing it first if it still runs, and `parse_selftest_report`
 * reads the collected text.
 */
#include "manager/selftest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quelmar/json.hpp"

namespace quelmar::dbus_manager {

namespace asio = boost::asio;

namespace {

// A report larger than this is not quelmarctl's.
constexpr std::size_t REPORT_LIMIT = 64 * 1024;

// Shared between `run_selftest` and `kill_at`; `done` is set once the child is reaped, so neither
// signals a pid the system may already have given to another process.
struct Child {
    pid_t pid = -1;
    bool done = false;  // reaped
};

// Starts `program` with `args`, its standard output into the returned descriptor, standard input
// and error on /dev/null. The child closes every other descriptor of the daemon before exec.
Result<int> spawn(const std::string& program, const std::vector<std::string>& args, Child& child) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return Error::from_errno(errno).context("making a pipe");
    // argv and the descriptor limit are built before the fork, because the child may only make
    // async-signal-safe calls, and allocating is not one.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    rlimit files{};
    // A soft limit of 1024 closes descriptors 3 to 1023 in the child; an unlimited limit, or one
    // of 65536 or more, closes 3 to 65535.
    int max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                         files.rlim_cur < 65536
                     ? static_cast<int>(files.rlim_cur)
                     : 65536;

    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        return Error::from_errno(e).context("starting " + program);
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int null = open("/dev/null", O_RDWR);
        // dup2 clears close-on-exec on the copy, so descriptor 1 survives exec while both pipe
        // ends close. Exit code 127 leaves the pipe empty, which ends up as "could not run".
        if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null, 2) < 0) _exit(127);
        for (int fd = 3; fd < max_fd; ++fd) close(fd);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Without closing its own write end, the parent would never see the end of output, even after
    // the child exits.
    close(out[1]);
    child.pid = pid;
    return out[0];
}

// Reaps the child; when it has not ended (it closed its output early, or was stopped), kills it.
void reap(Child& child) {
    if (child.done || child.pid < 0) return;
    int status = 0;
    // WNOHANG returns 0 only while the child still runs; then it is killed and waited for, with
    // the wait retried on EINTR.
    if (waitpid(child.pid, &status, WNOHANG) == 0) {
        kill(child.pid, SIGKILL);
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    child.done = true;
}

// Cancelling the timer ends the wait with an error, so only a real expiry kills the child. Its
// death closes the pipe and ends the read loop.
asio::awaitable<void> kill_at(std::shared_ptr<asio::steady_timer> timer,
                              std::shared_ptr<Child> child) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && !child->done) kill(child->pid, SIGKILL);
}

}  // namespace

Result<std::string> selftest_program() {
    char path[PATH_MAX];
    // readlink does not terminate the string; only the n bytes it reports are used. For
    // "/opt/x/bin/daemon" the result is "/opt/x/bin/quelmarctl"; with no slash at all it is
    // "./quelmarctl".
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return Error::from_errno(errno).context("finding the daemon's own binary");
    std::string self(path, static_cast<std::size_t>(n));
    auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/quelmarctl";
}

Result<std::vector<SelfTestStep>> parse_selftest_report(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::move(parsed).error().context("reading the self-test's report");
    const auto* report = parsed->if_object();
    const json::Json* steps = report ? report->if_contains("steps") : nullptr;
    if (!steps || !steps->is_array()) {
        // quelmarctl reports a failure before the steps as {"error": ...}.
        const json::Json* error = report ? report->if_contains("error") : nullptr;
        if (error && error->is_string()) return Error(std::string(error->get_string()));
        return Error("the self-test's report has no steps");
    }
    std::vector<SelfTestStep> out;
    // Each step needs a string "step" and a bool "ok"; "detail" defaults to "". One malformed step
    // fails the whole report.
    for (const auto& s : steps->get_array()) {
        auto reader = json::ObjectReader::of(s, "a self-test step");
        if (!reader) return std::move(reader).error();
        SelfTestStep step;
        auto name = reader->required<std::string>("step");
        auto ok = reader->required<bool>("ok");
        auto detail = reader->get_or<std::string>("detail", "");
        if (!name) return std::move(name).error();
        if (!ok) return std::move(ok).error();
        if (!detail) return std::move(detail).error();
        step.step = *name;
        step.ok = *ok;
        step.detail = *detail;
        // A "seconds" of 3 (an integer) becomes 3.0; any other type leaves it 0.
        if (const json::Json* seconds = reader->find("seconds")) {
            if (seconds->is_double()) step.seconds = seconds->get_double();
            else if (seconds->is_int64()) step.seconds = static_cast<double>(seconds->get_int64());
        }
        out.push_back(std::move(step));
    }
    return out;
}

asio::awaitable<Result<std::vector<SelfTestStep>>> run_selftest(std::string program,
                                                               SelfTestLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    auto child = std::make_shared<Child>();
    // With the default limits this gives "--timeout 4".
    std::vector<std::string> args{"selftest", "--json", "--timeout",
                                  std::to_string(limits.step.count())};
    auto fd = spawn(program, args, *child);
    if (!fd) co_return std::move(fd).error();

    auto timer = std::make_shared<asio::steady_timer>(executor, limits.whole);
    // The detached coroutine holds its own references, so the timer and the `Child` outlive this
    // frame if it ends first.
    asio::co_spawn(executor, kill_at(timer, child), asio::detached);

    asio::posix::stream_descriptor output(executor, *fd);
    std::string report;
    char buffer[4096];
    bool too_long = false;
    for (;;) {
        auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // end of output (or the kill at the limit)
        // Reading stops at the first chunk that would pass 64 KiB. `reap` then kills the child,
        // which may still be writing.
        if (report.size() + n > REPORT_LIMIT) {
            too_long = true;
            break;
        }
        report.append(buffer, n);
    }
    // Read before the cancel, because an expired timer means `kill_at` fired. A report that
    // arrived before the kill is still parsed.
    const bool overran = timer->expiry() <= asio::steady_timer::clock_type::now();
    timer->cancel();
    reap(*child);
    if (too_long) co_return Error("the self-test's report is too long");
    if (overran && report.empty()) {
        co_return Error("the self-test did not end within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           limits.whole)
                                           .count()) +
                        "s");
    }
    if (report.empty()) co_return Error("could not run " + program);
    co_return parse_selftest_report(report);
}

}  // namespace quelmar::dbus_manager

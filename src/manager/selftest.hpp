// Manager1.SelfTest: the test push of the settings page, which cannot play an app on the bus by
// itself. The daemon runs quelmarctl's own self-test (`quelmarctl selftest --json`, installed
// beside the daemon), which registers a throw-away app, pushes to it through the push server,
// waits for the push and unregisters it, and hands back its steps. The command line is fixed:
// nothing a caller sends reaches it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quelmar/error.hpp"

namespace quelmar::dbus_manager {

struct SelfTestStep {
    std::string step;  // "register", "endpoint", "push", "delivery", "unregister"
    bool ok = false;
    double seconds = 0;
    std::string detail;
};

struct SelfTestLimits {
    // How long each step may take (quelmarctl's --timeout).
    std::chrono::seconds step{4};
    // How long the whole test may take before it is stopped: below the 25 s a D-Bus client
    // waits for an answer by default.
    std::chrono::steady_clock::duration whole = std::chrono::seconds(22);
};

// quelmarctl beside the running daemon's own binary.
Result<std::string> selftest_program();

// The steps of quelmarctl's JSON report, or why it holds none.
Result<std::vector<SelfTestStep>> parse_selftest_report(std::string_view text);

// Runs `program selftest --json --timeout N`, reads its report and reaps it; a run that takes
// longer than the limit is killed. Never blocks the loop.
boost::asio::awaitable<Result<std::vector<SelfTestStep>>> run_selftest(std::string program,
                                                                      SelfTestLimits limits);

}  // namespace quelmar::dbus_manager

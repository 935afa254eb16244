// The commands of quelmarctl that ask the management interface and print its answers. Each
// returns the process's exit status.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ctl/args.hpp"
#include "ctl/client.hpp"

namespace quelmar::ctl {

// Runs `inv.command` (any command but selftest and watch, which have their own modules).
boost::asio::awaitable<int> run_manager_command(ManagerClient& client, const Invocation& inv);

// `watch`: one line per change signal until SIGINT or SIGTERM.
boost::asio::awaitable<int> watch(ManagerClient& client, const Invocation& inv);

// Reads the secret for `provider ntfy` from standard input: the first line, without its line
// end. Fails when standard input is empty.
Result<std::string> read_secret(std::istream& in);

// Asks for the secret on the terminal that standard input is: `prompt` on standard error, the
// line typed without echo (restored also when a signal ends the program meanwhile).
Result<std::string> ask_secret(const std::string& prompt);

// "Online", "Offline", ... for a numeric status.
std::string status_name(std::int32_t status);

}  // namespace quelmar::ctl

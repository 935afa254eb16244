// quelmarctl: manage and check quelmard from a terminal.
//
// The command line is checked first (usage errors exit with 2 before anything else happens);
// then the program connects to the session bus, makes sure the daemon's management name is
// there (3 when not), and runs one command on a single-threaded io_context.
#include <csignal>
#include <iostream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "ctl/args.hpp"
#include "ctl/client.hpp"
#include "ctl/commands.hpp"
#include "ctl/output.hpp"
#include "ctl/selftest.hpp"

namespace asio = boost::asio;
using namespace quelmar::ctl;

namespace {

asio::awaitable<int> run(Invocation inv) {
    auto executor = co_await asio::this_coro::executor;
    auto client = co_await ManagerClient::connect(executor);
    if (!client) {
        report(client.error());
        co_return exit_status_for(client.error());
    }
    if (inv.command->name == "selftest") co_return co_await selftest(*client, inv);
    co_return co_await run_manager_command(*client, inv);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`quelmarctl watch | head`) ends us quietly, not with SIGPIPE
    // halfway through a bus call.
    std::signal(SIGPIPE, SIG_IGN);
    use_character_widths();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Scripts that ask for JSON get their errors as JSON too, usage errors included.
    for (const auto& a : args) {
        if (a == "--") break;
        if (a == "--json") set_json_errors(true);
    }
    auto inv = parse(args);
    if (!inv) {
        print_error(inv.error().to_string(), "Try `quelmarctl --help`.");
        return EXIT_USAGE;
    }
    if (inv->help) {
        if (inv->json) {
            print(help_json(inv->command));
        } else {
            const std::size_t width = terminal_width();
            print(inv->command ? command_help(*inv->command, width) : general_help(width));
        }
        return EXIT_OK;
    }
    if (inv->version) {
        if (inv->json) {
            print_json(boost::json::object{{"ok", true}, {"version", QUELMAR_VERSION}});
        } else {
            print(std::string("quelmarctl ") + QUELMAR_VERSION + "\n");
        }
        return EXIT_OK;
    }

    asio::io_context io;
    std::optional<int> status;
    asio::co_spawn(io, run(std::move(*inv)), [&status](std::exception_ptr e, int code) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                print_error(ex.what());
            }
            status = EXIT_FAILED;
            return;
        }
        status = code;
    });
    // Run until the command is done; a bus connection may keep work queued after that.
    while (!status && io.run_one() > 0) {
    }
    std::cout.flush();
    return status.value_or(EXIT_FAILED);
}

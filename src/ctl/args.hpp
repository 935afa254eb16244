// The command line of quelmarctl: which command, its words and its options, checked against the
// command's own description so that a mistyped option is a usage error (exit status 2), never a
// silently different action.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quelmar/error.hpp"

namespace quelmar::ctl {

// One option a command accepts. A `value` option takes the next word ("--user NAME").
struct OptionSpec {
    std::string name;   // "--user"
    std::string value;  // "NAME", or empty for a flag
    std::string help;
};

struct CommandSpec {
    std::string name;
    std::string arguments;  // "TOKEN ID", shown in the usage line
    std::string summary;    // one line for the command list
    std::string help;       // the rest of `quelmarctl CMD --help`
    std::size_t min_words = 0;
    std::size_t max_words = 0;
    std::vector<OptionSpec> options;  // besides --json and --help, which every command takes
};

// Every command, in the order `quelmarctl --help` lists them.
const std::vector<CommandSpec>& commands();
const CommandSpec* find_command(const std::string& name);

struct Invocation {
    const CommandSpec* command = nullptr;  // null: no command (only --help or --version)
    std::vector<std::string> words;        // the command's own arguments
    std::vector<std::pair<std::string, std::string>> options;  // given options, value or ""
    bool json = false;
    bool help = false;
    bool version = false;

    [[nodiscard]] bool has(const std::string& option) const;
    [[nodiscard]] std::optional<std::string> value(const std::string& option) const;
};

// Parses argv[1..]. A usage error comes back as an Error whose message is what to print.
Result<Invocation> parse(const std::vector<std::string>& args);

// `quelmarctl --help`, and `quelmarctl CMD --help`, wrapped to `width` columns between words.
std::string general_help(std::size_t width = 80);
std::string command_help(const CommandSpec& command, std::size_t width = 80);
// The same as one JSON document: {"ok": true, "commands": [...]} or {"ok": true, "command": {...}},
// each command with its name, arguments, summary, help and options.
std::string help_json(const CommandSpec* command);

}  // namespace quelmar::ctl

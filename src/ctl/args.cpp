/*
 * Holds the table of quelmarctl's commands, parses argv into an Invocation checked against that
 * table, and renders the same table as text or JSON help. `parse` first rewrites -y to --yes and
 * handles the `help` pseudo-command on its own path. It then walks the words in order: global
 * flags, options looked up in the chosen command's own list, the first plain word as the command,
 * and later words as its arguments. After the walk, a missing command becomes `status`, the word
 * count is held to the command's bounds, and `check_words` applies the rules that depend on the
 * words themselves. The help renderers append --json and --help to each command's options, because
 * the table leaves them out.
 */
#include "ctl/args.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/json.hpp>

#include "ctl/output.hpp"

namespace quelmar::ctl {

namespace {

// An empty `value` makes an option a flag. JSON, JSON_LINES and HELP are not in any command's
// table entry; `command_help` and `command_json` append them to every command.
const OptionSpec JSON{"--json", "", "print the result as one JSON document, for scripts"};
// `watch` prints one document per change, each on a line of its own.
const OptionSpec JSON_LINES{"--json", "",
                            "print one JSON document per change, one per line, for scripts"};
// Listed in each command's options but matched by `parse` before any option lookup, so it never
// needs a table entry.
const OptionSpec HELP{"--help", "", "show this help"};
// Taken by `apps` and `messages` only.
const OptionSpec FULL{"--full", "", "show every field whole, one per line (Name=value)"};

// Each entry fills CommandSpec in field order: name, arguments, summary, help, min_words,
// max_words, options. This order is the order of `quelmarctl --help`. The word bounds are the only
// arity check in `parse`. `provider` accepts 0 to 2 words, and `check_words` then decides which
// counts fit which first word.
std::vector<CommandSpec> make_commands() {
    return {
        {"status",
         "",
         "connection status, provider, last error and the last day's activity",
         "Shows whether the daemon is connected to its push server, which server that is, the\n"
         "last error, how many apps are registered, whether payloads are recorded, and the\n"
         "pushes of the last 24 hours as a chart (oldest hour on the left).",
         0,
         0,
         {}},
        {"apps",
         "",
         "the registered applications",
         "One row per registration: the app (its name where its desktop entry gives one,\n"
         "else its bus name; the bus name then has a column of its own), description,\n"
         "token, UnifiedPush version, endpoint, pushes kept and received in total, the last\n"
         "push, and whether the bus can start the app. Tokens are shown by their shortest unique prefix, which names\n"
         "the app in other commands. The table fits the terminal: long fields are cut with\n"
         "\"…\" (bus names in the middle, so that their distinct ends stay) and, where that is\n"
         "not enough, the last columns are left out; --full shows every field whole, one per\n"
         "line. A registration whose removal waits for the push server shows \"(being\n"
         "removed)\" as its endpoint.",
         0,
         0,
         {FULL}},
        {"messages",
         "TOKEN",
         "the pushes one application received, newest first",
         "TOKEN is an app's token as `apps` shows it, or any prefix that names one app.\n"
         "Push ids are shown by their shortest unique prefix, which `payload` takes too.",
         1,
         1,
         {FULL}},
        {"payload",
         "TOKEN ID",
         "one stored payload",
         "Prints the payload of push ID of the app TOKEN (each as shown, or any prefix that\n"
         "names one). Payloads are kept only while `record-payloads` is on. A payload that is\n"
         "not UTF-8 text (binary data, or an encrypted push) is not shown; its size is. Text\n"
         "is shown with control characters escaped.",
         2,
         2,
         {}},
        {"remove",
         "TOKEN",
         "unregister an application",
         "Drops the registration, tells the app and revokes its push channel at the server.\n"
         "While the server cannot be reached, the removal is kept (also across restarts) and\n"
         "`apps` shows it as being removed until the server has revoked the channel. The app\n"
         "receives pushes again only if it registers anew; an app that does so whenever it\n"
         "is told it was unregistered (as apps must, to survive a switch of push server) is\n"
         "back at once.",
         1,
         1,
         {}},
        {"clear",
         "TOKEN",
         "drop one application's push history",
         "The registration itself stays.",
         1,
         1,
         {}},
        {"reconnect",
         "",
         "reconnect to the push server now",
         "Closes the connection to the push server and opens a new one, or, while there is\n"
         "none, tries to connect at once instead of after the waiting time. The daemon keeps\n"
         "a connection only while an app is registered: without one, there is nothing to\n"
         "connect, and quelmarctl says so.",
         0,
         0,
         {}},
        {"record-payloads",
         "on|off",
         "keep received payloads on disk, or stop and delete them",
         "Turning it off also deletes the payloads already stored.",
         1,
         1,
         {}},
        {"provider",
         "[autopush | ntfy URL]",
         "show or switch the push server",
         "Without arguments, shows the push server in use. `provider autopush` switches to the\n"
         "Autopush service; `provider ntfy URL` to an ntfy server, which must answer before the\n"
         "daemon switches. Switching to another server unregisters every app: each is told,\n"
         "and gets pushes again once it registers anew, at once if it does that when told,\n"
         "else when it next starts. quelmarctl says how many apps a switch concerns and asks\n"
         "first. Without a terminal to ask on, it switches only with --yes.\n"
         "\n"
         "A password or access token is never given on the command line, where other users\n"
         "could see it. On a terminal, quelmarctl asks for it and does not show it as it is\n"
         "typed; a script pipes it in (with --yes, as there is no terminal to ask on):\n"
         "  printf '%s\\n' \"$PASSWORD\" |\n"
         "    quelmarctl provider ntfy https://ntfy.example \\\n"
         "      --user me --password-stdin --yes\n"
         "Without --password-stdin or --token-stdin, a password stored for the same server is\n"
         "kept.",
         0,
         2,
         {{"--yes", "", "switch without asking (also -y)"},
          {"--user", "NAME", "log in to ntfy as NAME"},
          {"--password-stdin", "",
           "read the ntfy password from standard input, or ask for it on a terminal (needs "
           "--user)"},
          {"--token-stdin", "",
           "read an ntfy access token from standard input, or ask for it on a terminal"}}},
        {"watch",
         "",
         "print one line per change until interrupted",
         "Follows the daemon's change signals: registrations, status, messages and settings,\n"
         "and the daemon starting and stopping. With --json, each change is one JSON document\n"
         "on a line of its own.",
         0,
         0,
         {}},
        {"selftest",
         "",
         "register a throw-away app, push to it and check that the push arrives",
         "Does what an application and its server do: registers a temporary app, waits for its\n"
         "endpoint, sends one push to the endpoint over HTTP(S), waits until the push arrives,\n"
         "and unregisters. Each step is shown as it starts and printed with its time; the exit\n"
         "status is 1 when a step fails, and the failed step is named. A daemon that knows it\n"
         "cannot reach its push server fails the test at once, with its last error.",
         0,
         0,
         {{"--timeout", "SECONDS", "how long to wait for each step (default 30)"}}},
    };
}

// Needs more than one character, so a lone "-" is treated as a plain word. A word such as "-5"
// counts as an option and is looked up among the command's options.
bool is_option(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

// What the word count alone does not catch, checked before the daemon is asked anything.
Status check_words(const Invocation& inv) {
    // Runs only after `parse` has checked the word counts. That is why w[0] exists whenever the
    // command is record-payloads, whose min_words is 1.
    const std::string& name = inv.command->name;
    const auto& w = inv.words;
    if (name == "record-payloads" && w[0] != "on" && w[0] != "off") {
        return Error("record-payloads takes on or off, not " + w[0]);
    }
    if (name == "selftest") {
        // strtod accepts forms such as "1e2" (100 seconds). "30s" leaves `end` on 's' and is
        // rejected. "nan" fails `!(seconds > 0)` because every comparison with NaN is false. "inf"
        // fails the 3600 bound.
        if (auto t = inv.value("--timeout")) {
            char* end = nullptr;
            double seconds = std::strtod(t->c_str(), &end);
            if (t->empty() || *end != '\0' || !(seconds > 0) || seconds > 3600) {
                return Error("--timeout takes a number of seconds above 0 and up to 3600, not " +
                             *t);
            }
        }
    }
    // Everything below concerns `provider` only.
    if (name != "provider") return {};
    // `--yes` is not checked here, so it is accepted with every form of `provider`.
    bool password = inv.has("--password-stdin");
    bool token = inv.has("--token-stdin");
    bool user = inv.has("--user");
    // With no words, `provider` only shows the server, so any credential option is an error.
    if (w.empty()) {
        if (password || token || user) {
            return Error("--user, --password-stdin and --token-stdin go with `provider ntfy URL`");
        }
    } else if (w[0] == "autopush") {
        if (w.size() != 1 || password || token || user) {
            return Error("`provider autopush` takes no further arguments");
        }
    } else if (w[0] == "ntfy") {
        // max_words is 2, so the only size this branch can reject is 1 (`provider ntfy` with no
        // URL).
        if (w.size() != 2)
            return Error("`provider ntfy` needs the server address: provider ntfy URL");
        if (password && token)
            return Error("give either --password-stdin or --token-stdin, not both");
        // Password and token exclude each other, a password needs a user, and a token forbids one.
        // `--user` alone is allowed, as in `provider ntfy URL --user me`, which keeps a stored
        // password.
        if (password && !user) return Error("--password-stdin needs --user NAME");
        if (token && user) return Error("an access token goes without --user");
    } else {
        return Error("unknown provider " + w[0] + " (autopush or ntfy)");
    }
    return {};
}

}  // namespace

// Built once, on the first call, as a function-local static and never changed afterwards. The
// CommandSpec pointers handed out by `find_command` therefore stay valid for the rest of the
// program.
const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> all = make_commands();
    return all;
}

// Exact, case-sensitive match, or null. `help` is not in the table; `parse` handles it before
// calling this.
const CommandSpec* find_command(const std::string& name) {
    for (const auto& c : commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// `parse` refuses a repeated option, so each name appears at most once in `options`.
bool Invocation::has(const std::string& option) const {
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& o) { return o.first == option; });
}

// Returns "" for a flag that was given and nullopt for an option that was not given, so callers
// tell a flag apart from its absence by `has` or by the optional.
std::optional<std::string> Invocation::value(const std::string& option) const {
    for (const auto& o : options) {
        if (o.first == option) return o.second;
    }
    return std::nullopt;
}

Result<Invocation> parse(const std::vector<std::string>& given) {
    Invocation inv;
    // A copy, so that every -y can become --yes before matching. It is then accepted wherever the
    // command lists --yes.
    std::vector<std::string> args = given;
    for (auto& a : args) {
        if (a == "-y") a = "--yes";
    }
    // `quelmarctl help [COMMAND]` is `quelmarctl [COMMAND] --help`.
    if (!args.empty() && args[0] == "help") {
        // In this form only --json keeps its meaning; --help and -h are dropped, and every other
        // word, option-like or not, counts as a command name. `help provider --yes` thus has two
        // words and fails with "help takes one command at most".
        inv.help = true;
        std::vector<std::string> words;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--json") {
                inv.json = true;
            } else if (args[i] != "--help" && args[i] != "-h") {
                words.push_back(args[i]);
            }
        }
        if (words.size() > 1) return Error("help takes one command at most");
        if (words.size() == 1) {
            inv.command = find_command(words[0]);
            if (!inv.command) return Error("unknown command " + words[0]);
        }
        return inv;
    }
    std::vector<std::string> rest;  // options of the command, checked once it is known
    bool only_words = false;
    // The order of the branches matters. After "--" every word is the command or one of its
    // arguments. --help and --json are accepted anywhere before "--". --version counts only before
    // a command: after one, it is looked up among that command's options and fails as unknown.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!only_words && a == "--") {
            only_words = true;
        } else if (!only_words && (a == "--help" || a == "-h")) {
            inv.help = true;
        } else if (!only_words && a == "--json") {
            inv.json = true;
        } else if (!only_words && a == "--version" && !inv.command) {
            inv.version = true;
        } else if (!only_words && is_option(a)) {
            // "--user=NAME" and "--user NAME" both work.
            auto eq = a.find('=');
            // With no '=', find returns npos and substr takes the whole word.
            std::string name = a.substr(0, eq);
            // Options can only be checked against a known command, so `quelmarctl --yes provider
            // autopush` fails here.
            if (!inv.command)
                return Error("unknown option " + name + " (options follow the command)");
            const auto& opts = inv.command->options;
            auto option = std::find_if(opts.begin(), opts.end(),
                                     [&](const OptionSpec& o) { return o.name == name; });
            if (option == opts.end()) {
                return Error("unknown option " + name + " for " + inv.command->name);
            }
            std::string value;
            // A value option takes the text after '=' or else the next word, whatever that word
            // is. For example, `--user --yes` sets the user to "--yes".
            if (!option->value.empty()) {
                if (eq != std::string::npos) {
                    value = a.substr(eq + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return Error(name + " needs a value (" + option->value + ")");
                }
            } else if (eq != std::string::npos) {
                // A flag written with a value, such as `--yes=1`, is refused instead of ignored.
                return Error(name + " takes no value");
            }
            // This also catches mixed spellings, such as `--user a --user=b`.
            if (inv.has(name)) return Error(name + " given twice");
            inv.options.emplace_back(name, value);
        } else if (!inv.command && !inv.version) {
            inv.command = find_command(a);
            if (!inv.command) return Error("unknown command " + a);
        } else if (inv.command) {
            inv.words.push_back(a);
        } else {
            return Error("unexpected argument " + a);
        }
    }
    // Help and version skip the word checks, so `quelmarctl payload --help` works without TOKEN
    // ID.
    if (inv.help || inv.version) return inv;
    // Without a command, the status, as nmcli does.
    if (!inv.command) inv.command = find_command("status");
    const auto& c = *inv.command;
    // For example, `payload abc` has 1 word against min_words 2 and yields "missing arguments for
    // payload".
    if (inv.words.size() < c.min_words || inv.words.size() > c.max_words) {
        return Error(inv.words.size() < c.min_words ? "missing arguments for " + c.name
                                                    : "too many arguments for " + c.name);
    }
    // Any error from `check_words` becomes the usage error itself.
    if (auto s = check_words(inv); !s) return std::move(s).error();
    return inv;
}

std::string general_help(std::size_t width) {
    std::string out = wrap("Usage: quelmarctl [COMMAND] [ARGUMENTS] [--json]", width, 6);
    out += "\n";
    out += wrap("Manages and checks quelmard, the UnifiedPush distributor, on the session bus. "
                "Without a command, shows the status.",
                width);
    out += "\nCommands:\n";
    // The name column is as wide as the longest command name. The hand-added `help` entry relies
    // on that, because `name_width - name.size()` must not go below zero.
    std::size_t name_width = 0;
    for (const auto& c : commands()) name_width = std::max(name_width, c.name.size());
    auto entry = [&](const std::string& name, const std::string& summary) {
        // Each name is padded to name_width plus two spaces after a two-space indent, so all
        // summaries start in one column.
        std::string left = "  " + name + std::string(name_width - name.size() + 2, ' ');
        out += left + wrap(summary, width, left.size());
    };
    for (const auto& c : commands()) entry(c.name, c.summary);
    // `help` is not a table entry, so it is listed here and is absent from `help_json`.
    entry("help", "the list of commands, or one command's help");
    out += "\n";
    out += wrap("Every command takes --json (one JSON object on standard output, "
                "{\"ok\": true, ...} or, on failure, {\"ok\": false, \"error\": \"...\"}; watch "
                "writes one per line) and "
                "--help; `quelmarctl help COMMAND` shows a command's help. NO_COLOR turns colours "
                "off.\n"
                "\n"
                "Exit status: 0 success, 1 the daemon answered with an error or a check failed, "
                "2 wrong usage, 3 the daemon is not reachable.",
                width);
    return out;
}

// The usage line shows the arguments, then each option as [NAME VALUE], then [--json]. --help is
// not shown there but appears under Options.
std::string command_help(const CommandSpec& c, std::size_t width) {
    std::string usage = "Usage: quelmarctl " + c.name;
    if (!c.arguments.empty()) usage += " " + c.arguments;
    for (const auto& o : c.options) {
        usage += " [" + o.name + (o.value.empty() ? "" : " " + o.value) + "]";
    }
    usage += " [--json]";
    std::string out = wrap(usage, width, 6);
    std::string summary = c.summary;
    // Capitalises the summary and adds a full stop, so "one stored payload" becomes "One stored
    // payload.". This requires a non-empty summary, which every table entry has.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    out += "\n" + wrap(summary + ".", width);
    if (!c.help.empty()) out += "\n" + wrap(c.help, width);
    std::vector<OptionSpec> all = c.options;
    // `watch` prints one document per change, so it describes --json differently from every other
    // command.
    all.push_back(c.name == "watch" ? JSON_LINES : JSON);
    all.push_back(HELP);
    out += "\nOptions:\n";
    // The width counts name, one space and the value. For provider, "--password-stdin" (16
    // characters) gives 17, the longest, so options_width is 17 and each help starts at column 21.
    // A flag line is shorter than its counted width, so the padding never goes below zero.
    std::size_t option_width = 0;
    for (const auto& o : all) {
        option_width = std::max(option_width, o.name.size() + 1 + o.value.size());
    }
    for (const auto& o : all) {
        std::string left = "  " + o.name + (o.value.empty() ? "" : " " + o.value);
        left += std::string(option_width + 4 - left.size(), ' ');
        out += left + wrap(o.help, width, left.size());
    }
    return out;
}

namespace {

// Builds the same option list as `command_help`, so the text help and the JSON help name the same
// options.
boost::json::object command_json(const CommandSpec& c) {
    boost::json::array options;
    std::vector<OptionSpec> all = c.options;
    all.push_back(c.name == "watch" ? JSON_LINES : JSON);
    all.push_back(HELP);
    for (const auto& o : all) {
        options.push_back(boost::json::object{{"name", o.name}, {"value", o.value}, {"help", o.help}});
    }
    return boost::json::object{{"name", c.name},
                               {"arguments", c.arguments},
                               {"summary", c.summary},
                               {"help", c.help},
                               {"options", std::move(options)}};
}

}  // namespace

// With a null command, describes every table command. `help` itself is never included. The
// trailing newline ends the single document.
std::string help_json(const CommandSpec* command) {
    boost::json::object o{{"ok", true}};
    if (command != nullptr) {
        o["command"] = command_json(*command);
    } else {
        boost::json::array all;
        for (const auto& c : commands()) all.push_back(command_json(c));
        o["commands"] = std::move(all);
    }
    return json_text(o) + "\n";
}

}  // namespace quelmar::ctl

// Logging: one logger per target (the module path of a line's origin), written to standard error
// as "2026-01-02T03:04:05.678Z INFO  quelmard::ntfy: text". The level filter comes from
// QUELMAR_LOG ("info", "info,quelmard::ntfy=debug", ...), or else from SPDLOG_LEVEL, the name
// earlier set-ups use, and defaults to info; QUELMAR_LOG_STYLE=always|never|auto chooses colours (default auto: only on
// a terminal). When standard error is the journal (JOURNAL_STREAM names it), every line starts
// with its syslog priority ("<3>" ... "<7>") so that the journal can filter by level.
//
// Call sites write `logger(target)->info("connected to {} after {} attempts", url, n)`: every `{}`
// takes the next argument ("{{" and "}}" stand for braces). Arguments are shown plain and bounded,
// so that text that came from an app or a server can never start a line of its own, drive the
// terminal, turn the line around, pass for other text or flood the journal: control characters
// (C0, DEL, C1), the line and paragraph separators, the bidirectional controls and the invisible
// format characters are escaped ("\n", "\x1b", "\u2028", "\u200b", ...), as is every byte that
// is not well-formed UTF-8 and the backslash itself ("\\", so that no text reads like an escape);
// and an argument longer than
// ARGUMENT_LIMIT bytes (once escaped) keeps only its start and its end, with the number of bytes
// cut between them ("…[1234 bytes cut]…").
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quelmar::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, critical, off };

// Receives every line a logger lets through, besides standard error (tests capture with one).
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

namespace detail {

// One argument as text, before escaping.
inline std::string text_of(std::string_view s) { return std::string(s); }
inline std::string text_of(const char* s) { return s == nullptr ? std::string("(null)") : s; }
inline std::string text_of(char c) { return std::string(1, c); }
inline std::string text_of(bool b) { return b ? "true" : "false"; }
std::string text_of(double d);
inline std::string text_of(float f) { return text_of(static_cast<double>(f)); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string text_of(T n) {
    return std::to_string(n);
}
template <class T>
    requires requires(const T& t) {
        { t.to_string() } -> std::convertible_to<std::string>;
    }
std::string text_of(const T& value) {
    return value.to_string();
}

// quelmar::escape_controls: the escaping shared with quelmarctl (quelmar/escape.hpp).
std::string escape_controls(std::string_view text);

// How much of one argument a line shows: the escaped text whole when it fits in ARGUMENT_LIMIT
// bytes, else its first ARGUMENT_HEAD and last ARGUMENT_TAIL bytes (at most; cut between
// characters) around "…[{n} bytes cut]…", n counting the original bytes left out.
inline constexpr std::size_t ARGUMENT_LIMIT = 256;
inline constexpr std::size_t ARGUMENT_HEAD = 192;
inline constexpr std::size_t ARGUMENT_TAIL = 48;
std::string shown(std::string_view text);

// Replaces each `{}` of `format` with the next argument; arguments beyond the placeholders are
// ignored, placeholders beyond the arguments stay as they are.
std::string substitute(std::string_view format, const std::string* args, std::size_t count);

template <class T>
std::string escaped(const T& value) {
    return shown(text_of(value));
}

}  // namespace detail

class Logger {
public:
    Logger(std::string name, Level level) : name_(std::move(name)), level_(level) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] Level level() const { return level_.load(std::memory_order_relaxed); }
    void set_level(Level level) { level_.store(level, std::memory_order_relaxed); }
    [[nodiscard]] bool should_log(Level level) const {
        return level != Level::off && level >= this->level();
    }

    void add_sink(std::shared_ptr<Sink> sink);
    void remove_sink(const std::shared_ptr<Sink>& sink);

    template <class... Args>
    void log(Level level, std::string_view format, const Args&... args) {
        if (!should_log(level)) return;
        if constexpr (sizeof...(Args) == 0) {
            write(level, detail::substitute(format, nullptr, 0));
        } else {
            const std::array<std::string, sizeof...(Args)> texts{detail::escaped(args)...};
            write(level, detail::substitute(format, texts.data(), texts.size()));
        }
    }
    template <class... Args>
    void trace(std::string_view format, const Args&... args) {
        log(Level::trace, format, args...);
    }
    template <class... Args>
    void debug(std::string_view format, const Args&... args) {
        log(Level::debug, format, args...);
    }
    template <class... Args>
    void info(std::string_view format, const Args&... args) {
        log(Level::info, format, args...);
    }
    template <class... Args>
    void warn(std::string_view format, const Args&... args) {
        log(Level::warn, format, args...);
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) {
        log(Level::error, format, args...);
    }

private:
    void write(Level level, const std::string& message);

    std::string name_;
    std::atomic<Level> level_;
    std::mutex sinks_mutex_;
    std::vector<std::shared_ptr<Sink>> sinks_;
};

// Creates every logger and applies the environment's filter. Call once, first thing in main.
// Calling it again is harmless (tests call it from several places). What the filter could not
// use is said in one warning line per piece (target "quelmard"), by the first call only.
void init();

// The logger of one target, e.g. logger("quelmard::distributor"). Unknown targets are created on
// first use with the environment's filter.
std::shared_ptr<Logger> logger(std::string_view target);

// How lines reach standard error; read from the environment by init().
struct Style {
    bool colours = false;
    bool journal = false;  // prefix "<N>" syslog priorities
};

// The pieces of the set-up, exposed for tests.
struct Filter {
    Level fallback = Level::info;
    std::vector<std::pair<std::string, Level>> targets;
    // The pieces of the filter text that are not understood, with why, so that a mistyped level
    // is said instead of silently logging at the default.
    std::vector<std::pair<std::string, std::string>> ignored;
    [[nodiscard]] Level level_of(std::string_view target) const;
};
// Reads "warn,quelmard::ntfy=debug": a bare level sets the default, `target=level` one target.
// A piece with an unknown level name or without a target is skipped and noted in `ignored`.
Filter parse_filter(std::string_view text);
// QUELMAR_LOG_STYLE ("always", "never", "auto" or unset), whether standard error is a terminal,
// TERM, and JOURNAL_STREAM ("device:inode") against standard error's own device and inode.
Style style_of(const char* log_style, bool stderr_is_terminal, const char* term,
               const char* journal_stream, std::uint64_t stderr_device, std::uint64_t stderr_inode);
// One line as written to standard error, with its newline. `unix_ms` is the time in milliseconds.
std::string format_line(const Style& style, std::int64_t unix_ms, Level level,
                        std::string_view target, std::string_view message);

// A failure that stops the daemon before it runs ("Error: ...", then its causes), as written to
// standard error: as it is on a terminal; under the journal every line carries the error priority
// "<3>" (blank lines are left out), so that `journalctl -p warning` shows why the daemon stopped.
std::string failure_text(const Style& style, std::string_view report);
// Writes failure_text for the environment's style to standard error.
void write_failure(std::string_view report);

// The targets, for call sites that keep their logger in a static.
inline constexpr std::string_view CORE = "quelmard";
inline constexpr std::string_view DISTRIBUTOR = "quelmard::distributor";
inline constexpr std::string_view AUTOPUSH = "quelmard::autopush";
inline constexpr std::string_view PROTOCOL = "quelmard::autopush::protocol";
inline constexpr std::string_view NTFY = "quelmard::ntfy";
inline constexpr std::string_view CONNMAN = "quelmard::connman";
inline constexpr std::string_view CONNECTOR = "quelmard::connector";
inline constexpr std::string_view DBUS_DISTRIBUTOR = "quelmard::dbus_distributor";
inline constexpr std::string_view DBUS_MANAGER = "quelmard::dbus_manager";
inline constexpr std::string_view HISTORY = "quelmard::history";
inline constexpr std::string_view PERSIST = "quelmard::persist";

}  // namespace quelmar::log

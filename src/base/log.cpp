/*
 * Writes the daemon's log lines to standard error and to any extra sinks, and holds the helpers
 * that turn values and arguments into message text. One Registry, made on first use and set up
 * once under its mutex from the environment, holds the level filter, the output style and one
 * shared Logger per target name; logger(), init() and write_failure() each set it up if that has
 * not happened yet. A Logger takes its level from the filter when it is created. Each write
 * formats a timestamped line, writes it to standard error under the output lock, then hands the
 * bare message to the logger's sinks.
 */
#include "base/log.hpp"

#include "base/clock.hpp"
#include "quelmar/escape.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

namespace quelmar::log {
namespace detail {

// The shortest digits that read back as the same double, in fixed notation for everyday
// magnitudes and "1.5e+20" beyond them; whole numbers without a ".0".
std::string text_of(double d) {
    // NaN is the only value unequal to itself, and values beyond the largest finite double are the
    // infinities.
    if (d != d) return "nan";
    if (d > 1.7976931348623157e308) return "inf";
    if (d < -1.7976931348623157e308) return "-inf";
    char buf[40];
    // Tries 1, 2, and so on up to 17 significant digits and keeps the first form that parses back
    // to exactly d; for 0.1, "1e-01" already reads back.
    for (int precision = 0; precision <= 16; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    // buf: "-d.ddde+XX"
    std::string_view text = buf;
    std::string sign;
    if (text.front() == '-') {
        sign = "-";
        text.remove_prefix(1);
    }
    // Splits the mantissa digits from the power of ten, then drops trailing zeros: 1500 gives
    // "1.5e+03", digits "15", exponent 3.
    auto e = text.find('e');
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int n = static_cast<int>(digits.size());
    // Exponents of 16 and above, or below -4, keep scientific form, so 1.5e20 stays "1.5e+20" and
    // 1e-5 becomes "1e-05".
    if (exponent >= 16 || exponent < -4) {
        std::string out = sign + digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+',
                      exponent < 0 ? -exponent : exponent);
        return out + exp;
    }
    // Otherwise the form is fixed: 0.1 (exponent -1) gives "0.1", 1500 pads digits "15" with two
    // zeros, and 12.5 (digits "125", exponent 1) puts the point after two digits.
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    if (n <= exponent + 1) return sign + digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0');
    return sign + digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exponent + 1));
}

namespace {

// Escapes characters from `i` on until the end or until the next would take `out` beyond
// `budget` bytes; returns where it stopped.
std::size_t escape_into(std::string& out, std::string_view s, std::size_t i, std::size_t budget) {
    // Each character's escaped form is built alone first, so the budget is checked against whole
    // escapes and never splits one.
    std::string piece;
    while (i < s.size()) {
        const Utf8Char ch = utf8_char_at(s, i);
        piece.clear();
        append_escaped(piece, s, i, ch);
        if (out.size() + piece.size() > budget) break;
        out += piece;
        i += ch.length;
    }
    return i;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    return quelmar::escape_controls(text);
}

// When the whole escaped text fits in ARGUMENT_LIMIT bytes, it is returned as is.
std::string shown(std::string_view text) {
    std::string out;
    if (escape_into(out, text, 0, ARGUMENT_LIMIT) == text.size()) return out;
    // Too long: keep the start and the end, where an error's cause is, and say how much of the
    // text is left out between them.
    out.clear();
    // The head is escaped up to ARGUMENT_HEAD bytes, and head_end is the first byte it left out.
    const std::size_t head_end = escape_into(out, text, 0, ARGUMENT_HEAD);
    // The end piece starts on a character boundary: step from a little before the cut (valid
    // UTF-8 characters are at most 4 bytes long) to the first character that starts at or after
    // it, then on while the escapes make the piece too long.
    const std::size_t cut = std::max(head_end, text.size() - std::min(text.size(), ARGUMENT_TAIL));
    std::size_t tail_start = std::max(head_end, cut - std::min(cut, std::size_t{4}));
    while (tail_start < cut) tail_start += utf8_char_at(text, tail_start).length;
    std::string tail;
    // Each retry drops one character from the front of the tail until its escaped form, running to
    // the text's end, fits in ARGUMENT_TAIL bytes.
    while (escape_into(tail, text, tail_start, ARGUMENT_TAIL) != text.size()) {
        tail.clear();
        tail_start += utf8_char_at(text, tail_start).length;
    }
    // The count is of raw bytes between head and tail, not of escaped bytes.
    out += "…[" + std::to_string(tail_start - head_end) + " bytes cut]…";
    out += tail;
    return out;
}

// Replaces each "{}" with the next of the count arguments in order, and turns "{{" and "}}" into
// single braces. A "{}" beyond the arguments and a lone brace are kept as written, and extra
// arguments are dropped. For "a{}b{{c}}" with the one argument "X", the result is "aXb{c}".
std::string substitute(std::string_view format, const std::string* args, std::size_t count) {
    std::string out;
    out.reserve(format.size() + 16 * count);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '{' && i + 1 < format.size()) {
            if (format[i + 1] == '{') {
                out.push_back('{');
                ++i;
                continue;
            }
            if (format[i + 1] == '}' && next < count) {
                out += args[next++];
                ++i;
                continue;
            }
        } else if (c == '}' && i + 1 < format.size() && format[i + 1] == '}') {
            out.push_back('}');
            ++i;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace detail

namespace {

// Level names are padded to five characters so that messages start in one column; error, critical
// and any other level print as ERROR.
std::string_view padded_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO ";
        case Level::warn: return "WARN ";
        default: return "ERROR";
    }
}

// These are the syslog priority prefixes that the journal reads from the start of a line: debug 7,
// info 6, warning 4, error 3. Trace shares debug's.
std::string_view priority(Level level) {
    switch (level) {
        case Level::trace:
        case Level::debug: return "<7>";
        case Level::info: return "<6>";
        case Level::warn: return "<4>";
        default: return "<3>";
    }
}

// ANSI colour codes per level; warn and the levels above it add bold, and format_line resets the
// colour right after the level name.
std::string_view colour(Level level) {
    switch (level) {
        case Level::trace: return "\033[37m";
        case Level::debug: return "\033[36m";
        case Level::info: return "\033[32m";
        case Level::warn: return "\033[33m\033[1m";
        default: return "\033[31m\033[1m";
    }
}

// Matching ignores case, and several spellings map to one level ("warning" and "warn", "err" and
// "error"). An unknown word gives nullopt, so the caller can report it.
std::optional<Level> level_named(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::map<std::string, Level, std::less<>> names = {
        {"trace", Level::trace}, {"debug", Level::debug},  {"info", Level::info},
        {"warn", Level::warn},   {"warning", Level::warn}, {"err", Level::error},
        {"error", Level::error}, {"critical", Level::critical}, {"off", Level::off},
    };
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

// Why a filter piece was not used, as the warning says it.
const std::string NOT_A_LEVEL = "not a log level (trace, debug, info, warn, error or off)";

// The lower-case word for a level, used in the warning to say which fallback level is in force.
std::string_view level_word(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
        case Level::critical: return "critical";
        default: return "off";
    }
}

// Spaces around a filter piece, and on either side of its "=", are not part of the names.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// State shared by every logger. mutex guards the set-up flags, filter, style and logger map, while
// output only serialises writes to standard error, so that lines never interleave.
struct Registry {
    std::mutex mutex;
    bool initialised = false;
    bool filter_told = false;  // the pieces the filter ignored have been logged
    // Names the variable the filter came from, for the warning; it is switched when QUELMAR_LOG is
    // unset.
    const char* filter_source = "QUELMAR_LOG";
    Filter filter;
    Style style;
    std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
    std::mutex output;  // one line at a time on standard error
};

// A function-local static, built on the first call whatever the order of static initialisation.
Registry& registry() {
    static Registry r;
    return r;
}

// Needs registry().mutex held.
void init_locked() {
    auto& r = registry();
    if (r.initialised) return;
    r.initialised = true;
    // QUELMAR_LOG is the daemon's own name; SPDLOG_LEVEL is what earlier set-ups (unit files,
    // scripts) say, so it still counts when QUELMAR_LOG is not set.
    const char* wanted = std::getenv("QUELMAR_LOG");
    if (wanted == nullptr) {
        wanted = std::getenv("SPDLOG_LEVEL");
        r.filter_source = "SPDLOG_LEVEL";
    }
    r.filter = parse_filter(wanted == nullptr ? "" : wanted);
    // JOURNAL_STREAM is only considered when fstat worked, so the device and inode it is compared
    // with are real.
    struct stat st {};
    bool have_stat = ::fstat(STDERR_FILENO, &st) == 0;
    r.style = style_of(std::getenv("QUELMAR_LOG_STYLE"), ::isatty(STDERR_FILENO) == 1,
                       std::getenv("TERM"), have_stat ? std::getenv("JOURNAL_STREAM") : nullptr,
                       static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino));
}

// Needs registry().mutex held.
std::shared_ptr<Logger> logger_locked(std::string_view target) {
    auto& r = registry();
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    // A logger's level is fixed from the filter when it is first asked for, and every later
    // request for that target returns the same shared object.
    auto created = std::make_shared<Logger>(std::string(target), r.filter.level_of(target));
    r.loggers.emplace(std::string(target), created);
    return created;
}

}  // namespace

// Linear search over the per-target entries, which parse_filter keeps unique; a target without an
// entry gets fallback.
Level Filter::level_of(std::string_view target) const {
    for (const auto& [name, level] : targets) {
        if (name == target) return level;
    }
    return fallback;
}

// Splits comma-separated pieces. A bare level sets fallback, and the last one wins. "target=level"
// sets one target. A piece that fits neither is kept in ignored with its reason, and empty pieces
// are skipped. "info, a=debug, b=loud" gives fallback info, a at debug, and "b=loud" ignored.
Filter parse_filter(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = level_named(std::string(item))) {
                filter.fallback = *level;
            } else {
                filter.ignored.emplace_back(item, "it is " + NOT_A_LEVEL);
            }
            continue;
        }
        auto target = trim(item.substr(0, eq));
        const std::string level_text(trim(item.substr(eq + 1)));
        auto level = level_named(level_text);
        if (target.empty()) {
            filter.ignored.emplace_back(item, "it names no target before the \"=\"");
            continue;
        }
        if (!level) {
            filter.ignored.emplace_back(item, "\"" + level_text + "\" is " + NOT_A_LEVEL);
            continue;
        }
        // Removing then appending keeps one entry per target, so the entry level_of finds is the
        // last one given.
        auto same = [&](const auto& entry) { return entry.first == target; };
        std::erase_if(filter.targets, same);
        filter.targets.emplace_back(std::string(target), *level);
    }
    return filter;
}

// QUELMAR_LOG_STYLE "always" forces colours and "never" turns them off. Any other value, or none,
// colours output only on a terminal whose TERM is set and not "dumb".
Style style_of(const char* log_style, bool stderr_is_terminal, const char* term,
               const char* journal_stream, std::uint64_t stderr_device, std::uint64_t stderr_inode) {
    Style style;
    std::string_view s = log_style == nullptr ? "auto" : log_style;
    if (s == "always") {
        style.colours = true;
    } else if (s != "never") {
        std::string_view t = term == nullptr ? "" : term;
        style.colours = stderr_is_terminal && !t.empty() && t != "dumb";
    }
    if (journal_stream != nullptr) {
        // "device:inode" of the stream systemd connected; our standard error may since have been
        // redirected elsewhere, in which case it is not the journal.
        unsigned long long device = 0, inode = 0;
        char rest = 0;
        // Exactly two numbers must convert: a trailing character fills rest and makes the count 3,
        // so "5:7x" is refused and journal stays false.
        if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &rest) == 2) {
            style.journal = device == stderr_device && inode == stderr_inode;
        }
    }
    return style;
}

std::string format_line(const Style& style, std::int64_t unix_ms, Level level,
                        std::string_view target, std::string_view message) {
    // Splits off the milliseconds with a floored remainder so that times before 1970 work: -1
    // gives ms 999 and seconds -1, which is 1969-12-31T23:59:59.999Z.
    std::int64_t ms = unix_ms % 1000;
    if (ms < 0) ms += 1000;
    auto seconds = static_cast<std::time_t>((unix_ms - ms) / 1000);
    std::tm tm {};
    ::gmtime_r(&seconds, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    std::string line;
    line.reserve(64 + target.size() + message.size());
    // The priority prefix must come first on the line for the journal to read it; the stamp ends
    // with its own space.
    if (style.journal) line += priority(level);
    line += stamp;
    if (style.colours) line += colour(level);
    line += padded_name(level);
    if (style.colours) line += "\033[m";
    line.push_back(' ');
    line += target;
    line += ": ";
    line += message;
    line.push_back('\n');
    return line;
}

// For the journal, each non-empty line of a multi-line report gets its own error prefix, since the
// journal takes every line as a separate entry, and empty lines are dropped. Elsewhere the report
// goes out unchanged.
std::string failure_text(const Style& style, std::string_view report) {
    if (!style.journal) return std::string(report);
    std::string out;
    std::size_t start = 0;
    while (start < report.size()) {
        std::size_t end = report.find('\n', start);
        if (end == std::string_view::npos) end = report.size();
        if (end > start) {
            out += priority(Level::error);
            out += report.substr(start, end - start);
            out.push_back('\n');
        }
        start = end + 1;
    }
    return out;
}

// Sets up the registry if needed, since a failure may be reported before any logger exists. It
// then copies the style and releases the mutex before writing.
void write_failure(std::string_view report) {
    Style style;
    {
        std::lock_guard lock(registry().mutex);
        init_locked();
        style = registry().style;
    }
    const std::string text = failure_text(style, report);
    std::lock_guard lock(registry().output);
    std::size_t done = 0;
    // Loops over partial writes and retries on EINTR; any other error, or a write of zero bytes,
    // gives up, as there is nowhere else to report it.
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void Logger::add_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinks_mutex_);
    sinks_.push_back(std::move(sink));
}

// Removes every entry equal to this pointer; a sink that is not present is no error.
void Logger::remove_sink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(sinks_mutex_);
    std::erase(sinks_, sink);
}

// Does not check the level itself. Standard error gets the formatted line, and sinks get the
// level, target and bare message. Sinks are called while sinks_mutex_ is held, so a sink must not
// add or remove sinks on this logger from its write.
void Logger::write(Level level, const std::string& message) {
    auto& r = registry();
    auto line = format_line(r.style, base::unix_now_ms(), level, name_, message);
    {
        // Tests and users read the daemon's standard error while it runs: every line goes out at
        // once, in one write.
        std::lock_guard lock(r.output);
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    std::lock_guard lock(sinks_mutex_);
    for (const auto& sink : sinks_) sink->write(level, name_, message);
}

// Creates the loggers of every listed target so that their levels come from the filter. It takes
// the ignored filter pieces out of the lock so they can be logged through CORE.
void init() {
    std::vector<std::pair<std::string, std::string>> ignored;
    std::string source;
    std::string_view fallback;
    std::shared_ptr<Logger> core;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        init_locked();
        for (auto target : {CORE, DISTRIBUTOR, AUTOPUSH, PROTOCOL, NTFY, CONNMAN, CONNECTOR,
                            DBUS_DISTRIBUTOR, DBUS_MANAGER, HISTORY, PERSIST}) {
            logger_locked(target);
        }
        // filter_told makes the report happen only once, and later calls only create the loggers.
        // A reported piece reads like: ignoring "b=loud" in QUELMAR_LOG: "loud" is not a log level
        // (...); logging at info.
        if (!r.filter_told) {
            r.filter_told = true;
            ignored = r.filter.ignored;
            source = r.filter_source;
            fallback = level_word(r.filter.fallback);
            core = logger_locked(CORE);
        }
    }
    // Logged outside the lock: a sink may ask for a logger.
    for (const auto& [piece, why] : ignored) {
        core->warn("ignoring \"{}\" in {}: {}; logging at {}", piece, source, why, fallback);
    }
}

// Sets up the registry on first use, so a logger asked for before init() still gets its filtered
// level.
std::shared_ptr<Logger> logger(std::string_view target) {
    std::lock_guard lock(registry().mutex);
    init_locked();
    return logger_locked(target);
}

}  // namespace quelmar::log

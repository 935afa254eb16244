#include "ctl/output.hpp"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <iostream>
#include <optional>

#include <boost/json/serialize.hpp>

#include "quelmar/escape.hpp"

namespace quelmar::ctl {

namespace {

bool json_errors = false;

// Byte offset just after the first `chars` code points of `text` (its size when shorter).
std::size_t offset_of(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == chars) return i;
    }
    return text.size();
}

// Code points in `text`: what a prefix typed on the command line counts.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Columns one character takes. What wcwidth cannot tell (a character it does not know, or none
// at all without a UTF-8 locale) takes one, as terminals show it.
std::size_t char_width(const Utf8Char& ch) {
    if (!ch.valid) return 1;
    const int w = ::wcwidth(static_cast<wchar_t>(ch.code));
    return w < 0 ? 1 : static_cast<std::size_t>(w);
}

// Byte offset of the end of the longest start of `text` that fits in `columns`; the characters
// of no width that follow it (combining marks) stay with it.
std::size_t offset_of_columns(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char ch = utf8_char_at(text, i);
        const std::size_t w = char_width(ch);
        if (used + w > columns) break;
        used += w;
        i += ch.length;
    }
    return i;
}

// Byte offset of the start of the longest end of `text` that fits in `columns` and does not
// begin with a character of no width (a combining mark cut off from its letter).
std::size_t start_of_last_columns(std::string_view text, std::size_t columns) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); i += utf8_char_at(text, i).length) starts.push_back(i);
    std::size_t used = 0;
    std::size_t start = text.size();
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        const std::size_t w = char_width(utf8_char_at(text, *it));
        if (used + w > columns) break;
        used += w;
        start = *it;
    }
    while (start < text.size() && char_width(utf8_char_at(text, start)) == 0) {
        start += utf8_char_at(text, start).length;
    }
    return start;
}

}  // namespace

void use_character_widths() {
    // wcwidth knows the widths of characters only in a UTF-8 locale. Whatever the user's locale,
    // quelmarctl writes UTF-8, so it measures in one.
    if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
        return;
    }
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        if (std::setlocale(LC_CTYPE, name) != nullptr) return;
    }
}

std::size_t display_width(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = utf8_char_at(text, i);
        n += char_width(ch);
        i += ch.length;
    }
    return n;
}

std::string cut(const std::string& text, std::size_t width) {
    if (display_width(text) <= width) return text;
    if (width == 0) return {};
    return text.substr(0, offset_of_columns(text, width - 1)) + "…";
}

std::string cut_middle(const std::string& text, std::size_t width) {
    const std::size_t have = display_width(text);
    if (have <= width) return text;
    if (width < 5) return cut(text, width);
    const std::size_t head = (width - 1) / 4;
    const std::size_t tail = width - 1 - head;
    return text.substr(0, offset_of_columns(text, head)) + "…" +
           text.substr(start_of_last_columns(text, tail));
}

std::string safe(std::string_view text) {
    return quelmar::escape_controls(text);
}

std::string safe_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("\n\t", start), text.size());
        out += quelmar::escape_controls(text.substr(start, end - start));
        if (end == text.size()) break;
        out.push_back(text[end]);
        start = end + 1;
    }
    return out;
}

std::string valid_utf8(std::string_view text) {
    if (quelmar::is_utf8(text)) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = utf8_char_at(text, i);
        out += ch.valid ? std::string(text.substr(i, ch.length)) : std::string("\uFFFD");
        i += ch.length;
    }
    return out;
}

std::string wrap(std::string_view text, std::size_t width, std::size_t indent,
                 bool split_long_words) {
    // Too narrow a column would put each word on a line of its own.
    width = std::max(width, indent + 20);
    std::vector<std::string> lines;
    std::string current;
    std::size_t current_width = 0;
    auto flush = [&] {
        if (current.empty()) return;
        lines.push_back(std::move(current));
        current.clear();
        current_width = 0;
    };
    std::size_t pos = 0;
    for (;;) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = text.substr(pos, eol - pos);
        if (line.empty() || line.front() == ' ') {
            // A blank line ends the paragraph; an example line stands as written.
            flush();
            if (!line.empty() || eol < text.size()) lines.emplace_back(line);
        } else {
            std::size_t i = 0;
            while (i < line.size()) {
                if (line[i] == ' ') {
                    ++i;
                    continue;
                }
                const std::size_t end = std::min(line.find(' ', i), line.size());
                std::string_view word = line.substr(i, end - i);
                std::size_t w = display_width(word);
                if (!current.empty() && indent + current_width + 1 + w > width) flush();
                // A word wider than a whole line (an address in an error) goes on in pieces.
                while (split_long_words && current.empty() && indent + w > width) {
                    const std::size_t piece = offset_of_columns(word, width - indent);
                    lines.emplace_back(word.substr(0, piece));
                    word.remove_prefix(piece);
                    w = display_width(word);
                }
                if (!current.empty()) {
                    current += ' ';
                    ++current_width;
                }
                current += word;
                current_width += w;
                i = end;
            }
        }
        if (eol >= text.size()) break;
        pos = eol + 1;
    }
    flush();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && !lines[i].empty()) out += std::string(indent, ' ');
        out += lines[i] + "\n";
    }
    return out;
}

std::string Table::render(std::size_t width) const {
    const std::size_t n = columns_.size();
    std::vector<std::size_t> natural(n, 0);
    for (std::size_t i = 0; i < n; ++i) natural[i] = display_width(columns_[i].header);
    for (const auto& r : rows_) {
        for (std::size_t i = 0; i < r.size() && i < n; ++i) {
            natural[i] = std::max(natural[i], display_width(r[i]));
        }
    }

    std::vector<bool> shown(n, true);
    std::vector<std::size_t> widths = natural;
    auto total = [&] {
        std::size_t sum = 0, count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!shown[i]) continue;
            sum += widths[i];
            ++count;
        }
        return sum + (count > 0 ? 2 * (count - 1) : 0);
    };
    while (width > 0) {
        widths = natural;
        // Take from the widest column that may be cut, one character at a time, until the
        // table fits or none can give any more.
        while (total() > width) {
            std::size_t widest = n;
            for (std::size_t i = 0; i < n; ++i) {
                const auto floor = std::max(columns_[i].min_width,
                                            display_width(columns_[i].header));
                if (!shown[i] || columns_[i].min_width == 0 || widths[i] <= floor) continue;
                if (widest == n || widths[i] > widths[widest]) widest = i;
            }
            if (widest == n) break;
            --widths[widest];
        }
        if (total() <= width) break;
        // Still too wide: leave out the next column that may go, and fit again.
        std::size_t next = n;
        for (std::size_t i = 0; i < n; ++i) {
            if (!shown[i] || columns_[i].drop_order == 0) continue;
            if (next == n || columns_[i].drop_order < columns_[next].drop_order) next = i;
        }
        if (next == n) break;  // as narrow as it gets
        shown[next] = false;
    }

    auto line = [&](const std::vector<std::string>& row) {
        std::string out;
        std::size_t pending = 0;  // spaces owed before the next cell
        for (std::size_t i = 0; i < row.size() && i < n; ++i) {
            if (!shown[i]) continue;
            std::string cell = columns_[i].cut_middle ? cut_middle(row[i], widths[i])
                                                      : cut(row[i], widths[i]);
            if (!out.empty() || pending > 0) out += std::string(pending, ' ');
            out += cell;
            pending = widths[i] - display_width(cell) + 2;
        }
        return out + "\n";
    };
    std::vector<std::string> headers;
    for (const auto& c : columns_) headers.push_back(c.header);
    std::string out = line(headers);
    for (const auto& r : rows_) out += line(r);
    return out;
}

namespace {

// COLUMNS when it holds a number, else the width of the terminal that `fd` is.
std::optional<std::size_t> known_width(int fd) {
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
        char* end = nullptr;
        long n = std::strtol(columns, &end, 10);
        if (*end == '\0' && n > 0 && n < 10000) return static_cast<std::size_t>(n);
    }
    winsize size{};
    if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return std::nullopt;
}

}  // namespace

std::size_t terminal_width() {
    return known_width(STDOUT_FILENO).value_or(80);
}

std::string fitted(std::string_view text, int fd) {
    const std::optional<std::size_t> width = known_width(fd);
    std::string out = width ? wrap(text, *width, 0, true) : std::string(text) + "\n";
    return out.empty() ? "\n" : out;
}

std::string sparkline(const std::vector<std::int32_t>& counts) {
    static const char* const bars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    std::int32_t top = 0;
    for (auto c : counts) top = std::max(top, c);
    std::string out;
    for (auto c : counts) {
        int level = 0;
        if (top > 0 && c > 0) {
            // Any push shows at least the second step, so one push in a busy day stays visible.
            level = 1 + static_cast<int>(static_cast<std::int64_t>(c) * 6 / top);
        }
        out += bars[std::min(level, 7)];
    }
    return out;
}

std::vector<std::string> unique_prefixes(const std::vector<std::string>& values,
                                         std::size_t min_chars) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string& v = values[i];
        // Characters shared with the most similar other value; one more tells them apart.
        std::size_t shared = 0;
        for (std::size_t j = 0; j < values.size(); ++j) {
            if (j == i) continue;
            const std::string& w = values[j];
            std::size_t bytes = 0;
            while (bytes < v.size() && bytes < w.size() && v[bytes] == w[bytes]) ++bytes;
            shared = std::max(shared, code_points(std::string_view(v).substr(0, bytes)));
        }
        const std::size_t chars = std::max(min_chars, shared + 1);
        // "…" costs a character: a cut that saves none shows the value whole.
        if (chars + 1 >= code_points(v)) {
            out.push_back(v);
        } else {
            out.push_back(v.substr(0, offset_of(v, chars)) + "…");
        }
    }
    return out;
}

std::string as_clause(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string local_time(std::int64_t unix_seconds) {
    if (unix_seconds <= 0) return "-";
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string clock_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

std::string elapsed(double seconds) {
    char buf[32];
    if (seconds < 1.0) {
        std::snprintf(buf, sizeof buf, "%d ms", static_cast<int>(seconds * 1000.0 + 0.5));
    } else {
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    }
    return buf;
}

bool colours_wanted() {
    static const bool wanted = [] {
        const char* no_color = std::getenv("NO_COLOR");
        if (no_color != nullptr && *no_color != '\0') return false;
        const char* term = std::getenv("TERM");
        if (term == nullptr || std::string_view(term) == "dumb") return false;
        return ::isatty(STDOUT_FILENO) == 1;
    }();
    return wanted;
}

std::string green(const std::string& text) {
    return colours_wanted() ? "\033[32m" + text + "\033[0m" : text;
}

std::string red(const std::string& text) {
    return colours_wanted() ? "\033[1;31m" + text + "\033[0m" : text;
}

namespace {

// A number as JSON writes it without an exponent: "3.000185", not "3.000185E0". The shortest
// digits that read back as the same number, with at least one after the point.
std::string plain_number(std::string_view token) {
    const std::string text(token);
    const double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) return text;
    char buf[400];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*f", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
}

}  // namespace

std::string json_text(const boost::json::value& value) {
    const std::string compact = boost::json::serialize(value);
    std::string out;
    out.reserve(compact.size());
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size();) {
        const char c = compact[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const std::size_t end = compact.find_first_not_of("+-.0123456789eE", i);
                const std::string_view token = std::string_view(compact).substr(i, end - i);
                out += token.find_first_of("eE") == std::string_view::npos ? std::string(token)
                                                                          : plain_number(token);
                i += token.size();
                continue;
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '\\') {  // an escape of the serializer's, kept as it is
            out.append(compact, i, 2);
            i += 2;
            continue;
        }
        if (c == '"') in_string = false;
        // JSON lets C1 controls, DEL and the characters that turn text around stand raw in a
        // string; a terminal that shows the document would act on them.
        const Utf8Char ch = utf8_char_at(compact, i);
        if (ch.valid && ch.code >= 0x7F && must_escape(ch.code)) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(ch.code >> shift) & 0xF]);
        } else {
            out.append(compact, i, ch.length);
        }
        i += ch.length;
    }
    return out;
}

void print_json(const boost::json::value& value) {
    print(json_text(value) + "\n");
}

void print(std::string_view text) {
    std::cout << text << std::flush;
}

void set_json_errors(bool json) {
    json_errors = json;
}

void print_error(std::string_view message, std::string_view hint) {
    // On a terminal (or with COLUMNS) the text wraps to its width; into a file or a pipe, each
    // stays one line, for grep.
    const std::optional<std::size_t> width = known_width(STDERR_FILENO);
    const std::string prefix = "quelmarctl: ";
    if (json_errors) {
        print_json(boost::json::object{{"ok", false}, {"error", valid_utf8(message)}});
    } else if (width) {
        // An error may quote the daemon, a server or an app.
        const std::string text = wrap(safe(message), *width, prefix.size(), true);
        std::cerr << prefix << (text.empty() ? "\n" : text);
    } else {
        std::cerr << prefix << safe(message) << "\n";
    }
    if (!hint.empty()) std::cerr << fitted(hint, STDERR_FILENO);
    std::cerr << std::flush;
}

}  // namespace quelmar::ctl

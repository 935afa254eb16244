#include "ctl/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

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

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;  // count every byte that starts a code point
    }
    return n;
}

std::string cut(const std::string& text, std::size_t width) {
    if (display_width(text) <= width) return text;
    if (width == 0) return {};
    return text.substr(0, offset_of(text, width - 1)) + "…";
}

std::string cut_middle(const std::string& text, std::size_t width) {
    const std::size_t have = display_width(text);
    if (have <= width) return text;
    if (width < 5) return cut(text, width);
    const std::size_t head = (width - 1) / 4;
    const std::size_t tail = width - 1 - head;
    return text.substr(0, offset_of(text, head)) + "…" + text.substr(offset_of(text, have - tail));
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

std::string wrap(std::string_view text, std::size_t width, std::size_t indent) {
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
                const std::string_view word = line.substr(i, end - i);
                const std::size_t w = display_width(word);
                if (!current.empty() && indent + current_width + 1 + w > width) flush();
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

std::size_t terminal_width() {
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
        char* end = nullptr;
        long n = std::strtol(columns, &end, 10);
        if (*end == '\0' && n > 0 && n < 10000) return static_cast<std::size_t>(n);
    }
    winsize size{};
    if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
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
            shared = std::max(shared, display_width(std::string_view(v).substr(0, bytes)));
        }
        const std::size_t chars = std::max(min_chars, shared + 1);
        // "…" costs a character: a cut that saves none shows the value whole.
        if (chars + 1 >= display_width(v)) {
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

void print_json(const boost::json::value& value) {
    print(boost::json::serialize(value) + "\n");
}

void print(std::string_view text) {
    std::cout << text << std::flush;
}

void set_json_errors(bool json) {
    json_errors = json;
}

void print_error(std::string_view message, std::string_view hint) {
    if (json_errors) {
        print_json(boost::json::object{{"ok", false}, {"error", valid_utf8(message)}});
    } else {
        // An error may quote the daemon, a server or an app.
        std::cerr << "quelmarctl: " << safe(message) << "\n";
    }
    if (!hint.empty()) std::cerr << hint << "\n";
    std::cerr << std::flush;
}

}  // namespace quelmar::ctl

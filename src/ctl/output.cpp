#include "ctl/output.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>

#include <boost/json/serialize.hpp>

namespace quelmar::ctl {

std::size_t display_width(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;  // count every byte that starts a code point
    }
    return n;
}

std::string Table::render() const {
    std::vector<std::size_t> widths(headers_.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    };
    measure(headers_);
    for (const auto& r : rows_) measure(r);
    auto line = [&](const std::vector<std::string>& row) {
        std::string out;
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            out += row[i];
            if (i + 1 < row.size()) out += std::string(widths[i] - display_width(row[i]) + 2, ' ');
        }
        return out + "\n";
    };
    std::string out = line(headers_);
    for (const auto& r : rows_) out += line(r);
    return out;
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

std::string short_token(const std::string& token) {
    if (display_width(token) <= 9) return token;
    // Cut after the 8th code point, never inside one.
    std::size_t points = 0, i = 0;
    for (; i < token.size(); ++i) {
        if ((static_cast<unsigned char>(token[i]) & 0xC0) != 0x80 && points++ == 8) break;
    }
    return token.substr(0, i) + "…";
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

void print_json(const boost::json::value& value) {
    print(boost::json::serialize(value) + "\n");
}

void print(std::string_view text) {
    std::cout << text << std::flush;
}

void print_error(std::string_view message) {
    std::cerr << "quelmarctl: " << message << std::endl;
}

}  // namespace quelmar::ctl

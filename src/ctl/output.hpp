// How quelmarctl shows things: aligned tables, a one-line chart, times and token abbreviations
// for people; one compact JSON document per result for scripts (Boost.JSON).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace quelmar::ctl {

// Columns aligned by their widest cell (in characters, not bytes), separated by two spaces.
class Table {
  public:
    explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    [[nodiscard]] bool empty() const { return rows_.empty(); }
    [[nodiscard]] std::string render() const;

  private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

// Display width of UTF-8 text: one per code point.
std::size_t display_width(std::string_view text);

// One character per count, scaled to the largest: "▁▁▂▁█". All zero gives a flat line.
std::string sparkline(const std::vector<std::int32_t>& counts);

// The first 8 characters of a token followed by "…" (the whole token when it is that short).
std::string short_token(const std::string& token);

// Local time "2026-12-16 16:20:05"; "-" for 0 (never).
std::string local_time(std::int64_t unix_seconds);
// "12:04:59", local time of now, for `watch`.
std::string clock_now();

// "12 ms", "1.25 s".
std::string elapsed(double seconds);

// Writes `value` as one line of compact JSON on standard output.
void print_json(const boost::json::value& value);
// Writes `text` to standard output and flushes it (lines of `watch` and `selftest` must show at
// once, also through a pipe).
void print(std::string_view text);
// "quelmarctl: {message}" on standard error.
void print_error(std::string_view message);

}  // namespace quelmar::ctl

// How quelmarctl shows things: tables that fit the terminal, a one-line chart, times and the
// shortest unique prefixes of tokens and ids for people; one compact JSON document per result
// for scripts (Boost.JSON), errors included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace quelmar::ctl {

// One column of a table. A column that may be cut (`min_width` > 0) gives up width down to that
// many characters before any column is left out; columns with a `drop_order` are left out, lowest
// first, when the table does not fit even then. Neither happens with `Table::render(0)`.
struct Column {
    std::string header;
    std::size_t min_width = 0;   // 0: never cut
    unsigned drop_order = 0;     // 0: always shown
    // Cut in the middle rather than at the end: reverse-DNS names differ in their last part
    // ("org.example.alpha", "org.example.beta"), which a cut at the end would hide.
    bool cut_middle = false;
};

// Columns aligned by their widest cell (in characters, not bytes), separated by two spaces.
class Table {
  public:
    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    [[nodiscard]] bool empty() const { return rows_.empty(); }
    // The table in at most `width` columns where it can be: long cells are cut with "…" and
    // columns left out as their descriptions say, the way systemctl fits its tables. A width of 0
    // shows everything whole.
    [[nodiscard]] std::string render(std::size_t width = 0) const;

  private:
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// Makes wcwidth measure characters: the user's locale when it is UTF-8, else C.UTF-8. Called
// once at start (and by tests).
void use_character_widths();
// Display width of UTF-8 text in terminal columns, from wcwidth: two for a wide character (CJK,
// most emoji), none for a combining mark; one for a character wcwidth does not know.
std::size_t display_width(std::string_view text);
// `text` cut to `width` columns, the last of them "…", when it is wider.
std::string cut(const std::string& text, std::size_t width);
// `text` cut to `width` columns by leaving out its middle ("org.ex…ple.alpha"), when it is
// wider; the end, which tells such names apart, keeps the larger part.
std::string cut_middle(const std::string& text, std::size_t width);

// Text from the daemon (and so from an app or a push server) as it may be shown on a terminal,
// escaped the way the daemon's log escapes it (quelmar/escape.hpp): control characters (C0, DEL,
// C1: ESC, CSI, OSC), line and paragraph separators, bidirectional controls, invisible format
// characters, bytes that are not UTF-8, and the backslash, so that no app can retitle the
// terminal, redraw the screen, turn a line around or pass its text off as another.
std::string safe(std::string_view text);
// The same for text of several lines (a payload): line breaks and tabs stay, everything else
// that `safe` escapes is escaped.
std::string safe_lines(std::string_view text);
// `text` as a JSON string can carry it: well-formed UTF-8 stays as it is, every byte that is not
// becomes U+FFFD, so a stray byte cannot make the document invalid.
std::string valid_utf8(std::string_view text);

// `text` wrapped to `width` columns, between words only (a word longer than a line stays whole on
// a line of its own, or with `split_long_words` goes on over as many lines as it needs).
// Paragraphs are separated by blank lines; a line that starts with a space is an example and is
// kept as it is. Every line but the first starts with `indent` spaces (the first is placed by the
// caller).
std::string wrap(std::string_view text, std::size_t width, std::size_t indent = 0,
                 bool split_long_words = false);

// The width of the output: COLUMNS when it holds a number, else the terminal's width when
// standard output is one, else 80.
std::size_t terminal_width();

// A sentence for people, with its line end, as it goes to `fd` (standard output or error):
// wrapped to the terminal's width (or COLUMNS), words longer than a line split; into a file or a
// pipe it stays one line, for grep.
std::string fitted(std::string_view text, int fd);

// One character per count, scaled to the largest: "▁▁▂▁█". All zero gives a flat line.
std::string sparkline(const std::vector<std::int32_t>& counts);

// Each value shortened to its shortest prefix, of at least `min_chars` characters, that is the
// start of no other value, followed by "…" when it is cut. A value that is the start of another
// one stays whole. The same prefix names the value on the command line.
std::vector<std::string> unique_prefixes(const std::vector<std::string>& values,
                                         std::size_t min_chars = 8);

// A message from the daemon made fit to follow a colon in one of our own sentences: "The Quelmar
// service did not answer." becomes "the Quelmar service did not answer" (a first word in
// capitals, such as "HTTP", stays as it is), so no line has a capital mid-sentence or a doubled
// full stop.
std::string as_clause(std::string text);

// Local time "2026-12-16 16:20:05"; "-" for 0 (never).
std::string local_time(std::int64_t unix_seconds);
// "12:04:59", local time of now, for `watch`.
std::string clock_now();

// "12 ms", "1.25 s".
std::string elapsed(double seconds);

// Colours, only where they help: standard output is a terminal that is not "dumb", and NO_COLOR
// is unset or empty (https://no-color.org).
bool colours_wanted();
std::string green(const std::string& text);
std::string red(const std::string& text);

// `value` as compact JSON for a terminal or a script: C1 controls, DEL and the characters that
// `safe` escapes besides (bidirectional controls, invisible format characters, separators) are
// written as "\uXXXX" escapes (C0 controls are escaped by JSON itself), and numbers without an
// exponent ("3.000185", not "3.000185E0").
std::string json_text(const boost::json::value& value);
// Writes `value` as one line of json_text on standard output.
void print_json(const boost::json::value& value);
// Writes `text` to standard output and flushes it (lines of `watch` and `selftest` must show at
// once, also through a pipe).
void print(std::string_view text);

// With --json, errors are JSON too: {"ok": false, "error": "..."} on standard output.
void set_json_errors(bool json);
// "quelmarctl: {message}" on standard error, or the JSON error; `hint` (a further line for
// people, such as how to start the daemon) goes to standard error either way. Both wrap to the
// width of a terminal (or COLUMNS); into a file or a pipe each stays one line.
void print_error(std::string_view message, std::string_view hint = {});

}  // namespace quelmar::ctl

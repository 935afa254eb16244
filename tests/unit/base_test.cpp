#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/rate_limit.hpp"
#include "log_capture.hpp"

namespace quelmar {
namespace {

// The logging set-up reads the environment once per process; nothing else in this program logs.
// QUELMAR_LOG wins over SPDLOG_LEVEL, the name earlier set-ups use.
TEST(Log, LevelsComeFromTheEnvironmentPerTarget) {
    ::setenv("QUELMAR_LOG", "warn,quelmard::ntfy=debug,quelmard::later=trace", 1);
    ::setenv("SPDLOG_LEVEL", "error,quelmard::ntfy=trace", 1);
    log::init();
    ::unsetenv("QUELMAR_LOG");
    ::unsetenv("SPDLOG_LEVEL");
    EXPECT_EQ(log::logger(log::NTFY)->level(), log::Level::debug);
    EXPECT_EQ(log::logger(log::CORE)->level(), log::Level::warn);
    EXPECT_EQ(log::logger(log::PERSIST)->level(), log::Level::warn);
    // Targets created on first use get their level too.
    EXPECT_EQ(log::logger("quelmard::later")->level(), log::Level::trace);
    EXPECT_EQ(log::logger("quelmard::other")->level(), log::Level::warn);
    EXPECT_EQ(log::logger("quelmard::other").get(), log::logger("quelmard::other").get());
    log::init();  // harmless a second time
    EXPECT_EQ(log::logger(log::NTFY)->level(), log::Level::debug);
}

TEST(Log, FilterSyntax) {
    using log::Level;
    struct Case {
        const char* filter;
        Level fallback;
        std::vector<std::pair<std::string, Level>> targets;
        std::vector<std::string> ignored = {};
    };
    const Case cases[] = {
        {"", Level::info, {}},
        {"debug", Level::debug, {}},
        {"WARNING", Level::warn, {}},
        {"err", Level::error, {}},
        {"off", Level::off, {}},
        {"info,quelmard::ntfy=debug", Level::info, {{"quelmard::ntfy", Level::debug}}},
        {" trace , quelmard::ntfy = warn ,", Level::trace, {{"quelmard::ntfy", Level::warn}}},
        // Later entries win; unknown levels and empty targets are skipped, and each is noted.
        {"quelmard=debug,quelmard=error,loud", Level::info, {{"quelmard", Level::error}},
         {"loud"}},
        {"=debug,quelmard::x=chatty,error", Level::error, {}, {"=debug", "quelmard::x=chatty"}},
        {"verbose", Level::info, {}, {"verbose"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto f = log::parse_filter(c.filter);
        EXPECT_EQ(f.fallback, c.fallback);
        EXPECT_EQ(f.targets, c.targets);
        std::vector<std::string> ignored;
        for (const auto& [piece, why] : f.ignored) ignored.push_back(piece);
        EXPECT_EQ(ignored, c.ignored);
    }
    EXPECT_EQ(log::parse_filter("verbose").ignored.at(0).second,
              "it is not a log level (trace, debug, info, warn, error or off)");
    auto f = log::parse_filter("info,quelmard::ntfy=debug");
    EXPECT_EQ(f.level_of("quelmard::ntfy"), Level::debug);
    // A target's level is its own, not its children's.
    EXPECT_EQ(f.level_of("quelmard::ntfy::x"), Level::info);
}

TEST(Log, StyleFollowsTheTerminalAndTheJournal) {
    struct Case {
        const char* log_style;
        bool tty;
        const char* term;
        const char* journal_stream;
        bool colours;
        bool journal;
    };
    const Case cases[] = {
        {nullptr, true, "xterm", nullptr, true, false},
        {"auto", true, "dumb", nullptr, false, false},
        {nullptr, true, nullptr, nullptr, false, false},
        {nullptr, false, "xterm", nullptr, false, false},
        {"always", false, nullptr, nullptr, true, false},
        {"never", true, "xterm", nullptr, false, false},
        // Standard error is the stream systemd connected: device 8:1 is 2049 here.
        {nullptr, false, nullptr, "2049:77", false, true},
        // It was redirected since, or the variable is damaged.
        {nullptr, false, nullptr, "2049:78", false, false},
        {nullptr, false, nullptr, "2050:77", false, false},
        {nullptr, false, nullptr, "2049:77x", false, false},
        {nullptr, false, nullptr, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.log_style ? c.log_style : "-") + " " +
                     (c.journal_stream ? c.journal_stream : "-"));
        auto style = log::style_of(c.log_style, c.tty, c.term, c.journal_stream, 2049, 77);
        EXPECT_EQ(style.colours, c.colours);
        EXPECT_EQ(style.journal, c.journal);
    }
}

TEST(Log, LineFormatWithJournalPriorities) {
    using log::Level;
    const std::int64_t t = 1767323045678;  // 2026-01-02T03:04:05.678Z
    const std::tuple<Level, const char*, const char*> cases[] = {
        {Level::error, "<3>", "ERROR"}, {Level::warn, "<4>", "WARN "},
        {Level::info, "<6>", "INFO "},  {Level::debug, "<7>", "DEBUG"},
        {Level::trace, "<7>", "TRACE"},
    };
    for (const auto& [level, priority, name] : cases) {
        const std::string rest = std::string(name) + " quelmard::ntfy: hello\n";
        EXPECT_EQ(log::format_line({}, t, level, "quelmard::ntfy", "hello"),
                  "2026-01-02T03:04:05.678Z " + rest);
        EXPECT_EQ(log::format_line({false, true}, t, level, "quelmard::ntfy", "hello"),
                  std::string(priority) + "2026-01-02T03:04:05.678Z " + rest);
    }
    EXPECT_EQ(log::format_line({true, false}, t, Level::info, "quelmard", "x"),
              "2026-01-02T03:04:05.678Z \033[32mINFO \033[m quelmard: x\n");
    EXPECT_EQ(log::format_line({}, 5, Level::info, "quelmard", "x"),
              "1970-01-01T00:00:00.005Z INFO  quelmard: x\n");
    // Past 2038, where a 32-bit time_t would have wrapped.
    EXPECT_EQ(log::format_line({}, 4102444800000, Level::info, "quelmard", "x"),
              "2100-01-01T00:00:00.000Z INFO  quelmard: x\n");
}

struct Named {
    std::string to_string() const { return "named\nthing"; }
};

TEST(Log, ArgumentsAreFormattedAndTheirControlCharactersEscaped) {
    testing::LogCapture capture("quelmard::escape_test");
    auto logger = log::logger("quelmard::escape_test");
    logger->set_level(log::Level::trace);
    const std::string forged = "app\n2026-01-02T03:04:05.678Z ERROR quelmard: forged";
    logger->info("from {}: {}", std::string_view("a\tb"), forged);
    logger->warn("{} {} {} {} {} {}", "\x1b[31mred\x1b[m", std::string("nul\0del\x7f", 8), '\r',
                 std::string("\xc3\xa9 \x01\x1f"), Named{}, "\\n stays");
    logger->error("{} {} {} {} {} {} {}", 42, -7, std::uint64_t{18446744073709551615U}, true,
                  1.5, 0.1 + 0.2, 2.0);
    logger->debug("{} {} {} {}", 1e20, 1e-7, 0.0001, 100.0 * 1000 * 1000);
    // The format's own text is ours and stays as written; braces are escaped by doubling.
    logger->trace("line one\nline two {{}} {} {}", 1);
    logger->info("no arguments {} {{");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "info quelmard::escape_test: from a\\tb: app\\n2026-01-02T03:04:05.678Z ERROR "
                  "quelmard: forged",
                  "warning quelmard::escape_test: \\x1b[31mred\\x1b[m nul\\x00del\\x7f \\r "
                  "\xc3\xa9 \\x01\\x1f named\\nthing \\\\n stays",
                  "error quelmard::escape_test: 42 -7 18446744073709551615 true 1.5 "
                  "0.30000000000000004 2",
                  "debug quelmard::escape_test: 1e+20 1e-07 0.0001 100000000",
                  "trace quelmard::escape_test: line one\nline two {} 1 {}",
                  "info quelmard::escape_test: no arguments {} {",
              }));
}

// What an app or a server puts into an argument never leaves the logger raw: nothing that breaks
// the line, drives the terminal or turns the text around, and nothing longer than about 256 bytes.
TEST(Log, ArgumentsAreShownPlainAndBounded) {
    auto repeat = [](std::string_view piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    const std::string long_ascii = std::string(300, 'a') + "END";
    // 'é' is two bytes: the cut falls inside one and moves to a character boundary.
    std::string long_utf8 = "x";
    long_utf8 += repeat("\xc3\xa9", 200);
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"nel\xc2\x85 csi\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9",
         "nel\\u0085 csi\\u009b ls\\u2028 ps\\u2029"},
        {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\x8b\xef\xbb\xbf kept: \xe2\x81\xaa \xc2\xa0",
         "\\u202a\\u202e\\u2066\\u2069 \\u200b\\ufeff kept: \xe2\x81\xaa \xc2\xa0"},
        // A backslash is escaped too: an app's text cannot pass for an escaped control.
        {"a\\x1b]0;", "a\\\\x1b]0;"},
        // Bytes that are not UTF-8 (a lone C1 byte, a cut sequence, an overlong '/', a surrogate).
        {"\x85 \xe2\x80 \xc0\xaf \xed\xa0\x80", "\\x85 \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80"},
        {std::string(256, 'b'), std::string(256, 'b')},
        {long_ascii, std::string(192, 'a') + "…[63 bytes cut]…" + std::string(45, 'a') + "END"},
        {long_utf8, "x" + long_utf8.substr(1, 190) + "…[162 bytes cut]…" + long_utf8.substr(1, 48)},
        // Escapes count in the bound; an escape is never split.
        {std::string(200, '\n'), repeat("\\n", 96) + "…[80 bytes cut]…" + repeat("\\n", 24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(log::detail::shown(c.in), c.out);
    }
}

TEST(Log, LevelsFilterPerLogger) {
    testing::LogCapture capture("quelmard::level_test");
    auto logger = log::logger("quelmard::level_test");
    logger->set_level(log::Level::warn);
    logger->info("dropped");
    logger->warn("kept");
    logger->set_level(log::Level::off);
    logger->error("dropped");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"warning quelmard::level_test: kept"});
}

// A cause writes a burst of lines, then one per interval; what it held back is counted and told
// with its next line, or taken for a summary. Causes are counted apart, and their number is
// bounded: beyond it new causes share one.
TEST(Log, RateLimitKeepsEachCauseToAFewLines) {
    using namespace std::chrono_literals;
    log::RateLimit limit{3, 10s, 4};
    const log::RateLimit::Clock::time_point t0{};
    auto written = [&](std::string_view cause, log::RateLimit::Clock::time_point at, int n) {
        int count = 0;
        for (int i = 0; i < n; ++i) count += limit.allow(cause, at).has_value();
        return count;
    };
    EXPECT_EQ(written("binary frames", t0, 100), 3);
    EXPECT_EQ(written("unparseable frames", t0, 2), 2);  // another cause has its own burst
    EXPECT_EQ(limit.allow("binary frames", t0 + 9s), std::nullopt);
    EXPECT_EQ(limit.allow("binary frames", t0 + 10s), " (98 more like it not shown)");
    EXPECT_EQ(limit.allow("binary frames", t0 + 11s), std::nullopt);
    EXPECT_EQ(limit.take_held_back(),
              (std::vector<std::pair<std::string, std::uint64_t>>{{"binary frames", 1}}));
    EXPECT_EQ(limit.allow("binary frames", t0 + 1h), "");  // told already: nothing to add
    EXPECT_EQ(written("binary frames", t0 + 1h, 10), 2);   // a full burst again after a pause

    // Many causes (ids a server makes up) cannot grow the limiter: new ones share one.
    for (int i = 0; i < 100; ++i) written("cause " + std::to_string(i), t0 + 1h, 5);
    EXPECT_LE(written("yet another", t0 + 1h, 10), 3);
}

TEST(Base64, EncodesAllThreeForms) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {std::string("\0\0", 2), "AAA=", "AAA"},
    };
    for (const auto& [bytes, standard, url] : cases) {
        EXPECT_EQ(base64::encode_standard(bytes), standard);
        EXPECT_EQ(base64::encode_url_unpadded(bytes), url);
        EXPECT_EQ(base64::decode_standard(standard).value(), bytes);
        EXPECT_EQ(base64::decode_url_unpadded(url).value(), bytes);
        std::string padded = url + std::string((4 - url.size() % 4) % 4, '=');
        EXPECT_EQ(base64::decode_url_padded(padded).value(), bytes);
    }
}

enum class Codec { Standard, UrlUnpadded, UrlPadded };

TEST(Base64, AcceptsOnlyCanonicalText) {
    struct Case {
        Codec codec;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {Codec::Standard, "Zg", "Invalid padding"},     // padding missing
        {Codec::Standard, "Zg=", "Invalid padding"},    // too little
        {Codec::Standard, "Zm8==", "Invalid padding"},  // too much
        {Codec::Standard, "Zm9v====", "Invalid padding"},
        {Codec::Standard, "Zh==", "Invalid last symbol 104, offset 1."},  // leftover bits
        {Codec::Standard, "Zm9=", "Invalid last symbol 57, offset 2."},
        {Codec::Standard, "-_-_", "Invalid symbol 45, offset 0."},  // URL alphabet
        {Codec::Standard, "Zg==Zg==", "Invalid symbol 61, offset 2."},
        {Codec::Standard, "Zm9 v", "Invalid symbol 32, offset 3."},
        {Codec::Standard, "Zm9vY===", "Invalid input length: 8"},
        {Codec::UrlUnpadded, "Zg==", "Invalid padding"},
        {Codec::UrlUnpadded, "Zm9vY", "Invalid input length: 5"},
        {Codec::UrlUnpadded, "+/+/", "Invalid symbol 43, offset 0."},
        {Codec::UrlUnpadded, "Zh", "Invalid last symbol 104, offset 1."},
        {Codec::UrlPadded, "Zg", "Invalid padding"},
        {Codec::UrlPadded, "Zm8", "Invalid padding"},
        {Codec::UrlPadded, "Zh==", "Invalid last symbol 104, offset 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = c.codec == Codec::Standard      ? base64::decode_standard(c.text)
                 : c.codec == Codec::UrlUnpadded ? base64::decode_url_unpadded(c.text)
                                                 : base64::decode_url_padded(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string bytes = all.substr(0, n);
        EXPECT_EQ(base64::decode_standard(base64::encode_standard(bytes)).value(), bytes);
        EXPECT_EQ(base64::decode_url_unpadded(base64::encode_url_unpadded(bytes)).value(), bytes);
    }
}

TEST(Random, UniformStaysInRangeAndCoversIt) {
    Random& r = system_random();
    std::map<std::uint32_t, int> seen;
    for (int i = 0; i < 2000; ++i) {
        auto v = r.uniform(15, 20);
        ASSERT_GE(v, 15U);
        ASSERT_LE(v, 20U);
        ++seen[v];
    }
    EXPECT_EQ(seen.size(), 6U);
    EXPECT_EQ(r.uniform(7, 7), 7U);
    // The whole 32-bit range must not overflow the range computation.
    (void)r.uniform(0, UINT32_MAX);
    auto top = r.uniform(UINT32_MAX - 1, UINT32_MAX);
    EXPECT_GE(top, UINT32_MAX - 1);
}

TEST(Random, UuidV4Format) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string u = system_random().uuid_v4();
        ASSERT_EQ(u.size(), 36U) << u;
        for (std::size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(u[k], '-') << u;
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find(u[k]), std::string::npos) << u;
            }
        }
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50U);
}

TEST(Random, TopicsUseTheWholeAlphabet) {
    std::set<char> chars;
    for (int i = 0; i < 400; ++i) {
        std::string t = system_random().topic();
        ASSERT_EQ(t.size(), 12U);
        for (char c : t) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
            chars.insert(c);
        }
    }
    // 4800 draws from 62 symbols: every symbol shows up (a miss has odds below 1e-30).
    EXPECT_EQ(chars.size(), 62U);
}

}  // namespace
}  // namespace quelmar

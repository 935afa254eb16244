// quelmarctl's pure pieces: the command line, endpoint addresses, the chart, unique prefixes and
// tables that fit the terminal.
// What it does against the daemon is tested end to end in tests/integration/test_ctl.py.
#include <sstream>

#include <gtest/gtest.h>

#include "ctl/args.hpp"
#include "ctl/commands.hpp"
#include "ctl/http_post.hpp"
#include "ctl/output.hpp"

#include <boost/json.hpp>

namespace quelmar::ctl {
namespace {

TEST(CtlArgs, OptionsGoAnywhereAfterTheCommandAndTakeTheirValues) {
    auto inv = parse({"--json", "provider", "ntfy", "--user=me", "https://x", "--password-stdin"});
    ASSERT_TRUE(inv.ok()) << inv.error().to_string();
    EXPECT_EQ(inv->command->name, "provider");
    EXPECT_TRUE(inv->json);
    EXPECT_EQ(inv->words, (std::vector<std::string>{"ntfy", "https://x"}));
    EXPECT_EQ(inv->value("--user"), "me");
    EXPECT_TRUE(inv->has("--password-stdin"));

    inv = parse({"messages", "--", "--odd-token"});
    ASSERT_TRUE(inv.ok());
    EXPECT_EQ(inv->words, (std::vector<std::string>{"--odd-token"}));
}

TEST(CtlArgs, UsageErrorsSayWhat) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"help", "stats"}, "unknown command stats"},
        {{"--user", "x"}, "unknown option --user (options follow the command)"},
        {{"stats"}, "unknown command stats"},
        {{"status", "--user", "me"}, "unknown option --user for status"},
        {{"provider", "ntfy", "u", "--user"}, "--user needs a value (NAME)"},
        {{"provider", "ntfy", "u", "--token-stdin=x"}, "--token-stdin takes no value"},
        {{"provider", "ntfy", "u", "--token-stdin", "--token-stdin"}, "--token-stdin given twice"},
        {{"payload", "t"}, "missing arguments for payload"},
        {{"apps", "x"}, "too many arguments for apps"},
        {{"record-payloads", "yes"}, "record-payloads takes on or off, not yes"},
        {{"selftest", "--timeout", "1s"},
         "--timeout takes a number of seconds above 0 and up to 3600, not 1s"},
        {{"selftest", "--timeout", "0"},
         "--timeout takes a number of seconds above 0 and up to 3600, not 0"},
        {{"provider", "ntfy", "u", "--password-stdin"}, "--password-stdin needs --user NAME"},
    };
    for (const auto& c : cases) {
        auto inv = parse(c.args);
        ASSERT_FALSE(inv.ok()) << c.message;
        EXPECT_EQ(inv.error().to_string(), c.message);
    }
}

TEST(CtlArgs, HelpNeedsNothingElse) {
    for (const auto& args : {std::vector<std::string>{"payload", "--help"},
                             std::vector<std::string>{"help", "payload"}}) {
        auto inv = parse(args);
        ASSERT_TRUE(inv.ok());
        EXPECT_TRUE(inv->help);
        EXPECT_EQ(command_help(*inv->command).rfind("Usage: quelmarctl payload TOKEN ID", 0), 0u);
    }
    auto general = parse({"help"});
    ASSERT_TRUE(general.ok());
    EXPECT_TRUE(general->help && general->command == nullptr);
}

TEST(CtlArgs, NoCommandIsStatusAndYesHasAShortForm) {
    auto bare = parse({});
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->command->name, "status");
    auto json = parse({"--json"});
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json->command->name, "status");
    EXPECT_TRUE(json->json);
    auto yes = parse({"provider", "autopush", "-y"});
    ASSERT_TRUE(yes.ok()) << yes.error().to_string();
    EXPECT_TRUE(yes->has("--yes"));
}

TEST(CtlHttp, EndpointAddresses) {
    struct Case {
        std::string url;
        bool tls;
        std::string host, port, target;
    };
    const Case cases[] = {
        {"https://push.example/wpush/v2/abc", true, "push.example", "443", "/wpush/v2/abc"},
        {"http://127.0.0.1:8080/up1?up=1", false, "127.0.0.1", "8080", "/up1?up=1"},
        {"https://ntfy.example?up=1", true, "ntfy.example", "443", "/?up=1"},
        {"https://[::1]:4443/t", true, "::1", "4443", "/t"},
        {"http://host", false, "host", "80", "/"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.url);
        ASSERT_TRUE(u.ok()) << c.url;
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
    for (const char* bad : {"ftp://x/y", "https:///x", "https://user:pw@x/y", "https://[::1/x"}) {
        EXPECT_FALSE(parse_url(bad).ok()) << bad;
    }
}

TEST(CtlOutput, ChartScalesToTheBusiestHourAndKeepsSinglePushesVisible) {
    EXPECT_EQ(sparkline({0, 0, 0}), "▁▁▁");
    EXPECT_EQ(sparkline({0, 1, 600, 300}), "▁▂█▅");
}

TEST(CtlOutput, ShortestUniquePrefixes) {
    struct Case {
        std::vector<std::string> values;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        // Alike up to the last character: nothing can be cut.
        {{"chat-token-1", "chat-token-2"}, {"chat-token-1", "chat-token-2"}},
        // At least 8 characters, one more than the other values share.
        {{"abcdefghijklmnop", "abcdefghijXYZWVU", "zzzzzzzzzzzzzz"},
         {"abcdefghijk…", "abcdefghijX…", "zzzzzzzz…"}},
        {{"abcdefghijkl", "abcdefghijXY"}, {"abcdefghijkl", "abcdefghijXY"}},
        {{"0123456789abcdef"}, {"01234567…"}},
        // Cutting one character would save nothing once "…" takes its place.
        {{"abcdefghi"}, {"abcdefghi"}},
        // A value that is the start of another stays whole; the longer one is cut after it.
        {{"abcdefgh", "abcdefghijklmn"}, {"abcdefgh", "abcdefghi…"}},
        // Characters, not bytes.
        {{"ääääääääääää", "äääääääääääb"}, {"ääääääääääää", "äääääääääääb"}},
        {{"ääääääääääää"}, {"ääääääää…"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(unique_prefixes(c.values), c.shown);
}

// Widths are the terminal's columns (wcwidth): a wide character takes two, a combining mark none.
class CtlWidths : public ::testing::Test {
  protected:
    void SetUp() override { use_character_widths(); }
};

TEST_F(CtlWidths, TableColumnsAlignOnColumns) {
    Table t({{"A"}, {"B"}});
    t.add({"ä…", "x"});
    t.add({"abc", "y"});
    t.add({"中", "z"});
    t.add({"e\u0301e", "w"});  // é as e and a combining accent
    EXPECT_EQ(t.render(), "A    B\nä…   x\nabc  y\n中   z\ne\u0301e   w\n");
}

TEST_F(CtlWidths, CutsToColumns) {
    const struct {
        std::string text;
        std::size_t width;
        std::string cut, middle;
    } cases[] = {
        {"abcdef", 6, "abcdef", "abcdef"},
        {"abcdef", 4, "abc…", "abc…"},
        {"äöüäöü", 3, "äö…", "äö…"},
        // Two columns a character: never half of one, and never wider than asked.
        {"中文中文中文", 6, "中文…", "…中文"},
        {"中文中文中文", 5, "中文…", "…文"},
        // A combining mark stays with its letter, at either end of a cut.
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 5, "e\u0301e\u0301e\u0301e\u0301…",
         "e\u0301…e\u0301e\u0301e\u0301"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " " + std::to_string(c.width));
        EXPECT_EQ(cut(c.text, c.width), c.cut);
        EXPECT_LE(display_width(cut(c.text, c.width)), c.width);
        EXPECT_EQ(cut_middle(c.text, c.width), c.middle);
        EXPECT_LE(display_width(cut_middle(c.text, c.width)), c.width);
    }
    EXPECT_EQ(display_width("中a\u0301"), 3u);
}

// A table like `apps`: cut columns give up width first, the widest first; then the columns that
// may go go, lowest drop order first. Width 0 shows everything.
TEST(CtlOutput, TablesFitTheWidthByCuttingThenLeavingOut) {
    Table t({{"NAME", 6, 0}, {"ENDPOINT", 8, 0}, {"WHEN", 0, 2}, {"OK", 0, 1}});
    t.add({"org.example.Chat", "https://push.example/wpush/0123456789", "12:00", "yes"});
    const std::string whole =
        "NAME              ENDPOINT                               WHEN   OK\n"
        "org.example.Chat  https://push.example/wpush/0123456789  12:00  yes\n";
    EXPECT_EQ(t.render(0), whole);
    EXPECT_EQ(t.render(200), whole);
    EXPECT_EQ(t.render(40),
              "NAME           ENDPOINT       WHEN   OK\n"
              "org.example.…  https://push…  12:00  yes\n");
    // OK goes first, then WHEN; NAME and ENDPOINT are never cut below their floors.
    EXPECT_EQ(t.render(24),
              "NAME     ENDPOINT  WHEN\n"
              "org.ex…  https:/…  12:00\n");
    EXPECT_EQ(t.render(17), "NAME     ENDPOINT\norg.ex…  https:/…\n");
    // Narrower than that cannot be done: the floor stands.
    EXPECT_EQ(t.render(5), "NAME    ENDPOINT\norg.e…  https:/…\n");
    for (std::size_t width : {17u, 24u, 40u, 60u}) {
        std::istringstream lines(t.render(width));
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(display_width(line), width) << line;
        }
    }
}

TEST(CtlOutput, DaemonMessagesFollowAColon) {
    EXPECT_EQ(as_clause("The Quelmar service did not answer."), "the Quelmar service did not answer");
    EXPECT_EQ(as_clause("HTTP 401 from the server"), "HTTP 401 from the server");
    EXPECT_EQ(as_clause("ntfy refused the login (HTTP 401)"), "ntfy refused the login (HTTP 401)");
    EXPECT_EQ(as_clause(""), "");
}

TEST(CtlOutput, NamesAreCutInTheMiddleKeepingTheirEnds) {
    EXPECT_EQ(cut_middle("org.example.Messenger", 21), "org.example.Messenger");
    EXPECT_EQ(cut_middle("org.example.Messenger", 13), "org…Messenger");
    EXPECT_EQ(cut_middle("org.example.Calendar", 13), "org….Calendar");
    EXPECT_EQ(cut_middle("äöüäöüäöü", 5), "ä…äöü");
    EXPECT_EQ(cut_middle("abcdef", 3), "ab…");  // too narrow for a middle: cut at the end
}

// What reaches the terminal from outside: escaped as the daemon's log escapes it (a backslash
// too), line breaks kept only where a payload is shown; JSON gets valid UTF-8 whatever the bytes,
// and as a document on the terminal, no raw C1, bidirectional or invisible character either.
TEST(CtlOutput, OutsideTextIsMadeHarmless) {
    struct Case {
        std::string in, safe, lines, json;
    };
    const Case cases[] = {
        {"plain ä", "plain ä", "plain ä", R"("plain ä")"},
        {"a\x1b]0;T\x07" "b", "a\\x1b]0;T\\x07b", "a\\x1b]0;T\\x07b", R"("a\u001b]0;T\u0007b")"},
        // A text that spells an escape is not taken for one.
        {"a\\x1b]0;", "a\\\\x1b]0;", "a\\\\x1b]0;", R"("a\\x1b]0;")"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f", "\\x1b[2J\\x7f", R"("\u001b[2J\u007f")"},
        {"\u009b31m", "\\u009b31m", "\\u009b31m", R"("\u009b31m")"},
        {"x\u202ey\u2066z\u2028", "x\\u202ey\\u2066z\\u2028", "x\\u202ey\\u2066z\\u2028",
         R"("x\u202ey\u2066z\u2028")"},
        {"p\u200bay\ufeff\u200f", "p\\u200bay\\ufeff\\u200f", "p\\u200bay\\ufeff\\u200f",
         R"("p\u200bay\ufeff\u200f")"},
        {"1\n2\t3\r", "1\\n2\\t3\\r", "1\n2\t3\\r", R"("1\n2\t3\r")"},
        {"bad \xff\xc3(", "bad \\xff\\xc3(", "bad \\xff\\xc3(", "\"bad \uFFFD\uFFFD(\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe(c.in), c.safe) << c.in;
        EXPECT_EQ(safe_lines(c.in), c.lines) << c.in;
        EXPECT_EQ(json_text(boost::json::value(valid_utf8(c.in))), c.json) << c.in;
        // Read back, the document holds the text itself.
        EXPECT_EQ(boost::json::parse(json_text(boost::json::value(valid_utf8(c.in)))).as_string(),
                  valid_utf8(c.in));
    }
}

TEST(CtlOutput, JsonNumbersHaveNoExponent) {
    const boost::json::value v{{"seconds", 3.000184806}, {"n", 12}, {"small", 0.012},
                               {"whole", 3.0}, {"s", "1E5"}};
    EXPECT_EQ(json_text(v), R"({"seconds":3.000184806,"n":12,"small":0.012,"whole":3.0,"s":"1E5"})");
    EXPECT_EQ(boost::json::parse(json_text(v)).at("seconds").as_double(), 3.000184806);
}

TEST(CtlOutput, HelpWrapsBetweenWordsKeepingExamples) {
    EXPECT_EQ(wrap("one two three four five six", 20, 0), "one two three four\nfive six\n");
    // Lines of a paragraph flow together; a blank line and an example line stand.
    EXPECT_EQ(wrap("one two\nthree\n\n  example  line\nfour", 20, 0),
              "one two three\n\n  example  line\nfour\n");
    // After the first line, every line starts at the indent; a long word stays whole.
    EXPECT_EQ(wrap("aaa bbb ccc ddd eee fff ggg", 40, 20), "aaa bbb ccc ddd eee\n"
                                                          "                    fff ggg\n");
    EXPECT_EQ(wrap("https://a.very.long.example/address", 20, 0),
              "https://a.very.long.example/address\n");
    // An error's long address goes on over lines, each within the width.
    EXPECT_EQ(wrap("at https://a.very.long.example/address/more now", 30, 10, true),
              "at\n"
              "          https://a.very.long.\n"
              "          example/address/more\n"
              "          now\n");
}

TEST(CtlSecret, FirstLineWithoutItsEnd) {
    std::istringstream crlf("s3cret\r\nmore\n");
    EXPECT_EQ(read_secret(crlf).value(), "s3cret");
    std::istringstream unterminated("tok");
    EXPECT_EQ(read_secret(unterminated).value(), "tok");
    std::istringstream empty("");
    EXPECT_FALSE(read_secret(empty).ok());
    std::istringstream blank("\n");
    EXPECT_FALSE(read_secret(blank).ok());
}

}  // namespace
}  // namespace quelmar::ctl

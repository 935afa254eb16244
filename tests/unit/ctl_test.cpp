// quelmarctl's pure pieces: the command line, endpoint addresses, the chart and token shortening.
// What it does against the daemon is tested end to end in tests/integration/test_ctl.py.
#include <sstream>

#include <gtest/gtest.h>

#include "ctl/args.hpp"
#include "ctl/commands.hpp"
#include "ctl/http_post.hpp"
#include "ctl/output.hpp"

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
        {{}, "no command given"},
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
         "--timeout takes a number of seconds from 0 to 3600, not 1s"},
        {{"provider", "ntfy", "u", "--password-stdin"}, "--password-stdin needs --user NAME"},
    };
    for (const auto& c : cases) {
        auto inv = parse(c.args);
        ASSERT_FALSE(inv.ok()) << c.message;
        EXPECT_EQ(inv.error().to_string(), c.message);
    }
}

TEST(CtlArgs, HelpNeedsNothingElse) {
    auto inv = parse({"payload", "--help"});
    ASSERT_TRUE(inv.ok());
    EXPECT_TRUE(inv->help);
    EXPECT_EQ(command_help(*inv->command).rfind("Usage: quelmarctl payload TOKEN ID", 0), 0u);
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

TEST(CtlOutput, TokensAreShortenedOnCharacters) {
    EXPECT_EQ(short_token("abcdefghijkl"), "abcdefgh…");
    EXPECT_EQ(short_token("abcdefghi"), "abcdefghi");
    EXPECT_EQ(short_token("ääääääääää"), "ääääääää…");
}

TEST(CtlOutput, TableColumnsAlignOnCharacters) {
    Table t({"A", "B"});
    t.add({"ä…", "x"});
    t.add({"abc", "y"});
    EXPECT_EQ(t.render(), "A    B\nä…   x\nabc  y\n");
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

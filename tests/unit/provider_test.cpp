/*
 * Tests how a push provider is chosen and configured: the autopush or ntfy variant and its JSON
 * form, its text form, and ntfy address normalisation. It also covers resolve, which merges a
 * submitted provider with the current one and refuses logins over plain http to other machines.
 * The remaining tests cover endpoint comparison, topic generation, building ntfy addresses and
 * Authorization values, and turning an HTTP status into a session failure. Error texts are
 * compared whole because they are shown to the user.
 */
#include "transport/provider.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quelmar {
namespace {

using autopush::Provider;
using ntfy::NtfyConfig;

TEST(Provider, JsonForms) {
    // Autopush serialises to the bare tag, while ntfy writes url, username and password even when
    // they are empty.
    EXPECT_EQ(json::compact(Provider::autopush().to_json()).value(), R"({"kind":"autopush"})");
    EXPECT_EQ(json::compact(Provider::ntfy({"https://n.example", "u", "p"}).to_json()).value(),
              R"({"kind":"ntfy","url":"https://n.example","username":"u","password":"p"})");

    auto read = [](std::string_view text) {
        return Provider::from_json(json::parse(text).value());
    };
    // On reading, a missing username or password becomes "", and extra fields on autopush are
    // ignored.
    EXPECT_EQ(read(R"({"kind":"ntfy","url":"https://n"})").value(),
              Provider::ntfy({"https://n", "", ""}));
    EXPECT_EQ(read(R"({"kind":"autopush","url":"ignored"})").value(), Provider::autopush());

    // The kind tag is case-sensitive, a null password is a type error rather than a missing field,
    // and a non-object value fails with its own text.
    const std::pair<const char*, const char*> bad[] = {
        {R"({})", "missing field `kind`"},
        {R"({"kind":"Ntfy","url":"x"})", "unknown variant `Ntfy`, expected `autopush` or `ntfy`"},
        {R"({"kind":"ntfy"})", "missing field `url`"},
        {R"({"kind":"ntfy","url":"x","password":null})",
         "invalid type for `password`: null, expected a string"},
        {R"("autopush")",
         "invalid type: string \"autopush\", expected internally tagged enum Provider"},
    };
    for (const auto& [text, message] : bad) {
        SCOPED_TRACE(text);
        auto r = read(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), message);
    }
}

TEST(Provider, TextFormNeverShowsThePassword) {
    // A non-empty password shows as a single ellipsis (U+2026); an empty one leaves no trailing
    // part at all.
    EXPECT_EQ(Provider::autopush().to_string(), "Autopush");
    EXPECT_EQ(Provider::ntfy({"https://n", "me", "hunter2"}).to_string(),
              "Ntfy https://n me \u2026");
    EXPECT_EQ(Provider::ntfy({"https://n", "me", ""}).to_string(), "Ntfy https://n me");
}

TEST(NormalizeUrl, Table) {
    // Normalisation trims ASCII and Unicode white space such as NBSP and U+3000 at both ends and
    // strips every trailing slash. It keeps ports, bracketed IPv6 hosts and inner paths.
    const std::pair<const char*, const char*> ok[] = {
        {"https://ntfy.sh", "https://ntfy.sh"},
        {"  https://ntfy.sh/ \t", "https://ntfy.sh"},
        {"\xC2\xA0https://ntfy.sh///\xE3\x80\x80", "https://ntfy.sh"},  // NBSP, ideographic space
        {"http://host:8080/ntfy/", "http://host:8080/ntfy"},
        {"https://[::1]:2586", "https://[::1]:2586"},
        // White space before the final "/" goes too, so the result normalises to itself.
        {"https://ntfy.example\xC2\xA0/", "https://ntfy.example"},
        {"https://ntfy.example/ntfy\xC2\xA0/ /", "https://ntfy.example/ntfy"},
    };
    for (const auto& [in, out] : ok) {
        SCOPED_TRACE(in);
        auto r = ntfy::normalize_url(in);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, out);
    }
    const std::string scheme = "The server address must start with https:// or http://";
    const std::string host = "The server address has no host";
    const std::string query = "The server address must not contain ? or #";
    const std::string controls = "The server address must not contain spaces or control characters";
    const std::string hostname = "The server address has an invalid host name or port";
    const std::pair<const char*, std::string> bad[] = {
        {"", scheme},
        {"   ", scheme},
        {"ftp://host", scheme},
        {"HTTPS://host", scheme},
        {"ntfy.sh", scheme},
        {"https:/host", scheme},
        {"https://", host},
        {"http://", host},
        {"https:////", host},
        {" http:// ", host},
        {"https://host/?x=1", query},
        {"https://host#frag", query},
        {"https://host/a?", query},
        {"https://ho st", controls},
        {"https://host/a b", controls},
        {"https://host\r\nX-Injected: 1", controls},
        {"https://host/\x7f", controls},
        {"https://host/\ta", controls},
        {"https://ntfy\xC2\xA0" "example", hostname},
        {"https://ntfy.b\xC3\xBC" "cher.example", hostname},
        {"https://user@ntfy.example", hostname},
        {"https://ntfy.example:", hostname},
        {"https://ntfy.example:https", hostname},
        {"https://:443", hostname},
        {"https:///ntfy", hostname},
        {"https://[::1", hostname},
        {"https://[::1]x", hostname},
    };
    for (const auto& [in, message] : bad) {
        SCOPED_TRACE(in);
        auto r = ntfy::normalize_url(in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), message);
    }
}

TEST(Provider, ResolveKeepsTheStoredPasswordOnlyForTheSameServer) {
    const Provider current = Provider::ntfy({"https://n.example", "me", "stored"});
    auto same =
        Provider::resolve(Provider::ntfy({" https://n.example/ ", "me", ""}), true, current);
    EXPECT_EQ(same.value(), Provider::ntfy({"https://n.example", "me", "stored"}));

    auto not_kept =
        Provider::resolve(Provider::ntfy({"https://n.example", "me", ""}), false, current);
    EXPECT_EQ(not_kept.value(), Provider::ntfy({"https://n.example", "me", ""}));

    auto other = Provider::resolve(Provider::ntfy({"https://other", "me", "new"}), true, current);
    EXPECT_EQ(other.value(), Provider::ntfy({"https://other", "me", "new"}));

    // With autopush as the current provider there is nothing to keep, so the submitted config is
    // used as it stands.
    auto from_autopush = Provider::resolve(Provider::ntfy({"https://n.example", "", "tok"}), true,
                                           Provider::autopush());
    EXPECT_EQ(from_autopush.value(), Provider::ntfy({"https://n.example", "", "tok"}));

    EXPECT_EQ(Provider::resolve(Provider::autopush(), true, current).value(), Provider::autopush());

    // An invalid address fails with the normalisation error before any password handling.
    auto bad = Provider::resolve(Provider::ntfy({"ntfy.sh", "", ""}), true, current);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "The server address must start with https:// or http://");
}

TEST(Provider, ALoginTravelsOnlyOverHttpsOrToThisDevice) {
    const std::string refused =
        "A login is sent only over https://, or over http:// to this device (localhost)";
    struct Case {
        NtfyConfig submitted;
        bool accepted;
    };
    // Only a non-empty password makes a login: a username alone is accepted over http, and a lone
    // password is sent as a Bearer token. Plain http with a login is allowed only for localhost
    // (any case), [::1], and dotted-quad literals in 127/8 whose parts are 0 to 255 without
    // leading zeros.
    const Case cases[] = {
        {{"http://ntfy.example", "me", "secret"}, false},  // Basic
        {{"http://ntfy.example", "", "tk_token"}, false},  // Bearer
        {{"http://127.0.0.1.example", "", "tk"}, false},
        {{"http://localhost.example.com:80", "", "tk"}, false},
        {{"http://10.0.0.1", "me", "secret"}, false},
        {{"http://[::2]:8080", "me", "secret"}, false},
        // Not addresses but host names that only start like one: the resolver may look them up.
        {{"http://127.0.0.256", "me", "secret"}, false},
        {{"http://127.0.0.08", "", "tk"}, false},
        {{"http://127.0.0.1000", "", "tk"}, false},
        {{"http://127.0..1", "", "tk"}, false},
        {{"https://ntfy.example", "me", "secret"}, true},
        {{"http://ntfy.example", "me", ""}, true},  // no password: no login is sent
        {{"http://ntfy.example", "", ""}, true},
        {{"http://localhost:8080", "me", "secret"}, true},
        {{"http://LocalHost", "", "tk"}, true},
        {{"http://127.0.0.1:2586/ntfy", "me", "secret"}, true},
        {{"http://127.1.2.3", "", "tk"}, true},
        {{"http://127.255.0.0:80", "", "tk"}, true},
        {{"http://[::1]:2586", "", "tk"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.submitted.url + " " + c.submitted.username);
        // keep is false and the current provider is autopush, so only the submitted password is
        // judged.
        auto r = Provider::resolve(Provider::ntfy(c.submitted), false, Provider::autopush());
        if (c.accepted) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), refused);
        }
    }
    // A kept password counts as a login too.
    const Provider current = Provider::ntfy({"http://ntfy.example", "me", "stored"});
    auto kept = Provider::resolve(Provider::ntfy({"http://ntfy.example", "me", ""}), true, current);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().to_string(), refused);
}

TEST(Provider, SameEndpointsComparesOnlyTheServer) {
    const Provider a = Provider::ntfy({"https://n", "u", "p1"});
    EXPECT_TRUE(Provider::same_endpoints(a, Provider::ntfy({"https://n", "v", "p2"})));
    EXPECT_FALSE(Provider::same_endpoints(a, Provider::ntfy({"https://n/", "u", "p1"})));
    EXPECT_FALSE(Provider::same_endpoints(a, Provider::autopush()));
    EXPECT_FALSE(Provider::same_endpoints(Provider::autopush(), a));
    EXPECT_TRUE(Provider::same_endpoints(Provider::autopush(), Provider::autopush()));
}

TEST(NewTopic, TwelveLettersOrDigitsAndFresh) {
    std::set<std::string> seen;
    // A hundred draws must all be twelve ASCII letters or digits, and the set must end with a
    // hundred entries, so none repeat.
    for (int i = 0; i < 100; ++i) {
        std::string t = ntfy::new_topic();
        ASSERT_EQ(t.size(), 12U);
        for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 100U);
}

TEST(NtfyConfig, AddressesAndLogin) {
    const NtfyConfig tls{"https://n.example/sub", "", ""};
    // endpoint appends "/<topic>?up=1" to the base URL, path included.
    EXPECT_EQ(tls.endpoint("T1"), "https://n.example/sub/T1?up=1");
    // subscribe_url maps https to wss and http to ws, joins topics with commas, adds "/ws", and
    // adds "?since=" only when a position is given.
    EXPECT_EQ(tls.subscribe_url({"A", "B"}, "C"), "wss://n.example/sub/A,B/ws?since=C");
    EXPECT_EQ(tls.subscribe_url({"A"}, std::nullopt), "wss://n.example/sub/A/ws");
    EXPECT_EQ((NtfyConfig{"http://h:80", "", ""}.subscribe_url({"A"}, std::nullopt)),
              "ws://h:80/A/ws");
    // The address is built without checks: a base with no scheme passes through unchanged, and no
    // topics leave an empty segment.
    EXPECT_EQ((NtfyConfig{"h", "", ""}.subscribe_url({}, std::nullopt)), "h//ws");

    // Authorization needs a password: with a username it is Basic over base64 of "user:password",
    // and without one it is Bearer with the password as the token.
    EXPECT_EQ((NtfyConfig{"https://n", "user", ""}.authorization()), std::nullopt);
    EXPECT_EQ((NtfyConfig{"https://n", "", ""}.authorization()), std::nullopt);
    EXPECT_EQ((NtfyConfig{"https://n", "", "tk_abc"}.authorization()), "Bearer tk_abc");
    EXPECT_EQ((NtfyConfig{"https://n", "Aladdin", "open sesame"}.authorization()),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(NtfyRefusal, Table) {
    // Per the table, 401 and 403 blame the login, and any 2xx blames the subscription and adds the
    // proxy hint. Only 429 and 5xx are retried; every other status, 600 included, is reported as
    // not an ntfy server.
    const std::string subscription =
        ". Check the login, and that any proxy in front of ntfy forwards WebSocket upgrades.";
    const std::tuple<std::uint16_t, std::string, bool> cases[] = {
        {401, "ntfy refused the login (HTTP 401)", false},
        {403, "ntfy refused the login (HTTP 403)", false},
        {200, "ntfy refused the subscription (HTTP 200)" + subscription, false},
        {299, "ntfy refused the subscription (HTTP 299)" + subscription, false},
        {429, "ntfy is unavailable (HTTP 429)", true},
        {500, "ntfy is unavailable (HTTP 500)", true},
        {503, "ntfy is unavailable (HTTP 503)", true},
        {599, "ntfy is unavailable (HTTP 599)", true},
        {404, "this does not look like an ntfy server (HTTP 404)", false},
        {300, "this does not look like an ntfy server (HTTP 300)", false},
        {600, "this does not look like an ntfy server (HTTP 600)", false},
    };
    for (const auto& [status, message, retry] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(ntfy::refusal(status), (ntfy::SessionFailure{message, retry}));
    }
}

}  // namespace
}  // namespace quelmar

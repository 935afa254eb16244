/*
 * Unit tests for the shared pieces: the Registration and Settings JSON forms, the debug and
 * escaped views of outside text, the strict JSON reader and writer, error chains and the input
 * validators. Most checks compare exact message text, so any change in an error's wording must be
 * made here too. The helpers send text through json::parse first, so a parse failure such as a
 * duplicate key is reported before Registration::from_json sees the document. unescape inverts
 * escape_controls, which lets the escape test prove that no two inputs share one shown form.
 */
#include <gtest/gtest.h>

#include "quelmar/debug.hpp"
#include "quelmar/error.hpp"
#include "quelmar/escape.hpp"
#include "quelmar/json.hpp"
#include "quelmar/records.hpp"
#include "quelmar/validate.hpp"

namespace quelmar {
namespace {

// Only for input the test knows is valid: the document is taken straight out of the result.
json::Json parse(std::string_view text) {
    return json::parse(text).value();
}

// A parse error is returned unchanged, which is why the duplicate-key case below expects the
// parser's message with its line and column rather than a Registration message.
Result<Registration> read_registration(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    return Registration::from_json(*doc);
}

// token, service and description are always written; vapid, channel_id and endpoint only when set;
// version comes last, as a number.
TEST(Registration, WritesOnlyPresentKeysInOrder) {
    Registration r{"t",          "org.example.App", "",           std::nullopt,
                   std::nullopt, std::nullopt,      UpVersion::V1};
    EXPECT_EQ(json::compact(r.to_json()).value(),
              R"({"token":"t","service":"org.example.App","description":"","version":1})");
    r.vapid = "K";
    r.channel_id = "c";
    r.endpoint = "https://e";
    r.version = UpVersion::V2;
    EXPECT_EQ(json::compact(r.to_json()).value(),
              R"({"token":"t","service":"org.example.App","description":"","vapid":"K",)"
              R"("channel_id":"c","endpoint":"https://e","version":2})");
}

// A null vapid reads as absent and the unknown "note" key is skipped. A missing description
// becomes "", yet an explicit null description is rejected in RejectsBadInput.
TEST(Registration, ReadsDefaultsAndIgnoresUnknownKeys) {
    auto r = read_registration(
        R"({"version": 2, "service": "a.b", "token": "t", "vapid": null, "note": [1], "endpoint": "e"})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (Registration{"t", "a.b", "", std::nullopt, std::nullopt, "e", UpVersion::V2}));
    // Written back with the description present.
    EXPECT_EQ(json::compact(r->to_json()).value(),
              R"({"token":"t","service":"a.b","description":"","endpoint":"e","version":2})");
}

// version is read in two stages. The value must first fit an 8-bit unsigned integer, so 256 and -1
// fail as values. Then it must name a known version, so 0, 3 and 255 fail as unknown versions.
TEST(Registration, RejectsBadInput) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"service":"a.b","version":1})", "missing field `token`"},
        {R"({"token":"t","version":1})", "missing field `service`"},
        {R"({"token":"t","service":"a.b"})", "missing field `version`"},
        {R"({"token":"t","service":"a.b","version":3})", "unknown UnifiedPush version 3"},
        {R"({"token":"t","service":"a.b","version":0})", "unknown UnifiedPush version 0"},
        {R"({"token":"t","service":"a.b","version":255})", "unknown UnifiedPush version 255"},
        {R"({"token":"t","service":"a.b","version":256})",
         "invalid value for `version`: integer 256, expected an integer from 0 to 255"},
        {R"({"token":"t","service":"a.b","version":-1})",
         "invalid value for `version`: integer -1, expected an integer from 0 to 255"},
        {R"({"token":"t","service":"a.b","version":"2"})",
         "invalid type for `version`: string \"2\", expected an integer"},
        {R"({"token":"t","service":"a.b","version":1.5})",
         "invalid type for `version`: floating point 1.5, expected an integer"},
        {R"({"token":"t","service":"a.b","version":null})",
         "invalid type for `version`: null, expected an integer"},
        {R"({"token":1,"service":"a.b","version":1})",
         "invalid type for `token`: integer 1, expected a string"},
        {R"({"token":"t","service":"a.b","version":1,"description":null})",
         "invalid type for `description`: null, expected a string"},
        {R"({"token":"t","service":"a.b","version":1,"vapid":5})",
         "invalid type for `vapid`: integer 5, expected a string"},
        {R"({"token":"t","token":"u","service":"a.b","version":1})",
         "duplicate key `token` at line 1 column 20"},
        {R"(["t"])", "invalid type: array, expected struct Registration"},
    };
    // ASSERT_FALSE ends the test before error() could be called on a result that succeeded.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = read_registration(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), message);
    }
}

// Optional fields show as None or Some("...") and the version by its enumerator name.
TEST(Registration, DebugForm) {
    Registration r{"t", "s", "", std::nullopt, "c", std::nullopt, UpVersion::V1};
    EXPECT_EQ(r.debug(),
              "Registration { token: \"t\", service: \"s\", description: \"\", vapid: None, "
              "channel_id: Some(\"c\"), endpoint: None, version: V1 }");
    // The quote and newline in the description must appear escaped inside the debug text.
    r.description = "say \"hi\"\n";
    r.version = UpVersion::V2;
    EXPECT_NE(r.debug().find("description: \"say \\\"hi\\\"\\n\""), std::string::npos);
    EXPECT_TRUE(r.debug().ends_with("version: V2 }"));
}

TEST(Quoted, EscapesLikeADebugString) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t", R"("\n\r\t")"},     {std::string("a\0b", 3), R"("a\0b")"},
        {"\x1b[0m", R"("\u{1b}[0m")"}, {"\x7f", R"("\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},   {"\xC3\xA9 \xE2\x80\xA6 '", "\"\xC3\xA9 \xE2\x80\xA6 '\""},
        {"\xff", R"("\u{fffd}")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted(in), out);
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional("x"), "Some(\"x\")");
    EXPECT_EQ(quoted_or_none(std::nullopt), "none");
    EXPECT_EQ(quoted_or_none("x"), "\"x\"");
}

// Reads an escaped text back: what escape_controls made of a text names that text alone.
std::string unescape(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            out.push_back(shown[i]);
            continue;
        }
        // at() is used rather than [], so a backslash at the very end throws instead of reading
        // past the text.
        const char kind = shown.at(++i);
        if (kind == '\\') {
            out.push_back('\\');
        } else if (kind == 'n' || kind == 'r' || kind == 't') {
            out.push_back(kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t');
        } else if (kind == 'x') {
            // \x is followed by two hex digits naming one raw byte, e.g. "\x1b" gives 0x1B. i then
            // skips the two digits.
            out.push_back(static_cast<char>(std::stoi(std::string(shown.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            EXPECT_EQ(kind, 'u');
            const auto code = static_cast<char32_t>(std::stoi(std::string(shown.substr(i + 1, 4)), nullptr, 16));
            i += 4;
            // Every escaped code point is below U+10000: three bytes at most.
            if (code < 0x800) {
                // Two-byte form. For U+0085: 0xC0 | (0x85 >> 6) = 0xC2, and the shared last byte
                // 0x80 | 0x05 = 0x85, which gives C2 85.
                out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            } else {
                // Three-byte form. For U+202E: 0xE0 | 0x2 = 0xE2, then 0x80 | (0x80 & 0x3F) =
                // 0x80, then 0x80 | 0x2E = 0xAE, which gives E2 80 AE.
                out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            }
            // The final continuation byte is the same in both forms: the low six bits.
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// Outside text as the journal and quelmarctl show it: nothing that drives a terminal, breaks a
// line, turns the text around or hides in it stays raw, and no text reads like another's escape.
TEST(Escape, ControlsFormatCharactersAndTheBackslash) {
    // Each case is checked twice: against its exact shown form, and by reading that form back to
    // the original bytes.
    const struct {
        std::string in, shown;
    } cases[] = {
        {"plain ä 中 e\xcc\x81", "plain ä 中 e\xcc\x81"},
        {"a\x1b]0;T\x07" "b\x7f", "a\\x1b]0;T\\x07b\\x7f"},
        {"1\n2\t3\r", "1\\n2\\t3\\r"},
        // The text "\x1b" is not ESC, and shows so.
        {"app\\x1b]0;", "app\\\\x1b]0;"},
        {"\\", "\\\\"},
        {"\u009b31m\u0085", "\\u009b31m\\u0085"},
        // Bidirectional controls: embeddings, overrides, isolates, the marks.
        {"\u202a\u202e\u2066\u2069\u200e\u200f\u061c", "\\u202a\\u202e\\u2066\\u2069\\u200e\\u200f\\u061c"},
        // Invisible format characters and the separators.
        {"p\u200bay\u200c\u200d\u2060\u2064\ufeff", "p\\u200bay\\u200c\\u200d\\u2060\\u2064\\ufeff"},
        {"\u2028\u2029", "\\u2028\\u2029"},
        // Neighbours that are visible stay.
        {"\u00a0\u2010\u2070\uff01", "\u00a0\u2010\u2070\uff01"},
        // Bytes that are not UTF-8.
        {"bad \xff\xc3(", "bad \\xff\\xc3("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // A combining accent (U+0301), a no-break space and the other visible neighbours pass
        // through raw. Only controls, format characters, line and paragraph separators, bytes that
        // are not UTF-8 and the backslash are escaped.
        const std::string shown = escape_controls(c.in);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(unescape(shown), c.in);  // one-to-one
    }
}

// The test fixes Offline's underlying value at 3 and the names debug_name gives.
TEST(UpVersionAndStatus, NumbersAndNames) {
    EXPECT_EQ(up_version_from_number(1).value(), UpVersion::V1);
    EXPECT_EQ(up_version_from_number(2).value(), UpVersion::V2);
    EXPECT_EQ(up_version_from_number(7).error().to_string(), "unknown UnifiedPush version 7");
    EXPECT_EQ(to_number(UpVersion::V2), 2);
    EXPECT_EQ(debug_name(UpVersion::V1), "V1");
    EXPECT_EQ(static_cast<std::int32_t>(ConnectionStatus::Offline), 3);
    EXPECT_EQ(debug_name(ConnectionStatus::Unknown), "Unknown");
    EXPECT_EQ(debug_name(ConnectionStatus::Online), "Online");
}

// A missing record_payloads reads as false and unknown keys are ignored. A repeated key never
// reaches from_json, because json::parse already rejects it.
TEST(Settings, JsonForm) {
    EXPECT_EQ(json::compact(Settings{true}.to_json()).value(), R"({"record_payloads":true})");
    EXPECT_EQ(Settings::from_json(parse("{}")).value(), Settings{false});
    EXPECT_EQ(Settings::from_json(parse(R"({"x":1,"record_payloads":true})")).value(),
              Settings{true});
    EXPECT_EQ(Settings::from_json(parse(R"({"record_payloads":"yes"})")).error().to_string(),
              "invalid type for `record_payloads`: string \"yes\", expected a boolean");
    EXPECT_FALSE(json::parse(R"({"record_payloads":true,"record_payloads":false})"));
}

// Exactly one value may appear, with whitespace around it; empty text fails. pretty indents by two
// spaces, keeps the stored key order (b before a) and leaves an empty object as {} on one line.
TEST(Json, StrictParsingAndLayouts) {
    EXPECT_EQ(json::parse(R"({"a":{"b":1,"b":2}})").error().to_string(),
              "duplicate key `b` at line 1 column 15");
    EXPECT_TRUE(json::parse(R"({"a":{"b":1},"c":{"b":2}})"));  // same key in two objects
    EXPECT_FALSE(json::parse("{} {}"));
    EXPECT_FALSE(json::parse("{} x"));
    EXPECT_TRUE(json::parse("  {}\n\t "));
    EXPECT_FALSE(json::parse(""));
    EXPECT_EQ(json::pretty(parse(R"({"b":[1,{"c":null}],"a":{}})")).value(),
              "{\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"a\": {}\n}");
}

// Lines and columns count from 1. A duplicate key is placed at its closing quote: in
// {"a":{"b":1,"b":2}} the second "b" closes at column 15. Trailing text is placed at its first
// character.
TEST(Json, ReadingIsStrictAndNamesThePlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"a\": 1,\n  \"b\": 2,\n  \"a\": 3}", "duplicate key `a` at line 3 column 5"},
        {R"([{"k":1},{"k":2,"k":3}])", "duplicate key `k` at line 1 column 19"},
        {R"({"\u0061":1,"a":2})", "duplicate key `a` at line 1 column 15"},  // escapes count as the key
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1\n x", "trailing characters at line 2 column 2"},
        {"{\"a\": tru}", "syntax error at line 1 column 7"},
        {"[1,]", "syntax error at line 1 column 4"},
        {"{\"a\":1,}", "syntax error at line 1 column 8"},
        {"// c\n{}", "syntax error at line 1 column 1"},
        {"\"\xff\"", "syntax error at line 1 column 2"},
        {"", "incomplete JSON at line 1 column 1"},
        {"{\"a\":", "incomplete JSON at line 1 column 6"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = json::parse(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), message);
    }
    // Numbers: integers of either sign and size, and doubles read to the nearest value.
    auto doc = parse(R"([0, 255, -1, 18446744073709551615, -9223372036854775808, 1.5, 2.5e-300])");
    const auto& a = doc.get_array();
    EXPECT_EQ(json::convert<std::uint8_t>(a[1], "n").value(), 255);
    EXPECT_EQ(json::convert<std::uint64_t>(a[3], "n").value(), 18446744073709551615U);
    EXPECT_EQ(json::convert<std::int64_t>(a[4], "n").value(), INT64_MIN);
    EXPECT_EQ(json::convert<std::int64_t>(a[3], "n").error().to_string(),
              "invalid value for `n`: integer 18446744073709551615, expected a signed 64-bit integer");
    // Exact equality: the double must be read to the nearest representable value.
    EXPECT_EQ(a[6].get_double(), 2.5e-300);
    EXPECT_EQ(json::compact(doc).value(),
              "[0,255,-1,18446744073709551615,-9223372036854775808,1.5,2.5e-300]");
}

TEST(Json, WritingKeepsTheStoredLayout) {
    // Escapes: quote, backslash, the short forms, other controls as \u00xx; DEL, '/' and
    // non-ASCII as they are.
    json::Json s(std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80"));
    EXPECT_EQ(json::compact(s).value(),
              "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80\"");
    // Whole numbers keep ".0" and exponents have at least two digits (1e-05). 1e15 switches to
    // exponent form while 123456789012345.0 does not. Infinity is written as null.
    const std::pair<double, const char*> doubles[] = {
        {1.0, "1.0"},      {-2.0, "-2.0"},   {0.0, "0.0"},     {1.5, "1.5"},
        {0.1, "0.1"},      {1e20, "1e+20"},  {1e15, "1e+15"},  {123456789012345.0, "123456789012345.0"},
        {0.0001, "0.0001"}, {1e-5, "1e-05"}, {2.5e-300, "2.5e-300"},
        {1.0 / 0.0, "null"},
    };
    for (const auto& [d, text] : doubles) EXPECT_EQ(json::compact(json::Json(d)).value(), text);
    // Invalid UTF-8 cannot be stored; the lossy form replaces each broken sequence.
    const std::tuple<std::string, const char*, const char*> invalid[] = {
        {"a\xff", "invalid UTF-8 byte at index 1: 0xFF", "\"a\xef\xbf\xbd\""},
        {"\xc3z", "invalid UTF-8 byte at index 1: 0x7A", "\"\xef\xbf\xbdz\""},
        {"\xed\xa0\x80", "invalid UTF-8 byte at index 1: 0xA0",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a UTF-16 surrogate
        {"x\xe2\x82", "incomplete UTF-8 string; last byte: 0x82", "\"x\xef\xbf\xbd\""},
    };
    for (const auto& [bytes, error, lossy] : invalid) {
        SCOPED_TRACE(bytes);
        // An invalid string anywhere inside a document makes pretty fail, while compact_lossy
        // always returns text.
        EXPECT_EQ(json::pretty(json::Json{{"k", bytes}}).error().to_string(), error);
        EXPECT_EQ(json::compact_lossy(json::Json(bytes)), lossy);
    }
}

TEST(Error, ChainAndReport) {
    // Each context() wraps the error from outside, so to_string lists the outermost first, joined
    // by ": ". The last link is the system's text for errno 13.
    Error e = Error::from_errno(13).context("reading /x").context("opening /x");
    EXPECT_EQ(e.to_string(), "opening /x: reading /x: Permission denied");
    EXPECT_EQ(e.report(),
              "Error: opening /x\n\nCaused by:\n    0: reading /x\n    1: Permission denied\n");
    // report numbers the causes only when there are two or more. With one cause it is indented and
    // unnumbered, and with none there is no "Caused by" section.
    EXPECT_EQ(Error("a").context("b").report(), "Error: b\n\nCaused by:\n    a\n");
    EXPECT_EQ(Error("alone").report(), "Error: alone\n");
    // An Error converts to a failed Status, and context() on that Status wraps its error the same
    // way.
    Status failed = Error("cause");
    EXPECT_EQ(std::move(failed).context("step").error().to_string(), "step: cause");
}

// ---- validate

TEST(ValidateToken, Table) {
    using validate::Invalid;
    // The limit is 100 bytes, and length is checked before content. C0 controls, DEL and C1
    // controls (U+0085, U+009F) are rejected; a no-break space and a zero-width space are
    // accepted.
    const std::pair<std::string, std::optional<Invalid>> cases[] = {
        {"", Invalid::token_empty()},
        {std::string(100, 'a'), std::nullopt},
        {std::string(101, 'a'), Invalid::token_too_long(101)},
        {std::string(102, '\n'), Invalid::token_too_long(102)},  // length is checked first
        {"with space", std::nullopt},
        {"tab\there", Invalid::token_control()},
        {"new\nline", Invalid::token_control()},
        {std::string("nul\0", 4), Invalid::token_control()},
        {"del\x7f", Invalid::token_control()},
        {"c1\xC2\x85", Invalid::token_control()},
        {"c1\xC2\x9F", Invalid::token_control()},
        {"nbsp\xC2\xA0", std::nullopt},
        {"zero\xE2\x80\x8Bwidth", std::nullopt},
        {"\xC3\xA9t\xC3\xA9", std::nullopt},
    };
    for (const auto& [token, expected] : cases) {
        SCOPED_TRACE(quoted(token));
        EXPECT_EQ(validate::token(token), expected);
    }
    std::string wide;
    // 51 two-byte characters make 102 bytes, over the limit although there are only 51 characters.
    for (int i = 0; i < 51; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(validate::token(wide)->to_string(), "token is 102 bytes, limit is 100");
    EXPECT_EQ(validate::token("")->to_string(), "token is empty");
    EXPECT_EQ(validate::token("\t")->to_string(), "token contains control characters");
}

// The checks run in this order: length, then empty, then a dot at either end, then ':' unique
// names, then each element, then the element count. This is why "." followed by 300 'a' fails on
// length and "1org" fails on its digit. An empty name has no "malformed" prefix.
TEST(ValidateServiceName, Table) {
    const std::string prefix = "service name is malformed: ";
    // 2 + 253 = 255 bytes, exactly the limit.
    std::string long_ok = "a." + std::string(253, 'b');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"org.example.App-2", std::nullopt},
        {"a.b", std::nullopt},
        {"_x.y_-z", std::nullopt},
        {long_ok, std::nullopt},
        {long_ok + "c", prefix + "longer than 255 bytes"},
        {"." + std::string(300, 'a'), prefix + "longer than 255 bytes"},
        {"", "service name is empty"},
        {".org.example", prefix + "leading or trailing dot"},
        {"org.example.", prefix + "leading or trailing dot"},
        {":1.42", prefix + "unique names are not well-known names"},
        {"org..example", prefix + "empty element"},
        {"org.2app", prefix + "element starts with a digit"},
        {"org.example.app/x", prefix + "illegal character in element"},
        {"org.ex\xC3\xA4mple", prefix + "illegal character in element"},
        {"org.a b", prefix + "illegal character in element"},
        {"1org", prefix + "element starts with a digit"},  // element checks come first
        {"org", prefix + "fewer than two elements"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        auto r = validate::service_name(name);
        // The error's text is compared; nullopt means the name is valid.
        EXPECT_EQ(r ? std::optional(r->to_string()) : std::nullopt, expected);
    }
}

TEST(ValidateVapid, Table) {
    // 87 unpadded base64url characters encode 65 bytes. The middle part covers the alphabet's
    // digits, '-' and '_'.
    const std::string good = std::string(43, 'A') + "abcXYZ019-_" + std::string(33, 'z');
    ASSERT_EQ(good.size(), 87U);
    const std::string length = "VAPID key is malformed: not 87 base64url characters";
    const std::string alphabet = "VAPID key is malformed: not base64url";
    // Length is checked first: good + "=" has 88 characters and fails on length. The same '=' in
    // an 87-character key fails on the alphabet.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {good, std::nullopt},
        {good + "=", length},
        {good.substr(1), length},
        {"", length},
        {good.substr(1) + "+", alphabet},
        {good.substr(1) + "=", alphabet},
        {good.substr(1) + "/", alphabet},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        auto r = validate::vapid(key);
        EXPECT_EQ(r ? std::optional(r->to_string()) : std::nullopt, expected);
    }
}

// The description is cut to at most 100 bytes and never inside a UTF-8 character. Whitespace and
// controls are kept as they are.
TEST(ValidateDescription, CutsOnACharacterBoundary) {
    EXPECT_EQ(validate::description(std::string(101, 'x')), std::string(100, 'x'));
    EXPECT_EQ(validate::description(std::string(100, 'x')), std::string(100, 'x'));
    EXPECT_EQ(validate::description(" \t keep \n"), " \t keep \n");
    // Byte 100 is the second byte of "é": the character goes whole.
    std::string straddling = std::string(99, 'x') + "\xC3\xA9" + "tail";
    EXPECT_EQ(validate::description(straddling), std::string(99, 'x'));
    // A four-byte character starting at byte 98.
    std::string emoji = std::string(98, 'x') + "\xF0\x9F\x98\x80";
    EXPECT_EQ(validate::description(emoji), std::string(98, 'x'));
    // Ending exactly at byte 100 keeps it.
    std::string exact = std::string(98, 'x') + "\xC3\xA9" + "z";
    // 98 + 2 = 100 bytes, so "é" fits whole and only the "z" is dropped.
    EXPECT_EQ(validate::description(exact), std::string(98, 'x') + "\xC3\xA9");
}

}  // namespace
}  // namespace quelmar

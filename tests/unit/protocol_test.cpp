/*
 * Tests the Autopush wire protocol in four stages: outgoing messages rendering as compact JSON
 * text, incoming text parsing into typed messages, notification payload decoding, and mapping
 * parsed messages to transport events. Every parse failure carries the fixed message "malformed
 * JSON from Autopush" over a chain that holds the JSON reader's own reason. The helpers
 * notification_of, payload_of and event_of parse a fixed text and expect it to succeed, so each
 * test states only the part it checks. The log tests attach a LogCapture to a named logger and
 * compare the exact lines it collected.
 */
#include "transport/autopush/protocol.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace quelmar::autopush {
namespace {

using testing::LogCapture;

// Keys come out sorted by byte, e.g. "channelID" < "key" < "messageType" < "uaid". An absent
// optional such as a Hello without a uaid or a Register without a key is left out rather than
// written as null, and the quote inside the Ack version is escaped.
TEST(Outgoing, CompactTextWithKeysInByteOrder) {
    const std::pair<Outgoing, std::string> cases[] = {
        {Outgoing::Hello{}, R"({"messageType":"hello"})"},
        {Outgoing::Hello{"u-1"}, R"({"messageType":"hello","uaid":"u-1"})"},
        {Outgoing::Register{"c1", std::nullopt}, R"({"channelID":"c1","messageType":"register"})"},
        {Outgoing::Register{"c1", "BKey"},
         R"({"channelID":"c1","key":"BKey","messageType":"register"})"},
        {Outgoing::Unregister{"c1"}, R"({"channelID":"c1","messageType":"unregister"})"},
        {Outgoing::Ack{"c1", "v\"1"},
         R"({"messageType":"ack","updates":[{"channelID":"c1","version":"v\"1"}]})"},
    };
    for (const auto& [message, text] : cases) {
        // The same message must render identically through to_text and through compacting its
        // to_json value, so both paths share one key order and escaping.
        EXPECT_EQ(message.to_text(), text);
        // The JSON value and the text agree.
        EXPECT_EQ(json::compact(message.to_json()).value(), text);
    }
}

TEST(Outgoing, RenderingInvalidUtf8DoesNotFail) {
    // Only the prefix is checked, so how the lone 0xff byte is written out is left open; the point
    // is that rendering returns text instead of failing.
    std::string text = Outgoing(Outgoing::Unregister{"\xff"}).to_text();
    EXPECT_EQ(text.rfind(R"({"channelID":")", 0), 0u);
}

// The table shows the defaults: a missing status reads as 0, a missing channelID as "", and a null
// uaid as absent. An empty pushEndpoint becomes absent, unknown fields such as ttl are dropped,
// and the data field is decoded. The messageType match is case-sensitive, so "Hello" lands in
// Other, and white space around the object is accepted.
TEST(Incoming, ParsesEachKnownMessage) {
    struct Case {
        std::string text;
        Incoming expected;
    };
    const std::vector<Case> cases = {
        {R"({"messageType":"hello","uaid":"u1","status":200})", {Incoming::Hello{"u1", 200}}},
        {R"({"messageType":"hello","status":200})", {Incoming::Hello{std::nullopt, 200}}},
        {R"({"messageType":"hello","uaid":null})", {Incoming::Hello{std::nullopt, 0}}},
        {R"({"messageType":"register","channelID":"c","pushEndpoint":"https://e/1","status":200})",
         {Incoming::Register{"c", "https://e/1", 200}}},
        {R"({"messageType":"register","pushEndpoint":"","status":409})",
         {Incoming::Register{"", std::nullopt, 409}}},
        {R"({"messageType":"unregister","channelID":"c","status":200})",
         {Incoming::Unregister{"c", 200}}},
        {R"({"messageType":"unregister"})", {Incoming::Unregister{"", 0}}},
        {R"({"messageType":"notification","channelID":"c","data":"aGk","version":"v1","ttl":60})",
         {Incoming::Notification{"c", "hi", "v1"}}},
        {R"({"messageType":"notification"})", {Incoming::Notification{"", "", ""}}},
        {R"({"messageType":"ping"})", {Incoming::Other{"ping"}}},
        {R"({"messageType":"broadcast","broadcasts":{}})", {Incoming::Other{"broadcast"}}},
        {R"({"messageType":"Hello","status":200})", {Incoming::Other{"Hello"}}},
        {R"({"messageType":""})", {Incoming::Other{""}}},
        {" \n{\"messageType\":\"ping\"}\n ", {Incoming::Other{"ping"}}},
    };
    for (const auto& c : cases) {
        auto parsed = Incoming::parse(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().to_string();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// The rejected forms are: non-objects, a missing or non-string messageType, duplicate keys, text
// after the object, a status that is negative, above 65535, fractional or quoted, fields of the
// wrong JSON type, and truncated input.
TEST(Incoming, UnreadableMessagesKeepTheReadersTextAsCause) {
    const std::vector<std::string> cases = {
        "",
        "{}",
        "[]",
        "\"hello\"",
        R"({"status":200})",
        R"({"messageType":5})",
        R"({"messageType":null})",
        R"({"messageType":"hello","messageType":"hello"})",
        R"({"messageType":"hello"} x)",
        R"({"messageType":"hello"}{})",
        R"({"messageType":"hello","status":-1})",
        R"({"messageType":"hello","status":65536})",
        R"({"messageType":"hello","status":200.0})",
        R"({"messageType":"hello","status":"200"})",
        R"({"messageType":"hello","uaid":7})",
        R"({"messageType":"register","channelID":["c"]})",
        R"({"messageType":"register","pushEndpoint":false})",
        R"({"messageType":"notification","data":1})",
        R"({"messageType":"hello")",
    };
    for (const auto& text : cases) {
        auto parsed = Incoming::parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().message(), "malformed JSON from Autopush") << text;
        // At least two links in the chain means the outer message plus at least one cause from the
        // reader.
        EXPECT_GE(parsed.error().chain().size(), 2u) << text;
    }
    auto dup = Incoming::parse(R"({"messageType":"hello","messageType":"hello"})");
    // The duplicate-key reason appears somewhere in the rendered chain, so it is searched for
    // rather than matched whole.
    EXPECT_NE(dup.error().to_string().find("duplicate key `messageType`"), std::string::npos);
    auto missing = Incoming::parse("{}");
    // The full text is the outer message, a colon, and the cause, e.g. "missing field
    // `messageType`" for the empty object.
    EXPECT_EQ(missing.error().to_string(),
              "malformed JSON from Autopush: missing field `messageType`");
}

Incoming::Notification notification_of(const std::string& data_json) {
    // data_json is spliced in as a raw JSON value, so callers pass quoted strings for string data.
    auto parsed = Incoming::parse(R"({"messageType":"notification","data":)" + data_json + "}");
    EXPECT_TRUE(parsed.ok());
    return std::get<Incoming::Notification>(parsed->message);
}

std::string payload_of(const std::string& data_json) {
    auto notification = notification_of(data_json);
    // A successful decode leaves undecodable unset, so payload_of also fails the test when
    // decoding failed.
    EXPECT_EQ(notification.undecodable, std::nullopt) << data_json;
    return notification.payload;
}

TEST(Incoming, PayloadIsBase64urlUnpaddedThenPadded) {
    // The capture is on the protocol logger, where decode warnings go.
    LogCapture logs(log::PROTOCOL);
    EXPECT_EQ(payload_of(R"("aGk")"), "hi");
    EXPECT_EQ(payload_of(R"("aGk=")"), "hi");
    // "_-8" uses the URL-safe alphabet and decodes to the two bytes 0xff 0xef.
    EXPECT_EQ(payload_of(R"("_-8")"), "\xff\xef");
    EXPECT_EQ(payload_of(R"("")"), "");
    // The good cases, including empty data, must log nothing.
    EXPECT_TRUE(logs.lines().empty());

    // Not canonical, wrong alphabet, leftover bits: one warning each, and the push is marked as
    // undeliverable rather than passed on as an empty one.
    const std::vector<std::string> bad = {R"("aGk==")", R"("/+8")", R"("aGl")", R"("a")"};
    for (const auto& data : bad) {
        auto notification = notification_of(data);
        EXPECT_NE(notification.undecodable, std::nullopt) << data;
        EXPECT_EQ(notification.payload, "") << data;
        // An undecodable notification produces no transport event at all.
        EXPECT_EQ(to_event(Incoming{notification}), std::nullopt) << data;
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), bad.size());
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("warning quelmard::autopush::protocol: could not base64url-decode a "
                             "push payload: ",
                             0),
                  0u)
            << line;
        // The reason of the padded attempt follows the colon.
        EXPECT_GT(line.size(), std::string("warning quelmard::autopush::protocol: could not "
                                           "base64url-decode a push payload: ")
                                   .size());
    }
}

// Numbers keep their JSON spelling (7, -3, 1.5) and strings are taken as they are. Null, booleans,
// arrays, objects and an absent version all give "". Unlike uaid, a wrong type here never makes
// the parse fail.
TEST(Incoming, VersionTextByJsonType) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(,"version":7)", "7"},      {R"(,"version":-3)", "-3"},
        {R"(,"version":1.5)", "1.5"},  {R"(,"version":"abc")", "abc"},
        {R"(,"version":"")", ""},      {R"(,"version":null)", ""},
        {R"(,"version":true)", ""},    {R"(,"version":[1])", ""},
        {R"(,"version":{"a":1})", ""}, {"", ""},
    };
    for (const auto& [fragment, expected] : cases) {
        auto parsed = Incoming::parse(R"({"messageType":"notification")" + fragment + "}");
        ASSERT_TRUE(parsed.ok()) << fragment;
        EXPECT_EQ(std::get<Incoming::Notification>(parsed->message).version, expected) << fragment;
    }
}

std::optional<TransportEvent> event_of(const std::string& text) {
    auto parsed = Incoming::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return to_event(*parsed);
}

// A hello becomes Connected only with status 200; with no status it reads as 0 and becomes a final
// Disconnected whose reason quotes that status.
TEST(ToEvent, MapsServerMessagesToTransportEvents) {
    EXPECT_EQ(event_of(R"({"messageType":"hello","status":200,"uaid":"u"})"),
              (TransportEvent{event::Connected{"u"}}));
    EXPECT_EQ(event_of(R"({"messageType":"hello","status":200})"),
              (TransportEvent{event::Connected{std::nullopt}}));
    EXPECT_EQ(event_of(R"({"messageType":"hello"})"),
              (TransportEvent{event::Disconnected{"server rejected hello with status 0", false}}));
    // An overloaded or failing server may take us later; any other refusal is final.
    const std::pair<int, bool> refusals[] = {{409, false}, {401, false}, {429, true},
                                             {500, true},  {503, true},  {599, true}};
    for (const auto& [status, retry] : refusals) {
        EXPECT_EQ(event_of(R"({"messageType":"hello","uaid":"u","status":)" +
                           std::to_string(status) + "}"),
                  (TransportEvent{event::Disconnected{
                      "server rejected hello with status " + std::to_string(status), retry}}))
            << status;
    }
    // The status of register and unregister answers is passed on for the engine to judge.
    EXPECT_EQ(
        event_of(R"({"messageType":"register","channelID":"c","pushEndpoint":"","status":200})"),
        (TransportEvent{event::Registered{"c", std::nullopt, 200}}));
    EXPECT_EQ(
        event_of(R"({"messageType":"register","channelID":"c","pushEndpoint":"e","status":500})"),
        (TransportEvent{event::Registered{"c", "e", 500}}));
    EXPECT_EQ(event_of(R"({"messageType":"unregister","channelID":"c","status":404})"),
              (TransportEvent{event::Unregistered{"c", 404}}));
    EXPECT_EQ(
        event_of(R"({"messageType":"notification","channelID":"c","data":"aGk","version":42})"),
        (TransportEvent{event::Notification{"c", "hi", "42"}}));
}

TEST(ToEvent, OtherMessagesAreIgnoredWithADebugLine) {
    // This captures the autopush logger, not the protocol one used for payload warnings.
    LogCapture logs(log::AUTOPUSH);
    auto logger = log::logger(log::AUTOPUSH);
    auto level = logger->level();
    // The logger is raised to debug only around the calls and then put back, so the level does not
    // leak into later tests.
    logger->set_level(log::Level::debug);
    EXPECT_EQ(event_of(R"({"messageType":"ping"})"), std::nullopt);
    EXPECT_EQ(event_of(R"({"messageType":"broadcast"})"), std::nullopt);
    EXPECT_EQ(event_of(R"({"messageType":"Hello","status":200})"), std::nullopt);
    logger->set_level(level);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"debug quelmard::autopush: ignoring 'ping' message",
                                        "debug quelmard::autopush: ignoring 'broadcast' message",
                                        "debug quelmard::autopush: ignoring 'Hello' message"}));
}

TEST(ChannelId, RandomVersion4Uuid) {
    // The pattern requires lowercase hex, version digit 4 in the third group and a variant digit
    // of 8, 9, a or b in the fourth.
    static const std::regex form(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto a = new_channel_id(system_random());
    auto b = new_channel_id(system_random());
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    // Two draws must differ, which catches a fixed or reused random source.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quelmar::autopush

/*
 * Checks the texts the distributor gives its commands and notifications for logging and the
 * watchdog, the shortening of tokens to eight characters plus an ellipsis, and how registration
 * outcomes compare. Strings are quoted with their quotes, backslashes and newlines escaped, and
 * optional parts such as the channel or the count of waiting callers appear only when present.
 */
#include "distributor/messages.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quelmar {
namespace {

// Gives a registration with a channel, so the command texts that use it include the channel part.
Registration registration() {
    Registration r;
    r.token = "tok";
    r.service = "org.example.App";
    r.description = "Chat";
    r.channel_id = "c1";
    r.version = UpVersion::V2;
    return r;
}

// Two pending replies make the text end "with 2 callers waiting". The fresh registration has no
// channel and no replies, so both of those clauses drop out of its text.
TEST(CommandText, NamesTheCommandAndWhatItIsAbout) {
    auto [a, ra] = runtime::oneshot<RegisterOutcome>();
    auto [b, rb] = runtime::oneshot<RegisterOutcome>();
    command::Register reg{registration(), {}};
    reg.replies.push_back(std::move(a));
    reg.replies.push_back(std::move(b));
    Registration fresh = registration();
    fresh.channel_id.reset();

    EXPECT_EQ(debug(Command{std::move(reg)}),
              "Register for \"org.example.App\" (token tok…, channel \"c1\") with 2 callers "
              "waiting");
    EXPECT_EQ(debug(Command{command::Register{fresh, {}}}),
              "Register for \"org.example.App\" (token tok…)");
    EXPECT_EQ(debug(Command{command::Unregister{registration()}}),
              "Unregister for \"org.example.App\" (token tok…, channel \"c1\")");
    EXPECT_EQ(debug(Command{command::ForceUnregister{registration()}}),
              "ForceUnregister for \"org.example.App\" (token tok…, channel \"c1\")");
    EXPECT_EQ(debug(Command{command::Connect{}}), "Connect");
    EXPECT_EQ(debug(Command{command::Disconnect{}}), "Disconnect");
    EXPECT_EQ(debug(Command{command::Wait{}}), "Wait");
    // The quote in the channel and the newline in the version both appear escaped inside the
    // quotes.
    EXPECT_EQ(debug(Command{command::Ack{"c\"1", "v\n"}}),
              "Ack of version \"v\\n\" on channel \"c\\\"1\"");
}

// The watchdog names the command in flight as it is, without wrapping it.
TEST(CommandText, InFlightCommandIsNamedPlainly) {
    // An empty optional reads "no command"; a present one reads exactly as its command does, with
    // no wrapper.
    EXPECT_EQ(debug(std::optional<Command>{}), "no command");
    EXPECT_EQ(debug(std::optional<Command>{command::Connect{}}), "Connect");
    EXPECT_EQ(debug(std::optional<Command>{command::Ack{"c", "v"}}),
              "Ack of version \"v\" on channel \"c\"");
}

TEST(NotifyText, NamesAndQuotedToken) {
    EXPECT_EQ(debug(Notify{notify::Registrations{}}), "Registrations");
    EXPECT_EQ(debug(Notify{notify::Status{}}), "Status");
    EXPECT_EQ(debug(Notify{notify::Settings{}}), "Settings");
    EXPECT_EQ(debug(Notify{notify::Messages{"tok"}}), "Messages(\"tok\")");
    // Both the quote and the backslash are escaped inside the quoted token.
    EXPECT_EQ(debug(Notify{notify::Messages{"a\"b\\"}}), "Messages(\"a\\\"b\\\\\")");
}

TEST(ShortToken, EightScalarValuesAndAlwaysTheEllipsis) {
    const std::pair<std::string, std::string> cases[] = {
        {"0123456789", "01234567…"},
        {"abc", "abc…"},
        {"abcdefgh", "abcdefgh…"},
        {"abcdefghi", "abcdefgh…"},
        {"", "…"},
        // Two-byte and four-byte characters count once each; the cut never splits one.
        {"ääääääääää", "ääääääää…"},
        {"😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀…"},
        {"a€b€c€d€e€", "a€b€c€d€…"},
    };
    // The cut counts characters, not bytes: "a€b€c€d€e€" keeps its first eight characters, and the
    // ellipsis is added even when nothing was cut.
    for (const auto& [token, expected] : cases) {
        EXPECT_EQ(short_token(token), expected) << token;
    }
}

TEST(RegisterOutcome, ComparesReasonsByText) {
    std::string reason = "INTERNAL_ERROR";
    // A failure reason given from a separate string's c_str still equals the constant, so equality
    // depends on the text, not on the pointer.
    EXPECT_EQ(RegisterOutcome::failed(INTERNAL_ERROR), RegisterOutcome::failed(reason.c_str()));
    EXPECT_NE(RegisterOutcome::failed(INTERNAL_ERROR), RegisterOutcome::failed(VAPID_REQUIRED));
    EXPECT_NE(RegisterOutcome::failed(INTERNAL_ERROR), RegisterOutcome::succeeded());
    EXPECT_EQ(RegisterOutcome::succeeded(), RegisterOutcome::succeeded());
    EXPECT_TRUE(RegisterOutcome::succeeded().ok());
    EXPECT_FALSE(RegisterOutcome::failed(VAPID_REQUIRED).ok());
}

}  // namespace
}  // namespace quelmar

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace quelmar {
namespace {

// The logging set-up reads the environment once per process; nothing else in this program logs.
TEST(Log, LevelsComeFromTheEnvironmentPerTarget) {
    ::setenv("SPDLOG_LEVEL", "warn,quelmard::ntfy=debug,quelmard::later=trace", 1);
    log::init();
    ::unsetenv("SPDLOG_LEVEL");
    EXPECT_EQ(log::logger(log::NTFY)->level(), spdlog::level::debug);
    EXPECT_EQ(log::logger(log::CORE)->level(), spdlog::level::warn);
    EXPECT_EQ(log::logger(log::PERSIST)->level(), spdlog::level::warn);
    // Targets created on first use get their level too.
    EXPECT_EQ(log::logger("quelmard::later")->level(), spdlog::level::trace);
    EXPECT_EQ(log::logger("quelmard::other")->level(), spdlog::level::warn);
    EXPECT_EQ(log::logger("quelmard::other").get(), log::logger("quelmard::other").get());
    log::init();  // harmless a second time
    EXPECT_EQ(log::logger(log::NTFY)->level(), spdlog::level::debug);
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

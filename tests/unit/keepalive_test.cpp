// The keep-alive learning rule, against a model of a NAT that forgets a connection silent for
// longer than its limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "transport/keepalive.hpp"

namespace quelmar {
namespace {

using namespace std::chrono_literals;
using net::IdleLimit;
using net::KeepAliveLearner;

struct Network {
    std::chrono::seconds limit;  // a silence longer than this kills the connection
    std::int64_t clock = 1'700'000'000;
    int failures = 0;
    std::chrono::seconds elapsed{0};

    // One ping after the learner's interval; true when it was answered.
    bool ping(KeepAliveLearner& learner) {
        auto idle = learner.interval();
        elapsed += std::chrono::duration_cast<std::chrono::seconds>(idle);
        clock += std::chrono::duration_cast<std::chrono::seconds>(idle).count();
        if (idle < limit) {
            learner.answered(idle);
            return true;
        }
        ++failures;
        learner.died(idle);
        return false;
    }
};

// From nothing known, the interval settles at 75-95% of the limit within a few dead connections,
// and no connection dies after that; where nothing drops idle connections it reaches the ceiling
// without one.
TEST(KeepAliveLearner, SettlesBelowEachNetworksLimit) {
    for (auto limit : {45s, 60s, 100s, 240s, 300s, 600s, 1200s, 1500s}) {
        SCOPED_TRACE(limit.count());
        Network net{limit};
        KeepAliveLearner learner({}, [&] { return net.clock; });
        int pings = 0;
        while (!learner.settled() && pings < 40) {
            net.ping(learner);
            ++pings;
        }
        ASSERT_TRUE(learner.settled());
        EXPECT_LE(net.failures, 3);
        EXPECT_GE(learner.interval(), limit * 3 / 4);
        EXPECT_LE(learner.interval(), limit * 95 / 100);
        // Learning takes hours at most, not days.
        EXPECT_LE(net.elapsed, 3h);
        const int before = net.failures;
        for (int i = 0; i < 100; ++i) net.ping(learner);
        EXPECT_EQ(net.failures, before);
    }
    Network open{24h};
    KeepAliveLearner learner({}, [&] { return open.clock; });
    for (int i = 0; i < 20; ++i) open.ping(learner);
    EXPECT_EQ(open.failures, 0);
    EXPECT_EQ(learner.interval(), KeepAliveLearner::CEILING);
    EXPECT_TRUE(learner.settled());
}

// What one network taught is the start on the next visit: no failure at all then.
TEST(KeepAliveLearner, WhatWasLearnedIsTheStart) {
    Network net{240s};
    KeepAliveLearner first({}, [&] { return net.clock; });
    while (!first.settled()) net.ping(first);
    const int before = net.failures;
    KeepAliveLearner again(first.limit(), [&] { return net.clock; });
    EXPECT_TRUE(again.settled());
    EXPECT_EQ(again.interval(), first.interval());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(net.ping(again));
    EXPECT_EQ(net.failures, before);
}

// A limit that falls is noticed by the first connection that dies after a silence that used to
// be answered, and learned again from below; one that rises is found once the bound has lapsed
// (or at once when a late ping is answered beyond it).
TEST(KeepAliveLearner, ForgetsALimitThatChanged) {
    Network net{1200s};
    KeepAliveLearner learner({}, [&] { return net.clock; });
    while (!learner.settled()) net.ping(learner);

    net.limit = 300s;
    net.failures = 0;
    for (int i = 0; i < 40 && !(learner.settled() && learner.interval() <= 300s); ++i)
        net.ping(learner);
    EXPECT_LE(net.failures, 3);
    EXPECT_GE(learner.interval(), 225s);
    EXPECT_LE(learner.interval(), 285s);

    net.limit = 900s;
    net.failures = 0;
    const auto low = learner.interval();
    for (int i = 0; i < 10; ++i) net.ping(learner);
    EXPECT_EQ(learner.interval(), low) << "the bound holds until it lapses";
    net.clock += KeepAliveLearner::FORGET_AFTER_S;
    for (int i = 0; i < 40 && !(learner.settled() && learner.interval() > 600s); ++i)
        net.ping(learner);
    EXPECT_GE(learner.interval(), 675s);
    EXPECT_LE(learner.interval(), 855s);
    EXPECT_LE(net.failures, 3);

    // A ping late by a suspend and answered beyond the bound: the limit rose, growth resumes.
    KeepAliveLearner late(IdleLimit{200, 220, net.clock}, [&] { return net.clock; });
    EXPECT_TRUE(late.answered(600s));
    EXPECT_EQ(late.limit().bad, 0);
    EXPECT_EQ(late.interval(), 900s);
}

// The learner's bounds, and deaths that teach nothing.
TEST(KeepAliveLearner, Bounds) {
    std::int64_t now = 1'700'000'000;
    KeepAliveLearner learner({}, [&] { return now; });
    EXPECT_EQ(learner.interval(), KeepAliveLearner::START);
    EXPECT_FALSE(learner.died(10s)) << "below the floor no ping goes out after silence";
    EXPECT_TRUE(learner.died(60s));
    EXPECT_TRUE(learner.died(31s));
    EXPECT_EQ(learner.interval(), KeepAliveLearner::FLOOR);
    EXPECT_FALSE(learner.died(45s)) << "a longer silence than a known deadly one adds nothing";
    KeepAliveLearner big(IdleLimit{100'000, 0, 0}, [&] { return now; });
    EXPECT_EQ(big.interval(), KeepAliveLearner::CEILING);
}

TEST(IdleLimit, JsonRoundTrip) {
    for (IdleLimit l : {IdleLimit{}, IdleLimit{300, 0, 0}, IdleLimit{240, 260, 1'700'000'000}}) {
        auto back = IdleLimit::from_json(l.to_json());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, l);
    }
    EXPECT_FALSE(IdleLimit::from_json(json::Json("x")));
    auto wrong = json::parse(R"({"good": "a"})");
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(IdleLimit::from_json(*wrong));
}

}  // namespace
}  // namespace quelmar

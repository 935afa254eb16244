// The keep-alive decision with an injected clock: when MCE is asked to start, renew and stop.
#include <gtest/gtest.h>

#include <string>

#include "platform/mce.hpp"

namespace quelmar {
namespace {

using namespace std::chrono_literals;
using mce::Action;

std::string push(const char* id) {
    return mce::key_of("chan", id);
}

TEST(KeepAlive, HeldFromTheFirstArrivalUntilTheLastDeliveryRenewedMeanwhile) {
    mce::KeepAlive k(30s);
    k.set_period(10s);
    mce::Clock::time_point t{1h};
    EXPECT_EQ(k.act(t), Action::None);
    EXPECT_EQ(k.next_tick(), std::nullopt);  // idle: no timer at all

    k.started(push("1"), t);
    EXPECT_EQ(k.act(t), Action::Start);
    k.started(push("2"), t + 1s);
    EXPECT_EQ(k.act(t + 1s), Action::None);  // already held
    EXPECT_EQ(k.next_tick(), t + 5s);        // renewed at half the period
    EXPECT_EQ(k.act(t + 4s), Action::None);
    EXPECT_EQ(k.act(t + 5s), Action::Renew);
    EXPECT_EQ(k.next_tick(), t + 10s);
    k.ended(push("1"));
    EXPECT_EQ(k.act(t + 7s), Action::None);  // one still in delivery
    EXPECT_EQ(k.act(t + 10s), Action::Renew);
    k.ended(push("2"));
    EXPECT_EQ(k.act(t + 12s), Action::Stop);
    EXPECT_FALSE(k.held());
    EXPECT_EQ(k.next_tick(), std::nullopt);

    // A report without a delivery in progress changes nothing.
    k.ended(push("3"));
    EXPECT_EQ(k.act(t + 13s), Action::None);
}

// Each delivery is followed by its push: a late report (of a push whose bound passed, or that
// was refused) ends only its own delivery, never a newer one's; a push that arrives again while
// in delivery is one delivery, held from its latest arrival.
TEST(KeepAlive, ADeliveryEndsWithItsOwnReportOrItsBoundNotAnothersReport) {
    mce::KeepAlive k(30s);
    k.set_period(600s);
    mce::Clock::time_point t{1h};
    k.started(push("old"), t);
    EXPECT_EQ(k.act(t), Action::Start);
    EXPECT_EQ(k.next_tick(), t + 30s);
    EXPECT_EQ(k.act(t + 30s), Action::Stop);  // its bound
    k.started(push("new"), t + 31s);
    EXPECT_EQ(k.act(t + 31s), Action::Start);
    k.ended(push("old"));  // late: the newer delivery holds on
    EXPECT_EQ(k.act(t + 32s), Action::None);
    EXPECT_TRUE(k.held());
    k.started(push("new"), t + 40s);  // sent again: joins, with a fresh bound
    EXPECT_EQ(k.in_progress(), 1u);
    EXPECT_EQ(k.act(t + 61s), Action::None);
    EXPECT_EQ(k.next_tick(), t + 70s);
    k.ended(push("new"));  // refused or taken: its own report ends it at once
    EXPECT_EQ(k.act(t + 62s), Action::Stop);
}

// The pushes followed are bounded; the one whose bound ends first makes room.
TEST(KeepAlive, FollowsABoundedNumberOfPushes) {
    mce::KeepAlive k(30s, 2);
    mce::Clock::time_point t{1h};
    k.started(push("1"), t);
    k.started(push("2"), t + 1s);
    k.started(push("3"), t + 2s);
    EXPECT_EQ(k.in_progress(), 2u);
    EXPECT_EQ(k.act(t + 2s), Action::Start);
    k.ended(push("2"));
    k.ended(push("3"));
    EXPECT_EQ(k.act(t + 3s), Action::Stop);  // "1" made room
}

}  // namespace
}  // namespace quelmar

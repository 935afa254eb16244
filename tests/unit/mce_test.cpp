// The keep-alive decision with an injected clock: when MCE is asked to start, renew and stop.
#include <gtest/gtest.h>

#include "platform/mce.hpp"

namespace quelmar {
namespace {

using namespace std::chrono_literals;
using mce::Action;

TEST(KeepAlive, HeldFromTheFirstArrivalUntilTheLastDeliveryRenewedMeanwhile) {
    mce::KeepAlive k(30s);
    k.set_period(10s);
    mce::Clock::time_point t{1h};
    EXPECT_EQ(k.next_tick(), std::nullopt);  // idle: no timer at all

    EXPECT_EQ(k.started(t), Action::Start);
    EXPECT_EQ(k.started(t + 1s), Action::None);  // already held
    EXPECT_EQ(k.next_tick(), t + 5s);            // renewed at half the period
    EXPECT_EQ(k.tick(t + 4s), Action::None);
    EXPECT_EQ(k.tick(t + 5s), Action::Renew);
    EXPECT_EQ(k.next_tick(), t + 10s);
    EXPECT_EQ(k.ended(t + 7s), Action::None);  // one still in delivery
    EXPECT_EQ(k.tick(t + 10s), Action::Renew);
    EXPECT_EQ(k.ended(t + 12s), Action::Stop);
    EXPECT_FALSE(k.held());
    EXPECT_EQ(k.next_tick(), std::nullopt);

    // A report without a delivery in progress changes nothing.
    EXPECT_EQ(k.ended(t + 13s), Action::None);
    EXPECT_EQ(k.started(t + 20s), Action::Start);
}

// A delivery whose end is never reported (the app refused it, the report was lost) holds the
// keep-alive no longer than its bound.
TEST(KeepAlive, NeverHeldBeyondTheBound) {
    mce::KeepAlive k(30s);
    k.set_period(60s);
    mce::Clock::time_point t{1h};
    EXPECT_EQ(k.started(t), Action::Start);
    EXPECT_EQ(k.started(t + 20s), Action::None);
    EXPECT_EQ(k.next_tick(), t + 30s);
    EXPECT_EQ(k.tick(t + 30s), Action::Renew);  // the first is gone, the second still counts
    EXPECT_EQ(k.in_progress(), 1u);
    EXPECT_EQ(k.next_tick(), t + 50s);
    EXPECT_EQ(k.tick(t + 50s), Action::Stop);
    EXPECT_EQ(k.in_progress(), 0u);
}

}  // namespace
}  // namespace quelmar

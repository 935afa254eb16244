// The connector's per-application lanes: what goes out when, in which order, and when the task
// must stop taking calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/connector_lanes.hpp"

namespace quelmar::connector {
namespace {

using ::testing::ElementsAre;

ConnectorCall push(const std::string& service, const std::string& version) {
    return connector_call::Message{service, "tok", "x", version, "chan", UpVersion::V1};
}

// "A:v1" for a push, "A:endpoint" / "A:unregistered" for the others, "-" for nothing.
std::string show(const std::optional<Lanes::Numbered>& out) {
    if (!out) return "-";
    const ConnectorCall& call = out->call;
    if (const auto* m = std::get_if<connector_call::Message>(&call)) {
        return m->service + ":" + m->version;
    }
    if (std::holds_alternative<connector_call::NewEndpoint>(call)) {
        return service_of(call) + ":endpoint";
    }
    return service_of(call) + ":unregistered";
}

// The calls out, by application, with their numbers, so a test can end them.
struct Driver {
    explicit Driver(Lanes& l) : lanes(l) {}
    Lanes& lanes;
    std::map<std::string, std::uint64_t> out;
    std::string add(ConnectorCall c) { return note(lanes.add(std::move(c))); }
    // Ends the call out for `service`; the app took it when `taken` names the version.
    std::string finish(const std::string& service, const char* taken = nullptr) {
        std::optional<input::Delivered> report;
        if (taken) report = input::Delivered{"chan-" + service, taken};
        return note(lanes.finish(service, out[service], std::move(report)));
    }
    std::string note(std::optional<Lanes::Numbered> n) {
        if (n) out[service_of(n->call)] = n->seq;
        return show(n);
    }
    std::vector<std::string> reports() {
        std::vector<std::string> shown;
        for (auto& r : lanes.take_reports()) shown.push_back(r.channel_id + ":" + r.version);
        return shown;
    }
};

TEST(Lanes, AppsGoSideBySideAndEachAppsCallsLeaveOneAtATimeInOrder) {
    Lanes lanes(64);
    Driver d(lanes);
    std::vector<std::string> started;
    auto add = [&](ConnectorCall c) { started.push_back(d.add(std::move(c))); };
    auto finish = [&](const std::string& s) { started.push_back(d.finish(s)); };

    add(connector_call::NewEndpoint{"A", "tok", "https://ep", UpVersion::V1});
    add(push("A", "1"));
    add(push("B", "1"));  // B does not wait for A
    add(push("A", "2"));
    add(connector_call::Unregistered{"A", "tok", true, UpVersion::V1});
    add(push("B", "2"));
    EXPECT_EQ(lanes.out(), 2u);
    EXPECT_EQ(lanes.held(), 6u);
    finish("B");  // B's next, not A's
    finish("A");
    finish("A");
    finish("B");  // B is idle again
    add(push("B", "3"));
    finish("A");
    finish("A");  // A is idle again
    EXPECT_EQ(lanes.finish("A", 99, std::nullopt), std::nullopt);  // nothing of A is out
    EXPECT_THAT(started, ElementsAre("A:endpoint", "-", "B:1", "-", "-", "-",  // adds
                                     "B:2", "A:1", "A:2", "-", "B:3", "A:unregistered", "-"));
    EXPECT_EQ(lanes.out(), 1u);
    EXPECT_EQ(lanes.held(), 1u);
}

TEST(Lanes, TheCapacityCountsCallsOutAndWaitingOfEveryApp) {
    Lanes lanes(3);
    Driver d(lanes);
    EXPECT_EQ(d.add(push("A", "1")), "A:1");
    EXPECT_EQ(d.add(push("A", "2")), "-");
    EXPECT_FALSE(lanes.full());
    EXPECT_EQ(d.add(push("B", "1")), "B:1");
    EXPECT_TRUE(lanes.full());
    // One that does not answer keeps its own calls, not the room the others free.
    EXPECT_EQ(d.finish("B"), "-");
    EXPECT_FALSE(lanes.full());
    EXPECT_EQ(d.add(push("C", "1")), "C:1");
    EXPECT_TRUE(lanes.full());
    EXPECT_EQ(d.finish("A"), "A:2");
    EXPECT_FALSE(lanes.full());
}

TEST(Lanes, ReportsLeaveInTheOrderOfTheirCallsOnceEveryEarlierCallEnded) {
    Lanes lanes(64, 4);
    Driver d(lanes);
    d.add(push("A", "1"));
    d.add(push("B", "1"));
    d.add(push("B", "2"));
    d.add(push("C", "1"));
    EXPECT_TRUE(lanes.full());  // four calls not reported yet: as far as B and C may run ahead
    EXPECT_EQ(d.finish("B", "b1"), "B:2");
    EXPECT_EQ(d.finish("C", "c1"), "-");
    EXPECT_THAT(d.reports(), ElementsAre());  // A's push is still out
    EXPECT_EQ(d.finish("A"), "-");            // A did not take it: no report, and no wait
    EXPECT_THAT(d.reports(), ElementsAre("chan-B:b1"));
    EXPECT_FALSE(lanes.full());
    d.add(push("A", "2"));
    EXPECT_EQ(d.finish("A", "a2"), "-");
    EXPECT_THAT(d.reports(), ElementsAre());  // B's second push is still out
    EXPECT_EQ(d.finish("B", "b2"), "-");
    EXPECT_THAT(d.reports(), ElementsAre("chan-B:b2", "chan-C:c1", "chan-A:a2"));
    EXPECT_THAT(d.reports(), ElementsAre());
}

}  // namespace
}  // namespace quelmar::connector

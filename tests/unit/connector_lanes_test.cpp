// The connector's per-application lanes: what goes out when, in which order, and when the task
// must stop taking calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
std::string show(const std::optional<ConnectorCall>& out) {
    if (!out) return "-";
    const ConnectorCall& call = *out;
    if (const auto* m = std::get_if<connector_call::Message>(&call)) {
        return m->service + ":" + m->version;
    }
    if (std::holds_alternative<connector_call::NewEndpoint>(call)) {
        return service_of(call) + ":endpoint";
    }
    return service_of(call) + ":unregistered";
}

TEST(Lanes, AppsGoSideBySideAndEachAppsCallsLeaveOneAtATimeInOrder) {
    Lanes lanes;
    std::vector<std::string> started;
    auto add = [&](ConnectorCall c) { started.push_back(show(lanes.add(std::move(c)))); };
    auto finish = [&](const std::string& s) { started.push_back(show(lanes.finish(s))); };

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
    EXPECT_EQ(lanes.finish("A"), std::nullopt);  // nothing of A is out
    EXPECT_THAT(started, ElementsAre("A:endpoint", "-", "B:1", "-", "-", "-",  // adds
                                     "B:2", "A:1", "A:2", "-", "B:3", "A:unregistered", "-"));
    EXPECT_EQ(lanes.out(), 1u);
    EXPECT_EQ(lanes.held(), 1u);
}

}  // namespace
}  // namespace quelmar::connector

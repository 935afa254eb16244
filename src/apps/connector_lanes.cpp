/*
 * Per-application queues of connector calls: add sends a call out or queues it behind its
 * application's call that is out, and finish hands back the next queued one.
 */
#include "apps/connector_lanes.hpp"

#include <utility>
#include <variant>

namespace quelmar::connector {

const std::string& service_of(const ConnectorCall& call) {
    return std::visit([](const auto& c) -> const std::string& { return c.service; }, call);
}

std::optional<ConnectorCall> Lanes::add(ConnectorCall call) {
    ++held_;
    // A new, empty lane means the call goes out now; an existing lane means one is out already.
    auto [lane, idle] = busy_.try_emplace(service_of(call));
    if (idle) return call;
    lane->second.push_back(std::move(call));
    return std::nullopt;
}

std::optional<ConnectorCall> Lanes::finish(const std::string& service) {
    auto lane = busy_.find(service);
    if (lane == busy_.end()) return std::nullopt;  // nothing of it was out
    // Only the ended call leaves the count; a popped next call stays counted.
    --held_;
    if (lane->second.empty()) {
        // Dropping the lane lets this application's next add go out at once.
        busy_.erase(lane);
        return std::nullopt;
    }
    ConnectorCall next = std::move(lane->second.front());
    lane->second.pop_front();
    return next;
}

}  // namespace quelmar::connector

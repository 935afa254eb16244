#include "apps/connector_lanes.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace quelmar::connector {

const std::string& service_of(const ConnectorCall& call) {
    return std::visit([](const auto& c) -> const std::string& { return c.service; }, call);
}

Lanes::Lanes(std::size_t capacity, std::size_t window)
    : capacity_(std::max<std::size_t>(capacity, 1)), window_(std::max<std::size_t>(window, 1)) {}

std::optional<Lanes::Numbered> Lanes::add(ConnectorCall call) {
    ++held_;
    Numbered numbered{next_seq_++, std::move(call)};
    auto [lane, idle] = busy_.try_emplace(service_of(numbered.call));
    if (idle) return numbered;
    lane->second.push_back(std::move(numbered));
    return std::nullopt;
}

std::optional<Lanes::Numbered> Lanes::finish(const std::string& service, std::uint64_t seq,
                                             std::optional<input::Delivered> report) {
    auto lane = busy_.find(service);
    if (lane == busy_.end()) return std::nullopt;  // nothing of it was out
    --held_;
    ended_.emplace(seq, std::move(report));
    if (lane->second.empty()) {
        busy_.erase(lane);
        return std::nullopt;
    }
    Numbered next = std::move(lane->second.front());
    lane->second.pop_front();
    return next;
}

std::vector<input::Delivered> Lanes::take_reports() {
    std::vector<input::Delivered> due;
    for (auto it = ended_.begin(); it != ended_.end() && it->first == next_report_;
         it = ended_.erase(it)) {
        if (it->second) due.push_back(std::move(*it->second));
        ++next_report_;
    }
    return due;
}

}  // namespace quelmar::connector

// Which connector call goes out next. Every application (bus name) has a lane: its calls leave in
// the engine's order, one at a time, so an application sees its pushes, endpoints and
// unregistrations in order and never two of our calls at once. Lanes of different applications
// run side by side, so an application that is slow or never answers holds up only its own calls.
//
// `capacity` bounds the calls held in all, out and waiting; while the lanes are full the connector
// task takes no further call from the engine, which is where back-pressure on the engine starts.
//
// Plain and synchronous: the connector task starts what `add` and `finish` hand back.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "distributor/messages.hpp"

namespace quelmar::connector {

// The application a call is for.
const std::string& service_of(const ConnectorCall& call);

class Lanes {
  public:
    explicit Lanes(std::size_t capacity);

    // Takes `call`. Returns it back when it is to go out now (its application has no call out);
    // otherwise keeps it behind that application's earlier calls. Requires !full().
    std::optional<ConnectorCall> add(ConnectorCall call);
    // The call out for `service` has ended. Returns that application's next call, which is out
    // from now on, if it has one waiting.
    std::optional<ConnectorCall> finish(const std::string& service);

    // No further call may be added until one finishes.
    [[nodiscard]] bool full() const { return held_ >= capacity_; }
    // Calls out and waiting.
    [[nodiscard]] std::size_t held() const { return held_; }
    // Calls out (one per busy application).
    [[nodiscard]] std::size_t out() const { return busy_.size(); }

  private:
    std::size_t capacity_;
    std::size_t held_ = 0;
    // An application has an entry while one of its calls is out; the entry holds its calls that
    // wait behind that one.
    std::map<std::string, std::deque<ConnectorCall>> busy_;
};

}  // namespace quelmar::connector

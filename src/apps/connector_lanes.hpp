// Which connector call goes out next. Every application (bus name) has a lane: its calls leave in
// the engine's order, one at a time, so an application sees its pushes, endpoints and
// unregistrations in order and never two of our calls at once. Lanes of different applications
// run side by side, so an application that is slow or never answers holds up only its own calls.
//
// How many calls a lane holds is the engine's to bound (a few per application, see
// distributor/app_calls.hpp): the lanes take every call they are given, and the end of each call
// is reported to the engine at once, whichever application it was for.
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
    // Takes `call`. Returns it back when it is to go out now (its application has no call out);
    // otherwise keeps it behind that application's earlier calls.
    std::optional<ConnectorCall> add(ConnectorCall call);
    // The call out for `service` has ended. Returns that application's next call, which is out
    // from now on, if it has one waiting.
    std::optional<ConnectorCall> finish(const std::string& service);

    // Calls out and waiting.
    [[nodiscard]] std::size_t held() const { return held_; }
    // Calls out (one per busy application).
    [[nodiscard]] std::size_t out() const { return busy_.size(); }

  private:
    std::size_t held_ = 0;
    // An application has an entry while one of its calls is out; the entry holds its calls that
    // wait behind that one.
    std::map<std::string, std::deque<ConnectorCall>> busy_;
};

}  // namespace quelmar::connector

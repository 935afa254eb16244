// Which connector call goes out next. Every application (bus name) has a lane: its calls leave in
// the engine's order, one at a time, so an application sees its pushes, endpoints and
// unregistrations in order and never two of our calls at once. Lanes of different applications
// run side by side, so an application that is slow or never answers holds up only its own calls.
//
// `capacity` bounds the calls held in all, out and waiting; while the lanes are full the connector
// task takes no further call from the engine, which is where back-pressure on the engine starts.
//
// The reports of pushes the applications took leave in the order the engine queued the pushes:
// a report waits until every earlier call has ended. An ntfy server is acknowledged by moving a
// cursor, which means "everything up to here"; were a later push reported while an earlier one is
// still out to a slow application, a restart would skip the earlier one. Calls whose reports wait
// count against `window`, which bounds how far deliveries run ahead of an unfinished call.
//
// Plain and synchronous: the connector task starts what `add` and `finish` hand back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "distributor/messages.hpp"

namespace quelmar::connector {

// The application a call is for.
const std::string& service_of(const ConnectorCall& call);

class Lanes {
  public:
    // A call numbered in the order it was added.
    struct Numbered {
        std::uint64_t seq;
        ConnectorCall call;
    };

    explicit Lanes(std::size_t capacity, std::size_t window = 1024);

    // Takes `call`. Returns it back when it is to go out now (its application has no call out);
    // otherwise keeps it behind that application's earlier calls. Requires !full().
    std::optional<Numbered> add(ConnectorCall call);
    // The call `seq`, out for `service`, has ended; `report` is set when it was a push the
    // application took. Returns that application's next call, which is out from now on, if it
    // has one waiting.
    std::optional<Numbered> finish(const std::string& service, std::uint64_t seq,
                                   std::optional<input::Delivered> report);
    // The reports that are due now, in the order of their calls, each once.
    std::vector<input::Delivered> take_reports();

    // No further call may be added until one finishes.
    [[nodiscard]] bool full() const {
        return held_ >= capacity_ || next_seq_ - next_report_ >= window_;
    }
    // Calls out and waiting.
    [[nodiscard]] std::size_t held() const { return held_; }
    // Calls out (one per busy application).
    [[nodiscard]] std::size_t out() const { return busy_.size(); }

  private:
    std::size_t capacity_;
    std::size_t window_;
    std::size_t held_ = 0;
    std::uint64_t next_seq_ = 0;     // the number of the next call added
    std::uint64_t next_report_ = 0;  // the first call that has not ended, or whose report waits
    // An application has an entry while one of its calls is out; the entry holds its calls that
    // wait behind that one.
    std::map<std::string, std::deque<Numbered>> busy_;
    // Calls that ended after a call still out: their reports, if any.
    std::map<std::uint64_t, std::optional<input::Delivered>> ended_;
};

}  // namespace quelmar::connector

// The connector calls the engine holds for each application (bus name), and when each may go to
// the connector task. Budgets per application, not one shared pool, so that no application can
// delay another's pushes or make the engine stop taking input:
//
// - An application has at most `OUT_LIMIT` calls with the connector (out: one running, the rest
//   waiting in its lane there). Its further calls wait here, in order. The connector reports the
//   end of every call, taken or not (`input::Ended`); an application's calls end in the order they
//   went out, so the report names its oldest call out, and the next may go.
// - Pushes held here (waiting, out, or kept to be offered again) are bounded per application and
//   in all, by count and by payload bytes. A push beyond the bounds is not held: it stays
//   unacknowledged, and the server sends it again in its next session.
// - A call that timed out (the app never answered, or its activation hung) starts a cool-down for
//   its application, growing while its calls keep timing out; meanwhile its calls wait here. Any
//   call that ends in time ends the cool-down.
// - A push the application did not take (refused, failed, timed out) is offered again after a
//   growing delay, from 10 s up to 10 min; after the offer at the longest delay it is let go and
//   waits for the next session.
// - A push the server sends again while the first copy is held here joins it: one delivery.
// - Repeated NewEndpoint calls for a token merge: only the latest waits.
//
// Plain and synchronous; time comes in as arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "distributor/messages.hpp"

namespace quelmar {

class AppCalls {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // One running and three behind it in the connector's lane: enough that a burst keeps the
    // lane busy while the engine's turn (which writes the message log) frees the next, and a
    // stalled application costs at most four time-outs before its cool-down holds the rest here.
    static constexpr std::size_t OUT_LIMIT = 4;
    // Pushes held per application: 64 (the size of the pool all applications used to share), and
    // at most 256 KiB of payload (64 Web Push payloads of the full 4 KiB).
    static constexpr std::size_t PUSH_LIMIT = 64;
    static constexpr std::size_t BYTES_LIMIT = 256 * 1024;
    // Payload held for all applications together.
    static constexpr std::size_t TOTAL_BYTES_LIMIT = 1024 * 1024;
    static constexpr Duration FIRST_COOL_DOWN = std::chrono::seconds(10);
    static constexpr Duration MAX_COOL_DOWN = std::chrono::seconds(300);
    static constexpr Duration FIRST_REOFFER = std::chrono::seconds(10);
    static constexpr Duration MAX_REOFFER = std::chrono::seconds(600);

    enum class Held {
        Queued,  // held; goes out when its application's budget allows
        Joined,  // the same push is held already: no second delivery
        Full,    // beyond the bounds: not held
    };
    // A push for its application.
    Held push(connector_call::Message message);
    // A NewEndpoint (replacing one for the same token that has not gone out yet) or an
    // Unregistered for its application.
    void call(ConnectorCall call);

    // What became of a call that ended.
    struct Finished {
        ConnectorCall call;
        bool taken = false;     // a push the application took
        bool given_up = false;  // a push not taken, let go until the next session
        // Its time-out started a cool-down of the application this long.
        std::optional<Duration> cool_down;
        // A push not taken, offered again after this delay.
        std::optional<Duration> offer_in;
    };
    // The oldest call out for `service` ended (`how`; `taken`: a push the application took,
    // however the call ended). Nothing when none was out.
    std::optional<Finished> ended(const std::string& service, input::Ended::How how, bool taken,
                                  Instant now);

    // Takes the calls that may go out now (for `service` only, or for every application), in
    // each application's order; they count as out from here. A push for which `deliverable`
    // answers false (its registration is gone) is dropped instead.
    std::vector<ConnectorCall> release(
        Instant now, const std::function<bool(const connector_call::Message&)>& deliverable,
        const std::string* service = nullptr);

    // When `release` next has something to give that no report will bring (a cool-down ends, a
    // push is due again); nothing when no such time is waited for, so an idle engine keeps no
    // timer. Right after a `release`, it is never a time already passed.
    [[nodiscard]] std::optional<Instant> next_due() const;

    // Whether this push (token, channel and a non-empty id) is held.
    [[nodiscard]] bool holds(const connector_call::Message& message) const;
    [[nodiscard]] std::size_t out(const std::string& service) const;
    [[nodiscard]] std::size_t waiting(const std::string& service) const;
    [[nodiscard]] std::size_t pushes(const std::string& service) const;
    [[nodiscard]] std::size_t total_bytes() const { return total_bytes_; }

  private:
    struct Item {
        ConnectorCall call;
        Instant not_before{};                 // a push offered again waits until then
        Duration next_delay = FIRST_REOFFER;  // a push's delay before its next offer
    };
    struct App {
        std::deque<Item> out;      // with the connector, oldest first
        std::deque<Item> waiting;  // here, in order
        std::size_t pushes = 0;    // held, out or waiting
        std::size_t bytes = 0;
        std::optional<Duration> cool_down;  // the last one, while calls keep timing out
        Instant cool_until{};
    };
    void forget_push(App& app, const connector_call::Message& message);
    void erase_if_idle(std::map<std::string, App>::iterator it);
    [[nodiscard]] const App* find(const std::string& service) const;

    std::map<std::string, App> apps_;
    std::size_t total_bytes_ = 0;
};

}  // namespace quelmar

// The connector calls the engine holds for each application (bus name), and when each may go to
// the connector task. Budgets per application, not one shared pool, so that no application can
// delay another's pushes or make the engine stop taking input:
//
// - An application has at most `OUT_LIMIT` calls with the connector (out: one running, the rest
//   waiting in its lane there). Its further calls wait here, in order. The connector reports the
//   end of every call, taken or not (`input::Ended`); an application's calls end in the order they
//   went out, so the report names its oldest call out, and the next may go.
// - Pushes held here (waiting, out, or kept to be offered again) are bounded per application by
//   count and by bytes: every byte held for a push counts (payload, server id, channel, token,
//   service). Each application has a guaranteed share of bytes that no other can take; above it,
//   applications draw on one pool for all. An application that holds nothing is always admitted
//   one push: within its share, from the pool, or, when the pool has not room enough, as the one
//   push beyond the pool while nothing else is (a push larger than any budget is delivered alone
//   rather than refused for ever). A push beyond the bounds is not held: it stays
//   unacknowledged, and the server sends it again in its next session.
// - A call that timed out (the app never answered, or its activation hung) starts a cool-down for
//   its application, growing while its calls keep timing out; meanwhile its calls wait here. Any
//   call that ends in time ends the cool-down. A time-out of a call that went out before the
//   cool-down began says nothing new and does not make it grow.
// - A push the application did not take (refused, failed, timed out) is offered again after a
//   growing delay, from 10 s up to 10 min; after the offer at the longest delay it is let go and
//   waits for the next session.
// - A push the server sends again while the first copy is held here joins it: one delivery.
// - A push whose registration is gone (or now has another channel) is dropped, not offered.
// - The calls that tell an app of its registration (NewEndpoint, Unregistered) merge per token:
//   only the latest waits. One the app did not take is offered again like a push, unless a later
//   one for its token waits.
// - Nothing is kept for an application that holds nothing and is not cooling down.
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
    // Pushes held per application: at most 256 KiB (64 Web Push payloads of the full 4 KiB)
    // beyond its first push, counting each push's bookkeeping too, so that many small pushes fit
    // (a chat's backlog of a few hundred short messages is held at once, not over many sessions);
    // and at most 1024, which the bytes reach first for every push but an empty one.
    static constexpr std::size_t PUSH_LIMIT = 1024;
    static constexpr std::size_t BYTES_LIMIT = 256 * 1024;
    // Each application's own share, which no other can take: four full pushes with their ids and
    // bookkeeping, so that whatever the others hold, an application always has its lane busy.
    // Small enough that every registration the daemon allows (256) together stays at a few MiB.
    static constexpr std::size_t RESERVED_BYTES = 24 * 1024;
    // Shared by all applications above their own shares.
    static constexpr std::size_t POOL_BYTES = 1024 * 1024;
    // What holding this push costs: its bytes and the bookkeeping around them.
    static std::size_t held_size(const connector_call::Message& message);
    static constexpr Duration FIRST_COOL_DOWN = std::chrono::seconds(10);
    static constexpr Duration MAX_COOL_DOWN = std::chrono::seconds(300);
    static constexpr Duration FIRST_REOFFER = std::chrono::seconds(10);
    static constexpr Duration MAX_REOFFER = std::chrono::seconds(600);

    enum class Held {
        Queued,  // held; goes out when its application's budget allows
        Joined,  // the same push is held already: no second delivery
        Full,     // beyond its application's own bounds: not held
        Crowded,  // the pool for all applications has no room for it: not held
    };
    // What `push` would do with this push now.
    [[nodiscard]] Held admits(const connector_call::Message& message) const;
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
    // Whether a push may still be handed to its app (its registration holds its channel).
    using Deliverable = std::function<bool(const connector_call::Message&)>;

    // The oldest call out for `service` ended (`how`; `taken`: a push the application took,
    // however the call ended). Nothing when none was out. A push not taken whose registration is
    // gone is let go rather than offered again.
    std::optional<Finished> ended(const std::string& service, input::Ended::How how, bool taken,
                                  Instant now, const Deliverable& deliverable);

    // Takes the calls that may go out now (for `service` only, or for every application), in
    // each application's order; they count as out from here. A push for which `deliverable`
    // answers false (its registration is gone) is dropped instead.
    std::vector<ConnectorCall> release(Instant now, const Deliverable& deliverable,
                                       const std::string* service = nullptr);
    // Lets go at once of the pushes waiting here whose registration is gone; those with the
    // connector are not offered again. Their room is free from now on.
    void drop(const Deliverable& deliverable);

    // When `release` next has something to give that no report will bring (a cool-down ends, a
    // push is due again); nothing when no such time is waited for, so an idle engine keeps no
    // timer. Right after a `release`, it is never a time already passed.
    [[nodiscard]] std::optional<Instant> next_due() const;

    // Whether this push (token, channel and a non-empty id) is held.
    [[nodiscard]] bool holds(const connector_call::Message& message) const;
    [[nodiscard]] std::size_t out(const std::string& service) const;
    // Calls of every application with the connector (a stop waits a moment for their reports).
    [[nodiscard]] std::size_t out_total() const;
    [[nodiscard]] std::size_t waiting(const std::string& service) const;
    [[nodiscard]] std::size_t pushes(const std::string& service) const;
    [[nodiscard]] std::size_t bytes(const std::string& service) const;
    [[nodiscard]] std::size_t total_bytes() const { return total_bytes_; }
    // The bytes held above the applications' own shares; beyond POOL_BYTES only while one push is
    // held beyond the pool.
    [[nodiscard]] std::size_t pool_used() const { return pool_used_; }
    // Whether an entry is kept for `service` (tests: nothing is left over for an idle app).
    [[nodiscard]] bool tracks(const std::string& service) const { return find(service) != nullptr; }

  private:
    struct Item {
        ConnectorCall call;
        Instant not_before{};                 // offered again: waits until then
        Duration next_delay = FIRST_REOFFER;  // the delay before its next offer
        std::uint64_t round = 0;              // the app's cool-downs begun when it last went out
        bool orphaned = false;                // a push whose registration went while it was out
    };
    struct App {
        std::deque<Item> out;      // with the connector, oldest first
        std::deque<Item> waiting;  // here, in order
        std::size_t pushes = 0;    // held, out or waiting
        std::size_t bytes = 0;
        std::optional<Duration> cool_down;  // the last one, while calls keep timing out
        Instant cool_until{};
        std::uint64_t cool_downs = 0;  // begun so far: tells a fresh time-out from a stale one
    };
    // Counts `size` bytes more (or fewer) for the app, in all and in the pool.
    void add_bytes(App& app, std::size_t size);
    void remove_bytes(App& app, std::size_t size);
    void forget_push(App& app, const connector_call::Message& message);
    // Whether a later call telling the app of this token waits already.
    static bool superseded(const App& app, const ConnectorCall& call);
    // Erases the app's entry when it holds nothing and is not cooling down (at `now`).
    void erase_if_idle(std::map<std::string, App>::iterator it, std::optional<Instant> now);
    [[nodiscard]] const App* find(const std::string& service) const;

    std::map<std::string, App> apps_;
    std::size_t total_bytes_ = 0;
    std::size_t pool_used_ = 0;
};

}  // namespace quelmar

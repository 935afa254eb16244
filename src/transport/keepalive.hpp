// How long a connection may stay silent on a network before something on the way (a NAT, a
// firewall) forgets it without telling either side, learned from the pings of the sessions.
//
// A connection that died this way looks alive until we send something and hear nothing back; a
// push sent meanwhile waits until then. Pinging often finds out soon but wakes the phone for
// nothing on networks that keep idle connections for half an hour; carriers and home routers
// differ by more than tenfold. So each network's limit is learned:
//
// - The interval starts safe (60 s) and grows by half after every answered ping, up to the
//   ceiling (29 min, under the 30 min that some carriers keep).
// - A ping that goes unanswered after a silence of S (the connection died silently) bounds the
//   limit below S. The next pings probe halfway between the longest silence that was answered and
//   the shortest that killed (or grow by half, if that is less), until the two lie within 12% of
//   each other; then the interval settles at 95% of the longest answered silence.
// - What was learned is remembered per network. A connection that dies after a silence that was
//   answered before means the limit fell: what was answered is forgotten, and the interval grows
//   again from the start, below that silence. A silence answered beyond the shortest one that
//   killed means it rose: the bound is dropped and the interval grows again. The bound also lapses
//   after a week, so that a limit that rose is found again.
//
// Only silences in both directions count (anything the server sends restarts the clock, so a busy
// connection sends no pings of its own), measured on the boot-time clock so that a ping delayed
// by a suspended phone is judged by the silence it really followed.
//
// Everything here is plain and synchronous; the time for the lapse is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quelmar/error.hpp"
#include "quelmar/json.hpp"

namespace quelmar::net {

// What is known of one network's limit, in whole seconds of silence. Kept in the state file.
struct IdleLimit {
    std::int64_t good = 0;    // the longest silence a ping was answered after (0: none yet)
    std::int64_t bad = 0;     // the shortest silence after which the connection was dead (0: none)
    std::int64_t bad_at = 0;  // when `bad` was learned (Unix seconds)

    bool operator==(const IdleLimit&) const = default;

    // {"good", "bad" and "bad_at" (only when a bound is known)}.
    [[nodiscard]] json::Json to_json() const;
    static Result<IdleLimit> from_json(const json::Json& value);
};

// A network's name and what is known of it, as the engine hands it to a session.
struct KeepAliveSeed {
    std::string network;  // ConnMan's service for Wi-Fi and cellular, "default" for the rest
    IdleLimit limit;
    bool operator==(const KeepAliveSeed&) const = default;
};

// The network every connection is counted on when ConnMan names none that has its own limit.
inline constexpr const char* DEFAULT_NETWORK = "default";

class KeepAliveLearner {
  public:
    using Duration = std::chrono::milliseconds;
    using WallClock = std::function<std::int64_t()>;  // Unix seconds

    static constexpr Duration FLOOR = std::chrono::seconds(30);
    static constexpr Duration CEILING = std::chrono::seconds(29 * 60);
    static constexpr Duration START = std::chrono::seconds(60);
    static constexpr std::int64_t FORGET_AFTER_S = 7 * 24 * 3600;

    KeepAliveLearner(IdleLimit known, WallClock now);

    // How long the connection may be silent before we ping.
    [[nodiscard]] Duration interval() const;
    // A ping sent after `idle` of silence was answered / the connection was found dead after it.
    // True when what is known changed (and is worth keeping).
    bool answered(Duration idle);
    bool died(Duration idle);

    [[nodiscard]] const IdleLimit& limit() const { return limit_; }
    // The two bounds are close: no more probing.
    [[nodiscard]] bool settled() const;

  private:
    [[nodiscard]] std::int64_t live_bad() const;  // `bad`, or 0 once it lapsed

    IdleLimit limit_;
    WallClock now_;
};

}  // namespace quelmar::net

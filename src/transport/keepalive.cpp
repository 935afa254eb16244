#include "transport/keepalive.hpp"

#include <algorithm>

namespace quelmar::net {

namespace {

// The bounds are close enough when the shortest deadly silence is within this of the longest
// answered one.
constexpr double CLOSE = 1.12;
// The settled interval keeps this much below the longest answered silence, for the jitter of
// timers and of the path.
constexpr double MARGIN = 0.95;
constexpr double GROWTH = 1.5;

std::int64_t seconds(KeepAliveLearner::Duration d) {
    return std::chrono::round<std::chrono::seconds>(d).count();
}

KeepAliveLearner::Duration clamp(double s) {
    auto d = KeepAliveLearner::Duration(static_cast<std::int64_t>(s * 1000));
    return std::clamp(d, KeepAliveLearner::FLOOR, KeepAliveLearner::CEILING);
}

}  // namespace

json::Json IdleLimit::to_json() const {
    json::Object j;
    j["good"] = good;
    if (bad > 0) {
        j["bad"] = bad;
        j["bad_at"] = bad_at;
    }
    return j;
}

Result<IdleLimit> IdleLimit::from_json(const json::Json& value) {
    auto obj = json::ObjectReader::of(value, "struct IdleLimit");
    if (!obj) return std::move(obj).error();
    IdleLimit l;
    auto good = obj->get_or<std::int64_t>("good", 0);
    if (!good) return std::move(good).error();
    auto bad = obj->get_or<std::int64_t>("bad", 0);
    if (!bad) return std::move(bad).error();
    auto bad_at = obj->get_or<std::int64_t>("bad_at", 0);
    if (!bad_at) return std::move(bad_at).error();
    // Nonsense (a hand-edited file) is known nothing, not an error that would cost the
    // registrations.
    if (*good < 0 || *bad < 0) return l;
    l.good = *good;
    l.bad = *bad;
    l.bad_at = *bad_at;
    return l;
}

KeepAliveLearner::KeepAliveLearner(IdleLimit known, WallClock now)
    : limit_(known), now_(std::move(now)) {}

std::int64_t KeepAliveLearner::live_bad() const {
    if (limit_.bad <= 0) return 0;
    if (now_() - limit_.bad_at >= FORGET_AFTER_S) return 0;
    return limit_.bad;
}

bool KeepAliveLearner::settled() const {
    const std::int64_t bad = live_bad();
    if (bad == 0) return limit_.good >= seconds(CEILING);
    const double good = static_cast<double>(std::max(limit_.good, seconds(FLOOR)));
    return static_cast<double>(bad) <= good * CLOSE;
}

KeepAliveLearner::Duration KeepAliveLearner::interval() const {
    const std::int64_t bad = live_bad();
    const double good = static_cast<double>(limit_.good);
    const double start = static_cast<double>(seconds(START));
    // Growing from the longest answered silence: answered pings cost nothing but the ping, dead
    // connections cost a reconnect.
    const double grown = limit_.good == 0 ? start : std::max(good * GROWTH, start);
    if (bad == 0) return clamp(grown);
    // The floor counts as answered: below it nothing is tried.
    const double floor = std::max(good, static_cast<double>(seconds(FLOOR)));
    if (settled()) return clamp(floor * MARGIN);
    // Halfway to the shortest deadly silence, or one step of growth if that is shorter.
    return clamp(std::min(grown, (floor + static_cast<double>(bad)) / 2));
}

bool KeepAliveLearner::answered(Duration idle) {
    const std::int64_t s = seconds(idle);
    if (s <= limit_.good) return false;
    limit_.good = s;
    // Answered beyond the shortest silence that killed: the limit rose (or that death had
    // another cause).
    if (limit_.bad > 0 && limit_.bad <= s) limit_.bad = limit_.bad_at = 0;
    return true;
}

bool KeepAliveLearner::died(Duration idle) {
    const std::int64_t s = seconds(idle);
    // Below the floor no ping is ever sent after silence; such a death says nothing of the limit.
    if (s < seconds(FLOOR)) return false;
    const IdleLimit before = limit_;
    // Dead after a silence that was answered before: the limit fell, by how much nobody knows.
    // Learn again from the start, below this silence.
    if (s <= limit_.good) limit_.good = 0;
    if (live_bad() == 0 || s < limit_.bad) {
        limit_.bad = s;
        limit_.bad_at = now_();
    }
    return limit_ != before;
}

}  // namespace quelmar::net

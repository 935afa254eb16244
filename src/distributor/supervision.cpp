// Connection supervision: when a session should exist, reconnecting with a growing, jittered
// delay, network changes, and the status shown to the user.
#include <algorithm>
#include <utility>

#include "distributor/detail.hpp"
#include "distributor/distributor.hpp"

namespace quelmar {

using engine_detail::holds;
using engine_detail::logger;

namespace {

// Whether the session is already being closed: a Disconnect in flight or waiting in the queue. A
// second one would reach a transport that has no session left, which drops it unanswered, and
// every later command, the network's reconnect included, would wait for the watchdog behind it.
// Session failures are the transport's story: logged under its target, the one in use.
std::shared_ptr<log::Logger> transport_logger(const autopush::Provider& provider) {
    return log::logger(provider.is_ntfy() ? log::NTFY : log::AUTOPUSH);
}

// Whole minutes, at least one, for the log.
std::int64_t whole_minutes(Distributor::Duration d) {
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::minutes>(d).count());
}

bool disconnect_pending(const Distributor& engine) {
    return holds<command::Disconnect>(engine.current()) ||
           std::any_of(engine.queue().begin(), engine.queue().end(), [](const Command& c) {
               return std::holds_alternative<command::Disconnect>(c);
           });
}

}  // namespace

void Distributor::on_connected(const std::optional<std::string>& uaid) {
    if (!current_is_connect() && !has_registrations()) return;

    set_status(ConnectionStatus::Online);
    last_error_.clear();
    note_session_up();
    // The server sends again whatever the last session turned away: marks from before it would
    // renew this session for nothing.
    forget_turned_away(nullptr, false);
    turned_away_before_ = std::exchange(turned_away_now_, {});

    const auto& stored_uaid = store_.state().uaid;
    const bool changed = stored_uaid && uaid && *stored_uaid != *uaid;
    if (changed) logger().warn("Autopush issued a new UAID; re-registering every connector");

    // One write for both: the new uaid, and the channels it invalidates. Skipped when it would
    // write the same state again.
    const bool new_uaid = uaid && uaid != stored_uaid;
    if (new_uaid) {
        if (auto written = store_.set_session(uaid, changed); !written) {
            logger().error("could not persist session state: {}", written.error().to_string());
        } else if (changed) {
            drop_undeliverable();  // the old identity's channels are gone
        }
    }

    // Every application needs an endpoint under a new identity, and one left without an endpoint
    // (its re-registration was refused or dropped) needs one still; each Register gets a fresh
    // channel id when it starts.
    for (const auto& registration : store_.state().registrations) {
        if ((changed || !registration.endpoint) && !register_pending(registration.token)) {
            queue_.emplace_back(command::Register{registration, {}});
        }
    }

    if (current_is_connect()) {
        current_.reset();
        backoff_.reset();
        login_changed_during_connect_ = false;
    }

    if (network_up_) session_on_named_network();

    // The network went down while the session was being opened (at start-up the Connect goes out
    // before the network monitor has reported): close it, as if it had been up when the network
    // went, so that no session outlives the network and the network's return reopens it.
    if (!network_up_ && !disconnect_pending(*this)) queue_.emplace_front(command::Disconnect{});
}

net::KeepAliveSeed Distributor::keepalive_seed() const {
    net::KeepAliveSeed seed;
    seed.network = keepalive_network_.empty() ? net::DEFAULT_NETWORK : keepalive_network_;
    const auto& known = store_.state().keepalive;
    if (auto it = known.find(seed.network); it != known.end()) seed.limit = it->second;
    return seed;
}

void Distributor::keep_keepalive(const std::string& network, const net::IdleLimit& limit) {
    // What a session learned belongs to the network it runs on, which may have been named since
    // it began (session_on_named_network).
    const std::string& on = session_network_.empty() ? network : session_network_;
    // Only a cost if lost: the next sessions learn it again.
    if (auto written = store_.set_keepalive(on, limit); !written) {
        logger().warn("could not keep what the keep-alive learned: {}",
                      written.error().to_string());
    }
}

void Distributor::network_input(bool up, std::string network) {
    if (up) keepalive_network_ = std::move(network);
    network_changed(up);
    // Named while a session runs on a network that stayed up (at start-up the first Connect goes
    // out before the network monitor has reported). One still being opened is looked at once it
    // is up (on_connected).
    if (up && status_ == ConnectionStatus::Online) session_on_named_network();
}

void Distributor::session_on_named_network() {
    const net::KeepAliveSeed seed = keepalive_seed();
    if (seed.network == session_network_) return;
    const auto& known = store_.state().keepalive;
    auto it = known.find(session_network_);
    const net::IdleLimit started_from = it != known.end() ? it->second : net::IdleLimit{};
    if (started_from == seed.limit) {
        // The session started from what is known of this network anyway: what it learns is
        // this network's.
        session_network_ = seed.network;
        return;
    }
    // A new session takes that network's keep-alive, instead of this one learning the wrong
    // one's. The ordered close reconnects at once.
    if (disconnect_pending(*this)) return;
    logger().info("the network is {} now; renewing the session for its keep-alive", seed.network);
    queue_.emplace_front(command::Disconnect{});
}

void Distributor::on_disconnected(const std::string& reason, bool retry, bool silent) {
    summarise_replays();
    released_.clear();
    // The next session brings them. A session that ends unasked ends an episode: the lines held
    // back are told.
    forget_turned_away(nullptr, !holds<command::Disconnect>(current_));
    const bool outdated_attempt =
        std::exchange(login_changed_during_connect_, false) && current_is_connect();
    if (holds<command::Disconnect>(current_)) {
        end_ordered_disconnect();
        return;
    }

    // The session ended without being asked to.
    session_failed_ = false;
    // StatusChanged tells of a new error also when the status stays Offline (a failed attempt
    // after a session that closed without one, or a failure for another reason), so that the
    // settings page never shows an error that is not the last one.
    const bool new_error_only =
        status_ == ConnectionStatus::Offline && !reason.empty() && reason != last_error_;
    set_status(ConnectionStatus::Offline);
    if (!reason.empty()) last_error_ = reason;
    if (new_error_only) send_notify(notify::Status{});
    note_session_failure(reason, retry || outdated_attempt);
    std::optional<Command> taken = std::move(current_);
    current_.reset();
    // Retried first once the session is back, in the order they went out; a Register keeps its
    // replies and gets a new channel id.
    std::deque<command::Register> beside = std::exchange(beside_, {});
    for (auto it = beside.rbegin(); it != beside.rend(); ++it) queue_.emplace_front(std::move(*it));
    if (taken && !std::holds_alternative<command::Connect>(*taken)) {
        queue_.push_front(std::move(*taken));
    }
    // An attempt with a login that has changed since: its failure, even a refused login, says
    // nothing about the new one, which is tried at once.
    if (outdated_attempt && (has_registrations() || queue_has_register())) {
        queue_.emplace_front(command::Connect{});
        return;
    }
    // A queued registration needs the session as much as a stored one: without a reconnect it
    // would be sent to a transport that has no session, and lost.
    if (retry && (has_registrations() || queue_has_register())) {
        queue_.emplace_front(command::Connect{});
        // A session that a ping found dead had died silently (a NAT on the way forgot it, most
        // likely while the keep-alive learns the network's limit): the server and the network
        // are fine, and may hold pushes since. The next session starts at once; should it fail,
        // the back-off takes over.
        if (!(silent && network_up_)) queue_.emplace_front(command::Wait{});
    }
}

void Distributor::end_ordered_disconnect() {
    current_.reset();
    released_.clear();
    const bool failed = session_failed_;
    session_failed_ = false;
    // A queued registration needs the session as much as a stored one.
    const bool wanted = has_registrations() || queue_has_register();
    if (!failed) last_error_.clear();
    if (!network_up_) {
        // The network's return reconnects.
        set_status(wanted ? ConnectionStatus::Offline : ConnectionStatus::Idle);
        return;
    }
    if (!wanted) {
        set_status(ConnectionStatus::Idle);
        return;
    }
    if (failed) {
        // The watchdog gave up on the session: the server or the link is not working, so the
        // next attempt waits for the growing delay like any failed connection.
        queue_.emplace_front(command::Connect{});
        queue_.emplace_front(command::Wait{});
    } else {
        retry_at_.reset();
        backoff_.reset();
        queue_.emplace_front(command::Connect{});
    }
    set_status(ConnectionStatus::Offline);
}

void Distributor::note_session_failure(const std::string& reason, bool retry) {
    ++failures_;
    // The series began when its first failed attempt did.
    if (!failing_since_) failing_since_ = started_at_ ? *started_at_ : clock_.now();
    auto log = transport_logger(store_.state().provider);
    if (!retry) {
        // Nothing more is tried until the user or the network acts: that is worth a warning
        // from the first time on.
        log->warn("push session ended: {}", reason.empty() ? "no reason given" : reason);
        return;
    }
    if (!reason.empty()) log->info("push session ended: {}", reason);
    if (failure_warned_ || failures_ < 2) return;
    const Duration lasted = std::max<Duration>(clock_.now() - *failing_since_, failing_for_);
    const bool for_long = lasted >= FAILING_WARN_AFTER;
    const bool at_ceiling = backoff_ && *backoff_ >= BACKOFF_CEILING;
    const bool many = failures_ >= FAILING_WARN_COUNT;
    if (!(many || for_long || at_ceiling)) return;
    failure_warned_ = true;
    log->warn("the push connection keeps failing: {} attempts in {} min, the last: {}; still "
              "retrying",
              failures_, whole_minutes(lasted),
              last_error_.empty() ? "connection lost" : last_error_);
}

void Distributor::note_session_up() {
    if (failure_warned_) {
        transport_logger(store_.state().provider)
            ->warn("the push connection works again, after {} failed attempts in {} min",
                   failures_,
                   whole_minutes(failing_since_ ? clock_.now() - *failing_since_ : failing_for_));
    }
    forget_failures();
}

void Distributor::forget_failures() {
    failing_for_ = Duration::zero();
    failing_since_.reset();
    failures_ = 0;
    failure_warned_ = false;
}

Distributor::Duration Distributor::next_backoff() {
    Duration next;
    if (!backoff_) {
        next = std::chrono::seconds(random_.uniform(FIRST_BACKOFF_MIN, FIRST_BACKOFF_MAX));
    } else {
        const double seconds = std::chrono::duration<double>(*backoff_).count() * 1.5;
        next = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
        if (next > BACKOFF_CEILING) next = BACKOFF_CEILING;
    }
    backoff_ = next;
    // The series of failures lasts as long as its waits (the attempts themselves are short).
    if (failures_ > 0) failing_for_ += next;
    return next;
}

void Distributor::reconnect_now() {
    if (!has_registrations() || status_ == ConnectionStatus::Online) return;
    backoff_.reset();
    retry_at_.reset();
    if (holds<command::Wait>(current_)) current_.reset();
    std::erase_if(queue_,
                  [](const Command& c) { return std::holds_alternative<command::Wait>(c); });
    if (!current_is_connect() && !queue_has_connect()) queue_.emplace_front(command::Connect{});
}

void Distributor::login_changed() {
    // The transport applies the new login before the next Connect; an attempt under way still
    // uses the old one, so its end decides (on_disconnected).
    if (current_is_connect()) {
        login_changed_during_connect_ = true;
        return;
    }
    // Without a session the new login is tried at once.
    reconnect_now();
}

void Distributor::reconnect_request() {
    if (status_ != ConnectionStatus::Online) {
        reconnect_now();
    } else if (!disconnect_pending(*this)) {
        // The ordered end of the session reconnects at once (one already under way does too).
        queue_.emplace_front(command::Disconnect{});
    }
}

void Distributor::network_changed(bool up) {
    if (up == network_up_) return;
    network_up_ = up;
    logger().info("network is {}", up ? "up" : "down");
    // Attempts without a network fail for a reason everyone knows; a new series starts with it.
    if (!up) forget_failures();
    if (up) {
        reconnect_now();
    } else if (status_ == ConnectionStatus::Online && !holds<command::Disconnect>(current_) &&
               !(!queue_.empty() && std::holds_alternative<command::Disconnect>(queue_.front()))) {
        // The close goes first. One queued behind other work (a session renewal's waits behind
        // the acknowledgements) would never start now: while the network is down only a
        // Disconnect at the front may.
        std::erase_if(queue_, [](const Command& c) {
            return std::holds_alternative<command::Disconnect>(c);
        });
        queue_.emplace_front(command::Disconnect{});
    }
}

}  // namespace quelmar

// Connection supervision: when a session should exist, reconnecting with a growing, jittered
// delay, network changes, and the status shown to the user.
#include <algorithm>

#include "distributor/detail.hpp"
#include "distributor/distributor.hpp"

namespace quelmar {

using engine_detail::holds;
using engine_detail::logger;

namespace {

// Whether the session is already being closed: a Disconnect in flight or waiting in the queue. A
// second one would reach a transport that has no session left, which drops it unanswered, and
// every later command, the network's reconnect included, would wait for the watchdog behind it.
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

    const auto& stored_uaid = store_.state().uaid;
    const bool changed = stored_uaid && uaid && *stored_uaid != *uaid;
    if (changed) logger().warn("Autopush issued a new UAID; re-registering every connector");

    // One write for both: the new uaid, and the channels it invalidates. Skipped when it would
    // write the same state again.
    const bool new_uaid = uaid && uaid != stored_uaid;
    if (new_uaid) {
        if (auto written = store_.set_session(uaid, changed); !written) {
            logger().error("could not persist session state: {}", written.error().to_string());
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
    }

    // The network went down while the session was being opened (at start-up the Connect goes out
    // before the network monitor has reported): close it, as if it had been up when the network
    // went, so that no session outlives the network and the network's return reopens it.
    if (!network_up_ && !disconnect_pending(*this)) queue_.emplace_front(command::Disconnect{});
}

void Distributor::on_disconnected(const std::string& reason, bool retry) {
    released_.clear();
    if (holds<command::Disconnect>(current_)) {
        end_ordered_disconnect();
        return;
    }

    // The session ended without being asked to.
    session_failed_ = false;
    set_status(ConnectionStatus::Offline);
    if (!reason.empty()) last_error_ = reason;
    std::optional<Command> taken = std::move(current_);
    current_.reset();
    if (taken && !std::holds_alternative<command::Connect>(*taken)) {
        // Retried first once the session is back; a Register keeps its replies and gets a new
        // channel id.
        queue_.push_front(std::move(*taken));
    }
    // A queued registration needs the session as much as a stored one: without a reconnect it
    // would be sent to a transport that has no session, and lost.
    if (retry && (has_registrations() || queue_has_register())) {
        queue_.emplace_front(command::Connect{});
        queue_.emplace_front(command::Wait{});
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
    if (up) {
        reconnect_now();
    } else if (status_ == ConnectionStatus::Online && !disconnect_pending(*this)) {
        queue_.emplace_front(command::Disconnect{});
    }
}

}  // namespace quelmar

// Pushes: from the transport to the history and the application, and the acknowledgement that
// follows only a successful delivery.
#include <algorithm>
#include <utility>

#include "distributor/detail.hpp"
#include "distributor/distributor.hpp"

namespace quelmar {

using engine_detail::logger;

namespace {

// An app's text in a log line: the logger escapes control characters, this bounds the length.
std::string at_most(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    return text.substr(0, limit) + "…";
}

}  // namespace

void Distributor::on_notification(event::Notification event) {
    const Registration* registration = store_.state().find_by_channel(event.channel_id);
    if (registration == nullptr) {
        if (auto note = line_allowed("push for an unknown channel")) {
            logger().warn("push for unknown channel {}{}", event.channel_id, *note);
        }
        // Its answer may still be on the way: the registration in flight will hold the channel.
        if (channel_in_flight(event.channel_id)) return;
        // Nobody will take it, so the server would send it again for ever: acknowledge it, and
        // give the channel back to an Autopush server (an ntfy topic ends with its subscription).
        if (!event.version.empty()) {
            queue_.emplace_back(command::Ack{event.channel_id, std::move(event.version)});
        }
        if (store_.state().provider.is_autopush()) release_channel(event.channel_id);
        return;
    }
    // A server sends a push again when it did not hear that it was taken: ntfy replays from its
    // cursor (which stops at a push some app has not taken), Autopush resends what was not
    // acknowledged. The app that took it does not get it twice; the server hears again that it
    // was taken. One it did not take is offered once more, under the record it already has.
    std::optional<bool> taken;
    if (!event.version.empty()) {
        taken = history_.taken(registration->token, event.channel_id, event.version);
    }
    if (taken && *taken) {
        // A replay comes in hundreds (everything behind a held-back ntfy position): counted, and
        // told once per session.
        logger().debug("push '{}' for {} was taken before; acknowledging it again",
                       event.version, registration->service);
        ++replays_;
        queue_.emplace_back(command::Ack{std::move(event.channel_id), std::move(event.version)});
        return;
    }
    connector_call::Message message{registration->service, registration->token,
                                    std::move(event.payload), std::move(event.version),
                                    std::move(event.channel_id), registration->version};
    // A copy of a push still in delivery (waiting for its app, with the connector, or kept to be
    // offered again), sent again after a reconnect: it joins that delivery, so the app is not
    // handed it twice.
    if (calls_.holds(message)) {
        if (auto note = line_allowed("push in delivery already for " + message.service)) {
            logger().info("push '{}' for {} is in delivery already; the copy joins it{}",
                          message.version, message.service, *note);
        }
        return;
    }
    // Recorded only when it is held for its app: one turned away is not delivered now, and the
    // server sends it again (a backlog far beyond the app's bounds comes many times over, and
    // would be counted as often, and cost a copy of the log each time).
    if (calls_.admits(message) == AppCalls::Held::Queued) {
        if (auto note = line_allowed("push for " + message.service)) {
            logger().info("push for {} ({} bytes){}", message.service, message.payload.size(),
                          *note);
        }
        // Written once for the whole turn, before the call goes out. A push that cannot be
        // recorded is still delivered: the log is a convenience, the push is not.
        if (!taken) {
            history_.stage_received(message.token, message.channel_id, message.version,
                                    message.payload);
        }
        notify_messages(message.token);
    }
    // Nothing is acknowledged here: only a delivered push may be forgotten by the server.
    send_connector(std::move(message));
}

void Distributor::stop() {
    stopping_ = true;
    summarise_replays();
    history_.stage_waiting_ledgers();
    history_due_ = clock_.now();  // nothing waits for a taken mark any more
}

void Distributor::summarise_replays() {
    if (replays_ == 0) return;
    logger().info("{} push(es) the server sent again had been taken before; acknowledged them "
                  "again",
                  std::exchange(replays_, 0));
}

void Distributor::on_delivered(const std::string& channel_id, const std::string& version) {
    const Registration* registration = store_.state().find_by_channel(channel_id);
    if (registration == nullptr) return;
    if (history_.stage_delivered(registration->token, channel_id, version)) {
        notify_messages(registration->token);
    }
}

void Distributor::on_call_ended(input::Ended ended) {
    auto finished = calls_.ended(ended.service, ended.how, ended.taken, clock_.now(),
                                 [this](const connector_call::Message& m) { return deliverable(m); });
    if (!finished) return;  // nothing of that app was out
    auto seconds = [](AppCalls::Duration d) {
        return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    if (finished->cool_down) {
        logger().warn("{} did not answer in time; its calls wait {} s", ended.service,
                      seconds(*finished->cool_down));
    }
    auto* message = std::get_if<connector_call::Message>(&finished->call);
    if (message == nullptr) {
        // The app has not heard of its endpoint, or of the end of its registration.
        const bool endpoint = std::holds_alternative<connector_call::NewEndpoint>(finished->call);
        if (finished->offer_in) {
            logger().info("telling {} of its {} again in {} s", ended.service,
                          endpoint ? "endpoint" : "unregistration", seconds(*finished->offer_in));
        } else if (finished->given_up) {
            logger().warn("{} has not taken the news of its {}; giving up", ended.service,
                          endpoint ? "endpoint" : "unregistration");
        }
        return;
    }
    if (!finished->taken) history_.hurry(message->token);  // no taken mark follows soon
    if (finished->taken) {
        // It takes what it is handed: a new session may bring what it was turned away.
        if (auto it = turned_away_.find(ended.service); it != turned_away_.end()) {
            it->second.took = true;
        }
        // What is acknowledged is the engine's own record of the call, not the report's echo.
        handle_delivered(input::Delivered{std::move(message->channel_id),
                                          std::move(message->version), std::move(ended.reply_id)});
    } else if (finished->offer_in) {
        if (auto note = line_allowed("offering a push again to " + message->service)) {
            logger().info("offering push '{}' to {} again in {} s{}", message->version,
                          message->service, seconds(*finished->offer_in), *note);
        }
    } else if (finished->given_up) {
        if (auto note = line_allowed("push not taken by " + message->service)) {
            logger().warn("{} has not taken push '{}'; it waits for the server to send it again{}",
                          message->service, message->version, *note);
        }
    }
}

void Distributor::resume_turned_away() {
    if (turned_away_.empty()) return;
    // A new session while offline or connecting would cut a back-off short (and one is coming
    // anyway, which brings the pushes); so the marks of one session can cause at most one new
    // session.
    if (status_ != ConnectionStatus::Online) return;
    // Half the pool, so that what comes again has room, and a pool that hovers at its edge does
    // not renew a session for every push that ends.
    const bool pool_free = calls_.pool_used() <= AppCalls::POOL_BYTES / 2;
    const std::string* drained = nullptr;
    const std::string* crowded = nullptr;
    for (const auto& [service, by] : turned_away_) {
        // Only for an app that takes what it is handed: a new session costs the server a replay
        // of everything not acknowledged, and brings the app nothing it would not leave waiting
        // anyway. (An app the pool turned away may hold nothing at all: its own emptying says
        // nothing about the room it needs.)
        if (!by.took) continue;
        if (by.own && calls_.pushes(service) == 0) {
            drained = &service;
            break;
        }
        if (by.pool && pool_free && crowded == nullptr) crowded = &service;
    }
    if (drained == nullptr && crowded == nullptr) return;
    const std::string service = drained != nullptr ? *drained : *crowded;
    const std::uint64_t count = turned_away_[service].count;
    const bool closing =
        engine_detail::holds<command::Disconnect>(current_) ||
        std::any_of(queue_.begin(), queue_.end(), [](const Command& c) {
            return std::holds_alternative<command::Disconnect>(c);
        });
    // (The renewal's line tells that app's count.)
    forget_turned_away(closing ? nullptr : &service, false);  // the new session brings every app's
    if (closing) return;  // a new session is coming anyway
    ++renewals_;
    if (drained != nullptr) {
        logger().info("{} has taken what was held for it; a new session brings the {} pushes it "
                      "was sent beyond that",
                      service, count);
    } else {
        logger().info("room among all apps' pushes is free again; a new session brings the {} "
                      "pushes turned away for {}",
                      count, service);
    }
    // An ordered close reconnects at once. Behind the acknowledgements already queued, so that
    // the server does not send again what was taken.
    queue_.emplace_back(command::Disconnect{});
}

void Distributor::forget_turned_away(const std::string* told, bool episode_over) {
    for (const auto& [service, by] : turned_away_) {
        if (by.count == 0 || (told != nullptr && *told == service)) continue;
        logger().info("{} pushes to {} were turned away in this session; they wait for the "
                      "server to send them again",
                      by.count, service);
    }
    turned_away_.clear();
    if (!episode_over) return;
    // What the later lines of a cause would have told (the next line of the cause tells it
    // otherwise): told now that the session is over.
    for (const auto& [cause, n] : lines_.take_held_back()) {
        logger().info("{} more lines like \"{}\" were not shown", n, cause);
    }
}

std::optional<std::string> Distributor::line_allowed(const std::string& cause) {
    return lines_.allow(cause, clock_.now());
}

bool Distributor::deliverable(const connector_call::Message& message) const {
    // A push belongs to the registration that held its channel: after an unregistration and a new
    // Register of the same token, the old channel's pushes are nobody's.
    const Registration* registration = store_.state().find(message.token);
    return registration != nullptr && registration->channel_id == message.channel_id;
}

void Distributor::drop_undeliverable() {
    calls_.drop([this](const connector_call::Message& m) { return deliverable(m); });
}

void Distributor::release_calls(const std::string* service) {
    // A stopping daemon hands out nothing more: what an app took after the last turn would never
    // be marked, and would be handed again after the start.
    if (stopping_) return;
    // A push whose registration is gone is not delivered: its app has been told, or will be,
    // that the registration ended.
    auto can_deliver = [this](const connector_call::Message& m) { return deliverable(m); };
    for (auto& call : calls_.release(clock_.now(), can_deliver, service)) {
        // A call goes out as its app is registered now, not as it was when the call was held:
        // an app updated meanwhile may have registered the same token over the other interface,
        // and a Connector1 call to an app that only speaks Connector2 counts as taken unheard.
        auto as_registered_now = [this](auto& c) {
            if (const Registration* registration = store_.state().find(c.token)) {
                c.up_version = registration->version;
            }
        };
        if (auto* message = std::get_if<connector_call::Message>(&call)) {
            as_registered_now(*message);
        } else if (auto* endpoint = std::get_if<connector_call::NewEndpoint>(&call)) {
            as_registered_now(*endpoint);
        }
        outbox_.emplace_back(std::move(call));
    }
}

namespace {

void report(const MessageHistory::FlushFailure& failure) {
    using Kind = MessageHistory::FlushFailure::Kind;
    switch (failure.kind) {
        case Kind::Received:
            logger().warn("could not record the push in the message log: {}",
                          failure.error.to_string());
            break;
        case Kind::Delivered:
            logger().warn("could not record the delivery: {}", failure.error.to_string());
            break;
        case Kind::Removed:
            logger().warn("could not delete the message log: {}", failure.error.to_string());
            break;
    }
}

}  // namespace

void Distributor::flush_history() {
    // A log that holds only new pushes waits a moment when its writes are handed out: the taken
    // mark that normally follows within milliseconds writes it along, one write instead of two.
    const Instant now = clock_.now();
    const bool everything = history_due_ && *history_due_ <= now;
    for (const auto& failure : history_.flush(everything)) report(failure);
    if (!history_.has_waiting()) {
        history_due_.reset();
    } else if (!history_due_) {
        history_due_ = now + HISTORY_WINDOW;
    }
}

std::optional<Notify> Distributor::on_file_written(const std::string& token, std::uint64_t ticket,
                                                   const Status& result) {
    auto failure = history_.written(token, ticket, result);
    if (failure) report(*failure);
    // The user's changes that waited for this write hear how it went.
    for (auto& waiting : answers_) {
        if (failure && !waiting.failure && waiting.after && ticket > waiting.from &&
            ticket <= *waiting.after &&
            (!waiting.token || *waiting.token == token)) {
            waiting.failure = waiting.what + ": " + failure->error.to_string();
        }
    }
    settle_answers();
    if (failure) return std::nullopt;
    // Now the GUI reads what it is told of.
    if (!result) return std::nullopt;
    return Notify{notify::Messages{token}};
}

void Distributor::handle_delivered(input::Delivered delivered) {
    // The server's id, never the app's answer, steers the connection: an app that answered with
    // another id would otherwise choose what the server forgets (or where ntfy resumes) for every
    // app. It did take the push, though.
    if (delivered.reply_id && *delivered.reply_id != delivered.version) {
        const Registration* registration = store_.state().find_by_channel(delivered.channel_id);
        const std::string& who =
            registration != nullptr ? registration->service : delivered.channel_id;
        if (auto note = line_allowed("another id answered by " + who)) {
            logger().warn("{} answered push '{}' with the id '{}'; acknowledging the server's id{}",
                          who, delivered.version, at_most(*delivered.reply_id, 64), *note);
        }
    }
    on_delivered(delivered.channel_id, delivered.version);
    // Acknowledged even when the registration is gone meanwhile: the application has the push.
    // A push without a version cannot be acknowledged.
    if (!delivered.version.empty()) {
        queue_.emplace_back(
            command::Ack{std::move(delivered.channel_id), std::move(delivered.version)});
    }
}

}  // namespace quelmar

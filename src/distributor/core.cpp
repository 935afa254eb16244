// The engine's state, construction, dispatch of inputs, the command queue, the watchdog and the
// helpers the other parts use.
#include <algorithm>

#include "transport/autopush/protocol.hpp"
#include "distributor/detail.hpp"
#include "distributor/distributor.hpp"

namespace quelmar {

using engine_detail::holds;
using engine_detail::logger;

namespace {

class SteadyClock final : public MonotonicClock {
  public:
    Instant now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

MonotonicClock& steady_monotonic_clock() {
    static SteadyClock clock;
    return clock;
}

Distributor::Distributor(Store store, MessageHistory history, MonotonicClock& clock, Random& random)
    : store_(std::move(store)), history_(std::move(history)), clock_(clock), random_(random) {
    // A restart forgets the queue; what was registered needs a session again. No notification for
    // this first status: nobody can have seen another one.
    if (has_registrations()) {
        status_ = ConnectionStatus::Offline;
        queue_.emplace_back(command::Connect{});
        // The user's removals that the server has not confirmed yet are finished in the first
        // session; their apps were told when they were asked for.
        for (const auto& r : store_.state().removals) {
            queue_.emplace_back(command::ForceUnregister{r, true, true});
        }
    } else {
        status_ = ConnectionStatus::Idle;
    }
    std::vector<std::string> tokens;
    tokens.reserve(store_.state().registrations.size());
    for (const auto& r : store_.state().registrations) tokens.push_back(r.token);
    history_.prune(tokens);
}

// ---- inputs ----

void Distributor::handle(Input input) {
    std::visit(Overloaded{
                   [this](input::Request& r) { handle_request(std::move(r.request)); },
                   [this](input::Transport& t) { handle_transport(std::move(t.event)); },
                   [this](input::Network& n) { network_input(n.up, std::move(n.network)); },
                   [this](input::Delivered& d) { handle_delivered(std::move(d)); },
                   [this](input::ActivatableNames& a) { activatable_ = std::move(a.names); },
                   [this](input::Ended& e) { on_call_ended(std::move(e)); },
               },
               input);
}

void Distributor::handle_request(Request request) {
    std::visit(
        Overloaded{
            [this](request::Register& r) { register_(std::move(r)); },
            [this](request::Unregister& r) { unregister_for(r.token, r.service); },
            [this](request::ForceUnregister& r) {
                const std::uint64_t from = history_.last_ticket();
                auto failure = unregister(r.token, true);
                answer_when_written(std::move(r.reply), from, r.token, "could not delete the message log",
                                    std::move(failure));
            },
            [this](request::ServiceOf& r) {
                const std::string* service = service_of(r.token);
                std::move(r.reply).answer(service != nullptr
                                              ? std::optional<std::string>(*service)
                                              : std::nullopt);
            },
            [this](request::ListRegistrations& r) {
                std::move(r.reply).answer(list_registrations());
            },
            [this](request::Status& r) {
                std::move(r.reply).answer(StatusReply{status_, last_error_});
            },
            [this](request::ListMessages& r) { std::move(r.reply).answer(history_.list(r.token)); },
            [this](request::Payload& r) {
                std::move(r.reply).answer(history_.payload(r.token, r.id));
            },
            [this](request::ClearMessages& r) {
                const std::uint64_t from = history_.last_ticket();
                auto failure = clear_messages(r.token);
                answer_when_written(std::move(r.reply), from, r.token, "could not clear a message log",
                                    std::move(failure));
            },
            [this](request::RecordPayloads& r) {
                std::move(r.reply).answer(store_.state().settings.record_payloads);
            },
            [this](request::SetRecordPayloads& r) {
                const std::uint64_t from = history_.last_ticket();
                auto failure = set_record_payloads(r.enabled);
                answer_when_written(std::move(r.reply), from, std::nullopt,
                                    "could not strip stored payloads", std::move(failure));
            },
            [this](request::Provider& r) { std::move(r.reply).answer(store_.state().provider); },
            [this](request::Activity& r) { std::move(r.reply).answer(history_.activity()); },
            [this](request::Reconnect&) { reconnect_request(); },
            [this](request::SetProvider& r) {
                set_provider(std::move(r.provider), std::move(r.reply));
            },
        },
        request);
}

void Distributor::handle_transport(TransportEvent event) {
    std::visit(Overloaded{
                   [this](event::Connected& e) { on_connected(e.uaid); },
                   [this](event::Disconnected& e) {
                       on_disconnected(e.reason, e.retry, e.silent);
                   },
                   [this](event::Registered& e) { on_registered(std::move(e)); },
                   [this](event::Unregistered& e) { on_unregistered(e); },
                   [this](event::Notification& e) { on_notification(std::move(e)); },
                   [this](event::KeepAlive& e) { keep_keepalive(e.network, e.limit); },
               },
               event);
}

void Distributor::on_retry_due() {
    retry_at_.reset();
    if (holds<command::Wait>(current_)) current_.reset();
}

void Distributor::on_watchdog() {
    logger().warn("{} did not complete in time; dropping the session", debug(current_));
    if (holds<command::Disconnect>(current_)) {
        // The transport confirms every Disconnect it receives while a session runs, within a few
        // seconds. One left unconfirmed this long reached a transport that had no session to
        // close (it drops commands between sessions), so no confirmation will ever come: sending
        // it again would keep the engine waiting for good, with every later command stuck behind
        // it. The session is over; carry on as after a confirmed close.
        end_ordered_disconnect();
        return;
    }
    // The session has failed: once it is closed, the next one waits for the back-off delay.
    session_failed_ = true;
    std::optional<Command> dropped = std::move(current_);
    std::deque<command::Register> beside = std::exchange(beside_, {});
    current_ = command::Disconnect{};
    started_at_ = clock_.now();
    send_transport(transport_command::Disconnect{});
    for (auto& reg : beside) answer(reg.replies, RegisterOutcome::failed(INTERNAL_ERROR));
    if (!dropped) return;
    if (auto* reg = std::get_if<command::Register>(&*dropped)) {
        // Its requesters learn now; a stored registration left without an endpoint is registered
        // again in the next session.
        answer(reg->replies, RegisterOutcome::failed(INTERNAL_ERROR));
    } else if (auto* unreg = std::get_if<command::Unregister>(&*dropped)) {
        // Removed here already; a channel the server still holds is released by its next push.
        finish_unregister(unreg->registration, true);
    } else if (auto* force = std::get_if<command::ForceUnregister>(&*dropped)) {
        if (force->told) {
            settle_removal(force->registration);
        } else {
            finish_unregister(force->registration, false);
        }
    }
}

std::string Distributor::new_channel_id() {
    if (store_.state().provider.is_autopush()) return autopush::new_channel_id(random_);
    return random_.topic();
}

void Distributor::process_next() {
    // Commands that finish as they start (an Ack, a local unregistration) leave the place free:
    // the queue keeps moving until something is in flight, so nothing waits behind them for an
    // unrelated event.
    while (!queue_.empty()) {
        // While the network is down only a Disconnect may start.
        if (!network_up_ && !std::holds_alternative<command::Disconnect>(queue_.front())) return;
        if (current_) {
            if (!may_go_beside()) return;
            start_beside();
        } else {
            start_next();
        }
    }
}

bool Distributor::may_go_beside() const {
    if (!holds<command::Register>(current_) || !store_.state().provider.is_ntfy()) return false;
    return std::holds_alternative<command::Register>(queue_.front()) ||
           std::holds_alternative<command::Ack>(queue_.front());
}

void Distributor::start_beside() {
    Command next = std::move(queue_.front());
    queue_.pop_front();
    // (The watchdog keeps timing from the start of the Register in flight.)
    if (auto* ack = std::get_if<command::Ack>(&next)) {
        send_transport(transport_command::Ack{std::move(ack->channel_id), std::move(ack->version)});
        return;
    }
    auto& reg = std::get<command::Register>(next);
    if (send_register(reg)) beside_.push_back(std::move(reg));
}

bool Distributor::send_register(command::Register& c) {
    if (abandoned(c)) {
        // Its requesters gave up while it waited: the server is not asked for it.
        logger().info("withdrawing the registration for {} (token {}): its requester gave up",
                      c.registration.service, short_token(c.registration.token));
        answer(c.replies, RegisterOutcome::failed(INTERNAL_ERROR));
        release_session_if_unneeded();
        return false;
    }
    std::string channel = new_channel_id();
    c.registration.channel_id = channel;
    send_transport(transport_command::Register{std::move(channel), c.registration.vapid});
    return true;
}

bool Distributor::drop_unneeded_session() {
    const Command& front = queue_.front();
    if (!std::holds_alternative<command::Connect>(front) &&
        !std::holds_alternative<command::Wait>(front)) {
        return false;
    }
    if (has_registrations() || queue_has_register()) return false;
    // What asked for the session is gone: its requesters gave up (the registrations still queued
    // are theirs, withdrawn now) or it was cancelled. No attempt is made for nobody.
    std::deque<Command> kept;
    for (auto& c : queue_) {
        if (std::holds_alternative<command::Connect>(c) ||
            std::holds_alternative<command::Wait>(c)) {
            continue;
        }
        if (auto* reg = std::get_if<command::Register>(&c)) {
            logger().info("withdrawing the registration for {} (token {}): its requester gave up",
                          reg->registration.service, short_token(reg->registration.token));
            answer(reg->replies, RegisterOutcome::failed(INTERNAL_ERROR));
            continue;
        }
        kept.push_back(std::move(c));
    }
    queue_ = std::move(kept);
    if (status_ != ConnectionStatus::Online) set_status(ConnectionStatus::Idle);
    return true;
}

void Distributor::start_next() {
    if (drop_unneeded_session()) return;
    Command next = std::move(queue_.front());
    queue_.pop_front();
    // Whatever becomes current now is timed from now, not from the start of the command that
    // held the place before it in the same turn.
    started_at_.reset();
    std::visit(
        Overloaded{
            [this](command::Register& c) {
                // (Sent before it becomes current: the effect is the same, the order of the
                // outbox too, as nothing else is sent in between.)
                if (send_register(c)) current_ = std::move(c);
            },
            [this](command::Unregister& c) { start_unregister(std::move(c), true); },
            [this](command::ForceUnregister& c) {
                if (c.told) {
                    // A kept removal: only the server is left to ask.
                    std::string channel = c.registration.channel_id.value_or("");
                    current_ = std::move(c);
                    send_transport(transport_command::Unregister{std::move(channel)});
                    return;
                }
                start_unregister(command::Unregister{std::move(c.registration), c.removed}, false);
            },
            [this](command::Connect& c) {
                current_ = c;
                session_network_ = keepalive_seed().network;
                send_transport(transport_command::Connect{store_.state().uaid, keepalive_seed()});
            },
            [this](command::Disconnect& c) {
                current_ = c;
                send_transport(transport_command::Disconnect{});
            },
            [this](command::Ack& c) {
                send_transport(
                    transport_command::Ack{std::move(c.channel_id), std::move(c.version)});
            },
            [this](command::Wait& c) {
                Duration delay = next_backoff();
                logger().info("retrying in {} seconds",
                              std::chrono::duration_cast<std::chrono::seconds>(delay).count());
                current_ = c;
                retry_at_ = clock_.now() + delay;
            },
        },
        next);
}

void Distributor::track_current() {
    if (!current_) {
        started_at_.reset();
    } else if (!started_at_) {
        started_at_ = clock_.now();
    }
}

std::optional<Distributor::Instant> Distributor::watchdog_deadline() const {
    if (!current_ || !started_at_ || holds<command::Wait>(current_)) return std::nullopt;
    if (holds<command::Connect>(current_)) return *started_at_ + CONNECT_LIMIT;
    return *started_at_ + COMMAND_LIMIT;
}

std::optional<Distributor::Instant> Distributor::next_wakeup() const {
    auto watchdog = watchdog_deadline();
    if (!retry_at_) return watchdog;
    if (!watchdog) return retry_at_;
    return std::min(*retry_at_, *watchdog);
}

std::vector<Effect> Distributor::take_effects() {
    std::vector<Effect> out;
    out.swap(outbox_);
    return out;
}

// ---- helpers ----

void Distributor::set_status(ConnectionStatus status) {
    if (status == status_) return;
    status_ = status;
    send_notify(notify::Status{});
}

void Distributor::notify_changed() {
    send_notify(notify::Registrations{});
}

void Distributor::notify_messages(const std::string& token) {
    // With the writes handed out, the change is announced once it is on disk (on_file_written).
    if (history_handed_out_) return;
    send_notify(notify::Messages{token});
}

void Distributor::send_notify(Notify notify) {
    outbox_.emplace_back(std::move(notify));
}

void Distributor::send_transport(TransportCommand command) {
    outbox_.emplace_back(std::move(command));
}

void Distributor::send_connector(ConnectorCall call) {
    // Each app's calls are held within its budget; what fits goes out at once, in order.
    const std::string service =
        std::visit([](const auto& c) { return c.service; }, static_cast<const ConnectorCall&>(call));
    if (auto* message = std::get_if<connector_call::Message>(&call)) {
        const std::string version = message->version;
        const AppCalls::Held held = calls_.push(std::move(*message));
        if (held == AppCalls::Held::Full || held == AppCalls::Held::Crowded) {
            const bool crowded = held == AppCalls::Held::Crowded;
            TurnedAway& mark = turned_away_[service];
            (crowded ? mark.pool : mark.own) = true;
            // One line when the first is turned away (not again in the sessions that bring the
            // rest of the same backlog), one with the count when the session ends: a backlog far
            // beyond an app's bounds is not a line per push.
            ++mark.count;
            if (turned_away_now_.insert(service).second &&
                turned_away_before_.count(service) == 0) {
                if (crowded) {
                    logger().warn("no room left among all apps' pushes for another push to {} "
                                  "({} held); push '{}' and those after it wait for the server "
                                  "to send them again",
                                  service, calls_.pushes(service), version);
                } else {
                    logger().warn("no room for another push to {} ({} held); push '{}' and "
                                  "those after it wait for the server to send them again",
                                  service, calls_.pushes(service), version);
                }
            }
        }
    } else {
        calls_.call(std::move(call));
    }
    release_calls(&service);
}

void Distributor::answer(std::vector<Reply<RegisterOutcome>>& replies, RegisterOutcome outcome) {
    for (auto& reply : replies) std::move(reply).answer(outcome);
    replies.clear();
}

void Distributor::start_unregister(command::Unregister c, bool requested) {
    if (!c.removed) {
        // Whatever is stored for the token now: a registration in flight when the request came
        // may have completed since, and a new UAID changes the channel.
        const Registration* stored = store_.state().find(c.registration.token);
        if (stored == nullptr) {
            logger().debug("nothing left to unregister for token {}",
                           short_token(c.registration.token));
            return;
        }
        c.registration = *stored;
        // Gone from the disk first: neither the server nor the app hears of an unregistration
        // that a restart would undo.
        if (!forget(c.registration.token)) return;
        c.removed = true;
        notify_changed();
    }
    if (!c.registration.channel_id) {
        // A new UAID cleared the channel and no new one came: the server holds nothing.
        finish_unregister(c.registration, requested);
        return;
    }
    std::string channel = *c.registration.channel_id;
    if (requested) {
        current_ = std::move(c);
    } else {
        current_ = command::ForceUnregister{std::move(c.registration), true};
    }
    send_transport(transport_command::Unregister{std::move(channel)});
}

void Distributor::finish_unregister(const Registration& registration, bool requested) {
    send_connector(connector_call::Unregistered{registration.service, registration.token, requested,
                                                registration.version});
    release_session_if_unneeded();
}

void Distributor::settle_removal(const Registration& registration) {
    if (auto written = store_.end_removal(registration.token, registration.channel_id); !written) {
        // Kept on disk: the next start asks the server again, which is harmless.
        logger().error("could not persist the end of a removal: {}", written.error().to_string());
    }
    notify_changed();
    release_session_if_unneeded();
}

void Distributor::release_session_if_unneeded() {
    // Nothing needs the session any more: close it (or, without one, stop wanting one).
    if (!has_registrations() && queue_.empty() && !current_) {
        if (status_ == ConnectionStatus::Online) {
            queue_.emplace_back(command::Disconnect{});
        } else {
            set_status(ConnectionStatus::Idle);
        }
    }
}

const command::Register* Distributor::register_in_flight_on(const std::string& channel) const {
    for (const auto& reg : beside_) {
        if (reg.registration.channel_id == channel) return &reg;
    }
    const auto* reg = current_ ? std::get_if<command::Register>(&*current_) : nullptr;
    if (reg != nullptr && reg->registration.channel_id == channel) return reg;
    return nullptr;
}

const command::Register* Distributor::register_in_flight_for(const std::string& token) const {
    const auto* reg = current_ ? std::get_if<command::Register>(&*current_) : nullptr;
    if (reg != nullptr && reg->registration.token == token) return reg;
    for (const auto& beside : beside_) {
        if (beside.registration.token == token) return &beside;
    }
    return nullptr;
}

bool Distributor::channel_in_flight(const std::string& channel_id) const {
    if (register_in_flight_on(channel_id) != nullptr) return true;
    if (!current_) return false;
    return std::visit(Overloaded{
                          [&](const command::Register& c) {
                              return c.registration.channel_id == channel_id;
                          },
                          [&](const command::Unregister& c) {
                              return c.registration.channel_id == channel_id;
                          },
                          [&](const command::ForceUnregister& c) {
                              return c.registration.channel_id == channel_id;
                          },
                          [](const auto&) { return false; },
                      },
                      *current_);
}

bool Distributor::current_is_connect() const {
    return holds<command::Connect>(current_);
}

bool Distributor::queue_has_connect() const {
    return std::any_of(queue_.begin(), queue_.end(), [](const Command& c) {
        return std::holds_alternative<command::Connect>(c);
    });
}

bool Distributor::register_pending(const std::string& token) const {
    auto same = [&](const Command& c) {
        const auto* reg = std::get_if<command::Register>(&c);
        return reg != nullptr && reg->registration.token == token;
    };
    return register_in_flight_for(token) != nullptr ||
           std::any_of(queue_.begin(), queue_.end(), same);
}

bool Distributor::queue_has_register() const {
    return std::any_of(queue_.begin(), queue_.end(), [this](const Command& c) {
        const auto* reg = std::get_if<command::Register>(&c);
        return reg != nullptr && !abandoned(*reg);
    });
}

}  // namespace quelmar

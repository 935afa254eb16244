// The life of one registration: register, unregister, the server's answers, and forget.
#include <algorithm>
#include <deque>
#include <utility>

#include "distributor/detail.hpp"
#include "distributor/distributor.hpp"
#include "quelmar/debug.hpp"
#include "quelmar/validate.hpp"

namespace quelmar {

using engine_detail::holds;
using engine_detail::logger;

namespace {

// The service that `token` is stored, queued or in flight for; nullptr when it is unknown.
const std::string* find_service(const std::string& token, const State& state,
                              const std::optional<Command>& current,
                              const std::deque<command::Register>& beside,
                              const std::deque<Command>& queue) {
    if (const Registration* stored = state.find(token)) return &stored->service;
    auto registering = [&](const Command& c) -> const std::string* {
        const auto* reg = std::get_if<command::Register>(&c);
        if (reg == nullptr || reg->registration.token != token) return nullptr;
        return &reg->registration.service;
    };
    if (current) {
        if (const auto* service = registering(*current)) return service;
    }
    for (const auto& reg : beside) {
        if (reg.registration.token == token) return &reg.registration.service;
    }
    for (const auto& queued : queue) {
        if (const auto* service = registering(queued)) return service;
    }
    return nullptr;
}

// How many registrations `service` holds and how many there are in all, counting the ones
// queued or in flight.
std::pair<std::size_t, std::size_t> registration_counts(const std::string& service,
                                                        const State& state,
                                                        const std::optional<Command>& current,
                                                        const std::deque<command::Register>& beside,
                                                        const std::deque<Command>& queue) {
    std::size_t own = 0;
    std::size_t all = 0;
    auto count = [&](const Registration& r) {
        ++all;
        if (r.service == service) ++own;
    };
    for (const auto& r : state.registrations) count(r);
    auto count_command = [&](const Command& c) {
        if (const auto* reg = std::get_if<command::Register>(&c)) count(reg->registration);
    };
    if (current) count_command(*current);
    for (const auto& reg : beside) count(reg.registration);
    for (const auto& queued : queue) count_command(queued);
    return {own, all};
}

}  // namespace

void Distributor::register_(request::Register request) {
    if (auto problem = validate::token(request.token)) {
        logger().warn("rejecting registration from {}: {}", request.service, problem->to_string());
        std::move(request.reply).answer(RegisterOutcome::failed(INTERNAL_ERROR));
        return;
    }
    if (auto problem = validate::service_name(request.service)) {
        // Quoted in the format: the logger escapes the name itself, once.
        logger().warn("rejecting registration for \"{}\": {}", request.service,
                      problem->to_string());
        std::move(request.reply).answer(RegisterOutcome::failed(INTERNAL_ERROR));
        return;
    }
    if (request.vapid) {
        if (auto problem = validate::vapid(*request.vapid)) {
            logger().warn("rejecting registration from {}: {}", request.service,
                          problem->to_string());
            std::move(request.reply).answer(RegisterOutcome::failed(VAPID_REQUIRED));
            return;
        }
    }
    std::string description = validate::description(std::move(request.description));

    // A token belongs to the app that registered it. Another app naming it would take over the
    // registration: switch its interface version, and have its pushes answered and lost.
    if (const std::string* owner = service_of(request.token);
        owner != nullptr && *owner != request.service) {
        logger().warn("refusing the registration from {}: token {} is registered for {}",
                      request.service, short_token(request.token), *owner);
        std::move(request.reply).answer(RegisterOutcome::failed(INTERNAL_ERROR));
        return;
    }

    const Registration* stored = store_.state().find(request.token);
    // A stored registration without an endpoint (its re-registration after a new UAID failed)
    // needs the server as much as a new one. So does one whose unregistration waits in the queue:
    // requests take effect in the order the app made them, so this Register follows the
    // Unregister and gets an endpoint of its own, rather than being answered now and undone by
    // the Unregister later.
    if (stored == nullptr || !stored->endpoint || unregister_queued(request.token)) {
        // A registration for this token already waiting in the queue serves this request too.
        // Only the queue: one already in flight gets a second Register of its own.
        for (auto& queued : queue_) {
            if (auto* reg = std::get_if<command::Register>(&queued)) {
                if (reg->registration.token == request.token) {
                    reg->replies.push_back(std::move(request.reply));
                    return;
                }
            }
        }
        // (A stored registration that needs its endpoint again is counted already.)
        auto [own, all] = registration_counts(request.service, store_.state(), current_,
                                               beside_, queue_);
        if (stored == nullptr && (own >= validate::REGISTRATIONS_PER_APP_LIMIT ||
                                  all >= validate::REGISTRATIONS_LIMIT)) {
            const bool app_full = own >= validate::REGISTRATIONS_PER_APP_LIMIT;
            logger().warn("refusing the registration from {}: {} registrations {}, the limit is {}",
                          request.service, app_full ? own : all,
                          app_full ? "are held by this application" : "are held in all",
                          app_full ? validate::REGISTRATIONS_PER_APP_LIMIT
                                   : validate::REGISTRATIONS_LIMIT);
            std::move(request.reply).answer(RegisterOutcome::failed(INTERNAL_ERROR));
            return;
        }
        if (status_ != ConnectionStatus::Online && !queue_has_connect() && !current_is_connect()) {
            queue_.emplace_back(command::Connect{});
        }
        Registration registration;
        registration.token = std::move(request.token);
        registration.service = std::move(request.service);
        registration.description = std::move(description);
        registration.vapid = std::move(request.vapid);
        registration.version = request.version;
        command::Register command{std::move(registration), {}};
        command.replies.push_back(std::move(request.reply));
        queue_.emplace_back(std::move(command));
        return;
    }

    // A re-registration: the endpoint is still valid, the server is not contacted. Each one,
    // and a switch of interface version with it, is charged to the token's budget, so that an app
    // repeating Register in a loop costs neither a write of the state nor a connector call each
    // time.
    const bool within_budget = may_resend_endpoint(request.token);
    if (stored->version != request.version) {
        if (!within_budget) {
            // Answered as failed, not as a success that did not happen: the app may ask again.
            logger().debug("not switching {} to {} so soon (token {})", stored->service,
                           debug_name(request.version), short_token(request.token));
            std::move(request.reply).answer(RegisterOutcome::failed(INTERNAL_ERROR));
            return;
        }
        logger().info("{} switched to {} (token {})", stored->service, debug_name(request.version),
                      short_token(request.token));
        if (auto written = store_.set_version(request.token, request.version); !written) {
            // The app would be told it uses a version that a restart takes back.
            logger().warn("could not persist the protocol version: {}",
                          written.error().to_string());
            std::move(request.reply).answer(RegisterOutcome::failed(INTERNAL_ERROR));
            return;
        }
        stored = store_.state().find(request.token);
    }
    logger().debug("re-registration for {} (token {})", stored->service,
                   short_token(request.token));
    if (within_budget) {
        send_connector(connector_call::NewEndpoint{stored->service, stored->token,
                                                   *stored->endpoint, request.version});
    } else {
        // The app was told this endpoint moments ago (or the call is still on its way to it).
        logger().debug("not sending {} its endpoint again so soon (token {})", stored->service,
                       short_token(request.token));
    }
    std::move(request.reply).answer(RegisterOutcome::succeeded());
}

void Distributor::unregister_for(const std::string& token, const std::string& service) {
    const std::string* owner = service_of(token);
    if (owner == nullptr) {
        logger().warn("unregistration request for unknown token {}", short_token(token));
        return;
    }
    if (*owner != service) {
        // Knowing a token is not owning it: only the app it belongs to may end it, also while it
        // is still queued or in flight.
        logger().warn("ignoring the unregistration of token {}: it belongs to {}, not {}",
                      short_token(token), *owner, service.empty() ? "the caller" : service);
        return;
    }
    unregister(token, false);
}

ChangeResult Distributor::unregister(const std::string& token, bool force) {
    // The last request wins. A registration of this token still waiting in the queue is
    // cancelled: it came earlier, and nobody has been told anything about it yet.
    auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const Command& c) {
        const auto* reg = std::get_if<command::Register>(&c);
        return reg != nullptr && reg->registration.token == token;
    });
    const bool cancelled = queued != queue_.end();
    if (cancelled) {
        auto replies = std::move(std::get<command::Register>(*queued).replies);
        queue_.erase(queued);
        logger().info("canceling queued registration for token {}", short_token(token));
        answer(replies, RegisterOutcome::failed(INTERNAL_ERROR));
    }
    const Registration* stored = store_.state().find(token);
    const command::Register* flying = register_in_flight_for(token);
    if (stored == nullptr && flying == nullptr) {
        if (!cancelled) {
            logger().warn("unregistration request for unknown token {}", short_token(token));
        }
        return std::nullopt;
    }
    // One queued already ends whatever is stored when it starts.
    if (unregister_queued(token)) return std::nullopt;
    if (force && stored != nullptr && flying == nullptr) return remove_now(token);
    if (stored == nullptr) {
        // Honoured once the registration in flight is stored.
        logger().info("unregistration for token {} waits for its registration in flight",
                      short_token(token));
    }
    // Resolved against the store when it starts; the registration stays stored until then.
    const Registration& registration = stored != nullptr ? *stored : flying->registration;
    if (force) {
        queue_.emplace_back(command::ForceUnregister{registration});
    } else {
        queue_.emplace_back(command::Unregister{registration});
    }
    return std::nullopt;
}

ChangeResult Distributor::remove_now(const std::string& token) {
    // Off the list and into the removals in one write, before anyone hears of it: a restart
    // neither brings the registration back nor forgets to revoke its channel.
    auto removed = store_.begin_removal(token);
    if (!removed) {
        std::string message = "could not persist unregistration: " + removed.error().to_string();
        logger().error("{}", message);
        return message;
    }
    if (!*removed) return std::nullopt;
    const Registration registration = std::move(**removed);
    endpoint_budget_.erase(token);
    if (auto cleared = history_.forget(token); !cleared) {
        logger().warn("could not delete the message log: {}", cleared.error().to_string());
    }
    logger().info("removed {} (token {}){}", registration.service, short_token(token),
                  registration.channel_id ? "; its channel is revoked at the server next" : "");
    notify_changed();
    send_connector(connector_call::Unregistered{registration.service, registration.token, false,
                                                registration.version});
    if (!registration.channel_id) {
        // The server holds nothing for it (a new UAID cleared the channel).
        release_session_if_unneeded();
        return std::nullopt;
    }
    if (status_ != ConnectionStatus::Online && !queue_has_connect() && !current_is_connect()) {
        queue_.emplace_back(command::Connect{});
    }
    queue_.emplace_back(command::ForceUnregister{registration, true, true});
    return std::nullopt;
}

const std::string* Distributor::service_of(const std::string& token) const {
    return find_service(token, store_.state(), current_, beside_, queue_);
}

bool Distributor::unregister_queued(const std::string& token) const {
    return std::any_of(queue_.begin(), queue_.end(), [&](const Command& c) {
        if (const auto* u = std::get_if<command::Unregister>(&c)) {
            return u->registration.token == token;
        }
        if (const auto* f = std::get_if<command::ForceUnregister>(&c)) {
            return f->registration.token == token;
        }
        return false;
    });
}

bool Distributor::abandoned(const command::Register& command) const {
    if (command.replies.empty()) return false;  // the engine's own re-registration
    if (store_.state().find(command.registration.token) != nullptr) return false;
    return std::all_of(command.replies.begin(), command.replies.end(),
                       [](const Reply<RegisterOutcome>& r) { return r.is_closed(); });
}

bool Distributor::may_resend_endpoint(const std::string& token) {
    const Instant now = clock_.now();
    auto [at, fresh] = endpoint_budget_.try_emplace(token, now);
    Instant& allowed_from = at->second;
    (void)fresh;
    // Within budget while the cell is no further ahead of now than the burst allows.
    if (allowed_from - now > NEW_ENDPOINT_INTERVAL * (NEW_ENDPOINT_BURST - 1)) return false;
    allowed_from = std::max(allowed_from, now) + NEW_ENDPOINT_INTERVAL;
    return true;
}

void Distributor::on_registered(event::Registered event) {
    // One of the Registers beside the current one (ntfy answers a batch in any order).
    auto beside = std::find_if(beside_.begin(), beside_.end(), [&](const command::Register& c) {
        return c.registration.channel_id == event.channel_id;
    });
    if (beside != beside_.end()) {
        command::Register taken = std::move(*beside);
        beside_.erase(beside);
        complete_register(std::move(taken), std::move(event));
        return;
    }
    auto* command = current_ ? std::get_if<command::Register>(&*current_) : nullptr;
    if (command == nullptr || command->registration.channel_id != event.channel_id) {
        // A late answer (its Register was dropped by the watchdog or a session end) or a stray
        // one: whatever is in flight stays in flight, under its own watchdog.
        if (command == nullptr) {
            logger().warn("registration result arrived with no registration in flight");
        } else {
            logger().error("registration result for channel {}, expected {}", event.channel_id,
                           quoted_or_none(command->registration.channel_id));
        }
        // A channel the server allocated that nobody holds would receive pushes for nobody.
        if (event.status == 200 && event.endpoint && !event.endpoint->empty()) {
            release_channel(event.channel_id);
        }
        return;
    }
    command::Register taken = std::get<command::Register>(std::move(*current_));
    current_.reset();
    if (!beside_.empty()) {
        // The oldest still in flight takes the place, timed from now: its batch is making
        // progress.
        current_ = std::move(beside_.front());
        beside_.pop_front();
        started_at_ = clock_.now();
    }
    complete_register(std::move(taken), std::move(event));
}

void Distributor::complete_register(command::Register registering, event::Registered event) {
    Registration& registration = registering.registration;
    if (!event.endpoint || event.endpoint->empty() || event.status != 200) {
        logger().warn("Autopush refused to register {} (status {})", registration.service,
                      event.status);
        answer(registering.replies, RegisterOutcome::failed(INTERNAL_ERROR));
        release_session_if_unneeded();
        return;
    }
    if (abandoned(registering)) {
        // Every requester was told it failed when its wait ran out: storing the registration now
        // and sending a NewEndpoint would contradict that answer. Give the channel back instead
        // (before the close, when nothing else needs the session).
        logger().info("withdrawing the registration for {} (token {}): its requester gave up",
                      registration.service, short_token(registration.token));
        answer(registering.replies, RegisterOutcome::failed(INTERNAL_ERROR));
        release_channel(event.channel_id);
        release_session_if_unneeded();
        return;
    }
    registration.endpoint = std::move(event.endpoint);
    if (auto written = store_.store_registration(registration); !written) {
        logger().error("could not persist registration: {}", written.error().to_string());
        answer(registering.replies, RegisterOutcome::failed(INTERNAL_ERROR));
        // The server holds the channel now; nothing here does.
        release_channel(*registration.channel_id);
        return;
    }
    logger().info("registered {} (token {})", registration.service,
                  short_token(registration.token));
    // A registration stored again under a new channel: what the old one's channel brought is
    // nobody's now.
    drop_undeliverable();
    notify_changed();
    send_connector(connector_call::NewEndpoint{registration.service, registration.token,
                                               *registration.endpoint, registration.version});
    answer(registering.replies, RegisterOutcome::succeeded());
}

void Distributor::release_channel(const std::string& channel_id) {
    if (store_.state().find_by_channel(channel_id) != nullptr || channel_in_flight(channel_id)) {
        return;
    }
    if (std::find(released_.begin(), released_.end(), channel_id) != released_.end()) return;
    logger().info("releasing channel {}, which no registration holds", channel_id);
    released_.push_back(channel_id);
    // Sent beside the queue: its answer is recognised by the channel and changes nothing else.
    send_transport(transport_command::Unregister{channel_id});
}

void Distributor::on_unregistered(const event::Unregistered& event) {
    const Registration* registration = nullptr;
    bool requested = false;
    if (current_) {
        if (auto* c = std::get_if<command::Unregister>(&*current_)) {
            registration = &c->registration;
            requested = true;
        } else if (auto* f = std::get_if<command::ForceUnregister>(&*current_)) {
            registration = &f->registration;
        }
    }
    if (registration == nullptr || registration->channel_id != event.channel_id) {
        if (auto released = std::find(released_.begin(), released_.end(), event.channel_id);
            released != released_.end()) {
            released_.erase(released);
            logger().debug("released channel {} (status {})", event.channel_id, event.status);
        } else if (registration == nullptr) {
            logger().warn("unregistration result arrived with no request in flight");
        } else {
            // A late or stray answer never ends the command in flight.
            logger().error("unregistration result for an unexpected channel {}",
                           event.channel_id);
        }
        return;
    }
    Command taken = std::move(*current_);
    current_.reset();
    const Registration& done = std::holds_alternative<command::Unregister>(taken)
                                   ? std::get<command::Unregister>(taken).registration
                                   : std::get<command::ForceUnregister>(taken).registration;
    if (event.status != 200) {
        logger().warn("Autopush refused to unregister {} (status {}); removing it locally anyway",
                      done.service, event.status);
    }
    logger().info("unregistered {} (token {})", done.service, short_token(done.token));
    if (const auto* force = std::get_if<command::ForceUnregister>(&taken); force && force->told) {
        settle_removal(done);
        return;
    }
    finish_unregister(done, requested);
}

bool Distributor::forget(const std::string& token) {
    if (auto removed = store_.remove_registration(token); !removed) {
        logger().error("could not persist unregistration: {}", removed.error().to_string());
        return false;
    }
    endpoint_budget_.erase(token);
    // Its pushes go with it: none may reach a later registration of the same token.
    drop_undeliverable();
    if (auto cleared = history_.forget(token); !cleared) {
        logger().warn("could not delete the message log: {}", cleared.error().to_string());
    }
    return true;
}

}  // namespace quelmar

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
const std::string* service_of(const std::string& token, const State& state,
                              const std::optional<Command>& current,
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
        logger().warn("rejecting registration for {}: {}", quelmar::quoted(request.service),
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
    if (const std::string* owner = service_of(request.token, store_.state(), current_, queue_);
        owner != nullptr && *owner != request.service) {
        logger().warn("refusing the registration from {}: token {} is registered for {}",
                      request.service, short_token(request.token), *owner);
        std::move(request.reply).answer(RegisterOutcome::failed(INTERNAL_ERROR));
        return;
    }

    const Registration* stored = store_.state().find(request.token);
    if (stored == nullptr) {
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
        auto [own, all] = registration_counts(request.service, store_.state(), current_, queue_);
        if (own >= validate::REGISTRATIONS_PER_APP_LIMIT || all >= validate::REGISTRATIONS_LIMIT) {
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

    // A re-registration: the endpoint is still valid, the server is not contacted.
    if (stored->version != request.version) {
        logger().info("{} switched to {} (token {})", stored->service, debug_name(request.version),
                      short_token(request.token));
        if (auto written = store_.set_version(request.token, request.version); !written) {
            logger().warn("could not persist the protocol version: {}",
                          written.error().to_string());
        }
        stored = store_.state().find(request.token);
    }
    logger().info("re-registration for {} (token {})", stored->service, short_token(request.token));
    if (stored->endpoint) {
        send_connector(connector_call::NewEndpoint{stored->service, stored->token,
                                                   *stored->endpoint, request.version});
    }
    std::move(request.reply).answer(RegisterOutcome::succeeded());
}

void Distributor::unregister(const std::string& token, bool force) {
    if (const Registration* stored = store_.state().find(token)) {
        // It stays stored until the server confirms or the local completion runs.
        if (force) {
            queue_.emplace_back(command::ForceUnregister{*stored});
        } else {
            queue_.emplace_back(command::Unregister{*stored});
        }
        return;
    }
    auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const Command& c) {
        const auto* reg = std::get_if<command::Register>(&c);
        return reg != nullptr && reg->registration.token == token;
    });
    if (queued == queue_.end()) {
        logger().warn("unregistration request for unknown token {}", short_token(token));
        return;
    }
    auto replies = std::move(std::get<command::Register>(*queued).replies);
    queue_.erase(queued);
    logger().info("canceling queued registration for token {}", short_token(token));
    answer(replies, RegisterOutcome::failed(INTERNAL_ERROR));
}

void Distributor::on_registered(event::Registered event) {
    std::optional<Command> taken = std::move(current_);
    current_.reset();
    auto* command = taken ? std::get_if<command::Register>(&*taken) : nullptr;
    if (command == nullptr) {
        logger().warn("registration result arrived with no registration in flight");
        return;
    }
    Registration& registration = command->registration;
    if (registration.channel_id != event.channel_id) {
        // Not the answer we wait for: it stays in flight, under its watchdog.
        logger().error("registration result for channel {}, expected {}", event.channel_id,
                       debug_optional(registration.channel_id));
        current_ = std::move(taken);
        return;
    }
    if (!event.endpoint || event.endpoint->empty() || event.status != 200) {
        logger().warn("Autopush refused to register {} (status {})", registration.service,
                      event.status);
        answer(command->replies, RegisterOutcome::failed(INTERNAL_ERROR));
        return;
    }
    registration.endpoint = std::move(event.endpoint);
    if (auto written = store_.store_registration(registration); !written) {
        logger().error("could not persist registration: {}", written.error().to_string());
        answer(command->replies, RegisterOutcome::failed(INTERNAL_ERROR));
        return;
    }
    logger().info("registered {} (token {})", registration.service,
                  short_token(registration.token));
    notify_changed();
    send_connector(connector_call::NewEndpoint{registration.service, registration.token,
                                               *registration.endpoint, registration.version});
    answer(command->replies, RegisterOutcome::succeeded());
}

void Distributor::on_unregistered(const event::Unregistered& event) {
    std::optional<Command> taken = std::move(current_);
    current_.reset();
    const Registration* registration = nullptr;
    bool requested = false;
    if (taken) {
        if (auto* c = std::get_if<command::Unregister>(&*taken)) {
            registration = &c->registration;
            requested = true;
        } else if (auto* f = std::get_if<command::ForceUnregister>(&*taken)) {
            registration = &f->registration;
        }
    }
    if (registration == nullptr) {
        logger().warn("unregistration result arrived with no request in flight");
        current_ = std::move(taken);
        return;
    }
    if (registration->channel_id != event.channel_id) {
        logger().error("unregistration result for an unexpected channel {}", event.channel_id);
        return;
    }
    if (event.status != 200) {
        logger().warn("Autopush refused to unregister {} (status {}); removing it locally anyway",
                      registration->service, event.status);
    }
    forget(registration->token);
    logger().info("unregistered {} (token {})", registration->service,
                  short_token(registration->token));
    notify_changed();
    send_connector(connector_call::Unregistered{registration->service, registration->token,
                                                requested, registration->version});
    // Nothing needs the session any more: close it.
    if (!has_registrations() && queue_.empty()) queue_.emplace_back(command::Disconnect{});
}

void Distributor::forget(const std::string& token) {
    if (auto removed = store_.remove_registration(token); !removed) {
        logger().error("could not persist unregistration: {}", removed.error().to_string());
    }
    if (auto cleared = history_.clear(token); !cleared) {
        logger().warn("could not delete the message log: {}", cleared.error().to_string());
    }
}

}  // namespace quelmar

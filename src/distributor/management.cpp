// The management requests: the push provider, payload recording, and the queries of the settings
// application.
#include <algorithm>

#include "distributor/detail.hpp"
#include "distributor/distributor.hpp"

namespace quelmar {

using engine_detail::holds;
using engine_detail::logger;

void Distributor::set_provider(autopush::Provider provider, Reply<SetProviderResult> reply) {
    // The caller gave up waiting (its time limit passed while the request waited here): it has
    // been told that the switch did not happen, so it does not.
    if (reply.is_closed()) {
        logger().info("not switching the push provider: the request was withdrawn");
        return;
    }
    const autopush::Provider& stored = store_.state().provider;
    if (provider == stored) {
        std::move(reply).answer(std::nullopt);
        return;
    }
    // Only ntfy has settings of its own: a change on the same server is a change of login, and
    // the transport keeps its subscription open through it (the session stays Online).
    const bool same = autopush::Provider::same_endpoints(stored, provider);

    // Another server does not know this device: its uaid and every registration go with the old
    // provider, all in one write, so that a crash cannot leave the new server with the old one's
    // channels.
    std::vector<Registration> dropped;
    if (!same) dropped = store_.state().registrations;
    if (auto written = store_.set_provider(provider, same); !written) {
        std::string message = "could not save the setting: " + written.error().to_string();
        logger().warn("could not change the push provider: {}", message);
        std::move(reply).answer(std::move(message));
        return;
    }
    logger().info("push provider is now {}", provider.to_string());

    if (!same) drop_registrations(dropped);

    std::vector<std::string> channels;
    for (const auto& registration : store_.state().registrations) {
        if (registration.channel_id) channels.push_back(*registration.channel_id);
    }
    send_transport(transport_command::Reconfigure{std::move(channels), std::move(provider)});

    if (same) {
        login_changed();
    } else {
        set_status(ConnectionStatus::Idle);
        last_error_.clear();
    }
    send_notify(notify::Settings{});
    std::move(reply).answer(std::nullopt);
}

void Distributor::drop_registrations(const std::vector<Registration>& removed) {
    // Already gone from the store (the provider's write removed them).
    std::vector<Command> dropped;
    if (current_) dropped.push_back(std::move(*current_));
    current_.reset();
    for (auto& reg : beside_) dropped.emplace_back(std::move(reg));
    beside_.clear();
    for (auto& c : queue_) dropped.push_back(std::move(c));
    queue_.clear();
    released_.clear();
    session_failed_ = false;
    login_changed_during_connect_ = false;
    for (auto& c : dropped) {
        if (auto* reg = std::get_if<command::Register>(&c)) {
            answer(reg->replies, RegisterOutcome::failed(INTERNAL_ERROR));
        } else if (auto* unreg = std::get_if<command::Unregister>(&c); unreg && unreg->removed) {
            // Removed before the switch: the app still has to hear of it.
            send_connector(connector_call::Unregistered{unreg->registration.service,
                                                        unreg->registration.token, true,
                                                        unreg->registration.version});
        } else if (auto* force = std::get_if<command::ForceUnregister>(&c);
                   force && force->removed && !force->told) {
            send_connector(connector_call::Unregistered{force->registration.service,
                                                        force->registration.token, false,
                                                        force->registration.version});
        }
    }
    drop_undeliverable();  // what the old provider's channels brought is nobody's now
    forget_turned_away(nullptr, true);
    backoff_.reset();
    retry_at_.reset();

    for (const auto& registration : removed) {
        if (auto cleared = history_.forget(registration.token); !cleared) {
            logger().warn("could not delete the message log: {}", cleared.error().to_string());
        }
        send_connector(connector_call::Unregistered{registration.service, registration.token, false,
                                                    registration.version});
    }
    notify_changed();
}

ChangeResult Distributor::set_record_payloads(bool enabled) {
    if (enabled == store_.state().settings.record_payloads) return std::nullopt;
    if (auto written = store_.set_record_payloads(enabled); !written) {
        std::string message =
            "could not persist the record-payloads setting: " + written.error().to_string();
        logger().error("{}", message);
        return message;
    }
    history_.set_record_payloads(enabled);
    ChangeResult failure;
    if (!enabled) {
        if (auto stripped = history_.strip_payloads(); !stripped) {
            failure = "could not strip stored payloads: " + stripped.error().to_string();
            logger().warn("{}", *failure);
        }
    }
    logger().info("payload recording {}", enabled ? "enabled" : "disabled");
    send_notify(notify::Settings{});
    return failure;
}

std::vector<RegistrationInfo> Distributor::list_registrations() const {
    std::vector<RegistrationInfo> rows;
    // What a row says of the app itself, for a registration and for a removal alike.
    auto row_of = [this](const auto& r) {
        RegistrationInfo row;
        row.token = r.token;
        row.service = r.service;
        row.description = r.description;
        row.available = activatable_.empty() || std::find(activatable_.begin(), activatable_.end(),
                                                          r.service) != activatable_.end();
        row.version = r.version;
        return row;
    };
    for (const auto& r : store_.state().registrations) {
        RegistrationInfo row = row_of(r);
        auto [kept, total] = history_.counts(r.token);
        row.messages = static_cast<std::uint32_t>(kept);
        row.messages_total = total;
        row.last_received = history_.last_received(r.token);
        row.endpoint = r.endpoint.value_or("");
        rows.push_back(std::move(row));
    }
    // Removed by the user, still to be revoked at the server: listed so that nobody thinks the
    // removal was lost. The app holds no endpoint any more, and its log is gone.
    for (const auto& r : store_.state().removals) {
        RegistrationInfo row = row_of(r);
        row.removal_pending = true;
        rows.push_back(std::move(row));
    }
    return rows;
}

ChangeResult Distributor::clear_messages(const std::string& token) {
    ChangeResult failure;
    if (auto cleared = history_.clear(token); !cleared) {
        failure = "could not clear a message log: " + cleared.error().to_string();
        logger().warn("{}", *failure);
    }
    notify_messages(token);
    return failure;
}

void Distributor::answer_when_written(std::optional<Reply<ChangeResult>> reply,
                                      std::uint64_t from, std::optional<std::string> token,
                                      std::string what, ChangeResult failure) {
    if (!reply) return;
    if (failure) {
        std::move(*reply).answer(std::move(failure));
        return;
    }
    // Armed at the end of the turn (settle_answers), when the turn's writes have been handed out.
    answers_.push_back(WrittenAnswer{std::move(*reply), std::move(token), std::move(what),
                                     std::nullopt, from, std::nullopt});
}

void Distributor::settle_answers() {
    for (auto it = answers_.begin(); it != answers_.end();) {
        if (!it->after) it->after = history_.last_ticket();
        if (history_.in_flight_up_to(*it->after)) {
            ++it;
            continue;
        }
        std::move(it->reply).answer(std::move(it->failure));
        it = answers_.erase(it);
    }
}

}  // namespace quelmar

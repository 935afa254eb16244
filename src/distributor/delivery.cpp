// Pushes: from the transport to the history and the application, and the acknowledgement that
// follows only a successful delivery.
#include "distributor/detail.hpp"
#include "distributor/distributor.hpp"

namespace quelmar {

using engine_detail::logger;

void Distributor::on_notification(event::Notification event) {
    const Registration* registration = store_.state().find_by_channel(event.channel_id);
    if (registration == nullptr) {
        logger().warn("push for unknown channel {}", event.channel_id);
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
    logger().info("push for {} ({} bytes)", registration->service, event.payload.size());
    // Written once for the whole turn, before the call goes out. A push that cannot be recorded
    // is still delivered: the log is a convenience, the push is not.
    history_.stage_received(registration->token, event.channel_id, event.version, event.payload);
    notify_messages(registration->token);
    // Nothing is acknowledged here: only a delivered push may be forgotten by the server.
    send_connector(connector_call::Message{registration->service, registration->token,
                                           std::move(event.payload), std::move(event.version),
                                           std::move(event.channel_id), registration->version});
}

void Distributor::on_delivered(const std::string& channel_id, const std::string& version) {
    const Registration* registration = store_.state().find_by_channel(channel_id);
    if (registration == nullptr) return;
    if (history_.stage_delivered(registration->token, channel_id, version)) {
        notify_messages(registration->token);
    }
}

void Distributor::flush_history() {
    for (const auto& failure : history_.flush()) {
        if (failure.received) {
            logger().warn("could not record the push in the message log: {}",
                          failure.error.to_string());
        } else {
            logger().warn("could not record the delivery: {}", failure.error.to_string());
        }
    }
}

void Distributor::handle_delivered(input::Delivered delivered) {
    on_delivered(delivered.channel_id, delivered.version);
    // Acknowledged even when the registration is gone meanwhile: the application has the push.
    // A push without a version cannot be acknowledged.
    if (!delivered.version.empty()) {
        queue_.emplace_back(
            command::Ack{std::move(delivered.channel_id), std::move(delivered.version)});
    }
}

}  // namespace quelmar

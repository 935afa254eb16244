/*
 * Turns Autopush text frames into typed messages and typed messages back into frames.
 * Incoming::parse runs read, which checks the JSON shape, applies the length bounds before any
 * payload decoding, and picks one variant by messageType. to_event then maps that variant to a
 * transport event, or to nothing. Outgoing builds each client message as a JSON object and prints
 * it compactly. No state is kept between calls.
 */
#include "transport/autopush/protocol.hpp"

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/rate_limit.hpp"
#include "quelmar/overloaded.hpp"
#include "transport/bounds.hpp"

namespace quelmar::autopush {
namespace {

// Unpadded base64url first (what Autopush sends); padded base64url second, for servers that pad.
// Both must be canonical. A payload that is neither is not turned into an empty one: an app
// would take it for a push that carries nothing.
Result<std::string> decode_payload(const std::string& data) {
    // An absent or empty "data" gives an empty payload without trying either decoder; read passes
    // "" when the key is missing.
    if (data.empty()) return std::string();
    auto unpadded = base64::decode_url_unpadded(data);
    if (unpadded) return std::move(*unpadded);
    auto padded = base64::decode_url_padded(data);
    if (padded) return std::move(*padded);
    // Only the padded decoder's error is logged and returned; the unpadded attempt's error is
    // dropped.
    log::limited(*log::logger(log::PROTOCOL), log::server_lines(), "autopush payload not base64url",
                 log::Level::warn, "could not base64url-decode a push payload: {}{}",
                 padded.error().to_string());
    return std::move(padded).error();
}

// A number as the JSON writer prints it, a string as it stands, anything else empty.
std::string version_text(const json::Json* value) {
    // A missing "version" key gives an empty version, which the session treats as nothing to
    // acknowledge.
    if (value == nullptr) return {};
    // A number is reprinted by the JSON writer, so 17 becomes "17"; a bool, null, array or object
    // falls through to empty.
    if (value->is_number()) return json::compact_lossy(*value);
    if (value->is_string()) return std::string(value->get_string());
    return {};
}

// Why a name is refused, or nothing when it is within its bound.
std::optional<std::string> too_long(const char* what, const std::string& value,
                                    std::size_t limit) {
    // The bound is inclusive: with a limit of 1024, 1024 bytes passes and 1025 is refused.
    if (value.size() <= limit) return std::nullopt;
    return std::string("its ") + what + " is " + std::to_string(value.size()) +
           " bytes long (at most " + std::to_string(limit) + ")";
}

// Errors go out bare here; Incoming::parse adds the "malformed JSON from Autopush" context.
Result<Incoming> read(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    auto reader = json::ObjectReader::of(*doc, "a map");
    if (!reader) return std::move(reader).error();

    auto message_type = reader->required<std::string>("messageType");
    if (!message_type) return std::move(message_type).error();
    auto status = reader->optional<std::uint16_t>("status");
    if (!status) return std::move(status).error();
    auto uaid = reader->optional<std::string>("uaid");
    if (!uaid) return std::move(uaid).error();
    auto channel_id = reader->optional<std::string>("channelID");
    if (!channel_id) return std::move(channel_id).error();
    auto endpoint = reader->optional<std::string>("pushEndpoint");
    if (!endpoint) return std::move(endpoint).error();
    auto data = reader->optional<std::string>("data");
    if (!data) return std::move(data).error();

    // An absent status reads as 0, so a hello without one is not 200 and counts as a refusal
    // downstream.
    const std::uint16_t status_value = status->value_or(0);
    // A missing channelID becomes the empty string; a Refused with an empty channel is how the
    // session recognises a refused hello.
    std::string channel = channel_id->value_or("");
    const std::string& type = *message_type;
    const bool names_channel =
        type == "register" || type == "unregister" || type == "notification";
    // Only notifications carry a version; for every other type it stays empty, so the push id
    // bound below always passes for them.
    std::string version = type == "notification" ? version_text(reader->find("version")) : "";
    if (names_channel || type == "hello") {
        // The bounds come first: a refused message costs no decoding and keeps nothing.
        std::optional<std::string> reason;
        // The checks run in order and the first failing bound is the reason reported.
        if (names_channel) reason = too_long("channel id", channel, net::CHANNEL_LIMIT);
        if (!reason) reason = too_long("id", version, net::PUSH_ID_LIMIT);
        if (!reason && type == "hello" && *uaid) reason = too_long("uaid", **uaid, net::UAID_LIMIT);
        if (!reason && type == "register" && *endpoint) {
            reason = too_long("push endpoint", **endpoint, net::ENDPOINT_LIMIT);
        }
        if (reason) {
            // Channel and version are kept even when refused, and acknowledge is set only for
            // notifications, so the session can still acknowledge under the server's own names.
            return Incoming{Incoming::Refused{std::move(*reason), std::move(channel),
                                              std::move(version), type == "notification"}};
        }
    }
    if (type == "hello") return Incoming{Incoming::Hello{std::move(*uaid), status_value}};
    if (type == "register") {
        std::optional<std::string> push_endpoint = std::move(*endpoint);
        // An empty endpoint is turned into an absent one, which keeps Register::endpoint never
        // empty.
        if (push_endpoint && push_endpoint->empty()) push_endpoint.reset();
        return Incoming{
            Incoming::Register{std::move(channel), std::move(push_endpoint), status_value}};
    }
    if (type == "unregister")
        return Incoming{Incoming::Unregister{std::move(channel), status_value}};
    if (type == "notification") {
        Incoming::Notification notification{std::move(channel), {}, std::move(version)};
        // A decode failure does not fail the parse: the notification is still returned so the
        // session can acknowledge and drop it.
        auto payload = decode_payload(data->value_or(""));
        if (payload) {
            notification.payload = std::move(*payload);
        } else {
            notification.undecodable = payload.error().to_string();
        }
        return Incoming{std::move(notification)};
    }
    // Any other type, including an empty one, skips the bounds and becomes Other.
    return Incoming{Incoming::Other{type}};
}

}  // namespace

json::Json Outgoing::to_json() const {
    return std::visit(Overloaded{
                          [](const Hello& m) {
                              json::Object j;
                              j["messageType"] = "hello";
                              if (m.uaid) j["uaid"] = *m.uaid;
                              return j;
                          },
                          [](const Register& m) {
                              json::Object j;
                              j["channelID"] = m.channel_id;
                              if (m.key) j["key"] = *m.key;
                              j["messageType"] = "register";
                              return j;
                          },
                          [](const Unregister& m) {
                              json::Object j;
                              j["channelID"] = m.channel_id;
                              j["messageType"] = "unregister";
                              return j;
                          },
                          [](const Ack& m) {
                              json::Object update;
                              update["channelID"] = m.channel_id;
                              update["version"] = m.version;
                              json::Object j;
                              j["messageType"] = "ack";
                              // Each Ack acknowledges exactly one push, as a one-element "updates"
                              // array.
                              j["updates"] = json::Array{std::move(update)};
                              return j;
                          },
                      },
                      message);
}

std::string Outgoing::to_text() const {
    // Invalid UTF-8 cannot come from the engine (D-Bus strings are UTF-8), but the writer must not
    // throw on it either: it is replaced rather than failing the frame.
    return json::compact_lossy(to_json());
}

Result<Incoming> Incoming::parse(std::string_view text) {
    auto incoming = read(text);
    // The reader's own error stays underneath as the cause.
    if (!incoming) return std::move(incoming).error().context("malformed JSON from Autopush");
    return incoming;
}

std::optional<TransportEvent> to_event(const Incoming& incoming) {
    return std::visit(
        Overloaded{
            [](const Incoming::Hello& m) -> std::optional<TransportEvent> {
                // Only status 200 connects; anything else, including an absent status read as 0,
                // becomes a disconnect whose retry flag comes from hello_refusal_is_transient.
                if (m.status == 200) return event::Connected{m.uaid};
                return event::Disconnected{
                    "server rejected hello with status " + std::to_string(m.status),
                    hello_refusal_is_transient(m.status)};
            },
            [](const Incoming::Register& m) -> std::optional<TransportEvent> {
                return event::Registered{m.channel_id, m.endpoint, m.status};
            },
            [](const Incoming::Unregister& m) -> std::optional<TransportEvent> {
                return event::Unregistered{m.channel_id, m.status};
            },
            [](const Incoming::Notification& m) -> std::optional<TransportEvent> {
                // An undecodable push gives no event; the session acknowledges it itself so it is
                // not sent again.
                if (m.undecodable) return std::nullopt;
                return event::Notification{m.channel_id, m.payload, m.version};
            },
            [](const Incoming::Other& m) -> std::optional<TransportEvent> {
                log::logger(log::AUTOPUSH)->debug("ignoring '{}' message", m.message_type);
                return std::nullopt;
            },
            [](const Incoming::Refused&) -> std::optional<TransportEvent> { return std::nullopt; },
        },
        incoming.message);
}

bool hello_refusal_is_transient(std::uint16_t status) {
    // For example, 429 and 503 are transient, while 404, 600 and 0 are not.
    return status == 429 || (status >= 500 && status <= 599);
}

std::string new_channel_id(Random& random) {
    return random.uuid_v4();
}

}  // namespace quelmar::autopush

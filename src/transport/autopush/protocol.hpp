// The JSON messages spoken with a Mozilla Autopush server, and their mapping to the engine's
// transport events. Pure: the session moves the texts over the WebSocket.
//
// Every message in either direction is one JSON object in one WebSocket text frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/random.hpp"
#include "distributor/messages.hpp"
#include "quelmar/error.hpp"
#include "quelmar/json.hpp"

namespace quelmar::autopush {

// Client to server. Written compactly with the keys in ascending byte order; absent optional
// fields are left out, never written as null.
struct Outgoing {
    // {"messageType":"hello"[,"uaid":...]}; no channel list, no other flags.
    struct Hello {
        std::optional<std::string> uaid;
        bool operator==(const Hello&) const = default;
    };
    // {"channelID":...[,"key":...],"messageType":"register"}
    struct Register {
        std::string channel_id;
        std::optional<std::string> key;  // the application's VAPID public key, as given
        bool operator==(const Register&) const = default;
    };
    // {"channelID":...,"messageType":"unregister"}
    struct Unregister {
        std::string channel_id;
        bool operator==(const Unregister&) const = default;
    };
    // {"messageType":"ack","updates":[{"channelID":...,"version":...}]}
    struct Ack {
        std::string channel_id;
        std::string version;
        bool operator==(const Ack&) const = default;
    };

    using Message = std::variant<Hello, Register, Unregister, Ack>;
    Message message;

    Outgoing(Hello m) : message(std::move(m)) {}       // NOLINT: implicit by design
    Outgoing(Register m) : message(std::move(m)) {}    // NOLINT
    Outgoing(Unregister m) : message(std::move(m)) {}  // NOLINT
    Outgoing(Ack m) : message(std::move(m)) {}         // NOLINT

    [[nodiscard]] json::Json to_json() const;
    // The compact text of one frame; never fails.
    [[nodiscard]] std::string to_text() const;

    bool operator==(const Outgoing&) const = default;
};

// Server to client, as parsed.
struct Incoming {
    struct Hello {
        std::optional<std::string> uaid;
        std::uint16_t status = 0;
        bool operator==(const Hello&) const = default;
    };
    struct Register {
        std::string channel_id;
        std::optional<std::string> endpoint;  // never an empty string
        std::uint16_t status = 0;
        bool operator==(const Register&) const = default;
    };
    struct Unregister {
        std::string channel_id;
        std::uint16_t status = 0;
        bool operator==(const Unregister&) const = default;
    };
    struct Notification {
        std::string channel_id;
        std::string payload;  // bytes
        std::string version;
        // Set when "data" was not valid base64url: the push cannot be delivered (the payload is
        // then empty) and holds why.
        std::optional<std::string> undecodable = std::nullopt;
        bool operator==(const Notification&) const = default;
    };
    // Any other messageType (compared case-sensitively), including an empty one.
    struct Other {
        std::string message_type;
        bool operator==(const Other&) const = default;
    };
    // A register, unregister or notification message whose channel id or push id is longer than
    // its bound, a hello whose uaid is, or a register answer whose push endpoint is
    // (transport/bounds.hpp): nothing of it goes further. A notification is still acknowledged
    // under the server's own names (`acknowledge`), so that it is not sent again.
    struct Refused {
        std::string reason;  // "its id is 2000 bytes long (at most 1024)"
        std::string channel_id;
        std::string version;
        bool acknowledge = false;
        bool operator==(const Refused&) const = default;
    };

    using Message = std::variant<Hello, Register, Unregister, Notification, Other, Refused>;
    Message message;

    // Fails with "malformed JSON from Autopush", the reader's own description being the cause:
    // unreadable JSON, a key given twice, trailing content, a missing "messageType" or a value of
    // the wrong type. Unknown keys are ignored.
    static Result<Incoming> parse(std::string_view text);

    bool operator==(const Incoming&) const = default;
};

// What the engine hears of a server message; nothing for messages it has no use for, nothing for
// a refused one, and nothing for a notification whose payload could not be decoded (the session
// drops it).
std::optional<TransportEvent> to_event(const Incoming& incoming);

// Whether a hello refused with this status may succeed later: the server is overloaded or failing
// (429, 5xx), not saying no to us.
bool hello_refusal_is_transient(std::uint16_t status);

// A fresh channel id: a random version 4 UUID, lowercase and hyphenated (36 characters).
std::string new_channel_id(Random& random);

}  // namespace quelmar::autopush

// One D-Bus message (a method call, a reply, an error reply or a signal): its header fields, and
// its body written and read through the value model of bus/value.hpp.
//
// A `Message` owns one reference to an sd-bus message. It is move-only because the body has a
// single read position; `share()` makes a second handle on purpose. Messages are created by a
// `Connection` (new_method_call, new_signal) or handed to us by it (replies, incoming calls and
// signals).
//
// Writing: `append(a, b, ...)` writes each argument with the D-Bus type of its C++ type (see
// value.hpp; a string literal is a string). A failed append leaves the message unusable, and every
// later append fails too.
//
// Reading: arguments are read in order. `read<T>()` checks the next argument's type first, so a
// peer that sends something unexpected gets an error value, never a crash or a half-read value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bus/value.hpp"
#include "quelmar/error.hpp"

struct sd_bus_message;

namespace quelmar::bus {

enum class MessageType { MethodCall, MethodReturn, MethodError, Signal };

// A string read from a message of which at most a given number of bytes was copied: what a peer
// sends is measured where it lies, and only what we keep is ever allocated.
struct BoundedString {
    std::string text;        // the string, or its first `limit` bytes when it is longer
    std::size_t length = 0;  // the whole string's length in bytes
    // True when `text` is all of it.
    [[nodiscard]] bool whole() const { return text.size() == length; }
    bool operator==(const BoundedString&) const = default;
};

// A key of an a{sv} argument to read, how many bytes of its string value to keep, and whether a
// string wrapped in one more variant counts too.
struct WantedKey {
    std::string_view key;
    std::size_t limit;
    bool wrapped = true;
};

// The string values of chosen keys of an a{sv} argument (see Message::read_string_entries).
using StringEntries = std::map<std::string, BoundedString, std::less<>>;

class Message {
  public:
    // A null message (what a moved-from message is too).
    Message() = default;
    // Takes a new reference to `m`; the caller keeps its own.
    static Message ref(sd_bus_message* m);
    // Takes over the caller's reference to `m`.
    static Message adopt(sd_bus_message* m);

    Message(Message&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    // Another handle to the same message; both share the read position.
    [[nodiscard]] Message share() const { return ref(m_); }

    explicit operator bool() const { return m_ != nullptr; }
    [[nodiscard]] sd_bus_message* get() const { return m_; }

    // ---- header ----------------------------------------------------------------------------
    [[nodiscard]] MessageType type() const;
    // Header fields; empty when the message has none.
    [[nodiscard]] std::string_view sender() const;  // the unique name of the sending connection
    [[nodiscard]] std::string_view destination() const;
    [[nodiscard]] std::string_view path() const;
    [[nodiscard]] std::string_view interface() const;
    [[nodiscard]] std::string_view member() const;
    // The signature of the whole body ("" for none).
    [[nodiscard]] std::string signature() const;
    // False when the caller set the header flag that asks for no reply.
    [[nodiscard]] bool expects_reply() const;
    // Sets or clears that flag on a method call that has not been sent yet.
    Status set_expect_reply(bool expect);
    // Whether the bus may start the destination's service for this message when its name has
    // no owner (on by default). Off, a message to a name without an owner fails at once.
    Status set_auto_start(bool start);
    // For an error reply: its error name and text, as "{name}: {text}"; nothing for any other
    // message.
    [[nodiscard]] std::optional<Error> error_reply() const;
    // For an error reply: its error name (e.g. "org.freedesktop.DBus.Error.ServiceUnknown").
    [[nodiscard]] std::string_view error_name() const;

    // ---- writing the body -------------------------------------------------------------------
    // Appends each argument in turn, with the D-Bus type of its C++ type.
    template <class... A>
    Status append(const A&... args) {
        if constexpr (sizeof...(A) == 0) {
            return {};
        } else {
            const Value values[] = {Value(args)...};
            for (const auto& v : values) {
                if (auto s = append_value(v); !s) return s;
            }
            return {};
        }
    }
    // Appends one value with its own type (a Dict as a{sv}, a Nested as v, ...).
    Status append_value(const Value& value);

    // ---- reading the body -------------------------------------------------------------------
    // Reads the next argument as a T (any type with a `signature_of`). Fails without reading it
    // when it is of another type or missing.
    template <class T>
    Result<T> read() {
        auto v = read_expecting(signature_of<T>());
        if (!v) return std::move(v).error();
        return take<T>(std::move(*v));
    }
    // Reads the next argument whatever its type; a variant argument comes back as `Nested`.
    Result<Value> read_value();
    // Reads the next argument, a string, copying at most `limit` bytes of it (its whole length is
    // measured in place). Fails without reading it when it is of another type or missing.
    Result<BoundedString> read_string(std::size_t limit);
    // Reads an a{sv} argument for the values of `keys` only: a key's value is kept when it is a
    // string, or (unless the key says otherwise) a variant that holds a string directly (the
    // first entry of a key given twice counts), and of it at most the key's limit in bytes.
    // Every other value, and every other key's, is skipped where it lies, never built: what a
    // peer puts beside the keys we know, or beyond their limits, costs no memory beyond the
    // message itself.
    Result<StringEntries> read_string_entries(const std::vector<WantedKey>& keys);
    // Reads an a(oa{sv}) argument for the object path of its first element only (nothing when the
    // array is empty); the rest is left unread.
    Result<std::optional<ObjectPath>> read_first_object_path();
    // Reads a variant argument (signature v) and returns what it holds.
    Result<Value> read_variant();
    // The signature of the next argument; empty at the end of the body.
    [[nodiscard]] std::string peek_signature() const;
    // True when every argument has been read.
    [[nodiscard]] bool at_end() const;
    // Starts reading from the first argument again.
    Status rewind();

  private:
    explicit Message(sd_bus_message* m) : m_(m) {}
    Result<Value> read_expecting(std::string_view signature);
    Result<std::vector<ObjectProperties>> read_object_properties();
    template <class T>
    static Result<T> take(Value&& v) {
        if (T* p = v.get_if<T>()) return T(std::move(*p));
        return Error("unexpected value type " + v.signature());
    }

    sd_bus_message* m_ = nullptr;
};

// a(oa{sv}) is not a Value; it is read on its own.
template <>
inline Result<std::vector<ObjectProperties>> Message::read<std::vector<ObjectProperties>>() {
    return read_object_properties();
}
template <>
inline Result<Value> Message::read<Value>() {
    return read_value();
}

}  // namespace quelmar::bus

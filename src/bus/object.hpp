// Serving objects: the description of an interface (methods, signals, their arguments and their
// documentation), the call a method handler receives, and the introspection XML rendered from the
// descriptions.
//
// An object is served by `Connection::add_object(path, interfaces)` (connection.hpp). The layer,
// not the handlers, takes care of everything that is the same for every object:
//   - a call to a method of one of the object's interfaces whose arguments do not match the
//     method's input signature is answered with org.freedesktop.DBus.Error.InvalidArgs;
//   - a call to an unknown member or interface gets org.freedesktop.DBus.Error.UnknownMethod;
//   - org.freedesktop.DBus.Introspectable.Introspect is answered with `introspect_xml`;
//   - org.freedesktop.DBus.Properties: Get and Set fail with UnknownProperty (our interfaces have
//     no properties), GetAll answers an empty a{sv};
//   - org.freedesktop.DBus.Peer (Ping, GetMachineId) is answered by sd-bus itself.
// Only a call that passed these checks reaches its `Method::handler`, with its arguments ready to
// be read in order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/message.hpp"
#include "quelmar/error.hpp"

namespace quelmar::bus {

class Connection;
namespace detail {
struct ConnectionState;
}

// The standard error names we answer with.
inline constexpr const char* ERROR_FAILED = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* ERROR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* ERROR_UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* ERROR_UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* ERROR_LIMITS_EXCEEDED = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr const char* ERROR_TIMED_OUT = "org.freedesktop.DBus.Error.TimedOut";

// How many calls a connection's method handlers may hold unanswered at once, in all and from one
// sender. A call beyond either limit is answered with ERROR_LIMITS_EXCEEDED before it reaches its
// handler, so a peer that floods the daemon with calls cannot make it hold unbounded work, and one
// peer alone cannot use up what the others need.
inline constexpr std::size_t HANDLER_LIMIT = 256;
inline constexpr std::size_t HANDLER_LIMIT_PER_SENDER = 32;
// How many refused senders are remembered (to name each in the log once) while calls are held.
inline constexpr std::size_t REFUSED_NAMED_LIMIT = 64;

// One method call that a handler has to answer. Move-only; answering consumes it
// (`std::move(call).reply(...)`), so a call cannot be answered twice. A PendingCall destroyed
// unanswered answers org.freedesktop.DBus.Error.Failed, so every call gets exactly one answer,
// also when a handler gives up or throws. A call sent with the no-reply flag runs the same way,
// and nothing is sent back.
//
// It keeps the connection alive until it is answered, so it can be answered from a coroutine
// long after the handler returned.
class PendingCall {
  public:
    PendingCall(std::shared_ptr<detail::ConnectionState> connection, Message call);
    PendingCall(PendingCall&&) noexcept;
    PendingCall& operator=(PendingCall&&) noexcept;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall();

    // The call; its arguments are read in order with `message().read<T>()`.
    [[nodiscard]] Message& message() { return call_; }
    // The unique name (":1.42") of the connection that made the call.
    [[nodiscard]] std::string_view sender() const { return call_.sender(); }
    [[nodiscard]] bool expects_reply() const { return call_.expects_reply(); }
    // The connection the call came in on, e.g. to ask the bus who owns a name.
    [[nodiscard]] Connection connection() const;
    // True once answered (or moved from).
    [[nodiscard]] bool answered() const { return !call_; }

    // Answers with the given output arguments (see Message::append for the types). If they
    // cannot be written, answers org.freedesktop.DBus.Error.Failed instead and returns why.
    template <class... A>
    Status reply(const A&... results) && {
        auto m = new_reply();
        if (!m) return finish_with_failure(std::move(m).error());
        if (auto s = m->append(results...); !s) return finish_with_failure(std::move(s).error());
        return send_reply(std::move(*m));
    }
    // Answers with a D-Bus error.
    Status reply_error(std::string_view name, std::string_view text) &&;

    // Counts the call against the connection's handler limits until it is answered; false (and
    // nothing counted) when a limit is reached.
    bool admit();

    // Lets go of the call's arguments once they have been read, keeping only what the answer
    // needs (sender, serial, whether a reply is expected): a call that waits long for its answer
    // then holds a few hundred bytes, not a message of up to the bus's limit. `message()` has no
    // arguments afterwards. On failure nothing changes.
    Status drop_arguments();

  private:
    Result<Message> new_reply();
    Status send_reply(Message reply);
    Status finish_with_failure(Error why);
    void release();

    std::shared_ptr<detail::ConnectionState> connection_;
    Message call_;
    bool admitted_ = false;
};

// One argument of a method or signal. An empty name leaves the argument unnamed.
struct Arg {
    std::string name;
    std::string type;  // a single complete D-Bus type, e.g. "s" or "a{sv}"
};

// What a method call is handed to. The handler is called on the io_context's thread, inside the
// connection's dispatching: it must not block. A handler that needs to wait (for the engine, for
// another call) moves the call into a coroutine and answers from there.
using MethodHandler = std::function<void(PendingCall)>;

struct Method {
    std::string name;
    std::vector<Arg> in;
    std::vector<Arg> out;
    MethodHandler handler;
    // Documentation, one entry per line; rendered as an XML comment before the method.
    std::vector<std::string> doc;

    // The input signature that calls must match exactly: the in-argument types, concatenated.
    [[nodiscard]] std::string in_signature() const;
};

struct Signal {
    std::string name;
    std::vector<Arg> args;
    std::vector<std::string> doc;
};

struct Interface {
    std::string name;
    std::vector<Method> methods;
    std::vector<Signal> signals;
};

// The introspection document for one object: the standard interfaces (Peer, Introspectable,
// Properties), then `interfaces` in order (each with its methods, then its signals), then one
// <node name="..."/> per child. A member with documentation is preceded by an XML comment:
//
//     <!--
//      First line of the documentation.
//      Second line.
//      -->
//     <method name="Register">
//
// that is, a line "<!--", each documentation line with one leading space (an empty line stays
// empty), and a line " -->", all at the member's indentation.
std::string introspect_xml(const std::vector<Interface>& interfaces,
                           const std::vector<std::string>& children);

}  // namespace quelmar::bus

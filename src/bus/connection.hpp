// A connection to a D-Bus bus, driven by the daemon's single Asio io_context.
//
// `Connection` is a cheap handle: copies share one underlying sd-bus connection, which closes
// when the last copy (and the last pending call or subscription that uses it) is gone. Opening a
// connection attaches it to the executor's io_context at once: the layer waits on the bus socket
// for what sd-bus asks for, arms a timer for sd-bus's next deadline (call time limits,
// authentication), and dispatches with sd_bus_process: a bounded number of messages per turn of
// the event loop, the rest on a later turn, so that a peer flooding the bus cannot keep the other
// tasks from running. After every message we send, the waits are armed again, so queued output is
// written and a new deadline is honoured.
//
// Everything here runs on the io_context's one thread; sd-bus is never touched from another.
// Errors are values: every failing sd-bus step comes back as an `Error` naming the step.
//
// A connection that the bus drops is logged once (target "quelmard::bus"); calls pending on it
// fail, and every later call or send fails at once. Nothing reconnects by itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bus/message.hpp"
#include "bus/object.hpp"
#include "quelmar/error.hpp"

struct sd_bus;

namespace quelmar::bus {

using Duration = std::chrono::steady_clock::duration;

// The usual D-Bus time limit for calls to the bus daemon itself.
inline constexpr Duration DEFAULT_CALL_TIMEOUT = std::chrono::seconds(25);

// The innermost message of the error that `Connection::call` returns when the time limit passed
// without a reply; see `is_timeout`.
inline constexpr const char* CALL_TIMED_OUT = "timed out";

// True when `error` is a call that got no reply within its time limit (and not, say, an error
// reply or a lost connection).
bool is_timeout(const Error& error);

class Subscription;

// The name the bus daemon sends its own messages under (NameOwnerChanged, NameAcquired, ...); no
// peer can send under it.
inline constexpr std::string_view BUS_DRIVER = "org.freedesktop.DBus";

// Whose signals a subscription takes, asked of every signal before its handler sees it. A match
// rule's sender is no check: sd-bus does not compare it for a signal sent straight to our
// connection, and it cannot compare a well-known name with the unique name a message carries, so
// any peer could pass for the bus daemon or for a service. So every subscription says whom it
// believes (by the message's sender), and the layer drops every other signal.
using Believe = std::function<bool(const Message& signal)>;
// Only the bus daemon itself; anything else is dropped with a debug line.
Believe from_bus_driver();

// A name's change of owner, as the bus daemon announces it.
struct NameOwnerChange {
    std::string name, old_owner, new_owner;  // an owner is a unique name, empty for none
};
// Reads the bus daemon's NameOwnerChanged announcement; nothing for any other message, also for
// one that some other peer sent.
std::optional<NameOwnerChange> read_name_owner_change(Message& signal);

class Connection {
  public:
    // The user's session bus (DBUS_SESSION_BUS_ADDRESS, else the user's runtime directory).
    static Result<Connection> open_user(const boost::asio::any_io_executor& executor);
    // The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
    static Result<Connection> open_system(const boost::asio::any_io_executor& executor);
    // A bus at a D-Bus address ("unix:path=/tmp/x,guid=..."), as a bus client (Hello is sent).
    static Result<Connection> open_address(const boost::asio::any_io_executor& executor,
                                           const std::string& address);

    [[nodiscard]] const boost::asio::any_io_executor& get_executor() const;
    // False once the bus dropped the connection.
    [[nodiscard]] bool is_open() const;
    // Calls `handler` once with the cause when the bus drops the connection (at once, through
    // the executor, when it already has). It runs through the executor, never from inside the
    // layer's dispatching, and is kept as long as the connection lives.
    void on_lost(std::function<void(const Error&)> handler) const;
    // The raw sd-bus handle, for what the layer does not cover. Use only on the io_context's
    // thread, and arm the connection again (send through this class) after writing to it.
    [[nodiscard]] sd_bus* native_handle() const;

    // ---- building messages ------------------------------------------------------------------
    // A method call; append its arguments, then `call` or `send` it. Invalid names fail here.
    Result<Message> new_method_call(std::string_view destination, std::string_view path,
                                    std::string_view interface, std::string_view member) const;
    // A broadcast signal; append its arguments, then `send` it.
    Result<Message> new_signal(std::string_view path, std::string_view interface,
                               std::string_view member) const;

    // ---- client side ------------------------------------------------------------------------
    // Sends a method call and waits at most `timeout` for its reply. Fails with the reply's
    // error ("{error name}: {text}") for an error reply, with `CALL_TIMED_OUT` as the innermost
    // message when the time is up, and with the step's error when the call cannot be sent. The
    // wait never completes inline. Cancelling the awaiting coroutine drops the call (a late
    // reply is discarded) and the coroutine sees operation_aborted.
    boost::asio::awaitable<Result<Message>> call(Message call, Duration timeout) const;

    // Sends a message without waiting for anything. A method call gets the header flag that
    // asks for no reply first. Success means the message was queued for the bus.
    Status send(Message message) const;

    // Emits a broadcast signal with the given arguments.
    template <class... A>
    Status emit_signal(std::string_view path, std::string_view interface, std::string_view member,
                       const A&... args) const {
        auto m = new_signal(path, interface, member);
        if (!m) return std::move(m).error();
        if (auto s = m->append(args...); !s) return s;
        return send(std::move(*m));
    }

    // Delivers every message that matches the match `rule` (e.g.
    // "type='signal',sender='net.connman',interface='net.connman.Manager'") and that `believe`
    // accepts to `on_message`, until the returned subscription is destroyed. Waits at most
    // `timeout` for the bus to accept the rule. `believe` and `on_message` run inside the
    // connection's dispatching: they must not block.
    boost::asio::awaitable<Result<Subscription>> subscribe(
        std::string rule, Believe believe, std::function<void(Message)> on_message,
        Duration timeout = DEFAULT_CALL_TIMEOUT) const;

    // Asks the bus for a well-known name, without queueing for it. Fails when another connection
    // owns it ("File exists") or the bus refuses.
    boost::asio::awaitable<Status> request_name(std::string name,
                                                Duration timeout = DEFAULT_CALL_TIMEOUT) const;
    // The unique name of the current owner of `name` (fails when nobody owns it).
    boost::asio::awaitable<Result<std::string>> get_name_owner(
        std::string name, Duration timeout = DEFAULT_CALL_TIMEOUT) const;
    // This connection's own unique name (":1.42"), once the bus has assigned it.
    boost::asio::awaitable<Result<std::string>> unique_name() const;

    // ---- serving ----------------------------------------------------------------------------
    // Serves `interfaces` at `path` until the connection closes (see object.hpp for what the
    // layer answers by itself). A second call for the same path adds interfaces to the object.
    // Add objects before requesting a name, so no client can address the name before the objects
    // exist.
    Status add_object(const std::string& path, std::vector<Interface> interfaces);

    bool operator==(const Connection& other) const { return state_ == other.state_; }

  private:
    friend class PendingCall;
    explicit Connection(std::shared_ptr<detail::ConnectionState> state)
        : state_(std::move(state)) {}
    static Result<Connection> attach(const boost::asio::any_io_executor& executor, sd_bus* bus,
                                     std::string_view what);
    std::shared_ptr<detail::ConnectionState> state_;
};

// A match rule in force; destroying it removes the rule. Move-only.
class Subscription {
  public:
    Subscription();
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    struct State;  // the sd-bus slot and the callback; defined with the connection

  private:
    friend class Connection;
    explicit Subscription(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quelmar::bus

/*
 * Runs an sd-bus connection on a Boost.Asio executor without blocking. ConnectionState asks sd-bus
 * which socket events and which deadline it needs (arm), waits for them, lets sd-bus dispatch in
 * bounded batches (process) and then asks again; any sd-bus error closes it for good (lost) and
 * posts the registered handlers. Connection opens buses through attach, builds and sends messages,
 * and awaits answers by parking a coroutine on a timer that is both the timeout and the wake-up,
 * cancelled from the sd-bus reply callback. subscribe installs a match the same way, and every
 * step that may queue output or change the deadline calls arm afterwards.
 */
#include "bus/connection.hpp"

#include <poll.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "bus/detail.hpp"

namespace quelmar::bus {

namespace asio = boost::asio;
using detail::ConnectionState;
using detail::sd_error;
using detail::SlotPtr;

namespace {

constexpr std::string_view LOG_TARGET = "quelmard::bus";

// How many sd-bus steps (each dispatches at most one message) one turn of the event loop runs.
constexpr int MESSAGES_PER_TURN = 32;

constexpr const char* DBUS_NAME = "org.freedesktop.DBus";
constexpr const char* DBUS_PATH = "/org/freedesktop/DBus";
constexpr const char* DBUS_INTERFACE = "org.freedesktop.DBus";

// Truncates to whole microseconds and lifts zero and negatives to 1 (400 ns gives 1), so a short
// duration never reaches sd-bus as 0.
std::uint64_t to_usec(Duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us <= 0 ? 1 : static_cast<std::uint64_t>(us);
}

}  // namespace

// ---- the state behind a handle ---------------------------------------------------------------

namespace detail {

ConnectionState::ConnectionState(asio::any_io_executor ex, sd_bus* b, int fd)
    : executor(std::move(ex)), bus(b), socket(executor, fd), timer(executor) {}

// The object nodes go first, while bus is still alive, because each one holds an sd-bus slot on
// it.
ConnectionState::~ConnectionState() {
    objects.clear();
    // The socket belongs to sd-bus: stop waiting on it without closing it.
    socket.release();
    timer.cancel();
    sd_bus_flush_close_unref(bus);
}

// Waits for exactly what sd-bus asks for: at most one read wait and one write wait (the flags stop
// a second one from queueing), and a new timer only when sd-bus's deadline changes. The handlers
// hold a weak pointer, so a pending wait never keeps the state alive, and once the state is gone
// they do nothing.
void ConnectionState::arm() {
    if (closed) return;
    int events = sd_bus_get_events(bus);
    if (events < 0) return lost(events);
    std::weak_ptr<ConnectionState> weak = weak_from_this();
    if ((events & POLLIN) != 0 && !waiting_read) {
        waiting_read = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_read,
                          [weak](boost::system::error_code ec) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->waiting_read = false;
                              // A cancelled wait (from lost, or from the destructor's release)
                              // reports an error and processes nothing.
                              if (!ec) self->process();
                          });
    }
    if ((events & POLLOUT) != 0 && !waiting_write) {
        waiting_write = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_write,
                          [weak](boost::system::error_code ec) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->waiting_write = false;
                              if (!ec) self->process();
                          });
    }
    std::uint64_t deadline = UINT64_MAX;
    if (int r = sd_bus_get_timeout(bus, &deadline); r < 0) return lost(r);
    // The timer already runs to this deadline, so it is left as it is.
    if (deadline == armed_deadline) return;
    armed_deadline = deadline;
    // Cancelling cannot stop a handler that is already queued; the generation lets such a stale
    // handler see that it is outdated and return.
    ++timer_generation;
    if (deadline == UINT64_MAX) {
        timer.cancel();
        return;
    }
    // sd-bus deadlines are CLOCK_MONOTONIC microseconds, the clock steady_clock reads.
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline)));
    timer.async_wait([weak, generation = timer_generation](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || generation != self->timer_generation) return;
        // The deadline is used up; clearing it makes the next arm set the timer again, even if
        // sd-bus reports the same value.
        self->armed_deadline = UINT64_MAX;
        self->process();
    });
}

// processing stops a nested run when a callback leads back here, and keep_alive holds the state
// until the loop and arm are done.
void ConnectionState::process() {
    if (closed || processing) return;
    auto keep_alive = shared_from_this();  // a callback may drop the last handle
    processing = true;
    bool more = true;
    // more stays true only when every one of the 32 steps did something. If 40 messages wait, the
    // loop stops after 32 steps and posts another turn.
    for (int n = 0; n < MESSAGES_PER_TURN; ++n) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            processing = false;
            return lost(r);
        }
        if (r == 0) {
            more = false;
            break;
        }
    }
    processing = false;
    if (more && !process_posted) {
        // The rest waits for the next turn, behind whatever else is ready: a peer that floods
        // the bus must not keep the push connection, the engine and the timers from running.
        // sd-bus may hold the rest in its buffer already, so the socket is not waited on for it.
        process_posted = true;
        std::weak_ptr<ConnectionState> weak = weak_from_this();
        asio::post(executor, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->process_posted = false;
            self->process();
        });
    }
    // The batch may have changed what sd-bus waits for (new output, a new deadline), so the waits
    // are renewed.
    arm();
}

// Closes once: the first negative sd-bus code (a negated errno) becomes lost_cause. Cancelling the
// socket and timer makes their pending handlers return without processing. The handlers are moved
// out, so each runs once, and later on_lost calls get the stored cause.
void ConnectionState::lost(int r) {
    if (closed) return;
    closed = true;
    lost_cause = Error::from_errno(-r);
    log::logger(LOG_TARGET)->warn("the bus connection is closed: {}", lost_cause->to_string());
    boost::system::error_code ignored;
    socket.cancel(ignored);
    timer.cancel();
    // Never from inside sd-bus's dispatching: a handler may well drop the connection.
    for (auto& handler : std::exchange(lost_handlers, {})) {
        asio::post(executor,
                   [handler = std::move(handler), cause = *lost_cause] { handler(cause); });
    }
}

// Calling arm after the send lets the socket be waited on for writing when sd-bus could not write
// the message out at once.
Status ConnectionState::send(sd_bus_message* m) {
    if (closed) return Error("the bus connection is closed");
    if (int r = sd_bus_send(bus, m, nullptr); r < 0) return sd_error(r, "sending a message");
    arm();
    return {};
}

}  // namespace detail

// ---- opening ---------------------------------------------------------------------------------

Result<Connection> Connection::attach(const asio::any_io_executor& executor, sd_bus* bus,
                                      std::string_view what) {
    // attach owns bus from here: it releases bus on failure, and on success the ConnectionState
    // releases it.
    int fd = sd_bus_get_fd(bus);
    if (fd < 0) {
        sd_bus_flush_close_unref(bus);
        return sd_error(fd, "watching " + std::string(what));
    }
    auto state = std::make_shared<ConnectionState>(executor, bus, fd);
    // The first arm starts the waits; without it nothing would be read or written until something
    // is sent.
    state->arm();
    return Connection(std::move(state));
}

Result<Connection> Connection::open_user(const asio::any_io_executor& executor) {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) return sd_error(r, "opening the session bus");
    return attach(executor, bus, "the session bus");
}

Result<Connection> Connection::open_system(const asio::any_io_executor& executor) {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_system(&bus); r < 0) return sd_error(r, "opening the system bus");
    return attach(executor, bus, "the system bus");
}

Result<Connection> Connection::open_address(const asio::any_io_executor& executor,
                                            const std::string& address) {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_new(&bus); r < 0) return sd_error(r, "creating a bus connection");
    // Every failure after sd_bus_new releases the half-made connection and names the address in
    // the error.
    auto fail = [&](int r, const char* step) {
        sd_bus_flush_close_unref(bus);
        return sd_error(r, std::string(step) + " " + address);
    };
    if (int r = sd_bus_set_address(bus, address.c_str()); r < 0)
        return fail(r, "using the address");
    // Marks the connection as a bus client, so that starting it sends Hello and the bus gives it a
    // unique name.
    if (int r = sd_bus_set_bus_client(bus, 1); r < 0) return fail(r, "connecting to");
    if (int r = sd_bus_start(bus); r < 0) return fail(r, "connecting to");
    return attach(executor, bus, address);
}

const asio::any_io_executor& Connection::get_executor() const {
    return state_->executor;
}
bool Connection::is_open() const {
    return !state_->closed;
}
// Handlers always run posted, never inside this call. Once the connection is lost, a new handler
// is posted at once with the stored cause; otherwise lost posts it later.
void Connection::on_lost(std::function<void(const Error&)> handler) const {
    if (state_->lost_cause) {
        asio::post(state_->executor,
                   [handler = std::move(handler), cause = *state_->lost_cause] { handler(cause); });
        return;
    }
    state_->lost_handlers.push_back(std::move(handler));
}
sd_bus* Connection::native_handle() const {
    return state_->bus;
}

// True when the last entry of the error's chain is CALL_TIMED_OUT, which call and subscribe give
// when their timer runs out.
bool is_timeout(const Error& error) {
    return error.chain().back() == CALL_TIMED_OUT;
}

// ---- building and sending --------------------------------------------------------------------

Result<Message> Connection::new_method_call(std::string_view destination, std::string_view path,
                                            std::string_view interface,
                                            std::string_view member) const {
    // The copies give the NUL-terminated strings sd-bus needs; an empty destination or interface
    // is passed as null instead.
    std::string d(destination), p(path), i(interface), m(member);
    sd_bus_message* msg = nullptr;
    int r = sd_bus_message_new_method_call(state_->bus, &msg, d.empty() ? nullptr : d.c_str(),
                                           p.c_str(), i.empty() ? nullptr : i.c_str(), m.c_str());
    if (r < 0) return sd_error(r, "creating a call to " + i + "." + m + " on " + d);
    return Message::adopt(msg);
}

Result<Message> Connection::new_signal(std::string_view path, std::string_view interface,
                                       std::string_view member) const {
    std::string p(path), i(interface), m(member);
    sd_bus_message* msg = nullptr;
    if (int r = sd_bus_message_new_signal(state_->bus, &msg, p.c_str(), i.c_str(), m.c_str());
        r < 0) {
        return sd_error(r, "creating the signal " + i + "." + m);
    }
    return Message::adopt(msg);
}

Status Connection::send(Message message) const {
    if (!message) return Error("sending a null message");
    // send never waits for an answer, so a method call is marked as not expecting a reply and the
    // peer need not send one.
    if (message.type() == MessageType::MethodCall && message.expects_reply()) {
        if (auto s = message.set_expect_reply(false); !s) return s;
    }
    return state_->send(message.get());
}

namespace {

// What a pending call or match installation waits on: the timer is the wake-up, cancelled by the
// sd-bus callback when the answer is in.
struct ReplyWaiter {
    explicit ReplyWaiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<Message> reply;
    SlotPtr slot;  // last: unref'd first, so the callback cannot see a dead waiter
};

// Runs inside sd_bus_process. It keeps a reference to the reply and cancels the timer, which
// resumes call with an error code while reply is already set.
int on_reply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* waiter = static_cast<ReplyWaiter*>(userdata);
    waiter->reply = Message::ref(m);
    waiter->timer.cancel();
    return 1;
}

}  // namespace

asio::awaitable<Result<Message>> Connection::call(Message call, Duration timeout) const {
    auto state = state_;  // keeps the connection alive while the call is out
    if (!call) co_return Error("calling with a null message");
    std::string what =
        "calling " + std::string(call.interface()) + "." + std::string(call.member());
    if (state->closed) co_return Error("the bus connection is closed").context(what);
    // No time at all is over before any answer could come: without this, an answer already read
    // and a timer already due would race.
    if (timeout <= Duration::zero()) co_return Error(CALL_TIMED_OUT);
    // The waiter lives in this coroutine frame, and sd-bus gets its address as userdata. That
    // address stays valid because the slot is dropped before the frame ends.
    ReplyWaiter waiter(state->executor);
    sd_bus_slot* slot = nullptr;
    // sd-bus keeps its own limit a little later than ours, only to clean up after itself.
    int r = sd_bus_call_async(state->bus, &slot, call.get(), on_reply, &waiter,
                              to_usec(timeout + std::chrono::seconds(1)));
    if (r < 0) co_return sd_error(r, what);
    waiter.slot.reset(slot);
    // The call is now queued in sd-bus; arm waits for the socket to take it and adopts sd-bus's
    // new deadline.
    state->arm();
    waiter.timer.expires_after(timeout);
    auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiter.slot.reset();  // drops the call if it is still out
    // A reply counts even when the timer also ran out in the same turn; an error reply becomes the
    // returned error.
    if (waiter.reply) {
        Message reply = std::move(*waiter.reply);
        if (auto error = reply.error_reply()) co_return std::move(*error);
        co_return reply;
    }
    // With no reply, a timer that ran out (no error code) means a timeout, and a timer cancelled
    // by anything else gives ECANCELED.
    if (!ec) co_return Error(CALL_TIMED_OUT);
    co_return Error::from_errno(ECANCELED);
}

// ---- subscriptions ---------------------------------------------------------------------------

Believe from_bus_driver() {
    return [](const Message& signal) {
        if (signal.sender() == BUS_DRIVER) return true;
        log::logger(LOG_TARGET)
            ->debug("ignoring a {} signal from {}, which is not the bus", signal.member(),
                    signal.sender());
        return false;
    };
}

std::optional<NameOwnerChange> read_name_owner_change(Message& signal) {
    // Every field is checked before any argument is read, so a signal of another kind, or from
    // another sender, gives nullopt and is never misread; a failed read gives nullopt too.
    if (signal.type() != MessageType::Signal || signal.sender() != BUS_DRIVER ||
        signal.interface() != DBUS_INTERFACE || signal.member() != "NameOwnerChanged" ||
        signal.signature() != "sss") {
        return std::nullopt;
    }
    auto name = signal.read<std::string>();
    auto old_owner = signal.read<std::string>();
    auto new_owner = signal.read<std::string>();
    if (!name || !old_owner || !new_owner) return std::nullopt;
    return NameOwnerChange{std::move(*name), std::move(*old_owner), std::move(*new_owner)};
}

// Held on the heap by the Subscription, so its address, given to sd-bus as userdata, survives
// moves of the handle. installing points at subscribe's waiter only while subscribe waits.
struct Subscription::State {
    std::shared_ptr<ConnectionState> connection;
    Believe believe;
    std::function<void(Message)> on_message;
    ReplyWaiter* installing = nullptr;
    std::optional<Message> install_reply;
    SlotPtr slot;  // last: unref'd first
};

Subscription::Subscription() = default;
Subscription::Subscription(std::unique_ptr<State> state) : state_(std::move(state)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;

namespace {

// Called from inside sd-bus's C dispatching, so exceptions from the predicate or the handler are
// logged here and do not escape. A signal the predicate rejects is dropped without a line.
int on_match(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* state = static_cast<Subscription::State*>(userdata);
    try {
        Message signal = Message::ref(m);
        if (!state->believe(signal)) return 0;
        state->on_message(std::move(signal));
    } catch (const std::exception& e) {
        log::logger(LOG_TARGET)->error("a signal handler failed: {}", e.what());
    }
    return 0;  // others may want the message too
}

// The answer is kept even after subscribe has stopped waiting; installing is null then, and
// nothing is cancelled.
int on_match_installed(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* state = static_cast<Subscription::State*>(userdata);
    state->install_reply = Message::ref(m);
    if (state->installing != nullptr) state->installing->timer.cancel();
    return 1;
}

}  // namespace

asio::awaitable<Result<Subscription>> Connection::subscribe(std::string rule, Believe believe,
                                                            std::function<void(Message)> on_message,
                                                            Duration timeout) const {
    // A subscription must say whose signals it trusts, so an empty Believe is refused before
    // anything is installed.
    if (!believe) co_return Error("subscribing without saying whose signals to believe");
    auto state = std::make_unique<Subscription::State>();
    state->connection = state_;
    state->believe = std::move(believe);
    state->on_message = std::move(on_message);
    if (state_->closed) co_return Error("the bus connection is closed");
    ReplyWaiter waiter(state_->executor);
    state->installing = &waiter;
    sd_bus_slot* slot = nullptr;
    // on_match serves every signal the rule matches for as long as the slot lives, while
    // on_match_installed receives the answer to the installation itself.
    int r = sd_bus_add_match_async(state_->bus, &slot, rule.c_str(), on_match, on_match_installed,
                                   state.get());
    if (r < 0) co_return sd_error(r, "adding the match " + rule);
    state->slot.reset(slot);
    state_->arm();
    waiter.timer.expires_after(timeout);
    auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cleared at once, because the waiter ends with this frame and a late answer must not touch
    // it.
    state->installing = nullptr;
    // Returning without a Subscription drops state, and its slot with it, which removes the match.
    if (!state->install_reply) {
        if (!ec) co_return Error(CALL_TIMED_OUT).context("adding the match " + rule);
        co_return Error::from_errno(ECANCELED);
    }
    if (auto error = state->install_reply->error_reply()) {
        co_return std::move(*error).context("adding the match " + rule);
    }
    state->install_reply.reset();
    co_return Subscription(std::move(state));
}

// ---- the bus daemon's own methods ------------------------------------------------------------

asio::awaitable<Status> Connection::request_name(std::string name, Duration timeout) const {
    auto m = new_method_call(DBUS_NAME, DBUS_PATH, DBUS_INTERFACE, "RequestName");
    if (!m) co_return std::move(m).error();
    // The RequestName flag that refuses to wait in the queue for the name, so the expected answers
    // are 1, 3 or 4. A queued answer (2) falls to default.
    constexpr std::uint32_t DO_NOT_QUEUE = 4;
    if (auto s = m->append(name, DO_NOT_QUEUE); !s) co_return s;
    auto reply = co_await call(std::move(*m), timeout);
    if (!reply) co_return std::move(reply).error();
    auto code = reply->read<std::uint32_t>();
    if (!code) co_return std::move(code).error().context("reading the RequestName reply");
    switch (*code) {
        case 1:  // primary owner
        case 4:  // already the owner
            co_return Status();
        // The name has another owner, reported as EEXIST.
        case 3:
            co_return Error::from_errno(EEXIST);
        default:
            co_return Error("the bus answered RequestName with " + std::to_string(*code));
    }
}

asio::awaitable<Result<std::string>> Connection::get_name_owner(std::string name,
                                                                Duration timeout) const {
    auto m = new_method_call(DBUS_NAME, DBUS_PATH, DBUS_INTERFACE, "GetNameOwner");
    if (!m) co_return std::move(m).error();
    if (auto s = m->append(name); !s) co_return std::move(s).error();
    auto reply = co_await call(std::move(*m), timeout);
    if (!reply) co_return std::move(reply).error();
    co_return reply->read<std::string>();
}

asio::awaitable<Result<std::string>> Connection::unique_name() const {
    // sd_bus_get_unique_name would block until the bus answered Hello; any round trip to the bus
    // daemon completes after that answer, so ask for something cheap first.
    auto m = new_method_call(DBUS_NAME, DBUS_PATH, DBUS_INTERFACE, "GetId");
    if (!m) co_return std::move(m).error();
    auto reply = co_await call(std::move(*m), DEFAULT_CALL_TIMEOUT);
    if (!reply) co_return std::move(reply).error();
    const char* unique = nullptr;
    if (int r = sd_bus_get_unique_name(state_->bus, &unique); r < 0) {
        co_return sd_error(r, "reading the unique name");
    }
    co_return std::string(unique);
}

// ---- serving ---------------------------------------------------------------------------------

Status Connection::add_object(const std::string& path, std::vector<Interface> interfaces) {
    // A path that is already served gets the new interfaces appended to its node, with no new
    // sd-bus registration; an interface name already served there is refused.
    auto& objects = state_->objects;
    if (auto it = objects.find(path); it != objects.end()) {
        auto& existing = it->second->interfaces;
        for (auto& i : interfaces) {
            for (const auto& e : existing) {
                if (e.name == i.name)
                    return Error("interface " + i.name + " is already served at " + path);
            }
            existing.push_back(std::move(i));
        }
        return {};
    }
    // objects owns the node through a unique_ptr, so its address, given to sd-bus as userdata,
    // stays fixed. owner is a raw pointer to the state, which outlives the node because the
    // destructor clears objects first.
    auto node = std::make_unique<detail::ObjectNode>();
    node->owner = state_.get();
    node->path = path;
    node->interfaces = std::move(interfaces);
    sd_bus_slot* slot = nullptr;
    if (int r = sd_bus_add_object(state_->bus, &slot, path.c_str(), detail::on_object_message,
                                  node.get());
        r < 0) {
        // On failure the node is freed here and nothing is stored.
        return sd_error(r, "serving an object at " + path);
    }
    node->slot.reset(slot);
    objects.emplace(path, std::move(node));
    return {};
}

}  // namespace quelmar::bus

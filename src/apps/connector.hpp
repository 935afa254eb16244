// The connector task: turns the engine's `ConnectorCall`s into calls to the applications'
// connector objects (org.unifiedpush.Connector1 or Connector2 at /org/unifiedpush/Connector on
// the application's bus name), and reports the end of every call back to the engine as
// `input::Ended`: whether a push was taken, and whether the application answered in time.
//
// Each application's calls go out one at a time in the engine's order; different applications are
// served side by side (connector_lanes.hpp), so one that is slow or never answers holds up only
// its own calls. The engine hands out only a few calls per application at a time (its budgets),
// so the task takes every call it is given, and reports each end at once.
//
// A push to an application whose name has no owner first asks the bus to start it
// (StartServiceByName) and waits for that start to end, up to START_LIMIT; who owns the
// applications' names is followed through the bus's NameOwnerChanged announcements, so a push to
// a running application goes out at once. A Connector2 push is then sent only to a running
// application (never started and held by the bus on the way), and waits at most 8 seconds for its
// answer: what the application receives is always what the task still waits for, so a push is
// never taken unseen and handed over again. A start that took longer than 8 seconds, like an
// answer that did not come within them, cools the application down.
// A Connector2 push counts as taken when the application answered it; a Connector1 push, which
// gets no answer, when the application's name had an owner as it was sent. A push that was not
// taken is not reported as taken, so it stays unacknowledged (the engine offers it again later).
// Failures are logged and otherwise ignored: the task retries nothing, and a misbehaving
// application never stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bus/connection.hpp"
#include "distributor/messages.hpp"
#include "quelmar/bus_names.hpp"
#include "runtime/channel.hpp"

namespace quelmar::connector {

inline constexpr const char* PATH = names::CONNECTOR_PATH;
inline constexpr const char* INTERFACE_V1 = "org.unifiedpush.Connector1";
inline constexpr const char* INTERFACE_V2 = names::CONNECTOR2_INTERFACE;

// The time limit of each Connector2 call, and how long a start may take before the application
// counts as slow (tests use a shorter one).
inline constexpr std::chrono::steady_clock::duration CALL_LIMIT = std::chrono::seconds(8);
// How long we wait for a start to end. A push never waits at the bus for a start (it goes out
// with auto-start off), so this does not decide what is handed over twice: it bounds how long a
// slow start holds its app's calls and the phone awake for them (the bus itself may go on for
// 120 s). A start that ends later is met by the next offer, which joins it while it runs.
inline constexpr std::chrono::steady_clock::duration START_LIMIT = std::chrono::seconds(30);

// Room for the ends of calls not yet passed on to the engine; a call's end never waits for it.
// The engine hands out a few calls per application, so this many would take thousands of apps.
inline constexpr std::size_t ENDED_CAPACITY = 4096;

// The task body; returns once the call channel is closed and every call it held has ended.
// `ended` is the engine's channel for the connector's reports (`input::Ended`, one for every
// call, however it ended), which the engine reads on every turn.
boost::asio::awaitable<void> run(bus::Connection connection, runtime::Receiver<ConnectorCall> calls,
                                 runtime::Sender<Input> ended,
                                 std::chrono::steady_clock::duration limit = CALL_LIMIT,
                                 std::chrono::steady_clock::duration start_limit = START_LIMIT);

// Who owns the bus names the task delivers to. A name is watched from the first time it is asked
// about: a match on the bus's NameOwnerChanged for that name, then GetNameOwner. At most
// `max_watched` names are watched; the one asked about least recently makes room.
class NameOwners {
  public:
    explicit NameOwners(bus::Connection connection, std::size_t max_watched = 64);
    ~NameOwners();
    NameOwners(const NameOwners&) = delete;
    NameOwners& operator=(const NameOwners&) = delete;

    // Starts watching `name` unless it is watched already. When the watch cannot be set up, the
    // name stays unknown (and is tried again next time).
    boost::asio::awaitable<void> watch(std::string name);
    // Whether `name` has an owner, as far as the bus has told: nothing when not known.
    [[nodiscard]] std::optional<bool> owned(const std::string& name) const;
    // How many owner changes of `name` the bus has announced since it is watched.
    [[nodiscard]] std::uint64_t changes(const std::string& name) const;

  private:
    struct Watch;
    // The watch of `name` (and of that `id`, unless 0), if there is one.
    [[nodiscard]] Watch* find(const std::string& name, std::uint64_t id = 0) const;
    void announced(const std::string& name, bool owned);

    bus::Connection connection_;
    std::size_t max_watched_;
    std::uint64_t clock_ = 0;
    std::map<std::string, std::unique_ptr<Watch>> watches_;
};

// How much of the "id" a Connector2 application answers a push with is kept: it is only
// reported beside the server's own id (a push's id is at most 1 KiB).
inline constexpr std::size_t REPLY_ID_LIMIT = 1024;

// One Connector2 call with `dictionary` as its argument, waiting at most `limit`. Returns the
// string entries of the reply that the task uses ("id", at most REPLY_ID_LIMIT bytes of it); a
// reply that is not an a{sv} counts as empty, and entries of other types or keys are skipped
// unread. Unless `start_app`, the bus may not start the application for it: a call to a name
// without an owner fails at once instead of waiting at the bus for a start.
boost::asio::awaitable<Result<std::map<std::string, std::string>>> call_v2(
    const bus::Connection& connection, const std::string& service, std::string_view method,
    const bus::Dict& dictionary, std::chrono::steady_clock::duration limit = CALL_LIMIT,
    bool start_app = true);

// One Connector1 call with positional arguments, sent without waiting for a reply. Success means
// the message was handed to the bus.
Status send_v1(const bus::Connection& connection, const std::string& service,
               std::string_view method, const std::vector<bus::Value>& arguments);

// Asks the bus to start `service` (StartServiceByName with flags 0), waiting at most `limit`.
boost::asio::awaitable<Status> activate(const bus::Connection& connection,
                                        const std::string& service,
                                        std::chrono::steady_clock::duration limit = START_LIMIT);

// Sends `call` and waits at most `limit` for its reply; when the time is up the error is
// "timed out: {what} took over {seconds}s".
boost::asio::awaitable<Result<bus::Message>> bounded(const bus::Connection& connection,
                                                     std::string_view what, bus::Message call,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace quelmar::connector

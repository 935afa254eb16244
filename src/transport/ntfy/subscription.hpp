// The ntfy subscription: one WebSocket for all topics, with a resume cursor on disk so that pushes
// sent while the daemon was offline are fetched on the next subscription. ntfy has no registration
// protocol: a registration is a topic, answered here, and its endpoint is the topic's publishing
// address. Also the one-off check that an address answers like an ntfy server.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "distributor/messages.hpp"
#include "transport/session.hpp"
#include "transport/timeouts.hpp"
#include "transport/websocket.hpp"
#include "transport/ntfy/config.hpp"
#include "runtime/channel.hpp"

namespace quelmar::ntfy {

// Runs one subscription session until it ends. `config` and `topics` belong to the transport
// task: a login change or a registration made here stays there for the next session.
boost::asio::awaitable<SessionEnd> drive(NtfyConfig& config, std::vector<std::string>& topics,
                                         runtime::Receiver<TransportCommand>& commands,
                                         runtime::Sender<TransportEvent>& events,
                                         const net::Timeouts& timeouts,
                                         net::SessionKeepAlive& keepalive);

// Opens the subscription socket: a socket, none (empty topic list: nullptr), or how it failed.
using Subscribed = std::variant<std::unique_ptr<net::WebSocket>, SessionEnd>;
boost::asio::awaitable<Subscribed> subscribe(const NtfyConfig& config,
                                             const std::vector<std::string>& topics,
                                             const std::optional<std::string>& cursor,
                                             const net::Timeouts& timeouts = {});

// A message event as the subscription uses it.
struct NtfyMessage {
    std::string id;
    std::string topic;
    std::string payload;  // bytes
    // Set when the id or the topic is longer than its bound (transport/bounds.hpp): why. Such a
    // message goes no further (its payload is left empty) and holds nothing back.
    std::optional<std::string> refused = std::nullopt;
    bool operator==(const NtfyMessage&) const = default;
};
// A message, nothing (another kind of event: "open", "keepalive", ...), or the reader's error.
Result<std::optional<NtfyMessage>> parse(std::string_view text);

// Where the next subscription resumes, and the pushes handed to the engine since that point. The
// position passes a push only once its app took it (or its topic was dropped): ntfy then sends the
// others again on the next subscription, and the engine recognises the ones an app already took.
// Nothing is given up: a push no app took always comes again. To stay bounded, at most HOLD_LIMIT
// pushes are followed behind the position; those beyond are handed on without being followed, and
// the position then stops short of them (it may still pass followed ones that were taken) until a
// new subscription replays them from there.
class ResumeCursor {
  public:
    // Past the most an app may hold (64) and the keep-alive follows (256 in all): a few apps
    // slow to take their pushes do not stop the position.
    static constexpr std::size_t HOLD_LIMIT = 256;

    explicit ResumeCursor(std::string position) : position_(std::move(position)) {}

    [[nodiscard]] const std::string& position() const { return position_; }
    [[nodiscard]] std::size_t held() const { return held_.size(); }
    // Whether pushes beyond the bound were handed on without being followed since the last
    // subscription: the position then stays short of them.
    [[nodiscard]] bool stopped() const { return stopped_; }

    // A message from the server. False when it was handed on already since the position (a
    // replay after re-subscribing): it is not handed on again. A message of a topic that is not
    // subscribed (`subscribed` false) or without an id holds nothing back.
    bool received(const std::string& id, const std::string& topic, bool subscribed);
    // The engine acknowledged this message. Ids that were never received change nothing.
    void taken(const std::string& id);
    // These topics are no longer subscribed: their messages hold nothing back any more.
    void dropped(const std::vector<std::string>& subscribed);
    // A new subscription replays everything after the position: what was handed on beyond the
    // bound comes again, in order, and may be followed now.
    void resubscribed() { stopped_ = false; }
    // Whether the position moved since the last call (the file needs writing).
    bool moved();

  private:
    struct Held {
        std::string id, topic;
        bool settled = false;
    };
    void advance();

    std::string position_;
    std::deque<Held> held_;
    bool stopped_ = false;
    bool moved_ = false;
};

// The resume cursor in ntfy.json: {"since": position, "url": server}. A cursor belongs to the
// server it was read from: one written for another server (left behind when the daemon stopped
// half-way through a change of server) is no cursor. A file without "url" (written before it was
// kept) counts for any server. Loading gives nothing without a data directory, without the file
// or when it is damaged; saving logs its failures; forgetting ignores them.
std::optional<std::string> load_cursor(const std::string& url);
void save_cursor(const std::string& cursor, const std::string& url);
void forget_cursor();

// The current Unix time in whole seconds as decimal text ("0" before 1970).
std::string now();

// Checks that `config` answers like an ntfy server: a subscription to a fresh topic whose first
// frame is an "open" event. Nothing on success, else the message for the user.
boost::asio::awaitable<std::optional<std::string>> verify(const NtfyConfig& config);
boost::asio::awaitable<std::optional<std::string>> verify(const NtfyConfig& config,
                                                          const net::Timeouts& timeouts);

}  // namespace quelmar::ntfy

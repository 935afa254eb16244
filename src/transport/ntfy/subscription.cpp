#include "transport/ntfy/subscription.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/rate_limit.hpp"
#include "store/file_writer.hpp"
#include "store/persist.hpp"
#include "transport/bounds.hpp"
#include "transport/session.hpp"

namespace quelmar::ntfy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* CURSOR_FILE = "ntfy.json";

std::shared_ptr<log::Logger> logger() {
    return log::logger(log::NTFY);
}

// Header values may not carry control characters: a CR or LF would end the header early and let
// the rest of the password be read as further headers.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 32 && b != '\t') || b == 127;
    });
}

// The cursor is a message id chosen by the server and goes into the request line. ntfy ids are
// plain letters and digits, which pass unchanged; anything else is percent-encoded, so that a
// strange id can neither break the request line (a space, a line break) nor add query keys.
std::optional<std::string> query_safe(const std::optional<std::string>& cursor) {
    if (!cursor) return std::nullopt;
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : *cursor) {
        auto b = static_cast<unsigned char>(c);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
    }
    return out;
}

session_end::Failed failed(std::string message, bool retry = true) {
    return session_end::Failed{std::move(message), retry};
}

// Hands an event to the engine; false when the engine is gone.
awaitable<bool> emit(runtime::Sender<TransportEvent>& events, TransportEvent event) {
    co_return co_await events.send(std::move(event));
}

// A close frame, waiting at most the close limit; the outcome does not matter.
awaitable<void> close(std::unique_ptr<net::WebSocket>& socket, const net::Timeouts& timeouts) {
    if (!socket) co_return;
    co_await socket->close(timeouts.close);
    socket.reset();
}

}  // namespace

std::string now() {
    return std::to_string(std::max<std::int64_t>(base::unix_now(), 0));
}

std::optional<std::string> load_cursor(const std::string& url) {
    auto dir = persist::data_dir();
    if (!dir) return std::nullopt;
    auto cursor = persist::read_or_recover<std::optional<std::string>>(
        *dir / CURSOR_FILE, "Pushes sent while offline may be missed.", std::nullopt,
        [&url](const json::Json& j) -> Result<std::optional<std::string>> {
            auto reader = json::ObjectReader::of(j, "a map");
            if (!reader) return std::move(reader).error();
            auto since = reader->required<std::string>("since");
            if (!since) return std::move(since).error();
            auto server = reader->optional<std::string>("url");
            if (!server) return std::move(server).error();
            if (*server && **server != url) return std::optional<std::string>{};
            return std::optional<std::string>(std::move(*since));
        });
    if (!cursor) {
        logger()->warn("could not read the ntfy cursor: {}", cursor.error().to_string());
        return std::nullopt;
    }
    return std::move(*cursor);
}

void save_cursor(const std::string& cursor, const std::string& url) {
    auto dir = persist::data_dir();
    if (!dir) {
        logger()->warn("could not persist the ntfy cursor: {}", dir.error().to_string());
        return;
    }
    json::Object value;
    value["since"] = cursor;
    value["url"] = url;
    auto report = [](const Status& written) {
        if (!written)
            logger()->warn("could not persist the ntfy cursor: {}", written.error().to_string());
    };
    // On the writer thread when there is one: the session never waits for the disk. Writing
    // late is safe (see keep_cursor); a newer position waiting replaces an older one.
    if (auto* writer = persist::FileWriter::shared()) {
        auto text = json::pretty(value);
        if (!text) {
            report(std::move(text).error().context("serializing " + (*dir / CURSOR_FILE).string()));
            return;
        }
        writer->write(*dir / CURSOR_FILE, std::move(*text), report);
        return;
    }
    report(persist::write_atomically(*dir / CURSOR_FILE, value));
}

void forget_cursor() {
    auto dir = persist::data_dir();
    if (!dir) return;
    // Through the writer when there is one, behind any write of the cursor still on its way.
    if (auto* writer = persist::FileWriter::shared()) {
        writer->remove(*dir / CURSOR_FILE, nullptr);
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(*dir / CURSOR_FILE, ignored);
}

bool ResumeCursor::received(const std::string& id, const std::string& topic, bool subscribed) {
    if (id.empty()) return true;
    for (const auto& h : held_) {
        if (h.id == id) return false;
    }
    if (stopped_ || held_.size() >= HOLD_LIMIT) {
        // Handed on, not followed: the position may pass only what lies before it, so it stops
        // at the last followed push until the next subscription sends this one again.
        if (!stopped_) {
            logger()->warn("{} ntfy messages are waiting for their apps; the resume position "
                           "stops before message '{}' until the next subscription",
                           held_.size(), id);
        }
        stopped_ = true;
        return true;
    }
    held_.push_back(Held{id, topic, !subscribed});
    advance();
    return true;
}

void ResumeCursor::taken(const std::string& id) {
    for (auto& h : held_) {
        if (h.id == id) h.settled = true;
    }
    advance();
}

void ResumeCursor::dropped(const std::vector<std::string>& subscribed) {
    for (auto& h : held_) {
        if (std::find(subscribed.begin(), subscribed.end(), h.topic) == subscribed.end()) {
            h.settled = true;
        }
    }
    advance();
}

bool ResumeCursor::moved() {
    return std::exchange(moved_, false);
}

void ResumeCursor::advance() {
    while (!held_.empty() && held_.front().settled) {
        position_ = std::move(held_.front().id);
        held_.pop_front();
        moved_ = true;
    }
}

Result<std::optional<NtfyMessage>> parse(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    auto reader = json::ObjectReader::of(*doc, "a map");
    if (!reader) return std::move(reader).error();
    auto event = reader->required<std::string>("event");
    if (!event) return std::move(event).error();
    auto id = reader->get_or<std::string>("id", "");
    if (!id) return std::move(id).error();
    auto topic = reader->get_or<std::string>("topic", "");
    if (!topic) return std::move(topic).error();
    auto message = reader->get_or<std::string>("message", "");
    if (!message) return std::move(message).error();
    auto encoding = reader->optional<std::string>("encoding");
    if (!encoding) return std::move(encoding).error();
    if (*event != "message") return std::optional<NtfyMessage>{};

    NtfyMessage out{std::move(*id), std::move(*topic), {}};
    // The bounds come first: a refused message costs no decoding.
    for (auto [what, value, limit] : {std::tuple{"id", &out.id, net::PUSH_ID_LIMIT},
                                      std::tuple{"topic", &out.topic, net::CHANNEL_LIMIT}}) {
        if (value->size() > limit) {
            out.refused = std::string("its ") + what + " is " + std::to_string(value->size()) +
                          " bytes long (at most " + std::to_string(limit) + ")";
            return std::optional<NtfyMessage>(std::move(out));
        }
    }
    if (*encoding == std::optional<std::string>("base64")) {
        // A body that does not decode is no push at all: handing it on empty would show the app
        // a push that carries nothing.
        auto bytes = base64::decode_standard(*message);
        if (!bytes) {
            return std::move(bytes).error().context("could not base64-decode ntfy message '" +
                                                    out.id + "'");
        }
        out.payload = std::move(*bytes);
    } else {
        out.payload = std::move(*message);
    }
    return std::optional<NtfyMessage>(std::move(out));
}

namespace {

// `subscribe`, also telling the HTTP status of a refused upgrade (0 for any other failure).
awaitable<Subscribed> open_subscription(const NtfyConfig& config,
                                        const std::vector<std::string>& topics,
                                        const std::optional<std::string>& cursor,
                                        const net::Timeouts& timeouts,
                                        std::uint16_t& refused_status) {
    refused_status = 0;
    if (topics.empty()) co_return std::unique_ptr<net::WebSocket>{};
    logger()->info("subscribing to {} topic(s) on {}", topics.size(), config.url);
    net::ConnectOptions options;
    options.url = config.subscribe_url(topics, query_safe(cursor));
    options.limit = timeouts.connect;
    options.write_limit = timeouts.write;
    if (auto auth = config.authorization()) {
        if (!valid_header_value(*auth)) {
            co_return failed("the ntfy credentials contain invalid characters", false);
        }
        options.authorization = std::move(*auth);
    }
    auto connected = co_await net::WebSocket::connect(std::move(options));
    if (auto* socket = std::get_if<std::unique_ptr<net::WebSocket>>(&connected)) {
        co_return std::move(*socket);
    }
    auto& error = std::get<net::ConnectError>(connected);
    if (std::holds_alternative<net::connect_error::TimedOut>(error)) {
        co_return failed("could not connect: no handshake within " +
                         net::seconds_text(timeouts.connect));
    }
    if (auto* declined = std::get_if<net::connect_error::Declined>(&error)) {
        refused_status = declined->status;
        auto refused = refusal(declined->status);
        co_return failed(std::move(refused.message), refused.retry);
    }
    co_return failed("could not connect: " + std::get<net::connect_error::Failed>(error).message);
}

}  // namespace

awaitable<Subscribed> subscribe(const NtfyConfig& config, const std::vector<std::string>& topics,
                                const std::optional<std::string>& cursor,
                                const net::Timeouts& timeouts) {
    std::uint16_t ignored = 0;
    co_return co_await open_subscription(config, topics, cursor, timeouts, ignored);
}

namespace {

// One subscription session's state; the config and the topics are the transport task's.
//
// Changes of the topics (registrations, unregistrations, a new login) are not applied one by one:
// the first starts a short batch window (`topic_batch`), and everything that arrives within it
// makes one new subscription at its end. So an app that registers and unregisters in a loop costs
// at most one reconnection per window. The new subscription is opened beside the old one, which
// is closed only once the new one is up: when the server refuses it for a while (429, 5xx, or it
// cannot be reached), the others' pushes go on arriving on the old one, and only the
// registrations of that batch are refused. While the new one opens (up to the connect limit),
// the session goes on serving the old one: its pushes, the engine's acknowledgements, further
// topic changes (the next batch, opened once this one is done) and a Disconnect.
class Session {
  public:
    using Clock = std::chrono::steady_clock;

    // A subscription being opened beside the running one. The opening runs as a coroutine of its
    // own and may outlive the session: it then finds `wake` cleared, and its socket goes with it.
    struct Opening {
        bool done = false;
        Subscribed result = SessionEnd{session_end::Closed{}};
        std::uint16_t refused_status = 0;
        asio::steady_timer* wake = nullptr;  // cancelled when done, to wake the session loop
        // Abandons the attempt when the session ends. Shared with the spawn's completion handler,
        // which must outlive the slot it binds.
        std::shared_ptr<asio::cancellation_signal> cancel =
            std::make_shared<asio::cancellation_signal>();
    };

    Session(NtfyConfig& config, std::vector<std::string>& topics,
            runtime::Sender<TransportEvent>& events, const net::Timeouts& timeouts,
            asio::steady_timer& wake, net::SessionKeepAlive& keepalive)
        : config_(config),
          topics_(topics),
          events_(events),
          timeouts_(timeouts),
          wake_(wake),
          keepalive_(keepalive) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (opening_) {
            opening_->wake = nullptr;
            opening_->cancel->emit(asio::cancellation_type::terminal);
        }
    }

    std::unique_ptr<net::WebSocket> socket;
    std::optional<ResumeCursor> cursor;
    // When the server must have been heard from next (with a socket).
    Clock::time_point silence_at = Clock::time_point::max();
    // When the batched change of topics is due; none while nothing changed.
    std::optional<Clock::time_point> change_due;

    // Writes the cursor when it moved. Called once per turn of the session loop (before it waits
    // again, and when the session ends), not for every acknowledgement: a run of them costs one
    // write. Writing late is safe: until then the file lies behind, so a restart in between has
    // the server send again what the engine already knows, never skip what it does not.
    void keep_cursor() {
        if (cursor->moved()) save_cursor(cursor->position(), config_.url);
    }

    // A change of topics or login: applied with whatever else comes within the batch window.
    void changed() {
        if (!change_due) change_due = Clock::now() + timeouts_.topic_batch;
    }

    // Opens the socket for the current topics and cursor in place of the old one and waits for
    // it (the first subscription of a session), then gives the pending answers as `install` does.
    awaitable<std::optional<SessionEnd>> resubscribe() {
        keep_cursor();
        change_due.reset();
        std::vector<event::Registered> answers = std::move(pending_);
        pending_.clear();
        std::vector<std::string> topics = topics_;
        std::optional<std::string> since = cursor->position();
        std::uint16_t refused_status = 0;
        auto subscribed =
            co_await open_subscription(config_, topics, since, timeouts_, refused_status);
        co_return co_await install(std::move(subscribed), refused_status, std::move(answers),
                                   std::move(topics));
    }

    // Whether a new subscription is being opened beside the running one.
    [[nodiscard]] bool opening() const { return opening_ != nullptr; }
    [[nodiscard]] bool opened() const { return opening_ && opening_->done; }

    // Starts opening a subscription for the current topics and cursor beside the running one;
    // the session loop goes on meanwhile and calls `finish_opening` once `opened()`.
    void start_opening(const asio::any_io_executor& ex) {
        keep_cursor();
        change_due.reset();
        opening_answers_ = std::move(pending_);
        pending_.clear();
        opening_topics_ = topics_;
        opening_ = std::make_shared<Opening>();
        opening_->wake = &wake_;
        std::shared_ptr<asio::cancellation_signal> cancel = opening_->cancel;
        asio::co_spawn(ex,
                       open_beside(opening_, config_, opening_topics_, cursor->position(),
                                   timeouts_),
                       asio::bind_cancellation_slot(cancel->slot(),
                                                    [cancel](const std::exception_ptr&) {}));
    }

    awaitable<std::optional<SessionEnd>> finish_opening() {
        std::shared_ptr<Opening> done = std::move(opening_);
        opening_.reset();
        co_return co_await install(std::move(done->result), done->refused_status,
                                   std::move(opening_answers_), std::move(opening_topics_));
    }

    // Puts a new subscription for `topics` in place of the old one, then gives its Registered
    // answers: an application gets its endpoint only once pushes to it can arrive. When the new
    // subscription failed for a reason that may pass while an old one is up, the old one stays,
    // and the registrations of the batch are refused.
    awaitable<std::optional<SessionEnd>> install(Subscribed subscribed,
                                                 std::uint16_t refused_status,
                                                 std::vector<event::Registered> answers,
                                                 std::vector<std::string> topics) {
        if (auto* end = std::get_if<SessionEnd>(&subscribed)) {
            const auto* f = std::get_if<session_end::Failed>(end);
            if (socket == nullptr || f == nullptr || !f->retry) {
                co_await close(socket, timeouts_);
                co_return std::move(*end);
            }
            logger()->warn("could not subscribe anew, staying with the current subscription: {}",
                           f->message);
            for (auto& answer : answers) {
                if (std::find(subscribed_.begin(), subscribed_.end(), answer.channel_id) ==
                    subscribed_.end()) {
                    std::erase(topics_, answer.channel_id);
                }
                answer.status = refused_status != 0 ? refused_status : 503;
                answer.endpoint.reset();
            }
            cursor->dropped(topics_);
            co_return co_await answer_all(std::move(answers));
        }
        // The old socket closes on its own, without holding up the new one.
        if (socket) {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, close_and_drop(std::move(socket), timeouts_.close), asio::detached);
        }
        socket = std::move(std::get<std::unique_ptr<net::WebSocket>>(subscribed));
        subscribed_ = std::move(topics);
        cursor->resubscribed();
        // Pings as in an Autopush session, by the socket itself on the boot-time clock, its first
        // one a full period away; the silence limit stays on the monotonic clock.
        if (socket) {
            if (auto pinging = socket->keep_alive(keepalive_.policy()); !pinging) {
                co_return failed(pinging.error().to_string());
            }
        }
        silence_at = Clock::now() + timeouts_.ntfy_silence;
        co_return co_await answer_all(std::move(answers));
    }

    awaitable<std::optional<SessionEnd>> on_command(std::optional<TransportCommand> command) {
        if (!command) {
            co_await close(socket, timeouts_);
            co_return session_end::Closed{};
        }
        // (Plain branches rather than std::visit over coroutine lambdas: GCC 12 mishandles
        // temporaries inside a co_await expression.)
        if (std::holds_alternative<transport_command::Connect>(*command)) co_return std::nullopt;
        if (std::holds_alternative<transport_command::Disconnect>(*command)) {
            co_await close(socket, timeouts_);
            co_return session_end::Closed{};
        }
        if (auto* c = std::get_if<transport_command::Register>(&*command)) {
            if (std::find(topics_.begin(), topics_.end(), c->channel_id) == topics_.end()) {
                topics_.push_back(c->channel_id);
            }
            pending_.push_back(
                event::Registered{c->channel_id, config_.endpoint(c->channel_id), 200});
            changed();
            co_return std::nullopt;
        }
        if (auto* c = std::get_if<transport_command::Unregister>(&*command)) {
            std::erase(topics_, c->channel_id);
            // Pushes of a registration that is gone no longer hold the cursor back.
            cursor->dropped(topics_);
            keep_cursor();
            TransportEvent answer = event::Unregistered{c->channel_id, 200};
            if (!co_await emit(events_, std::move(answer))) {
                co_await close(socket, timeouts_);
                co_return session_end::Closed{};
            }
            changed();
            co_return std::nullopt;
        }
        if (auto* c = std::get_if<transport_command::Ack>(&*command)) {
            // Nothing goes to the server. The cursor passes the push once everything before it
            // was taken too; an id the server never sent moves nothing.
            cursor->taken(c->version);
            co_return std::nullopt;
        }
        auto& c = std::get<transport_command::Reconfigure>(*command);
        if (c.provider.is_ntfy() && c.provider.ntfy_config().url == config_.url) {
            // Only the login changed: the endpoints, the session and the cursor stay.
            config_ = c.provider.ntfy_config();
            topics_ = std::move(c.channels);
            cursor->dropped(topics_);
            changed();
            co_return std::nullopt;
        }
        co_await close(socket, timeouts_);
        co_return session_end::Reconfigure{std::move(c.channels), std::move(c.provider)};
    }

    awaitable<std::optional<SessionEnd>> on_incoming(net::Incoming incoming) {
        if (auto* end = std::get_if<net::ReadEnd>(&incoming))
            co_return net::socket_error_end(*end, log::NTFY);
        silence_at = Clock::now() + timeouts_.ntfy_silence;
        auto& message = std::get<net::Message>(incoming);
        if (!message.text) {
            log::limited(*logger(), log::server_lines(), "ntfy binary message",
                         log::Level::warn, "ignoring a binary message from ntfy ({} bytes){}",
                         message.data.size());
            co_return std::nullopt;
        }
        auto parsed = parse(message.data);
        if (!parsed) {
            log::limited(*logger(), log::server_lines(), "ntfy unparseable event",
                         log::Level::warn, "ignoring unparseable ntfy event: {}{}",
                         parsed.error().to_string());
            co_return std::nullopt;
        }
        if (!parsed->has_value()) co_return std::nullopt;  // "open", "keepalive", ...
        NtfyMessage m = std::move(**parsed);
        if (m.refused) {
            // Kept out of the cursor too: a later push taken moves the cursor past it.
            log::limited(*logger(), log::server_lines(), "ntfy refused message",
                         log::Level::warn, "refusing ntfy message '{}' on {}: {}{}", m.id,
                         m.topic, *m.refused);
            co_return std::nullopt;
        }
        const bool subscribed = std::find(topics_.begin(), topics_.end(), m.topic) != topics_.end();
        const bool handed = std::find(handed_.begin(), handed_.end(), m.id) != handed_.end();
        const bool fresh = !handed && cursor->received(m.id, m.topic, subscribed);
        if (!fresh) {
            // Sent again because a new subscription resumed behind it: the engine has it already.
            logger()->debug("ntfy message '{}' was handed on already", m.id);
            co_return std::nullopt;
        }
        // Only a push the cursor follows is remembered: one handed on beyond the cursor's bound
        // must reach the cursor when the next subscription sends it again, or the position could
        // pass it before it was taken (the engine recognises the copy).
        if (!m.id.empty() && !cursor->stopped()) {
            handed_.push_back(m.id);
            if (handed_.size() > HANDED_KEPT) handed_.pop_front();
        }
        TransportEvent push =
            event::Notification{std::move(m.topic), std::move(m.payload), std::move(m.id)};
        if (!co_await emit(events_, std::move(push))) {
            co_return session_end::Closed{};
        }
        // The time limit is for the server: it starts again once the engine took the push.
        silence_at = Clock::now() + timeouts_.ntfy_silence;
        co_return std::nullopt;
    }

  private:
    static awaitable<void> open_beside(std::shared_ptr<Opening> opening, NtfyConfig config,
                                       std::vector<std::string> topics,
                                       std::optional<std::string> since, net::Timeouts timeouts) {
        try {
            std::uint16_t refused_status = 0;
            auto subscribed =
                co_await open_subscription(config, topics, since, timeouts, refused_status);
            opening->result = std::move(subscribed);
            opening->refused_status = refused_status;
        } catch (const std::exception&) {
            // Cancelled: the session is gone (and the attempt dropped). Anything else counts as
            // a failure to connect.
            opening->result = SessionEnd{failed("could not connect: the attempt was abandoned")};
        }
        opening->done = true;
        if (opening->wake != nullptr) opening->wake->cancel();
    }

    static awaitable<void> close_and_drop(std::unique_ptr<net::WebSocket> socket,
                                          std::chrono::steady_clock::duration limit) {
        co_await socket->close(limit);
    }

    awaitable<std::optional<SessionEnd>> answer_all(std::vector<event::Registered> answers) {
        for (auto& answer : answers) {
            TransportEvent event = std::move(answer);
            if (!co_await emit(events_, std::move(event))) {
                co_await close(socket, timeouts_);
                co_return session_end::Closed{};
            }
        }
        co_return std::nullopt;
    }

    NtfyConfig& config_;
    std::vector<std::string>& topics_;
    runtime::Sender<TransportEvent>& events_;
    const net::Timeouts& timeouts_;
    asio::steady_timer& wake_;
    net::SessionKeepAlive& keepalive_;
    std::vector<event::Registered> pending_;
    std::vector<std::string> subscribed_;  // the topics of the open socket
    std::shared_ptr<Opening> opening_;
    std::vector<event::Registered> opening_answers_;  // given once the opening is installed
    std::vector<std::string> opening_topics_;
    // The ids of the last messages handed on. A new subscription resumes from the cursor as it
    // was when its opening began; what the old one brought meanwhile and the engine has taken
    // since (so the cursor no longer holds it) comes again on the new one, and is not handed on
    // twice.
    static constexpr std::size_t HANDED_KEPT = 64;
    std::deque<std::string> handed_;
};

// Waits for the next command or the timer (while there is no socket to read).
awaitable<net::Woken> wait_command(runtime::Receiver<TransportCommand>& commands,
                                   asio::steady_timer& timer) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, command_ec, command, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            commands.async_receive(ex, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    net::Woken woken;
    if (!command_ec) woken.command = std::move(command);
    woken.timer = !timer_ec;
    co_return woken;
}

}  // namespace

awaitable<SessionEnd> drive(NtfyConfig& config, std::vector<std::string>& topics,
                            runtime::Receiver<TransportCommand>& commands,
                            runtime::Sender<TransportEvent>& events,
                            const net::Timeouts& timeouts, net::SessionKeepAlive& keepalive) {
    auto ex = co_await asio::this_coro::executor;
    // The server's silence, or the batched change of topics; a new subscription opened beside the
    // running one, and what the pings learn, wake the loop through it too.
    asio::steady_timer deadline(ex);
    keepalive.on_change([&deadline] { deadline.cancel(); });
    Session s(config, topics, events, timeouts, deadline, keepalive);
    // Without a cursor nothing older than this moment is replayed. That moment is written down
    // at once: a push that no app has taken yet holds the cursor there, and a restart must
    // resume from there too, not from its own later moment (which would skip the push).
    std::optional<std::string> since = load_cursor(config.url);
    if (!since) {
        since = now();
        save_cursor(*since, config.url);
    }
    s.cursor.emplace(std::move(*since));
    if (auto end = co_await s.resubscribe()) co_return std::move(*end);
    TransportEvent connected = event::Connected{std::nullopt};
    if (!co_await emit(events, std::move(connected))) {
        co_await close(s.socket, timeouts);
        co_return session_end::Closed{};
    }
    for (;;) {
        {
            std::optional<SessionEnd> end;
            if (s.opened()) end = co_await s.finish_opening();
            if (end) {
                s.keep_cursor();
                co_return std::move(*end);
            }
        }
        // One new subscription at a time: changes made while one opens make the next.
        if (!s.opening() && s.change_due && *s.change_due <= Session::Clock::now()) {
            s.start_opening(ex);
        }
        s.keep_cursor();
        if (auto learned = keepalive.take_change()) {
            if (!co_await emit(events, std::move(*learned))) {
                co_await close(s.socket, timeouts);
                co_return session_end::Closed{};
            }
        }
        auto due = s.socket ? s.silence_at : Session::Clock::time_point::max();
        if (s.change_due && !s.opening()) due = std::min(due, *s.change_due);
        // A new subscription that gets ready wakes the loop by cancelling this wait. One that got
        // ready before the wait began (at once, when there are no topics) ends it at once.
        if (s.opened()) due = Session::Clock::time_point::min();
        deadline.expires_at(due);
        net::Woken woken;
        if (s.socket) {
            woken = co_await net::wait_any(commands, *s.socket, deadline);
        } else {
            woken = co_await wait_command(commands, deadline);
        }
        std::optional<SessionEnd> end;
        if (woken.command && woken.command_first)
            end = co_await s.on_command(std::move(*woken.command));
        if (!end && woken.incoming) end = co_await s.on_incoming(std::move(*woken.incoming));
        if (!end && woken.command && !woken.command_first)
            end = co_await s.on_command(std::move(*woken.command));
        // Acknowledgements come in runs (the engine passes on every delivery report it has):
        // the ones already waiting are taken in this turn, so that the run costs one write.
        while (!end && woken.command) {
            std::optional<TransportCommand> more = commands.try_receive();
            if (!more) break;
            const bool ack = std::holds_alternative<transport_command::Ack>(*more);
            end = co_await s.on_command(std::move(more));
            if (!ack) break;
        }
        // The deadline moves with every frame and every new socket; it counts only if it still
        // lies in the past after serving what came with it.
        if (!end && woken.timer && s.socket && s.silence_at <= Session::Clock::now()) {
            co_await close(s.socket, timeouts);
            end =
                failed("no keepalive from ntfy within " + net::seconds_text(timeouts.ntfy_silence));
        }
        if (end) {
            s.keep_cursor();
            co_return std::move(*end);
        }
    }
}

awaitable<std::optional<std::string>> verify(const NtfyConfig& config) {
    co_return co_await verify(config, {});
}

awaitable<std::optional<std::string>> verify(const NtfyConfig& config,
                                             const net::Timeouts& timeouts) {
    // (A named list: GCC 12 cannot keep a braced list alive across co_await.)
    std::vector<std::string> topics{new_topic()};
    auto subscribed = co_await subscribe(config, topics, std::nullopt, timeouts);
    if (auto* end = std::get_if<SessionEnd>(&subscribed)) {
        if (auto* f = std::get_if<session_end::Failed>(end)) co_return f->message;
        co_return std::string("could not connect");
    }
    auto socket = std::move(std::get<std::unique_ptr<net::WebSocket>>(subscribed));
    if (!socket) co_return std::string("could not connect");

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, timeouts.first_frame);
    auto result =
        co_await asio::experimental::make_parallel_group(
            socket->incoming().async_receive(ex, asio::deferred), limit.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& incoming_ec = std::get<1>(result);
    auto& incoming = std::get<2>(result);
    bool answered = false;
    if (!incoming_ec && incoming) {
        if (auto* m = std::get_if<net::Message>(&*incoming); m != nullptr && m->text) {
            auto doc = json::parse(m->data);
            answered =
                doc && doc->is_object() && doc->get_object().contains("event") &&
                doc->get_object().at("event") == "open";
        }
    }
    co_await close(socket, timeouts);
    if (answered) co_return std::nullopt;
    co_return config.url + " did not answer like an ntfy server";
}

}  // namespace quelmar::ntfy

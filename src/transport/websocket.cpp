#include "transport/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "runtime/oneshot.hpp"
#include "transport/ping_timer.hpp"
#include "runtime/receive_for.hpp"

namespace quelmar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What we read of the server's answer to the upgrade: ample for a real answer (Beast refuses a
// header above 8 KiB anyway) and for the short page a refusal comes with. A hostile server could
// otherwise make us read and store a refusal's body of up to 8 MiB (Beast's own limit).
constexpr std::size_t UPGRADE_READ_LIMIT = 16 * 1024;

// Items waiting in the channel to the consumer; the read-ahead holds the rest.
constexpr std::size_t INCOMING_CAPACITY = 1;

// Frames the owner may queue ahead of the writer. The owner queues only in answer to the engine's
// commands and its own ping timer, so this many means the server has stopped reading.
constexpr std::size_t MAX_QUEUED_FRAMES = 256;

// The kernel's own limits on the push socket. Data the peer does not acknowledge fails the socket
// after TCP_USER_TIMEOUT instead of after the default ~15 minutes of retransmissions. Keep-alive
// probes start only after as long an idle time as the session's ping period, so they cost nothing
// while the session pings; they catch a peer that vanished while the session could not ping (its
// engine was busy), and keep NAT mappings warm the same way.
constexpr int USER_TIMEOUT_MS = 60 * 1000;
constexpr int KEEPALIVE_IDLE_S = 300;
constexpr int KEEPALIVE_INTERVAL_S = 20;
constexpr int KEEPALIVE_PROBES = 3;

// Best effort: a kernel without one of these options still gets a working connection.
void set_tcp_limits(int fd) {
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S,
                     sizeof KEEPALIVE_INTERVAL_S);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &USER_TIMEOUT_MS, sizeof USER_TIMEOUT_MS);
}

// Runs `on_expiry` when `limit` passes, unless destroyed first. The handler keeps what it needs
// alive by itself, so the watchdog may go away while the timer is still pending. Its timer is a
// timerfd of its own, disarmed with the watchdog: a watchdog nearly always ends unfired (a frame
// written in time), and a cancelled asio timer would still wake the loop at its deadline.
class Watchdog {
  public:
    Watchdog(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
             std::function<void()> on_expiry)
        : state_(std::make_shared<State>(ex)) {
        state_->timer.expires_after(limit);
        state_->timer.async_wait([s = state_, f = std::move(on_expiry)](error_code ec) {
            if (ec || s->disarmed) return;
            s->fired = true;
            f();
        });
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        state_->disarmed = true;
        state_->timer.disarm();
    }
    [[nodiscard]] bool fired() const { return state_->fired; }

  private:
    struct State {
        explicit State(const asio::any_io_executor& ex)
            : timer(ex, BootTimer::Clock::Monotonic) {}
        BootTimer timer;
        bool fired = false;
        bool disarmed = false;
    };
    std::shared_ptr<State> state_;
};

// The layer between the WebSocket and its transport (TCP, or TLS over TCP). It passes everything
// through, except while capped (during the upgrade): then it reads at most a budget of bytes and
// keeps the start of what it read, whose status line still tells what a cut-off answer was.
template <class Next>
class Capped {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit Capped(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    void cap(std::size_t budget) {
        remaining_ = budget;
        head_.clear();
    }
    void uncap() { remaining_.reset(); }
    [[nodiscard]] bool exhausted() const { return remaining_ && *remaining_ == 0; }
    // The status of the HTTP answer read while capped, once its status line is in.
    [[nodiscard]] std::optional<std::uint16_t> status() const {
        // "HTTP/1.1 503 ..."
        if (head_.size() < 12 || !head_.starts_with("HTTP/1.")) return std::nullopt;
        std::uint16_t status = 0;
        for (std::size_t i = 9; i < 12; ++i) {
            if (head_[i] < '0' || head_[i] > '9') return std::nullopt;
            status = static_cast<std::uint16_t>(status * 10 + (head_[i] - '0'));
        }
        return status;
    }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return asio::async_compose<ReadHandler, void(error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{this, buffers}, handler, next_);
    }
    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

  private:
    static constexpr std::size_t HEAD = 16;

    // The first `limit` bytes of a buffer sequence.
    template <class Buffers>
    static std::vector<asio::mutable_buffer> prefix(const Buffers& buffers, std::size_t limit) {
        std::vector<asio::mutable_buffer> out;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && limit > 0; ++it) {
            asio::mutable_buffer b = *it;
            std::size_t n = std::min(limit, b.size());
            out.emplace_back(b.data(), n);
            limit -= n;
        }
        return out;
    }

    template <class Buffers>
    struct ReadOp {
        Capped* layer;
        Buffers buffers;
        enum class Step { Start, Reading, OverBudget } step = Step::Start;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            Capped& c = *layer;
            switch (step) {
                case Step::Start:
                    if (c.exhausted()) {
                        // Completed through the executor, never inline.
                        step = Step::OverBudget;
                        asio::post(std::move(self));
                    } else if (c.remaining_) {
                        step = Step::Reading;
                        c.next_.async_read_some(prefix(buffers, *c.remaining_), std::move(self));
                    } else {
                        step = Step::Reading;
                        c.next_.async_read_some(buffers, std::move(self));
                    }
                    return;
                case Step::Reading:
                    if (c.remaining_) {
                        c.keep_head(buffers, n);
                        *c.remaining_ -= std::min(n, *c.remaining_);
                    }
                    self.complete(ec, n);
                    return;
                case Step::OverBudget:
                    self.complete(beast::http::error::body_limit, 0);
                    return;
            }
        }
    };

    template <class Buffers>
    void keep_head(const Buffers& buffers, std::size_t n) {
        if (head_.size() >= HEAD) return;
        std::size_t want = std::min(HEAD - head_.size(), n);
        std::string chunk(want, '\0');
        asio::buffer_copy(asio::buffer(chunk), prefix(buffers, want));
        head_ += chunk;
    }

    Next next_;
    std::optional<std::size_t> remaining_;
    std::string head_;
};

// Closing the WebSocket tears down what lies under the cap.
template <class Next>
void teardown(beast::role_type role, Capped<Next>& stream, error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}
template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, Capped<Next>& stream, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

ReadEnd classify(const error_code& ec) {
    if (ec == websocket::error::closed) return read_end::Closed{};
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == beast::http::error::end_of_stream) {
        return read_end::Eof{};
    }
    return read_end::Error{ec.message()};
}

}  // namespace

Result<Url> Url::parse(std::string_view url) {
    Url out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return Error("invalid WebSocket URL " + std::string(url) +
                     ": the scheme must be ws or wss");
    }
    auto path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    std::string target =
        path_start == std::string_view::npos ? "" : std::string(rest.substr(path_start));
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    out.target = std::move(target);
    if (authority.find('@') != std::string_view::npos) {
        return Error("invalid WebSocket URL " + std::string(url) +
                     ": user information is not supported");
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return Error("invalid WebSocket URL " + std::string(url));
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("invalid WebSocket URL " + std::string(url));
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return Error("invalid WebSocket URL " + std::string(url) + ": no host");
    if (port.empty()) port = out.tls ? "443" : "80";
    for (char c : port) {
        if (c < '0' || c > '9')
            return Error("invalid WebSocket URL " + std::string(url) + ": bad port");
    }
    out.host = std::string(host);
    out.port = std::string(port);
    return out;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// The stream-independent face of a connection; BasicImpl below holds the Beast stream. Also the
// state that the reader, the writer and the owner share.
class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
  public:
    enum class Kind { Text, Ping, Close };
    struct Item {
        Kind kind = Kind::Text;
        std::string text;
        // Answered once the frame is written, for owners that wait for it; such a frame is timed
        // by its owner. The others are timed by the writer.
        std::optional<runtime::Reply<error_code>> done;
    };

    explicit Impl(const asio::any_io_executor& ex)
        : wake_(ex), answer_(ex, BootTimer::Clock::Monotonic), ahead_wake_(ex), room_(ex) {}
    virtual ~Impl() = default;
    // Closes the TCP socket (and cancels a pending resolve): every pending operation fails soon,
    // and an `open` under way starts no further step.
    virtual void drop() = 0;
    // Resolves, connects, shakes hands (TLS) and upgrades. Takes its arguments by value: it runs
    // detached from the caller, who may have given up on it already.
    virtual awaitable<std::optional<ConnectError>> open(Url url, ConnectOptions options) = 0;
    virtual awaitable<error_code> read(beast::flat_buffer& buffer, bool& text) = 0;
    virtual awaitable<error_code> write_text(const std::string& text) = 0;
    virtual awaitable<error_code> ping() = 0;
    virtual awaitable<error_code> close() = 0;
    // Whether the server's kernel still acknowledges what we send: nothing of ours waits for an
    // acknowledgement, or one came within `limit`.
    virtual bool acknowledging(std::chrono::steady_clock::duration limit) = 0;

    [[nodiscard]] asio::any_io_executor executor() { return wake_.get_executor(); }

    // Our own close is on its way: a ping still waiting for its answer found nothing about the
    // connection, and how the close ends must not count as a silent death for the keep-alive.
    void closing() {
        closing_ = true;
        pings_.clear();
        answer_.disarm();
    }
    // Drops the connection for good: the reader and the writer stop, queued frames are discarded
    // (their waiting owners see the reply dropped).
    void shut() {
        shut_ = true;
        pings_.clear();
        queue_.clear();
        wake_.cancel();
        answer_.disarm();
        if (pinger) pinger->disarm();
        drop();
    }
    [[nodiscard]] bool is_shut() const { return shut_; }

    // Gives up on the connection; the reader reports `reason` as the end of reading. The first
    // reason counts.
    void give_up(std::string reason) {
        if (shut_) return;
        failure_ = std::move(reason);
        shut();
    }
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

    void push(Item item) {
        if (shut_) return;  // an owner waiting for it sees the reply dropped
        if (queue_.size() >= MAX_QUEUED_FRAMES) {
            give_up("could not send: the server is not reading");
            return;
        }
        queue_.push_back(std::move(item));
        wake_.cancel();
    }

    // The writer: one frame at a time, in order, until the connection is shut or closed.
    static awaitable<void> write_loop(std::shared_ptr<Impl> self);

    // Something arrived from the server: it is alive, and every ping sent so far is answered.
    void heard() {
        last_heard_ = boot_time();
        if (pings_.empty()) return;
        const auto idle = pings_.front().idle;
        pings_.clear();
        answer_.disarm();
        report(true, idle);
    }
    // A frame left: the connection was not silent (for the keep-alive's measure).
    void sent() { last_sent_ = boot_time(); }
    // After a ping that followed `idle` of silence: the server must be heard from within `limit`.
    // Every ping has a deadline of its own.
    void expect_answer(std::chrono::steady_clock::duration limit, std::chrono::nanoseconds idle) {
        if (shut_ || closing_) return;
        if (pings_.size() >= MAX_QUEUED_FRAMES) pings_.pop_back();  // the oldest decide anyway
        pings_.push_back(PingWait{std::chrono::steady_clock::now() + limit, limit, false, idle});
        arm_answer();
    }
    // The silence before a ping sent now.
    [[nodiscard]] std::chrono::nanoseconds silence() const {
        return boot_time() - std::max(last_heard_, last_sent_);
    }
    // Reading ended. A connection that fails (not closed by the server) while a ping waits for
    // its answer died after that ping's silence, as a forgotten connection does when the path
    // answers with a reset.
    void reading_ended(const ReadEnd& end) {
        if (shut_ || closing_ || pings_.empty() || std::holds_alternative<read_end::Closed>(end)) {
            return;
        }
        const auto idle = pings_.front().idle;
        pings_.clear();
        report(false, idle);
    }
    // The reader's side of the read-ahead: waits while it is full (and the consumer is still
    // there), then adds the item. False when the consumer is gone.
    awaitable<bool> read_ahead(Incoming item) {
        const std::size_t size = size_of(item);
        while (!ahead_.empty() && ahead_bytes_ + size > READ_AHEAD_BYTES && !consumer_gone_) {
            // Full: the reader reads nothing now, so it cannot hear an answer that may well have
            // arrived; the ping deadline asks the kernel meanwhile.
            reader_held_ = true;
            room_.expires_at(asio::steady_timer::time_point::max());
            auto [ignored] = co_await room_.async_wait(tuple_awaitable);
            (void)ignored;
        }
        reader_held_ = false;
        if (consumer_gone_) co_return false;
        ahead_bytes_ += size;
        ahead_.push_back(std::move(item));
        ahead_wake_.cancel();
        co_return true;
    }
    // Passes the read-ahead on to the consumer, in order, until the end of reading.
    static awaitable<void> forward_loop(std::shared_ptr<Impl> self, runtime::Sender<Incoming> tx);
    // Pings whenever the server has been silent for the keep-alive's interval, until the
    // connection is shut.
    static awaitable<void> ping_loop(std::shared_ptr<Impl> self);
    KeepAlive keep_alive_;
    // The ping loop's timer; the socket owns it, so that shutting the socket can always reach it
    // (a coroutine frame may be destroyed without running to its end).
    std::unique_ptr<BootTimer> pinger;

    std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);

  private:
    static std::size_t size_of(const Incoming& item) {
        const auto* m = std::get_if<Message>(&item);
        return m != nullptr ? m->data.size() : 0;
    }

    void report(bool answered, std::chrono::nanoseconds idle) {
        if (keep_alive_.outcome) keep_alive_.outcome(answered, idle);
    }

    // The answer timer expires at the earliest open deadline; one wait at a time.
    void arm_answer() {
        if (shut_ || pings_.empty()) return;
        auto earliest = std::min_element(pings_.begin(), pings_.end(),
                                         [](const PingWait& a, const PingWait& b) {
                                             return a.deadline < b.deadline;
                                         })->deadline;
        answer_.expires_after(earliest - std::chrono::steady_clock::now());
        if (answer_waiting_) return;
        answer_waiting_ = true;
        answer_.async_wait([self = shared_from_this()](error_code ec) {
            self->answer_waiting_ = false;
            self->answer_due(ec);
        });
    }

    void answer_due(error_code ec) {
        if (shut_ || pings_.empty()) return;
        // Cancelled by an answer, and another ping went out before this ran: wait for that one.
        if (ec) {
            arm_answer();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& ping : pings_) {
            if (ping.deadline > now) continue;
            // While the read-ahead is full the reader cannot hear the answer, which may well have
            // come: the kernel's word (the server acknowledges what we send) stands in for it,
            // for one more limit and no longer, so that a server whose process hangs while its
            // kernel still acknowledges is given up in time all the same.
            if (!ping.extended && reader_held_ && acknowledging(ping.limit)) {
                ping.extended = true;
                ping.deadline = now + ping.limit;
                continue;
            }
            const auto idle = pings_.front().idle;
            const std::string reason = "no answer to ping within " + seconds_text(ping.limit);
            pings_.clear();
            report(false, idle);
            give_up(reason);
            return;
        }
        arm_answer();
    }

    std::deque<Item> queue_;
    asio::steady_timer wake_;    // the idle writer waits on it; a push cancels the wait
    // The deadline for hearing from the server after a ping (a timerfd: see Watchdog).
    BootTimer answer_;
    bool answer_waiting_ = false;
    // The pings that wait for an answer, oldest first.
    struct PingWait {
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::duration limit;
        bool extended = false;  // once for a full read-ahead
        std::chrono::nanoseconds idle;  // the silence before it
    };
    std::deque<PingWait> pings_;
    // When the server was last heard from, and when we last wrote (boot time).
    std::chrono::nanoseconds last_heard_ = boot_time();
    std::chrono::nanoseconds last_sent_ = last_heard_;
    bool reader_held_ = false;
    bool shut_ = false;
    bool closing_ = false;  // we asked for the close: silence from here on tells nothing
    std::optional<std::string> failure_;
    // The read-ahead: items read, not yet passed on, and their message bytes.
    std::deque<Incoming> ahead_;
    std::size_t ahead_bytes_ = 0;
    asio::steady_timer ahead_wake_;  // the idle forwarder waits on it
    asio::steady_timer room_;        // the reader waits on it while the read-ahead is full
    bool consumer_gone_ = false;
};

awaitable<void> WebSocket::Impl::forward_loop(std::shared_ptr<Impl> self,
                                              runtime::Sender<Incoming> tx) {
    for (;;) {
        while (self->ahead_.empty()) {
            self->ahead_wake_.expires_at(asio::steady_timer::time_point::max());
            auto [ignored] = co_await self->ahead_wake_.async_wait(tuple_awaitable);
            (void)ignored;
        }
        Incoming item = std::move(self->ahead_.front());
        self->ahead_.pop_front();
        const std::size_t size = size_of(item);
        const bool last = std::holds_alternative<ReadEnd>(item);
        const bool taken = co_await tx.send(std::move(item));
        self->ahead_bytes_ -= size;
        self->room_.cancel();
        if (!taken || last) {
            self->consumer_gone_ = true;
            self->ahead_.clear();
            self->room_.cancel();
            co_return;
        }
    }
}

awaitable<void> WebSocket::Impl::ping_loop(std::shared_ptr<Impl> self) {
    BootTimer* timer = self->pinger.get();
    PingSchedule schedule(boot_time);
    while (!self->shut_) {
        // (At least a millisecond: pings queued in a tight loop would fill the queue at once.)
        const std::chrono::nanoseconds interval =
            std::max<std::chrono::nanoseconds>(self->keep_alive_.interval(), 1ms);
        const auto remaining = schedule.remaining(interval, self->last_heard_);
        if (remaining > std::chrono::nanoseconds::zero()) {
            timer->expires_after(remaining);
            auto [ignored] = co_await timer->async_wait(tuple_awaitable);
            (void)ignored;
            continue;
        }
        const auto idle = self->silence();
        self->push(Item{Kind::Ping, {}, std::nullopt});
        self->expect_answer(self->keep_alive_.answer_limit, idle);
        schedule.pinged();
    }
}

awaitable<void> WebSocket::Impl::write_loop(std::shared_ptr<Impl> self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        while (self->queue_.empty() && !self->shut_) {
            self->wake_.expires_at(asio::steady_timer::time_point::max());
            auto [ignored] = co_await self->wake_.async_wait(tuple_awaitable);
            (void)ignored;
        }
        if (self->shut_) co_return;
        Item item = std::move(self->queue_.front());
        self->queue_.pop_front();
        if (item.kind == Kind::Close) {
            // Timed by the owner, who drops the connection when the server takes too long.
            error_code ec = co_await self->close();
            if (item.done) std::move(*item.done).answer(ec);
            co_return;
        }
        const bool ping = item.kind == Kind::Ping;
        const char* what = ping ? "could not ping" : "could not send";
        error_code ec;
        if (item.done) {
            ec = co_await self->write_text(item.text);
            if (!ec) self->sent();
            std::move(*item.done).answer(ec);
            continue;
        }
        {
            std::string reason = std::string(what) + " within " + seconds_text(self->write_limit);
            Watchdog watchdog(ex, self->write_limit,
                              [self, reason] { self->give_up(reason); });
            if (ping) {
                ec = co_await self->ping();
            } else {
                ec = co_await self->write_text(item.text);
            }
        }
        if (ec) {
            self->give_up(std::string(what) + ": " + ec.message());
        } else {
            self->sent();
        }
    }
}

namespace {

template <class NextLayer>
class BasicImpl final : public WebSocket::Impl {
  public:
    static constexpr bool TLS = !std::is_same_v<NextLayer, beast::tcp_stream>;

    explicit BasicImpl(const asio::any_io_executor& ex)
        : Impl(ex), resolver_(ex), ssl_(asio::ssl::context::tls_client), ws_(make_stream(ex)) {}

    void drop() override {
        dropped_ = true;
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    awaitable<std::optional<ConnectError>> open(Url url, ConnectOptions options) override {
        auto fail = [](const std::string& step,
                       const error_code& ec) -> std::optional<ConnectError> {
            return connect_error::Failed{step + ec.message()};
        };

        // Each step starts only when the attempt was not dropped meanwhile: a drop between two
        // steps finds no operation to cancel (the next one would open a fresh socket).
        auto [rec, endpoints] =
            co_await resolver_.async_resolve(url.host, url.port, tuple_awaitable);
        if (dropped_) co_return connect_error::TimedOut{};
        if (rec) co_return fail("resolving " + url.host + ": ", rec);

        auto [cec, endpoint] =
            co_await beast::get_lowest_layer(ws_).async_connect(endpoints, tuple_awaitable);
        if (dropped_) co_return connect_error::TimedOut{};
        if (cec) co_return fail("", cec);
        set_tcp_limits(beast::get_lowest_layer(ws_).socket().native_handle());

        if constexpr (TLS) {
            auto& tls = ws_.next_layer().next_layer();
            // SNI carries host names only; an address literal is not allowed there.
            if (!is_ip_literal(url.host) &&
                SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1) {
                co_return connect_error::Failed{"could not set the TLS server name"};
            }
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
            auto [hec] =
                co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
            if (dropped_) co_return connect_error::TimedOut{};
            if (hec) co_return fail("", hec);
        }

        // From here on the WebSocket layer keeps its own time: no idle limit and no automatic
        // pings (the session pings on its own schedule, so an idle session never wakes us), and
        // the upgrade and the close are bounded by our watchdogs.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(MAX_MESSAGE_SIZE);
        // Beast answers the server's close frame and then waits for the TCP connection to end; a
        // server that does not wait for our answer resets the connection, and the read reports
        // that reset. The server did close the WebSocket, so that is how the end is reported.
        // Any control frame (a pong, the server's own ping, its close) shows the server is there.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            heard();
            if (kind == websocket::frame_type::close) close_received_ = true;
        });
        if (options.authorization) {
            ws_.set_option(websocket::stream_base::decorator(
                [auth = *options.authorization](websocket::request_type& request) {
                    request.set(beast::http::field::authorization, auth);
                }));
        }

        std::string host_header =
            url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
        if (url.port != (TLS ? "443" : "80")) host_header += ":" + url.port;
        websocket::response_type response;
        ws_.next_layer().cap(UPGRADE_READ_LIMIT);
        auto [wec] =
            co_await ws_.async_handshake(response, host_header, url.target, tuple_awaitable);
        if (dropped_) co_return connect_error::TimedOut{};
        const bool cut = ws_.next_layer().exhausted();
        const std::optional<std::uint16_t> status = ws_.next_layer().status();
        ws_.next_layer().uncap();
        // The response is only filled in when the server really answered with something else
        // than the switch; for any other error it holds a placeholder.
        if (wec == websocket::error::upgrade_declined) {
            co_return connect_error::Declined{static_cast<std::uint16_t>(response.result_int())};
        }
        // An answer that could not be read whole (longer than we read, or than Beast allows): a
        // refusal still counts as one, by its status line.
        if (wec && status && *status != 101) co_return connect_error::Declined{*status};
        if (wec && cut) {
            co_return connect_error::Failed{"the server's answer to the upgrade is too long"};
        }
        if (wec) co_return fail("", wec);
        co_return std::nullopt;
    }

    awaitable<error_code> read(beast::flat_buffer& buffer, bool& text) override {
        auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
        (void)n;
        if (!ec) heard();
        text = ws_.got_text();
        if (ec && close_received_) co_return websocket::error::closed;
        co_return ec;
    }

    awaitable<error_code> write_text(const std::string& text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
        (void)n;
        co_return ec;
    }

    awaitable<error_code> ping() override {
        websocket::ping_data empty;
        auto [ec] = co_await ws_.async_ping(empty, tuple_awaitable);
        co_return ec;
    }

    awaitable<error_code> close() override {
        websocket::close_reason no_code;  // a close frame without a status code
        auto [ec] = co_await ws_.async_close(no_code, tuple_awaitable);
        co_return ec;
    }

    bool acknowledging(std::chrono::steady_clock::duration limit) override {
        tcp_info info{};
        socklen_t size = sizeof info;
        const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
        const auto since_ack = std::chrono::milliseconds(info.tcpi_last_ack_recv);
        return info.tcpi_unacked == 0 || since_ack < limit;
    }

  private:
    using Stream = websocket::stream<Capped<NextLayer>>;

    Stream make_stream(const asio::any_io_executor& ex) {
        if constexpr (TLS) {
            // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it (tests use
            // that to trust their own CA).
            error_code ignored;
            ssl_.set_default_verify_paths(ignored);
            return Stream(ex, ssl_);
        } else {
            return Stream(ex);
        }
    }

    bool close_received_ = false;
    bool dropped_ = false;
    asio::ip::tcp::resolver resolver_;
    asio::ssl::context ssl_;  // must outlive the stream
    Stream ws_;
};

using PlainImpl = BasicImpl<beast::tcp_stream>;
using TlsImpl = BasicImpl<beast::ssl_stream<beast::tcp_stream>>;

// The one reader of a socket: reads every message into the read-ahead, then the end of reading,
// and stops. It also stops when nobody listens any more (the WebSocket was dropped).
awaitable<void> read_loop(std::shared_ptr<WebSocket::Impl> impl) {
    for (;;) {
        beast::flat_buffer buffer;
        bool text = true;
        error_code ec = co_await impl->read(buffer, text);
        if (ec) {
            ReadEnd end = classify(ec);
            impl->reading_ended(end);
            if (impl->failure()) end = read_end::GaveUp{*impl->failure()};
            (void)co_await impl->read_ahead(Incoming(std::move(end)));
            co_return;
        }
        Incoming message = Message{text, beast::buffers_to_string(buffer.data())};
        if (!co_await impl->read_ahead(std::move(message))) co_return;
    }
}

// Opens the connection and reports how that went (unless the caller has given up already). The
// attempt keeps its own deadline: whatever became of the caller (answered at its limit, or
// cancelled and gone), the attempt is dropped when its time is up, and a dropped attempt starts
// no further step.
awaitable<void> attempt(std::shared_ptr<WebSocket::Impl> impl, Url url, ConnectOptions options,
                        runtime::Reply<std::optional<ConnectError>> reply) {
    Watchdog limit(impl->executor(), options.limit, [impl] { impl->drop(); });
    auto failure = co_await impl->open(std::move(url), std::move(options));
    std::move(reply).answer(std::move(failure));
}

// Drops a connection attempt when the caller leaves `connect` without a socket, also when it
// leaves through cancellation: the attempt goes at once instead of at its deadline.
class DropUnlessKept {
  public:
    explicit DropUnlessKept(std::shared_ptr<WebSocket::Impl> impl) : impl_(std::move(impl)) {}
    DropUnlessKept(const DropUnlessKept&) = delete;
    DropUnlessKept& operator=(const DropUnlessKept&) = delete;
    ~DropUnlessKept() {
        if (impl_) impl_->drop();
    }
    void keep() { impl_.reset(); }

  private:
    std::shared_ptr<WebSocket::Impl> impl_;
};

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl, runtime::Receiver<Incoming> rx)
    : impl_(std::move(impl)), rx_(std::move(rx)) {}

WebSocket::~WebSocket() {
    if (impl_) impl_->shut();
}

runtime::Receiver<Incoming>& WebSocket::incoming() {
    return rx_;
}

awaitable<std::variant<std::unique_ptr<WebSocket>, ConnectError>> WebSocket::connect(
    ConnectOptions options) {
    auto url = Url::parse(options.url);
    if (!url) co_return connect_error::Failed{url.error().to_string()};
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Impl> impl;
    if (url->tls) {
        impl = std::make_shared<TlsImpl>(ex);
    } else {
        impl = std::make_shared<PlainImpl>(ex);
    }
    // One deadline for the whole attempt. The attempt runs on its own, so that the deadline
    // holds whichever step is under way (a name lookup, for one, cannot be cancelled, and a
    // drop that falls between two steps has nothing to cancel): when the time is up the caller
    // is answered at once, and the attempt, dropped, ends at its next step and goes.
    auto [reply, answer] = runtime::oneshot<std::optional<ConnectError>>();
    DropUnlessKept guard(impl);
    asio::co_spawn(ex, attempt(impl, *url, options, std::move(reply)),
                   [](const std::exception_ptr&) {});
    auto outcome = co_await runtime::receive_for(answer, options.limit);
    if (std::holds_alternative<runtime::TimedOut>(outcome)) co_return connect_error::TimedOut{};
    if (std::holds_alternative<runtime::Dropped>(outcome)) {
        co_return connect_error::Failed{"the connection attempt failed"};
    }
    if (auto& failure = std::get<0>(outcome)) co_return std::move(*failure);
    guard.keep();
    impl->write_limit = options.write_limit;
    auto [tx, rx] = runtime::channel<Incoming>(INCOMING_CAPACITY);
    asio::co_spawn(ex, read_loop(impl), asio::detached);
    asio::co_spawn(ex, Impl::forward_loop(impl, std::move(tx)), asio::detached);
    asio::co_spawn(ex, Impl::write_loop(impl), asio::detached);
    co_return std::make_unique<WebSocket>(std::move(impl), std::move(rx));
}

void WebSocket::queue_text(std::string text) {
    impl_->push(Impl::Item{Impl::Kind::Text, std::move(text), std::nullopt});
}

void WebSocket::queue_ping(std::chrono::steady_clock::duration answer_limit) {
    const auto idle = impl_->silence();
    impl_->push(Impl::Item{Impl::Kind::Ping, {}, std::nullopt});
    impl_->expect_answer(answer_limit, idle);
}

Status WebSocket::keep_alive(std::chrono::nanoseconds period,
                             std::chrono::steady_clock::duration answer_limit) {
    KeepAlive fixed;
    fixed.interval = [period] { return period; };
    fixed.answer_limit = answer_limit;
    return keep_alive(std::move(fixed));
}

Status WebSocket::keep_alive(KeepAlive policy) {
    if (impl_->pinger) return {};  // pinging already
    auto ex = impl_->executor();
    try {
        impl_->pinger = std::make_unique<BootTimer>(ex);
    } catch (const std::exception& e) {
        return Error(std::string("could not start the ping timer: ") + e.what());
    }
    impl_->keep_alive_ = std::move(policy);
    asio::co_spawn(ex, Impl::ping_loop(impl_), asio::detached);
    return {};
}

awaitable<Status> WebSocket::send_text_within(std::string text,
                                              std::chrono::steady_clock::duration limit,
                                              bool& timed_out) {
    auto keep = impl_;
    std::optional<error_code> ec;
    {
        auto ex = co_await asio::this_coro::executor;
        Watchdog watchdog(ex, limit, [keep] { keep->shut(); });
        auto [reply, written] = runtime::oneshot<error_code>();
        keep->push(Impl::Item{Impl::Kind::Text, std::move(text), std::move(reply)});
        ec = co_await written.receive();
        timed_out = watchdog.fired();
    }
    if (timed_out) co_return Error("timed out");
    if (!ec) co_return Error(keep->failure().value_or("the connection was dropped"));
    if (*ec) co_return Error(ec->message());
    co_return Status{};
}

awaitable<void> WebSocket::close(std::chrono::steady_clock::duration limit) {
    auto keep = impl_;
    // (The executor is fetched in a statement of its own: GCC 12 destroys a lambda temporary in a
    // co_await expression twice.)
    auto ex = co_await asio::this_coro::executor;
    Watchdog watchdog(ex, limit, [keep] { keep->shut(); });
    keep->closing();
    auto [reply, closed] = runtime::oneshot<error_code>();
    keep->push(Impl::Item{Impl::Kind::Close, {}, std::move(reply)});
    // (A named result: GCC 10 warns about a discarded co_await.)
    auto answered = co_await closed.receive();
    (void)answered;
}

}  // namespace quelmar::net

// The distribution engine: the single owner of the registrations, the provider, the settings and
// the message history. It keeps a queue of work for the push server and starts at most one
// command at a time (on ntfy, Registers at the front of the queue go out together: see
// `beside_`), supervises the connection, delivers pushes and answers every request.
//
// This class is the engine's logic only, synchronous and deterministic: inputs come in through
// `handle`, `on_retry_due` and `on_watchdog`, and what the engine wants done leaves through an
// ordered outbox of effects (transport commands, connector calls, change notifications) that the
// asynchronous shell (shell.hpp) performs. Time and randomness are injected. Replies to requests
// are answered here directly: a one-shot answer never waits.
//
// The logic is split by concern: core.cpp (state, queue, watchdog, helpers), registration.cpp,
// delivery.cpp, supervision.cpp and management.cpp.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "base/rate_limit.hpp"
#include "distributor/app_calls.hpp"
#include "distributor/messages.hpp"
#include "store/history.hpp"
#include "store/state.hpp"

namespace quelmar {

// A monotonic clock, injected so that tests control time.
class MonotonicClock {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~MonotonicClock() = default;
    virtual Instant now() = 0;
};

// std::chrono::steady_clock, the one the runtime's timers use.
MonotonicClock& steady_monotonic_clock();

// One thing the engine wants done, in the order it wants them done.
using Effect = std::variant<TransportCommand, ConnectorCall, Notify>;

class Distributor {
  public:
    using Instant = MonotonicClock::Instant;
    using Duration = std::chrono::nanoseconds;

    // How long a command may stay in flight before the session is dropped.
    static constexpr std::chrono::seconds CONNECT_LIMIT{45};
    static constexpr std::chrono::seconds COMMAND_LIMIT{30};
    // The reconnect delay: a first draw in [15, 39] s, then 1.5 times the previous, at most 1800 s.
    static constexpr std::uint32_t FIRST_BACKOFF_MIN = 15;
    static constexpr std::uint32_t FIRST_BACKOFF_MAX = 39;
    static constexpr std::chrono::seconds BACKOFF_CEILING{1800};
    // Re-registrations of a stored token tell the app its endpoint again at most this often, after
    // a first burst: an app asks once per start, so the burst covers a few quick restarts, and an
    // app that repeats Register in a loop costs one connector call per interval, not one per call.
    static constexpr std::chrono::seconds NEW_ENDPOINT_INTERVAL{10};
    static constexpr int NEW_ENDPOINT_BURST = 3;
    // Lines that a server or an app can cause by the hundred (one per push of a backlog) are
    // kept to this many per cause at once, then one per interval (log::RateLimit).
    static constexpr std::uint32_t LINE_BURST = 10;
    static constexpr std::chrono::seconds LINE_INTERVAL{6};
    // Sessions that keep failing are worth a warning (once) at the FAILING_WARN_COUNT-th failure in
    // a row or when the series has lasted FAILING_WARN_AFTER, whichever comes first: `journalctl
    // -p warning` must show a server that cannot be reached within minutes, while a single
    // failure (a network hand-over) stays at info.
    static constexpr std::uint32_t FAILING_WARN_COUNT = 3;
    static constexpr std::chrono::minutes FAILING_WARN_AFTER{1};

    // With stored registrations the engine starts Offline with a Connect queued; otherwise Idle.
    // Message logs of tokens that are no longer registered are dropped.
    Distributor(Store store, MessageHistory history, MonotonicClock& clock, Random& random);

    Distributor(const Distributor&) = delete;
    Distributor& operator=(const Distributor&) = delete;

    // ---- inputs ----
    // One input from the input channel.
    void handle(Input input);
    // The retry instant was reached: the Wait in flight ends.
    void on_retry_due();
    // The watchdog deadline was reached: the command in flight took too long.
    void on_watchdog();
    // One step of the queue: starts queued commands until one is in flight or the queue is empty
    // (or, while the network is down, until one that must wait is at the front); on ntfy, the
    // Registers and Acks that reach the front while a Register is in flight go out beside it.
    void process_next();
    // Keeps `started_at` in line with `current` (call after every step).
    void track_current();
    // process_next, then track_current, then the connector calls whose time has come leave
    // (an app's budget freed, its cool-down or a re-offer's delay ended), then the message logs
    // changed since the last step are written (once each): what follows every turn of inputs or
    // timer events, before the effects are taken.
    void step() {
        resume_turned_away();
        process_next();
        track_current();
        release_calls(nullptr);
        flush_history();
        settle_answers();
    }

    // The daemon stops: the next step writes every message log that waits (and every taken
    // mark whose write failed), the replays of this session are told, and from now on no call
    // goes to the connector.
    void stop();

    // ---- message-log writes on another thread ----
    // From now on the message logs are not written here: each step's changes leave as jobs
    // (take_file_jobs) for the shell's writer thread, whose outcome comes back through
    // on_file_written, which then gives the change's announcement (Notify::Messages). The shell holds
    // back the transport commands (acknowledgements among them) until the writes are done.
    void hand_out_history_writes() {
        history_.defer_writes();
        history_handed_out_ = true;
    }
    std::vector<MessageHistory::FileJob> take_file_jobs() { return history_.take_jobs(); }
    // The outcome of a job; on success the change notification to send (at once: it may come
    // in the middle of a turn, when the outbox holds effects that must wait for the turn's end).
    std::optional<Notify> on_file_written(const std::string& token, std::uint64_t ticket,
                                          const Status& result);
    // How long a log holding only new pushes may wait for its write (see flush_history).
    static constexpr std::chrono::seconds HISTORY_WINDOW{1};
    // When such a log is written at the latest; absent when none waits.
    [[nodiscard]] std::optional<Instant> history_deadline() const { return history_due_; }

    // ---- effects ----
    // Everything produced since the last call, in order.
    std::vector<Effect> take_effects();
    [[nodiscard]] bool has_effects() const { return !outbox_.empty(); }

    // ---- deadlines for the shell ----
    // When the Wait in flight ends; absent without one.
    [[nodiscard]] std::optional<Instant> retry_deadline() const { return retry_at_; }
    // started_at plus 45 s for a Connect, 30 s for any other command; absent when nothing is in
    // flight or the command is a Wait.
    [[nodiscard]] std::optional<Instant> watchdog_deadline() const;
    // The earlier of the two.
    [[nodiscard]] std::optional<Instant> next_wakeup() const;
    // When a connector call held for an app may leave without a report bringing it (a cool-down
    // or a re-offer's delay ends); a `step` then lets it. Absent when nothing waits for a time.
    [[nodiscard]] std::optional<Instant> delivery_deadline() const { return calls_.next_due(); }

    // ---- read-only view (diagnostics and tests) ----
    [[nodiscard]] ConnectionStatus status() const { return status_; }
    [[nodiscard]] const std::string& last_error() const { return last_error_; }
    [[nodiscard]] const State& state() const { return store_.state(); }
    [[nodiscard]] const MessageHistory& history() const { return history_; }
    [[nodiscard]] const std::optional<Command>& current() const { return current_; }
    // Registers in flight beside the current one (ntfy only); current() is a Register then.
    [[nodiscard]] const std::deque<command::Register>& beside() const { return beside_; }
    [[nodiscard]] const std::deque<Command>& queue() const { return queue_; }
    [[nodiscard]] bool network_up() const { return network_up_; }
    [[nodiscard]] const AppCalls& app_calls() const { return calls_; }
    // Sessions renewed so far to bring back pushes turned away.
    [[nodiscard]] std::uint64_t renewals() const { return renewals_; }
    // The network in use and what is known of its idle limit, for a session about to start.
    [[nodiscard]] net::KeepAliveSeed keepalive_seed() const;

  private:
    // core.cpp
    void handle_request(Request request);
    void handle_transport(TransportEvent event);
    void set_status(ConnectionStatus status);
    void notify_changed();
    void notify_messages(const std::string& token);
    void send_notify(Notify notify);
    void send_transport(TransportCommand command);
    void send_connector(ConnectorCall call);
    static void answer(std::vector<Reply<RegisterOutcome>>& replies, RegisterOutcome outcome);
    // Takes the registration out of the store and its log (when not done yet), then asks the
    // server, or finishes at once when the registration has no channel.
    void start_unregister(command::Unregister command, bool requested);
    // Tells the app; closes the session when nothing needs it any more.
    void finish_unregister(const Registration& registration, bool requested);
    // Registrations, or removals still due at the server: either needs a session.
    [[nodiscard]] bool has_registrations() const {
        return !store_.state().registrations.empty() || !store_.state().removals.empty();
    }
    // The user's removal of a stored registration, kept in the state file until the server has
    // revoked its channel; the app is told at once.
    ChangeResult remove_now(const std::string& token);
    // The server answered a kept removal (or it was given up): it leaves the state file.
    void settle_removal(const Registration& registration);
    // Closes the session, or stops wanting one, when nothing needs it any more.
    void release_session_if_unneeded();
    [[nodiscard]] bool current_is_connect() const;
    // Whether the command in flight holds this channel (a Register waiting for its answer, or
    // an Unregister of it).
    [[nodiscard]] bool channel_in_flight(const std::string& channel_id) const;
    [[nodiscard]] bool queue_has_connect() const;
    // Whether a Register waits in the queue that someone still needs: its requester waits, or it
    // is the engine's own (one whose requesters all gave up needs no session).
    [[nodiscard]] bool queue_has_register() const;
    // With a Connect (or the Wait before one) at the front of the queue and nothing that needs a
    // session: drops them and withdraws the registrations left queued, and the daemon is Idle.
    bool drop_unneeded_session();
    // Whether a Register of this token is queued or in flight.
    [[nodiscard]] bool register_pending(const std::string& token) const;
    [[nodiscard]] std::string new_channel_id();
    void start_next();
    // Whether the front of the queue may go out beside the Register in flight: on ntfy a Register
    // (it joins the batch) or an Ack (it never holds the place).
    [[nodiscard]] bool may_go_beside() const;
    void start_beside();
    // Gives a Register its channel and sends it; false when its requesters gave up and it was
    // withdrawn instead.
    bool send_register(command::Register& command);
    // The Register in flight (current or beside it) with this channel; null when there is none.
    [[nodiscard]] const command::Register* register_in_flight_on(const std::string& channel) const;
    // The Register in flight (current or beside it) for this token; null when there is none.
    [[nodiscard]] const command::Register* register_in_flight_for(const std::string& token) const;

    // registration.cpp
    void register_(request::Register request);
    // The failure that stopped it (the user's removal could not be written), if any.
    ChangeResult unregister(const std::string& token, bool force);
    // An app's unregistration, carried out only when the token belongs to `service`.
    void unregister_for(const std::string& token, const std::string& service);
    // The service that `token` is stored, queued or in flight for; nullptr when it is unknown.
    [[nodiscard]] const std::string* service_of(const std::string& token) const;
    // Whether an Unregister or ForceUnregister of this token waits in the queue.
    [[nodiscard]] bool unregister_queued(const std::string& token) const;
    // Whether every requester of this registration gave up waiting, and the token is not stored:
    // then nobody would believe a NewEndpoint for it, and the registration is withdrawn.
    [[nodiscard]] bool abandoned(const command::Register& command) const;
    // Whether a re-registration of `token` may tell the app its endpoint again now; counts it.
    bool may_resend_endpoint(const std::string& token);
    void on_registered(event::Registered event);
    void complete_register(command::Register registering, event::Registered event);
    void on_unregistered(const event::Unregistered& event);
    // Removes the registration from the store, then its message log; false (logged) when the
    // store cannot be written, and then nothing changed.
    bool forget(const std::string& token);
    void release_channel(const std::string& channel_id);

    // delivery.cpp
    void on_notification(event::Notification event);
    void on_delivered(const std::string& channel_id, const std::string& version);
    void handle_delivered(input::Delivered delivered);
    // Logs how many pushes the server sent again that their app had taken, once per session.
    void summarise_replays();
    // The connector ended an app's oldest call out: a push taken is acknowledged, one not taken
    // is kept to be offered again; the app's next call may go.
    void on_call_ended(input::Ended ended);
    // When an app had pushes turned away in this session, has taken a push since, and its room
    // came back (it holds nothing any more, or, turned away by the pool for all apps, the pool is
    // half free), a new session: the server sends again what was not acknowledged.
    void resume_turned_away();
    // Logs how many pushes each app (but `told`, whose count a renewal's line tells) had turned
    // away in the session that ends, and forgets it; when the episode is over (the session ended
    // unasked, the provider changed), also the lines held back by the rate limit.
    void forget_turned_away(const std::string* told, bool episode_over);
    // Whether a line of `cause` may be written now (see LINE_BURST); the text that ends it, which
    // tells of the lines of that cause held back before it.
    std::optional<std::string> line_allowed(const std::string& cause);
    // Whether a held push may still be handed over: its token is stored and holds its channel.
    [[nodiscard]] bool deliverable(const connector_call::Message& message) const;
    // Lets go of the held pushes whose registration is gone or has another channel now.
    void drop_undeliverable();
    // Hands the connector the calls of `service` (of every app when null) that may go now.
    void release_calls(const std::string* service);
    void flush_history();

    // supervision.cpp
    void on_connected(const std::optional<std::string>& uaid);
    void on_disconnected(const std::string& reason, bool retry, bool silent = false);
    // What a session learned of a network's idle limit, kept for the next.
    void keep_keepalive(const std::string& network, const net::IdleLimit& limit);
    void network_input(bool up, std::string network);
    void session_on_named_network();
    Duration next_backoff();
    void reconnect_now();
    void reconnect_request();
    void network_changed(bool up);
    void end_ordered_disconnect();
    // The login changed on the same server: tried at once, also after an attempt with the old one.
    void login_changed();
    // Logs a session that ended unasked, under the transport's own target: at info, and once at
    // warn at the FAILING_WARN_COUNT-th failure, after FAILING_WARN_AFTER, or at the back-off
    // ceiling (or when they stop the retries); a working session after that warning is worth one
    // too.
    void note_session_failure(const std::string& reason, bool retry);
    void note_session_up();
    void forget_failures();

    // management.cpp
    void set_provider(autopush::Provider provider, Reply<SetProviderResult> reply);
    void drop_registrations(const std::vector<Registration>& removed);
    ChangeResult set_record_payloads(bool enabled);
    [[nodiscard]] std::vector<RegistrationInfo> list_registrations() const;
    ChangeResult clear_messages(const std::string& token);
    // Answers the user's change once what it wrote is on disk: `failure` at once when it failed
    // already; else after the message-log writes handed out up to the end of this turn are done,
    // with "{what}: {error}" when one of those after `from` (of `token`, or of any log) failed.
    void answer_when_written(std::optional<Reply<ChangeResult>> reply, std::uint64_t from,
                             std::optional<std::string> token, std::string what,
                             ChangeResult failure);
    // Answers those whose writes are done (at the end of each step, and after each write).
    void settle_answers();

    Store store_;
    MessageHistory history_;
    MonotonicClock& clock_;
    Random& random_;

    std::deque<Command> queue_;
    std::optional<Command> current_;
    // ntfy answers a Register only once a new subscription with its topic is up, and makes every
    // topic change within a short window into one subscription. So while a Register is in flight
    // there, the Registers that reach the front of the queue go out beside it at once instead of
    // one subscription each: apps that register together (all of them, after a switch to an ntfy
    // server) are answered together. They are in flight like current_ (answered exactly once,
    // under the watchdog, back to the queue when the session ends); when current_'s answer comes
    // first, the oldest of them takes its place. Whenever this holds any, current_ is a Register.
    std::deque<command::Register> beside_;
    std::optional<Instant> started_at_;
    std::optional<Instant> retry_at_;
    std::optional<Duration> backoff_;
    // The Disconnect in flight closes a session the watchdog gave up on: reconnect after the
    // back-off delay, not at once.
    bool session_failed_ = false;
    // The Connect in flight was sent before the login changed: however it fails, the next one
    // goes out at once with the new login (a refusal of the old login means nothing any more).
    bool login_changed_during_connect_ = false;
    // The sessions that ended unasked since the last one that came up: for how long (the
    // back-off waits between them), how many, and whether the log has warned of it.
    Duration failing_for_{};
    std::optional<Instant> failing_since_;  // the first failure of the series
    std::uint32_t failures_ = 0;
    bool failure_warned_ = false;
    ConnectionStatus status_ = ConnectionStatus::Idle;
    std::string last_error_;
    bool network_up_ = true;
    // The network the sessions run on, as the network monitor named it (empty: the default), and
    // the one the current session was opened on.
    std::string keepalive_network_;
    std::string session_network_;
    std::vector<std::string> activatable_;
    // Channels sent to the server for unregistration beside the queue, whose answers are due.
    std::vector<std::string> released_;
    // Per stored token, the instant from which a re-registration's NewEndpoint is within budget
    // again (a generic cell rate: each call moves it one interval on). Forgotten with the token.
    std::map<std::string, Instant> endpoint_budget_;

    // The connector calls held for each app, within its budget.
    AppCalls calls_;
    // Apps that had pushes turned away in this session, and by what: once its room came back and
    // it has shown that it takes what it is handed, a new session brings the rest (the server
    // sends again what was not acknowledged). At most one per session: only an Online session is
    // renewed, and a new session starts without marks. So every renewal follows a push taken in
    // the session it ends: an app that takes nothing causes none, and one that takes a push a
    // minute at most one a minute, while a busy app's backlog comes at the pace it takes it.
    struct TurnedAway {
        bool own = false;   // by its own bound: brought back once it holds nothing
        bool pool = false;  // by the pool for all apps: brought back once the pool is half free
        bool took = false;  // it took a push since it was first turned away
        std::uint64_t count = 0;  // turned away in this session (one line tells them all)
    };
    std::map<std::string, TurnedAway> turned_away_;
    // The apps that had pushes turned away in this session and in the one before: warned of
    // once per backlog, not once per session that brings the rest of it.
    std::set<std::string> turned_away_now_, turned_away_before_;
    std::uint64_t renewals_ = 0;  // sessions renewed so far (diagnostics and tests)
    log::RateLimit lines_{LINE_BURST, LINE_INTERVAL};

    // The user's changes waiting for their writes: see answer_when_written.
    struct WrittenAnswer {
        Reply<ChangeResult> reply;
        std::optional<std::string> token;  // the log it waits for; none: every log
        std::string what;
        ChangeResult failure;
        std::uint64_t from = 0;              // the last write handed out before it
        std::optional<std::uint64_t> after;  // the last write handed out in its turn
    };
    std::vector<WrittenAnswer> answers_;
    // Pushes the server sent again in this session that their app had taken.
    std::uint64_t replays_ = 0;
    bool stopping_ = false;  // see stop()

    std::vector<Effect> outbox_;
    // When the message logs that hold only new pushes are written; see flush_history.
    std::optional<Instant> history_due_;
    bool history_handed_out_ = false;
};

}  // namespace quelmar

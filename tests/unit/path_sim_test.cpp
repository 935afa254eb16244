// A randomised simulation of the whole delivery path, from a push server that sends things again
// to the apps that take them: the engine core (`Distributor`, with its per-app budgets and the
// re-offers of refused pushes as its wake-ups), the message history on a real directory whose
// writes fail at times, the connector's lanes (`connector::Lanes`, each call's end reported to
// the engine as `Ended`) and the ntfy resume cursor (`ntfy::ResumeCursor` with its file, written
// once per turn of the subscription and at the start of one that finds none), driven by models
// of what they meet:
// - a push server (Autopush or ntfy) that sends every push nobody acknowledged again on each new
//   session, with ids of realistic lengths (12 characters on ntfy; 32 hex characters or a
//   200-character Fernet token on Autopush);
// - apps that take a push, refuse it, answer too late or never, and make their requests in the
//   order the D-Bus front end passes them on (one app's requests one after another: an
//   Unregister asks the engine whose the token is before it reaches the engine itself; different
//   apps' requests interleave), a Register the front end gives up on after 20 s included;
// - restarts of the daemon from its files at any point, at once or after a clean stop;
// - the user clearing an app's message log;
// - in a second run, the bounds: bursts of pushes beyond an app's bounds and the pool for all apps
//   (payloads up to 400 KiB), long silences that reach the 600 s give-up, and more pushes held
//   back than the ntfy cursor follows.
// After every step it checks:
// - nothing is acknowledged (to Autopush, or to the ntfy cursor) that its app did not take, and
//   the ntfy cursor's position never passes a push of a registration that no app took;
// - the pushes the engine holds stay within their bounds;
// - a push an app took is not handed to it again, while the history knows it was taken (its
//   ledger, which a cleared log keeps; it cannot know when the daemon stopped at once, or a
//   write failed, before the report was written: those copies are counted, not failed), and a
//   clean stop (SIGTERM) keeps everything it knew;
// - a push goes out over the interface its app is registered with when it goes out;
// - a push in delivery (in its app's lane, or out) is not handed over a second time;
// - every request is answered once, and no answer is contradicted later;
// - memory equals disk, for the state and every message log.
// When the world calms down (the disk works, every app takes everything, a new session starts),
// every push the server still holds for a registration is taken, also across restarts, and every
// app whose last request was a Register answered as succeeded still holds its token.
//
//
// What the asynchronous tasks do around the real parts is mirrored here, each in one place: the
// ntfy subscription's steps (`transport`, `server_connects`, `resubscribe`, `frame_arrives`:
// cursor from its file or the present, replay from the cursor, received/taken/dropped), the
// connector task (`engine_called`, `start_call`, `end_call`, `expire_calls`) and the D-Bus face
// (`front_end_passes_on`, `front_end_gives_up`). Left out: sockets, pings and the keep-alive,
// the activation of apps and who owns their names (a Connector1 push counts as taken when the
// app answers), the engine's pause while the connector backlog is full, and a crash inside a
// file write (the writes are atomic).
//
// A failing seed is printed; QUELMAR_SIM_SEED=<seed> replays it, QUELMAR_SIM_SEEDS=<n> runs n.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/connector.hpp"
#include "apps/connector_lanes.hpp"
#include "distributor/distributor.hpp"
#include "log_capture.hpp"
#include "sim_support.hpp"
#include "quelmar/overloaded.hpp"
#include "transport/ntfy/subscription.hpp"
#include "transport/transport.hpp"

namespace quelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using sim::Failure;
using sim::scratch_root;
using sim::SimClock;
using sim::SimRandom;

// The ntfy cursor writes into $XDG_DATA_HOME/quelmar; the simulation points it at its directory.
class DataHome {
  public:
    explicit DataHome(const fs::path& dir) {
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    ~DataHome() {
        if (old_) {
            ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    DataHome(const DataHome&) = delete;
    DataHome& operator=(const DataHome&) = delete;

  private:
    std::optional<std::string> old_;
};

constexpr int TOKENS = 4;

// What a run went through, to see that the faults have a chance to show.
struct Stats {
    int pushes = 0, frames = 0, taken = 0, acks = 0, restarts = 0;
    // Copies that reached the engine while the first was with the connector; pushes handed to
    // an app again after it did not take them.
    int copies_in_delivery = 0, offered_again = 0;
    // ntfy pushes lost because no cursor could be written before the next subscription.
    int lost_unwritable = 0;
    // Copies handed to an app again where the history could not know it had taken them: the
    // report never reached the engine (the daemon stopped first), the history could not write
    // it (a failed write, or no record of the push), or the record left the full log since.
    int repeats_unreported = 0, repeats_unwritten = 0, repeats_forgotten = 0;
    // Steps at which an app held all the pushes it may, the pool for all apps was more than half
    // used, the ntfy cursor stopped at its bound; pushes let go after the longest re-offer.
    int app_full = 0, pool_busy = 0, cursor_stopped = 0, given_up = 0;
    // Sessions the engine renewed to bring back pushes turned away.
    int renewals = 0;
    void add(const Stats& o) {
        renewals += o.renewals;
        app_full += o.app_full;
        pool_busy += o.pool_busy;
        cursor_stopped += o.cursor_stopped;
        given_up += o.given_up;
        pushes += o.pushes;
        frames += o.frames;
        taken += o.taken;
        acks += o.acks;
        restarts += o.restarts;
        copies_in_delivery += o.copies_in_delivery;
        offered_again += o.offered_again;
        lost_unwritable += o.lost_unwritable;
        repeats_unreported += o.repeats_unreported;
        repeats_unwritten += o.repeats_unwritten;
        repeats_forgotten += o.repeats_forgotten;
    }
};
const std::string NTFY_A = "https://n.example";
const std::string NTFY_B = "https://m.example";

class World {
  public:
    World(std::uint64_t seed, const testing::LogCapture& ntfy_log, bool at_bounds = false)
        : rng_(seed), random_(rng_), ntfy_log_(ntfy_log), at_bounds_(at_bounds) {
        std::string pattern = (scratch_root() / "quelmar-pathsim-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        home_ = std::make_unique<DataHome>(root_ / "xdg");
        fs::create_directories(state_dir());
        start_daemon();
        if (roll(0, 1) == 1) set_provider(1);
        // A few apps are registered before things go wrong.
        for (int i = 0; i < TOKENS; ++i) {
            if (roll(0, 3) != 0) app_requests("tok" + std::to_string(i), true);
        }
        calm_down();
    }
    ~World() {
        home_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    void act() {
        const int pick = roll(0, 201);
        // The ntfy subscription's loop turns between the steps of the world (a restart may come
        // first: then what it had not written yet is lost).
        if (pick < 196 && session_ && provider_.is_ntfy()) keep_cursor();
        if (pick < 10) {
            app_requests(pick_token(), true);
        } else if (pick < 16) {
            app_requests(pick_token(), false);
        } else if (pick < 30) {
            front_end_passes_on();
        } else if (pick < 42) {
            server_answers(roll(0, 9) == 0);
        } else if (pick < 72) {
            server_publishes();
        } else if (pick < 102) {
            frame_arrives();
        } else if (pick < 132) {
            app_answers();
        } else if (pick < 138) {
            app_changes_mood();
        } else if (pick < 150) {
            server_connects(roll(0, 4) == 0);
        } else if (pick < 154) {
            session_lost();
        } else if (pick < 160) {
            server_closes();
        } else if (pick < 170) {
            time_passes(std::chrono::seconds(roll(1, 60)));
        } else if (pick < 174) {
            fire_next_timer();
        } else if (pick < 178) {
            toggle(state_dir(), state_broken_);
        } else if (pick < 184) {
            toggle(history_dir(), history_broken_);
        } else if (pick < 185) {
            set_provider(roll(0, 3));
        } else if (pick < 188) {
            note("Reconnect");
            feed(input::Request{request::Reconnect{}});
        } else if (pick < 189) {
            const std::string token = pick_token();
            note("ForceUnregister " + token);
            // The user's word comes after the app's (the app may never hear of it, when the daemon
            // stops before telling it).
            apps_[index_of(token)].removed_by_others = true;
            feed(input::Request{request::ForceUnregister{token}});
        } else if (pick < 192) {
            note("network");
            feed(input::Network{!engine_->network_up()});
        } else if (pick < 196) {
            // Much happens while an app is away, and then it comes back; at the bounds, more
            // than any budget holds, and silences long enough for the give-up.
            for (int i = at_bounds_ ? roll(20, 140) : roll(2, 12); i > 0; --i) {
                server_publishes();
                frame_arrives();
            }
            // The phone lies in a drawer, and an app does not answer: long enough for the pushes
            // it does not take to be let go.
            if (at_bounds_ && roll(0, 1) == 0) {
                App& away = apps_[static_cast<std::size_t>(roll(0, TOKENS - 1))];
                away.accepting = false;
                for (int i = roll(4, 16); i > 0; --i) {
                    time_passes(std::chrono::seconds(roll(30, 700)));
                    fire_next_timer();
                }
            }
        } else if (pick < 200) {
            restart();
        } else if (pick == 200) {
            const std::string token = pick_token();
            note("ClearMessages " + token);
            feed(input::Request{request::ClearMessages{token}});
        } else {
            clean_stop();
        }
        check();
    }

    // The world calms down: the disk works, the network is up, every app takes what it gets and
    // the front end passes every request on; a new session makes the server send again what it
    // holds. Then every request has its answer and every push the server holds is taken.
    void settle() {
        note("-- settle");
        if (state_broken_) toggle(state_dir(), state_broken_);
        if (history_broken_) toggle(history_dir(), history_broken_);
        for (auto& app : apps_) app.accepting = true;
        if (!engine_->network_up()) feed(input::Network{true});
        while (!front_.empty()) front_end_passes_on();
        check();
        calm_down();
        note("Reconnect");
        feed(input::Request{request::Reconnect{}});
        check();
        calm_down();
        for (const auto& r : replies_) {
            if (!r.crashed && !r.answered) {
                fail("the registration request " + r.who + " was never answered");
            }
        }
        if (!engine_->queue().empty() || engine_->current()) {
            fail("the engine did not come to rest: current " + debug(engine_->current()) + ", " +
                 std::to_string(engine_->queue().size()) + " queued");
        }
        check_every_push_taken();
        check_last_words_hold();
    }

    [[nodiscard]] const std::vector<std::string>& trace() const { return trace_; }
    [[nodiscard]] const Stats& stats() const { return stats_; }

  private:
    struct Push {
        std::string channel, id;
        std::size_t size = 7;  // of its payload
        std::int64_t time = 0;   // ntfy: the server's clock when it was published
        // ntfy: a later subscription started from the present, without a cursor file, while
        // this push was not taken.
        bool passed_by_fresh_start = false;
        bool passed_unwritable = false;  // the same, while the cursor could not be written
    };
    struct App {
        bool accepting = true;
        // The app's requests, in the order it made them: the index of a Register's requester,
        // or -1 for an Unregister.
        std::vector<int> made;
        bool removed_by_others = false;  // told it is unregistered, not at its request
        // What it was last told of its token (a NewEndpoint, or else an Unregistered), and how
        // many such calls are on their way to it; a restart loses those (`told_lost`).
        std::optional<bool> told_registered;
        int telling = 0;
        bool told_lost = false;
    };
    struct Requester {
        std::string who, token;
        runtime::ReplyReceiver<RegisterOutcome> receiver;
        bool answered = false, ok = false, crashed = false;
        // Passed on to the engine at this time; the front end answers it failed after 20 s.
        std::optional<Distributor::Instant> passed_at;
        bool gave_up = false;
        bool new_token = false;  // not stored when it was passed on
    };
    // A request on its way through the D-Bus front end; it reaches the engine after `hops` more
    // steps of its own.
    struct InFront {
        std::string token;
        bool register_;
        int hops;
        int requester;  // -1 for an Unregister
        UpVersion version;
        std::optional<std::string> service = std::nullopt;  // an Unregister's: the engine's answer
    };
    struct Out {
        ConnectorCall call;
        Distributor::Instant since;
    };

    int roll(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    std::string pick_token() { return "tok" + std::to_string(roll(0, TOKENS - 1)); }
    static std::string service_of_token(const std::string& token) { return "org.example." + token; }
    static int index_of(const std::string& token) { return std::stoi(token.substr(3)); }
    static const std::string& token_of(const ConnectorCall& call) {
        return std::visit([](const auto& c) -> const std::string& { return c.token; }, call);
    }
    void note(std::string line) { trace_.push_back(std::move(line)); }
    [[noreturn]] void fail(const std::string& what) { throw Failure{what}; }

    fs::path state_dir() const { return root_ / "xdg" / "quelmar"; }
    fs::path history_dir() const { return root_ / "messages"; }
    static fs::path aside(const fs::path& dir) { return dir.string() + ".aside"; }

    std::string fresh_id() {
        static constexpr char hex[] = "0123456789abcdef";
        static constexpr char b64[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string id;
        if (provider_.is_ntfy()) {
            id = "N";
            while (id.size() < 12) id += b64[roll(0, 61)];
        } else if (roll(0, 1) == 0) {
            while (id.size() < 32) id += hex[roll(0, 15)];
        } else {
            id = "gAAAAAB";
            while (id.size() < 200) id += b64[roll(0, 63)];
        }
        return id;
    }

    // Writes into a directory fail while a regular file holds its name.
    void toggle(const fs::path& dir, bool& broken) {
        if (!broken) {
            fs::create_directories(dir);
            fs::rename(dir, aside(dir));
            std::ofstream(dir) << "not a directory";
        } else {
            fs::remove(dir);
            fs::rename(aside(dir), dir);
        }
        broken = !broken;
        if (state_broken_) cursor_unwritable_ = true;
        note(dir.filename().string() + (broken ? " unwritable" : " writable"));
    }

    // A failing disk refuses writes, not reads: reading runs with the directory in place.
    template <class F>
    auto readable(F read) {
        const bool was = state_broken_;
        if (was) toggle(state_dir(), state_broken_);
        auto result = read();
        if (was) toggle(state_dir(), state_broken_);
        return result;
    }

    // ---- the daemon ----

    void start_daemon() {
        auto store = Store::open(state_dir() / "state.json");
        if (!store) fail("cannot open the store: " + store.error().to_string());
        auto history = MessageHistory::open(history_dir(), false, [this] { return wall_; });
        // What main hands the transport task: the stored provider and channels.
        provider_ = store->state().provider;
        topics_.clear();
        for (const auto& r : store->state().registrations) {
            if (r.channel_id) topics_.push_back(*r.channel_id);
        }
        engine_ = std::make_unique<Distributor>(std::move(*store), std::move(history), clock_,
                                                random_);
        renewals_seen_ = 0;
        lanes_ = std::make_unique<connector::Lanes>();
        engine_->step();
        absorb();
        drain();
    }

    // SIGTERM: the engine takes its last turn (every message log and taken mark written), then
    // the daemon starts again from its files. With the disk working, nothing whose report
    // reached the engine is handed again: the restarted history knows it was taken.
    void clean_stop() {
        note("stop");
        std::set<std::pair<std::string, std::string>> known;
        for (const auto& [channel, version] : reported_) {
            const Registration* r = engine_->state().find_by_channel(channel);
            if (r != nullptr && history_knows_taken(r->token, channel, version)) {
                known.insert({channel, version});
            }
        }
        engine_->stop();
        engine_->step();
        absorb();
        drain();
        const bool disk_works = !history_broken_;
        restart();
        if (!disk_works) return;
        for (const auto& [channel, version] : known) {
            const Registration* r = engine_->state().find_by_channel(channel);
            if (r != nullptr && !history_knows_taken(r->token, channel, version)) {
                fail("after a clean stop, push " + version.substr(0, 40) + " on " + channel +
                     " is not known as taken any more, although its app took it");
            }
        }
    }

    // The daemon stops at once and starts again from its files. What was only in memory is gone:
    // the engine's queue, the calls in the lanes and their reports, the front end's requests
    // (their callers see an error), the session and the frames on the wire.
    void restart() {
        note("restart");
        ++stats_.restarts;
        check();
        for (auto& r : replies_) {
            if (!r.answered) r.crashed = true;
        }
        if (state_broken_) toggle(state_dir(), state_broken_);
        if (history_broken_) toggle(history_dir(), history_broken_);
        engine_.reset();
        lanes_.reset();
        out_.clear();
        in_delivery_.clear();
        for (auto& app : apps_) {
            if (app.telling > 0) app.told_lost = true;
            app.telling = 0;
        }
        front_.clear();
        events_.clear();
        end_session(false);
        connecting_ = false;
        cursor_.reset();
        start_daemon();
        disk_seen_reset();
    }

    void feed(Input in) {
        engine_->handle(std::move(in));
        engine_->step();
        absorb();
        drain();
    }
    // The events the ntfy session answered with reach the engine in order.
    void drain() {
        if (draining_) return;
        draining_ = true;
        while (!events_.empty()) {
            TransportEvent e = std::move(events_.front());
            events_.pop_front();
            engine_->handle(input::Transport{std::move(e)});
            engine_->step();
            absorb();
        }
        draining_ = false;
    }
    void emit(TransportEvent e) { events_.push_back(std::move(e)); }

    void absorb() {
        for (auto& effect : engine_->take_effects()) {
            if (auto* command = std::get_if<TransportCommand>(&effect)) {
                transport(std::move(*command));
            } else if (auto* call = std::get_if<ConnectorCall>(&effect)) {
                engine_called(std::move(*call));
            }
        }
    }

    // ---- the apps and the front end ----

    void app_requests(const std::string& token, bool register_) {
        App& app = apps_[index_of(token)];
        if (register_) {
            const UpVersion version = roll(0, 1) == 0 ? UpVersion::V1 : UpVersion::V2;
            note("app Register " + token + " " + std::string(debug_name(version)));
            auto [reply, receiver] = runtime::oneshot<RegisterOutcome>();
            replies_.push_back({token + " (step " + std::to_string(trace_.size()) + ")", token,
                                std::move(receiver)});
            pending_replies_.push_back(std::move(reply));
            const int index = static_cast<int>(replies_.size()) - 1;
            app.made.push_back(index);
            // Its caller's name is checked first (one bus call).
            front_.push_back({token, true, 1, index, version});
        } else {
            note("app Unregister " + token);
            app.made.push_back(-1);
            // The engine is asked whose the token is, then the bus whether the caller owns that.
            front_.push_back({token, false, 2, -1, UpVersion::V1});
        }
    }

    // One request on its way takes its next step. The front end hands an app's requests over
    // one after another, in the order it made them; different apps' requests interleave.
    void front_end_passes_on() {
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < front_.size(); ++i) {
            bool blocked = false;
            for (std::size_t j = 0; j < i; ++j) {
                if (front_[j].token == front_[i].token) blocked = true;
            }
            if (!blocked) ready.push_back(i);
        }
        if (ready.empty()) return;
        const std::size_t i = ready[static_cast<std::size_t>(roll(0, static_cast<int>(ready.size()) - 1))];
        InFront& r = front_[i];
        if (!r.register_ && r.hops == 2) {
            auto [reply, receiver] = runtime::oneshot<std::optional<std::string>>();
            feed(input::Request{request::ServiceOf{r.token, std::move(reply)}});
            auto answer = receiver.try_take();
            if (auto* service = std::get_if<std::optional<std::string>>(&answer)) {
                r.service = std::move(*service);
            } else {
                fail("the engine did not answer whose token " + r.token + " is");
            }
        }
        if (--r.hops > 0) return;
        InFront done = std::move(r);
        front_.erase(front_.begin() + static_cast<std::ptrdiff_t>(i));
        note("front end passes on " + std::string(done.register_ ? "Register " : "Unregister ") +
             done.token);
        if (done.register_) {
            auto& reply = pending_replies_[static_cast<std::size_t>(done.requester)];
            Requester& requester = replies_[static_cast<std::size_t>(done.requester)];
            requester.passed_at = clock_.now_;
            apps_[index_of(done.token)].removed_by_others = false;
            requester.new_token = engine_->state().find(done.token) == nullptr;
            feed(input::Request{request::Register{service_of_token(done.token), done.token, "App",
                                                  std::nullopt, done.version, std::move(reply)}});
        } else {
            // Every token here is its own app's: the caller owns the service the engine named.
            feed(input::Request{request::Unregister{done.token, done.service.value_or("")}});
        }
    }

    void app_changes_mood() {
        App& app = apps_[static_cast<std::size_t>(roll(0, TOKENS - 1))];
        app.accepting = !app.accepting;
        note("an app now " + std::string(app.accepting ? "accepts" : "refuses"));
    }

    // ---- the connector ----

    // A connector call as the engine handed it out (within its app's budget): it goes into its
    // app's lane, and out at once when that app has no call out. What it tells an app is checked
    // here, where the engine decided it.
    void engine_called(ConnectorCall call) {
        if (auto* m = std::get_if<connector_call::Message>(&call)) {
            const std::pair<std::string, std::string> key{m->channel_id, m->version};
            // A push goes out as its app is registered now: an app that registered its token
            // again over the other interface since the push was held gets it in that one.
            if (const Registration* r = engine_->state().find(m->token);
                r != nullptr && r->version != m->up_version) {
                fail("push " + m->version.substr(0, 40) + " on " + m->channel_id +
                     " went out over " + std::string(debug_name(m->up_version)) + " to " +
                     m->token + ", registered over " + std::string(debug_name(r->version)));
            }
            if (in_delivery_.count(key)) {
                fail("push " + m->version.substr(0, 40) + " on " + m->channel_id +
                     " was handed over a second time while its first copy was still in delivery");
            }
            in_delivery_.insert(key);
            if (not_taken_.count(key)) ++stats_.offered_again;
            if (taken_.count(key)) {
                if (history_knows_taken(m->token, m->channel_id, m->version)) {
                    fail("push " + m->version.substr(0, 40) + " on " + m->channel_id +
                         " was handed to " + m->token +
                         " again, although the history knows it was taken");
                }
                if (!reported_.count(key)) {
                    ++stats_.repeats_unreported;
                } else if (unwritten_.count(key)) {
                    ++stats_.repeats_unwritten;
                } else {
                    ++stats_.repeats_forgotten;
                }
            }
        } else if (auto* n = std::get_if<connector_call::NewEndpoint>(&call)) {
            note("NewEndpoint for " + n->token);
            const App& app = apps_[index_of(n->token)];
            if (!app.made.empty() && app.made.back() >= 0) {
                const Requester& last = replies_[static_cast<std::size_t>(app.made.back())];
                if (last.gave_up && last.new_token) {
                    fail("answer contradicted later: NewEndpoint for " + n->token +
                         ", whose Register " + last.who +
                         " the front end had answered REGISTRATION_FAILED after 20 s");
                }
            }
        } else if (auto* u = std::get_if<connector_call::Unregistered>(&call)) {
            note("Unregistered for " + u->token + (u->requested ? " (its request)" : ""));
            App& app = apps_[index_of(u->token)];
            if (!u->requested) {
                app.removed_by_others = true;
            }
        }
        if (!std::holds_alternative<connector_call::Message>(call)) {
            ++apps_[index_of(token_of(call))].telling;
        }
        if (auto now = lanes_->add(std::move(call))) start_call(std::move(*now));
    }

    // What the engine asks before it hands a push again: its ledger of what the app took (kept
    // through a cleared log), or a record marked delivered.
    bool history_knows_taken(const std::string& token, const std::string& channel,
                             const std::string& version) const {
        return engine_->history().taken(token, channel, version) == std::optional<bool>(true);
    }

    void start_call(ConnectorCall call) {
        const std::string service = connector::service_of(call);
        out_[service] = Out{std::move(call), clock_.now_};
    }

    // The app whose call is out answers it: it takes the push, refuses it, or (for another call)
    // just answers.
    void app_answers() {
        if (out_.empty()) return;
        auto it = out_.begin();
        std::advance(it, roll(0, static_cast<int>(out_.size()) - 1));
        const std::string service = it->first;
        auto* m = std::get_if<connector_call::Message>(&it->second.call);
        if (m == nullptr) {
            end_call(service, input::Ended::How::Answered);
            return;
        }
        const App& app = apps_[index_of(m->token)];
        if (!app.accepting) {
            if (roll(0, 1) == 0) return;  // it does not answer (yet)
            note("app refuses " + m->version.substr(0, 12) + " on " + m->channel_id);
            end_call(service, input::Ended::How::Failed);
            return;
        }
        note("app takes " + m->version.substr(0, 12) + " on " + m->channel_id);
        if (taken_.insert({m->channel_id, m->version}).second) ++first_takes_;
        ++stats_.taken;
        std::optional<std::string> reply_id;
        if (m->up_version == UpVersion::V2 && roll(0, 4) == 0) reply_id = "app-own-id";
        end_call(service, input::Ended::How::Answered, std::move(reply_id));
    }

    // The call out for `service` ended: its lane moves on, and the engine hears of it at once.
    void end_call(const std::string& service, input::Ended::How how,
                  std::optional<std::string> reply_id = std::nullopt) {
        auto it = out_.find(service);
        ConnectorCall call = std::move(it->second.call);
        out_.erase(it);
        if (auto next = lanes_->finish(service)) start_call(std::move(*next));
        input::Ended ended{service, how};
        if (auto* m = std::get_if<connector_call::Message>(&call)) {
            ended.channel_id = m->channel_id;
            ended.version = m->version;
            ended.reply_id = std::move(reply_id);
            ended.taken = how == input::Ended::How::Answered;
            const std::pair<std::string, std::string> key{m->channel_id, m->version};
            in_delivery_.erase(in_delivery_.find(key));
            const connector_call::Message pushed = *m;
            feed(std::move(ended));
            if (how != input::Ended::How::Answered) {
                not_taken_.insert(key);
                // Let go after the longest re-offer (not with its registration).
                const Registration* r = engine_->state().find_by_channel(key.first);
                if (r != nullptr && !engine_->app_calls().holds(pushed)) ++stats_.given_up;
                return;
            }
            reported_.insert(key);
            const Registration* r = engine_->state().find_by_channel(key.first);
            // Known, and on disk: the ledger's lines for it were written (none wait).
            if (r == nullptr || !history_knows_taken(r->token, key.first, key.second) ||
                engine_->history().ledger().waiting(r->token)) {
                unwritten_.insert(key);
            } else {
                unwritten_.erase(key);
            }
            return;
        }
        App& app = apps_[index_of(token_of(call))];
        --app.telling;
        if (how == input::Ended::How::Answered) {
            app.told_registered = std::holds_alternative<connector_call::NewEndpoint>(call);
        } else {
            app.told_lost = true;
        }
        feed(std::move(ended));
    }

    // Calls out for longer than the connector's time limit end as timed out (an app that
    // answers later has seen the push, but it counts as not taken).
    void expire_calls() {
        std::vector<std::string> late;
        for (const auto& [service, out] : out_) {
            if (clock_.now_ - out.since >= connector::CALL_LIMIT) late.push_back(service);
        }
        for (const auto& service : late) {
            if (!out_.count(service)) continue;
            note("the call to " + service + " times out");
            end_call(service, input::Ended::How::TimedOut);
        }
    }

    // ---- the push server and the transport ----

    void set_provider(int which) {
        autopush::Provider next;
        switch (which) {
            case 0: next = autopush::Provider{}; break;
            case 1: next = autopush::Provider::ntfy(ntfy::NtfyConfig{NTFY_A, "a", "p"}); break;
            case 2: next = autopush::Provider::ntfy(ntfy::NtfyConfig{NTFY_A, "b", "q"}); break;
            default: next = autopush::Provider::ntfy(ntfy::NtfyConfig{NTFY_B, "", ""}); break;
        }
        note("SetProvider " + next.to_string());
        // Another server ends every registration: the user's word comes after the apps'.
        if (!autopush::Provider::same_endpoints(engine_->state().provider, next)) {
            for (const auto& r : engine_->state().registrations) {
                apps_[index_of(r.token)].removed_by_others = true;
            }
        }
        auto [reply, receiver] = runtime::oneshot<SetProviderResult>();
        feed(input::Request{request::SetProvider{std::move(next), std::move(reply)}});
    }

    std::vector<Push>& ntfy_log() { return ntfy_logs_[provider_.ntfy_config().url]; }

    // Someone publishes a push to an endpoint an app holds.
    void server_publishes() {
        std::vector<std::string> channels;
        for (const auto& r : engine_->state().registrations) {
            if (r.channel_id && r.endpoint) channels.push_back(*r.channel_id);
        }
        if (channels.empty()) return;
        Push p{channels[static_cast<std::size_t>(roll(0, static_cast<int>(channels.size()) - 1))],
               fresh_id(), 7, wall_};
        if (at_bounds_) {
            const int kind = roll(0, 99);
            p.size = kind < 60 ? 4096 : kind < 90 ? 60 * 1024 : kind < 98 ? 7 : 400 * 1024;
        }
        if (provider_.is_autopush()) {
            if (!ap_channels_.count(p.channel)) return;  // the server does not know it
            ap_unacked_.push_back(p);
        } else {
            ntfy_log().push_back(p);
        }
        note("server push " + p.id.substr(0, 12) + " on " + p.channel);
        ++stats_.pushes;
        if (session_ && !closing_ &&
            (provider_.is_autopush() ||
             std::find(topics_.begin(), topics_.end(), p.channel) != topics_.end())) {
            wire_.push_back(p);
        }
    }

    // The next frame on the wire reaches the transport.
    void frame_arrives() {
        if (wire_.empty() || !session_) return;
        Push p = std::move(wire_.front());
        wire_.pop_front();
        // A push for a channel the engine does not hold is acknowledged without an app.
        if (engine_->state().find_by_channel(p.channel) == nullptr) strays_.insert({p.channel, p.id});
        const bool copy = in_delivery_.count({p.channel, p.id}) > 0;
        if (provider_.is_autopush()) {
            if (copy) ++stats_.copies_in_delivery;
            ++stats_.frames;
            feed(input::Transport{event::Notification{p.channel, std::string(p.size, 'p'), p.id}});
            return;
        }
        // What the ntfy subscription does with a message event.
        const bool subscribed = std::find(topics_.begin(), topics_.end(), p.channel) != topics_.end();
        const bool fresh = cursor_->received(p.id, p.channel, subscribed);
        keep_cursor();
        if (fresh) {
            if (copy) ++stats_.copies_in_delivery;
            ++stats_.frames;
            feed(input::Transport{event::Notification{p.channel, std::string(p.size, 'p'), p.id}});
        }
    }

    // The subscription writes its cursor once per turn of its loop, when it moved: after a
    // frame, before a new subscription, on an Unregister and as the session ends, but not for
    // each acknowledgement (a run of them is written on the next turn, late rather than early).
    void keep_cursor() {
        if (cursor_ && cursor_->moved()) {
            ntfy::save_cursor(cursor_->position(), provider_.ntfy_config().url);
        }
    }

    // A new ntfy subscription: the old socket's frames are gone, the server replays what came
    // after the cursor's position (a message id, or a Unix time).
    void resubscribe() {
        keep_cursor();
        wire_.clear();
        cursor_->resubscribed();
        const std::string& since = cursor_->position();
        const auto& log = ntfy_log();
        std::size_t from = 0;
        auto at = std::find_if(log.begin(), log.end(), [&](const Push& p) { return p.id == since; });
        if (at != log.end()) {
            from = static_cast<std::size_t>(at - log.begin()) + 1;
        } else {
            const std::int64_t time = std::strtoll(since.c_str(), nullptr, 10);
            while (from < log.size() && log[from].time < time) ++from;
        }
        for (std::size_t i = from; i < log.size(); ++i) {
            if (std::find(topics_.begin(), topics_.end(), log[i].channel) != topics_.end()) {
                wire_.push_back(log[i]);
            }
        }
    }

    void server_connects(bool refuse) {
        if (!connecting_) return;
        connecting_ = false;
        if (refuse) {
            note("connect fails");
            feed(input::Transport{event::Disconnected{"could not connect", true}});
            return;
        }
        session_ = true;
        if (provider_.is_ntfy()) {
            // What drive does first: without a cursor, nothing older than now is replayed.
            const std::string url = provider_.ntfy_config().url;
            auto stored = readable([&] { return ntfy::load_cursor(url); });
            cursor_.emplace(stored.value_or(std::to_string(wall_)));
            // Its starting moment is written at once (when the disk lets it).
            if (!stored) ntfy::save_cursor(cursor_->position(), url);
            if (!stored) {
                // (While the cursor could not be written, no subscription can know where the
                // last one stood: those pushes are lost by construction, not by a fault.)
                for (auto& p : ntfy_log()) {
                    if (taken_.count({p.channel, p.id})) continue;
                    if (cursor_unwritable_) {
                        p.passed_unwritable = true;
                    } else {
                        p.passed_by_fresh_start = true;
                    }
                }
            }
            cursor_unwritable_ = state_broken_;
            resubscribe();
            note("subscribed from " + cursor_->position());
            feed(input::Transport{event::Connected{std::nullopt}});
            return;
        }
        if (roll(0, 9) == 0 || !ap_uaid_ || connect_uaid_ != ap_uaid_) {
            ap_uaid_ = "u" + std::to_string(++uaids_);
            ap_channels_.clear();  // a new identity holds nothing
            ap_unacked_.clear();
        }
        note("Connected " + *ap_uaid_);
        // The server sends what is unacknowledged before it hears the acknowledgements that
        // the engine had queued.
        for (const auto& p : ap_unacked_) wire_.push_back(p);
        feed(input::Transport{event::Connected{ap_uaid_}});
    }

    // The session ends; unless the daemon stops, its last turn writes the cursor.
    void end_session(bool keep = true) {
        if (keep && session_ && provider_.is_ntfy()) keep_cursor();
        session_ = false;
        closing_ = false;
        connect_after_close_ = false;
        pending_.clear();
        wire_.clear();
        cursor_.reset();
    }

    void session_lost() {
        if (!session_) return;
        note("session lost");
        end_session();
        feed(input::Transport{event::Disconnected{"connection lost", true}});
    }

    void server_closes() {
        if (!closing_) return;
        note("session closed");
        const bool again = connect_after_close_;
        end_session();
        if (again) connecting_ = true;
        feed(input::Transport{event::Disconnected{"", true}});
    }

    // Autopush answers the oldest command it has not answered yet, or refuses it.
    void server_answers(bool refuse) {
        if (!session_ || pending_.empty()) return;
        TransportCommand command = std::move(pending_.front());
        pending_.pop_front();
        if (auto* r = std::get_if<transport_command::Register>(&command)) {
            note("server Registered " + r->channel_id + (refuse ? " refused" : ""));
            if (refuse) {
                feed(input::Transport{event::Registered{r->channel_id, std::nullopt, 409}});
            } else {
                ap_channels_.insert(r->channel_id);
                feed(input::Transport{event::Registered{
                    r->channel_id, "https://push.example/" + r->channel_id, 200}});
            }
        } else if (auto* u = std::get_if<transport_command::Unregister>(&command)) {
            note("server Unregistered " + u->channel_id);
            ap_channels_.erase(u->channel_id);
            std::erase_if(ap_unacked_, [&](const Push& p) { return p.channel == u->channel_id; });
            feed(input::Transport{event::Unregistered{u->channel_id, 200}});
        }
    }

    void acknowledged(const transport_command::Ack& a) {
        if (!taken_.count({a.channel_id, a.version}) && !strays_.count({a.channel_id, a.version})) {
            fail("acknowledged " + a.version.substr(0, 40) + " on " + a.channel_id +
                 ", which no app took");
        }
    }

    // The transport task: the Autopush session is modelled by the server above; an ntfy session
    // does what its subscription does with each command.
    void transport(TransportCommand command) {
        using namespace transport_command;
        if (auto* c = std::get_if<Connect>(&command)) {
            connect_uaid_ = c->uaid;
            if (closing_) {
                connect_after_close_ = true;
            } else if (!session_ && !connecting_) {
                connecting_ = true;
            }
            return;
        }
        if (std::holds_alternative<Disconnect>(command)) {
            if (session_) {
                closing_ = true;
            } else if (connecting_) {
                connecting_ = false;
                session_ = true;
                closing_ = true;
            }
            return;
        }
        if (auto* r = std::get_if<Reconfigure>(&command)) {
            const bool keeps = ((session_ && !closing_) || connecting_) && provider_.is_ntfy() &&
                               r->provider.is_ntfy() &&
                               provider_.ntfy_config().url == r->provider.ntfy_config().url;
            if (keeps) {
                provider_ = r->provider;
                topics_ = r->channels;
                if (session_) {
                    cursor_->dropped(topics_);
                    resubscribe();
                }
                return;
            }
            // The session ends without an event; the task takes the new provider (and forgets
            // the cursor of another server).
            end_session();
            connecting_ = false;
            if (!autopush::Provider::same_endpoints(provider_, r->provider)) {
                ap_channels_.clear();
                ap_unacked_.clear();
            }
            autopush::reconfigure(provider_, r->provider);
            topics_ = r->channels;
            return;
        }
        if (auto* a = std::get_if<Ack>(&command)) {
            if (!session_ || closing_) return;  // dropped without a session
            note("Ack " + a->version.substr(0, 12) + " on " + a->channel_id);
            acknowledged(*a);
            ++stats_.acks;
            if (provider_.is_autopush()) {
                // An acknowledgement can be lost with its connection: the server sends the push
                // again on the next session.
                if (roll(0, 3) == 0) return;
                std::erase_if(ap_unacked_, [&](const Push& p) {
                    return p.channel == a->channel_id && p.id == a->version;
                });
            } else {
                cursor_->taken(a->version);
            }
            return;
        }
        if (!session_ || closing_) return;
        if (provider_.is_autopush()) {
            pending_.push_back(std::move(command));
            return;
        }
        if (auto* r = std::get_if<Register>(&command)) {
            if (std::find(topics_.begin(), topics_.end(), r->channel_id) == topics_.end()) {
                topics_.push_back(r->channel_id);
            }
            resubscribe();
            emit(event::Registered{r->channel_id, provider_.ntfy_config().endpoint(r->channel_id),
                                   200});
        } else if (auto* u = std::get_if<Unregister>(&command)) {
            std::erase(topics_, u->channel_id);
            cursor_->dropped(topics_);
            keep_cursor();
            emit(event::Unregistered{u->channel_id, 200});
            resubscribe();
        }
    }

    // ---- time ----

    void time_passes(std::chrono::seconds d) {
        note("time +" + std::to_string(d.count()) + "s");
        clock_.now_ += d;
        wall_ += d.count();
        expire_calls();
        front_end_gives_up();
        for (int i = 0; i < 8; ++i) {
            auto wake = next_wakeup();
            if (!wake || *wake > clock_.now_) break;
            fire_due();
        }
    }

    // What the shell waits for: the retry, the watchdog, or a connector call held for an app
    // whose time comes (a cool-down or a re-offer's delay ends).
    std::optional<Distributor::Instant> next_wakeup() const {
        auto a = engine_->next_wakeup();
        auto b = engine_->delivery_deadline();
        if (!a) return b;
        if (!b) return a;
        return std::min(*a, *b);
    }

    void fire_next_timer() {
        const auto wake = next_wakeup();
        if (!wake) return;
        const Distributor::Instant at = *wake;
        if (at > clock_.now_) {
            wall_ += std::chrono::duration_cast<std::chrono::seconds>(at - clock_.now_).count();
            clock_.now_ = at;
        }
        expire_calls();
        front_end_gives_up();
        fire_due();
    }

    void fire_due() {
        const auto retry = engine_->retry_deadline();
        const auto watchdog = engine_->watchdog_deadline();
        if (retry && *retry <= clock_.now_) {
            note("retry due");
            engine_->on_retry_due();
        } else if (watchdog && *watchdog <= clock_.now_) {
            note("watchdog");
            engine_->on_watchdog();
        } else {
            note("held calls due");
        }
        engine_->step();
        absorb();
        drain();
    }

    // Runs the calm world until nothing more happens.
    void calm_down() {
        for (int i = 0; i < 40000; ++i) {
            if (!front_.empty()) {
                front_end_passes_on();
            } else if (!pending_.empty() && session_) {
                server_answers(false);
            } else if (connecting_) {
                server_connects(false);
            } else if (closing_) {
                server_closes();
            } else if (!wire_.empty() && session_) {
                frame_arrives();
            } else if (!out_.empty()) {
                app_answers();
            } else if (next_wakeup()) {
                fire_next_timer();
            } else {
                return;
            }
            check();
        }
        fail("the world did not calm down");
    }

    // ---- checks ----

    void check() {
        for (auto& r : replies_) poll(r);
        check_bounds();
        check_renewals();
        check_cursor();
        const bool in_flight = engine_->current().has_value();
        if (!engine_->queue().empty() && !in_flight && engine_->network_up()) {
            fail("the queue holds " + debug(engine_->queue().front()) + " but nothing is in flight");
        }
        if (in_flight && !engine_->next_wakeup()) {
            fail(debug(engine_->current()) + " is in flight without a wake-up");
        }
        check_disk();
    }

    void poll(Requester& r) {
        if (r.answered || r.crashed) return;
        auto state = r.receiver.try_take();
        if (std::holds_alternative<runtime::Dropped>(state)) {
            fail("the registration request " + r.who + " was dropped without an answer");
        }
        if (auto* outcome = std::get_if<RegisterOutcome>(&state)) {
            r.answered = true;
            r.ok = outcome->ok();
            note("Register " + r.who + (r.ok ? " succeeded" : " failed"));
        }
    }

    // A session is renewed (the server then sends everything not acknowledged again) only for
    // pushes taken: every renewal follows a push some app took for the first time since the one
    // before. Renewals that bring nothing new, such as pushes the apps took before sent again
    // from behind a cursor some push holds back, would follow each other for ever: a storm.
    void check_renewals() {
        while (renewals_seen_ < engine_->renewals()) {
            ++renewals_seen_;
            ++stats_.renewals;
            if (first_takes_ == 0) {
                fail("a session was renewed although no push was taken for the first time since "
                     "the last renewal");
            }
            first_takes_ = 0;
        }
    }

    // The D-Bus face answers a Register the engine has not answered within 20 s as failed.
    void front_end_gives_up() {
        for (auto& r : replies_) {
            poll(r);
            if (r.answered || r.crashed || !r.passed_at || clock_.now_ - *r.passed_at < 20s) {
                continue;
            }
            note("front end gives up on Register " + r.who);
            r.answered = true;
            r.gave_up = true;
            r.receiver = runtime::oneshot<RegisterOutcome>().second;  // the caller is gone
        }
    }

    // What the engine holds stays bounded: per app by count, and in all by the apps' own shares,
    // the pool, and one push (the largest here) beyond it.
    void check_bounds() {
        const AppCalls& calls = engine_->app_calls();
        for (int i = 0; i < TOKENS; ++i) {
            const std::string service = service_of_token("tok" + std::to_string(i));
            if (calls.pushes(service) > AppCalls::PUSH_LIMIT) {
                fail(service + " holds " + std::to_string(calls.pushes(service)) + " pushes");
            }
            // (Full: another push of the common 4 KiB would not fit.)
            if (calls.pushes(service) == AppCalls::PUSH_LIMIT ||
                calls.bytes(service) + 4096 + 1024 > AppCalls::BYTES_LIMIT) {
                ++stats_.app_full;
            }
        }
        const std::size_t largest = 400 * 1024 + 1024;
        if (calls.pool_used() > AppCalls::POOL_BYTES + largest) {
            fail("the pool for all apps holds " + std::to_string(calls.pool_used()) + " bytes");
        }
        if (calls.pool_used() > AppCalls::POOL_BYTES / 2) ++stats_.pool_busy;
        if (calls.total_bytes() >
            AppCalls::POOL_BYTES + largest + TOKENS * AppCalls::RESERVED_BYTES) {
            fail("the engine holds " + std::to_string(calls.total_bytes()) + " bytes of pushes");
        }
    }

    // The ntfy cursor passes no push of a live registration that no app took: a restart resumes
    // from there, and such a push would be lost for good.
    void check_cursor() {
        if (!session_ || !cursor_ || !provider_.is_ntfy()) return;
        if (cursor_->stopped()) ++stats_.cursor_stopped;
        const std::string& position = cursor_->position();
        const auto& log = ntfy_log();
        auto at = std::find_if(log.begin(), log.end(),
                               [&](const Push& p) { return p.id == position; });
        std::size_t passed = 0;  // the pushes before the position, and the one it names
        if (at != log.end()) {
            passed = static_cast<std::size_t>(at - log.begin()) + 1;
        } else {
            const std::int64_t time = std::strtoll(position.c_str(), nullptr, 10);
            while (passed < log.size() && log[passed].time < time) ++passed;
        }
        for (std::size_t i = 0; i < passed; ++i) {
            const Push& p = log[i];
            if (p.passed_by_fresh_start || p.passed_unwritable) continue;
            if (taken_.count({p.channel, p.id}) || strays_.count({p.channel, p.id})) continue;
            if (std::find(topics_.begin(), topics_.end(), p.channel) == topics_.end()) continue;
            if (engine_->state().find_by_channel(p.channel) == nullptr) continue;
            fail("the ntfy cursor passed push " + p.id + " on " + p.channel +
                 ", which no app took");
        }
    }

    // Every push the server still holds for a registration is taken by now.
    void check_every_push_taken() {
        auto owed = [&](const Push& p) {
            return engine_->state().find_by_channel(p.channel) != nullptr &&
                   !taken_.count({p.channel, p.id});
        };
        for (const auto& p : ap_unacked_) {
            if (owed(p)) fail("Autopush push " + p.id.substr(0, 40) + " on " + p.channel +
                              " was never taken");
        }
        if (!provider_.is_ntfy()) return;
        for (const auto& p : ntfy_log()) {
            if (!owed(p)) continue;
            if (p.passed_unwritable && !p.passed_by_fresh_start) {
                ++stats_.lost_unwritable;
                continue;
            }
            if (p.passed_by_fresh_start) {
                fail("cursor lost across sessions: ntfy push " + p.id + " on " + p.channel +
                     " was held back, then a subscription without a cursor file started after it");
            }
            fail("ntfy push " + p.id + " on " + p.channel + " was never taken");
        }
    }

    // An app whose last word was a Register answered REGISTRATION_SUCCEEDED holds its token,
    // unless the user or a provider change removed it since.
    void check_last_words_hold() {
        for (int i = 0; i < TOKENS; ++i) {
            const App& app = apps_[static_cast<std::size_t>(i)];
            if (app.made.empty() || app.made.back() < 0 || app.removed_by_others) continue;
            const Requester& last = replies_[static_cast<std::size_t>(app.made.back())];
            if (!last.answered || !last.ok) continue;
            if (engine_->state().find("tok" + std::to_string(i)) == nullptr) {
                fail("answer contradicted later: tok" + std::to_string(i) +
                     " is lost, although its app's last request " + last.who +
                     " was answered REGISTRATION_SUCCEEDED");
            }
            // Told in order: an Unregistered that confirms an earlier request may come after the
            // answer, as long as a NewEndpoint follows it.
            if (!app.told_lost && app.told_registered == false) {
                fail("answer contradicted later: tok" + std::to_string(i) +
                     " was last told it is unregistered, although its app's last request " +
                     last.who + " was answered REGISTRATION_SUCCEEDED");
            }
        }
    }

    void disk_seen_reset() { mirror_.forget(); }

    void check_disk() {
        mirror_.check(*engine_, state_broken_ ? aside(state_dir()) : state_dir(),
                      history_broken_ ? aside(history_dir()) : history_dir());
    }

    fs::path root_;
    std::unique_ptr<DataHome> home_;
    std::mt19937_64 rng_;
    SimRandom random_;
    SimClock clock_;
    std::int64_t wall_ = 4102444800;
    const testing::LogCapture& ntfy_log_;
    const bool at_bounds_;

    // the daemon: all of it but its files ends with a restart
    std::unique_ptr<Distributor> engine_;
    std::unique_ptr<connector::Lanes> lanes_;
    // Pushes handed to the connector whose call has not ended (in their app's lane, or out).
    std::multiset<std::pair<std::string, std::string>> in_delivery_;
    // Pushes an app did not take at some time.
    std::set<std::pair<std::string, std::string>> not_taken_;
    std::map<std::string, Out> out_;
    std::deque<InFront> front_;
    std::deque<TransportEvent> events_;
    bool draining_ = false;
    // the transport task
    autopush::Provider provider_;
    std::vector<std::string> topics_;
    bool connecting_ = false, session_ = false, closing_ = false, connect_after_close_ = false;
    std::deque<TransportCommand> pending_;
    std::deque<Push> wire_;
    std::optional<ntfy::ResumeCursor> cursor_;

    // the servers
    std::optional<std::string> ap_uaid_;
    std::optional<std::string> connect_uaid_;
    int uaids_ = 0;
    std::set<std::string> ap_channels_;
    std::vector<Push> ap_unacked_;
    std::map<std::string, std::vector<Push>> ntfy_logs_;

    // the apps
    App apps_[TOKENS];
    std::vector<Requester> replies_;
    std::vector<Reply<RegisterOutcome>> pending_replies_;
    std::set<std::pair<std::string, std::string>> taken_;
    // Pushes taken for the first time since the engine last renewed a session, and the renewals
    // of the running engine checked so far.
    int first_takes_ = 0;
    std::uint64_t renewals_seen_ = 0;
    std::set<std::pair<std::string, std::string>> strays_;
    // Pushes whose report reached the engine; those the history did not then know as taken.
    std::set<std::pair<std::string, std::string>> reported_, unwritten_;
    Stats stats_;

    bool state_broken_ = false, history_broken_ = false;
    // The ntfy cursor's directory was unwritable at some time since the last subscription began.
    bool cursor_unwritable_ = false;
    sim::DiskMirror mirror_{TOKENS};
    std::vector<std::string> trace_;
};

// Sets a logger's level for a while.
class LogLevel {
  public:
    LogLevel(std::string_view target, log::Level level) : logger_(log::logger(target)) {
        old_ = logger_->level();
        logger_->set_level(level);
    }
    ~LogLevel() { logger_->set_level(old_); }
    LogLevel(const LogLevel&) = delete;
    LogLevel& operator=(const LogLevel&) = delete;

  private:
    std::shared_ptr<log::Logger> logger_;
    log::Level old_;
};

std::optional<std::string> run_seed(std::uint64_t seed, int steps, Stats& stats,
                                    bool at_bounds = false) {
    // The simulation reads none of what the daemon logs but the ntfy cursor's warnings.
    LogLevel quiet_engine{log::DISTRIBUTOR, log::Level::off};
    LogLevel quiet_history{log::HISTORY, log::Level::off};
    LogLevel quiet_persist{log::PERSIST, log::Level::off};
    LogLevel ntfy_warnings{log::NTFY, log::Level::warn};
    testing::LogCapture ntfy_log{log::NTFY};
    std::unique_ptr<World> world;
    try {
        world = std::make_unique<World>(seed, ntfy_log, at_bounds);
        for (int i = 0; i < steps; ++i) world->act();
        world->settle();
        stats.add(world->stats());
        return std::nullopt;
    } catch (const Failure& f) {
        return sim::failure_report(seed, f, world ? &world->trace() : nullptr, 50);
    }
}

TEST(PathSimulation, DeliveryPromisesHoldAlongTheWholePath) {
    const auto seeds = sim::seeds_to_run(500);
    int failures = 0;
    Stats stats;
    for (auto seed : seeds) {
        if (auto failed = run_seed(seed, 120, stats)) {
            ADD_FAILURE() << *failed;
            if (++failures == 3) break;
        }
    }
    std::cout << "passing seeds: " << stats.pushes << " pushes, " << stats.frames
              << " handed to the engine, " << stats.taken << " taken, " << stats.acks
              << " acknowledged, " << stats.restarts << " restarts, " << stats.copies_in_delivery
              << " copies sent again while in delivery, " << stats.offered_again
              << " offered again after an app did not take them; copies handed again where the "
              << "history could not know they were taken: " << stats.repeats_unreported
              << " reported too late, " << stats.repeats_unwritten << " not written, "
              << stats.repeats_forgotten << " out of the log; " << stats.lost_unwritable
              << " ntfy pushes lost while no cursor could be written\n";
}

// The same promises where the budgets bite: bursts beyond an app's bounds and the pool for all
// apps, pushes larger than an app's budget, silences that reach the 600 s give-up, and more
// pushes held back than the ntfy cursor follows.
// Each seed of this run is long (bursts of large pushes, long stretches of silence). Under the
// sanitizers and under emulation (the phone builds) every step costs several times as much, so
// those builds run fewer seeds within the test's time limit; the plain build runs them all.
#if defined(__SANITIZE_ADDRESS__) || defined(__arm__) || defined(__aarch64__)
constexpr std::uint64_t BOUNDS_SEEDS = 8;
#else
constexpr std::uint64_t BOUNDS_SEEDS = 60;
#endif

TEST(PathSimulation, DeliveryPromisesHoldAtTheBounds) {
    const auto seeds = sim::seeds_to_run(BOUNDS_SEEDS);
    int failures = 0;
    Stats stats;
    for (auto seed : seeds) {
        if (auto failed = run_seed(seed, 120, stats, true)) {
            ADD_FAILURE() << *failed;
            if (++failures == 3) break;
        }
    }
    std::cout << "passing seeds at the bounds: " << stats.pushes << " pushes, " << stats.taken
              << " taken; steps with an app full: " << stats.app_full
              << ", with the pool more than half used: " << stats.pool_busy
              << ", with the ntfy cursor stopped at its bound: " << stats.cursor_stopped
              << "; pushes let go after the longest re-offer: " << stats.given_up
              << "; sessions renewed: " << stats.renewals << "\n";
    // (So that the bounds are known to be reached, not only assumed.)
    if (seeds.size() >= 60 && failures == 0) {
        EXPECT_GT(stats.app_full, 0);
        EXPECT_GT(stats.pool_busy, 0);
        EXPECT_GT(stats.cursor_stopped, 0);
        EXPECT_GT(stats.given_up, 0);
    }
}

}  // namespace
}  // namespace quelmar

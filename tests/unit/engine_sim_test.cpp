// A randomised simulation of the engine's logic: for each seed, a random interleaving of what
// the world does to the engine (requests, a push server that answers, forgets, answers late or
// not at all, pushes, an app that takes or refuses them, network changes, failing writes, time
// passing and jumping), with the engine's guarantees checked after every step:
// - a push is acknowledged only after the app took it;
// - no request is left unanswered: a requester is never dropped, and once the world calms down
//   every requester has its answer;
// - whenever the queue holds a command, one is in flight or a wake-up is armed (or the network
//   is down, whose return moves it);
// - memory equals what is on disk, for the state and every message log;
// - an app is told it is unregistered only when that is on disk, and a new endpoint only when
//   that endpoint is stored.
// A failing seed is printed; QUELMAR_SIM_SEED=<seed> replays just that one (QUELMAR_SIM_SEEDS
// sets how many seeds run).
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "distributor/distributor.hpp"
#include "log_capture.hpp"
#include "sim_support.hpp"
#include "quelmar/overloaded.hpp"

namespace quelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using sim::Failure;
using sim::scratch_root;
using sim::SimClock;
using sim::SimRandom;

class World {
  public:
    explicit World(std::uint64_t seed) : rng_(seed), random_(rng_) {
        std::string pattern = (scratch_root() / "quelmar-sim-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        auto store = Store::open(state_dir() / "state.json");
        if (!store) throw Failure{"cannot open the store"};
        auto history = MessageHistory::open(history_dir(), false, [this] { return wall_; });
        engine_ = std::make_unique<Distributor>(std::move(*store), std::move(history), clock_,
                                                random_);
        engine_->step();
        absorb();
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // One random thing happens.
    void act() {
        const int pick = roll(0, 99);
        if (pick < 10) {
            request_register();
        } else if (pick < 15) {
            const bool force = roll(0, 1) == 1;
            const std::string token = pick_token();
            note(std::string(force ? "ForceUnregister " : "Unregister ") + token);
            feed(input::Request{force ? Request{request::ForceUnregister{token}}
                                      : Request{request::Unregister{token, "org.example." + token}}});
        } else if (pick < 30) {
            server_answers(roll(0, 9) == 0);
        } else if (pick < 42) {
            server_pushes();
        } else if (pick < 55) {
            app_reports(roll(0, 4) == 0);
        } else if (pick < 63) {
            server_connects(roll(0, 3) == 0);
        } else if (pick < 66) {
            server_ends_session();
        } else if (pick < 72) {
            server_closes();
        } else if (pick < 80) {
            time_passes(std::chrono::seconds(roll(0, 120)));
        } else if (pick < 83) {
            fire_next_timer();
        } else if (pick < 86) {
            note("network");
            feed(input::Network{!engine_->network_up()});
        } else if (pick < 89) {
            toggle(state_dir(), state_broken_);
        } else if (pick < 92) {
            toggle(history_dir(), history_broken_);
        } else if (pick < 94) {
            set_provider();
        } else if (pick < 96) {
            note("Reconnect");
            feed(input::Request{request::Reconnect{}});
        } else if (pick < 98) {
            // The clock jumps (a suspended phone wakes up): every due timer fires.
            time_passes(std::chrono::seconds(roll(100, 4000)));
        } else {
            request_status();
        }
        check();
    }

    // The world calms down: the disk works, the network is up, the server answers everything and
    // the app takes everything. Then every request must have its answer.
    void settle() {
        note("-- settle");
        if (state_broken_) toggle(state_dir(), state_broken_);
        if (history_broken_) toggle(history_dir(), history_broken_);
        if (!engine_->network_up()) feed(input::Network{true});
        check();
        for (int i = 0; i < 400; ++i) {
            if (!pending_.empty() && session_) {
                server_answers(false);
            } else if (connecting_) {
                server_connects(false);
            } else if (closing_) {
                server_closes();
            } else if (!inbox_.empty()) {
                app_reports(false);
            } else if (engine_->next_wakeup()) {
                fire_next_timer();
            } else {
                break;
            }
            check();
        }
        for (const auto& r : replies_) {
            if (!r.answered) fail("the registration request " + r.who + " was never answered");
        }
        for (const auto& token : unregistered_while_stored_) {
            if (engine_->state().find(token) != nullptr) {
                fail("Unregistered told to " + token + ", which is still stored, and no "
                     "NewEndpoint followed");
            }
        }
        if (!engine_->queue().empty() || engine_->current()) {
            fail("the engine did not come to rest: current " + debug(engine_->current()) +
                 ", " + std::to_string(engine_->queue().size()) + " queued");
        }
    }

    [[nodiscard]] const std::vector<std::string>& trace() const { return trace_; }

  private:
    int roll(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    std::string pick_token() { return "tok" + std::to_string(roll(0, TOKENS - 1)); }
    void note(std::string line) { trace_.push_back(std::move(line)); }
    [[noreturn]] void fail(const std::string& what) { throw Failure{what}; }

    fs::path state_dir() const { return root_ / "state"; }
    fs::path history_dir() const { return root_ / "messages"; }
    static fs::path aside(const fs::path& dir) { return dir.string() + ".aside"; }

    // Writes into a directory fail while a regular file holds its name (also for root).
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
        note(dir.filename().string() + (broken ? " unwritable" : " writable"));
    }

    void feed(Input in) {
        engine_->handle(std::move(in));
        engine_->step();
        absorb();
    }

    void request_register() {
        const std::string token = pick_token();
        const UpVersion version = roll(0, 1) == 0 ? UpVersion::V1 : UpVersion::V2;
        auto [reply, receiver] = runtime::oneshot<RegisterOutcome>();
        note("Register " + token + " " + std::string(debug_name(version)));
        replies_.push_back({token + " (step " + std::to_string(trace_.size()) + ")",
                            std::move(receiver), false});
        feed(input::Request{request::Register{"org.example." + token, token, "App",
                                              std::nullopt, version, std::move(reply)}});
    }

    void request_status() {
        auto [reply, receiver] = runtime::oneshot<StatusReply>();
        feed(input::Request{request::Status{std::move(reply)}});
        if (!std::holds_alternative<StatusReply>(receiver.try_take())) {
            fail("a status request was not answered at once");
        }
    }

    void set_provider() {
        autopush::Provider next;
        switch (roll(0, 2)) {
            case 0: next = autopush::Provider{}; break;
            case 1: next = autopush::Provider::ntfy(ntfy::NtfyConfig{"https://n.example", "a", "p"}); break;
            default: next = autopush::Provider::ntfy(ntfy::NtfyConfig{"https://n.example", "b", "q"}); break;
        }
        note("SetProvider " + next.to_string());
        auto [reply, receiver] = runtime::oneshot<SetProviderResult>();
        feed(input::Request{request::SetProvider{std::move(next), std::move(reply)}});
        if (!std::holds_alternative<SetProviderResult>(receiver.try_take())) {
            fail("SetProvider was not answered at once");
        }
    }

    // The server answers the oldest command it has not answered yet (possibly one the engine
    // has given up on: a late answer), or refuses it.
    void server_answers(bool refuse) {
        if (!session_ || pending_.empty()) return;
        TransportCommand command = std::move(pending_.front());
        pending_.pop_front();
        if (auto* r = std::get_if<transport_command::Register>(&command)) {
            note("server Registered " + r->channel_id + (refuse ? " refused" : ""));
            if (refuse) {
                feed(input::Transport{event::Registered{r->channel_id, std::nullopt, 409}});
            } else {
                channels_.insert(r->channel_id);
                feed(input::Transport{
                    event::Registered{r->channel_id, "https://push.example/" + r->channel_id, 200}});
            }
        } else if (auto* u = std::get_if<transport_command::Unregister>(&command)) {
            note("server Unregistered " + u->channel_id);
            channels_.erase(u->channel_id);
            feed(input::Transport{event::Unregistered{u->channel_id, 200}});
        }
    }

    void server_pushes() {
        if (!session_) return;
        std::string channel;
        if (channels_.empty() || roll(0, 9) == 0) {
            channel = "ch-unknown" + std::to_string(roll(0, 2));
        } else {
            auto it = channels_.begin();
            std::advance(it, roll(0, static_cast<int>(channels_.size()) - 1));
            channel = *it;
        }
        std::string version = roll(0, 19) == 0 ? "" : "v" + std::to_string(++pushes_);
        note("server push " + channel + " " + version);
        if (engine_->state().find_by_channel(channel) == nullptr) strays_.insert({channel, version});
        feed(input::Transport{event::Notification{channel, "payload", version}});
    }

    // The app takes the oldest push handed to it (the connector then reports it), or the call
    // fails and nothing is reported.
    void app_reports(bool refuse) {
        // Calls end in the order they were made; the connector reports every end, and the apps'
        // other calls ahead of the push went through.
        while (!inbox_.empty() && !std::holds_alternative<connector_call::Message>(inbox_.front())) {
            std::string service = std::visit([](const auto& c) { return c.service; }, inbox_.front());
            inbox_.pop_front();
            feed(input::Ended{std::move(service), input::Ended::How::Answered});
        }
        if (inbox_.empty()) return;
        connector_call::Message m = std::get<connector_call::Message>(std::move(inbox_.front()));
        inbox_.pop_front();
        if (refuse) {
            note("app refuses " + m.channel_id + " " + m.version);
            feed(input::Ended{m.service, input::Ended::How::Failed, m.channel_id, m.version});
            return;
        }
        note("app takes " + m.channel_id + " " + m.version);
        taken_.insert({m.channel_id, m.version});
        input::Ended took{m.service, input::Ended::How::Answered, m.channel_id, m.version};
        took.taken = true;
        feed(std::move(took));
    }

    void server_connects(bool refuse) {
        if (!connecting_) return;
        connecting_ = false;
        if (refuse) {
            const bool retry = roll(0, 4) != 0;
            note(std::string("connect fails") + (retry ? "" : " for good"));
            feed(input::Transport{event::Disconnected{"could not connect", retry}});
            return;
        }
        session_ = true;
        std::optional<std::string> uaid;
        if (engine_->state().provider.is_autopush()) {
            if (roll(0, 9) == 0 || !uaid_) {
                uaid_ = "u" + std::to_string(++uaids_);
                channels_.clear();  // a new identity holds no channels
            }
            uaid = uaid_;
        }
        note("Connected " + uaid.value_or("-"));
        feed(input::Transport{event::Connected{uaid}});
    }

    void end_session() {
        session_ = false;
        closing_ = false;
        connect_after_close_ = false;
        pending_.clear();
    }

    void server_ends_session() {
        if (!session_) return;
        note("session lost");
        end_session();
        feed(input::Transport{event::Disconnected{"connection lost", true}});
    }

    void server_closes() {
        if (!closing_) return;
        note("session closed");
        end_session();
        if (connect_after_close_) connecting_ = true;
        connect_after_close_ = false;
        feed(input::Transport{event::Disconnected{"", true}});
    }

    void time_passes(std::chrono::seconds d) {
        note("time +" + std::to_string(d.count()) + "s");
        clock_.now_ += d;
        // What the shell does: each due timer fires, one per turn.
        for (int i = 0; i < 8; ++i) {
            auto wake = engine_->next_wakeup();
            if (!wake || *wake > clock_.now_) break;
            fire_due();
        }
    }

    void fire_next_timer() {
        auto wake = engine_->next_wakeup();
        if (!wake) return;
        if (*wake > clock_.now_) clock_.now_ = *wake;
        fire_due();
    }

    void fire_due() {
        const auto retry = engine_->retry_deadline();
        if (retry && *retry <= clock_.now_) {
            note("retry due");
            engine_->on_retry_due();
        } else {
            note("watchdog");
            engine_->on_watchdog();
        }
        engine_->step();
        absorb();
    }

    // Plays the engine's effects on the model of the transport and the app.
    void absorb() {
        for (auto& effect : engine_->take_effects()) {
            if (auto* command = std::get_if<TransportCommand>(&effect)) {
                transport(std::move(*command));
            } else if (auto* call = std::get_if<ConnectorCall>(&effect)) {
                connector(std::move(*call));
            }
        }
    }

    void transport(TransportCommand command) {
        std::visit(
            Overloaded{
                [&](transport_command::Connect&) {
                    if (closing_) {
                        connect_after_close_ = true;
                    } else if (!session_ && !connecting_) {
                        connecting_ = true;
                    }
                },
                [&](transport_command::Disconnect&) {
                    if (session_) {
                        closing_ = true;
                    } else if (connecting_) {
                        // The attempt is abandoned and reported as closed.
                        connecting_ = false;
                        session_ = true;
                        closing_ = true;
                    }
                },
                [&](transport_command::Register& r) {
                    if (session_ && !closing_) pending_.emplace_back(std::move(r));
                },
                [&](transport_command::Unregister& u) {
                    if (session_ && !closing_) pending_.emplace_back(std::move(u));
                },
                [&](transport_command::Ack& a) {
                    note("Ack " + a.channel_id + " " + a.version);
                    if (!taken_.count({a.channel_id, a.version}) &&
                        !strays_.count({a.channel_id, a.version})) {
                        fail("acknowledged " + a.channel_id + " " + a.version +
                             ", which no app took");
                    }
                },
                [&](transport_command::Reconfigure&) {
                    const bool keeps = (session_ || connecting_) && previous_provider_.is_ntfy() &&
                                       engine_->state().provider.is_ntfy() &&
                                       autopush::Provider::same_endpoints(
                                           previous_provider_, engine_->state().provider);
                    if (!keeps) {
                        // The session ends silently; an attempt under way is abandoned.
                        end_session();
                        connecting_ = false;
                    }
                    if (!autopush::Provider::same_endpoints(previous_provider_,
                                                            engine_->state().provider)) {
                        channels_.clear();
                    }
                },
            },
            command);
        previous_provider_ = engine_->state().provider;
    }

    void connector(ConnectorCall call) {
        std::visit(Overloaded{
                       [&](connector_call::Message& m) { inbox_.push_back(std::move(m)); },
                       [&](connector_call::NewEndpoint& n) {
                           inbox_.push_back(n);
                           unregistered_while_stored_.erase(n.token);
                           // (An unregistration may have followed in the same step.)
                           const Registration* stored = engine_->state().find(n.token);
                           if (stored != nullptr && (stored->endpoint != n.endpoint ||
                                                     stored->version != n.up_version)) {
                               fail("NewEndpoint for " + n.token + " that is not stored as told");
                           }
                       },
                       [&](connector_call::Unregistered& u) {
                           inbox_.push_back(u);
                           // An app hears of its token in the order the engine decided: an
                           // Unregistered held within the app's budget may leave after the token
                           // was registered again, as long as its NewEndpoint follows.
                           if (engine_->state().find(u.token) != nullptr) {
                               unregistered_while_stored_.insert(u.token);
                           }
                       },
                   },
                   call);
    }

    void check() {
        for (auto& r : replies_) {
            if (r.answered) continue;
            auto state = r.receiver.try_take();
            if (std::holds_alternative<runtime::Dropped>(state)) {
                fail("the registration request " + r.who + " was dropped without an answer");
            }
            r.answered = std::holds_alternative<RegisterOutcome>(state);
        }
        const bool in_flight = engine_->current().has_value();
        if (!engine_->queue().empty() && !in_flight && engine_->network_up()) {
            fail("the queue holds " + debug(engine_->queue().front()) +
                 " but nothing is in flight");
        }
        if (in_flight && !engine_->next_wakeup()) {
            fail(debug(engine_->current()) + " is in flight without a wake-up");
        }
        check_disk();
    }

    void check_disk() {
        mirror_.check(*engine_, state_broken_ ? aside(state_dir()) : state_dir(),
                      history_broken_ ? aside(history_dir()) : history_dir());
    }

    fs::path root_;
    std::mt19937_64 rng_;
    SimRandom random_;
    SimClock clock_;
    std::int64_t wall_ = 4102444800;
    std::unique_ptr<Distributor> engine_;

    // the push server and the transport
    bool connecting_ = false;
    bool session_ = false;
    bool closing_ = false;
    std::deque<TransportCommand> pending_;
    std::set<std::string> channels_;
    std::optional<std::string> uaid_;
    int uaids_ = 0;
    int pushes_ = 0;
    autopush::Provider previous_provider_;

    // the apps
    std::deque<ConnectorCall> inbox_;  // every call the connector was given, in order
    // Tokens told Unregistered while stored, with no NewEndpoint since.
    std::set<std::string> unregistered_while_stored_;
    std::set<std::pair<std::string, std::string>> taken_;
    struct Requester {
        std::string who;
        runtime::ReplyReceiver<RegisterOutcome> receiver;
        bool answered;
    };
    std::vector<Requester> replies_;
    // Pushes for channels the engine did not know when they came: acknowledged without an app.
    std::set<std::pair<std::string, std::string>> strays_;
    bool connect_after_close_ = false;

    bool state_broken_ = false;
    bool history_broken_ = false;
    static constexpr int TOKENS = 4;
    sim::DiskMirror mirror_{TOKENS};
    std::vector<std::string> trace_;
};

// Runs one seed; the failure with the steps that led to it, or nothing.
std::optional<std::string> run_seed(std::uint64_t seed, int steps) {
    // The engine logs a great deal; the simulation reads none of it.
    testing::LogCapture quiet{log::DISTRIBUTOR};
    std::unique_ptr<World> world;
    try {
        world = std::make_unique<World>(seed);
        for (int i = 0; i < steps; ++i) world->act();
        world->settle();
        return std::nullopt;
    } catch (const Failure& f) {
        return sim::failure_report(seed, f, world ? &world->trace() : nullptr, 40);
    }
}

TEST(EngineSimulation, GuaranteesHoldUnderRandomInterleavings) {
    const auto seeds = sim::seeds_to_run(1000);
    int failures = 0;
    for (auto seed : seeds) {
        if (auto failed = run_seed(seed, 50)) {
            ADD_FAILURE() << *failed;
            if (++failures == 3) break;  // enough to go on
        }
    }
}

}  // namespace
}  // namespace quelmar

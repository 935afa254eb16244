// The engine through its inputs and outputs: requests, transport events, network changes and
// timer events go in; transport commands, connector calls, notifications, replies, log lines and
// the files on disk come out. Time and randomness are scripted; the store and the history are the
// real ones, on a temporary directory.
#include "distributor/distributor.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "distributor/shell.hpp"
#include "log_capture.hpp"
#include "quelmar/debug.hpp"
#include "temp_dir.hpp"
#include "quelmar/overloaded.hpp"
#include "quelmar/validate.hpp"

namespace quelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using How = input::Ended::How;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

class ManualClock final : public MonotonicClock {
  public:
    Instant now() override { return now_; }
    void advance(std::chrono::nanoseconds d) { now_ += d; }
    Instant now_ = Instant{} + 1000h;
};

// Draws come from a script (the low end when it runs out); ids are numbered so tests can name them.
class ScriptedRandom final : public Random {
  public:
    std::uint32_t uniform(std::uint32_t low, std::uint32_t high) override {
        ranges.emplace_back(low, high);
        if (draws.empty()) return low;
        auto v = draws.front();
        draws.pop_front();
        return v;
    }
    std::string uuid_v4() override { return "ch-" + std::to_string(++uuids); }
    std::string topic() override { return "topic" + std::to_string(++topics); }

    std::deque<std::uint32_t> draws;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    int uuids = 0;
    int topics = 0;
};

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
    return out;
}

std::string version_name(UpVersion v) {
    return std::string(debug_name(v));
}

// One line per effect, so that expectations read like the conversation they check.
std::string text(const Effect& effect) {
    return std::visit(
        Overloaded{
            [](const TransportCommand& c) {
                return "transport " + std::visit(Overloaded{
                                                     [](const transport_command::Connect& x) {
                                                         return "Connect " + debug_optional(x.uaid);
                                                     },
                                                     [](const transport_command::Disconnect&) {
                                                         return std::string("Disconnect");
                                                     },
                                                     [](const transport_command::Register& x) {
                                                         return "Register " + x.channel_id + " " +
                                                                debug_optional(x.key);
                                                     },
                                                     [](const transport_command::Unregister& x) {
                                                         return "Unregister " + x.channel_id;
                                                     },
                                                     [](const transport_command::Ack& x) {
                                                         return "Ack " + x.channel_id + " " +
                                                                x.version;
                                                     },
                                                     [](const transport_command::Reconfigure& x) {
                                                         return "Reconfigure [" + join(x.channels) +
                                                                "] " + x.provider.to_string();
                                                     },
                                                 },
                                                 c);
            },
            [](const ConnectorCall& c) {
                return "connector " +
                       std::visit(Overloaded{
                                      [](const connector_call::NewEndpoint& x) {
                                          return "NewEndpoint " + x.service + " " + x.token + " " +
                                                 x.endpoint + " " + version_name(x.up_version);
                                      },
                                      [](const connector_call::Message& x) {
                                          return "Message " + x.service + " " + x.token + " [" +
                                                 x.payload + "] " + x.version + " " + x.channel_id +
                                                 " " + version_name(x.up_version);
                                      },
                                      [](const connector_call::Unregistered& x) {
                                          return "Unregistered " + x.service + " " + x.token + " " +
                                                 (x.requested ? "requested" : "not-requested") +
                                                 " " + version_name(x.up_version);
                                      },
                                  },
                                  c);
            },
            [](const Notify& n) { return "notify " + debug(n); },
        },
        effect);
}

std::string outcome(runtime::ReplyReceiver<RegisterOutcome>& receiver) {
    auto state = receiver.try_take();
    if (std::holds_alternative<runtime::Pending>(state)) return "pending";
    if (std::holds_alternative<runtime::Dropped>(state)) return "dropped";
    const auto& o = std::get<RegisterOutcome>(state);
    return o.ok() ? "succeeded" : std::string("failed ") + o.failure;
}

// A reply whose requester has already gone.
template <class T>
Reply<T> abandoned() {
    auto [reply, receiver] = runtime::oneshot<T>();
    return std::move(reply);
}

template <class T>
T take(runtime::ReplyReceiver<T>& receiver) {
    auto state = receiver.try_take();
    EXPECT_TRUE(std::holds_alternative<T>(state)) << "no answer";
    if (!std::holds_alternative<T>(state)) return T{};
    return std::get<T>(std::move(state));
}

Registration reg(std::string token, std::string service, std::optional<std::string> channel,
                 std::optional<std::string> endpoint, UpVersion version = UpVersion::V1) {
    Registration r;
    r.token = std::move(token);
    r.service = std::move(service);
    r.description = "App";
    r.channel_id = std::move(channel);
    r.endpoint = std::move(endpoint);
    r.version = version;
    return r;
}

const std::string TOKEN_A = "token-aaaa-1";
const std::string TOKEN_B = "token-bbbb-2";
const std::string SVC_A = "org.example.A";
const std::string SVC_B = "org.example.B";

State two_apps() {
    State s;
    s.uaid = "u1";
    s.registrations.push_back(reg(TOKEN_A, SVC_A, "ch-a", "https://push.example/a"));
    s.registrations.push_back(reg(TOKEN_B, SVC_B, "ch-b", "https://push.example/b", UpVersion::V2));
    return s;
}

State one_app() {
    State s;
    s.uaid = "u1";
    s.registrations.push_back(reg(TOKEN_A, SVC_A, "ch-a", "https://push.example/a"));
    return s;
}

autopush::Provider ntfy_provider(std::string url, std::string user, std::string password) {
    return autopush::Provider::ntfy(
        ntfy::NtfyConfig{std::move(url), std::move(user), std::move(password)});
}

class Engine : public ::testing::Test {
  protected:
    // Builds the engine on `initial` (written to disk first) and runs its first step.
    std::vector<std::string> start(const State& initial = {},
                                   const std::function<void(MessageHistory&)>& seed = {}) {
        auto store = Store::open(state_path());
        EXPECT_TRUE(store.ok());
        if (initial != State{}) {
            auto written = store->update([&](State& s) { s = initial; });
            EXPECT_TRUE(written.ok());
        }
        auto history = MessageHistory::open(history_dir(), initial.settings.record_payloads,
                                            [this] { return wall; });
        if (seed) seed(history);
        engine =
            std::make_unique<Distributor>(std::move(*store), std::move(history), clock, random);
        engine->step();
        return effects();
    }

    // An engine with a session up: started on `initial`, its Connect answered.
    void online(const State& initial) {
        start(initial);
        auto out = event(event::Connected{initial.uaid});
        ASSERT_THAT(out, Contains("notify Status"));
    }

    std::vector<std::string> effects() {
        std::vector<std::string> out;
        for (const auto& e : engine->take_effects()) out.push_back(text(e));
        return out;
    }

    std::vector<std::string> feed(Input in) {
        engine->handle(std::move(in));
        engine->step();
        return effects();
    }
    std::vector<std::string> event(TransportEvent e) {
        return feed(input::Transport{std::move(e)});
    }
    std::vector<std::string> request(Request r) { return feed(input::Request{std::move(r)}); }
    std::vector<std::string> retry() {
        engine->on_retry_due();
        engine->step();
        return effects();
    }
    std::vector<std::string> watchdog() {
        engine->on_watchdog();
        engine->step();
        return effects();
    }
    // The connector ended the oldest call out for `service`; a push answered in time was taken.
    std::vector<std::string> ended(const std::string& service, How how) {
        return ended(service, how, how == How::Answered);
    }
    std::vector<std::string> ended(const std::string& service, How how, bool taken) {
        input::Ended e{service, how};
        e.taken = taken;
        return feed(std::move(e));
    }
    // Sends pushes of 4 KiB on `channel` until its app's bounds turn one away; the number held.
    std::size_t overflow(const std::string& channel, const std::string& service,
                         const std::string& prefix) {
        const std::string payload(4096, 'p');
        std::size_t sent = 0;
        while (engine->app_calls().pushes(service) == sent) {
            event(event::Notification{channel, payload, prefix + std::to_string(sent++)});
        }
        return engine->app_calls().pushes(service);
    }
    // Time passes; the shell steps the engine at its delivery deadline.
    std::vector<std::string> later(std::chrono::nanoseconds d) {
        clock.advance(d);
        engine->step();
        return effects();
    }

    runtime::ReplyReceiver<RegisterOutcome> register_app(
        const std::string& token, const std::string& service, UpVersion version = UpVersion::V1,
        std::optional<std::string> vapid = std::nullopt, std::vector<std::string>* out = nullptr) {
        auto [reply, receiver] = runtime::oneshot<RegisterOutcome>();
        auto produced = request(
            request::Register{service, token, "App", std::move(vapid), version, std::move(reply)});
        if (out != nullptr) *out = std::move(produced);
        return std::move(receiver);
    }

    StatusReply status() {
        auto [reply, receiver] = runtime::oneshot<StatusReply>();
        EXPECT_THAT(request(request::Status{std::move(reply)}), IsEmpty());
        return take(receiver);
    }
    std::vector<RegistrationInfo> registrations() {
        auto [reply, receiver] = runtime::oneshot<std::vector<RegistrationInfo>>();
        request(request::ListRegistrations{std::move(reply)});
        return take(receiver);
    }
    std::vector<MessageSummary> messages(const std::string& token) {
        auto [reply, receiver] = runtime::oneshot<std::vector<MessageSummary>>();
        request(request::ListMessages{token, std::move(reply)});
        return take(receiver);
    }
    SetProviderResult set_provider(autopush::Provider p, std::vector<std::string>* out) {
        auto [reply, receiver] = runtime::oneshot<SetProviderResult>();
        *out = request(request::SetProvider{std::move(p), std::move(reply)});
        return take(receiver);
    }

    // The state file as a fresh reader sees it.
    State disk() {
        auto store = Store::open(state_path());
        EXPECT_TRUE(store.ok());
        return store.ok() ? store->state() : State{};
    }

    // Makes writes into a directory fail, also for root: the directory is set aside and a regular
    // file takes its name.
    static void break_dir(const fs::path& dir) {
        fs::create_directories(dir);
        fs::rename(dir, fs::path(dir.string() + ".aside"));
        std::ofstream(dir) << "not a directory";
    }
    static void repair_dir(const fs::path& dir) {
        fs::remove(dir);
        fs::rename(fs::path(dir.string() + ".aside"), dir);
    }

    fs::path state_dir() const { return tmp.path() / "state"; }
    fs::path state_path() const { return state_dir() / "state.json"; }
    fs::path history_dir() const { return tmp.path() / "messages"; }

    TempDir tmp;
    ManualClock clock;
    ScriptedRandom random;
    std::int64_t wall = 4102444800;
    std::unique_ptr<Distributor> engine;
    LogCapture logs{log::DISTRIBUTOR};
};

// ---------------------------------------------------------------- start

TEST_F(Engine, StartsWithAConnectOnlyWhenRegistrationsAreStored) {
    EXPECT_THAT(start(one_app()), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Offline, ""}));
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 45s);

    engine.reset();
    fs::remove_all(state_dir());
    EXPECT_THAT(start(), IsEmpty());
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Idle, ""}));
    EXPECT_EQ(engine->next_wakeup(), std::nullopt);
}

TEST_F(Engine, DropsMessageLogsOfAppsNoLongerRegistered) {
    start(one_app(), [](MessageHistory& h) {
        ASSERT_TRUE(h.record_received(TOKEN_A, "ch-a", "1", "x").ok());
        ASSERT_TRUE(h.record_received("gone", "ch-g", "1", "x").ok());
    });
    EXPECT_EQ(messages(TOKEN_A).size(), 1u);
    EXPECT_THAT(messages("gone"), IsEmpty());
    EXPECT_FALSE(fs::exists(MessageHistory::path_for(history_dir(), "gone")));
}

// ---------------------------------------------------------------- registration

TEST_F(Engine, FirstRegistrationWaitsForTheSessionThenStoresAndTellsTheConnector) {
    start();
    std::vector<std::string> out;
    auto receiver = register_app("tok-123456789", SVC_A, UpVersion::V2, std::nullopt, &out);
    EXPECT_THAT(out, ElementsAre("transport Connect None"));
    EXPECT_EQ(outcome(receiver), "pending");
    EXPECT_EQ(status().first, ConnectionStatus::Idle);

    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Register ch-1 None"));
    EXPECT_EQ(disk().uaid, "u1");
    EXPECT_EQ(outcome(receiver), "pending");

    EXPECT_THAT(
        event(event::Registered{"ch-1", "https://push.example/1", 200}),
        ElementsAre("notify Registrations",
                    "connector NewEndpoint org.example.A tok-123456789 https://push.example/1 V2"));
    EXPECT_EQ(outcome(receiver), "succeeded");
    auto stored = disk().registrations;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0],
              reg("tok-123456789", SVC_A, "ch-1", "https://push.example/1", UpVersion::V2));
    EXPECT_THAT(logs.lines(),
                Contains("info quelmard::distributor: registered org.example.A (token tok-1234…)"));
    EXPECT_EQ(engine->watchdog_deadline(), std::nullopt);
}

TEST_F(Engine, VapidKeyTravelsWithTheRegistration) {
    online(one_app());
    const std::string key(87, 'B');
    std::vector<std::string> out;
    auto receiver = register_app("tok-new", SVC_B, UpVersion::V1, key, &out);
    EXPECT_THAT(out, ElementsAre("transport Register ch-1 Some(\"" + key + "\")"));
    event(event::Registered{"ch-1", "https://push.example/n", 200});
    EXPECT_EQ(disk().find("tok-new")->vapid, key);
}

TEST_F(Engine, RequestsForTheSameQueuedTokenShareOneRegistration) {
    start();
    auto first = register_app("tok-same", SVC_A);
    std::vector<std::string> out;
    // The second request's other values are not used: it joins the queued registration.
    auto second = register_app("tok-same", SVC_A, UpVersion::V2, std::nullopt, &out);
    EXPECT_THAT(out, IsEmpty());

    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Register ch-1 None"));
    EXPECT_THAT(
        event(event::Registered{"ch-1", "https://push.example/1", 200}),
        ElementsAre("notify Registrations",
                    "connector NewEndpoint org.example.A tok-same https://push.example/1 V1"));
    EXPECT_EQ(outcome(first), "succeeded");
    EXPECT_EQ(outcome(second), "succeeded");
}

TEST_F(Engine, RequestForATokenInFlightRegistersASecondTime) {
    online(one_app());
    auto first = register_app("tok-new", SVC_B);
    std::vector<std::string> out;
    auto second = register_app("tok-new", SVC_B, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(out, IsEmpty());
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                ElementsAre("notify Registrations",
                            "connector NewEndpoint org.example.B tok-new https://push.example/1 V1",
                            "transport Register ch-2 None"));
    EXPECT_EQ(outcome(first), "succeeded");
    EXPECT_EQ(outcome(second), "pending");
    EXPECT_THAT(
        event(event::Registered{"ch-2", "https://push.example/2", 200}),
        ElementsAre("notify Registrations",
                    "connector NewEndpoint org.example.B tok-new https://push.example/2 V1"));
    EXPECT_EQ(outcome(second), "succeeded");
    EXPECT_EQ(disk().find("tok-new")->endpoint, "https://push.example/2");
}

// ntfy answers a Register only once a new subscription is up, and makes the topic changes of a
// short window into one: Registers that reach the front of the queue while one is in flight go out
// beside it at once (with the Acks among them), each answered exactly once, in any order.
TEST_F(Engine, NtfyRegistersGoOutTogetherAndAreAnsweredInAnyOrder) {
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "", "");
    s.uaid.reset();
    online(s);
    auto first = register_app("tok-1", SVC_B);
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 30s);
    clock.advance(2s);
    std::vector<std::string> out;
    auto second = register_app("tok-2", SVC_B, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(out, ElementsAre("transport Register topic2 None"));
    event(event::Notification{"ch-a", "x", "m1"});
    EXPECT_THAT(feed(input::Delivered{"ch-a", "m1"}), Contains("transport Ack ch-a m1"));
    auto third = register_app("tok-3", SVC_A, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(out, ElementsAre("transport Register topic3 None"));
    EXPECT_EQ(engine->beside().size(), 2u);
    // Timed from the first of them.
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 28s);

    // Answered out of order: each its own requesters, once.
    EXPECT_THAT(event(event::Registered{"topic3", "https://ntfy.example/topic3?up=1", 200}),
                Contains(StartsWith("connector NewEndpoint org.example.A tok-3")));
    EXPECT_EQ(outcome(third), "succeeded");
    EXPECT_EQ(outcome(first), "pending");
    clock.advance(5s);
    event(event::Registered{"topic1", "https://ntfy.example/topic1?up=1", 200});
    EXPECT_EQ(outcome(first), "succeeded");
    // The one left takes the place, timed from the progress just made.
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 30s);
    // A late copy of an answer already given changes nothing.
    EXPECT_THAT(event(event::Registered{"topic1", "https://ntfy.example/topic1?up=1", 200}),
                Not(Contains(StartsWith("connector"))));
    EXPECT_EQ(outcome(second), "pending");
    event(event::Registered{"topic2", std::nullopt, 503});
    EXPECT_EQ(outcome(second), "failed INTERNAL_ERROR");
    EXPECT_EQ(engine->current(), std::nullopt);
    EXPECT_EQ(engine->watchdog_deadline(), std::nullopt);
    EXPECT_EQ(disk().registrations.size(), 3u);
}

// Only Registers and Acks go beside: whatever else reaches the front waits, and so does everything
// behind it (an app's requests keep their order). (On Autopush one command is in flight: see
// AcksNeverHoldTheQueue.)
TEST_F(Engine, OnlyNtfyRegistersAtTheFrontGoBeside) {
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "", "");
    s.uaid.reset();
    online(s);
    auto first = register_app("tok-1", SVC_B);
    std::vector<std::string> out;
    request(request::Unregister{TOKEN_A, SVC_A});
    auto second = register_app("tok-2", SVC_B, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(out, IsEmpty());
    EXPECT_THAT(event(event::Registered{"topic1", "https://ntfy.example/topic1?up=1", 200}),
                Contains("transport Unregister ch-a"));
    EXPECT_THAT(event(event::Unregistered{"ch-a", 200}),
                Contains("transport Register topic2 None"));
    EXPECT_EQ(outcome(first), "succeeded");
    EXPECT_EQ(outcome(second), "pending");
}

// Registers in flight together share the fate of the session: dropped with their replies when the
// watchdog gives up, put back in order (with new channels) when the session is lost.
TEST_F(Engine, NtfyRegistersInFlightTogetherEndWithTheSession) {
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "", "");
    s.uaid.reset();
    online(s);
    auto a = register_app("tok-1", SVC_B);
    auto b = register_app("tok-2", SVC_B);
    EXPECT_THAT(event(event::Disconnected{"connection closed by server", true}),
                Contains("notify Status"));
    EXPECT_TRUE(engine->beside().empty());
    // Waiting for the retry; then Connect, and both in their order.
    ASSERT_EQ(engine->queue().size(), 3u);
    EXPECT_EQ(debug(engine->queue()[1]),
              "Register for \"org.example.B\" (token tok-1…, channel \"topic1\")");
    retry();
    EXPECT_THAT(event(event::Connected{std::nullopt}),
                ElementsAre("notify Status", "transport Register topic3 None",
                            "transport Register topic4 None"));
    EXPECT_EQ(outcome(a), "pending");
    clock.advance(30s);
    EXPECT_THAT(watchdog(), ElementsAre("transport Disconnect"));
    EXPECT_EQ(outcome(a), "failed INTERNAL_ERROR");
    EXPECT_EQ(outcome(b), "failed INTERNAL_ERROR");
    EXPECT_TRUE(engine->beside().empty());
}

TEST_F(Engine, RepeatedReRegistrationsAreAnsweredButTellTheAppItsEndpointOnlyWithinABudget) {
    online(one_app());
    const std::string endpoint = "connector NewEndpoint org.example.A token-aaaa-1 "
                                 "https://push.example/a V1";
    auto burst = [&](int calls) {
        int told = 0;
        for (int i = 0; i < calls; ++i) {
            std::vector<std::string> out;
            auto receiver = register_app(TOKEN_A, SVC_A, UpVersion::V1, std::nullopt, &out);
            EXPECT_EQ(outcome(receiver), "succeeded");
            // The app answers each call at once, so that none waits within its budget.
            for (auto n = std::count(out.begin(), out.end(), endpoint); n > 0; --n) {
                ++told;
                auto more = ended(SVC_A, How::Answered);
                n += std::count(more.begin(), more.end(), endpoint);
            }
        }
        return told;
    };
    EXPECT_EQ(burst(200), Distributor::NEW_ENDPOINT_BURST);
    clock.advance(Distributor::NEW_ENDPOINT_INTERVAL - 1ms);
    EXPECT_EQ(burst(5), 0);
    clock.advance(1ms);
    EXPECT_EQ(burst(5), 1);
    // A quiet spell gives the whole burst back.
    clock.advance(Distributor::NEW_ENDPOINT_INTERVAL * Distributor::NEW_ENDPOINT_BURST);
    EXPECT_EQ(burst(5), Distributor::NEW_ENDPOINT_BURST);
    EXPECT_EQ(disk(), one_app());
}

TEST_F(Engine, ATokenOfAnotherAppIsRefusedAndChangesNothing) {
    // The token stored for B, then one queued for A while offline, then one in flight for A.
    online(two_apps());
    for (auto version : {UpVersion::V1, UpVersion::V2}) {
        std::vector<std::string> out;
        auto receiver = register_app(TOKEN_B, SVC_A, version, std::nullopt, &out);
        EXPECT_THAT(out, IsEmpty());
        EXPECT_EQ(outcome(receiver), "failed INTERNAL_ERROR");
    }
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: refusing the registration from "
                         "org.example.A: token token-bb… is registered for org.example.B"));
    EXPECT_EQ(disk(), two_apps());

    auto in_flight = register_app("tok-a-new", SVC_A);
    auto queued = register_app("tok-a-next", SVC_A);
    for (const auto* token : {"tok-a-new", "tok-a-next"}) {
        std::vector<std::string> out;
        auto stolen = register_app(token, SVC_B, UpVersion::V2, std::nullopt, &out);
        EXPECT_THAT(out, IsEmpty());
        EXPECT_EQ(outcome(stolen), "failed INTERNAL_ERROR");
    }
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                ElementsAre("notify Registrations",
                            "connector NewEndpoint org.example.A tok-a-new https://push.example/1 V1",
                            "transport Register ch-2 None"));
    EXPECT_EQ(outcome(in_flight), "succeeded");
    EXPECT_EQ(outcome(queued), "pending");
}

TEST_F(Engine, RegistrationsAreCappedPerAppAndInAll) {
    // A stored, B one short of its cap with the last one queued; then everyone at the total cap.
    State initial = one_app();
    for (std::size_t i = 1; i < validate::REGISTRATIONS_PER_APP_LIMIT; ++i) {
        auto n = std::to_string(i);
        initial.registrations.push_back(reg("tok-b-" + n, SVC_B, "ch-b" + n, "https://p/b" + n));
    }
    online(initial);
    auto last = register_app("tok-b-last", SVC_B);
    EXPECT_EQ(outcome(last), "pending");
    std::vector<std::string> out;
    auto over = register_app("tok-b-over", SVC_B, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(out, IsEmpty());
    EXPECT_EQ(outcome(over), "failed INTERNAL_ERROR");
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: refusing the registration from "
                         "org.example.B: 32 registrations are held by this application, the limit "
                         "is 32"));
    // Its own tokens still re-register, and other apps still register.
    auto again = register_app("tok-b-1", SVC_B);
    EXPECT_EQ(outcome(again), "succeeded");
    auto other = register_app("tok-a-2", SVC_A);
    EXPECT_EQ(outcome(other), "pending");

    engine.reset();
    State full;
    full.uaid = "u1";
    for (std::size_t i = 0; i < validate::REGISTRATIONS_LIMIT; ++i) {
        auto n = std::to_string(i);
        full.registrations.push_back(
            reg("tok-" + n, "org.example.App" + std::to_string(i % 16), "ch" + n, "https://p/" + n));
    }
    online(full);
    auto newcomer = register_app("tok-new", "org.example.Newcomer");
    EXPECT_EQ(outcome(newcomer), "failed INTERNAL_ERROR");
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: refusing the registration from "
                         "org.example.Newcomer: 256 registrations are held in all, the limit is "
                         "256"));
    EXPECT_EQ(disk(), full);
}

TEST_F(Engine, ReRegistrationAnswersWithoutTheServer) {
    online(two_apps());
    // Logged at debug: an app asks at every start, and may ask in a loop.
    auto logger = log::logger(log::DISTRIBUTOR);
    const log::Level level = logger->level();
    logger->set_level(log::Level::debug);
    std::vector<std::string> out;
    auto receiver = register_app(TOKEN_A, SVC_A, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(
        out,
        ElementsAre("connector NewEndpoint org.example.A token-aaaa-1 https://push.example/a V1"));
    EXPECT_EQ(outcome(receiver), "succeeded");
    EXPECT_THAT(
        logs.lines(),
        Contains(
            "debug quelmard::distributor: re-registration for org.example.A (token token-aa…)"));
    EXPECT_EQ(disk(), two_apps());
    logger->set_level(level);
}

TEST_F(Engine, ReRegistrationWithTheOtherVersionSwitchesIt) {
    online(two_apps());
    std::vector<std::string> out;
    auto receiver = register_app(TOKEN_A, SVC_A, UpVersion::V2, std::nullopt, &out);
    EXPECT_THAT(
        out,
        ElementsAre("connector NewEndpoint org.example.A token-aaaa-1 https://push.example/a V2"));
    EXPECT_EQ(outcome(receiver), "succeeded");
    EXPECT_THAT(
        logs.lines(),
        Contains("info quelmard::distributor: org.example.A switched to V2 (token token-aa…)"));
    EXPECT_EQ(disk().find(TOKEN_A)->version, UpVersion::V2);
}

TEST_F(Engine, VersionSwitchThatCannotBeStoredFailsAndTellsTheAppNothing) {
    online(two_apps());
    break_dir(state_dir());
    std::vector<std::string> out;
    auto receiver = register_app(TOKEN_A, SVC_A, UpVersion::V2, std::nullopt, &out);
    EXPECT_THAT(out, IsEmpty());
    EXPECT_EQ(outcome(receiver), "failed INTERNAL_ERROR");
    EXPECT_THAT(logs.lines(),
                Contains(StartsWith("warning quelmard::distributor: could not persist the "
                                    "protocol version: creating ")));
    EXPECT_EQ(engine->state().find(TOKEN_A)->version, UpVersion::V1);
    repair_dir(state_dir());
    EXPECT_EQ(disk().find(TOKEN_A)->version, UpVersion::V1);
}

TEST_F(Engine, InvalidRequestsAreRejectedBeforeAnythingIsQueued) {
    start();
    struct Case {
        std::string token, service;
        std::optional<std::string> vapid;
        std::string outcome, line;
    };
    const std::vector<Case> cases = {
        {"", SVC_A, std::nullopt, "failed INTERNAL_ERROR",
         "warning quelmard::distributor: rejecting registration from org.example.A: token is "
         "empty"},
        {std::string(101, 't'), SVC_A, std::nullopt, "failed INTERNAL_ERROR",
         "warning quelmard::distributor: rejecting registration from org.example.A: token is 101 "
         "bytes, "
         "limit is 100"},
        {"tok", "", std::nullopt, "failed INTERNAL_ERROR",
         "warning quelmard::distributor: rejecting registration for \"\": service name is empty"},
        {"tok", "bad\nname", std::nullopt, "failed INTERNAL_ERROR",
         "warning quelmard::distributor: rejecting registration for \"bad\\nname\": service name "
         "is malformed"},
        {"tok", SVC_A, "short", "failed VAPID_REQUIRED",
         "warning quelmard::distributor: rejecting registration from org.example.A: VAPID key is "
         "malformed: "
         "not 87 base64url characters"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out;
        auto receiver = register_app(c.token, c.service, UpVersion::V1, c.vapid, &out);
        EXPECT_THAT(out, IsEmpty()) << c.line;
        EXPECT_EQ(outcome(receiver), c.outcome) << c.line;
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_THAT(logs.lines().back(), StartsWith(c.line));
    }
    EXPECT_EQ(engine->next_wakeup(), std::nullopt);
    EXPECT_THAT(registrations(), IsEmpty());
}

TEST_F(Engine, RefusedRegistrationIsNotStored) {
    online(one_app());
    const std::vector<event::Registered> refusals = {
        {"ch-1", std::nullopt, 200}, {"ch-2", "", 200}, {"ch-3", "https://push.example/x", 409}};
    for (const auto& refusal : refusals) {
        auto receiver = register_app("tok-new", SVC_B);
        EXPECT_THAT(event(refusal), IsEmpty());
        EXPECT_EQ(outcome(receiver), "failed INTERNAL_ERROR");
        EXPECT_EQ(logs.lines().back(),
                  "warning quelmard::distributor: Autopush refused to register "
                  "org.example.B (status " +
                      std::to_string(refusal.status) + ")");
    }
    EXPECT_EQ(disk(), one_app());
}

TEST_F(Engine, ResultForAnotherChannelLeavesTheRegistrationInFlight) {
    online(one_app());
    auto receiver = register_app("tok-new", SVC_B);
    const auto deadline = engine->watchdog_deadline();
    clock.advance(10s);
    // The server holds ch-other for nobody: it gets it back.
    EXPECT_THAT(event(event::Registered{"ch-other", "https://push.example/x", 200}),
                ElementsAre("transport Unregister ch-other"));
    EXPECT_THAT(logs.lines(),
                Contains("error quelmard::distributor: registration result for channel ch-other, "
                         "expected \"ch-1\""));
    EXPECT_EQ(outcome(receiver), "pending");
    // Still under its first watchdog.
    EXPECT_EQ(engine->watchdog_deadline(), deadline);
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                Contains("notify Registrations"));
    EXPECT_EQ(outcome(receiver), "succeeded");
    // The server's answer to the release changes nothing.
    EXPECT_THAT(event(event::Unregistered{"ch-other", 200}), IsEmpty());
    EXPECT_EQ(disk().find("tok-new")->channel_id, "ch-1");
}

TEST_F(Engine, LateRegistrationResultNeverEndsTheCommandInFlight) {
    online(one_app());
    auto late = register_app("tok-late", SVC_B);
    clock.advance(30s);
    EXPECT_THAT(watchdog(), ElementsAre("transport Disconnect"));
    EXPECT_EQ(outcome(late), "failed INTERNAL_ERROR");
    // The answer comes after the watchdog gave up: the Disconnect stays in flight, and the
    // channel the server allocated goes back.
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                ElementsAre("transport Unregister ch-1"));
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: registration result arrived with no "
                         "registration in flight"));
    EXPECT_TRUE(engine->current() && std::holds_alternative<command::Disconnect>(*engine->current()));
    // A refusal holds no channel: nothing to give back.
    EXPECT_THAT(event(event::Registered{"ch-9", std::nullopt, 409}), IsEmpty());
    EXPECT_EQ(disk(), one_app());
}

TEST_F(Engine, RegistrationThatCannotBeStoredFailsAndTheConnectorHearsNothing) {
    online(one_app());
    auto receiver = register_app("tok-new", SVC_B);
    break_dir(state_dir());
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                ElementsAre("transport Unregister ch-1"));
    EXPECT_EQ(outcome(receiver), "failed INTERNAL_ERROR");
    EXPECT_THAT(logs.lines(),
                Contains(StartsWith("error quelmard::distributor: could not persist registration: ")));
    EXPECT_EQ(registrations().size(), 1u);
    repair_dir(state_dir());
    EXPECT_EQ(disk(), one_app());
}

TEST_F(Engine, ARegistrationWhoseRequesterGaveUpIsWithdrawn) {
    online(one_app());
    // Gave up while the server had it: the channel goes back, nothing is stored, the app hears
    // nothing that would contradict the failure it was told.
    { auto receiver = register_app("tok-new", SVC_B); }
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                ElementsAre("transport Unregister ch-1"));
    EXPECT_EQ(disk().find("tok-new"), nullptr);
    EXPECT_THAT(logs.lines(), Contains("info quelmard::distributor: withdrawing the registration "
                                       "for org.example.B (token tok-new…): its requester gave "
                                       "up"));
    // Gave up while it waited in the queue: the server is not asked at all. One requester of
    // two still waiting is enough to carry it out.
    auto busy = register_app("tok-busy", SVC_B);
    { auto receiver = register_app("tok-gone", SVC_B); }
    auto waiting = register_app("tok-two", SVC_B);
    { auto receiver = register_app("tok-two", SVC_B); }
    EXPECT_THAT(event(event::Registered{"ch-2", "https://push.example/2", 200}),
                ElementsAre("notify Registrations",
                            "connector NewEndpoint org.example.B tok-busy https://push.example/2 V1",
                            "transport Register ch-3 None"));
    EXPECT_EQ(outcome(busy), "succeeded");
    EXPECT_THAT(event(event::Registered{"ch-3", "https://push.example/3", 200}),
                Contains("connector NewEndpoint org.example.B tok-two https://push.example/3 V1"));
    EXPECT_EQ(outcome(waiting), "succeeded");
    EXPECT_EQ(disk().find("tok-gone"), nullptr);
}

// A registration whose requester gave up, or that the server refused, leaves nothing that needs
// a session: with no registration stored the daemon goes Idle and holds no connection, whether
// it was still trying to connect or the server came back meanwhile.
TEST_F(Engine, NoRegistrationLeftMeansNoSession) {
    // Offline: the attempt fails, the requester gives up during the wait, and the retry is not
    // made for nobody.
    start();
    std::optional<runtime::ReplyReceiver<RegisterOutcome>> selftest =
        register_app("tok-self", SVC_B);
    EXPECT_THAT(event(event::Disconnected{"could not connect: refused", true}),
                Contains("notify Status"));
    EXPECT_EQ(status().first, ConnectionStatus::Offline);
    selftest.reset();
    EXPECT_THAT(retry(), ElementsAre("notify Status"));
    EXPECT_EQ(status().first, ConnectionStatus::Idle);
    EXPECT_TRUE(engine->queue().empty());
    EXPECT_FALSE(engine->current());
    EXPECT_THAT(logs.lines(), Contains("info quelmard::distributor: withdrawing the registration "
                                       "for org.example.B (token tok-self…): its requester gave "
                                       "up"));

    // The server comes back while the attempt is under way, after the requester gave up: the
    // session is closed again at once, without asking the server for the registration.
    selftest = register_app("tok-self", SVC_B);
    selftest.reset();
    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Disconnect"));
    EXPECT_THAT(event(event::Disconnected{"", true}), ElementsAre("notify Status"));
    EXPECT_EQ(status().first, ConnectionStatus::Idle);

    // The server refuses the only registration: nothing is left for the session either.
    auto refused = register_app("tok-self", SVC_B);
    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Register ch-1 None"));
    EXPECT_THAT(event(event::Registered{"ch-1", std::nullopt, 409}),
                ElementsAre("transport Disconnect"));
    EXPECT_EQ(outcome(refused), "failed INTERNAL_ERROR");
    EXPECT_THAT(event(event::Disconnected{"", true}), ElementsAre("notify Status"));
    EXPECT_EQ(status().first, ConnectionStatus::Idle);
}

TEST_F(Engine, ARequesterThatGaveUpCostsNothing) {
    online(one_app());
    // Queries whose requesters are gone are answered into nothing.
    EXPECT_THAT(request(request::ListRegistrations{abandoned<std::vector<RegistrationInfo>>()}),
                IsEmpty());
    EXPECT_THAT(request(request::Status{abandoned<StatusReply>()}), IsEmpty());
    // A switch of provider whose requester gave up is withdrawn: it was told that the switch did
    // not happen (the settings application's time limit), so it does not.
    EXPECT_THAT(request(request::SetProvider{ntfy_provider("https://ntfy.example", "", ""),
                                             abandoned<SetProviderResult>()}),
                IsEmpty());
    EXPECT_TRUE(disk().provider.is_autopush());
    EXPECT_THAT(logs.lines(), Contains("info quelmard::distributor: not switching the push "
                                       "provider: the request was withdrawn"));
}

// ---------------------------------------------------------------- unregistration

TEST_F(Engine, UnregistrationConfirmedByTheServerClosesTheLastSession) {
    online(one_app());
    // Off the disk first, then the server; the app hears once the server answered.
    EXPECT_THAT(request(request::Unregister{TOKEN_A, SVC_A}),
                ElementsAre("notify Registrations", "transport Unregister ch-a"));
    EXPECT_THAT(disk().registrations, IsEmpty());
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 30s);

    EXPECT_THAT(event(event::Unregistered{"ch-a", 200}),
                ElementsAre("connector Unregistered org.example.A token-aaaa-1 requested V1",
                            "transport Disconnect"));
    EXPECT_THAT(
        logs.lines(),
        Contains("info quelmard::distributor: unregistered org.example.A (token token-aa…)"));
    EXPECT_THAT(event(event::Disconnected{"", true}), ElementsAre("notify Status"));
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Idle, ""}));
}

TEST_F(Engine, ForcedUnregistrationIsCompletedEvenWhenTheServerRefuses) {
    start(two_apps(), [](MessageHistory& h) {
        ASSERT_TRUE(h.record_received(TOKEN_B, "ch-b", "1", "x").ok());
    });
    event(event::Connected{"u1"});
    // The user's removal: off the list and kept as due in one write, the app told at once.
    EXPECT_THAT(request(request::ForceUnregister{TOKEN_B}),
                ElementsAre("notify Registrations",
                            "connector Unregistered org.example.B token-bbbb-2 not-requested V2",
                            "transport Unregister ch-b"));
    EXPECT_EQ(disk().removals, std::vector<Registration>{two_apps().registrations[1]});
    EXPECT_THAT(event(event::Unregistered{"ch-b", 500}), ElementsAre("notify Registrations"));
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: Autopush refused to unregister "
                         "org.example.B (status 500); removing it locally anyway"));
    EXPECT_EQ(disk(), one_app());
    EXPECT_THAT(messages(TOKEN_B), IsEmpty());
    EXPECT_FALSE(fs::exists(MessageHistory::path_for(history_dir(), TOKEN_B)));
}

// Removed while the server cannot be reached: the removal is on disk and listed, its app is told
// at once, a restart keeps it, and the first session finishes it at the server; the app is not
// told twice, and the session closes once nothing needs it.
TEST_F(Engine, RemovalWhileOfflineIsKeptAcrossARestartAndFinishedOnline) {
    start(two_apps(), [](MessageHistory& h) {
        ASSERT_TRUE(h.record_received(TOKEN_B, "ch-b", "1", "x").ok());
    });
    event(event::Disconnected{"could not connect: refused", true});
    EXPECT_THAT(request(request::ForceUnregister{TOKEN_B}),
                ElementsAre("notify Registrations",
                            "connector Unregistered org.example.B token-bbbb-2 not-requested V2"));
    State kept = one_app();
    kept.removals.push_back(two_apps().registrations[1]);
    EXPECT_EQ(disk(), kept);
    EXPECT_THAT(messages(TOKEN_B), IsEmpty());
    auto rows = registrations();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::make_tuple(rows[1].token, rows[1].removal_pending, rows[1].endpoint),
              std::make_tuple(TOKEN_B, true, std::string()));
    EXPECT_FALSE(rows[0].removal_pending);
    // Removing it again, or an app's unregistration of it, changes nothing.
    EXPECT_THAT(request(request::ForceUnregister{TOKEN_B}), IsEmpty());
    EXPECT_EQ(disk(), kept);

    // A restart: nothing comes back, and the server is asked in the first session.
    EXPECT_THAT(start(disk()), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_EQ(registrations().size(), 2u);
    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Unregister ch-b"));
    EXPECT_THAT(event(event::Unregistered{"ch-b", 200}), ElementsAre("notify Registrations"));
    EXPECT_EQ(disk(), one_app());
    EXPECT_EQ(registrations().size(), 1u);

    // The last registration removed the same way: its end closes the session.
    EXPECT_THAT(request(request::ForceUnregister{TOKEN_A}),
                ElementsAre("notify Registrations",
                            "connector Unregistered org.example.A token-aaaa-1 not-requested V1",
                            "transport Unregister ch-a"));
    EXPECT_THAT(event(event::Unregistered{"ch-a", 200}),
                ElementsAre("notify Registrations", "transport Disconnect"));
}

// A kept removal whose answer never comes is given up with the session, like any unregistration:
// it leaves the file, and the app is not told again.
TEST_F(Engine, KeptRemovalThatTheWatchdogDropsLeavesTheFile) {
    State s = one_app();
    s.removals.push_back(two_apps().registrations[1]);
    start(s);
    event(event::Connected{"u1"});
    EXPECT_THAT(watchdog(), ElementsAre("transport Disconnect", "notify Registrations"));
    EXPECT_EQ(disk(), one_app());
}

TEST_F(Engine, UnregistrationWithoutAChannelCompletesLocally) {
    State s = one_app();
    s.registrations[0].channel_id.reset();
    s.registrations[0].endpoint.reset();
    start(s);
    EXPECT_THAT(request(request::Unregister{TOKEN_A, SVC_A}), IsEmpty());
    // The session is refused for good; the unregistration needs no server.
    EXPECT_THAT(event(event::Disconnected{"refused", false}),
                ElementsAre("notify Status", "notify Registrations",
                            "connector Unregistered org.example.A token-aaaa-1 requested V1",
                            "notify Status"));
    EXPECT_EQ(status().first, ConnectionStatus::Idle);
    EXPECT_THAT(disk().registrations, IsEmpty());
}

TEST_F(Engine, UnregistrationCancelsAQueuedRegistration) {
    start();
    auto first = register_app("tok-queued", SVC_A);
    auto second = register_app("tok-queued", SVC_A);
    EXPECT_THAT(request(request::Unregister{"tok-queued", SVC_A}), IsEmpty());
    EXPECT_EQ(outcome(first), "failed INTERNAL_ERROR");
    EXPECT_EQ(outcome(second), "failed INTERNAL_ERROR");
    EXPECT_EQ(logs.lines().back(),
              "info quelmard::distributor: canceling queued registration for token tok-queu…");
    // The session comes up with nothing left to register.
    EXPECT_THAT(event(event::Connected{"u1"}), ElementsAre("notify Status"));
}

TEST_F(Engine, UnregistrationOfAnUnknownTokenIsLoggedAndOfOneInFlightWaitsForIt) {
    online(one_app());
    EXPECT_THAT(request(request::Unregister{"nobody", SVC_A}), IsEmpty());
    EXPECT_EQ(logs.lines().back(),
              "warning quelmard::distributor: unregistration request for unknown token nobody…");
    auto receiver = register_app("tok-flying", SVC_B);
    EXPECT_THAT(request(request::ForceUnregister{"tok-flying"}), IsEmpty());
    EXPECT_EQ(logs.lines().back(),
              "info quelmard::distributor: unregistration for token tok-flyi… waits for its "
              "registration in flight");
    EXPECT_EQ(outcome(receiver), "pending");
    // The registration completes, and the unregistration follows at once.
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                ElementsAre("notify Registrations",
                            "connector NewEndpoint org.example.B tok-flying https://push.example/1 V1",
                            "notify Registrations", "transport Unregister ch-1"));
    EXPECT_EQ(outcome(receiver), "succeeded");
    EXPECT_EQ(disk(), one_app());
    EXPECT_THAT(event(event::Unregistered{"ch-1", 200}),
                ElementsAre("connector Unregistered org.example.B tok-flying not-requested V1"));
}

TEST_F(Engine, AnAppsRequestsTakeEffectInTheOrderItMadeThem) {
    // Something else is in flight, so that what the app asks for waits in the queue.
    online(one_app());
    auto other = register_app("tok-other", SVC_B);
    // Unregister, then Register: the registration is not answered from the store (which the
    // Unregister is about to empty) but follows the Unregister and gets a new endpoint.
    EXPECT_THAT(request(request::Unregister{TOKEN_A, SVC_A}), IsEmpty());
    auto again = register_app(TOKEN_A, SVC_A);
    EXPECT_EQ(outcome(again), "pending");
    event(event::Registered{"ch-1", "https://push.example/1", 200});
    EXPECT_THAT(event(event::Unregistered{"ch-a", 200}),
                ElementsAre("connector Unregistered org.example.A token-aaaa-1 requested V1",
                            "transport Register ch-2 None"));
    EXPECT_EQ(outcome(again), "pending");
    EXPECT_THAT(event(event::Registered{"ch-2", "https://push.example/new", 200}),
                ElementsAre("notify Registrations",
                            "connector NewEndpoint org.example.A token-aaaa-1 "
                            "https://push.example/new V1"));
    EXPECT_EQ(outcome(again), "succeeded");
    ASSERT_NE(disk().find(TOKEN_A), nullptr);
    EXPECT_EQ(disk().find(TOKEN_A)->endpoint, "https://push.example/new");

    // Unregister, Register, Unregister: the last one wins; the Register in between is cancelled
    // before anyone was told it succeeded.
    auto third = register_app("tok-third", SVC_B);
    request(request::Unregister{TOKEN_A, SVC_A});
    auto cancelled = register_app(TOKEN_A, SVC_A);
    request(request::Unregister{TOKEN_A, SVC_A});
    EXPECT_EQ(outcome(cancelled), "failed INTERNAL_ERROR");
    EXPECT_THAT(event(event::Registered{"ch-3", "https://push.example/3", 200}),
                Contains("transport Unregister ch-2"));
    EXPECT_THAT(event(event::Unregistered{"ch-2", 200}),
                ElementsAre("connector Unregistered org.example.A token-aaaa-1 requested V1"));
    EXPECT_EQ(disk().find(TOKEN_A), nullptr);
    EXPECT_EQ(engine->current(), std::nullopt);
    EXPECT_TRUE(engine->queue().empty());
}

TEST_F(Engine, AnAppMayEndOnlyWhatItOwnsAlsoWhileQueuedOrInFlight) {
    online(one_app());
    auto flying = register_app("tok-a-flying", SVC_A);
    auto queued = register_app("tok-a-queued", SVC_A);
    auto service_of = [&](const std::string& token) {
        auto [reply, receiver] = runtime::oneshot<std::optional<std::string>>();
        request(request::ServiceOf{token, std::move(reply)});
        return take(receiver);
    };
    for (const auto* token : {"token-aaaa-1", "tok-a-flying", "tok-a-queued"}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(service_of(token), SVC_A);
        // B knows the token, and the caller that owns nothing that holds it has "" here.
        for (const std::string& caller : {SVC_B, std::string()}) {
            EXPECT_THAT(request(request::Unregister{token, caller}), IsEmpty());
            EXPECT_THAT(logs.lines().back(), HasSubstr("ignoring the unregistration of token"));
        }
    }
    EXPECT_EQ(service_of("nobody"), std::nullopt);
    EXPECT_EQ(outcome(queued), "pending");
    EXPECT_EQ(engine->queue().size(), 1u);
    EXPECT_THAT(logs.lines().back(),
                Eq("warning quelmard::distributor: ignoring the unregistration of token tok-a-qu…: "
                   "it belongs to org.example.A, not the caller"));
    // The owner may.
    EXPECT_THAT(request(request::Unregister{"tok-a-queued", SVC_A}), IsEmpty());
    EXPECT_EQ(outcome(queued), "failed INTERNAL_ERROR");
}

TEST_F(Engine, UnregistrationResultForAnotherChannelLeavesTheCommandInFlight) {
    online(two_apps());
    request(request::Unregister{TOKEN_A, SVC_A});
    const auto deadline = engine->watchdog_deadline();
    EXPECT_THAT(event(event::Unregistered{"ch-b", 200}), IsEmpty());
    EXPECT_EQ(logs.lines().back(),
              "error quelmard::distributor: unregistration result for an unexpected channel ch-b");
    EXPECT_EQ(engine->watchdog_deadline(), deadline);
    EXPECT_THAT(event(event::Unregistered{"ch-a", 200}),
                ElementsAre("connector Unregistered org.example.A token-aaaa-1 requested V1"));
    EXPECT_THAT(event(event::Unregistered{"ch-a", 200}), IsEmpty());
    EXPECT_EQ(
        logs.lines().back(),
        "warning quelmard::distributor: unregistration result arrived with no request in flight");
}

TEST_F(Engine, UnregistrationThatCannotBeStoredChangesNothingAnywhere) {
    start(one_app(), [](MessageHistory& h) {
        ASSERT_TRUE(h.record_received(TOKEN_A, "ch-a", "1", "x").ok());
    });
    event(event::Connected{"u1"});
    break_dir(state_dir());
    // Neither the server nor the app hears of it, and the message log stays.
    for (bool force : {false, true}) {
        EXPECT_THAT(force ? request(request::ForceUnregister{TOKEN_A})
                          : request(request::Unregister{TOKEN_A, SVC_A}),
                    IsEmpty());
        EXPECT_THAT(logs.lines().back(),
                    StartsWith("error quelmard::distributor: could not persist unregistration: "
                               "creating "));
    }
    EXPECT_EQ(registrations().size(), 1u);
    EXPECT_EQ(messages(TOKEN_A).size(), 1u);
    EXPECT_EQ(engine->watchdog_deadline(), std::nullopt);
    repair_dir(state_dir());
    EXPECT_EQ(disk(), one_app());
}

// ---------------------------------------------------------------- delivery

TEST_F(Engine, PushIsRecordedDeliveredAndAcknowledgedOnlyAfterDelivery) {
    online(two_apps());
    EXPECT_THAT(event(event::Notification{"ch-b", "hello", "v1"}),
                ElementsAre("notify Messages(\"token-bbbb-2\")",
                            "connector Message org.example.B token-bbbb-2 [hello] v1 ch-b V2"));
    EXPECT_EQ(logs.lines().back(), "info quelmard::distributor: push for org.example.B (5 bytes)");
    auto listed = messages(TOKEN_B);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].delivered);

    EXPECT_THAT(feed(input::Delivered{"ch-b", "v1"}),
                ElementsAre("notify Messages(\"token-bbbb-2\")", "transport Ack ch-b v1"));
    EXPECT_TRUE(messages(TOKEN_B)[0].delivered);
    // An Ack never waits for an answer.
    EXPECT_EQ(engine->watchdog_deadline(), std::nullopt);
}

TEST_F(Engine, AnAppsAnswerNeverChoosesWhatIsAcknowledged) {
    online(two_apps());
    event(event::Notification{"ch-b", "x", "v1"});
    // The app answered with another id (here one that could also forge a log line): the push
    // counts as taken, and the server's own id is acknowledged.
    EXPECT_THAT(feed(input::Delivered{"ch-b", "v1", std::string("zzzzzzzzzzzz\nINFO fake")}),
                ElementsAre("notify Messages(\"token-bbbb-2\")", "transport Ack ch-b v1"));
    EXPECT_TRUE(messages(TOKEN_B)[0].delivered);
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: org.example.B answered push 'v1' with the "
                         "id 'zzzzzzzzzzzz\\nINFO fake'; acknowledging the server's id"));
    // The same id in the answer is what a well-behaved app sends: nothing to say.
    auto warnings = logs.lines().size();
    event(event::Notification{"ch-b", "y", "v2"});
    EXPECT_THAT(feed(input::Delivered{"ch-b", "v2", std::string("v2")}),
                Contains("transport Ack ch-b v2"));
    EXPECT_EQ(logs.lines().size(), warnings + 1);  // only the "push for" line
}

TEST_F(Engine, APushSentAgainReachesOnlyTheAppsThatDidNotTakeIt) {
    online(two_apps());
    event(event::Notification{"ch-a", "refused", "v1"});
    event(event::Notification{"ch-b", "taken", "v2"});
    ended(SVC_B, How::Answered);
    ended(SVC_A, How::Failed);
    for (int i = 0; i < 7; ++i) {  // offered again until A's push was let go
        later(AppCalls::MAX_REOFFER);
        ended(SVC_A, How::Failed);
    }
    ASSERT_EQ(engine->app_calls().pushes(SVC_A), 0u);

    // The server sends both again (an ntfy replay, or Autopush after a lost acknowledgement).
    EXPECT_THAT(event(event::Notification{"ch-a", "refused", "v1"}),
                ElementsAre("notify Messages(\"token-aaaa-1\")",
                            "connector Message org.example.A token-aaaa-1 [refused] v1 ch-a V1"));
    EXPECT_THAT(event(event::Notification{"ch-b", "taken", "v2"}),
                ElementsAre("transport Ack ch-b v2"));
    // No line per push sent again (a replay brings hundreds): one summary per session.
    EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("push 'v2'"))));
    // One record per push, however often it came.
    EXPECT_EQ(messages(TOKEN_A).size(), 1u);
    EXPECT_EQ(messages(TOKEN_B).size(), 1u);
    EXPECT_THAT(ended(SVC_A, How::Answered),
                ElementsAre("notify Messages(\"token-aaaa-1\")", "transport Ack ch-a v1"));
    EXPECT_TRUE(messages(TOKEN_A)[0].delivered);
    // Pushes without an id cannot be recognised: each one is new.
    event(event::Notification{"ch-a", "x", ""});
    EXPECT_THAT(event(event::Notification{"ch-a", "x", ""}), Contains(StartsWith("connector")));
    event(event::Disconnected{"connection closed by server", true});
    EXPECT_THAT(logs.lines(), Contains("info quelmard::distributor: 1 push(es) the server sent "
                                       "again had been taken before; acknowledged them again"));
}

// ---- budgets per app, cool-downs, offers again, joins and merges (AppCalls) ----

// Each app has a few calls with the connector at a time; the rest wait in the engine, which never
// stops taking input, so an app that takes nothing delays nobody else.
TEST_F(Engine, EachAppHasABudgetOfCallsSoAStuckAppHoldsUpNoOther) {
    online(two_apps());
    std::vector<std::string> handed;
    for (int i = 0; i < 6; ++i) {
        for (auto& e : event(event::Notification{"ch-a", "x", "a" + std::to_string(i)})) {
            if (e.rfind("connector", 0) == 0) handed.push_back(e);
        }
    }
    EXPECT_EQ(handed.size(), AppCalls::OUT_LIMIT);
    EXPECT_EQ(engine->app_calls().waiting(SVC_A), 2u);
    EXPECT_THAT(event(event::Notification{"ch-b", "y", "b0"}),
                Contains("connector Message org.example.B token-bbbb-2 [y] b0 ch-b V2"));
    EXPECT_THAT(registrations(), ::testing::SizeIs(2));  // the management queries are answered
    // The end of A's oldest call lets its next go; the one that was taken is acknowledged.
    EXPECT_THAT(ended(SVC_A, How::Answered),
                ElementsAre("notify Messages(\"token-aaaa-1\")", "transport Ack ch-a a0",
                            "connector Message org.example.A token-aaaa-1 [x] a4 ch-a V1"));
    EXPECT_EQ(engine->delivery_deadline(), std::nullopt);  // nothing waits for a time
    // A report for an app with nothing out changes nothing.
    EXPECT_THAT(ended("org.example.Nobody", How::Answered), IsEmpty());
}

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

// Beyond an app's bound a push is not held: neither recorded nor acknowledged, for the server to
// send again. Many small pushes fit (the bound is in bytes); the journal has one line when the
// first is turned away and the count with the renewal, not a line per push.
TEST_F(Engine, PushesBeyondAnAppsBoundStayUnacknowledged) {
    online(two_apps());
    const int pushes = 600;
    for (int i = 0; i < pushes; ++i) event(event::Notification{"ch-a", "x", std::to_string(i)});
    const std::size_t held = engine->app_calls().pushes(SVC_A);
    EXPECT_GE(held, 400u);  // 600 pushes of a byte do not fill 256 KiB by far
    EXPECT_EQ(held, static_cast<std::size_t>(pushes));
    const std::string fill(3500, 'f');
    int extra = 0;
    while (engine->app_calls().pushes(SVC_A) == held + static_cast<std::size_t>(extra)) {
        event(event::Notification{"ch-a", fill, "f" + std::to_string(extra++)});
    }
    for (int i = 0; i < 50; ++i) event(event::Notification{"ch-a", fill, "t" + std::to_string(i)});
    const std::size_t all = engine->app_calls().pushes(SVC_A);
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: no room for another push to "
                         "org.example.A (" + std::to_string(all) + " held); push 'f" +
                         std::to_string(extra - 1) + "' and those after it wait for the server "
                         "to send them again"));
    EXPECT_EQ(count_with(logs.lines(), "no room for another push"), 1u);
    EXPECT_EQ(engine->history().log(TOKEN_A)->total, all);  // only what is held is recorded
    // Payload bytes are bounded too, per app and in all.
    const std::string big(AppCalls::BYTES_LIMIT / 2 + 1, 'p');
    event(event::Notification{"ch-b", big, "b1"});
    event(event::Notification{"ch-b", big, "b2"});
    EXPECT_EQ(engine->app_calls().pushes(SVC_B), 1u);
    std::vector<std::string> acks;
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < all; ++i) {
        for (auto& e : ended(SVC_A, How::Answered)) {
            if (e.rfind("transport Ack", 0) == 0) acks.push_back(e);
            if (e == "transport Disconnect") sessions.push_back(e);
        }
    }
    // Once A took everything held for it, a new session brings what it was sent beyond that (the
    // server sends again what was not acknowledged), after the last acknowledgement.
    EXPECT_EQ(acks.size(), all);
    EXPECT_THAT(acks, Not(Contains("transport Ack ch-a t49")));
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_THAT(logs.lines(),
                Contains("info quelmard::distributor: org.example.A has taken what was held for "
                         "it; a new session brings the 51 pushes it was sent beyond that"));
}

// An app whose start ran out of time may take the push all the same (the bus hands it the call
// queued behind its activation): what it took is acknowledged and never offered again; the time-out
// only cools the app down.
TEST_F(Engine, APushTakenAfterASlowStartIsAcknowledgedAndOnlyCoolsTheAppDown) {
    online(two_apps());
    event(event::Notification{"ch-a", "x", "slow"});
    EXPECT_THAT(ended(SVC_A, How::TimedOut, true), Contains("transport Ack ch-a slow"));
    EXPECT_TRUE(messages(TOKEN_A)[0].delivered);
    EXPECT_THAT(logs.lines(), Contains("warning quelmard::distributor: org.example.A did not "
                                       "answer in time; its calls wait 10 s"));
    EXPECT_EQ(engine->app_calls().pushes(SVC_A), 0u);
    EXPECT_THAT(later(AppCalls::MAX_REOFFER), Not(Contains(StartsWith("connector"))));
}

// A call that times out cools its app down: its calls wait, longer while time-outs go on; any call
// answered in time ends it. Another app's calls never wait for it.
TEST_F(Engine, TimeOutsCoolTheAppDownLongerWhileTheyGoOn) {
    online(two_apps());
    for (int i = 0; i < 6; ++i) event(event::Notification{"ch-a", "x", "a" + std::to_string(i)});
    auto t0 = clock.now_;
    EXPECT_THAT(ended(SVC_A, How::TimedOut), Not(Contains(StartsWith("connector"))));
    EXPECT_THAT(logs.lines(), Contains("warning quelmard::distributor: org.example.A did not "
                                       "answer in time; its calls wait 10 s"));
    EXPECT_EQ(engine->delivery_deadline(), t0 + 10s);
    // The calls that went out before it time out too: that says nothing new.
    for (int i = 0; i < 3; ++i) ended(SVC_A, How::TimedOut);
    EXPECT_EQ(engine->delivery_deadline(), t0 + 10s);
    EXPECT_THAT(event(event::Notification{"ch-b", "y", "b0"}), Contains(StartsWith("connector")));

    later(9s);
    EXPECT_THAT(effects(), IsEmpty());
    // Once cooled down, four calls go: the two that waited, then the first two offered again.
    EXPECT_THAT(later(1s), ElementsAre(HasSubstr("] a4 "), HasSubstr("] a5 "),
                                       HasSubstr("] a0 "), HasSubstr("] a1 ")));
    ended(SVC_A, How::TimedOut);  // a fresh time-out: twice as long
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: org.example.A did not answer in time; "
                         "its calls wait 20 s"));
    EXPECT_EQ(engine->delivery_deadline(), clock.now_ + 20s);
    ended(SVC_A, How::Answered);  // it answers again: over
    later(10s);
    const auto before = logs.lines().size();
    ended(SVC_A, How::TimedOut);
    const auto lines = logs.lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                         lines.end()),
                Contains("warning quelmard::distributor: org.example.A did not answer in time; "
                         "its calls wait 10 s"));
}

// A push the app did not take stays unacknowledged and undelivered, and is offered again in the
// same session, the delay growing from 10 s to 10 min; after the offer at 10 min it waits for the
// server to send it again.
TEST_F(Engine, APushNotTakenIsOfferedAgainWithAGrowingDelay) {
    online(two_apps());
    event(event::Notification{"ch-b", "x", "v1"});
    const std::vector<int> delays = {10, 20, 40, 80, 160, 320, 600};
    for (int delay : delays) {
        EXPECT_THAT(ended(SVC_B, How::Failed), Not(Contains(StartsWith("transport"))));
        EXPECT_EQ(logs.lines().back(), "info quelmard::distributor: offering push 'v1' to "
                                       "org.example.B again in " +
                                           std::to_string(delay) + " s");
        EXPECT_FALSE(messages(TOKEN_B)[0].delivered);
        EXPECT_EQ(engine->delivery_deadline(), clock.now_ + std::chrono::seconds(delay));
        EXPECT_THAT(later(std::chrono::seconds(delay) - 1s), IsEmpty());
        EXPECT_THAT(later(1s), ElementsAre("connector Message org.example.B token-bbbb-2 [x] v1 "
                                           "ch-b V2"));
    }
    EXPECT_THAT(ended(SVC_B, How::Failed), IsEmpty());
    EXPECT_EQ(logs.lines().back(), "warning quelmard::distributor: org.example.B has not taken "
                                   "push 'v1'; it waits for the server to send it again");
    EXPECT_EQ(engine->delivery_deadline(), std::nullopt);
    EXPECT_EQ(engine->app_calls().pushes(SVC_B), 0u);

    // Taken at an offer again: acknowledged then, once.
    event(event::Notification{"ch-b", "x", "v2"});
    ended(SVC_B, How::TimedOut);
    EXPECT_THAT(later(10s), ElementsAre(HasSubstr("] v2 ")));
    EXPECT_THAT(ended(SVC_B, How::Answered),
                ElementsAre("notify Messages(\"token-bbbb-2\")", "transport Ack ch-b v2"));
    EXPECT_TRUE(messages(TOKEN_B)[0].delivered);
}

// An app updated while a push waits for it registers the same token over the other interface:
// the push goes out as the app is registered when it leaves, not as it was when it was held.
TEST_F(Engine, AHeldPushGoesOutOverTheInterfaceItsAppIsRegisteredWithNow) {
    online(two_apps());
    EXPECT_THAT(event(event::Notification{"ch-a", "x", "v1"}),
                Contains("connector Message org.example.A token-aaaa-1 [x] v1 ch-a V1"));
    ended(SVC_A, How::Failed);  // not running: offered again in 10 s
    std::vector<std::string> out;
    auto receiver = register_app(TOKEN_A, SVC_A, UpVersion::V2, std::nullopt, &out);
    EXPECT_EQ(outcome(receiver), "succeeded");
    EXPECT_THAT(out, ElementsAre(HasSubstr("connector NewEndpoint org.example.A")));
    EXPECT_THAT(later(10s),
                ElementsAre("connector Message org.example.A token-aaaa-1 [x] v1 ch-a V2"));
}

// The user's changes are answered once they are on disk, and a failure as a failure.
TEST_F(Engine, TheUsersChangesAreAnsweredAfterTheirWrites) {
    online(two_apps());
    engine->hand_out_history_writes();
    auto change = [&](auto make) {
        auto [reply, receiver] = runtime::oneshot<ChangeResult>();
        request(make(std::move(reply)));
        return std::move(receiver);
    };
    auto answer = [](runtime::ReplyReceiver<ChangeResult>& receiver) -> std::string {
        auto state = receiver.try_take();
        if (std::holds_alternative<runtime::Pending>(state)) return "pending";
        if (std::holds_alternative<runtime::Dropped>(state)) return "dropped";
        const auto& failure = std::get<ChangeResult>(state);
        return failure ? *failure : "done";
    };
    auto cleared = change([](auto r) { return request::ClearMessages{TOKEN_A, std::move(r)}; });
    auto again = change([](auto r) { return request::ClearMessages{TOKEN_B, std::move(r)}; });
    auto jobs = engine->take_file_jobs();
    ASSERT_EQ(jobs.size(), 2U);
    EXPECT_EQ(answer(cleared), "pending");
    (void)engine->on_file_written(jobs[0].token, jobs[0].ticket, Status{});
    EXPECT_EQ(answer(cleared), "done");
    EXPECT_EQ(answer(again), "pending");
    (void)engine->on_file_written(jobs[1].token, jobs[1].ticket, Status(Error("read-only")));
    EXPECT_EQ(answer(again), "could not clear a message log: read-only");

    // The state file cannot be written: answered at once, and nothing changed.
    break_dir(state_dir());
    auto removed = change([](auto r) { return request::ForceUnregister{TOKEN_A, std::move(r)}; });
    EXPECT_THAT(answer(removed), StartsWith("could not persist unregistration: "));
    auto recording =
        change([](auto r) { return request::SetRecordPayloads{true, std::move(r)}; });
    EXPECT_THAT(answer(recording), StartsWith("could not persist the record-payloads setting: "));
    repair_dir(state_dir());
    EXPECT_EQ(registrations().size(), 2U);
    // Nothing to write: answered at the end of the turn.
    auto unknown = change([](auto r) { return request::ForceUnregister{"nobody", std::move(r)}; });
    EXPECT_EQ(answer(unknown), "done");
}

// A push the server sends again while it is still in delivery (with the connector, waiting in the
// engine, or kept to be offered again) joins that delivery: no second call, one acknowledgement.
TEST_F(Engine, APushSentAgainWhileInDeliveryJoinsIt) {
    online(two_apps());
    event(event::Notification{"ch-b", "x", "v1"});
    EXPECT_THAT(event(event::Notification{"ch-b", "x", "v1"}), IsEmpty());
    EXPECT_EQ(logs.lines().back(), "info quelmard::distributor: push 'v1' for org.example.B is in "
                                   "delivery already; the copy joins it");
    ended(SVC_B, How::Failed);  // kept to be offered again
    EXPECT_THAT(event(event::Notification{"ch-b", "x", "v1"}), IsEmpty());
    EXPECT_THAT(later(10s), ElementsAre(HasSubstr("] v1 ")));
    EXPECT_THAT(ended(SVC_B, How::Answered), Contains("transport Ack ch-b v1"));
    EXPECT_EQ(messages(TOKEN_B).size(), 1u);
    EXPECT_EQ(engine->app_calls().pushes(SVC_B), 0u);
}

// Repeated re-registrations of a stored token answer at once; the NewEndpoint calls they bring
// merge while they wait, so only the latest reaches the app.
TEST_F(Engine, RepeatedReRegistrationsMergeTheirNewEndpoints) {
    online(two_apps());
    for (int i = 0; i < 4; ++i) event(event::Notification{"ch-a", "x", std::to_string(i)});
    for (int i = 0; i < 20; ++i) {
        auto reply = register_app(TOKEN_A, SVC_A);
        EXPECT_EQ(outcome(reply), "succeeded");
    }
    EXPECT_EQ(engine->app_calls().waiting(SVC_A), 1u);
    std::vector<std::string> calls;
    for (int i = 0; i < 4; ++i) {
        for (auto& e : ended(SVC_A, How::TimedOut)) {
            if (e.rfind("connector", 0) == 0) calls.push_back(e);
        }
    }
    for (auto& e : later(AppCalls::MAX_COOL_DOWN)) calls.push_back(e);
    EXPECT_THAT(calls, Contains("connector NewEndpoint org.example.A token-aaaa-1 "
                                "https://push.example/a V1"));
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.find("NewEndpoint") != c.npos; }),
              1);
}

// A push held for an app whose registration ended meanwhile is not handed over.
TEST_F(Engine, APushHeldForARegistrationThatEndedIsDropped) {
    online(two_apps());
    for (int i = 0; i < 5; ++i) event(event::Notification{"ch-a", "x", std::to_string(i)});
    request(request::ForceUnregister{TOKEN_A});
    event(event::Unregistered{"ch-a", 200});
    EXPECT_THAT(ended(SVC_A, How::Answered),
                ElementsAre("transport Ack ch-a 0",
                            "connector Unregistered org.example.A token-aaaa-1 not-requested V1"));
    EXPECT_EQ(engine->app_calls().pushes(SVC_A), 3u);  // those with the connector still end
}

// Apps "org.example.S0", ... with tokens "tok-0", ... on channels "ch-0", ...
State many_apps(int count) {
    State s;
    s.uaid = "u1";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        s.registrations.push_back(
            reg("tok-" + n, "org.example.S" + n, "ch-" + n, "https://push.example/" + n));
    }
    return s;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Not only the payload: the server's id (and channel, token, service) of every push held counts,
// and all of it is freed when the push is taken.
TEST_F(Engine, EveryByteHeldForAPushCountsInItsAppsBudget) {
    online(two_apps());
    const std::string id(100 * 1024, 'i');
    for (int i = 0; i < 3; ++i) event(event::Notification{"ch-a", "", id + std::to_string(i)});
    EXPECT_EQ(engine->app_calls().pushes(SVC_A), 2u);
    EXPECT_GE(engine->app_calls().bytes(SVC_A), 2 * id.size());
    EXPECT_EQ(engine->app_calls().total_bytes(), engine->app_calls().bytes(SVC_A));
    EXPECT_THAT(logs.lines(), Contains(HasSubstr("no room for another push to org.example.A")));
    ended(SVC_A, How::Answered);
    ended(SVC_A, How::Answered);
    EXPECT_EQ(engine->app_calls().total_bytes(), 0u);
    EXPECT_EQ(engine->app_calls().pool_used(), 0u);
    EXPECT_FALSE(engine->app_calls().tracks(SVC_A));
}

// Apps that never answer fill the pool for all apps, but not another app's own share: its first
// push goes out at once. A push larger than any budget goes alone (one at a time beyond the
// pool). Once the pool is half free again, a new session brings what it turned away, once.
TEST_F(Engine, NoAppCanStarveAnother) {
    online(many_apps(8));
    const std::string full(4096, 'p');
    std::vector<std::string> out;
    auto collect = [&](std::vector<std::string> effects) {
        for (auto& e : effects) out.push_back(std::move(e));
    };
    for (int app = 0; app < 6; ++app) {
        const std::string n = std::to_string(app);
        for (int i = 0; i < 64; ++i) {
            event(event::Notification{"ch-" + n, full, "s" + n + "-" + std::to_string(i)});
        }
    }
    EXPECT_THAT(logs.lines(), Contains(StartsWith("warning quelmard::distributor: no room left "
                                                  "among all apps' pushes for another push to "
                                                  "org.example.S5")));
    EXPECT_GE(engine->app_calls().pool_used(), AppCalls::POOL_BYTES - 8 * 1024);

    // The victim's first push goes out at once, and so does, once it took that one, a push of
    // 900 KiB, beyond the pool.
    EXPECT_THAT(event(event::Notification{"ch-6", "hi", "v-1"}),
                Contains("connector Message org.example.S6 tok-6 [hi] v-1 ch-6 V1"));
    EXPECT_THAT(ended("org.example.S6", How::Answered), Contains("transport Ack ch-6 v-1"));
    const std::string huge(900 * 1024, 'h');
    auto big = event(event::Notification{"ch-6", huge, "v-2"});
    EXPECT_EQ(count_starting(big, "connector Message org.example.S6"), 1u);
    // Another app's huge push waits while that one is beyond the pool.
    EXPECT_EQ(count_starting(event(event::Notification{"ch-7", huge, "w-1"}), "connector"), 0u);
    EXPECT_EQ(engine->app_calls().pushes("org.example.S7"), 0u);
    collect(ended("org.example.S6", How::Answered));
    EXPECT_THAT(out, Contains("transport Ack ch-6 v-2"));

    // The stalled apps take most of what they hold at last: the pool frees up, and one new
    // session brings back what was turned away (while every app still holds some).
    for (int round = 0; round < 50; ++round) {
        for (int app = 0; app < 4; ++app) collect(ended("org.example.S" + std::to_string(app),
                                                        How::Answered));
    }
    // Only once the app turned away takes something is a session worth renewing for it.
    EXPECT_EQ(std::count(out.begin(), out.end(), "transport Disconnect"), 0);
    collect(ended("org.example.S4", How::Answered));
    EXPECT_EQ(std::count(out.begin(), out.end(), "transport Disconnect"), 1);
    EXPECT_THAT(logs.lines(),
                Contains(AllOf(StartsWith("info quelmard::distributor: room among all apps' "
                                          "pushes is free again; a new session brings the "),
                               EndsWith(" pushes turned away for org.example.S4"))));
}

// A session is renewed for an app only once it took what was held for it: at once, every time,
// while it keeps taking (a backlog many times its bound comes at its pace); never for an app that
// takes nothing; and no more often than an app that takes a push now and then takes them.
TEST_F(Engine, SessionsAreRenewedOnlyForPushesTaken) {
    online(one_app());
    auto renewed = [&] {
        event(event::Disconnected{"", true});
        event(event::Connected{"u1"});
    };
    // A busy app: ten renewals in a row, each at once.
    for (int round = 0; round < 10; ++round) {
        const std::size_t held = overflow("ch-a", SVC_A, "r" + std::to_string(round) + "-");
        std::vector<std::string> out;
        for (std::size_t i = 0; i < held; ++i) {
            for (auto& e : ended(SVC_A, How::Answered)) out.push_back(e);
        }
        EXPECT_THAT(out, Contains("transport Disconnect")) << round;
        EXPECT_EQ(engine->delivery_deadline(), std::nullopt);
        renewed();
    }
    EXPECT_EQ(engine->renewals(), 10u);

    // An app that never answers, nor takes what it is offered again: no renewal at all, however
    // long it holds its pushes and whenever they are let go.
    overflow("ch-a", SVC_A, "n-");
    for (int minute = 0; minute < 120; ++minute) {
        // An hour of time-outs (the app cools down), then an hour of refusals.
        const How how = minute < 60 ? How::TimedOut : How::Failed;
        while (engine->app_calls().out(SVC_A) > 0) {
            EXPECT_THAT(ended(SVC_A, how), Not(Contains("transport Disconnect")));
        }
        EXPECT_THAT(later(1min), Not(Contains("transport Disconnect"))) << minute;
    }
    EXPECT_EQ(engine->app_calls().pushes(SVC_A), 0u);  // all let go
    EXPECT_EQ(engine->renewals(), 10u);

    // An app that takes one push a minute and refuses the rest: each renewal follows pushes
    // taken, so there are fewer renewals than minutes.
    renewed();
    const std::uint64_t before = engine->renewals();
    int minutes = 0;
    for (int session = 0; session < 5; ++session) {
        overflow("ch-a", SVC_A, "m" + std::to_string(session) + "-");
        for (int i = 0; i < 90 && engine->renewals() == before + session; ++i, ++minutes) {
            ended(SVC_A, How::Answered);
            for (std::size_t k = 1; k < AppCalls::OUT_LIMIT; ++k) ended(SVC_A, How::Failed);
            later(1min);
        }
        if (engine->renewals() > before + session) renewed();
    }
    EXPECT_GE(engine->renewals(), before + 1);
    EXPECT_LE(engine->renewals() - before, static_cast<std::uint64_t>(minutes));
}

// A push held for a registration that ends goes with it: it never reaches a later registration
// of the same token, nor is it acknowledged on the old channel.
TEST_F(Engine, APushOfAnEndedRegistrationNeverReachesTheNextOneOfItsToken) {
    online(two_apps());
    event(event::Notification{"ch-a", "old", "v1"});
    ended(SVC_A, How::Failed);  // kept to be offered again
    request(request::Unregister{TOKEN_A, SVC_A});
    event(event::Unregistered{"ch-a", 200});
    EXPECT_EQ(engine->app_calls().pushes(SVC_A), 0u);
    auto reply = register_app(TOKEN_A, SVC_A);
    std::vector<std::string> out = event(event::Registered{"ch-1", "https://push.example/n", 200});
    EXPECT_EQ(outcome(reply), "succeeded");
    for (int i = 0; i < 3; ++i) {
        for (auto& e : ended(SVC_A, How::Answered)) out.push_back(e);
    }
    for (auto& e : later(AppCalls::MAX_REOFFER)) out.push_back(e);
    EXPECT_THAT(out, Not(Contains(HasSubstr("Message"))));
    EXPECT_THAT(out, Not(Contains(HasSubstr("Ack"))));
    EXPECT_EQ(engine->app_calls().pushes(SVC_A), 0u);
}

// A switch of interface version costs a write of the state: it is charged to the token's
// re-registration budget, and refused (not answered as a success) beyond it.
TEST_F(Engine, VersionSwitchesAreChargedToTheReRegistrationBudget) {
    online(two_apps());
    std::vector<std::string> outcomes;
    for (int i = 0; i < 10; ++i) {
        auto reply = register_app(TOKEN_A, SVC_A, i % 2 == 0 ? UpVersion::V2 : UpVersion::V1);
        outcomes.push_back(outcome(reply));
    }
    // Three switches within the burst; then each switch is refused, and each request for the
    // version it has is answered.
    EXPECT_THAT(outcomes, ElementsAre("succeeded", "succeeded", "succeeded",
                                      "failed INTERNAL_ERROR", "succeeded",
                                      "failed INTERNAL_ERROR", "succeeded",
                                      "failed INTERNAL_ERROR", "succeeded",
                                      "failed INTERNAL_ERROR"));
    EXPECT_EQ(count_starting(logs.lines(), "info quelmard::distributor: org.example.A switched"),
              static_cast<std::size_t>(Distributor::NEW_ENDPOINT_BURST));
    EXPECT_EQ(disk().find(TOKEN_A)->version, UpVersion::V2);
    // Asking again with the version it has is answered; the next switch is in budget once the
    // interval has passed.
    auto same = register_app(TOKEN_A, SVC_A, UpVersion::V2);
    EXPECT_EQ(outcome(same), "succeeded");
    clock.advance(Distributor::NEW_ENDPOINT_INTERVAL);
    auto later_switch = register_app(TOKEN_A, SVC_A, UpVersion::V1);
    EXPECT_EQ(outcome(later_switch), "succeeded");
    EXPECT_EQ(disk().find(TOKEN_A)->version, UpVersion::V1);
}

// Calls that went out before a cool-down began and time out after it ended (an app's lane runs
// them one after another, 8 s each) do not make it grow.
TEST_F(Engine, StaleTimeOutsDoNotMakeACoolDownGrow) {
    online(two_apps());
    for (int i = 0; i < 4; ++i) event(event::Notification{"ch-a", "x", "a" + std::to_string(i)});
    ended(SVC_A, How::TimedOut);
    for (int i = 0; i < 3; ++i) {
        clock.advance(8s);
        ended(SVC_A, How::TimedOut);
    }
    EXPECT_EQ(count_starting(logs.lines(), "warning quelmard::distributor: org.example.A did not "
                                           "answer in time"),
              1u);
    // A call that went out after the cool-down and times out does.
    later(1s);
    ended(SVC_A, How::TimedOut);
    EXPECT_THAT(logs.lines(), Contains("warning quelmard::distributor: org.example.A did not "
                                       "answer in time; its calls wait 20 s"));
}

// An endpoint or an unregistration the app did not take is told again, with the delays of a push.
TEST_F(Engine, AnEndpointOrUnregistrationTheAppDidNotTakeIsToldAgain) {
    online(two_apps());
    register_app(TOKEN_A, SVC_A);
    EXPECT_THAT(ended(SVC_A, How::Failed), IsEmpty());
    EXPECT_EQ(logs.lines().back(),
              "info quelmard::distributor: telling org.example.A of its endpoint again in 10 s");
    EXPECT_THAT(later(10s), ElementsAre("connector NewEndpoint org.example.A token-aaaa-1 "
                                        "https://push.example/a V1"));
    ended(SVC_A, How::Answered);
    EXPECT_THAT(later(AppCalls::MAX_REOFFER), IsEmpty());

    // The user's removal tells the app at once; the server's answer comes later.
    EXPECT_THAT(request(request::ForceUnregister{TOKEN_B}),
                Contains("connector Unregistered org.example.B token-bbbb-2 not-requested V2"));
    event(event::Unregistered{"ch-b", 200});
    ended(SVC_B, How::TimedOut);
    EXPECT_EQ(logs.lines().back(), "info quelmard::distributor: telling org.example.B of its "
                                   "unregistration again in 10 s");
    EXPECT_THAT(later(10s), ElementsAre("connector Unregistered org.example.B token-bbbb-2 "
                                        "not-requested V2"));
}

// Marks of a session that ended do not renew the next one (it brings every push again anyway), and
// nothing is kept for an app that holds nothing once its cool-down is over.
TEST_F(Engine, NothingOfAnOldSessionOrAnIdleAppIsKept) {
    online(one_app());
    const std::size_t held = overflow("ch-a", SVC_A, "");
    event(event::Disconnected{"lost", true});
    retry();
    event(event::Connected{"u1"});
    std::vector<std::string> out;
    for (std::size_t i = 0; i < held; ++i) {
        for (auto& e : ended(SVC_A, How::Answered)) out.push_back(e);
    }
    EXPECT_EQ(engine->app_calls().pushes(SVC_A), 0u);
    EXPECT_THAT(out, Not(Contains("transport Disconnect")));

    // A push that timed out, then a new identity: its channel is gone, and so is the push.
    event(event::Notification{"ch-a", "x", "late"});
    ended(SVC_A, How::TimedOut);
    EXPECT_TRUE(engine->app_calls().tracks(SVC_A));
    event(event::Disconnected{"lost", true});
    retry();
    event(event::Connected{"u2"});
    EXPECT_EQ(engine->app_calls().pushes(SVC_A), 0u);
    later(10s);
    EXPECT_FALSE(engine->app_calls().tracks(SVC_A));
}

TEST_F(Engine, PushForAnUnknownChannelIsAcknowledgedAndTheChannelGivenBack) {
    online(one_app());
    EXPECT_THAT(event(event::Notification{"ch-x", "hello", "v1"}),
                ElementsAre("transport Unregister ch-x", "transport Ack ch-x v1"));
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: push for unknown channel ch-x"));
    EXPECT_THAT(messages(TOKEN_A), IsEmpty());
    // Given back once only.
    EXPECT_THAT(event(event::Notification{"ch-x", "hello", "v2"}),
                ElementsAre("transport Ack ch-x v2"));

    // A push on the channel of the registration in flight waits for its answer instead.
    auto receiver = register_app("tok-new", SVC_B);
    EXPECT_THAT(event(event::Notification{"ch-1", "early", "v3"}), IsEmpty());
    EXPECT_EQ(outcome(receiver), "pending");
}

TEST_F(Engine, PushForAnUnknownNtfyTopicIsOnlyAcknowledged) {
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "", "");
    s.uaid.reset();
    online(s);
    EXPECT_THAT(event(event::Notification{"tp-x", "hello", "m1"}),
                ElementsAre("transport Ack tp-x m1"));
}

TEST_F(Engine, PushThatCannotBeRecordedIsStillDeliveredAndAcknowledged) {
    online(one_app());
    break_dir(history_dir());
    EXPECT_THAT(event(event::Notification{"ch-a", "", "v1"}),
                ElementsAre("notify Messages(\"token-aaaa-1\")",
                            "connector Message org.example.A token-aaaa-1 [] v1 ch-a V1"));
    auto lines = logs.lines();
    EXPECT_THAT(lines, Contains("info quelmard::distributor: push for org.example.A (0 bytes)"));
    EXPECT_THAT(
        lines.back(),
        StartsWith(
            "warning quelmard::distributor: could not record the push in the message log: "));
    EXPECT_THAT(feed(input::Delivered{"ch-a", "v1"}), ElementsAre("transport Ack ch-a v1"));
}

TEST_F(Engine, DeliveryThatCannotBeRecordedIsStillAcknowledged) {
    online(one_app());
    event(event::Notification{"ch-a", "x", "v1"});
    break_dir(history_dir());
    EXPECT_THAT(feed(input::Delivered{"ch-a", "v1"}), Contains("transport Ack ch-a v1"));
    EXPECT_FALSE(engine->history().log(TOKEN_A)->records[0].delivered);
    EXPECT_THAT(logs.lines().back(),
                StartsWith("warning quelmard::distributor: could not record the delivery: "));
}

TEST_F(Engine, DeliveryForARemovedRegistrationIsStillAcknowledged) {
    online(one_app());
    EXPECT_THAT(feed(input::Delivered{"ch-gone", "v7"}), ElementsAre("transport Ack ch-gone v7"));
}

TEST_F(Engine, PushWithoutAVersionIsNeverAcknowledged) {
    online(one_app());
    event(event::Notification{"ch-a", "x", ""});
    EXPECT_THAT(feed(input::Delivered{"ch-a", ""}),
                ElementsAre("notify Messages(\"token-aaaa-1\")"));
    EXPECT_TRUE(messages(TOKEN_A)[0].delivered);
}

TEST_F(Engine, AcksNeverHoldTheQueue) {
    online(two_apps());
    // Two pushes for A are delivered while B's registration is in flight: both Acks and the
    // Register queued behind them leave as soon as the registration is answered.
    auto first = register_app("tok-new", SVC_B);
    event(event::Notification{"ch-a", "1", "v1"});
    event(event::Notification{"ch-a", "2", "v2"});
    EXPECT_THAT(feed(input::Delivered{"ch-a", "v1"}), Not(Contains(StartsWith("transport"))));
    EXPECT_THAT(feed(input::Delivered{"ch-a", "v2"}), Not(Contains(StartsWith("transport"))));
    auto second = register_app("tok-other", SVC_B);
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                ElementsAre("notify Registrations",
                            "connector NewEndpoint org.example.B tok-new https://push.example/1 V1",
                            "transport Ack ch-a v1", "transport Ack ch-a v2",
                            "transport Register ch-2 None"));
    EXPECT_EQ(outcome(first), "succeeded");
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 30s);
}

TEST_F(Engine, AckWaitsForTheNetworkAndTheNextSession) {
    online(one_app());
    EXPECT_THAT(feed(input::Network{false}), ElementsAre("transport Disconnect"));
    EXPECT_THAT(feed(input::Delivered{"ch-a", "v1"}), IsEmpty());
    EXPECT_THAT(event(event::Disconnected{"", true}), ElementsAre("notify Status"));
    EXPECT_EQ(status().first, ConnectionStatus::Offline);
    EXPECT_THAT(feed(input::Network{true}), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Ack ch-a v1"));
}

// ---------------------------------------------------------------- supervision

std::vector<std::string> retry_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.find("retrying in ") != std::string::npos)
            out.push_back(l.substr(l.find("retrying in ")));
    }
    return out;
}

TEST_F(Engine, FailedConnectsBackOffFromARandomFirstDelayByHalfUpTo1800Seconds) {
    start(one_app());
    random.draws = {20};
    std::vector<std::string> expected;
    bool first = true;
    for (int seconds : {20, 30, 45, 67, 101, 151, 227, 341, 512, 768, 1153, 1729, 1800, 1800}) {
        // The first failure brings an error (StatusChanged, though the status stays Offline);
        // the same error again changes nothing a client sees.
        EXPECT_EQ(event(event::Disconnected{"could not connect: refused", true}),
                  first ? std::vector<std::string>{"notify Status"} : std::vector<std::string>{});
        first = false;
        EXPECT_EQ(engine->watchdog_deadline(), std::nullopt);
        ASSERT_TRUE(engine->retry_deadline().has_value());
        const auto wait = *engine->retry_deadline() - clock.now_;
        EXPECT_GE(wait, std::chrono::seconds(seconds));
        EXPECT_LT(wait, std::chrono::seconds(seconds + 1));
        expected.push_back("retrying in " + std::to_string(seconds) + " seconds");
        clock.advance(wait);
        EXPECT_THAT(retry(), ElementsAre("transport Connect Some(\"u1\")"));
    }
    EXPECT_EQ(retry_lines(logs.lines()), expected);
    EXPECT_THAT(random.ranges, ElementsAre(std::pair<std::uint32_t, std::uint32_t>{15, 39}));
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Offline, "could not connect: refused"}));

    // A confirmed session starts the next series with a fresh draw.
    random.draws = {39};
    event(event::Connected{"u1"});
    event(event::Disconnected{"gone", true});
    EXPECT_EQ(random.ranges.size(), 2u);
    EXPECT_EQ(retry_lines(logs.lines()).back(), "retrying in 39 seconds");
}

// Failed sessions are logged under the transport in use: each at info, and once at warn at the third
// failure in a row or when the series has lasted a minute, whichever comes first; the session that
// works again after that warning is worth one too. A failure that stops the retries is a warning at
// once.
TEST_F(Engine, FailuresThatGoOnAreWarnedOfOnceUnderTheTransportsTarget) {
    struct Case {
        const char* name;
        std::chrono::seconds before_second;  // from the first failure's retry to the second failure
        const char* warning;                 // with the failure it comes with
        int warned_at;
    };
    const Case cases[] = {
        // Quick failures: the third one warns (20 s + 30 s of waiting, under a minute).
        {"third failure", std::chrono::seconds(0),
         "warning quelmard::autopush: the push connection keeps failing: 3 attempts in 1 min, the "
         "last: could not connect: refused; still retrying",
         3},
        // A slow second failure (the attempt itself took 45 s): a minute has passed at the second.
        {"one minute", std::chrono::seconds(45),
         "warning quelmard::autopush: the push connection keeps failing: 2 attempts in 1 min, the "
         "last: could not connect: refused; still retrying",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture autopush{log::AUTOPUSH};
        start(one_app());
        random.draws = {20};
        std::vector<int> warned;
        for (int attempt = 1; attempt <= 8; ++attempt) {
            event(event::Disconnected{"could not connect: refused", true});
            if (autopush.lines().back().starts_with("warning")) {
                warned.push_back(attempt);
                EXPECT_EQ(autopush.lines().back(), c.warning);
            }
            clock.advance(*engine->retry_deadline() - clock.now_);
            retry();
            if (attempt == 1) clock.advance(c.before_second);
        }
        // The first failure is only information; the warning comes once.
        EXPECT_EQ(autopush.lines().front(),
                  "info quelmard::autopush: push session ended: could not connect: refused");
        EXPECT_THAT(warned, ElementsAre(c.warned_at));
        event(event::Connected{"u1"});
        EXPECT_THAT(autopush.lines().back(),
                    StartsWith("warning quelmard::autopush: the push connection works again, "
                               "after 8 failed attempts in "));
        // A new series starts from nothing: one failure is no warning.
        event(event::Disconnected{"socket error: reset", true});
        EXPECT_EQ(autopush.lines().back(),
                  "info quelmard::autopush: push session ended: socket error: reset");
    }
}

TEST_F(Engine, FailureThatStopsTheRetriesIsAWarningUnderTheNtfyTarget) {
    LogCapture ntfy{log::NTFY};
    LogCapture autopush{log::AUTOPUSH};
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "", "token");
    start(s);
    event(event::Disconnected{"ntfy refused the login (HTTP 401)", false});
    EXPECT_THAT(ntfy.lines(), ElementsAre("warning quelmard::ntfy: push session ended: ntfy "
                                          "refused the login (HTTP 401)"));
    EXPECT_THAT(autopush.lines(), IsEmpty());
}

TEST_F(Engine, LostSessionWaitsThenReconnectsThenRetriesTheCommandInFlight) {
    online(one_app());
    random.draws = {17};
    auto receiver = register_app("tok-new", SVC_B);
    effects();
    EXPECT_THAT(event(event::Disconnected{"socket error: reset", true}),
                ElementsAre("notify Status"));
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Offline, "socket error: reset"}));
    EXPECT_EQ(engine->retry_deadline(), clock.now_ + 17s);
    EXPECT_EQ(engine->next_wakeup(), clock.now_ + 17s);
    EXPECT_EQ(outcome(receiver), "pending");

    clock.advance(17s);
    EXPECT_THAT(retry(), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Register ch-2 None"));
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Online, ""}));
    event(event::Registered{"ch-2", "https://push.example/2", 200});
    EXPECT_EQ(outcome(receiver), "succeeded");
}

// A session that a ping found dead had died silently (a NAT forgot it): the server may hold
// pushes since, so the next session starts at once, on the network's own keep-alive; a failure of
// that one backs off as usual. What the pings taught is kept per network, across restarts.
TEST_F(Engine, SilentlyDeadSessionReconnectsAtOnceOnTheNetworksKeepAlive) {
    online(one_app());
    EXPECT_EQ(engine->keepalive_seed(), (net::KeepAliveSeed{"default", {}}));
    const net::IdleLimit learned{200, 260, 4102444800};
    EXPECT_THAT(event(event::KeepAlive{"default", learned}), IsEmpty());
    EXPECT_EQ(engine->state().keepalive.at("default"), learned);
    EXPECT_EQ(engine->keepalive_seed(), (net::KeepAliveSeed{"default", learned}));

    EXPECT_THAT(event(event::Disconnected{"no answer to ping within 30s", true, true}),
                ElementsAre("notify Status", "transport Connect Some(\"u1\")"));
    EXPECT_EQ(engine->retry_deadline(), std::nullopt);
    EXPECT_THAT(event(event::Disconnected{"could not connect: refused", true}),
                ElementsAre("notify Status"));
    EXPECT_TRUE(engine->retry_deadline().has_value());

    // Another network has its own; the first is kept, on disk too.
    const std::string cellular = "/net/connman/service/cellular_24405_context1";
    feed(input::Network{false});
    feed(input::Network{true, cellular});
    EXPECT_EQ(engine->keepalive_seed(), (net::KeepAliveSeed{cellular, {}}));
    EXPECT_EQ(disk().keepalive.at("default"), learned);
}

// The first session starts before the network monitor has named the network. Once it does, the
// session's learning is that network's when it started from the same knowledge; otherwise a new
// session takes that network's keep-alive, at once.
TEST_F(Engine, ANetworkNamedWhileTheSessionRunsRenewsItOnItsKeepAlive) {
    online(one_app());
    const std::string cellular = "/net/connman/service/cellular_24405_context1";
    EXPECT_THAT(feed(input::Network{true, cellular}), IsEmpty());
    EXPECT_THAT(event(event::KeepAlive{"default", net::IdleLimit{90, 0, 0}}), IsEmpty());
    EXPECT_EQ(engine->state().keepalive.count("default"), 0u);
    EXPECT_EQ(engine->state().keepalive.at(cellular), (net::IdleLimit{90, 0, 0}));

    const std::string wifi = "/net/connman/service/wifi_home_managed_psk";
    EXPECT_THAT(feed(input::Network{true, wifi}), ElementsAre("transport Disconnect"));
    EXPECT_THAT(event(event::Disconnected{"", true}),
                ElementsAre("notify Status", "transport Connect Some(\"u1\")"));
    EXPECT_EQ(engine->keepalive_seed().network, wifi);
    EXPECT_THAT(event(event::Connected{"u1"}), ElementsAre("notify Status"));
    EXPECT_THAT(feed(input::Network{true, wifi}), IsEmpty());
}

TEST_F(Engine, LostFirstSessionStillReconnectsForAQueuedRegistration) {
    start();
    auto receiver = register_app("tok-new", SVC_A);
    effects();
    EXPECT_THAT(event(event::Disconnected{"could not connect: refused", true}),
                ElementsAre("notify Status"));
    ASSERT_TRUE(engine->retry_deadline().has_value());
    clock.advance(*engine->retry_deadline() - clock.now_);
    EXPECT_THAT(retry(), ElementsAre("transport Connect None"));
    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Register ch-1 None"));
}

TEST_F(Engine, SessionEndWithoutRetryQueuesNothingAndKeepsTheReason) {
    start(one_app());
    // Offline before and after: the new error alone is announced.
    EXPECT_THAT(event(event::Disconnected{"server rejected hello with status 409", false}),
                ElementsAre("notify Status"));
    EXPECT_EQ(engine->next_wakeup(), std::nullopt);
    EXPECT_EQ(status(),
              (StatusReply{ConnectionStatus::Offline, "server rejected hello with status 409"}));
    // The user asks: at once, without a delay.
    EXPECT_THAT(request(request::Reconnect{}), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_THAT(event(event::Disconnected{"", false}), IsEmpty());
    EXPECT_EQ(status().second, "server rejected hello with status 409");
}

TEST_F(Engine, NewUaidReRegistersEveryAppInStoredOrder) {
    start(two_apps());
    EXPECT_THAT(event(event::Connected{"u2"}),
                ElementsAre("notify Status", "transport Register ch-1 None"));
    EXPECT_THAT(logs.lines(), Contains("warning quelmard::distributor: Autopush issued a new UAID; "
                                       "re-registering every connector"));
    State on_disk = disk();
    EXPECT_EQ(on_disk.uaid, "u2");
    ASSERT_EQ(on_disk.registrations.size(), 2u);
    EXPECT_EQ(on_disk.registrations[0], reg(TOKEN_A, SVC_A, std::nullopt, std::nullopt));
    EXPECT_EQ(on_disk.registrations[1],
              reg(TOKEN_B, SVC_B, std::nullopt, std::nullopt, UpVersion::V2));

    // Each command in flight has its own time limit, counted from its own start.
    clock.advance(20s);
    EXPECT_THAT(
        event(event::Registered{"ch-1", "https://push.example/a2", 200}),
        ElementsAre("notify Registrations",
                    "connector NewEndpoint org.example.A token-aaaa-1 https://push.example/a2 V1",
                    "transport Register ch-2 None"));
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 30s);
    EXPECT_THAT(
        event(event::Registered{"ch-2", "https://push.example/b2", 200}),
        ElementsAre("notify Registrations",
                    "connector NewEndpoint org.example.B token-bbbb-2 https://push.example/b2 V2"));
    on_disk = disk();
    EXPECT_EQ(on_disk.registrations[0], reg(TOKEN_A, SVC_A, "ch-1", "https://push.example/a2"));
    EXPECT_EQ(on_disk.registrations[1],
              reg(TOKEN_B, SVC_B, "ch-2", "https://push.example/b2", UpVersion::V2));
}

TEST_F(Engine, NewUaidThatCannotBeStoredStillReRegisters) {
    start(two_apps());
    break_dir(state_dir());
    EXPECT_THAT(event(event::Connected{"u2"}),
                ElementsAre("notify Status", "transport Register ch-1 None"));
    EXPECT_THAT(
        logs.lines(),
        Contains(StartsWith("error quelmard::distributor: could not persist session state: ")));
    EXPECT_EQ(engine->state(), two_apps());
    repair_dir(state_dir());
    EXPECT_EQ(disk(), two_apps());
}

TEST_F(Engine, SameUaidOrNoneChangesNothingStored) {
    start(two_apps());
    EXPECT_THAT(event(event::Connected{"u1"}), ElementsAre("notify Status"));
    EXPECT_EQ(disk(), two_apps());
    EXPECT_THAT(event(event::Connected{std::nullopt}), IsEmpty());
    EXPECT_EQ(disk(), two_apps());
}

TEST_F(Engine, RegistrationLeftWithoutAnEndpointIsRegisteredAgain) {
    start(one_app());
    EXPECT_THAT(event(event::Connected{"u2"}),
                ElementsAre("notify Status", "transport Register ch-1 None"));
    // The re-registration is refused: the registration has no endpoint now.
    EXPECT_THAT(event(event::Registered{"ch-1", std::nullopt, 409}), IsEmpty());
    EXPECT_EQ(disk().find(TOKEN_A)->endpoint, std::nullopt);
    // The app asks again: that goes to the server, not answered "succeeded" without an endpoint.
    std::vector<std::string> out;
    auto receiver = register_app(TOKEN_A, SVC_A, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(out, ElementsAre("transport Register ch-2 None"));
    clock.advance(30s);
    EXPECT_THAT(watchdog(), ElementsAre("transport Disconnect"));
    EXPECT_EQ(outcome(receiver), "failed INTERNAL_ERROR");
    // Dropped by the watchdog too; the next session registers it again by itself.
    event(event::Disconnected{"", true});
    clock.advance(*engine->retry_deadline() - clock.now_);
    EXPECT_THAT(retry(), ElementsAre("transport Connect Some(\"u2\")"));
    EXPECT_THAT(event(event::Connected{"u2"}),
                ElementsAre("notify Status", "transport Register ch-3 None"));
    EXPECT_THAT(event(event::Registered{"ch-3", "https://push.example/3", 200}),
                ElementsAre("notify Registrations",
                            "connector NewEndpoint org.example.A token-aaaa-1 https://push.example/3 V1"));
    EXPECT_EQ(disk().find(TOKEN_A)->endpoint, "https://push.example/3");
}

TEST_F(Engine, FirstUaidIsStoredWithoutReRegistering) {
    State s = one_app();
    s.uaid.reset();
    start(s);
    EXPECT_THAT(event(event::Connected{"u9"}), ElementsAre("notify Status"));
    EXPECT_EQ(disk().uaid, "u9");
    EXPECT_EQ(disk().registrations, one_app().registrations);
}

TEST_F(Engine, ConnectedWithNothingToDoChangesNothing) {
    start();
    EXPECT_THAT(event(event::Connected{"u1"}), IsEmpty());
    EXPECT_EQ(status().first, ConnectionStatus::Idle);
    EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(Engine, NetworkDownClosesTheSessionAndUpReopensItAtOnce) {
    online(one_app());
    EXPECT_THAT(feed(input::Network{false}), ElementsAre("transport Disconnect"));
    EXPECT_EQ(logs.lines().back(), "info quelmard::distributor: network is down");
    EXPECT_THAT(event(event::Disconnected{"", true}), ElementsAre("notify Status"));
    EXPECT_EQ(status().first, ConnectionStatus::Offline);
    EXPECT_EQ(engine->next_wakeup(), std::nullopt);

    // While down, only a Disconnect may start.
    std::vector<std::string> out;
    auto receiver = register_app("tok-new", SVC_B, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(out, IsEmpty());
    EXPECT_THAT(feed(input::Network{false}), IsEmpty());

    EXPECT_THAT(feed(input::Network{true}), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_EQ(logs.lines().back(), "info quelmard::distributor: network is up");
    EXPECT_THAT(retry_lines(logs.lines()), IsEmpty());
    EXPECT_THAT(event(event::Connected{"u1"}),
                ElementsAre("notify Status", "transport Register ch-1 None"));
}

// A session renewal's ordered close waits behind the acknowledgements queued before it; when the
// network goes down meanwhile, the close goes first, as only a Disconnect may start without one.
TEST_F(Engine, NetworkDownPutsAQueuedRenewalFirst) {
    online(two_apps());
    auto receiver = register_app("tok-new", SVC_B);  // in flight: the rest waits behind it
    const std::size_t held = overflow("ch-a", SVC_A, "");
    for (std::size_t i = 0; i < held; ++i) ended(SVC_A, How::Answered);
    ASSERT_TRUE(std::holds_alternative<command::Disconnect>(engine->queue().back()));
    EXPECT_THAT(feed(input::Network{false}), IsEmpty());
    EXPECT_THAT(event(event::Registered{"ch-1", "https://push.example/1", 200}),
                Contains("transport Disconnect"));
    EXPECT_THAT(event(event::Disconnected{"", true}), ElementsAre("notify Status"));
    EXPECT_EQ(status().first, ConnectionStatus::Offline);
    EXPECT_EQ(outcome(receiver), "succeeded");
}

TEST_F(Engine, NetworkUpCancelsAPendingRetryDelay) {
    start(one_app());
    event(event::Disconnected{"could not connect: unreachable", true});
    ASSERT_TRUE(engine->retry_deadline().has_value());
    feed(input::Network{false});
    EXPECT_THAT(feed(input::Network{true}), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_EQ(engine->retry_deadline(), std::nullopt);
}

TEST_F(Engine, ReconnectClosesALiveSessionAndReopensItWithoutDelay) {
    online(one_app());
    EXPECT_THAT(request(request::Reconnect{}), ElementsAre("transport Disconnect"));
    EXPECT_THAT(event(event::Disconnected{"", true}),
                ElementsAre("notify Status", "transport Connect Some(\"u1\")"));
    EXPECT_THAT(retry_lines(logs.lines()), IsEmpty());
    EXPECT_THAT(event(event::Connected{"u1"}), ElementsAre("notify Status"));
}

TEST_F(Engine, ReconnectWithoutRegistrationsDoesNothing) {
    start();
    EXPECT_THAT(request(request::Reconnect{}), IsEmpty());
    EXPECT_EQ(status().first, ConnectionStatus::Idle);
}

TEST_F(Engine, ReconnectEndsTheRetryDelay) {
    start(one_app());
    event(event::Disconnected{"x", true});
    ASSERT_TRUE(engine->retry_deadline().has_value());
    EXPECT_THAT(request(request::Reconnect{}), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_EQ(engine->retry_deadline(), std::nullopt);
    // Backoff starts again from a fresh draw.
    event(event::Disconnected{"x", true});
    clock.advance(*engine->retry_deadline() - clock.now_);
    EXPECT_THAT(retry(), ElementsAre("transport Connect Some(\"u1\")"));
}

// ---------------------------------------------------------------- watchdog

TEST_F(Engine, SilentConnectIsDroppedAfter45Seconds) {
    start(one_app());
    const auto started = clock.now_;
    EXPECT_EQ(engine->watchdog_deadline(), started + 45s);
    clock.advance(45s);
    EXPECT_THAT(watchdog(), ElementsAre("transport Disconnect"));
    EXPECT_EQ(logs.lines().back(),
              "warning quelmard::distributor: Connect did not complete in time; dropping the "
              "session");
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 30s);
    // The transport confirms; the next attempt waits for the growing delay, like any failure.
    random.draws = {20};
    for (int seconds : {20, 30, 45}) {
        EXPECT_THAT(event(event::Disconnected{"", true}), IsEmpty());
        EXPECT_EQ(retry_lines(logs.lines()).back(),
                  "retrying in " + std::to_string(seconds) + " seconds");
        clock.advance(std::chrono::seconds(seconds));
        EXPECT_THAT(retry(), ElementsAre("transport Connect Some(\"u1\")"));
        clock.advance(45s);
        EXPECT_THAT(watchdog(), ElementsAre("transport Disconnect"));
    }
    // A session that works starts the schedule afresh.
    EXPECT_THAT(event(event::Disconnected{"", true}), IsEmpty());
    clock.advance(*engine->retry_deadline() - clock.now_);
    retry();
    event(event::Connected{"u1"});
    event(event::Disconnected{"gone", true});
    EXPECT_EQ(random.ranges.size(), 2u);
}

TEST_F(Engine, SilentRegistrationIsDroppedAfter30SecondsWithItsReplies) {
    online(one_app());
    clock.advance(5s);
    auto receiver = register_app("tok-new", SVC_B);
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 30s);
    clock.advance(30s);
    EXPECT_THAT(watchdog(), ElementsAre("transport Disconnect"));
    EXPECT_EQ(outcome(receiver), "failed INTERNAL_ERROR");
    EXPECT_EQ(logs.lines().back(),
              "warning quelmard::distributor: Register for \"org.example.B\" (token tok-new…, "
              "channel \"ch-1\") did not complete in time; dropping the session");
}

TEST_F(Engine, UnconfirmedDisconnectEndsTheSessionInsteadOfWaitingForever) {
    start(one_app());
    clock.advance(45s);
    EXPECT_THAT(watchdog(), ElementsAre("transport Disconnect"));
    clock.advance(30s);
    // A transport without a session never confirms; the engine carries on as after a close of
    // a failed session, through the back-off delay.
    EXPECT_THAT(watchdog(), IsEmpty());
    EXPECT_THAT(logs.lines(),
                Contains("warning quelmard::distributor: Disconnect did not complete in "
                         "time; dropping the session"));
    clock.advance(*engine->retry_deadline() - clock.now_);
    EXPECT_THAT(retry(), ElementsAre("transport Connect Some(\"u1\")"));
    EXPECT_EQ(engine->watchdog_deadline(), clock.now_ + 45s);
}

TEST_F(Engine, WaitHasNoWatchdog) {
    start(one_app());
    event(event::Disconnected{"x", true});
    EXPECT_EQ(engine->watchdog_deadline(), std::nullopt);
    EXPECT_EQ(engine->next_wakeup(), engine->retry_deadline());
}

// ---------------------------------------------------------------- provider

TEST_F(Engine, SettingTheSameProviderChangesNothing) {
    online(one_app());
    std::vector<std::string> out;
    const auto before = logs.lines().size();
    EXPECT_EQ(set_provider(autopush::Provider::autopush(), &out), std::nullopt);
    EXPECT_THAT(out, IsEmpty());
    EXPECT_EQ(logs.lines().size(), before);
}

TEST_F(Engine, SameServerKeepsRegistrationsAndTheSessionOnline) {
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "me", "old");
    s.registrations[0].channel_id = "topicA";
    online(s);
    std::vector<std::string> out;
    auto changed = ntfy_provider("https://ntfy.example", "me", "new");
    EXPECT_EQ(set_provider(changed, &out), std::nullopt);
    // The transport keeps its subscription open under the new login: no new Connect, which an
    // open session would never answer.
    EXPECT_THAT(out, ElementsAre("transport Reconfigure [topicA] Ntfy https://ntfy.example me …",
                                 "notify Settings"));
    EXPECT_EQ(logs.lines().back(),
              "info quelmard::distributor: push provider is now Ntfy https://ntfy.example me …");
    State on_disk = disk();
    EXPECT_EQ(on_disk.provider, changed);
    EXPECT_EQ(on_disk.uaid, "u1");
    EXPECT_EQ(on_disk.registrations, s.registrations);
    EXPECT_EQ(status().first, ConnectionStatus::Online);
    EXPECT_EQ(engine->watchdog_deadline(), std::nullopt);
}

TEST_F(Engine, SameServerWithoutASessionConnectsAtOnce) {
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "", "");
    start(s);
    event(event::Disconnected{"ntfy refused the login (HTTP 401)", false});
    std::vector<std::string> out;
    EXPECT_EQ(set_provider(ntfy_provider("https://ntfy.example", "", "token"), &out), std::nullopt);
    EXPECT_THAT(out, ElementsAre("transport Reconfigure [ch-a] Ntfy https://ntfy.example  …",
                                 "notify Settings", "transport Connect Some(\"u1\")"));
}

// A new login that arrives while a Connect with the old one is under way: the old attempt's
// refusal (no retry) does not leave the daemon offline; the new login is tried at once, and only
// its own refusal stops the retries.
TEST_F(Engine, SameServerLoginChangedDuringAConnectIsTriedAtOnce) {
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "", "old");
    start(s);
    std::vector<std::string> out;
    EXPECT_EQ(set_provider(ntfy_provider("https://ntfy.example", "", "new"), &out), std::nullopt);
    EXPECT_THAT(out, Not(Contains(StartsWith("transport Connect"))));
    EXPECT_THAT(event(event::Disconnected{"ntfy refused the login (HTTP 401)", false}),
                ElementsAre("notify Status", "transport Connect Some(\"u1\")"));
    EXPECT_EQ(engine->retry_deadline(), std::nullopt);
    EXPECT_THAT(event(event::Disconnected{"ntfy refused the login (HTTP 401)", false}), IsEmpty());
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Offline,
                                     "ntfy refused the login (HTTP 401)"}));

    // Once the attempt succeeded, a later failure is an ordinary one again.
    set_provider(ntfy_provider("https://ntfy.example", "", "newer"), &out);
    EXPECT_THAT(out, Contains("transport Connect Some(\"u1\")"));
    set_provider(ntfy_provider("https://ntfy.example", "", "newest"), &out);
    event(event::Connected{std::nullopt});
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Online, ""}));
    EXPECT_THAT(event(event::Disconnected{"ntfy refused the login (HTTP 401)", false}),
                ElementsAre("notify Status"));
}

TEST_F(Engine, SameServerKeepsTheCommandTheSessionIsRunning) {
    State s = one_app();
    s.provider = ntfy_provider("https://ntfy.example", "", "");
    online(s);
    std::vector<std::string> out;
    auto receiver = register_app("tok-new", SVC_B, UpVersion::V1, std::nullopt, &out);
    EXPECT_THAT(out, ElementsAre("transport Register topic1 None"));
    set_provider(ntfy_provider("https://ntfy.example", "", "token"), &out);
    EXPECT_THAT(out, Not(Contains(StartsWith("transport Connect"))));
    EXPECT_THAT(event(event::Registered{"topic1", "https://ntfy.example/topic1", 200}),
                Contains("notify Registrations"));
    EXPECT_EQ(outcome(receiver), "succeeded");
}

TEST_F(Engine, AnotherServerUnregistersEveryAppAndGoesIdle) {
    start(two_apps(), [](MessageHistory& h) {
        ASSERT_TRUE(h.record_received(TOKEN_A, "ch-a", "1", "x").ok());
        ASSERT_TRUE(h.record_received(TOKEN_B, "ch-b", "1", "x").ok());
    });
    event(event::Connected{"u1"});
    auto in_flight = register_app("tok-new1", SVC_A);
    auto queued = register_app("tok-new2", SVC_A);
    effects();
    std::vector<std::string> out;
    auto ntfy = ntfy_provider("https://ntfy.example", "", "");
    EXPECT_EQ(set_provider(ntfy, &out), std::nullopt);
    EXPECT_THAT(
        out,
        ElementsAre("connector Unregistered org.example.A token-aaaa-1 not-requested V1",
                    "connector Unregistered org.example.B token-bbbb-2 not-requested V2",
                    "notify Registrations", "transport Reconfigure [] Ntfy https://ntfy.example ",
                    "notify Status", "notify Settings"));
    EXPECT_EQ(outcome(in_flight), "failed INTERNAL_ERROR");
    EXPECT_EQ(outcome(queued), "failed INTERNAL_ERROR");
    State on_disk = disk();
    EXPECT_EQ(on_disk.uaid, std::nullopt);
    EXPECT_THAT(on_disk.registrations, IsEmpty());
    EXPECT_EQ(on_disk.provider, ntfy);
    EXPECT_FALSE(fs::exists(MessageHistory::path_for(history_dir(), TOKEN_A)));
    EXPECT_FALSE(fs::exists(MessageHistory::path_for(history_dir(), TOKEN_B)));
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Idle, ""}));
    EXPECT_EQ(engine->next_wakeup(), std::nullopt);

    // The next registration starts a session on the new server, with an ntfy topic as channel.
    std::vector<std::string> reg_out;
    auto receiver = register_app("tok-new3", SVC_A, UpVersion::V1, std::nullopt, &reg_out);
    EXPECT_THAT(reg_out, ElementsAre("transport Connect None"));
    EXPECT_THAT(event(event::Connected{std::nullopt}),
                ElementsAre("notify Status", "transport Register topic1 None"));
}

TEST_F(Engine, AnotherServerClearsAFailureAndAPendingRetry) {
    start(one_app());
    event(event::Disconnected{"could not connect: refused", true});
    std::vector<std::string> out;
    set_provider(ntfy_provider("https://ntfy.example", "", ""), &out);
    EXPECT_EQ(status(), (StatusReply{ConnectionStatus::Idle, ""}));
    EXPECT_EQ(engine->next_wakeup(), std::nullopt);
}

TEST_F(Engine, ProviderChangeThatCannotBeStoredChangesNothing) {
    online(two_apps());
    break_dir(state_dir());
    std::vector<std::string> out;
    auto result = set_provider(ntfy_provider("https://ntfy.example", "", ""), &out);
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(*result, StartsWith("could not save the setting: creating "));
    EXPECT_THAT(out, IsEmpty());
    EXPECT_EQ(logs.lines().back(),
              "warning quelmard::distributor: could not change the push provider: " + *result);
    auto [reply, receiver] = runtime::oneshot<autopush::Provider>();
    request(request::Provider{std::move(reply)});
    EXPECT_EQ(take(receiver), autopush::Provider::autopush());
    EXPECT_EQ(registrations().size(), 2u);
    repair_dir(state_dir());
    EXPECT_EQ(disk(), two_apps());
}

// ---------------------------------------------------------------- settings and queries

TEST_F(Engine, PayloadRecordingIsStoredAndSwitchingItOffStripsPayloads) {
    online(one_app());
    EXPECT_THAT(request(request::SetRecordPayloads{false}), IsEmpty());

    EXPECT_THAT(request(request::SetRecordPayloads{true}), ElementsAre("notify Settings"));
    EXPECT_EQ(logs.lines().back(), "info quelmard::distributor: payload recording enabled");
    EXPECT_TRUE(disk().settings.record_payloads);
    event(event::Notification{"ch-a", "hello", "v1"});
    auto payload = [&] {
        auto [reply, receiver] = runtime::oneshot<Payload>();
        request(request::Payload{TOKEN_A, "v1", std::move(reply)});
        return take(receiver);
    };
    EXPECT_EQ(payload(), (Payload{Payload::Kind::Text, "hello"}));
    auto [reply, receiver] = runtime::oneshot<bool>();
    request(request::RecordPayloads{std::move(reply)});
    EXPECT_TRUE(take(receiver));

    EXPECT_THAT(request(request::SetRecordPayloads{false}), ElementsAre("notify Settings"));
    EXPECT_EQ(logs.lines().back(), "info quelmard::distributor: payload recording disabled");
    EXPECT_EQ(payload().kind, Payload::Kind::Missing);
    EXPECT_FALSE(messages(TOKEN_A)[0].has_payload);
}

TEST_F(Engine, PayloadRecordingThatCannotBeStoredChangesNothing) {
    online(one_app());
    break_dir(state_dir());
    EXPECT_THAT(request(request::SetRecordPayloads{true}), IsEmpty());
    EXPECT_THAT(
        logs.lines().back(),
        StartsWith("error quelmard::distributor: could not persist the record-payloads setting: "));
    auto [reply, receiver] = runtime::oneshot<bool>();
    request(request::RecordPayloads{std::move(reply)});
    EXPECT_FALSE(take(receiver));
    EXPECT_FALSE(engine->history().record_payloads());
}

TEST_F(Engine, StrippingFailureIsLoggedButTheSettingHolds) {
    State s = one_app();
    s.settings.record_payloads = true;
    online(s);
    event(event::Notification{"ch-a", "hello", "v1"});
    break_dir(history_dir());
    EXPECT_THAT(request(request::SetRecordPayloads{false}), ElementsAre("notify Settings"));
    EXPECT_THAT(
        logs.lines(),
        Contains(StartsWith("warning quelmard::distributor: could not strip stored payloads: ")));
    EXPECT_FALSE(disk().settings.record_payloads);
}

TEST_F(Engine, ListsRegistrationsWithAvailabilityAndCounts) {
    start(two_apps(), [this](MessageHistory& h) {
        ASSERT_TRUE(h.record_received(TOKEN_B, "ch-b", "1", "x").ok());
        wall += 60;
        ASSERT_TRUE(h.record_received(TOKEN_B, "ch-b", "2", "y").ok());
    });
    auto rows = registrations();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (RegistrationInfo{TOKEN_A, SVC_A, "App", true, 0, 0, std::nullopt,
                                         "https://push.example/a", UpVersion::V1}));
    EXPECT_EQ(rows[1], (RegistrationInfo{TOKEN_B, SVC_B, "App", true, 2, 2, wall,
                                         "https://push.example/b", UpVersion::V2}));

    feed(input::ActivatableNames{{"org.example.Other", SVC_B}});
    rows = registrations();
    EXPECT_FALSE(rows[0].available);
    EXPECT_TRUE(rows[1].available);
}

TEST_F(Engine, AnswersTheOtherQueries) {
    online(one_app());
    event(event::Notification{"ch-a", "hello", "v1"});

    auto [p, provider] = runtime::oneshot<autopush::Provider>();
    request(request::Provider{std::move(p)});
    EXPECT_EQ(take(provider), autopush::Provider::autopush());

    auto [a, activity] = runtime::oneshot<std::vector<std::uint32_t>>();
    request(request::Activity{std::move(a)});
    auto counts = take(activity);
    ASSERT_EQ(counts.size(), 24u);
    EXPECT_EQ(counts[23], 1u);

    auto listed = messages(TOKEN_A);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "v1");
    EXPECT_EQ(listed[0].size, 5u);
}

TEST_F(Engine, ClearingMessagesAlwaysNotifies) {
    online(one_app());
    event(event::Notification{"ch-a", "hello", "v1"});
    EXPECT_THAT(request(request::ClearMessages{TOKEN_A}),
                ElementsAre("notify Messages(\"token-aaaa-1\")"));
    EXPECT_THAT(messages(TOKEN_A), IsEmpty());
    EXPECT_THAT(request(request::ClearMessages{"nobody"}),
                ElementsAre("notify Messages(\"nobody\")"));

    event(event::Notification{"ch-a", "hello", "v2"});
    break_dir(history_dir());
    EXPECT_THAT(request(request::ClearMessages{TOKEN_A}),
                ElementsAre("notify Messages(\"token-aaaa-1\")"));
    EXPECT_THAT(
        logs.lines().back(),
        StartsWith("warning quelmard::distributor: could not clear a message log: removing "));
    EXPECT_EQ(messages(TOKEN_A).size(), 1u);
}

// ---------------------------------------------------------------- the shell

namespace asio = boost::asio;

// The real monotonic clock, except that the next `lagged_calls` readings are an hour late: a
// deadline computed from such a reading has already passed, so the shell's timers fire at once
// without the test sleeping.
class LaggingClock final : public MonotonicClock {
  public:
    Instant now() override {
        const auto real = std::chrono::steady_clock::now();
        if (lagged_calls > 0) {
            --lagged_calls;
            return real - 1h;
        }
        return real;
    }
    int lagged_calls = 0;
};

// The driver sends with try_send (the input channel has room): g++ 12 destroys a braced temporary
// inside a co_await expression twice.
struct Wires {
    runtime::Sender<Input> input;
    runtime::Sender<Input> delivered;
    runtime::Receiver<TransportCommand> transport;
    runtime::Receiver<ConnectorCall> connector;
    runtime::Receiver<Notify> notify;
};

class Shell : public ::testing::Test {
  protected:
    void make(const State& initial) {
        auto store = Store::open(tmp.path() / "state" / "state.json");
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE(store->update([&](State& s) { s = initial; }).ok());
        engine = std::make_unique<Distributor>(
            std::move(*store),
            MessageHistory::open(tmp.path() / "messages", false,
                                 [] { return std::int64_t{4102444800}; }),
            clock, random);
    }

    // Runs the engine's task and `driver` on one io_context until both are done (or a time
    // limit that only a hung test reaches). The driver gets the other ends of the channels.
    // `capacity` is that of the other channels.
    void drive(std::function<asio::awaitable<void>(Wires&)> driver,
               std::size_t notify_capacity = 64, std::size_t capacity = 64) {
        auto [in_tx, in_rx] = runtime::channel<Input>(capacity);
        auto [d_tx, d_rx] = runtime::channel<Input>(capacity);
        auto [t_tx, t_rx] = runtime::channel<TransportCommand>(capacity);
        auto [c_tx, c_rx] = runtime::channel<ConnectorCall>(capacity);
        auto [n_tx, n_rx] = runtime::channel<Notify>(notify_capacity);
        Wires wires{std::move(in_tx), std::move(d_tx), std::move(t_rx), std::move(c_rx),
                    std::move(n_rx)};
        bool engine_done = false;
        bool driver_done = false;
        asio::co_spawn(
            io,
            [](Distributor& e, runtime::Receiver<Input> in, runtime::Receiver<Input> d,
               runtime::Sender<TransportCommand> t, runtime::Sender<ConnectorCall> c,
               runtime::Sender<Notify> n, persist::FileWriter* writer,
               bool& done) -> asio::awaitable<void> {
                co_await run(e, std::move(in), std::move(d), std::move(t), std::move(c),
                             std::move(n), writer);
                done = true;
            }(*engine, std::move(in_rx), std::move(d_rx), std::move(t_tx), std::move(c_tx),
                           std::move(n_tx), writer.get(), engine_done),
            asio::detached);
        asio::co_spawn(
            io,
            [](std::function<asio::awaitable<void>(Wires&)> body, Wires& w,
               bool& done) -> asio::awaitable<void> {
                co_await body(w);
                done = true;
            }(std::move(driver), wires, driver_done),
            asio::detached);
        io.run_for(10s);
        EXPECT_TRUE(driver_done);
        EXPECT_TRUE(engine_done) << "the engine's task did not end with its input channel";
    }

    static asio::awaitable<std::string> next(runtime::Receiver<TransportCommand>& rx) {
        auto v = co_await rx.receive();
        co_return v ? text(Effect{*v}) : "closed";
    }
    static asio::awaitable<std::string> next(runtime::Receiver<ConnectorCall>& rx) {
        auto v = co_await rx.receive();
        co_return v ? text(Effect{*v}) : "closed";
    }
    static asio::awaitable<std::string> next(runtime::Receiver<Notify>& rx) {
        auto v = co_await rx.receive();
        co_return v ? text(Effect{*v}) : "closed";
    }
    static asio::awaitable<StatusReply> status_of(runtime::Sender<Input>& input) {
        auto [reply, receiver] = runtime::oneshot<StatusReply>();
        EXPECT_EQ(input.try_send(input::Request{request::Status{std::move(reply)}}),
                  runtime::TrySend::Sent);
        auto answer = co_await receiver.receive();
        co_return answer.value_or(StatusReply{ConnectionStatus::Unknown, "no answer"});
    }

    TempDir tmp;
    LaggingClock clock;
    ScriptedRandom random;
    LogCapture logs{log::DISTRIBUTOR};
    asio::io_context io;
    std::unique_ptr<Distributor> engine;
    std::unique_ptr<persist::FileWriter> writer;  // none: the logs are written in the step
};

// With the writer thread: the app is handed its push before anything is written (the record
// alone waits for the taken mark), and the acknowledgement leaves only once the push is recorded
// as taken on disk; the GUI hears of the change once it is written.
TEST_F(Shell, WithAWriterThePushGoesOutFirstAndItsAckOnlyOnceTakenIsOnDisk) {
    make(one_app());
    writer = std::make_unique<persist::FileWriter>(io.get_executor());
    const fs::path file = MessageHistory::path_for(tmp.path() / "messages", "token-aaaa-1");
    drive([file](Wires& w) -> asio::awaitable<void> {
        {
            auto got = co_await next(w.transport);
            EXPECT_EQ(got, "transport Connect Some(\"u1\")");
        }
        EXPECT_EQ(w.input.try_send(input::Transport{event::Connected{"u1"}}),
                  runtime::TrySend::Sent);
        {
            auto got = co_await next(w.notify);
            EXPECT_EQ(got, "notify Status");
        }
        EXPECT_EQ(w.input.try_send(input::Transport{event::Notification{"ch-a", "hi", "v1"}}),
                  runtime::TrySend::Sent);
        {
            auto got = co_await next(w.connector);
            EXPECT_EQ(got, "connector Message org.example.A token-aaaa-1 [hi] v1 ch-a V1");
        }
        EXPECT_FALSE(fs::exists(file));
        input::Ended took{"org.example.A", How::Answered};
        took.taken = true;
        Input report = std::move(took);
        co_await w.delivered.send(std::move(report));
        {
            auto got = co_await next(w.transport);
            EXPECT_EQ(got, "transport Ack ch-a v1");
        }
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto doc = json::parse(text);
        auto log = doc ? MessageLog::from_json(*doc) : Result<MessageLog>(Error("unreadable"));
        EXPECT_TRUE(log.ok()) << text;
        if (log.ok()) {
            // What the app took is on disk before the acknowledgement goes out.
            const auto reread = MessageHistory::open(file.parent_path(), true);
            EXPECT_EQ(reread.taken("token-aaaa-1", "ch-a", "v1"), std::optional<bool>(true));
            EXPECT_EQ(log->records.size(), 1u);
            EXPECT_TRUE(!log->records.empty() && log->records[0].delivered);
        }
        {
            auto got = co_await next(w.notify);
            EXPECT_EQ(got, "notify Messages(\"token-aaaa-1\")");
        }
        w.input = {};
    });
}

TEST_F(Shell, CarriesAPushFromTheTransportToTheConnectorAndTheAckBack) {
    make(one_app());
    drive([](Wires& w) -> asio::awaitable<void> {
        {
            auto got = co_await next(w.transport);
            EXPECT_EQ(got, "transport Connect Some(\"u1\")");
        }
        EXPECT_EQ(w.input.try_send(input::Transport{event::Connected{"u1"}}),
                  runtime::TrySend::Sent);
        {
            auto got = co_await next(w.notify);
            EXPECT_EQ(got, "notify Status");
        }
        EXPECT_EQ(w.input.try_send(input::Transport{event::Notification{"ch-a", "hi", "v1"}}),
                  runtime::TrySend::Sent);
        {
            auto got = co_await next(w.notify);
            EXPECT_EQ(got, "notify Messages(\"token-aaaa-1\")");
        }
        {
            auto got = co_await next(w.connector);
            EXPECT_EQ(got, "connector Message org.example.A token-aaaa-1 [hi] v1 ch-a V1");
        }
        EXPECT_EQ(w.input.try_send(input::Delivered{"ch-a", "v1"}), runtime::TrySend::Sent);
        {
            auto got = co_await next(w.notify);
            EXPECT_EQ(got, "notify Messages(\"token-aaaa-1\")");
        }
        {
            auto got = co_await next(w.transport);
            EXPECT_EQ(got, "transport Ack ch-a v1");
        }
        {
            auto got = co_await status_of(w.input);
            EXPECT_EQ(got, (StatusReply{ConnectionStatus::Online, ""}));
        }
        w.input = {};  // the last sender: the engine's task ends
    });
}

// A burst of pushes while the application takes nothing: the engine keeps taking input (and
// answering the management interface); the connector gets only the app's budget of calls, the
// rest wait in the engine. Once the application moves again, every push is delivered and
// acknowledged, although the transport reads no command until its last event is in: neither
// side waits on the other in a circle.
TEST_F(Shell, ABurstWaitsInTheEngineWhileTheAppIsStuckAndIsAcknowledgedOnceItMoves) {
    constexpr std::size_t capacity = 4;
    static constexpr int pushes = 60;
    make(one_app());
    drive(
        [](Wires& w) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto settle = [ex]() -> asio::awaitable<void> {
                for (int i = 0; i < 500; ++i) co_await asio::post(ex, asio::use_awaitable);
            };
            {
                auto got = co_await next(w.transport);
                EXPECT_EQ(got, "transport Connect Some(\"u1\")");
            }
            int accepted = 0;
            bool all_in = false;
            asio::co_spawn(
                ex,
                [](Wires& w, int& accepted, bool& all_in) -> asio::awaitable<void> {
                    Input connected = input::Transport{event::Connected{"u1"}};
                    co_await w.input.send(std::move(connected));
                    for (int i = 0; i < pushes; ++i) {
                        Input push =
                            input::Transport{event::Notification{"ch-a", "p", std::to_string(i)}};
                        co_await w.input.send(std::move(push));
                        ++accepted;
                    }
                    all_in = true;
                }(w, accepted, all_in),
                asio::detached);
            co_await settle();
            EXPECT_EQ(accepted, pushes);  // nothing paused the engine's input
            {
                auto got = co_await status_of(w.input);
                EXPECT_EQ(got, (StatusReply{ConnectionStatus::Online, ""}));
            }
            std::vector<std::string> handed;
            while (auto call = w.connector.try_receive()) handed.push_back(text(Effect{*call}));
            EXPECT_EQ(handed.size(), AppCalls::OUT_LIMIT);

            for (int i = 0; i < pushes; ++i) {
                if (i >= static_cast<int>(AppCalls::OUT_LIMIT)) {
                    auto call = co_await w.connector.receive();
                    auto* message = call ? std::get_if<connector_call::Message>(&*call) : nullptr;
                    if (message == nullptr) {
                        ADD_FAILURE() << "expected push " << i;
                        co_return;
                    }
                    EXPECT_EQ(message->version, std::to_string(i));
                }
                input::Ended took{"org.example.A", input::Ended::How::Answered};
                took.taken = true;
                Input report = std::move(took);
                co_await w.delivered.send(std::move(report));
            }
            EXPECT_TRUE(all_in);
            for (int i = 0; i < pushes; ++i) {
                auto got = co_await next(w.transport);
                EXPECT_EQ(got, "transport Ack ch-a " + std::to_string(i));
            }
            w.input = {};
        },
        64, capacity);
    const auto log = engine->history().list(TOKEN_A);
    EXPECT_EQ(log.size(), 50u);  // the log keeps the latest 50
    EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](const auto& m) { return m.delivered; }));
}

TEST_F(Shell, FiresTheWatchdogAndTheRetryOnTheirDeadlines) {
    make(one_app());
    clock.lagged_calls = 1;  // the first Connect started an hour ago
    drive([this](Wires& w) -> asio::awaitable<void> {
        {
            auto got = co_await next(w.transport);
            EXPECT_EQ(got, "transport Connect Some(\"u1\")");
        }
        {
            auto got = co_await next(w.transport);
            EXPECT_EQ(got, "transport Disconnect");
        }
        EXPECT_THAT(
            logs.lines(),
            Contains("warning quelmard::distributor: Connect did not complete in time; "
                     "dropping the session"));
        clock.lagged_calls = 1;  // the back-off delay after the failed session began an hour ago
        EXPECT_EQ(w.input.try_send(input::Transport{event::Disconnected{"", true}}),
                  runtime::TrySend::Sent);
        {
            auto got = co_await next(w.transport);
            EXPECT_EQ(got, "transport Connect Some(\"u1\")");
        }

        clock.lagged_calls = 1;  // the retry delay is computed from an hour ago
        EXPECT_EQ(w.input.try_send(
                      input::Transport{event::Disconnected{"could not connect: refused", true}}),
                  runtime::TrySend::Sent);
        {
            auto got = co_await next(w.transport);
            EXPECT_EQ(got, "transport Connect Some(\"u1\")");
        }
        EXPECT_THAT(logs.lines(), Contains("info quelmard::distributor: retrying in 15 seconds"));
        {
            auto got = co_await status_of(w.input);
            EXPECT_EQ(got, (StatusReply{ConnectionStatus::Offline, "could not connect: refused"}));
        }
        w.input = {};
    });
}

TEST_F(Shell, GoesOnWhenNotificationsOverflowAndWhenTasksAreGone) {
    make(one_app());
    drive(
        [this](Wires& w) -> asio::awaitable<void> {
            w.connector = {};  // the connector task is gone
            {
                auto got = co_await next(w.transport);
                EXPECT_EQ(got, "transport Connect Some(\"u1\")");
            }
            EXPECT_EQ(w.input.try_send(input::Transport{event::Connected{"u1"}}),
                      runtime::TrySend::Sent);  // Status fills the channel
            EXPECT_EQ(w.input.try_send(input::Transport{event::Notification{"ch-a", "hi", "v1"}}),
                      runtime::TrySend::Sent);
            EXPECT_EQ(w.input.try_send(input::Delivered{"ch-a", "v1"}), runtime::TrySend::Sent);
            {
                auto got = co_await next(w.transport);
                EXPECT_EQ(got, "transport Ack ch-a v1");
            }
            EXPECT_THAT(logs.lines(),
                        Contains("error quelmard::distributor: connector task is gone"));

            w.transport = {};  // the transport task is gone
            EXPECT_EQ(w.input.try_send(input::Request{request::Reconnect{}}),
                      runtime::TrySend::Sent);
            {
                auto got = co_await status_of(w.input);
                EXPECT_EQ(got, (StatusReply{ConnectionStatus::Online, ""}));
            }

            // Only the first notification found room; the others were dropped.
            {
                auto got = co_await next(w.notify);
                EXPECT_EQ(got, "notify Status");
            }
            EXPECT_EQ(w.notify.try_receive(), std::nullopt);
            // (The Status request may have joined the Reconnect's turn, and been answered before
            // the Disconnect was passed on.)
            {
                auto got = co_await status_of(w.input);
                EXPECT_EQ(got.first, ConnectionStatus::Online);
            }
            EXPECT_THAT(logs.lines(),
                        Contains("error quelmard::distributor: transport task is gone"));
            w.input = {};
        },
        1);
}

}  // namespace
}  // namespace quelmar

// The D-Bus faces against a real private dbus-daemon, with the test playing the engine's end of
// the input channel and the applications (or ConnMan) on their own connections.
#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bus/connection.hpp"
#include "bus_fixture.hpp"
#include "apps/connector.hpp"
#include "platform/connman.hpp"
#include "apps/dbus_distributor.hpp"
#include "manager/dbus_manager.hpp"
#include "manager/selftest.hpp"
#include "transport/autopush/session.hpp"
#include "log_capture.hpp"
#include "quelmar/debug.hpp"
#include "quelmar/validate.hpp"
#include "runtime/channel.hpp"

namespace quelmar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bus::Dict;
using bus::Message;
using bus::PendingCall;
using bus::Value;
using quelmar::testing::PrivateBus;
using quelmar::testing::run_until_done;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Well-known name that daemon_ takes in the Distributor and Manager fixtures; every call from app_
// in those tests is addressed to it.
constexpr const char* DAEMON = "org.unifiedpush.Distributor.Quelmar";
// Name that app_ takes. The Distributor checks that the service named in a registration is owned
// by the caller, so registering APP succeeds only because app_ holds it.
constexpr const char* APP = "org.example.App";

// A one-line picture of an input, for assertions.
std::string describe(const Input& input) {
    // Requests are rendered by visiting the inner variant; the other input kinds are tried one
    // after another, and anything unmatched becomes "other".
    if (const auto* r = std::get_if<input::Request>(&input)) {
        return std::visit(
            [](const auto& q) -> std::string {
                using T = std::decay_t<decltype(q)>;
                // Example from the tests: a Distributor1 registration renders as Register
                // "org.example.App" "tok" "desc" None V1, where None is debug_optional of an
                // absent VAPID key and Some("key") of a present one.
                if constexpr (std::is_same_v<T, request::Register>) {
                    return "Register " + quelmar::quoted(q.service) + " " +
                           quelmar::quoted(q.token) + " " + quelmar::quoted(q.description) + " " +
                           debug_optional(q.vapid) + " " + std::string(debug_name(q.version));
                } else if constexpr (std::is_same_v<T, request::Unregister>) {
                    // The service is the one the engine's token lookup found, so an unknown token
                    // shows as Unregister "unknown" for "".
                    return "Unregister " + quelmar::quoted(q.token) + " for " +
                           quelmar::quoted(q.service);
                } else if constexpr (std::is_same_v<T, request::ServiceOf>) {
                    return "ServiceOf " + quelmar::quoted(q.token);
                } else if constexpr (std::is_same_v<T, request::ForceUnregister>) {
                    return "ForceUnregister " + quelmar::quoted(q.token);
                } else if constexpr (std::is_same_v<T, request::ListRegistrations>) {
                    return "ListRegistrations";
                } else if constexpr (std::is_same_v<T, request::ListMessages>) {
                    return "ListMessages " + quelmar::quoted(q.token);
                } else if constexpr (std::is_same_v<T, request::Payload>) {
                    // Token first, then the message id, both quoted, so the same strings are easy
                    // to write in expectations.
                    return "Payload " + quelmar::quoted(q.token) + " " + quelmar::quoted(q.id);
                } else if constexpr (std::is_same_v<T, request::ClearMessages>) {
                    return "ClearMessages " + quelmar::quoted(q.token);
                } else if constexpr (std::is_same_v<T, request::SetRecordPayloads>) {
                    return std::string("SetRecordPayloads ") + (q.enabled ? "true" : "false");
                } else if constexpr (std::is_same_v<T, request::SetProvider>) {
                    // Only the ntfy URL is shown, never the username or password, so expectations
                    // can match on the server alone.
                    return "SetProvider " + (q.provider.is_ntfy()
                                                 ? "ntfy " + q.provider.ntfy_config().url
                                                 : std::string("autopush"));
                } else if constexpr (std::is_same_v<T, request::Status>) {
                    return "Status";
                } else if constexpr (std::is_same_v<T, request::RecordPayloads>) {
                    return "RecordPayloads";
                } else if constexpr (std::is_same_v<T, request::Provider>) {
                    return "Provider";
                } else if constexpr (std::is_same_v<T, request::Activity>) {
                    return "Activity";
                } else {
                    // Any request type not matched by an earlier branch lands here and is printed
                    // as Reconnect.
                    return "Reconnect";
                }
            },
            r->request);
    }
    if (const auto* n = std::get_if<input::Network>(&input)) {
        // Inputs from the ConnMan watcher carry only up or down.
        return std::string("Network ") + (n->up ? "up" : "down");
    }
    if (const auto* d = std::get_if<input::Delivered>(&input)) {
        std::string out =
            "Delivered " + quelmar::quoted(d->channel_id) + " " + quelmar::quoted(d->version);
        // The id an app answered with is appended after the push's own channel and version, never
        // in their place.
        if (d->reply_id) out += " answered " + quelmar::quoted(*d->reply_id);
        return out;
    }
    if (const auto* e = std::get_if<input::Ended>(&input)) {
        std::string out = "Ended ";
        // Three-way choice: any How that is neither Answered nor Failed is printed as timed-out.
        out += e->how == input::Ended::How::Answered ? "answered"
               : e->how == input::Ended::How::Failed ? "failed"
                                                     : "timed-out";
        // Endpoint and unregistration notices carry no channel id, so they render as a bare "Ended
        // answered"; only pushes add channel and version.
        if (!e->channel_id.empty()) {
            out += " " + quelmar::quoted(e->channel_id) + " " + quelmar::quoted(e->version);
            // A push is taken when answered in time; shown where the two part ways.
            if (e->taken != (e->how == input::Ended::How::Answered)) {
                // For example, a push answered but not taken would read Ended answered "chan" "v1"
                // not taken.
                out += e->taken ? " taken" : " not taken";
            }
        }
        if (e->reply_id) out += " answered " + quelmar::quoted(*e->reply_id);
        return out;
    }
    // Reached only by an Input alternative none of the checks above covers.
    return "other";
}

// Shared fixture: one private bus, one io_context, two connections on it, and an input channel
// whose receiving end the test keeps so that it can play the engine.
class FacesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both connections use the same private bus address; each gets its own unique name, which
        // several tests read back to address signals directly.
        daemon_ = open();
        app_ = open();
        // Capacity 64: once that many inputs wait unread, try_send stops reporting Sent, which the
        // Manager time-out test relies on.
        auto [tx, rx] = runtime::channel<Input>(64);
        // Both ends live in optionals so that drop_engine can reset the receiver and subclasses
        // can hand the sender to the faces after SetUp.
        engine_tx_.emplace(std::move(tx));
        engine_rx_.emplace(std::move(rx));
    }
    void TearDown() override {
        // Nothing may outlive the io_context's handlers in an odd order: drop the bus handles
        // first, then run what is left.
        daemon_.reset();
        // The channel ends, io_ and bus_ are then destroyed as fixture members, in reverse order
        // of declaration, so the private bus goes last.
        app_.reset();
    }

    std::optional<bus::Connection> open() {
        // Every connection is opened on io_'s executor, so the single loop driven by run and step
        // serves all of them.
        auto c = bus::Connection::open_address(io_.get_executor(), bus_.address());
        // Throwing rather than returning an error makes a failed open abort SetUp with the bus's
        // own error text.
        if (!c) throw std::runtime_error(c.error().to_string());
        return *c;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // The task and every connection it touches share io_, so a call from one connection to
        // another is served while this waits.
        return run_until_done(io_, std::move(task));
    }
    void step() {
        // An io_context that ran out of work stays stopped and run_one_for returns at once until
        // restart is called.
        if (io_.stopped()) io_.restart();
        // The 20 ms bound makes run_until re-check its condition regularly even when no handler is
        // ready.
        io_.run_one_for(20ms);
    }
    // Runs the io_context until `done()` holds (or fails the test after a while).
    template <class F>
    void run_until(F done) {
        // Fifteen seconds is far above every face limit used here (at most 3 s, or 60 s only where
        // nothing waits on it).
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!done()) {
            // An ASSERT in a void helper leaves only this helper, so the test body continues after
            // a failed wait and later expectations may fail too.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
            step();
        }
    }

    // Plays the engine: records every input and hands each request to `on_request`.
    void start_engine() { asio::co_spawn(io_, play_engine(), asio::detached); }
    // A named coroutine rather than a lambda: GCC 10 crashes on coroutine lambdas that use `this`.
    asio::awaitable<void> play_engine() {
        // The loop ends once receive yields nothing; until then it handles inputs one at a time in
        // the order they arrived.
        while (auto in = co_await engine_rx_->receive()) {
            // The input is described before the handler runs, because handlers move the reply out
            // of the request.
            seen_.push_back(describe(*in));
            // Only requests go to on_request_; network and delivery inputs are only recorded in
            // seen_.
            if (auto* r = std::get_if<input::Request>(&*in)) on_request_(r->request);
        }
    }
    // Makes a call and counts its answer, whatever it is.
    static asio::awaitable<void> count_answer(bus::Connection from, Message m,
                                              std::size_t* answered) {
        // (A named result: GCC 10 warns about a discarded co_await.)
        auto answer = co_await from.call(std::move(m), 5s);
        (void)answer;
        // Errors and time-outs count as well, so a wait for N answers ends whatever each call got.
        ++*answered;
    }
    // Makes a call and keeps its answer: "" for a return, else the error.
    static asio::awaitable<void> keep_answer(bus::Connection from, Message m,
                                             std::vector<std::string>* answers) {
        auto reply = co_await from.call(std::move(m), 5s);
        // An empty string marks a normal return; a failure keeps the error's text, which tests
        // search for bus error names such as ERROR_LIMITS_EXCEEDED.
        answers->push_back(reply ? std::string() : reply.error().to_string());
    }
    // The engine is gone: every send fails.
    void drop_engine() { engine_rx_.reset(); }

    // Builds a method call, appends every argument in one go and waits for its answer; a failure
    // at any stage becomes the Result's error instead of the reply.
    template <class... A>
    Result<Message> call(bus::Connection& from, const char* dest, const char* path,
                         const char* iface, const char* member, const A&... args) {
        auto m = from.new_method_call(dest, path, iface, member);
        if (!m) return std::move(m).error();
        if (auto s = m->append(args...); !s) return std::move(s).error();
        // Five seconds is the caller's own limit, above the faces' 300 ms limits, so a face's own
        // time-out answer arrives before this call gives up.
        return run(from.call(std::move(*m), 5s));
    }

    PrivateBus bus_;
    asio::io_context io_;
    // Plays the daemon: the faces under test are served on this connection.
    std::optional<bus::Connection> daemon_;
    // Plays the applications, or for the Manager the settings client.
    std::optional<bus::Connection> app_;
    std::optional<runtime::Sender<Input>> engine_tx_;
    std::optional<runtime::Receiver<Input>> engine_rx_;
    // One description per input, in arrival order; most assertions compare against it.
    std::vector<std::string> seen_;
    // Replaced by each test before or after start_engine; the default leaves each request
    // untouched.
    std::function<void(Request&)> on_request_ = [](Request&) {};
};

// ---- Distributor1 and Distributor2 -----------------------------------------------------------

class DistributorTest : public FacesTest {
  protected:
    // The Distributor objects are served before the name is taken, so nothing addressed to DAEMON
    // can arrive before they exist.
    void SetUp() override {
        FacesTest::SetUp();
        // limits() is called virtually here, so subclasses that override it change what is served.
        ASSERT_TRUE(dbus_distributor::serve(*daemon_, *engine_tx_, limits()));
        ASSERT_TRUE(run(daemon_->request_name(DAEMON)));
        // app_ must own APP for registrations that name it to pass the owner check.
        ASSERT_TRUE(run(app_->request_name(APP)));
    }

    [[nodiscard]] virtual dbus_distributor::Limits limits() const {
        dbus_distributor::Limits limits;
        // With 300 ms, a registration wait ends well inside the caller's 5 s; the time-out log
        // renders this limit as 0s.
        limits.registration = 300ms;
        limits.query = 300ms;
        return limits;
    }

    template <class... A>
    Result<Message> distributor(const char* iface, const char* member, const A&... args) {
        // Every Distributor call comes from app_, so the caller's unique name is app_'s.
        return call(*app_, DAEMON, dbus_distributor::PATH, iface, member, args...);
    }
    // Registers through Distributor1 with token "tok" and description "desc"; returns (result,
    // reason), or an empty pair after a non-fatal failure when the call itself failed.
    std::pair<std::string, std::string> register_v1(const std::string& service) {
        auto reply =
            distributor(dbus_distributor::INTERFACE_V1, "Register", service, "tok", "desc");
        EXPECT_TRUE(reply) << reply.error().to_string();
        if (!reply) return {};
        // The first string is read into its own variable so the two come out in message order:
        // result, then reason.
        auto a = reply->read<std::string>().value();
        return {a, reply->read<std::string>().value()};
    }
    Dict register_v2(const Dict& args) {
        auto reply = distributor(dbus_distributor::INTERFACE_V2, "Register", args);
        EXPECT_TRUE(reply) << reply.error().to_string();
        // An empty Dict stands for a call that failed outright, which no successful reply produces
        // here.
        return reply ? reply->read<Dict>().value() : Dict{};
    }
};

// The interface documentation is served as XML comments inside the introspection data.
TEST_F(DistributorTest, IntrospectionShowsBothInterfacesWithTheirComments) {
    auto reply = distributor("org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_TRUE(reply);
    std::string xml = reply->read<std::string>().value();
    EXPECT_THAT(
        xml,
        HasSubstr(
            "  <interface name=\"org.unifiedpush.Distributor1\">\n"
            "    <!--\n"
            "     Returns `(registrationResult, registrationResultReason)`.\n"
            "     -->\n"
            "    <method name=\"Register\">\n"
            "      <arg name=\"service_name\" type=\"s\" direction=\"in\"/>\n"
            "      <arg name=\"token\" type=\"s\" direction=\"in\"/>\n"
            "      <arg name=\"description\" type=\"s\" direction=\"in\"/>\n"
            "      <arg type=\"s\" direction=\"out\"/>\n"
            "      <arg type=\"s\" direction=\"out\"/>\n"
            "    </method>\n"
            "    <!--\n"
            "     Annotated `NoReply` in the specification; connectors do not wait for a result.\n"
            "     -->\n"
            "    <method name=\"Unregister\">\n"
            "      <arg name=\"token\" type=\"s\" direction=\"in\"/>\n"
            "    </method>\n"
            "  </interface>\n"
            "  <interface name=\"org.unifiedpush.Distributor2\">\n"
            "    <method name=\"Register\">\n"
            "      <arg name=\"args\" type=\"a{sv}\" direction=\"in\"/>\n"
            "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
            "    </method>\n"
            "    <method name=\"Unregister\">\n"
            "      <arg name=\"args\" type=\"a{sv}\" direction=\"in\"/>\n"
            "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
            "    </method>\n"
            "  </interface>\n"));
    // Not one annotation element appears anywhere, so Unregister's NoReply nature is stated only
    // in the comment text above it.
    EXPECT_THAT(xml, ::testing::Not(HasSubstr("annotation")));
}

// Each case scripts one engine behaviour and checks it through both interfaces, so four cases make
// eight requests.
TEST_F(DistributorTest, RegisterTurnsTheEnginesAnswerIntoEachInterfacesResult) {
    // The capture is opened before any call, so the time-out warning of the unanswered case is
    // caught.
    quelmar::testing::LogCapture log(log::DBUS_DISTRIBUTOR);
    start_engine();
    struct Case {
        const char* name;
        std::function<void(Reply<RegisterOutcome>)> engine;
        std::pair<std::string, std::string> v1;
        Dict v2;
    };
    // Replies of the never-answered case are kept alive here, so they outlast the 300 ms limit
    // instead of being destroyed at once.
    std::vector<Reply<RegisterOutcome>> kept;
    std::vector<Case> cases = {
        {"succeeded",
         [](Reply<RegisterOutcome> r) { std::move(r).answer(RegisterOutcome::succeeded()); },
         {"REGISTRATION_SUCCEEDED", ""},
         Dict{{"success", Value("REGISTRATION_SUCCEEDED")}}},
        {"failed",
         [](Reply<RegisterOutcome> r) {
             // Distributor1 carries the reason as its second string; Distributor2 adds a "reason"
             // key only on failure, as the succeeded case's one-key dictionary shows.
             std::move(r).answer(RegisterOutcome::failed(VAPID_REQUIRED));
         },
         {"REGISTRATION_FAILED", "VAPID_REQUIRED"},
         Dict{{"success", Value("REGISTRATION_FAILED")}, {"reason", Value("VAPID_REQUIRED")}}},
        {"dropped",
         [](Reply<RegisterOutcome>) {},
         {"REGISTRATION_FAILED", "INTERNAL_ERROR"},
         Dict{{"success", Value("REGISTRATION_FAILED")}, {"reason", Value("INTERNAL_ERROR")}}},
        {"never answered",
         [&](Reply<RegisterOutcome> r) { kept.push_back(std::move(r)); },
         {"REGISTRATION_FAILED", "INTERNAL_ERROR"},
         Dict{{"success", Value("REGISTRATION_FAILED")}, {"reason", Value("INTERNAL_ERROR")}}},
    };
    // SCOPED_TRACE names the case in any failure inside this round.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler refers to the current case; it is replaced every round, and both blocking
        // calls finish within the round.
        on_request_ = [&](Request& r) {
            // Only Register requests are expected here; any other kind would make std::get throw.
            c.engine(std::move(std::get<request::Register>(r).reply));
        };
        // Dropped and never-answered replies both come back as REGISTRATION_FAILED with
        // INTERNAL_ERROR, so the caller cannot tell them apart.
        EXPECT_EQ(register_v1(APP), c.v1);
        EXPECT_EQ(register_v2(Dict{{"service", Value(APP)}, {"token", Value("tok")}}), c.v2);
    }
    // A wait that ran out names the app, the token and what it waited for.
    EXPECT_THAT(log.lines(),
                Contains("warning quelmard::dbus_distributor: registration of org.example.App "
                         "(token tok…) timed out after 0s, waiting for the push server to give "
                         "it an endpoint"));
    // A late answer after the time limit goes nowhere.
    for (auto& r : kept) std::move(r).answer(RegisterOutcome::succeeded());
    // Eight: four cases times two interfaces; even the dropped and unanswered ones reached the
    // engine.
    EXPECT_EQ(seen_.size(), 8u);
    // The first request is the first case's Distributor1 call: no VAPID key, version V1.
    EXPECT_EQ(seen_.front(), "Register \"org.example.App\" \"tok\" \"desc\" None V1");
}

// The dictionary's values are read by type: a value that is not a string, or is an empty one,
// counts as absent.
TEST_F(DistributorTest, Distributor2ReadsOnlyNonEmptyStringsFromItsDictionary) {
    start_engine();
    on_request_ = [](Request& r) {
        std::move(std::get<request::Register>(r).reply).answer(RegisterOutcome::succeeded());
    };
    // Trace: the token wrapped in a variant is unwrapped to "wrapped", the int32 description
    // becomes "", the empty VAPID key becomes None and the unknown "extra" key is ignored.
    register_v2(Dict{{"service", Value(APP)},
                     {"token", Value(bus::Nested(Value("wrapped")))},
                     {"description", Value(std::int32_t{5})},
                     {"vapid", Value("")},
                     {"extra", Value("ignored")}});
    // Trace: a uint32 token is not a string, so the token is "", while the VAPID string comes
    // through as Some("key").
    register_v2(
        Dict{{"service", Value(APP)}, {"token", Value(std::uint32_t{7})}, {"vapid", Value("key")}});
    EXPECT_THAT(seen_, ElementsAre("Register \"org.example.App\" \"wrapped\" \"\" None V2",
                                   "Register \"org.example.App\" \"\" \"\" Some(\"key\") V2"));
}

// A value longer than any valid one is measured where it lies in the message and refused before
// anything of it is held, with the answer and the log line of the engine's own check; a long
// description is cut on a character boundary. What passes reaches the engine as before.
TEST_F(DistributorTest, OverLongValuesAreRefusedOrCutBeforeTheyAreHeld) {
    // Every registration that passes is answered as succeeded, so only refusals produce failures
    // in this test.
    start_engine();
    on_request_ = [](Request& r) {
        std::move(std::get<request::Register>(r).reply).answer(RegisterOutcome::succeeded());
    };
    quelmar::testing::LogCapture log(log::DBUS_DISTRIBUTOR);
    // One MiB, which the token case's log line reports as 1048576 bytes.
    const std::string huge(1 << 20, 'x');
    // "org.example." is 12 bytes, plus 244 makes 256, one byte past the 255-byte limit in the
    // expected log text.
    const std::string long_service = "org.example." + std::string(244, 'a');  // 256 bytes
    // "é" (two bytes) straddles byte 100: it goes whole.
    const std::string description = std::string(99, 'd') + "\xc3\xa9" + huge;
    const Dict failed{{"success", Value("REGISTRATION_FAILED")},
                      {"reason", Value("INTERNAL_ERROR")}};
    const Dict succeeded{{"success", Value("REGISTRATION_SUCCEEDED")}};
    struct Case {
        Dict args;
        Dict answer;
        // Only the service case is matched without the "warning quelmard::dbus_distributor"
        // prefix; HasSubstr is used for every case.
        std::string log;  // the line logged, "" for none
    };
    // A 100-byte token passes while 101 bytes fail, so the token limit is inclusive; an over-long
    // VAPID key fails with VAPID_REQUIRED rather than INTERNAL_ERROR.
    const std::vector<Case> cases = {
        {Dict{{"service", Value(APP)}, {"token", Value(std::string(101, 't'))}}, failed,
         "warning quelmard::dbus_distributor: rejecting registration from org.example.App: "
         "token is 101 bytes, limit is 100"},
        {Dict{{"service", Value(APP)}, {"token", Value(huge)}}, failed,
         "warning quelmard::dbus_distributor: rejecting registration from org.example.App: "
         "token is 1048576 bytes, limit is 100"},
        {Dict{{"service", Value(long_service)}, {"token", Value("tok")}}, failed,
         "service name is malformed: longer than 255 bytes"},
        {Dict{{"service", Value(APP)}, {"token", Value("tok")}, {"vapid", Value(huge)}},
         Dict{{"success", Value("REGISTRATION_FAILED")}, {"reason", Value("VAPID_REQUIRED")}},
         "warning quelmard::dbus_distributor: rejecting registration from org.example.App: "
         "VAPID key is malformed: not 87 base64url characters"},
        {Dict{{"service", Value(APP)},
              {"token", Value(std::string(100, 't'))},
              {"description", Value(description)}},
         succeeded, ""},
    };
    for (const auto& c : cases) {
        // Counting lines before each call lets every case check that exactly one new line, or
        // none, was written.
        const auto before = log.lines().size();
        EXPECT_EQ(register_v2(c.args), c.answer) << c.log;
        const auto lines = log.lines();
        if (c.log.empty()) {
            EXPECT_EQ(lines.size(), before);
        } else {
            // ASSERT keeps lines.back() from naming an older line when no new one was written.
            ASSERT_EQ(lines.size(), before + 1) << c.log;
            EXPECT_THAT(lines.back(), HasSubstr(c.log));
        }
    }
    // The same for Distributor1.
    auto reply = distributor(dbus_distributor::INTERFACE_V1, "Register", APP, huge, "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->read<std::string>().value(), "REGISTRATION_FAILED");
    EXPECT_EQ(reply->read<std::string>().value(), "INTERNAL_ERROR");
    // Distributor1's description is cut at the same character boundary as Distributor2's.
    reply = distributor(dbus_distributor::INTERFACE_V1, "Register", APP, "tok", description);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->read<std::string>().value(), "REGISTRATION_SUCCEEDED");
    const std::string cut = quelmar::quoted(std::string(99, 'd'));
    // Only the two accepted registrations reach the engine; the refused ones never leave the face.
    EXPECT_THAT(seen_,
                ElementsAre("Register \"org.example.App\" " +
                                quelmar::quoted(std::string(100, 't')) + " " + cut + " None V2",
                            "Register \"org.example.App\" \"tok\" " + cut + " None V1"));
}

// Every refusal below is answered before any request reaches the engine; ownership is checked
// first.
TEST_F(DistributorTest, OnlyTheOwnerOfTheServiceNameMayRegisterIt) {
    start_engine();
    on_request_ = [](Request& r) {
        std::move(std::get<request::Register>(r).reply).answer(RegisterOutcome::succeeded());
    };
    // A third connection owns org.example.Other, so app_ asking to register it is a caller that
    // does not own the name.
    auto other = open();
    ASSERT_TRUE(run(other->request_name("org.example.Other")));
    const std::pair<std::string, std::string> refused{"REGISTRATION_FAILED", "INTERNAL_ERROR"};
    EXPECT_EQ(register_v1("org.example.Other"), refused);   // owned by someone else
    EXPECT_EQ(register_v1("org.example.Nobody"), refused);  // owned by nobody
    // An empty service name is refused like any name app_ does not own.
    EXPECT_EQ(register_v1(""), refused);
    std::string me = run(app_->unique_name()).value();
    // The caller's own unique name is refused although app_ owns it.
    EXPECT_EQ(register_v1(me), refused);  // a unique name is not a service name
    // A Distributor2 dictionary without "service" is refused the same way.
    EXPECT_EQ(
        register_v2(Dict{{"token", Value("tok")}}),
        (Dict{{"success", Value("REGISTRATION_FAILED")}, {"reason", Value("INTERNAL_ERROR")}}));
    // No request at all reached the engine from the five refusals.
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(register_v1(APP),
              (std::pair<std::string, std::string>{"REGISTRATION_SUCCEEDED", ""}));
    // One request: the single registration whose service the caller owns.
    EXPECT_EQ(seen_.size(), 1u);
}

// Plays the engine's side of the token lookup: "mine" is APP's, "theirs" Other's.
void answer_service_of(Request& r) {
    // Other request kinds pass through untouched, so handlers can combine this with their own.
    if (auto* q = std::get_if<request::ServiceOf>(&r)) {
        std::optional<std::string> owner;
        if (q->token == "mine") owner = APP;
        if (q->token == "theirs") owner = "org.example.Other";
        // An unknown token is answered with no owner, which the Distributor passes on as an
        // unregistration for "".
        std::move(q->reply).answer(owner);
    }
}

// An unregistration is answered the same way whatever happens later: no return values for
// Distributor1, an empty dictionary for Distributor2.
TEST_F(DistributorTest, UnregisterIsPassedOnOnlyForTheOwnerOfTheRegistration) {
    start_engine();
    on_request_ = answer_service_of;
    auto other = open();
    ASSERT_TRUE(run(other->request_name("org.example.Other")));
    // Trace of seen_ for these four: mine is looked up and passed on for APP; theirs is looked up
    // and dropped since Other owns it; unknown and "" are looked up and passed on for "".
    for (const char* token : {"mine", "theirs", "unknown", ""}) {
        auto reply = distributor(dbus_distributor::INTERFACE_V1, "Unregister", token);
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(reply->signature(), "");
    }
    // Distributor2 reads only non-empty strings, so Dict{} and an empty token start no lookup at
    // all, unlike Distributor1's "" above.
    for (const Dict& args : {Dict{{"token", Value("mine")}}, Dict{{"token", Value("theirs")}},
                             Dict{}, Dict{{"token", Value("")}}}) {
        auto reply = distributor(dbus_distributor::INTERFACE_V2, "Unregister", args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->read<Dict>().value(), Dict{});
    }
    EXPECT_THAT(seen_, ElementsAre("ServiceOf \"mine\"", "Unregister \"mine\" for \"org.example.App\"",
                                   "ServiceOf \"theirs\"",  // refused
                                   "ServiceOf \"unknown\"", "Unregister \"unknown\" for \"\"",
                                   "ServiceOf \"\"", "Unregister \"\" for \"\"",
                                   "ServiceOf \"mine\"", "Unregister \"mine\" for \"org.example.App\"",
                                   "ServiceOf \"theirs\""));
}

// A bus that does not say in time who owns a name.
class UnansweredOwnerTest : public DistributorTest {
  protected:
    [[nodiscard]] dbus_distributor::Limits limits() const override {
        auto limits = DistributorTest::limits();
        // A zero limit makes every question to the bus about a name's owner run out at once.
        limits.name_owner = 0s;
        return limits;
    }
};

// Not knowing who owns a name is reported as what it is, not as a caller that does not own it;
// nothing is passed on either way.
TEST_F(UnansweredOwnerTest, AnOwnerCheckThatFailedIsReportedAsSuch) {
    // The registration fails before reaching the engine; the unregistration still has its token
    // looked up, and then fails asking who owns the service found.
    start_engine();
    on_request_ = answer_service_of;
    quelmar::testing::LogCapture log(log::DBUS_DISTRIBUTOR);
    EXPECT_EQ(register_v1(APP),
              (std::pair<std::string, std::string>{"REGISTRATION_FAILED", "INTERNAL_ERROR"}));
    // The call is answered before the owner check ends, so the test waits for both log lines
    // below.
    ASSERT_TRUE(distributor(dbus_distributor::INTERFACE_V1, "Unregister", "mine"));
    run_until([&] { return log.lines().size() == 2; });
    const std::string me = run(app_->unique_name()).value();
    EXPECT_THAT(log.lines(),
                ElementsAre("warning quelmard::dbus_distributor: refusing a registration for "
                            "\"org.example.App\" from " +
                                me + ": asking the bus who owns org.example.App: timed out",
                            "warning quelmard::dbus_distributor: ignoring the unregistration of "
                            "token mine… from " +
                                me + ": asking the bus who owns org.example.App: timed out"));
    // Only the lookup reached the engine; neither the registration nor the unregistration was
    // passed on.
    EXPECT_THAT(seen_, ElementsAre("ServiceOf \"mine\""));
}

// Nothing reads the input channel yet, and the call is still answered within its limit.
TEST_F(DistributorTest, AnUnregistrationOutlastsABusyEngine) {
    // The engine takes nothing for now: the caller is answered within the limit all the same.
    auto reply = distributor(dbus_distributor::INTERFACE_V1, "Unregister", "mine");
    ASSERT_TRUE(reply) << reply.error().to_string();
    // Once the engine moves, the unregistration reaches it.
    on_request_ = answer_service_of;
    start_engine();
    run_until([&] { return seen_.size() == 2; });
    EXPECT_THAT(seen_, ElementsAre("ServiceOf \"mine\"",
                                   "Unregister \"mine\" for \"org.example.App\""));
}

// Registrations are answered as succeeded and tokens looked up, so every call reaches its
// hand-over.
TEST_F(DistributorTest, AnAppsCallsReachTheEngineInTheOrderItMadeThem) {
    start_engine();
    on_request_ = [](Request& r) {
        answer_service_of(r);
        if (auto* reg = std::get_if<request::Register>(&r)) {
            std::move(reg->reply).answer(RegisterOutcome::succeeded());
        }
    };
    std::size_t answered = 0;
    // Distributor1 Register takes service, token and description; Unregister takes the token
    // alone.
    auto send = [&](const char* member, const std::string& token) {
        auto m = app_->new_method_call(DAEMON, dbus_distributor::PATH,
                                       dbus_distributor::INTERFACE_V1, member);
        ASSERT_TRUE(m);
        if (std::string_view(member) == "Register") {
            ASSERT_TRUE(m->append(APP, token, "desc"));
        } else {
            ASSERT_TRUE(m->append(token));
        }
        // The four calls are spawned without waiting, so all are in flight together and only the
        // face's own ordering decides what the engine sees.
        asio::co_spawn(io_, count_answer(*app_, std::move(*m), &answered), asio::detached);
    };
    // Each kind of call checks different things before its hand-over; none overtakes another.
    send("Unregister", "mine");
    send("Register", "mine");
    send("Unregister", "mine");
    send("Register", "mine");
    // Each unregistration shows as its lookup followed by its hand-over; neither registration
    // overtakes the unregistration sent before it.
    run_until([&] { return answered == 4; });
    EXPECT_THAT(seen_, ElementsAre("ServiceOf \"mine\"",
                                   "Unregister \"mine\" for \"org.example.App\"",
                                   "Register \"org.example.App\" \"mine\" \"desc\" None V1",
                                   "ServiceOf \"mine\"",
                                   "Unregister \"mine\" for \"org.example.App\"",
                                   "Register \"org.example.App\" \"mine\" \"desc\" None V1"));
}

TEST_F(DistributorTest, UnregistrationsInProgressAreBoundedInCountAndSize) {
    // The engine takes the lookups but never answers: every unregistration stays in progress.
    std::vector<Request> kept;
    // Requests are moved into kept, so no ServiceOf lookup is ever answered while they stay there.
    on_request_ = [&](Request& r) { kept.push_back(std::move(r)); };
    start_engine();
    quelmar::testing::LogCapture log(log::DBUS_DISTRIBUTOR);
    // Six calls beyond the limit, each of which should be refused and logged.
    const std::size_t extra = 6;
    std::vector<std::string> answers;
    // One byte past the token limit, sent once the count is already full.
    const std::string long_token(validate::TOKEN_LIMIT + 1, 'x');
    auto send = [&](const std::string& token) {
        auto m = app_->new_method_call(DAEMON, dbus_distributor::PATH,
                                       dbus_distributor::INTERFACE_V1, "Unregister");
        ASSERT_TRUE(m && m->append(token));
        asio::co_spawn(io_, keep_answer(*app_, std::move(*m), &answers), asio::detached);
    };
    std::size_t sent = 0;
    // In rounds below the per-caller limit of calls in progress.
    while (sent < dbus_distributor::UNREGISTRATIONS_LIMIT + extra) {
        // Rounds of at most 30; for example, a limit of 64 would give rounds of 30, 30 and 10.
        const std::size_t round = std::min<std::size_t>(
            30, dbus_distributor::UNREGISTRATIONS_LIMIT + extra - sent);
        for (std::size_t i = 0; i < round; ++i) send("tok" + std::to_string(sent + i));
        sent += round;
        // Waiting for each round's answers keeps this caller's calls in flight at no more than 30
        // at a time.
        run_until([&] { return answers.size() == sent; });
    }
    send(long_token);
    // refused and logged are both compared with extra, so the over-long token's answer is not one
    // of the refusals.
    run_until([&] { return answers.size() == sent + 1; });
    // Those beyond the limit are told that they were not taken; the others are answered.
    std::size_t refused = 0;
    for (const auto& a : answers) {
        if (a.empty()) continue;
        EXPECT_THAT(a, HasSubstr(bus::ERROR_LIMITS_EXCEEDED));
        ++refused;
    }
    EXPECT_EQ(refused, extra);
    std::size_t logged = 0;
    for (const auto& line : log.lines()) {
        if (line.find("refusing the unregistration of token") != std::string::npos) ++logged;
    }
    EXPECT_EQ(logged, extra);
    // One caller's hand-overs run one at a time: one lookup reached the engine.
    EXPECT_THAT(seen_, ElementsAre("ServiceOf \"tok0\""));

    // The engine gives up the lookups it kept, and every unregistration runs to its end before
    // the bus goes away: one still waiting then would outlive the test.
    on_request_ = [](Request&) {};
    // Clearing kept destroys the held requests, ending the first lookup and letting the rest
    // follow one by one.
    kept.clear();
    auto lookups = [&] {
        return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [](const auto& s) {
            return s.rfind("ServiceOf", 0) == 0;
        }));
    };
    // Exactly UNREGISTRATIONS_LIMIT lookups: one per unregistration that was taken, none for the
    // refused ones or the over-long token.
    run_until([&] { return lookups() == dbus_distributor::UNREGISTRATIONS_LIMIT; });
    // A few more steps let the last unregistration finish after its lookup.
    for (int i = 0; i < 20; ++i) step();
}

TEST_F(DistributorTest, AGoneEngineFailsRegistrationsAndStillAnswersUnregistrations) {
    // With the receiver gone, every send to the engine fails.
    drop_engine();
    EXPECT_EQ(register_v1(APP),
              (std::pair<std::string, std::string>{"REGISTRATION_FAILED", "INTERNAL_ERROR"}));
    // Distributor1 Unregister still returns normally.
    EXPECT_TRUE(distributor(dbus_distributor::INTERFACE_V1, "Unregister", "tok"));
    // Distributor2 still answers with an empty dictionary although nothing could be passed on.
    EXPECT_EQ(distributor(dbus_distributor::INTERFACE_V2, "Unregister", Dict{{"token", Value("t")}})
                  ->read<Dict>()
                  .value(),
              Dict{});
}

TEST_F(DistributorTest, BadCallsAreAnsweredByTheLayer) {
    start_engine();
    // One string where three are expected: the bus layer answers InvalidArgs.
    auto wrong = distributor(dbus_distributor::INTERFACE_V1, "Register", "only one");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().to_string(), HasSubstr(bus::ERROR_INVALID_ARGS));
    // A misspelled member is answered UnknownMethod.
    auto unknown = distributor(dbus_distributor::INTERFACE_V2, "Registre", Dict{});
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().to_string(), HasSubstr(bus::ERROR_UNKNOWN_METHOD));
    // The interfaces have no properties, so GetAll answers an empty dictionary.
    auto all =
        distributor("org.freedesktop.DBus.Properties", "GetAll", dbus_distributor::INTERFACE_V1);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->read<Dict>().value(), Dict{});
    // None of these calls reached the engine.
    EXPECT_TRUE(seen_.empty());
}

// With a registration wait long enough that only the engine's answer ends a call in a test.
class PatientDistributorTest : public DistributorTest {
  protected:
    [[nodiscard]] dbus_distributor::Limits limits() const override {
        dbus_distributor::Limits limits;
        // Three seconds: above any wait in this test, below the caller's 5 s, so only the engine
        // or a refusal ends a call.
        limits.registration = 3s;
        limits.query = 3s;
        return limits;
    }
};

// An app's calls are counted against the app, not its connection: every connection here is this
// test's process, so two of them share one budget, and opening another buys nothing.
TEST_F(PatientDistributorTest, AnAppsConnectionsShareOneBudgetOfCalls) {
    // A second service name on a second connection of the same process.
    constexpr const char* SECOND = "org.example.Second";
    auto second = open();
    ASSERT_TRUE(run(second->request_name(SECOND)));
    // The engine keeps every Register reply without answering, so each taken call stays in
    // progress.
    std::vector<runtime::Reply<RegisterOutcome>> held;  // the engine answers none of them
    on_request_ = [&](Request& r) {
        if (auto* reg = std::get_if<request::Register>(&r)) held.push_back(std::move(reg->reply));
    };
    start_engine();
    // Twice this is APP_CALLS_LIMIT plus 8 when the limit is even, plus 7 when it is odd.
    const std::size_t each = dbus_distributor::APP_CALLS_LIMIT / 2 + 4;
    std::vector<std::string> answers;
    for (std::size_t n = 0; n < each; ++n) {
        // The two connections alternate, so the budget fills from both at once.
        for (auto [connection, service] : {std::pair{&*app_, APP}, std::pair{&*second, SECOND}}) {
            auto m = connection->new_method_call(DAEMON, dbus_distributor::PATH,
                                                 dbus_distributor::INTERFACE_V1, "Register");
            ASSERT_TRUE(m);
            ASSERT_TRUE(m->append(std::string(service), "tok-" + std::to_string(n), "d"));
            asio::co_spawn(io_, keep_answer(*connection, std::move(*m), &answers),
                           asio::detached);
        }
    }
    // Each call is either refused at once or held by the engine, so the two counts together reach
    // 2 * each.
    run_until([&] { return answers.size() + held.size() >= 2 * each; });
    const auto limited = std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
        return a.find(bus::ERROR_LIMITS_EXCEEDED) != std::string::npos;
    });
    // Every call beyond the shared limit is refused with ERROR_LIMITS_EXCEEDED, whichever
    // connection made it.
    EXPECT_EQ(static_cast<std::size_t>(limited), 2 * each - dbus_distributor::APP_CALLS_LIMIT);
    // Exactly the limit reached the engine across both connections, not the limit per connection.
    EXPECT_EQ(held.size(), dbus_distributor::APP_CALLS_LIMIT);
}

// ---- the connector task ----------------------------------------------------------------------

// An application with both connector interfaces, recording what it is told.
class ConnectorTest : public FacesTest {
  protected:
    // Order: the app is served and named first, the engine reads inputs, and then the connector
    // starts sending from daemon_ and reporting each call's end to the engine.
    void SetUp() override {
        FacesTest::SetUp();
        serve_app();
        start_engine();
        // The receiving end goes to connector::run; the test keeps the sender to queue calls.
        auto [tx, rx] = runtime::channel<ConnectorCall>(64);
        calls_tx_.emplace(std::move(tx));
        asio::co_spawn(io_, connector::run(*daemon_, std::move(rx), *engine_tx_, limit()),
                       asio::detached);
    }

    // The time limit of the connector's calls.
    [[nodiscard]] virtual bus::Duration limit() const { return 300ms; }

    // Serves both connector interfaces on app_ and takes APP.
    void serve_app() {
        // Every call on either interface is recorded as interface.member, "(no reply)" when the
        // caller expects none, then its arguments.
        auto record = [this](PendingCall call) {
            std::string line = std::string(call.message().interface()) + "." +
                               std::string(call.message().member()) +
                               (call.expects_reply() ? "" : " (no reply)");
            while (!call.message().at_end()) {
                auto v = call.message().read_value().value();
                // Dictionary entries are listed as key=value in the Dict's own iteration order.
                if (const auto* d = v.get_if<Dict>()) {
                    for (const auto& [k, x] : *d) line += " " + k + "=" + render(x);
                } else {
                    line += " " + render(v);
                }
            }
            calls_.push_back(line);
            // Connector1 calls are only recorded; only Connector2 calls are answered.
            if (call.message().interface() != connector::INTERFACE_V2) return;
            // While silent, a Connector2 Message is kept in held_ so its call stays open until the
            // test replies or the connector's limit ends it.
            if (std::string(call.message().member()) == "Message" && v2_silent_) {
                held_.push_back(std::move(call));
            } else {
                (void)std::move(call).reply(v2_reply_);
            }
        };
        // Both interfaces declare the same three members; Connector2 takes one a{sv} and returns
        // one, Connector1 takes positional arguments and returns nothing.
        auto methods = [&](bool v2) {
            std::vector<bus::Method> out;
            auto sig = [&](std::vector<bus::Arg> v1_args) {
                return v2 ? std::vector<bus::Arg>{{"args", "a{sv}"}} : std::move(v1_args);
            };
            std::vector<bus::Arg> v2_out;
            if (v2) v2_out = {{"", "a{sv}"}};
            out.push_back({"NewEndpoint", sig({{"", "s"}, {"", "s"}}), v2_out, record});
            out.push_back({"Message", sig({{"", "s"}, {"", "ay"}, {"", "s"}}), v2_out, record});
            out.push_back({"Unregistered", sig({{"", "s"}}), v2_out, record});
            return out;
        };
        // Both interfaces share connector::PATH, so which one the connector uses depends only on
        // the call's version.
        ASSERT_TRUE(app_->add_object(connector::PATH,
                                     {bus::Interface{connector::INTERFACE_V1, methods(false), {}},
                                      bus::Interface{connector::INTERFACE_V2, methods(true), {}}}));
        // Taking APP makes app_ the destination the connector resolves for that service.
        ASSERT_TRUE(run(app_->request_name(APP)));
    }

    static std::string render(const Value& v) {
        if (const auto* s = v.get_if<std::string>()) return quelmar::quoted(*s);
        if (const auto* b = v.get_if<bus::Bytes>()) return "bytes" + quelmar::quoted(b->data);
        return "<" + v.signature() + ">";
    }

    void queue(ConnectorCall c) {
        // The channel holds 64 calls; a full one fails the test here instead of silently losing a
        // call.
        ASSERT_EQ(calls_tx_->try_send(std::move(c)), runtime::TrySend::Sent);
    }

    std::optional<runtime::Sender<ConnectorCall>> calls_tx_;
    std::vector<std::string> calls_;
    std::vector<PendingCall> held_;
    // What the app answers a Connector2 call with; tests change it between calls.
    Dict v2_reply_;
    // When true, Connector2 Message calls go unanswered.
    bool v2_silent_ = false;
};

TEST_F(ConnectorTest, Connector1CallsAreSentWithoutWaitingAndEveryEndIsReported) {
    // Connector1 calls are sent without waiting for an answer.
    queue(connector_call::NewEndpoint{APP, "tok", "https://push/ep", UpVersion::V1});
    queue(
        connector_call::Message{APP, "tok", std::string("\0\x01", 2), "v1", "chan", UpVersion::V1});
    // The true flag sends Unregistered with an empty token, as the third expected line shows;
    // false sends "tok".
    queue(connector_call::Unregistered{APP, "tok", true, UpVersion::V1});
    queue(connector_call::Unregistered{APP, "tok", false, UpVersion::V1});
    run_until([&] { return calls_.size() == 4 && seen_.size() == 4; });
    EXPECT_THAT(
        calls_,
        ElementsAre(
            "org.unifiedpush.Connector1.NewEndpoint (no reply) \"tok\" \"https://push/ep\"",
            "org.unifiedpush.Connector1.Message (no reply) \"tok\" bytes\"\\0\\u{1}\" \"v1\"",
            "org.unifiedpush.Connector1.Unregistered (no reply) \"\"",
            "org.unifiedpush.Connector1.Unregistered (no reply) \"tok\""));
    // Each call's end is reported as answered once sent; only the push names its channel and
    // version.
    EXPECT_THAT(seen_, ElementsAre("Ended answered", "Ended answered \"chan\" \"v1\"",
                                   "Ended answered", "Ended answered"));
}

// The id an app answers with is reported beside the push's own id, never in its place.
TEST_F(ConnectorTest, Connector2CallsCarryDictionariesAndTheAppsAnsweredIdIsOnlyReported) {
    queue(connector_call::NewEndpoint{APP, "tok", "https://push/ep", UpVersion::V2});
    queue(connector_call::Message{APP, "tok", "hi", "v1", "chan", UpVersion::V2});
    run_until([&] { return seen_.size() == 2; });
    // Set only after the earlier Message was reported, so it applies to the next call alone.
    v2_reply_ = Dict{{"id", Value("from-app")}};
    // With an empty version, the dictionary carries no "id" key, as the third expected line shows.
    queue(connector_call::Message{APP, "tok", "", "", "chan", UpVersion::V2});
    run_until([&] { return seen_.size() == 3; });
    // An int32 id is not a string and is not reported.
    v2_reply_ = Dict{{"id", Value(std::int32_t{3})}};
    queue(connector_call::Message{APP, "tok", "x", "v3", "chan", UpVersion::V2});
    run_until([&] { return seen_.size() == 4; });
    // A string wrapped in a variant is not reported either, unlike Distributor2's reading of a
    // wrapped token.
    v2_reply_ = Dict{{"id", Value(bus::Nested(Value("wrapped")))}};
    queue(connector_call::Message{APP, "tok", "x", "v4", "chan", UpVersion::V2});
    // In Connector2 the unregistration still carries the token although its flag is true.
    queue(connector_call::Unregistered{APP, "tok", true, UpVersion::V2});
    run_until([&] { return calls_.size() == 6 && seen_.size() == 6; });
    EXPECT_THAT(
        calls_,
        ElementsAre(
            "org.unifiedpush.Connector2.NewEndpoint endpoint=\"https://push/ep\" token=\"tok\"",
            "org.unifiedpush.Connector2.Message id=\"v1\" message=bytes\"hi\" token=\"tok\"",
            "org.unifiedpush.Connector2.Message message=bytes\"\" token=\"tok\"",
            "org.unifiedpush.Connector2.Message id=\"v3\" message=bytes\"x\" token=\"tok\"",
            "org.unifiedpush.Connector2.Message id=\"v4\" message=bytes\"x\" token=\"tok\"",
            "org.unifiedpush.Connector2.Unregistered token=\"tok\""));
    EXPECT_THAT(seen_, ElementsAre("Ended answered", "Ended answered \"chan\" \"v1\"",
                                   "Ended answered \"chan\" \"\" answered \"from-app\"",
                                   "Ended answered \"chan\" \"v3\"",
                                   "Ended answered \"chan\" \"v4\"", "Ended answered"));
}

TEST_F(ConnectorTest, AnAppThatNeverAnswersHoldsItsCallsOnlyForTheLimit) {
    v2_silent_ = true;
    // Held by the app: ends as timed-out after the 300 ms limit.
    queue(connector_call::Message{APP, "tok", "x", "lost", "chan", UpVersion::V2});
    // Nobody owns this name and the bus cannot start it: ends as failed.
    queue(connector_call::Message{"org.example.Gone", "tok", "x", "gone", "chan", UpVersion::V2});
    // Not a valid bus name: ends as failed.
    queue(connector_call::Message{"not a bus name", "tok", "x", "bad", "chan", UpVersion::V1});
    // Same app as the held call, so it goes out only after that call ended.
    queue(connector_call::Message{APP, "tok", "x", "next", "chan", UpVersion::V1});
    run_until([&] { return seen_.size() == 4; });
    // Each end is reported, and a time-out as such (the engine cools the app down).
    EXPECT_THAT(seen_, UnorderedElementsAre("Ended timed-out \"chan\" \"lost\"",
                                            "Ended failed \"chan\" \"gone\"",
                                            "Ended failed \"chan\" \"bad\"",
                                            "Ended answered \"chan\" \"next\""));
    EXPECT_EQ(seen_.back(), "Ended answered \"chan\" \"next\"");  // behind the one that hung
    // The test never replies to the held call; it ended through the connector's own limit.
    EXPECT_EQ(held_.size(), 1u);
}

// With a limit longer than any test, so that only the answer can end a call.
class PatientConnectorTest : public ConnectorTest {
  protected:
    // Sixty seconds: no test waits that long, so a held call stays open until the app answers.
    [[nodiscard]] bus::Duration limit() const override { return 60s; }
};

TEST_F(PatientConnectorTest, AnAppThatDoesNotAnswerHoldsUpOnlyItsOwnCallsWhichFollowInOrder) {
    // The other app's calls go out and are reported at once, while the first app's first call
    // is still out: no app's report waits for another's.
    constexpr const char* OTHER = "org.example.Other";
    // app_ owns both names and serves one object, so calls to either name are recorded in the same
    // calls_.
    ASSERT_TRUE(run(app_->request_name(OTHER)));
    v2_silent_ = true;
    queue(connector_call::Message{APP, "tok", "x", "held", "chan", UpVersion::V2});
    queue(connector_call::Message{APP, "tok", "x", "behind", "chan", UpVersion::V1});
    queue(connector_call::Message{OTHER, "tok2", "x", "other", "chan2", UpVersion::V1});
    // The false flag keeps the token, as the expected Connector1 line "tok2" shows.
    queue(connector_call::Unregistered{OTHER, "tok2", false, UpVersion::V1});
    // Three calls out: the held one, and both of OTHER's; APP's second stays queued behind its
    // first.
    run_until([&] { return calls_.size() == 3; });
    ASSERT_EQ(held_.size(), 1u);
    EXPECT_THAT(calls_, ElementsAre(HasSubstr("id=\"held\""), HasSubstr("\"other\""),
                                    "org.unifiedpush.Connector1.Unregistered (no reply) \"tok2\""));
    run_until([&] { return seen_.size() == 2; });
    // OTHER's ends are reported while APP's first call is still open.
    EXPECT_THAT(seen_, ElementsAre("Ended answered \"chan2\" \"other\"", "Ended answered"));

    // Once the app answers, its next call goes out.
    (void)std::move(held_.front()).reply(Dict{});
    run_until([&] { return seen_.size() == 4 && calls_.size() == 4; });
    EXPECT_THAT(seen_, ElementsAre("Ended answered \"chan2\" \"other\"", "Ended answered",
                                   "Ended answered \"chan\" \"held\"",
                                   "Ended answered \"chan\" \"behind\""));
    // Only now was the queued call sent to the app.
    EXPECT_THAT(calls_.back(), HasSubstr("\"behind\""));
}

TEST_F(ConnectorTest, AConnector1PushCountsAsTakenOnlyWhileTheAppsNameHasAnOwner) {
    quelmar::testing::LogCapture log(log::CONNECTOR);
    auto push = [&](const char* version) {
        queue(connector_call::Message{APP, "tok", "x", version, "chan", UpVersion::V1});
    };
    // Asks the bus for APP's owner through daemon_, the connection the connector uses.
    auto owned = [&] { return static_cast<bool>(run(daemon_->get_name_owner(APP))); };
    push("running");
    run_until([&] { return seen_.size() == 1 && calls_.size() == 1; });

    // The app goes away; the bus cannot start it. (Once the daemon's connection has the answer
    // that the name has no owner, it has had the announcement too.)
    app_.reset();
    run_until([&] { return !owned(); });
    // With no owner and nothing to start, the push fails instead of counting as taken.
    push("gone");
    std::string warning;
    run_until([&] {
        for (const auto& line : log.lines()) {
            if (line.find("could not deliver push") != std::string::npos) warning = line;
        }
        return !warning.empty();
    });
    EXPECT_THAT(warning, HasSubstr("warning quelmard::connector: could not deliver push to "
                                   "org.example.App: org.example.App is not running: "
                                   "org.freedesktop.DBus.Error.ServiceUnknown"));

    // It comes back and takes the next push.
    app_ = open();
    // The new connection must serve the object again before it takes the name.
    serve_app();
    run_until(owned);
    push("back");
    // The push sent while the app was gone never reached it.
    run_until([&] { return seen_.size() == 3 && calls_.size() == 2; });
    EXPECT_THAT(seen_, ElementsAre("Ended answered \"chan\" \"running\"",
                                   "Ended failed \"chan\" \"gone\"",
                                   "Ended answered \"chan\" \"back\""));
    EXPECT_THAT(calls_, ElementsAre(HasSubstr("\"running\""), HasSubstr("\"back\"")));
}

// Starts following who owns `name`.
asio::awaitable<bool> follow(connector::NameOwners* owners, std::string name) {
    // The wrapper gives the awaitable a value, so ASSERT_TRUE can check that the watch finished.
    co_await owners->watch(std::move(name));
    co_return true;
}

// Only the bus announces who owns a name. A peer's forged NameOwnerChanged, sent straight to the
// connector's connection, neither keeps a running app from its pushes nor makes a Connector1 push
// to an app that is not running count as taken.
TEST_F(ConnectorTest, ForgedOwnerAnnouncementsAreNotBelieved) {
    constexpr const char* GONE = "org.example.Gone";  // not running, cannot be started
    const std::string me = run(daemon_->unique_name()).value();
    const std::string app = run(app_->unique_name()).value();
    // A second watcher of names on the connector's own connection; its counts show what the
    // forgeries changed.
    connector::NameOwners owners(*daemon_);
    ASSERT_TRUE(run(follow(&owners, APP)));
    ASSERT_TRUE(run(follow(&owners, GONE)));
    // A first push to each has the connector follow the names too.
    queue(connector_call::Message{APP, "tok", "x", "first", "chan", UpVersion::V1});
    // GONE is not running, so this first push to it ends as failed.
    queue(connector_call::Message{GONE, "tok", "x", "first", "chan", UpVersion::V1});
    run_until([&] { return seen_.size() == 2; });

    bus::Connection forger = *open();
    struct Case {
        const char* service;
        std::string old_owner, new_owner;  // what the forger announces
    };
    // The forger claims APP lost its owner and that GONE gained one.
    const std::vector<Case> cases = {{APP, app, ""}, {GONE, "", ":1.4242"}};
    for (const auto& c : cases) {
        auto forged =
            forger.new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
        ASSERT_TRUE(forged);
        // The destination is set through raw sd-bus, so the signal goes to daemon_ alone instead
        // of being broadcast.
        ASSERT_GE(sd_bus_message_set_destination(forged->get(), me.c_str()), 0);
        ASSERT_TRUE(forged->append(c.service, c.old_owner, c.new_owner));
        ASSERT_TRUE(forger.send(std::move(*forged)));
    }
    // Round trips: the bus has passed the forgeries on, and our connection has read them.
    ASSERT_TRUE(run(forger.unique_name()));
    ASSERT_TRUE(run(daemon_->unique_name()));
    // The names keep the owners the bus itself reported.
    EXPECT_EQ(owners.owned(APP), std::optional<bool>(true));
    EXPECT_EQ(owners.owned(GONE), std::optional<bool>(false));
    // Neither forgery counted as a change of owner.
    EXPECT_EQ(owners.changes(APP) + owners.changes(GONE), 0u);

    // Cleared so the waits below count only the two new pushes.
    seen_.clear();
    queue(connector_call::Message{GONE, "tok", "x", "gone", "chan", UpVersion::V1});
    queue(connector_call::Message{APP, "tok", "x", "running", "chan", UpVersion::V1});
    run_until([&] { return seen_.size() == 2; });
    // The pushes end as before the forgeries.
    EXPECT_THAT(seen_, UnorderedElementsAre("Ended failed \"chan\" \"gone\"",
                                            "Ended answered \"chan\" \"running\""));
}

TEST_F(ConnectorTest, TheBoundedWaitNamesWhatTookTooLong) {
    v2_silent_ = true;
    // With a silent app, the bounded call fails with text naming the app, the member and the
    // limit.
    auto result = run(connector::call_v2(*daemon_, APP, "Message", Dict{}, 1s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "timed out: org.example.App answering Message took over 1s");
    // A name with no service file fails with ServiceUnknown.
    auto start = run(connector::activate(*daemon_, "org.example.NotActivatable"));
    ASSERT_FALSE(start);
    EXPECT_THAT(start.error().to_string(), HasSubstr("ServiceUnknown"));
}

// ---- the ConnMan watcher ---------------------------------------------------------------------

// ConnMan's manager as a raw sd-bus object: a state and an ordered list of service paths.
struct FakeConnMan {
    // Default state "idle"; tests set another before the watcher first asks.
    std::string state = "idle";
    // The order matters: the watcher looks at the first path.
    std::vector<std::string> services = {"/wifi"};
    // When false, every call is left to sd-bus to refuse.
    bool answers = true;
    int services_asked = 0;  // GetServices calls answered

    // Called for every method call on "/", with no vtable: the member is told apart by hand.
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeConnMan*>(userdata);
        if (!self->answers) return 0;  // sd-bus answers UnknownMethod
        sd_bus_message* reply = nullptr;
        // The reply is created before the member is known; for any other member it is never sent.
        if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
        // Stays -EINVAL for any member but the two below, so nothing is sent and the error goes
        // back to sd-bus.
        int r = -EINVAL;
        if (sd_bus_message_is_method_call(m, "net.connman.Manager", "GetProperties") > 0) {
            // Two entries: State as a string and OfflineMode as false.
            r = sd_bus_message_append(reply, "a{sv}", 2, "State", "s", self->state.c_str(),
                                      "OfflineMode", "b", 0);
        } else if (sd_bus_message_is_method_call(m, "net.connman.Manager", "GetServices") > 0) {
            ++self->services_asked;
            // Each service is sent as its object path with an empty property dictionary, in list
            // order.
            r = sd_bus_message_open_container(reply, 'a', "(oa{sv})");
            for (const auto& s : self->services) {
                // After the first failure the remaining appends are skipped, and the error is
                // returned.
                if (r >= 0) r = sd_bus_message_append(reply, "(oa{sv})", s.c_str(), 0);
            }
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        // A null bus sends on the bus the message belongs to.
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        // A positive return tells sd-bus the call was handled.
        return r < 0 ? r : 1;
    }
};

class ConnManTest : public FacesTest {
  protected:
    void SetUp() override {
        FacesTest::SetUp();
        // A third connection plays ConnMan, exporting the fake at "/".
        connman_ = open();
        ASSERT_GE(
            sd_bus_add_object(connman_->native_handle(), nullptr, "/", FakeConnMan::handle, &fake_),
            0);
        // The engine starts here; the watcher only when a test calls start_watching, after it has
        // set up ConnMan.
        start_engine();
    }
    void start_watching() {
        // The completion handler sets ended_ whenever the watch ends, normally or with an
        // exception.
        asio::co_spawn(io_, connman::watch(*daemon_, *engine_tx_),
                       [this](std::exception_ptr) { ended_ = true; });
    }
    void property_changed(const char* name, Value value) {
        // PropertyChanged carries the name and the value wrapped in a variant.
        ASSERT_TRUE(connman_->emit_signal("/", "net.connman.Manager", "PropertyChanged", name,
                                          bus::Nested(std::move(value))));
    }
    void services_changed() {
        // ServicesChanged is sent without arguments here.
        ASSERT_TRUE(connman_->emit_signal("/", "net.connman.Manager", "ServicesChanged"));
    }

    FakeConnMan fake_;
    std::optional<bus::Connection> connman_;
    bool ended_ = false;
};

// Each step waits for the watcher to have handled the last one (what it told the engine, or its
// question for the service list), as the watcher sums up what arrives while it is busy.
TEST_F(ConnManTest, StateAndDefaultRouteChangesReachTheEngine) {
    ASSERT_TRUE(run(connman_->request_name("net.connman")));
    start_watching();
    // Its first look at ConnMan: idle gives "Network down", and the service list is asked for
    // once.
    run_until([&] { return seen_.size() == 1 && fake_.services_asked == 1; });
    property_changed("State", Value("ready"));
    run_until([&] { return seen_.size() == 2; });
    // OfflineMode is not the state and changes nothing.
    property_changed("OfflineMode", Value(true));
    // A State that is not a string is not read as a state.
    property_changed("State", Value(std::int32_t{1}));
    property_changed("State", Value("offline"));
    // Only "offline" counted: the third input is "Network down".
    run_until([&] { return seen_.size() == 3; });
    // Offline, a new first service is no route to reconnect on: nothing.
    fake_.services = {"/cell", "/wifi"};
    services_changed();
    // The list was asked for, yet nothing reached the engine.
    run_until([&] { return fake_.services_asked == 2; });
    property_changed("State", Value("ready"));
    run_until([&] { return seen_.size() == 4; });
    services_changed();  // same first service: nothing
    run_until([&] { return fake_.services_asked == 3; });
    fake_.services = {"/wifi", "/cell"};
    services_changed();
    // A new first service gives a drop and a rise: down, then up.
    run_until([&] { return seen_.size() == 6; });
    fake_.services = {};
    services_changed();
    // An empty list, while ready, also gives down then up.
    run_until([&] { return seen_.size() == 8; });
    services_changed();  // still none: nothing
    // Six questions: the first look and one per ServicesChanged.
    run_until([&] { return fake_.services_asked == 6; });
    property_changed("State", Value("online"));
    // "online" after "ready" is still reported, as another "Network up".
    run_until([&] { return seen_.size() == 9; });
    EXPECT_THAT(seen_, ElementsAre("Network down", "Network up", "Network down",  //
                                   "Network up",                  // ready again, on /cell
                                   "Network down", "Network up",  // to /wifi
                                   "Network down", "Network up",  // to none
                                   "Network up"));
    EXPECT_FALSE(ended_);
    drop_engine();
    property_changed("State", Value("ready"));
    // With the engine gone, the next change makes the watcher end.
    run_until([&] { return ended_; });
}

// While the engine takes nothing, a flood of signals (ConnMan's own, and an impostor's) costs the
// watcher a summary of fixed size, not one entry each: once the engine takes input again it hears
// a few inputs that end in the network's last state, with the drop in between, not thousands.
TEST_F(ConnManTest, AFloodOfSignalsWhileTheEngineIsBusyIsSummedUp) {
    ASSERT_TRUE(run(connman_->request_name("net.connman")));
    fake_.state = "online";
    // Capacity 1: the initial "Network up" fills it and nothing reads it during the flood.
    auto [tx, rx] = runtime::channel<Input>(1);  // full after the first input: the engine is busy
    asio::co_spawn(io_, connman::watch(*daemon_, std::move(tx)),
                   [this](std::exception_ptr) { ended_ = true; });
    // One queued input and one service question mean the watcher's first look is done.
    run_until([&] { return rx.size() == 1 && fake_.services_asked == 1; });
    bus::Connection impostor = *open();
    const std::string watcher = run(daemon_->unique_name()).value();
    constexpr int FLOOD = 2000;
    for (int i = 0; i < FLOOD; ++i) {
        // ConnMan's own changes alternate; i = 1999 is odd, so its last word is "online".
        property_changed("State", Value(i % 2 == 0 ? "idle" : "online"));
        auto m = impostor.new_signal("/", "net.connman.Manager", "PropertyChanged");
        ASSERT_TRUE(m);
        // The impostor's copy goes straight to the watcher's connection, so it is not sent by the
        // owner of net.connman.
        ASSERT_GE(sd_bus_message_set_destination(m->get(), watcher.c_str()), 0);
        ASSERT_TRUE(m->append("State", bus::Nested(Value("idle"))));
        ASSERT_TRUE(impostor.send(std::move(*m)));
        // Every 100 signals the loop runs once, so the watcher reads part of the flood while the
        // channel is full.
        if (i % 100 == 0) step();
    }
    // A call on the watcher's connection is answered after every signal sent before it arrived.
    ASSERT_TRUE(run(connman_->unique_name()));
    ASSERT_TRUE(run(impostor.unique_name()));
    (void)run(daemon_->get_name_owner("net.connman"));
    std::vector<std::string> heard;
    // Taking inputs one at a time frees the single slot, so the watcher can hand over the next of
    // what it summed up.
    for (int i = 0; i < 50; ++i) {
        while (auto in = rx.try_receive()) heard.push_back(describe(*in));
        step();
    }
    ASSERT_FALSE(heard.empty());
    // At most six inputs for 4000 signals, so the watcher kept a summary, not one entry per
    // signal.
    EXPECT_LE(heard.size(), 6u) << ::testing::PrintToString(heard);
    EXPECT_EQ(heard.front(), "Network up");  // the state at the start
    EXPECT_EQ(heard.back(), "Network up");   // ConnMan's last word
    EXPECT_THAT(heard, Contains("Network down"));
    EXPECT_FALSE(ended_);
}

TEST_F(ConnManTest, OnlyTheOwnerOfNetConnmanIsBelieved) {
    ASSERT_TRUE(run(connman_->request_name("net.connman")));
    fake_.state = "online";
    // The initial state online gives the first "Network up".
    start_watching();
    run_until([&] { return seen_.size() == 1; });
    const std::string watcher = run(daemon_->unique_name()).value();
    // An impostor sends ConnMan's signals, and a fake owner change, straight to the watcher.
    bus::Connection impostor = *open();
    auto direct = [&](bus::Connection& from, const char* path, const char* interface,
                      const char* member, auto&&... args) {
        auto m = from.new_signal(path, interface, member);
        ASSERT_TRUE(m);
        ASSERT_GE(sd_bus_message_set_destination(m->get(), watcher.c_str()), 0);
        ASSERT_TRUE(m->append(args...));
        ASSERT_TRUE(from.send(std::move(*m)));
    };
    const std::string impostor_name = run(impostor.unique_name()).value();
    // The forged change claims net.connman moved from ConnMan's connection to the impostor's.
    direct(impostor, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
           "net.connman", run(connman_->unique_name()).value(), impostor_name);
    direct(impostor, "/", "net.connman.Manager", "PropertyChanged", "State",
           bus::Nested(Value("idle")));
    // If the impostor's ServicesChanged were believed, the next question would see a new first
    // service.
    fake_.services = {"/cell"};
    direct(impostor, "/", "net.connman.Manager", "ServicesChanged");
    // A round trip to the bus: it has passed the impostor's signals on before it answers. Then
    // ConnMan itself: once its signal is seen, the impostor's were handled.
    ASSERT_TRUE(run(impostor.unique_name()));
    property_changed("State", Value("ready"));
    // The second input is "Network up" from ConnMan's own "ready"; none came from the impostor's
    // idle or service change.
    run_until([&] { return seen_.size() == 2; });

    // ConnMan restarts: the new owner is believed, the old connection is not.
    FakeConnMan restarted_fake;
    restarted_fake.state = "online";
    bus::Connection restarted = *open();
    // The restarted ConnMan exports its own fake on a new connection.
    ASSERT_GE(sd_bus_add_object(restarted.native_handle(), nullptr, "/", FakeConnMan::handle,
                                &restarted_fake),
              0);
    connman_.reset();  // the last handle: the old ConnMan leaves the bus
    // Up to 500 round trips, until the bus says net.connman has no owner; the loop has no body.
    for (int i = 0; i < 500 && run(daemon_->get_name_owner("net.connman")); ++i) {
    }
    // The new connection becomes the owner, so its signals are the ones believed.
    ASSERT_TRUE(run(restarted.request_name("net.connman")));
    ASSERT_TRUE(restarted.emit_signal("/", "net.connman.Manager", "PropertyChanged", "State",
                                      bus::Nested(Value("offline"))));
    run_until([&] { return seen_.size() == 3; });
    // The restarted ConnMan's "offline" reaches the engine as "Network down".
    EXPECT_THAT(seen_, ElementsAre("Network up", "Network up", "Network down"));
    EXPECT_FALSE(ended_);
}

TEST_F(ConnManTest, WithoutConnManTheWatcherEndsWithoutAWord) {
    start_watching();  // nobody owns net.connman
    run_until([&] { return ended_; });
    // No input at all, not even a "Network down".
    EXPECT_TRUE(seen_.empty());
}

TEST_F(ConnManTest, IsAvailableOnlyForOnlineAndReady) {
    EXPECT_TRUE(connman::is_available("online"));
    EXPECT_TRUE(connman::is_available("ready"));
    for (const char* s :
         {"idle", "offline", "association", "configuration", "failure", "Online", ""}) {
        EXPECT_FALSE(connman::is_available(s)) << s;
    }
}

// ---- the Manager -----------------------------------------------------------------------------

class ManagerTest : public FacesTest {
  protected:
    void SetUp() override {
        FacesTest::SetUp();
        // The check of an ntfy server is this fixture's fake_verify, so tests control its answer
        // and its delay.
        auto verify = [this](const ntfy::NtfyConfig& c) { return fake_verify(c); };
        // Served before the name is taken, like the Distributor.
        ASSERT_TRUE(dbus_manager::serve(*daemon_, *engine_tx_, verify, limits()));
        ASSERT_TRUE(run(daemon_->request_name(DAEMON)));
    }
    [[nodiscard]] virtual dbus_manager::Limits limits() const {
        dbus_manager::Limits limits;
        // A 300 ms query limit, printed in whole seconds as 0s in time-out messages; the verify
        // limit, 1 s, is named in the slow-server text.
        limits.query = 300ms;
        limits.verify = 1s;
        return limits;
    }

    template <class... A>
    Result<Message> manager(const char* member, const A&... args) {
        return call(*app_, DAEMON, dbus_manager::PATH, dbus_manager::INTERFACE, member, args...);
    }
    // Any method but SetProvider, with arguments of its signature.
    Result<Message> manager_any(const std::string& member) {
        if (member == "ListMessages" || member == "RemoveRegistration" ||
            member == "ClearMessages") {
            return manager(member.c_str(), "tok");
        }
        if (member == "MessagePayload") return manager(member.c_str(), "tok", "id");
        if (member == "SetRecordPayloads") return manager(member.c_str(), true);
        // Every other member takes no arguments.
        return manager(member.c_str());
    }
    std::string set_provider(const char* kind, const char* url, const char* user,
                             const char* password, bool keep) {
        // Kind, URL, username, password, and whether to keep the stored password.
        auto reply = manager("SetProvider", kind, url, user, password, keep);
        EXPECT_TRUE(reply) << reply.error().to_string();
        // The answer is a string, "" when the change was made.
        return reply ? reply->read<std::string>().value() : "<no reply>";
    }

    // Stands in for asking the ntfy server. A named coroutine rather than a lambda: GCC 10 crashes
    // on coroutine lambdas that use `this`. The configuration is taken by value: the coroutine
    // starts after the caller's reference may be gone.
    asio::awaitable<std::optional<std::string>> fake_verify(ntfy::NtfyConfig c) {
        // The URL is recorded first, so a check that hangs is counted too.
        verified_.push_back(c.url);
        if (verify_hangs_) {
            auto executor = co_await asio::this_coro::executor;
            // Sixty seconds, far beyond the 1 s verify limit, so the face gives up first.
            asio::steady_timer t(executor, 60s);
            co_await t.async_wait(asio::use_awaitable);
        }
        // No text means the check passed and the switch goes on to the engine.
        co_return verify_answer_;
    }

    std::vector<std::string> verified_;
    std::optional<std::string> verify_answer_;
    bool verify_hangs_ = false;
};

TEST_F(ManagerTest, IntrospectionCarriesTheDocumentation) {
    auto reply = call(*app_, DAEMON, dbus_manager::PATH, "org.freedesktop.DBus.Introspectable",
                      "Introspect");
    ASSERT_TRUE(reply);
    // The documentation comes out as XML comments, as with the Distributor.
    std::string xml = reply->read<std::string>().value();
    EXPECT_THAT(
        xml,
        HasSubstr(
            "    <!--\n"
            "     `kind` is one of `text`, `encrypted`, `empty` or `missing`; `text` holds\n"
            "     the payload and is empty for every other kind.\n"
            "\n"
            "     The decoding happens here because the GUI cannot do it: Qt 5.6's QML engine\n"
            "     has no base64 of its own.\n"
            "     -->\n"
            "    <method name=\"MessagePayload\">\n"
            "      <arg name=\"token\" type=\"s\" direction=\"in\"/>\n"
            "      <arg name=\"id\" type=\"s\" direction=\"in\"/>\n"
            "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
            "    </method>\n"));
    EXPECT_THAT(xml, HasSubstr("    <method name=\"SetProvider\">\n"
                               "      <arg name=\"kind\" type=\"s\" direction=\"in\"/>\n"
                               "      <arg name=\"url\" type=\"s\" direction=\"in\"/>\n"
                               "      <arg name=\"username\" type=\"s\" direction=\"in\"/>\n"
                               "      <arg name=\"password\" type=\"s\" direction=\"in\"/>\n"
                               "      <arg name=\"keep_password\" type=\"b\" direction=\"in\"/>\n"
                               "      <arg type=\"s\" direction=\"out\"/>\n"
                               "    </method>\n"));
    EXPECT_THAT(
        xml, HasSubstr("    <method name=\"Activity\">\n"
                       "      <arg type=\"ai\" direction=\"out\"/>\n"
                       "    </method>\n"
                       "    <method name=\"Reconnect\"/>\n"
                       "    <!--\n"
                       "     The test push of quelmarctl selftest, for the settings page: a throw-away\n"
                       "     app registers, is pushed to through the push server and unregisters.\n"
                       "     One dictionary per step taken: `step` (register, endpoint, push,\n"
                       "     delivery, unregister), `ok`, `seconds`, `detail`; the first failed step\n"
                       "     ends the test. Takes up to 22 s; one test at a time.\n"
                       "     -->\n"
                       "    <method name=\"SelfTest\">\n"
                       "      <arg type=\"aa{sv}\" direction=\"out\"/>\n"
                       "    </method>\n"
                       "    <signal name=\"RegistrationsChanged\"/>\n"
                       "    <signal name=\"StatusChanged\"/>\n"
                       "    <!--\n"
                       "     Carries the token whose log changed, so the GUI can refresh one page\n"
                       "     rather than everything.\n"
                       "     -->\n"
                       "    <signal name=\"MessagesChanged\">\n"
                       "      <arg name=\"token\" type=\"s\"/>\n"
                       "    </signal>\n"
                       "    <signal name=\"SettingsChanged\"/>\n"
                       "  </interface>\n"));
    // Member order as the settings application knows it.
    std::vector<std::size_t> order;
    for (const char* m :
         {"ListRegistrations", "RemoveRegistration", "Status", "ErrorMessage", "ListMessages",
          "MessagePayload", "ClearMessages", "RecordPayloads", "SetRecordPayloads", "Provider",
          "SetProvider", "Activity", "Reconnect", "SelfTest"}) {
        // The quote after the name keeps "Status" from matching "StatusChanged"; the first match
        // is each member's position.
        auto at = xml.find("name=\"" + std::string(m) + "\"");
        ASSERT_NE(at, std::string::npos) << m;
        order.push_back(at);
    }
    // Sorted positions mean the members appear in this order.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// quelmarctl's JSON report of its self-test, as Manager1.SelfTest reads it: the steps, or the
// report's own error, or why it is not a report.
TEST(SelfTestReport, StepsErrorsAndWhatIsNoReport) {
    // Each step has step, ok, seconds and detail; an integer seconds value reads as 4.0.
    auto steps = dbus_manager::parse_selftest_report(
        R"({"ok": false, "steps": [{"step": "register", "ok": true, "seconds": 0.25, "detail": "as x"},)"
        R"( {"step": "endpoint", "ok": false, "seconds": 4, "detail": "no endpoint within 4s"}]})");
    ASSERT_TRUE(steps) << steps.error().to_string();
    ASSERT_EQ(steps->size(), 2u);
    EXPECT_EQ((*steps)[0].step, "register");
    EXPECT_TRUE((*steps)[0].ok);
    EXPECT_DOUBLE_EQ((*steps)[0].seconds, 0.25);
    EXPECT_EQ((*steps)[1].detail, "no endpoint within 4s");
    EXPECT_FALSE((*steps)[1].ok);
    EXPECT_DOUBLE_EQ((*steps)[1].seconds, 4.0);

    // An "error" field is passed on as is; a report with no steps, a step lacking a field, a wrong
    // type and text that is not JSON each fail with their own words.
    for (auto [text, error] : std::vector<std::pair<const char*, const char*>>{
             {R"({"error": "quelmard is not running"})", "quelmard is not running"},
             {"{}", "the self-test's report has no steps"},
             {R"({"steps": [{"ok": true}]})", "missing field `step`"},
             {R"({"steps": [{"step": "push", "ok": "yes"}]})", "invalid type for `ok`"},
             {"Self-test of quelmard", "reading the self-test's report"},
         }) {
        auto parsed = dbus_manager::parse_selftest_report(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_THAT(parsed.error().to_string(), HasSubstr(error)) << text;
    }
}

TEST_F(ManagerTest, WithoutAnEngineEveryMethodSaysSo) {
    // With no engine, each method answers at once with ERROR_FAILED instead of waiting for its
    // limit.
    drop_engine();
    for (const char* m : {"ListRegistrations", "Status", "ErrorMessage", "ListMessages",
                          "MessagePayload", "RecordPayloads", "Provider", "Activity",
                          "RemoveRegistration", "ClearMessages", "SetRecordPayloads",
                          "Reconnect"}) {
        auto reply = manager_any(m);
        ASSERT_FALSE(reply) << m;
        EXPECT_THAT(reply.error().to_string(), HasSubstr(bus::ERROR_FAILED));
        EXPECT_THAT(reply.error().to_string(), HasSubstr("The Quelmar service is shutting down"));
    }
    // SetProvider answers with text instead of a bus error.
    EXPECT_EQ(set_provider("autopush", "", "", "", false), "The Quelmar service did not answer");
}

TEST_F(ManagerTest, AnEngineThatNeverAnswersGivesTimedOutNotAnEmptyAnswer) {
    std::vector<Request> kept;
    // Requests are kept and never answered, so each method runs into its 300 ms limit.
    on_request_ = [&](Request& r) { kept.push_back(std::move(r)); };
    start_engine();
    for (const char* m : {"ListRegistrations", "Status", "ErrorMessage", "ListMessages",
                          "MessagePayload", "RecordPayloads", "Provider", "Activity"}) {
        auto reply = manager_any(m);
        ASSERT_FALSE(reply) << m;
        EXPECT_THAT(reply.error().to_string(), HasSubstr(bus::ERROR_TIMED_OUT));
        // The time-out is a bus error, not an empty list or default value.
        EXPECT_THAT(reply.error().to_string(),
                    HasSubstr("The Quelmar service did not answer within 0s"));
    }
    EXPECT_EQ(set_provider("autopush", "", "", "", false), "The Quelmar service did not answer");
    // Nine: the eight methods and the one Provider question SetProvider asks before switching; the
    // switch itself never goes out.
    EXPECT_EQ(seen_.size(), 9u);
}

TEST_F(ManagerTest, AnEngineThatTakesNothingTimesOutTheMethodsWithoutAnAnswerToo) {
    // The input channel is full and nobody reads it.
    while (engine_tx_->try_send(Input(input::Network{true})) == runtime::TrySend::Sent) {
    }
    for (const char* m : {"RemoveRegistration", "ClearMessages", "SetRecordPayloads", "Reconnect",
                          "ListRegistrations"}) {
        auto reply = manager_any(m);
        ASSERT_FALSE(reply) << m;
        // Methods that would not wait for data time out when their hand-over cannot get in.
        EXPECT_THAT(reply.error().to_string(), HasSubstr(bus::ERROR_TIMED_OUT));
    }
}

TEST_F(ManagerTest, AnswersBecomeDictionariesOfFixedTypes) {
    on_request_ = [](Request& r) {
        std::visit(
            [](auto& q) {
                using T = std::decay_t<decltype(q)>;
                // The first row sets every field; the second leaves the later fields at their
                // defaults and has no time of last receipt.
                if constexpr (std::is_same_v<T, request::ListRegistrations>) {
                    std::move(q.reply).answer(
                        {RegistrationInfo{"t", "org.a", "d", false, 3, UINT64_MAX, 1700000000,
                                          "https://push.example/t", UpVersion::V2},
                         RegistrationInfo{"u", "org.b", "", true, 0, 0, std::nullopt}});
                } else if constexpr (std::is_same_v<T, request::Status>) {
                    std::move(q.reply).answer({ConnectionStatus::Offline, "no route"});
                } else if constexpr (std::is_same_v<T, request::ListMessages>) {
                    std::move(q.reply).answer(
                        {MessageSummary{1700000001, "m1", "c1", 12, true, false}});
                } else if constexpr (std::is_same_v<T, request::Payload>) {
                    std::move(q.reply).answer(Payload{Payload::Kind::Text, "hello"});
                } else if constexpr (std::is_same_v<T, request::RecordPayloads>) {
                    std::move(q.reply).answer(true);
                } else if constexpr (std::is_same_v<T, request::Provider>) {
                    std::move(q.reply).answer(
                        autopush::Provider::ntfy({"https://ntfy.example", "me", "secret"}));
                } else if constexpr (std::is_same_v<T, request::Activity>) {
                    std::vector<std::uint32_t> counts(24, 0);
                    // Above INT32_MAX, so its out value has to be clamped.
                    counts[0] = 4000000000u;
                    counts[23] = 7;
                    std::move(q.reply).answer(std::move(counts));
                } else if constexpr (std::is_same_v<T, request::ForceUnregister> ||
                                     std::is_same_v<T, request::SetRecordPayloads>) {
                    // The reply is optional; when present, no text means the change was made.
                    if (q.reply) std::move(*q.reply).answer(std::nullopt);
                } else if constexpr (std::is_same_v<T, request::ClearMessages>) {
                    if (q.reply) {
                        // Text here means the change failed; it comes back as a bus error.
                        std::move(*q.reply).answer(
                            std::string("could not clear a message log: disk on fire"));
                    }
                }
            },
            r);
    };
    start_engine();
    auto rows = manager("ListRegistrations")->read<std::vector<Dict>>().value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Dict{{"token", Value("t")},
                             {"service", Value("org.a")},
                             {"description", Value("d")},
                             {"available", Value(false)},
                             {"messages", Value(std::uint32_t{3})},
                             {"messagesTotal", Value(std::int64_t{INT64_MAX})},
                             {"lastReceived", Value(std::int64_t{1700000000})},
                             {"endpoint", Value("https://push.example/t")},
                             {"version", Value(std::uint32_t{2})},
                             {"removalPending", Value(false)},
                             {"displayName", Value("")},
                             {"icon", Value("")}}));
    // A missing time of last receipt becomes 0.
    EXPECT_EQ(rows[1].at("lastReceived"), Value(std::int64_t{0}));
    EXPECT_EQ(manager("Status")->read<std::int32_t>().value(), 3);
    EXPECT_EQ(manager("ErrorMessage")->read<std::string>().value(), "no route");
    // ErrorKind answers "other" for this status.
    EXPECT_EQ(manager("ErrorKind")->read<std::string>().value(), "other");
    EXPECT_EQ(manager("ListMessages", "t")->read<std::vector<Dict>>().value(),
              (std::vector<Dict>{{{"id", Value("m1")},
                                  {"channel", Value("c1")},
                                  {"received", Value(std::int64_t{1700000001})},
                                  {"size", Value(std::uint32_t{12})},
                                  {"delivered", Value(true)},
                                  {"hasPayload", Value(false)}}}));
    EXPECT_EQ(manager("MessagePayload", "t", "m1")->read<Dict>().value(),
              (Dict{{"kind", Value("text")}, {"text", Value("hello")}}));
    EXPECT_EQ(manager("RecordPayloads")->read<bool>().value(), true);
    EXPECT_EQ(manager("Provider")->read<Dict>().value(),
              (Dict{{"kind", Value("ntfy")},
                    {"url", Value("https://ntfy.example")},
                    {"username", Value("me")},
                    {"hasPassword", Value(true)}}));
    auto activity = manager("Activity")->read<std::vector<std::int32_t>>().value();
    ASSERT_EQ(activity.size(), 24u);
    // 4000000000 is clamped to 2147483647, the int32 maximum.
    EXPECT_EQ(activity[0], 2147483647);
    EXPECT_EQ(activity[23], 7);
    // The user's changes are answered once the engine has them on disk, a failure as an error.
    ASSERT_TRUE(manager("RemoveRegistration", "t"));
    auto cleared = manager("ClearMessages", "t");
    ASSERT_FALSE(cleared);
    EXPECT_THAT(cleared.error().to_string(), HasSubstr(bus::ERROR_FAILED));
    EXPECT_THAT(cleared.error().to_string(),
                HasSubstr("could not clear a message log: disk on fire"));
    ASSERT_TRUE(manager("SetRecordPayloads", false));
    ASSERT_TRUE(manager("Reconnect"));
    // The last four requests, in call order.
    EXPECT_THAT(std::vector<std::string>(seen_.end() - 4, seen_.end()),
                ElementsAre("ForceUnregister \"t\"", "ClearMessages \"t\"",
                            "SetRecordPayloads false", "Reconnect"));
    // An Autopush provider has empty ntfy fields and adds the Autopush server's URL.
    EXPECT_EQ(dbus_manager::provider_to_dict(autopush::Provider::autopush()),
              (Dict{{"kind", Value("autopush")},
                    {"url", Value("")},
                    {"username", Value("")},
                    {"hasPassword", Value(false)},
                    {"autopushUrl", Value(autopush::server_url())}}));
    // An encrypted payload's text is emptied.
    EXPECT_EQ(dbus_manager::payload_to_dict(Payload{Payload::Kind::Encrypted, "ignored"}),
              (Dict{{"kind", Value("encrypted")}, {"text", Value("")}}));
}

TEST_F(ManagerTest, SetProviderChecksANewNtfyServerBeforeTheEngineHearsOfIt) {
    autopush::Provider current = autopush::Provider::ntfy({"https://ntfy.example", "me", "secret"});
    SetProviderResult engine_says;
    on_request_ = [&](Request& r) {
        // The engine answers Provider with the current ntfy settings and SetProvider with
        // engine_says.
        if (auto* p = std::get_if<request::Provider>(&r)) std::move(p->reply).answer(current);
        if (auto* s = std::get_if<request::SetProvider>(&r))
            std::move(s->reply).answer(engine_says);
    };
    start_engine();

    // Kind names are case-sensitive, so "Ntfy" is unknown.
    EXPECT_EQ(set_provider("Ntfy", "", "", "", false), "Unknown push service \"Ntfy\"");
    // The kind is quoted with its quote and newline escaped in the answer.
    EXPECT_EQ(set_provider("a\"b\n", "", "", "", false), "Unknown push service \"a\\\"b\\n\"");
    // An unknown kind is refused before any question to the engine.
    EXPECT_TRUE(seen_.empty());

    // Each of the three refusals below is preceded by a Provider question, as the first four
    // entries of the list at the end show.
    EXPECT_EQ(set_provider("ntfy", "ftp://x", "", "", false),
              "The server address must start with https:// or http://");
    // Refused before any check: a request line broken open, a login in the clear.
    EXPECT_EQ(set_provider("ntfy", "https://ntfy.example/a b/ws HTTP/1.1\r\nX: y", "", "", false),
              "The server address must not contain spaces or control characters");
    EXPECT_EQ(set_provider("ntfy", "http://ntfy.example", "me", "secret", false),
              "A login is sent only over https://, or over http:// to this device (localhost)");
    // None of these refusals reached the server check.
    EXPECT_TRUE(verified_.empty());

    // The same server and login, the password kept: no check.
    EXPECT_EQ(set_provider("ntfy", "https://ntfy.example/", "me", "", true), "");
    EXPECT_TRUE(verified_.empty());

    // Another server: checked, and a failed check stops there.
    verify_answer_ = "ntfy refused the login (HTTP 401)";
    // A refused check ends the switch after the Provider question; no SetProvider is sent.
    EXPECT_EQ(set_provider("ntfy", "https://other.example", "", "", false),
              "ntfy refused the login (HTTP 401)");
    verify_answer_.reset();
    verify_hangs_ = true;
    // A hanging check ends at the 1 s verify limit with text naming the server.
    EXPECT_EQ(set_provider("ntfy", "https://slow.example", "", "", false),
              "https://slow.example did not answer within 1s");
    verify_hangs_ = false;
    engine_says = "could not save";
    // The engine's own text comes back as the answer.
    EXPECT_EQ(set_provider("ntfy", "https://other.example", "", "", false), "could not save");
    EXPECT_THAT(verified_, ElementsAre("https://other.example", "https://slow.example",
                                       "https://other.example"));

    // Autopush is never checked.
    engine_says.reset();
    // The URL is ignored for Autopush and there is no check, yet the Provider question still comes
    // first.
    EXPECT_EQ(set_provider("autopush", "ignored", "", "", false), "");
    EXPECT_EQ(verified_.size(), 3u);
    // Trace: four Provider questions then the first switch, three more for the two failed checks
    // and the saved one, its switch, then Autopush's question and switch.
    EXPECT_THAT(seen_, ElementsAre("Provider", "Provider", "Provider", "Provider",
                                   "SetProvider ntfy https://ntfy.example",
                                   "Provider", "Provider", "Provider",
                                   "SetProvider ntfy https://other.example", "Provider",
                                   "SetProvider autopush"));
}

// SwitchProvider is SetProvider with the kind of a refusal beside its text, so that the settings
// page words it without reading the text.
TEST_F(ManagerTest, SwitchProviderAnswersTheKindOfARefusal) {
    SetProviderResult engine_says;
    on_request_ = [&](Request& r) {
        if (auto* p = std::get_if<request::Provider>(&r)) {
            std::move(p->reply).answer(autopush::Provider::autopush());
        }
        if (auto* s = std::get_if<request::SetProvider>(&r)) {
            std::move(s->reply).answer(engine_says);
        }
    };
    start_engine();
    auto switch_provider = [this](const char* kind, const char* url, const char* user,
                                  const char* password) {
        // Same arguments as SetProvider; the answer has two strings: the kind of refusal, then its
        // text.
        auto reply = manager("SwitchProvider", kind, url, user, password, false);
        EXPECT_TRUE(reply) << reply.error().to_string();
        if (!reply) return std::pair<std::string, std::string>{"<no reply>", ""};
        auto k = reply->read<std::string>().value();
        auto text = reply->read<std::string>().value();
        return std::pair{k, text};
    };
    using P = std::pair<std::string, std::string>;
    // An unknown kind and a bad URL scheme are both "address".
    EXPECT_EQ(switch_provider("gotify", "", "", ""),
              (P{"address", "Unknown push service \"gotify\""}));
    EXPECT_EQ(switch_provider("ntfy", "ftp://x", "", ""),
              (P{"address", "The server address must start with https:// or http://"}));
    // A login over plain http and a login the server refused are both "login".
    EXPECT_EQ(switch_provider("ntfy", "http://ntfy.example", "me", "secret"),
              (P{"login",
                 "A login is sent only over https://, or over http:// to this device (localhost)"}));
    verify_answer_ = "ntfy refused the login (HTTP 401)";
    EXPECT_EQ(switch_provider("ntfy", "https://ntfy.example", "me", "wrong"),
              (P{"login", "ntfy refused the login (HTTP 401)"}));
    verify_answer_.reset();
    verify_hangs_ = true;
    // A hanging check is "timeout".
    EXPECT_EQ(switch_provider("ntfy", "https://slow.example", "", ""),
              (P{"timeout", "https://slow.example did not answer within 1s"}));
    verify_hangs_ = false;
    engine_says = "could not save";
    // The engine's own failure is "other".
    EXPECT_EQ(switch_provider("ntfy", "https://ntfy.example", "", ""),
              (P{"other", "could not save"}));
    engine_says.reset();
    // A switch made answers two empty strings.
    EXPECT_EQ(switch_provider("ntfy", "https://ntfy.example", "", ""), (P{"", ""}));
}

// With a query limit long enough to tell one limit from two.
class SlowEngineManagerTest : public ManagerTest {
  protected:
    [[nodiscard]] dbus_manager::Limits limits() const override {
        auto limits = ManagerTest::limits();
        // Two seconds, more than the 1.5 s Provider answer but less than twice it.
        limits.query = 2s;
        return limits;
    }
};

// Answers `reply` with the Autopush provider after `delay`.
asio::awaitable<void> answer_after(Reply<autopush::Provider> reply,
                                   std::chrono::milliseconds delay) {
    // The timer runs on the coroutine's own executor, so the answer arrives later through io_.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    // The answer is the default provider, the Autopush one.
    std::move(reply).answer(autopush::Provider{});
}

// SetProvider answers within its limits however slow the engine is: the engine's two answers
// share the query limit (the ntfy check has its own), so that no path reaches a caller's own time
// limit. A switch the engine did not answer in time is withdrawn: its reply end is gone before
// the engine takes it up, so the answer that it did not happen stays true.
TEST_F(SlowEngineManagerTest, SetProviderAnswersWithinItsLimitsAndWithdrawsWhatItGaveUpOn) {
    std::vector<Request> kept;
    on_request_ = [&](Request& r) {
        if (auto* p = std::get_if<request::Provider>(&r)) {
            // The Provider answer comes after 1.5 s; everything else is kept unanswered.
            asio::co_spawn(io_, answer_after(std::move(p->reply), 1500ms), asio::detached);
        } else {
            kept.push_back(std::move(r));
        }
    };
    start_engine();
    const auto started = std::chrono::steady_clock::now();
    // The Provider answer uses 1.5 s of the 2 s limit, leaving 0.5 s for the switch the engine
    // keeps.
    EXPECT_EQ(set_provider("autopush", "", "", "", false), "The Quelmar service did not answer");
    // One query limit (2 s) and a margin, not one limit per answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_EQ(kept.size(), 1u);
    // The face's reply end of the kept switch is closed already.
    EXPECT_TRUE(std::get<request::SetProvider>(kept[0]).reply.is_closed());
}

TEST_F(ManagerTest, TheRelayEmitsOneSignalPerNotificationInOrder) {
    std::vector<std::string> signals;
    const std::string daemon = run(daemon_->unique_name()).value();
    // Only signals of the Manager's interface are matched, and the filter keeps only those sent by
    // the daemon's connection.
    auto subscription = run(app_->subscribe(
        std::string("type='signal',interface='") + dbus_manager::INTERFACE + "'",
        [&](const Message& m) { return m.sender() == daemon; },
        [&](Message m) {
            std::string line(m.member());
            // MessagesChanged carries a token; the other signals have no arguments and add
            // nothing.
            if (auto token = m.read<std::string>()) line += " " + *token;
            signals.push_back(line + " at " + std::string(m.path()));
        }));
    ASSERT_TRUE(subscription);
    auto [tx, rx] = runtime::channel<Notify>(64);
    bool ended = false;
    // The relay reads notifications from its own channel and ends when that channel has no senders
    // left.
    asio::co_spawn(io_, dbus_manager::emit_change_signals(*daemon_, std::move(rx)),
                   [&](std::exception_ptr) { ended = true; });
    // The two equal Messages notifications are both sent on, not merged into one.
    for (Notify n :
         {Notify(notify::Status{}), Notify(notify::Registrations{}), Notify(notify::Messages{"t"}),
          Notify(notify::Messages{"t"}), Notify(notify::Settings{})}) {
        ASSERT_EQ(tx.try_send(std::move(n)), runtime::TrySend::Sent);
    }
    run_until([&] { return signals.size() == 5; });
    // Every signal is sent at the Manager's path, in notification order.
    EXPECT_THAT(signals, ElementsAre("StatusChanged at /org/quelmar/Manager",
                                     "RegistrationsChanged at /org/quelmar/Manager",
                                     "MessagesChanged t at /org/quelmar/Manager",
                                     "MessagesChanged t at /org/quelmar/Manager",
                                     "SettingsChanged at /org/quelmar/Manager"));
    { auto gone = std::move(tx); }
    // Dropping the last sender ends the relay.
    run_until([&] { return ended; });
}

}  // namespace
}  // namespace quelmar

// The sd-bus layer against a real private dbus-daemon: values written and read back through the
// bus, the object server's standard answers, late replies, time limits, cancellation, signals,
// names and a bus that goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <cstring>
#include <systemd/sd-bus.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bus/connection.hpp"
#include "bus_fixture.hpp"
#include "log_capture.hpp"

namespace quelmar::bus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quelmar::testing::PrivateBus;
using quelmar::testing::run_until_done;
using ::testing::HasSubstr;

constexpr const char* PATH = "/org/quelmar/Test";
constexpr const char* IFACE = "org.quelmar.Test1";

// BusTest shares one private daemon across the whole suite and opens two fresh connections per
// test, a server and a client, on one io_context. Work on that loop advances only while the test
// thread drives it through step() or run(), so each handler, reply and signal in these tests runs
// inside one of those calls.
class BusTest : public ::testing::Test {
  protected:
    // The daemon is started once for the suite and deleted in TearDownTestSuite. The pointer is
    // static because the gtest suite hooks are static.
    static void SetUpTestSuite() { daemon_ = new PrivateBus(); }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }

    // The server is opened before the client. A failure to open throws from open(), which gtest
    // reports as a failure of SetUp.
    void SetUp() override {
        // A fresh name per test: the previous test's owner may not be gone from the bus yet.
        static int counter = 0;
        // The counter is static, so names never repeat within a run. For example, the first test
        // to run gets org.quelmar.Test.T1 and the next gets org.quelmar.Test.T2.
        SERVER = "org.quelmar.Test.T" + std::to_string(++counter);
        server_.emplace(open());
        client_.emplace(open());
    }

    // Opens a connection to the shared daemon on io_'s executor. It turns the error Result into an
    // exception because its callers (SetUp's emplace and tests building a Connection value) have
    // no Result to hand back.
    Connection open() {
        auto c = Connection::open_address(io_.get_executor(), daemon_->address());
        if (!c) throw std::runtime_error(c.error().to_string());
        return *c;
    }

    // Runs one piece of pending work (or waits a little for some).
    void step() {
        // Once an io_context runs out of work it is stopped, and later run calls return at once
        // until restart(). Restarting here lets step() be called any number of times.
        if (io_.stopped()) io_.restart();
        // Handles at most one handler, waiting up to 50ms for one. Polling loops such as "while
        // (held.empty()) step();" can therefore recheck their condition after every piece of work.
        io_.run_one_for(50ms);
    }

    // Calls through `from` and keeps the outcome, for tests that cancel or break the call while it
    // waits. A named coroutine rather than a lambda: GCC 10 crashes on coroutine lambdas that use
    // `this`.
    static asio::awaitable<void> call_into(const Connection& from, Message m,
                                           std::chrono::seconds limit,
                                           std::optional<Result<Message>>& outcome) {
        // outcome belongs to the caller and must outlive this coroutine. Tests keep it on their
        // stack and step until it has a value.
        auto reply = co_await from.call(std::move(m), limit);
        outcome.emplace(std::move(reply));
    }

    // Drives io_ until the awaitable completes and returns its value. Use it wherever a test waits
    // synchronously for a reply.
    template <class T>
    T run(asio::awaitable<T> task) {
        return run_until_done(io_, std::move(task));
    }

    // Serves IFACE at PATH with the given methods and takes SERVER.
    void serve(std::vector<Method> methods, std::vector<Signal> signals = {}) {
        // The object is added before the name is requested, so no client can reach SERVER while
        // IFACE is still unserved at PATH.
        ASSERT_TRUE(
            server_->add_object(PATH, {Interface{IFACE, std::move(methods), std::move(signals)}}));
        // request_name needs an answer from the daemon. run waits for it so that the name is held
        // when serve returns.
        auto taken = run(server_->request_name(SERVER));
        ASSERT_TRUE(taken) << taken.error().to_string();
    }

    // Calls IFACE.member on SERVER with the given arguments.
    template <class... A>
    Result<Message> call(std::string_view member, Duration timeout, const A&... args) {
        // Every test call goes to IFACE at PATH on SERVER, unless the test uses call_on to name
        // another interface.
        return call_on(IFACE, member, timeout, args...);
    }
    template <class... A>
    Result<Message> call_on(std::string_view interface, std::string_view member, Duration timeout,
                            const A&... args) {
        // Errors from building the message or appending arguments come back as the call's Result.
        // A test therefore sees them the same way as an error from the bus.
        auto m = client_->new_method_call(SERVER, PATH, interface, member);
        if (!m) return std::move(m).error();
        if (auto s = m->append(args...); !s) return std::move(s).error();
        // Blocks the test, driving io_, until a reply, an error answer or the time limit ends the
        // call.
        return run(client_->call(std::move(*m), timeout));
    }

    static PrivateBus* daemon_;
    std::string SERVER;
    // io_ is declared before server_ and client_, so it is destroyed after them. Members are
    // destroyed in reverse order, so the connections go first while their executor still exists.
    asio::io_context io_;
    std::optional<Connection> server_;
    std::optional<Connection> client_;
};

// The static member needs a definition outside the class. It stays null until SetUpTestSuite runs.
PrivateBus* BusTest::daemon_ = nullptr;

// ---- values ----------------------------------------------------------------------------------

Dict sample_dict() {
    // Several values lie beyond the range of a narrower type, so any narrowing on the way through
    // would change them. 4000000000 is above the int32 maximum, -9000000000 is below the int32
    // minimum, and 18000000000000000000 is above the int64 maximum.
    Dict inner{{"n", Value(std::int32_t{-7})}};
    return Dict{
        {"s", Value("text")},
        {"b", Value(true)},
        {"u", Value(std::uint32_t{4000000000u})},
        {"x", Value(std::int64_t{-9000000000})},
        {"t", Value(std::uint64_t{18000000000000000000ull})},
        {"ay", Value(Bytes{std::string("\0\xff\x01", 3)})},
        {"as", Value(std::vector<std::string>{"a", "b"})},
        {"dict", Value(inner)},
        {"dicts", Value(std::vector<Dict>{inner, {}})},
        {"nested", Value(Nested(Value("wrapped")))},
        {"twice", Value(Nested(Value(Nested(Value(std::uint8_t{9})))))},
    };
}

TEST_F(BusTest, EveryModelledTypeSurvivesARoundTripThroughTheBus) {
    // These are 17 values, one for each kind the model writes, including an empty string array, a
    // dictionary with nested dictionaries and a variant.
    const std::vector<Value> sent = {
        Value("s"),
        Value(ObjectPath{"/a/b"}),
        Value(false),
        Value(std::uint8_t{255}),
        Value(std::int16_t{-2}),
        Value(std::uint16_t{65535}),
        Value(std::int32_t{-1}),
        Value(std::uint32_t{1}),
        Value(std::int64_t{-3}),
        Value(std::uint64_t{3}),
        Value(2.5),
        Value(Bytes{std::string("\0a", 2)}),
        Value(std::vector<std::string>{}),
        Value(std::vector<std::int32_t>{1, -2, 2147483647}),
        Value(sample_dict()),
        Value(std::vector<Dict>{sample_dict(), {}}),
        Value(Nested(Value("v"))),
    };
    std::string signature;
    // Each value contributes its D-Bus type code. For example, Value("s") gives "s", ObjectPath
    // gives "o", and the vector of Dicts gives "aa{sv}".
    for (const auto& v : sent) signature += v.signature();
    // Pinning the whole signature fixes both the count and the order of the values. The Echo
    // handler and its declared argument depend on both.
    ASSERT_EQ(signature, "sobynqiuxtdayasaia{sv}aa{sv}v");

    // The server reads whatever comes and sends it back as it read it.
    serve({Method{"Echo", {{"", signature}}, {}, [](PendingCall call) {
                      // The single unnamed in-argument declares the whole concatenated signature.
                      // The layer checks the call against it before this handler runs, and the
                      // handler then reads values until the body ends.
                      std::vector<Value> got;
                      while (!call.message().at_end()) {
                          auto v = call.message().read_value();
                          if (!v) return;  // answered Failed
                          got.push_back(std::move(*v));
                      }
                      // An ASSERT here returns only from the handler. The PendingCall is then
                      // dropped, and the client sees a failure at the reply check.
                      ASSERT_EQ(got.size(), 17u);
                      // reply takes a fixed argument list, so all 17 values are passed one by one
                      // in the order they were read.
                      EXPECT_TRUE(std::move(call).reply(
                          got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], got[8],
                          got[9], got[10], got[11], got[12], got[13], got[14], got[15], got[16]));
                  }}});
    auto m = client_->new_method_call(SERVER, PATH, IFACE, "Echo");
    ASSERT_TRUE(m);
    // The values are held in a vector, so each is appended with append_value rather than through
    // the variadic append.
    for (const auto& v : sent) ASSERT_TRUE(m->append_value(v));
    auto reply = run(client_->call(std::move(*m), 5s));
    ASSERT_TRUE(reply) << reply.error().to_string();
    // An equal signature shows that the server wrote back the same types in the same order as the
    // client sent them.
    EXPECT_EQ(reply->signature(), signature);
    for (const auto& v : sent) {
        auto got = reply->read_value();
        ASSERT_TRUE(got) << got.error().to_string();
        // The value's own signature is printed on failure to show which of the 17 values differed.
        EXPECT_EQ(*got, v) << v.signature();
    }
    // at_end confirms that the reply held nothing beyond the 17 values.
    EXPECT_TRUE(reply->at_end());
}

TEST_F(BusTest, ReadingAnUnexpectedTypeIsAnErrorAndReadsNothing) {
    // The reply's body is an int32 followed by a string, signature "is".
    serve({Method{"Pair", {}, {}, [](PendingCall call) {
                      (void)std::move(call).reply(std::int32_t{5}, "five");
                  }}});
    auto reply = call("Pair", 5s);
    ASSERT_TRUE(reply);
    // A failed read leaves the position unchanged. After the string, Dict and variant readers all
    // refuse the int32, read<int32_t> still gets 5.
    auto wrong = reply->read<std::string>();
    ASSERT_FALSE(wrong);
    // The error text has the form "expected <wanted> but found <actual>", using type codes.
    EXPECT_EQ(wrong.error().to_string(), "expected s but found i");
    EXPECT_FALSE(reply->read<Dict>());
    EXPECT_FALSE(reply->read_variant());
    EXPECT_EQ(reply->read<std::int32_t>().value(), 5);
    EXPECT_EQ(reply->read<std::string>().value(), "five");
    // Reading past the last argument is an error that mentions "missing argument". It never yields
    // an empty value.
    auto missing = reply->read<std::string>();
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().to_string(), HasSubstr("missing argument"));
}

// A peer that is not us, written with sd-bus directly, answers `Props` with a dictionary holding
// types outside our model and `GetServices` the way ConnMan does.
int raw_peer(sd_bus_message* m, void*, sd_bus_error*) {
    // Registered with sd_bus_add_object, this callback sees every message sent to PATH. r starts
    // at -EINVAL, so any member other than the two handled here gets an error answer.
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
    int r = -EINVAL;
    if (sd_bus_message_is_method_call(m, nullptr, "Props") > 0) {
        // sd_bus_message_append takes each array's length as an argument. This dictionary has 3
        // entries: a struct variant, a variant holding a one-entry string map, and a string
        // variant.
        r = sd_bus_message_append(reply, "a{sv}", 3, "odd", "(ii)", 1, 2, "map", "a{ss}", 1, "k",
                                  "v", "State", "s", "online");
    } else if (sd_bus_message_is_method_call(m, nullptr, "GetServices") > 0) {
        // This builds two structs: /wifi with one property, Name, and /cell with an empty property
        // array (count 0).
        r = sd_bus_message_append(reply, "a(oa{sv})", 2, "/wifi", 1, "Name", "s", "home", "/cell",
                                  0);
    }
    // The reply is sent only if appending succeeded. The local reference is released in either
    // case.
    if (r >= 0) r = sd_bus_send(sd_bus_message_get_bus(m), reply, nullptr);
    sd_bus_message_unref(reply);
    // A negative return makes sd-bus answer the call with that errno as an error. 1 tells sd-bus
    // that the message was handled.
    return r < 0 ? r : 1;
}

TEST_F(BusTest, AnExoticEntryInADictionaryIsSkippedAndTheRestIsRead) {
    // The object is registered on the native handle, bypassing Connection's object server. A null
    // slot pointer makes the registration last as long as the bus.
    ASSERT_GE(sd_bus_add_object(server_->native_handle(), nullptr, PATH, raw_peer, nullptr), 0);
    ASSERT_TRUE(run(server_->request_name(SERVER)));
    auto reply = call("Props", 5s);
    ASSERT_TRUE(reply) << reply.error().to_string();
    // The dictionary read does not fail on the two unmodelled variants. Each becomes Unsupported,
    // holding the signature of its content.
    auto dict = reply->read<Dict>();
    ASSERT_TRUE(dict) << dict.error().to_string();
    EXPECT_EQ(dict->at("odd"), Value(Unsupported{"(ii)"}));
    EXPECT_EQ(dict->at("map"), Value(Unsupported{"a{ss}"}));
    // find_string yields null when the key is missing or its value is not a string. "odd" is
    // present but Unsupported, so it yields null at the last check.
    ASSERT_NE(find_string(*dict, "State"), nullptr);
    EXPECT_EQ(*find_string(*dict, "State"), "online");
    EXPECT_EQ(find_string(*dict, "odd"), nullptr);
}

// What a peer sends is measured where it lies and copied only up to the limit we keep; the
// values of other keys are skipped unread.
TEST_F(BusTest, StringsAreCopiedOnlyUpToTheirLimit) {
    // big is 1 << 20 = 1048576 bytes, much larger than any of the limits asked for below.
    const std::string big(1 << 20, 'b');
    serve({Method{"Big", {}, {}, [&](PendingCall call) {
                      Dict d{{"id", Value(big)},
                             {"other", Value(big)},
                             {"short", Value("s")},
                             {"wrapped", Value(Nested(Value("w")))}};
                      (void)std::move(call).reply(big, d, d);
                  }}});
    auto reply = call("Big", 5s);
    ASSERT_TRUE(reply) << reply.error().to_string();
    // Because the read is refused without consuming anything, read_string on the next line still
    // finds the leading string.
    EXPECT_FALSE(reply->read_string_entries({{"id", 4}}));  // not a dictionary: nothing read
    auto text = reply->read_string(16);
    ASSERT_TRUE(text) << text.error().to_string();
    // The BoundedString keeps the first 16 bytes and the full length, 1048576. whole() is false
    // because 16 < 1048576.
    EXPECT_EQ(*text, (BoundedString{std::string(16, 'b'), big.size()}));
    EXPECT_FALSE(text->whole());
    // Each key has its own limit. Keys that are not asked for, such as "other", are absent from
    // the result. "id" keeps 8 of 1048576 bytes, "short" keeps all of its 1 byte, and "wrapped" is
    // read through its extra variant.
    auto entries = reply->read_string_entries({{"id", 8}, {"short", 8}, {"wrapped", 8}});
    ASSERT_TRUE(entries) << entries.error().to_string();
    EXPECT_EQ(*entries, (StringEntries{{"id", BoundedString{std::string(8, 'b'), big.size()}},
                                       {"short", BoundedString{"s", 1}},
                                       {"wrapped", BoundedString{"w", 1}}}));
    EXPECT_TRUE(entries->at("short").whole());
    // A string wrapped in a further variant counts only where the key allows it.
    auto strict = reply->read_string_entries({{"wrapped", 8, false}});
    ASSERT_TRUE(strict) << strict.error().to_string();
    // The result is empty because "wrapped" was the only key asked for and its value is doubly
    // wrapped.
    EXPECT_TRUE(strict->empty());
}

TEST_F(BusTest, ObjectsWithPropertiesAreRead) {
    ASSERT_GE(sd_bus_add_object(server_->native_handle(), nullptr, PATH, raw_peer, nullptr), 0);
    ASSERT_TRUE(run(server_->request_name(SERVER)));
    auto reply = call("GetServices", 5s);
    ASSERT_TRUE(reply) << reply.error().to_string();
    // Each a(oa{sv}) element becomes an ObjectProperties holding a path and a Dict of properties.
    auto services = reply->read<std::vector<ObjectProperties>>();
    ASSERT_TRUE(services) << services.error().to_string();
    ASSERT_EQ(services->size(), 2u);
    EXPECT_EQ((*services)[0].path.value, "/wifi");
    EXPECT_EQ((*services)[0].properties, (Dict{{"Name", Value("home")}}));
    EXPECT_EQ((*services)[1].path.value, "/cell");
    EXPECT_TRUE((*services)[1].properties.empty());

    // Only the first element's path, the rest unread.
    auto again = call("GetServices", 5s);
    ASSERT_TRUE(again) << again.error().to_string();
    // The result is an optional path wrapped in a Result. Here it holds the first struct's path
    // and ignores /cell.
    auto first = again->read_first_object_path();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, std::optional<ObjectPath>(ObjectPath{"/wifi"}));
}

TEST_F(BusTest, WritingAnUnsupportedValueFails) {
    auto m = client_->new_method_call(SERVER, PATH, IFACE, "X");
    ASSERT_TRUE(m);
    // Unsupported values can be read but not written. Appending a dictionary that holds one fails
    // before anything is sent.
    EXPECT_FALSE(m->append(Dict{{"k", Value(Unsupported{"(ii)"})}}));
}

// ---- serving ---------------------------------------------------------------------------------

Interface documented_interface() {
    // Method fields are name, in-args, out-args, handler and doc lines; Signal fields are name,
    // args and doc lines. No handlers are given because the interface is only rendered and
    // introspected.
    return Interface{
        "org.example.Doc1",
        {Method{"Register",
                {{"service_name", "s"}, {"token", "s"}},
                {{"", "s"}, {"", "s"}},
                {},
                {"Returns `(a, b)`."}},
         Method{"Ping", {}, {}, {}, {}},
         Method{
             "Payload", {{"args", "a{sv}"}}, {{"", "a{sv}"}}, {}, {"first", "", "third & <last>"}}},
        {Signal{"Changed", {{"token", "s"}}, {"Carries the token."}}, Signal{"Reset", {}, {}}},
    };
}

TEST(IntrospectXml, RendersMembersArgumentsAndDocumentationComments) {
    // The second argument lists the child node names that are rendered after the interfaces.
    std::string xml = introspect_xml({documented_interface()}, {"child"});
    // Each doc line is indented inside an XML comment above its member, and an empty doc line
    // becomes an empty line. Members without docs get no comment, unnamed arguments have no name
    // attribute, and members without arguments are self-closing.
    const std::string expected_ours =
        "  <interface name=\"org.example.Doc1\">\n"
        "    <!--\n"
        "     Returns `(a, b)`.\n"
        "     -->\n"
        "    <method name=\"Register\">\n"
        "      <arg name=\"service_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"token\" type=\"s\" direction=\"in\"/>\n"
        "      <arg type=\"s\" direction=\"out\"/>\n"
        "      <arg type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"Ping\"/>\n"
        "    <!--\n"
        "     first\n"
        "\n"
        "     third & <last>\n"  // comments hold text as it is
        "     -->\n"
        "    <method name=\"Payload\">\n"
        "      <arg name=\"args\" type=\"a{sv}\" direction=\"in\"/>\n"
        "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <!--\n"
        "     Carries the token.\n"
        "     -->\n"
        "    <signal name=\"Changed\">\n"
        "      <arg name=\"token\" type=\"s\"/>\n"
        "    </signal>\n"
        "    <signal name=\"Reset\"/>\n"
        "  </interface>\n"
        "  <node name=\"child\"/>\n"
        "</node>\n";
    // Only the tail is compared, since the standard interfaces' XML comes first. Their presence is
    // checked by substring instead.
    ASSERT_GE(xml.size(), expected_ours.size());
    EXPECT_EQ(xml.substr(xml.size() - expected_ours.size()), expected_ours);
    EXPECT_THAT(xml, HasSubstr("<interface name=\"org.freedesktop.DBus.Introspectable\">"));
    EXPECT_THAT(xml, HasSubstr("<interface name=\"org.freedesktop.DBus.Properties\">"));
    EXPECT_THAT(xml, HasSubstr("<interface name=\"org.freedesktop.DBus.Peer\">"));
    // rfind with position 0 can only match at the start, so this is a starts-with check.
    EXPECT_EQ(xml.rfind("<!DOCTYPE node", 0), 0u);
}

TEST_F(BusTest, TheLayerAnswersStandardCallsAndRejectsBadOnesBeforeTheHandler) {
    int handled = 0;
    // A second object under /org/example gives /org two branches, so the root introspection below
    // must list both children.
    ASSERT_TRUE(server_->add_object("/org/example/Doc", {documented_interface()}));
    ASSERT_TRUE(server_->add_object(
        PATH,
        {Interface{IFACE, {Method{"Take", {{"a", "s"}, {"b", "u"}}, {}, [&](PendingCall call) {
                                      ++handled;
                                      (void)std::move(call).reply();
                                  }}}}}));
    ASSERT_TRUE(run(server_->request_name(SERVER)));

    // Introspect is served by the layer itself, and its XML includes IFACE's method.
    auto introspected = call_on("org.freedesktop.DBus.Introspectable", "Introspect", 5s);
    ASSERT_TRUE(introspected);
    EXPECT_THAT(introspected->read<std::string>().value(), HasSubstr("<method name=\"Take\">"));

    // Parents of served paths list their children (sd-bus answers for paths we do not serve).
    auto root = client_->new_method_call(SERVER, "/org", "org.freedesktop.DBus.Introspectable",
                                         "Introspect");
    auto root_reply = run(client_->call(std::move(*root), 5s));
    ASSERT_TRUE(root_reply) << root_reply.error().to_string();
    auto root_xml = root_reply->read<std::string>().value();
    // "quelmar" comes from /org/quelmar/Test and "example" comes from /org/example/Doc.
    EXPECT_THAT(root_xml, HasSubstr("<node name=\"quelmar\""));
    EXPECT_THAT(root_xml, HasSubstr("<node name=\"example\""));

    struct Case {
        std::string interface, member;
        std::function<Status(Message&)> args;
        // An empty interface means the call carries no interface field. The expected error is
        // matched as the prefix "name:".
        std::string error;  // empty: success
    };
    // An empty interface still reaches Take by member name. An int32 in place of a uint32, a
    // missing argument or an extra argument each give InvalidArgs. An unknown member or interface
    // gives UnknownMethod. Get and Set on a property IFACE lacks give UnknownProperty, while Get
    // without its second argument gives InvalidArgs. GetAll gives an empty dictionary, Introspect
    // with an argument gives InvalidArgs, and Peer.Ping succeeds.
    std::vector<Case> cases = {
        {IFACE, "Take", [](Message& m) { return m.append("x", std::uint32_t{1}); }, ""},
        {"", "Take", [](Message& m) { return m.append("x", std::uint32_t{1}); }, ""},
        {IFACE, "Take", [](Message& m) { return m.append("x", std::int32_t{1}); },
         ERROR_INVALID_ARGS},
        {IFACE, "Take", [](Message& m) { return m.append("x"); }, ERROR_INVALID_ARGS},
        {IFACE, "Take", [](Message& m) { return m.append("x", std::uint32_t{1}, "extra"); },
         ERROR_INVALID_ARGS},
        {IFACE, "Nope", [](Message&) { return Status(); }, ERROR_UNKNOWN_METHOD},
        {"org.example.Other", "Take", [](Message& m) { return m.append("x", std::uint32_t{1}); },
         ERROR_UNKNOWN_METHOD},
        {"org.freedesktop.DBus.Properties", "Get", [](Message& m) { return m.append(IFACE, "P"); },
         ERROR_UNKNOWN_PROPERTY},
        {"org.freedesktop.DBus.Properties", "Set",
         [](Message& m) { return m.append(IFACE, "P", Nested(Value("v"))); },
         ERROR_UNKNOWN_PROPERTY},
        {"org.freedesktop.DBus.Properties", "Get", [](Message& m) { return m.append(IFACE); },
         ERROR_INVALID_ARGS},
        {"org.freedesktop.DBus.Properties", "GetAll", [](Message& m) { return m.append(IFACE); },
         ""},
        {"org.freedesktop.DBus.Introspectable", "Introspect",
         [](Message& m) { return m.append("x"); }, ERROR_INVALID_ARGS},
        {"org.freedesktop.DBus.Peer", "Ping", [](Message&) { return Status(); }, ""},
    };
    // Only the two successful Take cases should reach the handler, so this ends at 2.
    int expected_handled = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.interface + "." + c.member);
        auto m = client_->new_method_call(SERVER, PATH, c.interface, c.member);
        ASSERT_TRUE(m);
        // A default Status counts as success, which is why argument-free cases return Status().
        ASSERT_TRUE(c.args(*m));
        auto reply = run(client_->call(std::move(*m), 5s));
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << reply.error().to_string();
            if (c.member == "Take") ++expected_handled;
            if (c.member == "GetAll") {
                EXPECT_EQ(reply->read<Dict>().value(), Dict{});
            }
        } else {
            ASSERT_FALSE(reply);
            // Error text has the form "name: message". A prefix check on c.error plus ":" keeps a
            // name from matching a longer one.
            EXPECT_EQ(reply.error().to_string().rfind(c.error + ":", 0), 0u)
                << reply.error().to_string();
        }
    }
    // Equality shows that the handler ran exactly for the well-formed Take calls and for none of
    // the rejected ones.
    EXPECT_EQ(handled, expected_handled);
}

TEST_F(BusTest, TwoInterfacesShareOnePath) {
    ASSERT_TRUE(server_->add_object(
        PATH, {Interface{"org.example.A", {Method{"Which", {}, {}, [](PendingCall c) {
                                                      (void)std::move(c).reply("A");
                                                  }}}}}));
    ASSERT_TRUE(server_->add_object(
        PATH, {Interface{"org.example.B", {Method{"Which", {}, {}, [](PendingCall c) {
                                                      (void)std::move(c).reply("B");
                                                  }}}}}));
    // Adding an interface name that is already at PATH fails. A and B differ, so both earlier
    // additions succeed.
    EXPECT_FALSE(server_->add_object(PATH, {Interface{"org.example.B", {}}}));
    ASSERT_TRUE(run(server_->request_name(SERVER)));
    // Dispatch uses the interface name, so the same member name reaches two different handlers.
    EXPECT_EQ(call_on("org.example.A", "Which", 5s)->read<std::string>().value(), "A");
    EXPECT_EQ(call_on("org.example.B", "Which", 5s)->read<std::string>().value(), "B");
}

// ---- pending calls ---------------------------------------------------------------------------

TEST_F(BusTest, AHandlerCanAnswerLaterFromACoroutineAndSeesTheSender) {
    std::string sender;
    serve({Method{"Later", {{"n", "u"}}, {}, [&](PendingCall call) {
                      // The sender is copied before the call is moved into the coroutine.
                      sender = std::string(call.sender());
                      // The lambda has no captures and takes the call as a parameter. The call is
                      // therefore stored in the coroutine frame and outlives both the lambda
                      // object and this handler's return.
                      asio::co_spawn(
                          io_,
                          [](PendingCall call) -> asio::awaitable<void> {
                              // The argument 41 is read here, and the reply 50ms later is 41 + 1 =
                              // 42.
                              auto n = call.message().read<std::uint32_t>().value();
                              asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
                              co_await t.async_wait(asio::use_awaitable);
                              (void)std::move(call).reply(n + 1);
                          }(std::move(call)),
                          asio::detached);
                  }}});
    auto reply = call("Later", 5s, std::uint32_t{41});
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->read<std::uint32_t>().value(), 42u);
    // The sender seen by the handler is the client connection's unique name.
    EXPECT_EQ(sender, run(client_->unique_name()).value());
}

TEST_F(BusTest, EveryCallIsAnsweredExactlyOnce) {
    serve({
        Method{"Dropped", {}, {}, [](PendingCall) {}},
        Method{"Throws", {}, {}, [](PendingCall) { throw std::runtime_error("boom"); }},
        Method{"NoHandler", {}, {}, {}},
        Method{"Twice",
               {},
               {},
               [](PendingCall call) {
                   // After the move, the source reports answered, so answering through it does
                   // nothing and reply returns false.
                   PendingCall moved = std::move(call);
                   EXPECT_TRUE(call.answered());
                   EXPECT_FALSE(std::move(call).reply());  // a moved-from call answers nothing
                   // Only the first reply is sent; the second returns false. The client reads
                   // "first".
                   EXPECT_TRUE(std::move(moved).reply("first"));
                   EXPECT_FALSE(std::move(moved).reply("second"));
               }},
        Method{"Refused",
               {},
               {},
               [](PendingCall call) {
                   (void)std::move(call).reply_error("org.example.Error.Nope", "not today");
               }},
    });
    for (const char* member : {"Dropped", "Throws", "NoHandler"}) {
        auto reply = call(member, 5s);
        ASSERT_FALSE(reply) << member;
        EXPECT_EQ(reply.error().to_string().rfind(std::string(ERROR_FAILED) + ":", 0), 0u)
            << reply.error().to_string();
    }
    auto twice = call("Twice", 5s);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->read<std::string>().value(), "first");
    auto refused = call("Refused", 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "org.example.Error.Nope: not today");
}

TEST_F(BusTest, ACallWithTheNoReplyFlagRunsItsHandler) {
    std::vector<std::string> seen;
    serve({Method{"Tell",
                  {{"what", "s"}},
                  {},
                  [&](PendingCall call) {
                      // A call sent with send carries the no-reply flag, and the handler can see
                      // this through expects_reply.
                      EXPECT_FALSE(call.expects_reply());
                      seen.push_back(call.message().read<std::string>().value());
                      // reply still reports success on a call that expects no answer.
                      EXPECT_TRUE(std::move(call).reply("ignored"));
                  }},
           Method{"Sync", {}, {}, [](PendingCall call) { (void)std::move(call).reply(); }}});
    auto m = client_->new_method_call(SERVER, PATH, IFACE, "Tell");
    ASSERT_TRUE(m->append("hello"));
    // send does not wait for any answer, so nothing here shows that the handler has run.
    ASSERT_TRUE(client_->send(std::move(*m)));
    // Messages between two connections keep their order: once Sync is answered, Tell has run.
    ASSERT_TRUE(call("Sync", 5s));
    EXPECT_EQ(seen, std::vector<std::string>{"hello"});
}

// ---- client calls ----------------------------------------------------------------------------

TEST_F(BusTest, ACallWithoutAnswerEndsAtItsTimeLimitAndALateAnswerIsHarmless) {
    // Calls are held unanswered in the vector, which keeps them open past the client's time limit.
    std::vector<PendingCall> held;
    serve({Method{"Silent", {}, {}, [&](PendingCall call) { held.push_back(std::move(call)); }},
           Method{"Sync", {}, {}, [](PendingCall call) { (void)std::move(call).reply(); }}});
    auto reply = call("Silent", 100ms);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(is_timeout(reply.error()));
    // A timeout's text is exactly CALL_TIMED_OUT, and is_timeout recognises it.
    EXPECT_EQ(reply.error().to_string(), CALL_TIMED_OUT);
    ASSERT_EQ(held.size(), 1u);
    // Answering after the client gave up still succeeds on the server side. The Sync call then
    // shows that the client connection still works after the unclaimed reply.
    EXPECT_TRUE(std::move(held[0]).reply("too late"));
    EXPECT_TRUE(call("Sync", 5s));
}

TEST_F(BusTest, ErrorsOtherThanTheTimeLimitAreNotTimeouts) {
    auto m = client_->new_method_call("org.example.Nobody", "/", "org.example.X", "Y");
    // No one owns the name, so the daemon answers at once with ServiceUnknown, and that error is
    // not a timeout.
    auto reply = run(client_->call(std::move(*m), 5s));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(is_timeout(reply.error()));
    EXPECT_THAT(reply.error().to_string(), HasSubstr("org.freedesktop.DBus.Error.ServiceUnknown"));
    // An invalid bus name is refused while the message is built, before anything is sent.
    EXPECT_FALSE(client_->new_method_call("not a name", "/", "org.example.X", "Y"));
}

TEST_F(BusTest, CancellingACallDropsItAndCompletesAborted) {
    std::vector<PendingCall> held;
    serve({Method{"Silent", {}, {}, [&](PendingCall call) { held.push_back(std::move(call)); }},
           Method{"Sync", {}, {}, [](PendingCall call) { (void)std::move(call).reply(); }}});
    asio::cancellation_signal cancel;
    std::optional<Result<Message>> outcome;
    auto m = client_->new_method_call(SERVER, PATH, IFACE, "Silent");
    // The 60s limit is far beyond the test's run time, so only the cancellation can end this call.
    // The slot is bound to the completion token and reaches the call's wait.
    asio::co_spawn(io_, call_into(*client_, std::move(*m), 60s, outcome),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Wait until the server holds the call, then cancel the client's wait.
    while (held.empty()) step();
    // The call is still pending at this point, so any outcome afterwards comes from the
    // cancellation.
    EXPECT_FALSE(outcome.has_value());
    // Terminal cancellation is emitted here, and stepping continues until call_into stores the
    // outcome.
    cancel.emit(asio::cancellation_type::terminal);
    while (!outcome) step();
    ASSERT_FALSE(*outcome);
    EXPECT_FALSE(is_timeout(outcome->error()));
    // A cancelled call ends with the text of ECANCELED and is not counted as a timeout.
    EXPECT_THAT(outcome->error().to_string(), HasSubstr(std::strerror(ECANCELED)));
    // The server can still answer the call the client abandoned, and Sync confirms that the
    // connection is unharmed.
    EXPECT_TRUE(std::move(held[0]).reply());
    EXPECT_TRUE(call("Sync", 5s));
}

// ---- signals and names -----------------------------------------------------------------------

TEST_F(BusTest, SubscribersReceiveMatchingSignalsUntilTheyUnsubscribe) {
    std::vector<std::string> received;
    // subscribe takes a match rule, a check applied to each message (here one that accepts all)
    // and a handler. The returned Subscription lasts until it is replaced.
    auto subscription = run(client_->subscribe(
        std::string("type='signal',interface='") + IFACE + "',member='Changed'",
        [](const Message&) { return true; },
        [&](Message m) {
            auto s = m.read<std::string>();
            // A failed read is recorded in angle brackets, so a bad payload shows up in the
            // comparison.
            received.push_back(s ? *s : "<" + s.error().to_string() + ">");
        }));
    ASSERT_TRUE(subscription) << subscription.error().to_string();
    serve({Method{"Sync", {}, {}, [](PendingCall call) { (void)std::move(call).reply(); }}});

    ASSERT_TRUE(server_->emit_signal(PATH, IFACE, "Changed", "one"));
    // "Other" does not fit member='Changed', so it never reaches the handler.
    ASSERT_TRUE(server_->emit_signal(PATH, IFACE, "Other", "ignored"));
    ASSERT_TRUE(server_->emit_signal(PATH, IFACE, "Changed", "two"));
    // The signals went out before Sync's reply, and arrive before it.
    ASSERT_TRUE(call("Sync", 5s));
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two"}));

    *subscription = Subscription();
    ASSERT_TRUE(server_->emit_signal(PATH, IFACE, "Changed", "three"));
    ASSERT_TRUE(call("Sync", 5s));
    EXPECT_EQ(received.size(), 2u);

    // A malformed match rule makes subscribe fail rather than return a Subscription.
    auto bad = run(client_->subscribe(
        "type='signal',nonsense", [](const Message&) { return true; }, [](Message) {}));
    EXPECT_FALSE(bad);
}

// A rule that names the bus as the sender is no check: a peer's signal sent straight to us
// matches it all the same (sd-bus does not compare the sender). The subscription's own check is
// what keeps a forged announcement out, and only the bus daemon's own is read as one.
TEST_F(BusTest, ASignalIsBelievedOnlyFromTheSenderItsSubscriptionNames) {
    // The watched name is derived from the per-test SERVER, for example
    // org.quelmar.Test.T12.Watched.
    const std::string watched = SERVER + ".Watched";
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        watched + "'";
    std::vector<std::string> matched;   // every sender the rule let through
    std::vector<std::string> believed;  // the new owners the checked subscription read
    // This subscription accepts every sender and records whether read_name_owner_change accepted
    // each message as an announcement.
    auto credulous = run(client_->subscribe(
        rule, [](const Message&) { return true; },
        [&](Message m) {
            std::string sender(m.sender());
            if (!read_name_owner_change(m)) sender += " (not read as an announcement)";
            matched.push_back(sender);
        }));
    ASSERT_TRUE(credulous) << credulous.error().to_string();
    // The subscription using from_bus_driver() should hand on only the daemon's own signal.
    auto checked = run(client_->subscribe(rule, from_bus_driver(), [&](Message m) {
        auto change = read_name_owner_change(m);
        believed.push_back(change ? change->new_owner : "<unread>");
    }));
    ASSERT_TRUE(checked) << checked.error().to_string();

    const std::string me = run(client_->unique_name()).value();
    const std::string forger = run(server_->unique_name()).value();
    // The forgery is sent by the server connection with arguments (name, old owner "", new owner
    // ":1.4242"). It is addressed to the client's unique name so that it is delivered directly.
    auto forged =
        server_->new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
    ASSERT_TRUE(forged);
    ASSERT_GE(sd_bus_message_set_destination(forged->get(), me.c_str()), 0);
    ASSERT_TRUE(forged->append(watched, "", ":1.4242"));
    ASSERT_TRUE(server_->send(std::move(*forged)));
    // Then the real thing, after it: the name gets an owner.
    ASSERT_TRUE(run(server_->request_name(watched)));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (matched.size() < 2 && std::chrono::steady_clock::now() < deadline) step();
    // The rule let both messages through in order. read_name_owner_change refused the forged one,
    // and the checked subscription read only the real one, whose new owner is the server.
    EXPECT_THAT(matched, ::testing::ElementsAre(forger + " (not read as an announcement)",
                                                "org.freedesktop.DBus"));
    EXPECT_THAT(believed, ::testing::ElementsAre(forger));

    // A default Believe() is not accepted as a check, so subscribe refuses it.
    auto unchecked = run(client_->subscribe(rule, Believe(), [](Message) {}));
    EXPECT_FALSE(unchecked);
}

TEST_F(BusTest, ANameHasOneOwner) {
    ASSERT_TRUE(run(server_->request_name("org.example.Owned")));
    // Requesting a name the connection already holds succeeds again.
    ASSERT_TRUE(run(server_->request_name("org.example.Owned")));  // already ours: fine
    auto second = run(client_->request_name("org.example.Owned"));
    ASSERT_FALSE(second);
    // The text is strerror's for EEXIST, since another connection holds the name.
    EXPECT_EQ(second.error().to_string(), "File exists");

    auto owner = run(client_->get_name_owner("org.example.Owned"));
    ASSERT_TRUE(owner) << owner.error().to_string();
    // The owner is reported by unique name and is the server's, not the asking client's.
    EXPECT_EQ(*owner, run(server_->unique_name()).value());
    EXPECT_NE(*owner, run(client_->unique_name()).value());
    auto nobody = run(client_->get_name_owner("org.example.Nobody"));
    ASSERT_FALSE(nobody);
    // An unowned name yields the daemon's NameHasNoOwner error.
    EXPECT_THAT(nobody.error().to_string(), HasSubstr("NameHasNoOwner"));
}

TEST_F(BusTest, ABusThatGoesAwayFailsPendingAndLaterCallsAndIsReportedLost) {
    // The daemon is private to this test, so killing it leaves the suite's shared daemon running.
    PrivateBus doomed;
    auto a = Connection::open_address(io_.get_executor(), doomed.address());
    auto b = Connection::open_address(io_.get_executor(), doomed.address());
    ASSERT_TRUE(a && b);
    std::vector<std::string> lost;
    // This handler is registered before the loss, so the loss notifies it as the loss happens.
    a->on_lost([&](const Error& cause) { lost.push_back("early: " + cause.to_string()); });
    std::vector<PendingCall> held;
    ASSERT_TRUE(b->add_object(PATH, {Interface{IFACE, {Method{"Silent", {}, {}, [&](PendingCall c) {
                                                                  held.push_back(std::move(c));
                                                              }}}}}));
    ASSERT_TRUE(run(b->request_name(SERVER)));
    auto m = a->new_method_call(SERVER, PATH, IFACE, "Silent");
    std::optional<Result<Message>> outcome;
    // The 60s limit leaves the loss as the only way this call can end within the test.
    asio::co_spawn(io_, call_into(*a, std::move(*m), 60s, outcome), asio::detached);
    while (held.empty()) step();
    doomed.kill();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!outcome && std::chrono::steady_clock::now() < deadline) step();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_FALSE(is_timeout(outcome->error()));
    // After the loss the connection reports closed, and new calls and signals fail instead of
    // waiting.
    EXPECT_FALSE(a->is_open());
    auto later = a->new_method_call(SERVER, PATH, IFACE, "Silent");
    EXPECT_FALSE(run(a->call(std::move(*later), 60s)));
    EXPECT_FALSE(a->emit_signal(PATH, IFACE, "Changed", "x"));
    held.clear();  // answering on a closed connection fails quietly

    // Whoever asks after the loss hears of it too; each handler once.
    a->on_lost([&](const Error& cause) { lost.push_back("late: " + cause.to_string()); });
    while (lost.size() < 2 && std::chrono::steady_clock::now() < deadline) step();
    // A few extra steps give any duplicate notification time to appear before the count is
    // checked.
    for (int i = 0; i < 5; ++i) step();
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_THAT(lost[0], HasSubstr("early: "));
    // The text after the first space is the cause. For example, "early: X" becomes "X", so both
    // handlers must have been given the same cause.
    EXPECT_EQ(lost[1].substr(lost[1].find(' ') + 1), lost[0].substr(lost[0].find(' ') + 1));
}

// ---- a flooding peer -------------------------------------------------------------------------

// Makes `call` on `from` and appends its outcome to `outcomes`.
asio::awaitable<void> call_and_keep(Connection from, Message call,
                                    std::vector<Result<Message>>& outcomes) {
    // The Connection is taken by value, so the coroutine keeps its own copy. Outcomes are appended
    // in the order the calls complete.
    auto outcome = co_await from.call(std::move(call), 20s);
    outcomes.push_back(std::move(outcome));
}

TEST_F(BusTest, CallsBeyondTheHandlerLimitsAreRefusedAndOtherPeersStillServed) {
    std::vector<PendingCall> held;
    serve({Method{"Hold", {}, {}, [&](PendingCall call) { held.push_back(std::move(call)); }}});
    std::vector<Result<Message>> outcomes;
    // Starts a Hold call from the given connection without waiting for it.
    auto hold = [&](Connection& from) {
        auto m = from.new_method_call(SERVER, PATH, IFACE, "Hold");
        asio::co_spawn(io_, call_and_keep(from, std::move(*m), outcomes), asio::detached);
    };
    const std::size_t extra = 3;
    // All calls come from one sender. Beyond HANDLER_LIMIT_PER_SENDER the 3 extra calls are
    // refused at once, while the held ones stay pending, so exactly 3 outcomes arrive.
    for (std::size_t i = 0; i < HANDLER_LIMIT_PER_SENDER + extra; ++i) hold(*client_);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (outcomes.size() < extra && std::chrono::steady_clock::now() < deadline) step();
    ASSERT_EQ(outcomes.size(), extra);
    for (const auto& o : outcomes) {
        ASSERT_FALSE(o);
        EXPECT_THAT(o.error().to_string(), HasSubstr(ERROR_LIMITS_EXCEEDED));
    }
    EXPECT_EQ(held.size(), HANDLER_LIMIT_PER_SENDER);

    // Another peer is still served; once answered, the first one is served again.
    Connection other = open();
    hold(other);
    while (held.size() < HANDLER_LIMIT_PER_SENDER + 1 && std::chrono::steady_clock::now() < deadline)
        step();
    ASSERT_EQ(held.size(), HANDLER_LIMIT_PER_SENDER + 1);
    // Answering frees the first client's share, and those replies are also appended to outcomes.
    for (auto& h : held) ASSERT_TRUE(std::move(h).reply());
    held.clear();
    hold(*client_);
    while (held.empty() && std::chrono::steady_clock::now() < deadline) step();
    EXPECT_EQ(held.size(), 1u);
}

// Refused senders are named in the log once each; while calls are held, new connections cost a
// peer nothing, so the names kept for that are bounded, and one line says that more are refused.
TEST_F(BusTest, TheSendersRefusedAreNamedWithinABound) {
    quelmar::testing::LogCapture log("quelmard::bus");
    std::vector<PendingCall> held;
    serve({Method{"Hold", {}, {}, [&](PendingCall call) { held.push_back(std::move(call)); }}});
    std::vector<Result<Message>> outcomes;
    std::vector<Connection> peers;
    auto hold = [&](Connection& from) {
        auto m = from.new_method_call(SERVER, PATH, IFACE, "Hold");
        asio::co_spawn(io_, call_and_keep(from, std::move(*m), outcomes), asio::detached);
    };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Every handler in use, by peers that stay within their own share.
    for (std::size_t i = 0; i < HANDLER_LIMIT / HANDLER_LIMIT_PER_SENDER; ++i) {
        peers.push_back(open());
        for (std::size_t n = 0; n < HANDLER_LIMIT_PER_SENDER; ++n) hold(peers.back());
    }
    while (held.size() < HANDLER_LIMIT && std::chrono::steady_clock::now() < deadline) step();
    ASSERT_EQ(held.size(), HANDLER_LIMIT);
    // Then one call each from more new peers than are named.
    const std::size_t newcomers = REFUSED_NAMED_LIMIT + 6;
    for (std::size_t i = 0; i < newcomers; ++i) {
        peers.push_back(open());
        hold(peers.back());
    }
    while (outcomes.size() < newcomers && std::chrono::steady_clock::now() < deadline) step();
    ASSERT_EQ(outcomes.size(), newcomers);
    std::size_t named = 0;
    std::size_t more = 0;
    for (const auto& line : log.lines()) {
        // Unique names begin with ':', so this pattern counts only lines that name a sender.
        if (line.find("refusing calls from :") != std::string::npos) ++named;
        if (line.find("refusing calls from more senders than are named") != std::string::npos)
            ++more;
    }
    EXPECT_EQ(named, REFUSED_NAMED_LIMIT);
    EXPECT_EQ(more, 1u);
    // Answering every held call and waiting for all newcomers + HANDLER_LIMIT outcomes lets each
    // spawned call finish while outcomes and peers still exist.
    for (auto& h : held) ASSERT_TRUE(std::move(h).reply());
    held.clear();
    while (outcomes.size() < newcomers + HANDLER_LIMIT &&
           std::chrono::steady_clock::now() < deadline)
        step();
}

TEST_F(BusTest, AFloodOfCallsIsDispatchedOverSeveralTurnsOfTheLoop) {
    // The flood is written by a connection on a loop of its own, and is wholly in the server's
    // socket before the server's loop runs.
    constexpr std::size_t FLOOD = 400;
    // seen counts handler runs. seen_when_other_work_ran records seen at the moment a posted piece
    // of work first gets to run.
    std::size_t seen = 0;
    std::optional<std::size_t> seen_when_other_work_ran;
    serve({Method{"Tell", {}, {}, [&](PendingCall call) {
                      if (seen++ == 0) {
                          // If all 400 calls were dispatched in one turn, this would record 400.
                          // The test requires fewer than FLOOD / 4 = 100.
                          asio::post(io_, [&] { seen_when_other_work_ran = seen; });
                      }
                      (void)std::move(call).reply();
                  }}});
    // flood_io is never run. The flooder only writes, and sd_bus_flush pushes its queue out
    // synchronously.
    asio::io_context flood_io;
    auto flooder = Connection::open_address(flood_io.get_executor(), daemon_->address());
    ASSERT_TRUE(flooder);
    for (std::size_t i = 0; i < FLOOD; ++i) {
        auto m = flooder->new_method_call(SERVER, PATH, IFACE, "Tell");
        ASSERT_TRUE(flooder->send(std::move(*m)));
    }
    ASSERT_GE(sd_bus_flush(flooder->native_handle()), 0);
    // Every call is at least 100 bytes on the wire: wait until they have all arrived.
    const int fd = sd_bus_get_fd(server_->native_handle());
    int pending = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pending < static_cast<int>(FLOOD * 100) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(ioctl(fd, FIONREAD, &pending), 0);
        // Sleeping rather than stepping keeps the server's loop from reading before the whole
        // flood has arrived.
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(pending, static_cast<int>(FLOOD * 100));
    while (seen < FLOOD && std::chrono::steady_clock::now() < deadline) step();
    ASSERT_EQ(seen, FLOOD);
    ASSERT_TRUE(seen_when_other_work_ran.has_value());
    EXPECT_LT(*seen_when_other_work_ran, FLOOD / 4);
}

}  // namespace
}  // namespace quelmar::bus

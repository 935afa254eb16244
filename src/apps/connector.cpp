#include "apps/connector.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "apps/connector_lanes.hpp"
#include "runtime/select.hpp"

namespace quelmar::connector {

namespace asio = boost::asio;
using bus::Dict;
using bus::Value;
using Duration = std::chrono::steady_clock::duration;

namespace {

auto logger() {
    return log::logger(log::CONNECTOR);
}

using How = input::Ended::How;

// Whether a call ended because its time limit ran out (the text `bounded` gives it).
bool is_timed_out(const Error& error) {
    return error.to_string().rfind("timed out: ", 0) == 0;
}

How how_of(const Status& sent) {
    if (sent) return How::Answered;
    return is_timed_out(sent.error()) ? How::TimedOut : How::Failed;
}

Status status_of(const Result<std::map<std::string, std::string>>& r) {
    if (r) return {};
    return r.error();
}

// What the task shares with the deliveries it has started.
struct Context {
    Context(bus::Connection c, runtime::Sender<Input> d, Duration l, Duration s)
        : connection(c), ended(std::move(d)), limit(l), start_limit(s), owners(std::move(c)) {}
    bus::Connection connection;
    runtime::Sender<Input> ended;
    Duration limit;        // a Connector2 call's answer; a start longer than this is slow
    Duration start_limit;  // the end of a start, which the bus bounds itself
    NameOwners owners;
};

asio::awaitable<How> new_endpoint(Context& ctx, const connector_call::NewEndpoint& c) {
    Status sent;
    if (c.up_version == UpVersion::V2) {
        // Built outside the co_await: g++ 12 mishandles braced temporaries inside co_await
        // expressions.
        Dict args{{"token", Value(c.token)}, {"endpoint", Value(c.endpoint)}};
        sent =
            status_of(co_await call_v2(ctx.connection, c.service, "NewEndpoint", args, ctx.limit));
    } else {
        sent =
            send_v1(ctx.connection, c.service, "NewEndpoint", {Value(c.token), Value(c.endpoint)});
    }
    if (!sent) {
        logger()->warn("could not deliver NewEndpoint to {}: {}", c.service,
                       sent.error().to_string());
    }
    co_return how_of(sent);
}

// How handing over a push went: the id a Connector2 application answered with (if any) once it
// took the push, or the reason it did not; and whether a time limit ran out on the way (the
// application's activation or its answer), which makes the engine give it a cool-down.
struct Handed {
    Result<std::optional<std::string>> taken;
    bool timed_out = false;
};

asio::awaitable<Handed> hand_over(Context& ctx, const connector_call::Message& c) {
    // Asking the bus to start an application that runs already costs a round trip per push, so
    // only an application whose name has no owner (or whose owner is not known) is started.
    co_await ctx.owners.watch(c.service);
    const std::uint64_t changes = ctx.owners.changes(c.service);
    Status started = Error("not needed");
    bool slow_start = false;
    if (ctx.owners.owned(c.service) != true) {
        // A slow start is waited for (up to its own limit), so that the push follows as soon as
        // the application is up. The push is not sent before: the bus would hold it for the
        // start and hand it over after we stopped waiting for its answer, and the application
        // would then take the same push again when it is offered again.
        const auto begun = std::chrono::steady_clock::now();
        started = co_await activate(ctx.connection, c.service, ctx.start_limit);
        const auto took = std::chrono::steady_clock::now() - begun;
        slow_start = took > ctx.limit;
        if (!started) {
            logger()->debug("could not pre-activate {}: {}", c.service,
                            started.error().to_string());
        } else if (slow_start) {
            logger()->debug("starting {} took {}s", c.service,
                            std::chrono::duration_cast<std::chrono::seconds>(took).count());
        }
    }
    if (c.up_version == UpVersion::V2) {
        // Connector2 answers: its reply is what tells that the application took the push. Sent
        // to a running application only: the bus must not start it and hold the call meanwhile,
        // beyond the wait for its answer.
        Dict args{{"token", Value(c.token)}, {"message", Value(bus::Bytes{c.payload})}};
        if (!c.version.empty()) args.emplace("id", Value(c.version));
        auto reply = co_await call_v2(ctx.connection, c.service, "Message", args, ctx.limit,
                                      /*start_app=*/false);
        if (!reply) {
            const bool timed_out = slow_start || is_timed_out(reply.error());
            co_return Handed{std::move(reply).error(), timed_out};
        }
        std::optional<std::string> answered;
        if (auto it = reply->find("id"); it != reply->end()) answered = std::move(it->second);
        co_return Handed{std::move(answered), slow_start};
    }
    // Connector1 never answers. A message sent while the name has no owner is dropped by the bus,
    // so the push counts as taken only when the name had an owner as it was sent: known from the
    // bus's own announcements, or from a start just now that no later announcement contradicts.
    const bool owned = ctx.owners.owned(c.service) == true ||
                       (started && ctx.owners.changes(c.service) == changes);
    if (!owned) {
        Error why = started ? Error(c.service + " has no owner on the bus")
                            : started.error().context(c.service + " is not running");
        co_return Handed{std::move(why), slow_start};
    }
    Status sent = send_v1(ctx.connection, c.service, "Message",
                          {Value(c.token), Value(bus::Bytes{c.payload}), Value(c.version)});
    if (!sent) co_return Handed{std::move(sent).error(), slow_start};
    co_return Handed{std::optional<std::string>(), slow_start};
}

// Where a push's delivery ends, taken or not: the report for the engine, which acknowledges a
// push the application took; any other stays unacknowledged and is offered again later (or the
// server sends it again).
input::Ended settle(const connector_call::Message& c, Handed handed) {
    input::Ended ended{c.service, How::Answered, c.channel_id, c.version};
    // A slow start, or a time limit that ran out on the way, counts against the application (its
    // cool-down), also when it took the push after all: what it took is taken all the same, and
    // acknowledged once.
    if (handed.timed_out) ended.how = How::TimedOut;
    if (!handed.taken) {
        logger()->warn("could not deliver push to {}: {}", c.service,
                       handed.taken.error().to_string());
        if (!handed.timed_out) ended.how = How::Failed;
        return ended;
    }
    ended.taken = true;
    // The engine acknowledges the server's id; what the app answered is only reported.
    ended.reply_id = std::move(*handed.taken);
    return ended;
}

asio::awaitable<input::Ended> message(Context& ctx, const connector_call::Message& c) {
    auto handed = co_await hand_over(ctx, c);
    co_return settle(c, std::move(handed));
}

asio::awaitable<How> unregistered(Context& ctx, const connector_call::Unregistered& c) {
    Status sent;
    if (c.up_version == UpVersion::V2) {
        Dict args{{"token", Value(c.token)}};
        sent =
            status_of(co_await call_v2(ctx.connection, c.service, "Unregistered", args, ctx.limit));
    } else {
        // An empty token confirms the application's own request; the token tells it that the
        // user or the daemon ended the registration.
        sent = send_v1(ctx.connection, c.service, "Unregistered",
                       {Value(c.requested ? std::string() : c.token)});
    }
    if (!sent) {
        logger()->warn("could not deliver Unregistered to {}: {}", c.service,
                       sent.error().to_string());
    }
    co_return how_of(sent);
}

// Performs one call; how it ended.
asio::awaitable<input::Ended> perform(std::shared_ptr<Context> ctx, ConnectorCall call) {
    if (auto* m = std::get_if<connector_call::Message>(&call)) {
        co_return co_await message(*ctx, *m);
    }
    input::Ended ended{service_of(call)};
    if (auto* c = std::get_if<connector_call::NewEndpoint>(&call)) {
        ended.how = co_await new_endpoint(*ctx, *c);
    } else {
        ended.how = co_await unregistered(*ctx, std::get<connector_call::Unregistered>(call));
    }
    co_return ended;
}

// Starts `call`; how it ended goes to `done`, however it ended, so that its application's lane
// moves on and the engine hears of it.
void start(const asio::any_io_executor& ex, const std::shared_ptr<Context>& ctx, ConnectorCall call,
           const runtime::Sender<input::Ended>& done) {
    std::string service = service_of(call);
    asio::co_spawn(ex, perform(ctx, std::move(call)),
                   [service = std::move(service), done](std::exception_ptr error,
                                                        input::Ended ended) mutable {
                       if (error) {
                           ended = input::Ended{service, How::Failed};
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               logger()->error("a call to {} failed: {}", service, e.what());
                           } catch (...) {
                               logger()->error("a call to {} failed", service);
                           }
                       }
                       runtime::Sender<input::Ended> to = done;
                       (void)to.try_send(std::move(ended));
                   });
}

bool is_no_owner(const Error& error) {
    return error.to_string().rfind("org.freedesktop.DBus.Error.NameHasNoOwner", 0) == 0;
}

// The characters of a bus name; anything else cannot own a name, and must not reach a match rule.
bool is_plain_bus_name(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.' ||
                        ch == ':';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// ---- the applications' bus names -------------------------------------------------------------

struct NameOwners::Watch {
    std::uint64_t id = 0;  // tells this watch from a later one of the same name
    std::optional<bool> owned;
    std::uint64_t changes = 0;  // announcements seen
    std::uint64_t used = 0;     // when it was last asked about
    bus::Subscription subscription;
};

NameOwners::NameOwners(bus::Connection connection, std::size_t max_watched)
    : connection_(std::move(connection)), max_watched_(std::max<std::size_t>(max_watched, 1)) {}

NameOwners::~NameOwners() = default;

NameOwners::Watch* NameOwners::find(const std::string& name, std::uint64_t id) const {
    auto it = watches_.find(name);
    if (it == watches_.end() || (id != 0 && it->second->id != id)) return nullptr;
    return it->second.get();
}

std::optional<bool> NameOwners::owned(const std::string& name) const {
    const Watch* w = find(name);
    return w ? w->owned : std::nullopt;
}

std::uint64_t NameOwners::changes(const std::string& name) const {
    const Watch* w = find(name);
    return w ? w->changes : 0;
}

void NameOwners::announced(const std::string& name, bool owned) {
    if (Watch* w = find(name)) {
        w->owned = owned;
        ++w->changes;
    }
}

asio::awaitable<void> NameOwners::watch(std::string name) {
    if (Watch* w = find(name)) {
        w->used = ++clock_;
        co_return;
    }
    if (!is_plain_bus_name(name) || name.front() == ':') co_return;
    if (watches_.size() >= max_watched_) {
        auto oldest = std::min_element(watches_.begin(), watches_.end(), [](auto& a, auto& b) {
            return a.second->used < b.second->used;
        });
        watches_.erase(oldest);
    }
    const std::uint64_t id = ++clock_;
    auto entry = std::make_unique<Watch>();
    entry->id = id;
    entry->used = id;
    watches_.emplace(name, std::move(entry));

    // The rule first, then the question: every change after the answer arrives as a signal.
    std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        name + "'";
    // Only the bus daemon announces owners: a peer may send a NameOwnerChanged of its own
    // straight to us, to make a push to an app that is not running count as taken, or to keep a
    // running app from being called.
    // (Named, not built inside the co_await: GCC mishandles temporaries there.)
    std::function<void(bus::Message)> on_change = [this](bus::Message signal) {
        if (auto change = bus::read_name_owner_change(signal)) {
            announced(change->name, !change->new_owner.empty());
        }
    };
    bus::Believe from_bus = bus::from_bus_driver();
    auto subscription = co_await connection_.subscribe(rule, from_bus, on_change);
    // The watch may have made room for others meanwhile.
    Watch* w = find(name, id);
    if (!w) co_return;
    if (!subscription) {
        logger()->debug("could not watch the owner of {}: {}", name,
                        subscription.error().to_string());
        watches_.erase(name);
        co_return;
    }
    w->subscription = std::move(*subscription);
    // An announcement that arrives while the question is out may be older or newer than the
    // answer; ask again until an answer comes without one (else the owner stays unknown).
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t before = w->changes;
        auto owner = co_await connection_.get_name_owner(name);
        w = find(name, id);
        if (!w) co_return;
        if (w->changes != before) continue;
        if (owner) {
            w->owned = true;
        } else if (is_no_owner(owner.error())) {
            w->owned = false;
        }
        co_return;
    }
}

// ---- the task --------------------------------------------------------------------------------

asio::awaitable<void> run(bus::Connection connection, runtime::Receiver<ConnectorCall> calls,
                          runtime::Sender<Input> ended, Duration limit, Duration start_limit) {
    const auto ex = co_await asio::this_coro::executor;
    auto ctx =
        std::make_shared<Context>(std::move(connection), std::move(ended), limit, start_limit);
    Lanes lanes;
    // Every call out reports its end here. The engine bounds the calls it hands out (a few per
    // application), so this channel never needs more room than the engine gives it; a report
    // that found it full would be lost, so it is sized for what one turn of the loop can bring.
    auto [done_tx, done] = runtime::channel<input::Ended>(ENDED_CAPACITY);
    bool open = true;
    for (;;) {
        if (!open && lanes.held() == 0) co_return;
        runtime::Receiver<ConnectorCall> none;  // no channel: never selected
        auto& source = open ? calls : none;
        auto selected = co_await runtime::select(source, done);
        if (auto* received = std::get_if<runtime::First<ConnectorCall>>(&selected)) {
            if (!received->value) {
                open = false;  // the engine is gone: finish what is held, then end
                continue;
            }
            if (auto now = lanes.add(std::move(*received->value))) {
                start(ex, ctx, std::move(*now), done_tx);
            }
        } else if (auto* finished = std::get_if<runtime::Second<input::Ended>>(&selected)) {
            if (!finished->value) co_return;  // cannot happen: we hold a sender
            if (auto next = lanes.finish(finished->value->service)) {
                start(ex, ctx, std::move(*next), done_tx);
            }
            // Reported at once, whatever its application: the engine's budget for that
            // application is freed, and no other application's report waits behind it. The
            // engine being gone only means nobody acknowledges any more; deliveries go on.
            Input in(std::move(*finished->value));
            (void)co_await ctx->ended.send(std::move(in));
        }
    }
}

asio::awaitable<Result<bus::Message>> bounded(const bus::Connection& connection,
                                              std::string_view what, bus::Message call,
                                              Duration limit) {
    auto reply = co_await connection.call(std::move(call), limit);
    if (!reply && bus::is_timeout(reply.error())) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        co_return Error("timed out: " + std::string(what) + " took over " +
                        std::to_string(seconds) + "s");
    }
    co_return reply;
}

asio::awaitable<Result<std::map<std::string, std::string>>> call_v2(
    const bus::Connection& connection, const std::string& service, std::string_view method,
    const Dict& dictionary, Duration limit, bool start_app) {
    auto call = connection.new_method_call(service, PATH, INTERFACE_V2, method);
    if (!call) co_return std::move(call).error();
    if (auto s = call->append(dictionary); !s) co_return std::move(s).error();
    if (!start_app) {
        if (auto s = call->set_auto_start(false); !s) co_return std::move(s).error();
    }
    std::string what = service + " answering " + std::string(method);
    auto reply = co_await bounded(connection, what, std::move(*call), limit);
    if (!reply) co_return std::move(reply).error();
    // Only the keys we use are read, each up to its limit; whatever else an application puts in
    // its answer is skipped where it lies in the message, never built.
    std::map<std::string, std::string> strings;
    if (reply->peek_signature() == "a{sv}") {
        auto entries = reply->read_string_entries({{"id", REPLY_ID_LIMIT, false}});
        if (entries) {
            for (auto& [key, value] : *entries) strings.emplace(key, std::move(value.text));
        }
    }
    co_return strings;
}

Status send_v1(const bus::Connection& connection, const std::string& service,
               std::string_view method, const std::vector<Value>& arguments) {
    auto call = connection.new_method_call(service, PATH, INTERFACE_V1, method);
    if (!call) return std::move(call).error();
    for (const auto& a : arguments) {
        if (auto s = call->append_value(a); !s) return s;
    }
    return connection.send(std::move(*call));
}

asio::awaitable<Status> activate(const bus::Connection& connection, const std::string& service,
                                 Duration limit) {
    auto call = connection.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "StartServiceByName");
    if (!call) co_return std::move(call).error();
    if (auto s = call->append(service, std::uint32_t{0}); !s) co_return s;
    std::string what = "starting " + service;
    auto reply = co_await bounded(connection, what, std::move(*call), limit);
    if (!reply) co_return std::move(reply).error();
    co_return Status();
}

}  // namespace quelmar::connector

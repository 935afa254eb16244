#include "platform/connman.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace quelmar::connman {

namespace asio = boost::asio;

namespace {

constexpr const char* SERVICE = "net.connman";
constexpr const char* MANAGER_PATH = "/";
constexpr const char* MANAGER = "net.connman.Manager";
// ConnMan's states are short words ("online", "ready", "idle", ...).
constexpr std::size_t STATE_LIMIT = 64;

auto logger() {
    return log::logger(log::CONNMAN);
}

// What arrived from ConnMan since the task last looked. Any system-bus peer may send us signals,
// as many as it likes, and the task may be waiting for room in the engine's channel meanwhile; so
// signals are not kept but read as they arrive, into a summary of fixed size: who owns
// net.connman, the latest State, whether the network was unusable at some point in between, and
// whether the service list changed. That is all the task acts on, so nothing it needs is lost.
struct Inbox {
    explicit Inbox(const asio::any_io_executor& ex) : wake(ex) {}

    std::string owner;                  // of net.connman; only its signals are believed
    std::optional<std::string> state;   // the latest State not yet handled
    bool went_unavailable = false;      // some State since the last look was not usable
    bool services_changed = false;
    asio::steady_timer wake;            // cancelled when there is something to handle

    // The bus's announcements of who owns net.connman (only the bus's are believed).
    void owner_changed(bus::Message signal) {
        auto change = bus::read_name_owner_change(signal);
        if (!change || change->name != SERVICE) return;
        owner = std::move(change->new_owner);
        logger()->debug("net.connman is now owned by {}", owner.empty() ? "nobody" : owner);
    }

    // Whether a signal comes from ConnMan: the current owner of net.connman, at its manager.
    [[nodiscard]] bool from_connman(const bus::Message& signal) const {
        if (!owner.empty() && signal.sender() == owner && signal.path() == MANAGER_PATH &&
            signal.interface() == MANAGER) {
            return true;
        }
        logger()->debug("ignoring a {} signal from {}, which is not ConnMan", signal.member(),
                        signal.sender());
        return false;
    }

    // A signal of ConnMan's manager (believed by `from_connman`).
    void receive(bus::Message signal) {
        if (signal.member() == "PropertyChanged") {
            auto name = signal.read<std::string>();
            if (!name || *name != "State") return;
            auto value = signal.read_variant();
            if (!value) return;
            const auto* new_state = value->get_if<std::string>();
            if (new_state == nullptr) return;
            logger()->debug("ConnMan state is now {}", *new_state);
            if (!is_available(*new_state)) went_unavailable = true;
            state = *new_state;
            wake.cancel();
        } else if (signal.member() == "ServicesChanged") {
            services_changed = true;
            wake.cancel();
        }
    }

    [[nodiscard]] bool pending() const { return state.has_value() || services_changed; }

    asio::awaitable<void> wait() {
        while (!pending()) {
            wake.expires_at(asio::steady_timer::time_point::max());
            auto woken = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)woken;  // cancelled or expired: pending() decides
        }
    }
};

asio::awaitable<bool> tell(runtime::Sender<Input>& engine, bool up,
                           const std::optional<std::string>& service) {
    // not a temporary inside co_await: g++ 12 mishandles those
    Input network(input::Network{up, keepalive_network(service)});
    co_return co_await engine.send(std::move(network));
}

}  // namespace

bool is_available(std::string_view state) {
    return state == "online" || state == "ready";
}

std::string keepalive_network(const std::optional<std::string>& service) {
    if (!service) return {};
    const auto slash = service->rfind('/');
    const std::string_view name = std::string_view(*service).substr(slash + 1);
    // A Wi-Fi service names its network (SSID and security), a cellular one its operator and
    // context; an idle limit belongs to those. Ethernet, Bluetooth tethering, VPNs and the like
    // share the default.
    if (name.starts_with("wifi_") || name.starts_with("cellular_")) return *service;
    return {};
}

asio::awaitable<std::optional<std::string>> default_service(const bus::Connection& system_bus) {
    auto call = system_bus.new_method_call(SERVICE, MANAGER_PATH, MANAGER, "GetServices");
    if (!call) co_return std::nullopt;
    auto reply = co_await system_bus.call(std::move(*call), bus::DEFAULT_CALL_TIMEOUT);
    if (!reply) co_return std::nullopt;
    // Only the first service counts; the list and its properties are not read.
    auto first = reply->read_first_object_path();
    if (!first || !*first) co_return std::nullopt;
    co_return std::move((*first)->value);
}

asio::awaitable<void> run(runtime::Sender<Input> engine) {
    auto system_bus = bus::Connection::open_system(co_await asio::this_coro::executor);
    if (!system_bus) {
        logger()->info(
            "no system bus ({}); assuming the network is available and relying on reconnect "
            "backoff",
            system_bus.error().to_string());
        co_return;
    }
    co_await watch(std::move(*system_bus), std::move(engine));
}

asio::awaitable<void> watch(bus::Connection system_bus, runtime::Sender<Input> engine) {
    // Subscribe before reading the state, so no change can fall between the two; whether the
    // subscription worked is looked at once the initial state is reported.
    auto inbox = std::make_shared<Inbox>(system_bus.get_executor());
    // Arguments are built before the co_await: g++ 12 destroys temporaries inside co_await
    // expressions twice in some cases (a lambda converted to a std::function is one).
    std::string rule = MATCH_RULE;
    // A match rule's sender is not a check: sd-bus cannot compare a well-known name with the
    // unique name a message comes from, and any peer can send us a signal directly. So the
    // watcher follows who owns net.connman, and takes ConnMan's signals only from that owner.
    bus::Believe connman = [inbox](const bus::Message& m) { return inbox->from_connman(m); };
    std::function<void(bus::Message)> deliver = [inbox](bus::Message m) {
        inbox->receive(std::move(m));
    };
    auto subscription = co_await system_bus.subscribe(std::move(rule), connman, deliver);
    std::string owner_rule = OWNER_MATCH_RULE;
    std::function<void(bus::Message)> owner_changed = [inbox](bus::Message m) {
        inbox->owner_changed(std::move(m));
    };
    bus::Believe from_bus = bus::from_bus_driver();
    auto owner_subscription =
        co_await system_bus.subscribe(std::move(owner_rule), from_bus, owner_changed);
    // The answer comes after every owner change announced before it, and before any later one.
    if (auto named = co_await system_bus.get_name_owner(SERVICE)) inbox->owner = std::move(*named);

    std::optional<std::string> state;
    if (auto call = system_bus.new_method_call(SERVICE, MANAGER_PATH, MANAGER, "GetProperties")) {
        auto reply = co_await system_bus.call(std::move(*call), bus::DEFAULT_CALL_TIMEOUT);
        if (reply) {
            // Only "State" is read; ConnMan's other properties are skipped where they lie.
            if (auto properties = reply->read_string_entries({{"State", STATE_LIMIT}})) {
                if (auto it = properties->find("State"); it != properties->end()) {
                    state = std::move(it->second.text);
                }
            }
        }
    }
    if (!state) {
        logger()->info(
            "ConnMan is unavailable; assuming the network is available and relying on reconnect "
            "backoff");
        co_return;
    }
    std::optional<std::string> current = co_await default_service(system_bus);
    if (!co_await tell(engine, is_available(*state), current)) co_return;
    if (!subscription || !owner_subscription) {
        const auto& failed = !subscription ? subscription : owner_subscription;
        logger()->warn("cannot watch ConnMan for changes: {}", failed.error().to_string());
        co_return;
    }

    for (;;) {
        co_await inbox->wait();
        std::optional<std::string> new_state = std::exchange(inbox->state, std::nullopt);
        const bool went_unavailable = std::exchange(inbox->went_unavailable, false);
        const bool services_changed = std::exchange(inbox->services_changed, false);
        if (new_state) {
            // A network that went away and came back while the task was busy is told as both,
            // as the engine would have heard it signal by signal: the session on the old link
            // is closed and a new one opened.
            if (went_unavailable && is_available(*new_state)) {
                if (!co_await tell(engine, false, current)) co_return;
            }
            state = std::move(*new_state);
            if (!co_await tell(engine, is_available(*state), current)) co_return;
        }
        if (services_changed) {
            auto service = co_await default_service(system_bus);
            if (service == current) continue;
            current = std::move(service);
            // Without a usable network a new first service is no route to reconnect on; the
            // State change that brings the network back will.
            if (!is_available(*state)) {
                logger()->debug("ConnMan's services changed while it is {}", *state);
                continue;
            }
            logger()->info("ConnMan default route changed; reconnecting");
            if (!co_await tell(engine, false, current)) co_return;
            if (!co_await tell(engine, true, current)) co_return;
        }
    }
}

}  // namespace quelmar::connman

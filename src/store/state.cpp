#include "store/state.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace quelmar {
namespace {

// A provider read from the file passes the same checks as one the user submits: a hand-edited or
// damaged file must not put a line break into a request, nor send a login in the clear. What can
// be kept is kept, and no registration is dropped:
//   - an address that normalises to another form is used in that form (the same server);
//   - a login that would travel in the clear is not used (the password is left out): the
//     server then refuses the subscription and says so, and the user gives the login again;
//   - an address that is refused outright reaches no server at all: the default provider takes
//     its place, and every registration keeps its token and app but loses its ntfy channel and
//     endpoint, so the next session registers it again and its app gets its new endpoint.
// Nothing is written here; the first change writes the repaired state.
void check_provider(State& state, const persist::Path& path) {
    if (!state.provider.is_ntfy()) return;
    auto& config = state.provider.ntfy_config();
    auto logger = log::logger(log::PERSIST);
    auto url = ntfy::normalize_url(config.url);
    if (!url) {
        logger->error("{}: the stored ntfy server address is not usable ({}); using the default "
                      "push provider, and every app is registered again there",
                      path.string(), url.error().to_string());
        state.provider = autopush::Provider::autopush();
        state.uaid.reset();
        for (auto& r : state.registrations) {
            r.channel_id.reset();
            r.endpoint.reset();
        }
        return;
    }
    config.url = std::move(*url);
    if (auto problem = ntfy::login_problem(config)) {
        logger->warn("{}: the stored ntfy login is not used ({}); give it again over https://",
                      path.string(), *problem);
        config.password.clear();
    }
}

}  // namespace

json::Json State::to_json() const {
    json::Object j;
    if (uaid) j["uaid"] = *uaid;
    json::Array regs;
    for (const auto& r : registrations) regs.push_back(r.to_json());
    j["registrations"] = std::move(regs);
    // Absent while empty, so that files stay as they were for everyone without a removal due.
    if (!removals.empty()) {
        json::Array pending;
        for (const auto& r : removals) pending.push_back(r.to_json());
        j["removals"] = std::move(pending);
    }
    j["settings"] = settings.to_json();
    j["provider"] = provider.to_json();
    if (!keepalive.empty()) {
        json::Object networks;
        for (const auto& [network, limit] : keepalive) networks[network] = limit.to_json();
        j["keepalive"] = std::move(networks);
    }
    return j;
}

Result<State> State::from_json(const json::Json& value) {
    auto obj = json::ObjectReader::of(value, "struct State");
    if (!obj) return std::move(obj).error();
    State s;

    auto uaid = obj->optional<std::string>("uaid");
    if (!uaid) return std::move(uaid).error();
    s.uaid = std::move(*uaid);

    if (const json::Json* regs = obj->find("registrations")) {
        if (!regs->is_array()) {
            return Error("invalid type for `registrations`: " + json::describe(*regs) +
                         ", expected a sequence");
        }
        for (const auto& item : regs->get_array()) {
            auto r = Registration::from_json(item);
            if (!r) return std::move(r).error();
            s.registrations.push_back(std::move(*r));
        }
    }
    if (const json::Json* removals = obj->find("removals")) {
        if (!removals->is_array()) {
            return Error("invalid type for `removals`: " + json::describe(*removals) +
                         ", expected a sequence");
        }
        for (const auto& item : removals->get_array()) {
            auto r = Registration::from_json(item);
            if (!r) return std::move(r).error();
            s.removals.push_back(std::move(*r));
        }
    }
    if (const json::Json* settings = obj->find("settings")) {
        auto r = Settings::from_json(*settings);
        if (!r) return std::move(r).error();
        s.settings = *r;
    }
    if (const json::Json* provider = obj->find("provider")) {
        auto r = autopush::Provider::from_json(*provider);
        if (!r) return std::move(r).error();
        s.provider = std::move(*r);
    }
    if (const json::Json* networks = obj->find("keepalive")) {
        // What was learned can be learned again: a damaged entry costs nothing else.
        if (networks->is_object()) {
            for (const auto& entry : networks->get_object()) {
                if (auto l = net::IdleLimit::from_json(entry.value())) {
                    s.keepalive.emplace(std::string(entry.key()), *l);
                }
            }
        }
    }
    return s;
}

Registration* State::find_mut(std::string_view token) {
    auto it = std::find_if(registrations.begin(), registrations.end(),
                           [&](const Registration& r) { return r.token == token; });
    return it == registrations.end() ? nullptr : &*it;
}

const Registration* State::find(std::string_view token) const {
    return const_cast<State*>(this)->find_mut(token);
}

const Registration* State::find_by_channel(std::string_view channel) const {
    auto it = std::find_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
        return r.channel_id && *r.channel_id == channel;
    });
    return it == registrations.end() ? nullptr : &*it;
}

void State::upsert(Registration registration) {
    if (auto* existing = find_mut(registration.token)) {
        *existing = std::move(registration);
    } else {
        registrations.push_back(std::move(registration));
    }
}

std::optional<Registration> State::remove(std::string_view token) {
    auto it = std::find_if(registrations.begin(), registrations.end(),
                           [&](const Registration& r) { return r.token == token; });
    if (it == registrations.end()) return std::nullopt;
    Registration removed = std::move(*it);
    registrations.erase(it);
    return removed;
}

Result<persist::Path> Store::default_path() {
    auto dir = persist::data_dir();
    if (!dir) return std::move(dir).error();
    return *dir / "state.json";
}

Result<Store> Store::open(persist::Path path) {
    auto state = persist::read_or_recover<State>(path, "Registrations will have to be recreated.",
                                                 State{}, &State::from_json);
    if (!state) return std::move(state).error();
    check_provider(*state, path);
    return Store(std::move(path), std::move(*state));
}

Status Store::commit(State next) {
    // Every change of the state is answered (or acted on) as soon as this returns, so the rename
    // is made durable too: the directory is synced every time. State changes are rare.
    auto written = persist::write_atomically(path_, next.to_json(), persist::DirSync::Always);
    if (!written) return written;
    state_ = std::move(next);
    return {};
}

Status Store::set_version(std::string_view token, UpVersion version) {
    return update([&](State& s) {
        if (auto* r = s.find_mut(token)) r->version = version;
    });
}

Status Store::store_registration(Registration registration) {
    return update([&](State& s) { s.upsert(std::move(registration)); });
}

Result<std::optional<Registration>> Store::remove_registration(std::string_view token) {
    return update([&](State& s) { return s.remove(token); });
}

Result<std::optional<Registration>> Store::begin_removal(std::string_view token) {
    return update([&](State& s) {
        auto removed = s.remove(token);
        if (removed && removed->channel_id) s.removals.push_back(*removed);
        return removed;
    });
}

Status Store::end_removal(std::string_view token, const std::optional<std::string>& channel_id) {
    auto same = [&](const Registration& r) { return r.token == token && r.channel_id == channel_id; };
    if (std::none_of(state_.removals.begin(), state_.removals.end(), same)) return {};
    return update([&](State& s) { std::erase_if(s.removals, same); });
}

Status Store::set_session(std::optional<std::string> uaid, bool reset_channels) {
    return update([&](State& s) {
        if (uaid) s.uaid = std::move(uaid);
        if (reset_channels) {
            for (auto& r : s.registrations) {
                r.channel_id.reset();
                r.endpoint.reset();
            }
            // The channels of the old identity are gone with it: nothing is left to revoke.
            s.removals.clear();
        }
    });
}

Status Store::set_keepalive(const std::string& network, net::IdleLimit limit) {
    auto it = state_.keepalive.find(network);
    if (it != state_.keepalive.end() && it->second == limit) return {};
    return update([&](State& s) {
        s.keepalive[network] = limit;
        while (s.keepalive.size() > KEEPALIVE_NETWORKS) {
            auto oldest = s.keepalive.end();
            for (auto i = s.keepalive.begin(); i != s.keepalive.end(); ++i) {
                if (i->first == network) continue;
                if (oldest == s.keepalive.end() || i->second.bad_at < oldest->second.bad_at) {
                    oldest = i;
                }
            }
            s.keepalive.erase(oldest);
        }
    });
}

Status Store::set_provider(autopush::Provider provider, bool same_server) {
    return update([&](State& s) {
        s.provider = std::move(provider);
        if (!same_server) {
            s.uaid.reset();
            s.registrations.clear();
            s.removals.clear();
        }
    });
}

Status Store::set_record_payloads(bool enabled) {
    return update([&](State& s) { s.settings.record_payloads = enabled; });
}

}  // namespace quelmar

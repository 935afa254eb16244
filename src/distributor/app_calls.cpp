#include "distributor/app_calls.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace quelmar {

namespace {

const std::string& service_of(const ConnectorCall& call) {
    return std::visit([](const auto& c) -> const std::string& { return c.service; }, call);
}

bool same_push(const ConnectorCall& call, const connector_call::Message& m) {
    const auto* held = std::get_if<connector_call::Message>(&call);
    return held != nullptr && held->token == m.token && held->channel_id == m.channel_id &&
           held->version == m.version;
}

}  // namespace

const AppCalls::App* AppCalls::find(const std::string& service) const {
    auto it = apps_.find(service);
    return it == apps_.end() ? nullptr : &it->second;
}

std::size_t AppCalls::out(const std::string& service) const {
    const App* app = find(service);
    return app ? app->out.size() : 0;
}

std::size_t AppCalls::waiting(const std::string& service) const {
    const App* app = find(service);
    return app ? app->waiting.size() : 0;
}

std::size_t AppCalls::pushes(const std::string& service) const {
    const App* app = find(service);
    return app ? app->pushes : 0;
}

bool AppCalls::holds(const connector_call::Message& message) const {
    if (message.version.empty()) return false;  // without an id, two pushes cannot be told apart
    const App* app = find(message.service);
    if (app == nullptr) return false;
    auto same = [&](const Item& item) { return same_push(item.call, message); };
    return std::any_of(app->out.begin(), app->out.end(), same) ||
           std::any_of(app->waiting.begin(), app->waiting.end(), same);
}

AppCalls::Held AppCalls::push(connector_call::Message message) {
    if (holds(message)) return Held::Joined;
    const std::size_t size = message.payload.size();
    App& app = apps_[message.service];
    if (app.pushes >= PUSH_LIMIT || app.bytes + size > BYTES_LIMIT ||
        total_bytes_ + size > TOTAL_BYTES_LIMIT) {
        erase_if_idle(apps_.find(message.service));
        return Held::Full;
    }
    ++app.pushes;
    app.bytes += size;
    total_bytes_ += size;
    app.waiting.push_back(Item{std::move(message)});
    return Held::Queued;
}

void AppCalls::call(ConnectorCall call) {
    App& app = apps_[service_of(call)];
    if (const auto* endpoint = std::get_if<connector_call::NewEndpoint>(&call)) {
        // The app needs only the latest endpoint of a token; one already with the connector
        // stays (it is on its way).
        const std::string& token = endpoint->token;
        app.waiting.erase(
            std::remove_if(app.waiting.begin(), app.waiting.end(),
                           [&](const Item& item) {
                               const auto* e = std::get_if<connector_call::NewEndpoint>(&item.call);
                               return e != nullptr && e->token == token;
                           }),
            app.waiting.end());
    }
    app.waiting.push_back(Item{std::move(call)});
}

void AppCalls::forget_push(App& app, const connector_call::Message& message) {
    const std::size_t size = message.payload.size();
    --app.pushes;
    app.bytes -= size;
    total_bytes_ -= size;
}

void AppCalls::erase_if_idle(std::map<std::string, App>::iterator it) {
    if (it == apps_.end()) return;
    const App& app = it->second;
    // An app's cool-down outlives its calls only while it runs: a later call must still wait.
    if (app.out.empty() && app.waiting.empty() && !app.cool_down) apps_.erase(it);
}

std::optional<AppCalls::Finished> AppCalls::ended(const std::string& service, input::Ended::How how,
                                                  bool taken, Instant now) {
    auto it = apps_.find(service);
    if (it == apps_.end() || it->second.out.empty()) return std::nullopt;
    App& app = it->second;
    Item item = std::move(app.out.front());
    app.out.pop_front();

    Finished finished{std::move(item.call)};
    if (how == input::Ended::How::TimedOut) {
        // A time-out while the app cools down already says nothing new: it was a call that went
        // out before. Only a fresh one makes the cool-down grow.
        if (!app.cool_down || now >= app.cool_until) {
            app.cool_down =
                app.cool_down ? std::min(*app.cool_down * 2, MAX_COOL_DOWN) : FIRST_COOL_DOWN;
            app.cool_until = now + *app.cool_down;
            finished.cool_down = *app.cool_down;
        }
    } else {
        app.cool_down.reset();
    }

    if (auto* message = std::get_if<connector_call::Message>(&finished.call)) {
        if (taken) {  // also after a time-out: the app has it, only its cool-down counts that
            finished.taken = true;
            forget_push(app, *message);
        } else if (item.next_delay > MAX_REOFFER) {
            // Offered at the longest delay and still not taken: the next session brings it.
            finished.given_up = true;
            forget_push(app, *message);
        } else {
            // Offered again later, in its place among the app's waiting calls; the calls behind
            // it do not wait for it.
            const Duration delay = item.next_delay;
            finished.offer_in = delay;
            const Duration next =
                delay >= MAX_REOFFER ? MAX_REOFFER + Duration(1) : std::min(delay * 2, MAX_REOFFER);
            app.waiting.push_back(Item{*message, now + delay, next});
        }
    }
    erase_if_idle(it);
    return finished;
}

std::vector<ConnectorCall> AppCalls::release(
    Instant now, const std::function<bool(const connector_call::Message&)>& deliverable,
    const std::string* service) {
    std::vector<ConnectorCall> going;
    auto serve = [&](std::map<std::string, App>::iterator it) {
        App& app = it->second;
        if (app.cool_down && now < app.cool_until) return;
        for (auto item = app.waiting.begin();
             item != app.waiting.end() && app.out.size() < OUT_LIMIT;) {
            if (item->not_before > now) {
                ++item;  // offered again later; what follows does not wait for it
                continue;
            }
            if (const auto* m = std::get_if<connector_call::Message>(&item->call);
                m != nullptr && !deliverable(*m)) {
                forget_push(app, *m);
                item = app.waiting.erase(item);
                continue;
            }
            going.push_back(item->call);
            app.out.push_back(std::move(*item));
            item = app.waiting.erase(item);
        }
        erase_if_idle(it);
    };
    if (service != nullptr) {
        auto it = apps_.find(*service);
        if (it != apps_.end()) serve(it);
        return going;
    }
    for (auto it = apps_.begin(); it != apps_.end();) serve(it++);
    return going;
}

std::optional<AppCalls::Instant> AppCalls::next_due() const {
    std::optional<Instant> due;
    auto consider = [&](Instant at) {
        if (!due || at < *due) due = at;
    };
    for (const auto& [service, app] : apps_) {
        if (app.out.size() >= OUT_LIMIT) continue;  // the next report brings the next call
        const Instant cooled = app.cool_down ? app.cool_until : Instant{};
        for (const auto& item : app.waiting) consider(std::max(item.not_before, cooled));
    }
    return due;
}

}  // namespace quelmar

#include "distributor/app_calls.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace quelmar {

namespace {

const std::string& service_of(const ConnectorCall& call) {
    return std::visit([](const auto& c) -> const std::string& { return c.service; }, call);
}

// The token a NewEndpoint or an Unregistered tells the app about; nullptr for a push.
const std::string* told_token(const ConnectorCall& call) {
    if (const auto* e = std::get_if<connector_call::NewEndpoint>(&call)) return &e->token;
    if (const auto* u = std::get_if<connector_call::Unregistered>(&call)) return &u->token;
    return nullptr;
}

bool same_push(const ConnectorCall& call, const connector_call::Message& m) {
    const auto* held = std::get_if<connector_call::Message>(&call);
    return held != nullptr && held->token == m.token && held->channel_id == m.channel_id &&
           held->version == m.version;
}

// The part of an app's bytes above its own share, drawn from the pool.
std::size_t above_share(std::size_t bytes) {
    return bytes > AppCalls::RESERVED_BYTES ? bytes - AppCalls::RESERVED_BYTES : 0;
}

}  // namespace

std::size_t AppCalls::held_size(const connector_call::Message& m) {
    return sizeof(Item) + m.payload.size() + m.version.size() + m.channel_id.size() +
           m.token.size() + m.service.size();
}

const AppCalls::App* AppCalls::find(const std::string& service) const {
    auto it = apps_.find(service);
    return it == apps_.end() ? nullptr : &it->second;
}

std::size_t AppCalls::out(const std::string& service) const {
    const App* app = find(service);
    return app ? app->out.size() : 0;
}

std::size_t AppCalls::out_total() const {
    std::size_t total = 0;
    for (const auto& [service, app] : apps_) total += app.out.size();
    return total;
}

std::size_t AppCalls::waiting(const std::string& service) const {
    const App* app = find(service);
    return app ? app->waiting.size() : 0;
}

std::size_t AppCalls::pushes(const std::string& service) const {
    const App* app = find(service);
    return app ? app->pushes : 0;
}

std::size_t AppCalls::bytes(const std::string& service) const {
    const App* app = find(service);
    return app ? app->bytes : 0;
}

bool AppCalls::holds(const connector_call::Message& message) const {
    if (message.version.empty()) return false;  // without an id, two pushes cannot be told apart
    const App* app = find(message.service);
    if (app == nullptr) return false;
    auto same = [&](const Item& item) { return same_push(item.call, message); };
    return std::any_of(app->out.begin(), app->out.end(), same) ||
           std::any_of(app->waiting.begin(), app->waiting.end(), same);
}

void AppCalls::add_bytes(App& app, std::size_t size) {
    pool_used_ += above_share(app.bytes + size) - above_share(app.bytes);
    app.bytes += size;
    total_bytes_ += size;
}

void AppCalls::remove_bytes(App& app, std::size_t size) {
    pool_used_ -= above_share(app.bytes) - above_share(app.bytes - size);
    app.bytes -= size;
    total_bytes_ -= size;
}

AppCalls::Held AppCalls::admits(const connector_call::Message& message) const {
    if (holds(message)) return Held::Joined;
    const std::size_t size = held_size(message);
    const App* app = find(message.service);
    const std::size_t pushes = app != nullptr ? app->pushes : 0;
    const std::size_t bytes = app != nullptr ? app->bytes : 0;
    const std::size_t from_pool = above_share(bytes + size) - above_share(bytes);
    const bool pool_has_room = pool_used_ + from_pool <= POOL_BYTES;
    if (pushes == 0) {
        // Alone: within its share, from the pool, or as the one push beyond the pool. So an app
        // always gets its first push, and one larger than any budget is not refused for ever;
        // what the others hold meanwhile stays bounded by the pool and one push.
        if (from_pool > 0 && !pool_has_room && pool_used_ > POOL_BYTES) return Held::Crowded;
        return Held::Queued;
    }
    if (pushes >= PUSH_LIMIT || bytes + size > BYTES_LIMIT) return Held::Full;
    if (!pool_has_room) return Held::Crowded;
    return Held::Queued;
}

AppCalls::Held AppCalls::push(connector_call::Message message) {
    const Held verdict = admits(message);
    if (verdict != Held::Queued) return verdict;
    const std::size_t size = held_size(message);
    App& app = apps_[message.service];
    ++app.pushes;
    add_bytes(app, size);
    app.waiting.push_back(Item{std::move(message)});
    return Held::Queued;
}

bool AppCalls::superseded(const App& app, const ConnectorCall& call) {
    const std::string* token = told_token(call);
    if (token == nullptr) return false;
    return std::any_of(app.waiting.begin(), app.waiting.end(), [&](const Item& item) {
        const std::string* other = told_token(item.call);
        return other != nullptr && *other == *token;
    });
}

void AppCalls::call(ConnectorCall call) {
    App& app = apps_[service_of(call)];
    // The app needs only the latest word on a token (its endpoint, or that it ended); one already
    // with the connector stays (it is on its way).
    if (const std::string* token = told_token(call)) {
        app.waiting.erase(std::remove_if(app.waiting.begin(), app.waiting.end(),
                                         [&](const Item& item) {
                                             const std::string* other = told_token(item.call);
                                             return other != nullptr && *other == *token;
                                         }),
                          app.waiting.end());
    }
    app.waiting.push_back(Item{std::move(call)});
}

void AppCalls::forget_push(App& app, const connector_call::Message& message) {
    --app.pushes;
    remove_bytes(app, held_size(message));
}

void AppCalls::erase_if_idle(std::map<std::string, App>::iterator it, std::optional<Instant> now) {
    if (it == apps_.end()) return;
    const App& app = it->second;
    if (!app.out.empty() || !app.waiting.empty()) return;
    // An app's cool-down outlives its calls only while it runs: a later call must still wait.
    // Once it is over, nothing is kept for an app that holds nothing.
    if (app.cool_down && (!now || *now < app.cool_until)) return;
    apps_.erase(it);
}

std::optional<AppCalls::Finished> AppCalls::ended(const std::string& service, input::Ended::How how,
                                                  bool taken, Instant now,
                                                  const Deliverable& deliverable) {
    auto it = apps_.find(service);
    if (it == apps_.end() || it->second.out.empty()) return std::nullopt;
    App& app = it->second;
    Item item = std::move(app.out.front());
    app.out.pop_front();

    Finished finished{std::move(item.call)};
    if (how == input::Ended::How::TimedOut) {
        // A call that went out before the current cool-down began timing out says nothing new
        // (it is the cool-down's own cause, or its company in the lane): only a call that went
        // out since makes it grow.
        if (!app.cool_down || item.round == app.cool_downs) {
            app.cool_down =
                app.cool_down ? std::min(*app.cool_down * 2, MAX_COOL_DOWN) : FIRST_COOL_DOWN;
            app.cool_until = now + *app.cool_down;
            ++app.cool_downs;
            finished.cool_down = *app.cool_down;
        }
    } else {
        app.cool_down.reset();
    }

    auto offer_again = [&](ConnectorCall call) {
        // Offered again later, in its place among the app's waiting calls; the calls behind it
        // do not wait for it.
        const Duration delay = item.next_delay;
        finished.offer_in = delay;
        const Duration next =
            delay >= MAX_REOFFER ? MAX_REOFFER + Duration(1) : std::min(delay * 2, MAX_REOFFER);
        Item again{std::move(call), now + delay, next};
        app.waiting.push_back(std::move(again));
    };
    if (auto* message = std::get_if<connector_call::Message>(&finished.call)) {
        if (taken) {  // also after a time-out: the app has it, only its cool-down counts that
            finished.taken = true;
            forget_push(app, *message);
        } else if (item.orphaned || !deliverable(*message)) {
            // Its registration is gone: nobody may be handed it any more.
            forget_push(app, *message);
        } else if (item.next_delay > MAX_REOFFER) {
            // Offered at the longest delay and still not taken: the next session brings it.
            finished.given_up = true;
            forget_push(app, *message);
        } else {
            offer_again(*message);
        }
    } else if (how != input::Ended::How::Answered && !superseded(app, finished.call)) {
        // The app has not heard of its endpoint or of the end of its registration: it is told
        // again like a push is offered again, unless something later about the token waits.
        if (item.next_delay > MAX_REOFFER) {
            finished.given_up = true;
        } else {
            offer_again(finished.call);
        }
    }
    erase_if_idle(it, now);
    return finished;
}

std::vector<ConnectorCall> AppCalls::release(Instant now, const Deliverable& deliverable,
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
            item->round = app.cool_downs;
            app.out.push_back(std::move(*item));
            item = app.waiting.erase(item);
        }
        erase_if_idle(it, now);
    };
    if (service != nullptr) {
        auto it = apps_.find(*service);
        if (it != apps_.end()) serve(it);
        return going;
    }
    for (auto it = apps_.begin(); it != apps_.end();) serve(it++);
    return going;
}

void AppCalls::drop(const Deliverable& deliverable) {
    for (auto it = apps_.begin(); it != apps_.end();) {
        App& app = it->second;
        for (auto item = app.waiting.begin(); item != app.waiting.end();) {
            if (const auto* m = std::get_if<connector_call::Message>(&item->call);
                m != nullptr && !deliverable(*m)) {
                forget_push(app, *m);
                item = app.waiting.erase(item);
            } else {
                ++item;
            }
        }
        for (auto& item : app.out) {
            if (const auto* m = std::get_if<connector_call::Message>(&item.call);
                m != nullptr && !deliverable(*m)) {
                item.orphaned = true;
            }
        }
        erase_if_idle(it++, std::nullopt);
    }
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

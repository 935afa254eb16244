// The session state: registrations, the Autopush user agent id, the provider and the settings.
// `Store` is the only way to change it, and every change is on disk before it is in memory.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "transport/keepalive.hpp"
#include "transport/provider.hpp"
#include "store/persist.hpp"
#include "quelmar/records.hpp"

namespace quelmar {

struct State {
    std::optional<std::string> uaid;
    std::vector<Registration> registrations;  // insertion order; at most one per token
    // Registrations the user removed whose channels the push server has yet to revoke (it could
    // not be reached): the app was told, and the removal is finished in the next session, also
    // after a restart. Only those with a channel are kept here.
    std::vector<Registration> removals;
    Settings settings;
    autopush::Provider provider;
    // What the keep-alive learned of each network's idle limit, by network.
    std::map<std::string, net::IdleLimit> keepalive;

    bool operator==(const State&) const = default;

    // {"uaid" (only when present), "registrations", "removals" (only when not empty),
    // "settings", "provider", "keepalive" (only when not empty)}.
    [[nodiscard]] json::Json to_json() const;
    // Any subset of the keys; a wrong type, an invalid registration or an unknown provider kind
    // fails the whole document.
    static Result<State> from_json(const json::Json& value);

    // First registration with this token (byte-equal), or null.
    Registration* find_mut(std::string_view token);
    [[nodiscard]] const Registration* find(std::string_view token) const;
    // First registration that has this channel id; registrations without one never match.
    [[nodiscard]] const Registration* find_by_channel(std::string_view channel) const;
    // Replaces the registration with the same token in place, or appends.
    void upsert(Registration registration);
    // Removes the first registration with this token, keeping the order of the others.
    std::optional<Registration> remove(std::string_view token);
};

class Store {
public:
    // The data directory joined with "state.json".
    static Result<persist::Path> default_path();
    // Loads the file: missing -> default state; unreadable -> error "reading {path}"; damaged ->
    // moved to state.json.corrupt with the "Registrations will have to be recreated." line. A
    // stored ntfy provider is checked like a submitted one and repaired with an error line,
    // keeping every registration: an address in another form is normalised; a login that would
    // go in the clear loses its password; an address that is refused gives way to the default
    // provider, and the registrations lose their channels and endpoints to be registered again.
    static Result<Store> open(persist::Path path);

    [[nodiscard]] const State& state() const { return state_; }
    [[nodiscard]] const persist::Path& path() const { return path_; }

    // Applies `change` to a copy, writes the copy, and only then makes it current. On a write
    // failure memory stays as it was and the error is returned.
    template <class F>
    auto update(F&& change) -> Result<std::invoke_result_t<F&, State&>>;

    // Convenience wrappers for the engine's changes; each is one file write.
    Status set_version(std::string_view token, UpVersion version);
    Status store_registration(Registration registration);
    Result<std::optional<Registration>> remove_registration(std::string_view token);
    // The user's removal: the registration leaves `registrations` and, when the server holds a
    // channel for it, joins `removals`, in one write. The removed registration, if there was one.
    Result<std::optional<Registration>> begin_removal(std::string_view token);
    // The server revoked the channel (or gave up on it): the removal with this token and channel
    // is done. No write when there is none.
    Status end_removal(std::string_view token, const std::optional<std::string>& channel_id);
    Status set_session(std::optional<std::string> uaid, bool reset_channels);
    // Another server also ends every registration: none of them means anything there.
    Status set_provider(autopush::Provider provider, bool same_server);
    Status set_record_payloads(bool enabled);
    // What was learned of a network's idle limit. No write when nothing changed. At most
    // KEEPALIVE_NETWORKS networks are kept: a new one beyond takes the place of the one whose
    // bound was learned longest ago.
    Status set_keepalive(const std::string& network, net::IdleLimit limit);
    static constexpr std::size_t KEEPALIVE_NETWORKS = 32;

private:
    Store(persist::Path path, State state) : path_(std::move(path)), state_(std::move(state)) {}
    Status commit(State next);

    persist::Path path_;
    State state_;
};

template <class F>
auto Store::update(F&& change) -> Result<std::invoke_result_t<F&, State&>> {
    using R = std::invoke_result_t<F&, State&>;
    State copy = state_;
    if constexpr (std::is_void_v<R>) {
        change(copy);
        return commit(std::move(copy));
    } else {
        R result = change(copy);
        auto written = commit(std::move(copy));
        if (!written) return std::move(written).error();
        return result;
    }
}

}  // namespace quelmar

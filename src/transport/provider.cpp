/*
 * Converts a Provider to and from its JSON form, renders it for logs, and decides what a submitted
 * change of provider amounts to. The Autopush alternative carries no data, so only the ntfy
 * config's url and login appear in JSON. resolve normalises the submitted url before comparing it
 * with the current one, while same_endpoints compares the urls exactly as stored.
 */
#include "transport/provider.hpp"

namespace quelmar::autopush {

json::Json Provider::to_json() const {
    json::Object j;
    if (is_autopush()) {
        j["kind"] = "autopush";
        return j;
    }
    const auto& c = ntfy_config();
    j["kind"] = "ntfy";
    j["url"] = c.url;
    j["username"] = c.username;
    j["password"] = c.password;
    return j;
}

Result<Provider> Provider::from_json(const json::Json& value) {
    auto obj = json::ObjectReader::of(value, "internally tagged enum Provider");
    // Fields are checked in turn and the first failure is returned unchanged; "kind" is read
    // first, so an unknown kind fails even when the other fields are fine.
    if (!obj) return std::move(obj).error();
    auto kind = obj->required<std::string>("kind");
    if (!kind) return std::move(kind).error();
    if (*kind == "autopush") return Provider::autopush();
    if (*kind != "ntfy") {
        return Error("unknown variant `" + *kind + "`, expected `autopush` or `ntfy`");
    }
    ntfy::NtfyConfig c;
    auto url = obj->required<std::string>("url");
    if (!url) return std::move(url).error();
    c.url = std::move(*url);
    auto username = obj->get_or<std::string>("username", "");
    if (!username) return std::move(username).error();
    c.username = std::move(*username);
    auto password = obj->get_or<std::string>("password", "");
    if (!password) return std::move(password).error();
    c.password = std::move(*password);
    return Provider::ntfy(std::move(c));
}

std::string Provider::to_string() const {
    if (is_autopush()) return "Autopush";
    const auto& c = ntfy_config();
    std::string out = "Ntfy " + c.url + " " + c.username;
    // The password itself never appears: url u, user bob and password x give "Ntfy u bob …", and
    // an empty password drops the ellipsis.
    if (!c.password.empty()) out += " \u2026";
    return out;
}

Result<Provider> Provider::resolve(const Provider& submitted, bool keep_password,
                                   const Provider& current) {
    if (submitted.is_autopush()) return submitted;
    ntfy::NtfyConfig c = submitted.ntfy_config();
    auto url = ntfy::normalize_url(c.url);
    if (!url) return std::move(url).error();
    c.url = std::move(*url);
    // The stored password carries over only to the same normalised url; for Autopush or another
    // server the submitted password stays, even when it is empty.
    if (keep_password && current.is_ntfy() && current.ntfy_config().url == c.url) {
        c.password = current.ntfy_config().password;
    }
    // The check runs after the password swap, so it judges the login that will actually be used.
    if (auto problem = ntfy::login_problem(c)) return Error(std::move(*problem));
    return Provider::ntfy(std::move(c));
}

bool Provider::same_endpoints(const Provider& a, const Provider& b) {
    // A mixed pair never matches, and two Autopush providers always do.
    if (a.is_autopush() || b.is_autopush()) return a.is_autopush() && b.is_autopush();
    return a.ntfy_config().url == b.ntfy_config().url;
}

}  // namespace quelmar::autopush

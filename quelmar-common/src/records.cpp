/*
 * Converts stored registration and settings records to and from JSON objects, and renders a
 * registration as debug text. Each from_json first checks that the value is an object through
 * ObjectReader. It then reads fields one at a time and returns the first read error it meets, so a
 * partly filled record is never returned. The version travels as a plain number and becomes an
 * UpVersion again only through up_version_from_number.
 */
#include "quelmar/records.hpp"

#include "quelmar/debug.hpp"

namespace quelmar {

// Only 1 and 2 map to a version; any other number, such as 3, fails with "unknown UnifiedPush
// version 3".
Result<UpVersion> up_version_from_number(std::uint64_t n) {
    if (n == 1) return UpVersion::V1;
    if (n == 2) return UpVersion::V2;
    return Error("unknown UnifiedPush version " + std::to_string(n));
}

std::string_view debug_name(UpVersion v) {
    // Any value other than V2 prints as "V1".
    return v == UpVersion::V2 ? "V2" : "V1";
}

std::string_view debug_name(ConnectionStatus s) {
    switch (s) {
        case ConnectionStatus::Idle:
            return "Idle";
        case ConnectionStatus::Online:
            return "Online";
        case ConnectionStatus::Offline:
            return "Offline";
        // Values outside the three named statuses print as "Unknown".
        default:
            return "Unknown";
    }
}

json::Json Registration::to_json() const {
    json::Object j;
    j["token"] = token;
    j["service"] = service;
    j["description"] = description;
    // Absent optional fields are left out of the object rather than written as null.
    if (vapid) j["vapid"] = *vapid;
    if (channel_id) j["channel_id"] = *channel_id;
    if (endpoint) j["endpoint"] = *endpoint;
    j["version"] = to_number(version);
    return j;
}

Result<Registration> Registration::from_json(const json::Json& value) {
    auto obj = json::ObjectReader::of(value, "struct Registration");
    if (!obj) return std::move(obj).error();
    Registration r;

    auto token = obj->required<std::string>("token");
    if (!token) return std::move(token).error();
    r.token = std::move(*token);

    auto service = obj->required<std::string>("service");
    if (!service) return std::move(service).error();
    r.service = std::move(*service);

    // A missing description reads as empty, but an error from get_or still ends the parse.
    auto description = obj->get_or<std::string>("description", "");
    if (!description) return std::move(description).error();
    r.description = std::move(*description);

    // The three optional strings share one loop, and each pointer targets its field in r.
    for (auto [key, field] : {std::pair{"vapid", &r.vapid}, std::pair{"channel_id", &r.channel_id},
                              std::pair{"endpoint", &r.endpoint}}) {
        auto v = obj->optional<std::string>(key);
        if (!v) return std::move(v).error();
        *field = std::move(*v);
    }

    // The number is read first and mapped second, so both an unreadable number and an unknown one
    // such as 7 end the parse.
    auto number = obj->required<std::uint8_t>("version");
    if (!number) return std::move(number).error();
    auto version = up_version_from_number(*number);
    if (!version) return std::move(version).error();
    r.version = *version;
    return r;
}

std::string Registration::debug() const {
    return "Registration { token: " + quelmar::quoted(token) +
           ", service: " + quelmar::quoted(service) +
           ", description: " + quelmar::quoted(description) + ", vapid: " + debug_optional(vapid) +
           ", channel_id: " + debug_optional(channel_id) +
           ", endpoint: " + debug_optional(endpoint) +
           ", version: " + std::string(debug_name(version)) + " }";
}

json::Json Settings::to_json() const {
    json::Object j;
    j["record_payloads"] = record_payloads;
    return j;
}

Result<Settings> Settings::from_json(const json::Json& value) {
    auto obj = json::ObjectReader::of(value, "struct Settings");
    if (!obj) return std::move(obj).error();
    // A missing record_payloads means false.
    auto record = obj->get_or<bool>("record_payloads", false);
    if (!record) return std::move(record).error();
    return Settings{*record};
}

}  // namespace quelmar

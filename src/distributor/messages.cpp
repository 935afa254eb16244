#include "distributor/messages.hpp"

#include <cstring>

#include "quelmar/debug.hpp"
#include "quelmar/overloaded.hpp"

namespace quelmar {
namespace {

// What a registration command is about, as log lines name it elsewhere: the application, the
// token shortened, and the push channel when there is one yet.
std::string about(const Registration& r) {
    std::string out = "for " + quelmar::quoted(r.service) + " (token " + short_token(r.token);
    if (r.channel_id) out += ", channel " + quelmar::quoted(*r.channel_id);
    out += ")";
    return out;
}

}  // namespace

bool RegisterOutcome::operator==(const RegisterOutcome& o) const {
    if (failure == nullptr || o.failure == nullptr) return failure == o.failure;
    return std::strcmp(failure, o.failure) == 0;
}

std::string debug(const Command& command) {
    return std::visit(
        Overloaded{
            [](const command::Register& c) {
                std::string out = "Register " + about(c.registration);
                // How many requesters wait for the answer (a repeated Register joins the first).
                if (c.replies.size() > 1) {
                    out += " with " + std::to_string(c.replies.size()) + " callers waiting";
                }
                return out;
            },
            [](const command::Unregister& c) { return "Unregister " + about(c.registration); },
            [](const command::ForceUnregister& c) {
                return "ForceUnregister " + about(c.registration);
            },
            [](const command::Connect&) { return std::string("Connect"); },
            [](const command::Disconnect&) { return std::string("Disconnect"); },
            [](const command::Ack& c) {
                return "Ack of version " + quelmar::quoted(c.version) + " on channel " +
                       quelmar::quoted(c.channel_id);
            },
            [](const command::Wait&) { return std::string("Wait"); },
        },
        command);
}

std::string debug(const std::optional<Command>& command) {
    if (!command) return "no command";
    return debug(*command);
}

std::string debug(const Notify& notify) {
    return std::visit(
        Overloaded{
            [](const notify::Registrations&) { return std::string("Registrations"); },
            [](const notify::Status&) { return std::string("Status"); },
            [](const notify::Messages& m) { return "Messages(" + quelmar::quoted(m.token) + ")"; },
            [](const notify::Settings&) { return std::string("Settings"); },
        },
        notify);
}

std::string short_token(std::string_view token) {
    // Counts Unicode scalar values by their first byte: every byte that is not a UTF-8
    // continuation byte (10xxxxxx) starts a new one. The cut therefore never splits a character.
    std::size_t seen = 0;
    std::size_t end = token.size();
    for (std::size_t i = 0; i < token.size(); ++i) {
        auto byte = static_cast<unsigned char>(token[i]);
        if ((byte & 0xC0) != 0x80) {
            if (seen == 8) {
                end = i;
                break;
            }
            ++seen;
        }
    }
    std::string out(token.substr(0, end));
    out += "…";
    return out;
}

}  // namespace quelmar

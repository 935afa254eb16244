#include "distributor/messages.hpp"

#include <cstring>

#include "quelmar/debug.hpp"
#include "quelmar/overloaded.hpp"

namespace quelmar {
namespace {

// The replies are one-shot senders with nothing worth showing; the list shows how many requesters
// wait for the outcome.
std::string replies_text(const std::vector<Reply<RegisterOutcome>>& replies) {
    std::string out = "[";
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i > 0) out += ", ";
        out += "Reply";
    }
    out += "]";
    return out;
}

}  // namespace

bool RegisterOutcome::operator==(const RegisterOutcome& o) const {
    if (failure == nullptr || o.failure == nullptr) return failure == o.failure;
    return std::strcmp(failure, o.failure) == 0;
}

std::string debug(const Command& command) {
    return std::visit(Overloaded{
                          [](const command::Register& c) {
                              return "Register { registration: " + c.registration.debug() +
                                     ", replies: " + replies_text(c.replies) + " }";
                          },
                          [](const command::Unregister& c) {
                              return "Unregister { registration: " + c.registration.debug() + " }";
                          },
                          [](const command::ForceUnregister& c) {
                              return "ForceUnregister { registration: " + c.registration.debug() +
                                     " }";
                          },
                          [](const command::Connect&) { return std::string("Connect"); },
                          [](const command::Disconnect&) { return std::string("Disconnect"); },
                          [](const command::Ack& c) {
                              return "Ack { channel_id: " + quelmar::quoted(c.channel_id) +
                                     ", version: " + quelmar::quoted(c.version) + " }";
                          },
                          [](const command::Wait&) { return std::string("Wait"); },
                      },
                      command);
}

std::string debug(const std::optional<Command>& command) {
    if (!command) return "None";
    return "Some(" + debug(*command) + ")";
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

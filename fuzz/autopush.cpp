// One frame from an Autopush server, read as the session reads it and turned into what the engine
// hears of it.
// Properties: the documented shape of what is read (a registration's endpoint is never empty; a
// push whose data did not decode reaches the engine not at all, never as an empty push; no channel
// id or push id beyond its bound reaches the engine, and a refused push is still named whole for
// its acknowledgement) and a value that maps to an event carries the server's own texts unchanged.
#include "fuzz.hpp"
#include "quelmar/overloaded.hpp"
#include "transport/autopush/protocol.hpp"
#include "transport/bounds.hpp"

using namespace quelmar;
using autopush::Incoming;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto incoming = Incoming::parse(fuzz::text_of(data, size));
    if (!incoming) {
        FUZZ_CHECK(incoming.error().to_string().starts_with("malformed JSON from Autopush"));
        return 0;
    }
    auto event = autopush::to_event(*incoming);
    std::visit(Overloaded{
                   [&](const Incoming::Hello& m) {
                       (void)autopush::hello_refusal_is_transient(m.status);
                   },
                   [&](const Incoming::Register& m) {
                       FUZZ_CHECK(!m.endpoint || !m.endpoint->empty());
                       FUZZ_CHECK(m.channel_id.size() <= net::CHANNEL_LIMIT);
                       if (event) {
                           auto* e = std::get_if<event::Registered>(&*event);
                           FUZZ_CHECK(e != nullptr && e->channel_id == m.channel_id);
                       }
                   },
                   [&](const Incoming::Unregister& m) {
                       FUZZ_CHECK(m.channel_id.size() <= net::CHANNEL_LIMIT);
                       if (event) {
                           auto* e = std::get_if<event::Unregistered>(&*event);
                           FUZZ_CHECK(e != nullptr && e->channel_id == m.channel_id);
                       }
                   },
                   [&](const Incoming::Notification& m) {
                       FUZZ_CHECK(m.channel_id.size() <= net::CHANNEL_LIMIT);
                       FUZZ_CHECK(m.version.size() <= net::PUSH_ID_LIMIT);
                       if (m.undecodable) {
                           FUZZ_CHECK(!event);
                           FUZZ_CHECK(m.payload.empty());
                           return;
                       }
                       FUZZ_CHECK(static_cast<bool>(event));
                       auto* e = std::get_if<event::Notification>(&*event);
                       FUZZ_CHECK(e != nullptr && e->channel_id == m.channel_id &&
                                  e->version == m.version && e->payload == m.payload);
                   },
                   [&](const Incoming::Other&) { FUZZ_CHECK(!event); },
                   [&](const Incoming::Refused& m) {
                       FUZZ_CHECK(!event);
                       FUZZ_CHECK(m.channel_id.size() > net::CHANNEL_LIMIT ||
                                  m.version.size() > net::PUSH_ID_LIMIT);
                   },
               },
               incoming->message);
    return 0;
}

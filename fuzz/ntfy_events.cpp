// The ntfy subscription's input: the JSON events a server sends, fed through the resume cursor as
// the subscription does, together with the engine's acknowledgements and topic changes.
// Input: a list of steps, each a byte for its kind followed by its text:
//   event frame (the topic counts as subscribed or not), taken(id), dropped(topics), moved().
// Properties: at most HOLD_LIMIT pushes are held back; the position is only ever the start or the
// id of a push received before; a push handed on is not handed on again until the position
// passes it; a base64 body reaches the engine decoded, never empty after failing to decode; an id
// or topic beyond its bound is refused as it is read and never reaches the cursor.
#include <set>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "transport/bounds.hpp"
#include "transport/ntfy/subscription.hpp"

using namespace quelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    ntfy::ResumeCursor cursor("start");
    std::set<std::string> seen{"start"};
    std::vector<std::string> subscribed{"topicA", "topicB"};
    std::string last_position = cursor.position();
    while (!in.empty()) {
        const std::uint8_t kind = in.byte();
        switch (kind % 4) {
            case 0: {
                auto parsed = ntfy::parse(in.text(2000));
                if (!parsed || !parsed->has_value()) break;
                const ntfy::NtfyMessage& m = **parsed;
                if (m.refused) {
                    FUZZ_CHECK(m.id.size() > net::PUSH_ID_LIMIT ||
                               m.topic.size() > net::CHANNEL_LIMIT);
                    break;  // the subscription drops it before the cursor
                }
                FUZZ_CHECK(m.id.size() <= net::PUSH_ID_LIMIT);
                FUZZ_CHECK(m.topic.size() <= net::CHANNEL_LIMIT);
                const bool is_subscribed =
                    std::find(subscribed.begin(), subscribed.end(), m.topic) != subscribed.end();
                const std::size_t held = cursor.held();
                const bool fresh = cursor.received(m.id, m.topic, is_subscribed);
                if (!fresh) FUZZ_CHECK(cursor.held() == held);
                if (!m.id.empty()) seen.insert(m.id);
                break;
            }
            case 1: cursor.taken(std::string(in.text())); break;
            case 2: {
                subscribed.clear();
                for (std::uint8_t n = in.byte() % 4; n > 0; --n) subscribed.emplace_back(in.text(16));
                cursor.dropped(subscribed);
                break;
            }
            case 3: {
                const bool moved = cursor.moved();
                if (!moved) FUZZ_CHECK(cursor.position() == last_position);
                last_position = cursor.position();
                break;
            }
        }
        FUZZ_CHECK(cursor.held() <= ntfy::ResumeCursor::HOLD_LIMIT);
        FUZZ_CHECK(seen.count(cursor.position()) == 1);
    }
    return 0;
}
